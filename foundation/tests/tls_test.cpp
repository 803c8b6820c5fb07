// TLS of the TCP transports against openssl s_server and s_client on loopback, with a CA, a
// server and a client certificate made by the openssl tool in a temporary folder: handshakes on
// both sides with peer verification, refusal of protocols below TLS 1.2, files that cannot be
// loaded, a client without a certificate, certificates of another CA refused on both sides, a
// handshake that never completes ended by a stop or the blocker, a blocker that throws during the
// handshake, no parking of TLS connections, SIGPIPE-free writes to a peer that has gone, and
// decoded bytes that wait inside the TLS link.
#include "foundation/xq_tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "testkit/tcp_peer.h"
#include "testkit/temp_dir.h"
#include "testkit/test_tools.h"
#include "foundation/xq_log.h"
#include "foundation/xq_tcp.h"
#include "foundation/xq_thread_registry.h"

using namespace xqKIT;
using namespace tm_test;

namespace {

// The certificates of the whole suite, and a key file that holds no key.
class certs : public test_certs {
public:
  certs() { std::system(("cd '" + dir() + "' && printf 'not a key\\n' > bad.key").c_str()); }
};

certs& suite_certs() {
  static certs c;
  return c;
}

// A second CA, independent of the first, with its own server and client certificates.
test_certs& other_certs() {
  static test_certs c("other-ca");
  return c;
}

// A blocker that throws, as component code may, except when its first caller asks it, for
// `spared` times (below 0: always). A listening thread asks it before any connection comes, so
// with spared below 0 only the connections' calls throw.
class throwing_blocker : public xq_buff_lock {
public:
  explicit throwing_blocker(int spared) : spared_(spared) {}
  bool is_locked() override {
    const int me = xq_gettid();
    int none = 0;
    first_.compare_exchange_strong(none, me);
    if (me == first_.load() && (spared_ < 0 || spared_-- > 0)) return false;
    ++thrown;
    throw std::runtime_error("blocker failure");
  }
  std::string lock_text() override { return ""; }
  std::atomic<int> thrown{0};

private:
  std::atomic<int> first_{0};
  int spared_;  // used by the first caller only
};

class tls_transport : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(suite_certs().ok());
    ASSERT_TRUE(log_.open(dir_.file("tls.log"), 50000000, 0));
    factory_.set_log(&log_);
  }
  void TearDown() override {
    for (auto& t : transports_) t->stop();
    threads_.wait(0, 30000);
    transports_.clear();
    xq_tcp_sock_hold::clear();
    log_.close();
  }

  static std::string f(const char* name) { return suite_certs().file(name); }
  // Settings live in the fixture: the transports' threads read them until TearDown has waited.
  xq_tls_settings& tls(const std::string& ca, const std::string& cert, const std::string& key) {
    settings_.emplace_back(new xq_tls_settings(ca, "", cert, key));
    return *settings_.back();
  }
  xq_tls_settings& server_tls() { return tls(f("ca.pem"), f("srv.pem"), f("srv.key")); }
  xq_tls_settings& client_tls() { return tls(f("ca.pem"), f("cli.pem"), f("cli.key")); }

  xq_tcp& start(xq_tcp* t, i_tcp_tls& tls, int port, int hold = 0,
               xq_buff_lock* blocker = nullptr) {
    transports_.emplace_back(t);
    xq_tcp_params p;
    p.factory = &factory_;
    p.address = "127.0.0.1";
    p.port = port;
    p.tls = &tls;
    p.sock_hold = hold;
    p.blocker = blocker;
    t->start(p);
    return *t;
  }
  xq_tcp& server(i_tcp_tls& tls, int port, int hold = 0, xq_buff_lock* blocker = nullptr) {
    xq_tcp& s = start(new xq_tcp_server(threads_), tls, port, hold, blocker);
    EXPECT_TRUE(logged("--- СТАРТ ---------------------"));
    return s;
  }
  // s_client against our server; extra: further options.
  std::string s_client(int port, const std::string& extra) {
    return "exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -quiet " + extra;
  }
  std::string with_cert() {
    return "-CAfile '" + f("ca.pem") + "' -cert '" + f("cli.pem") + "' -key '" + f("cli.key") +
           "' -verify_return_error";
  }
  std::string s_server(int port, const std::string& extra) {
    return "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
           f("srv.pem") + "' -key '" + f("srv.key") + "' " + extra;
  }
  std::string log_text() { return read_file(dir_.file("tls.log")); }
  bool logged(const std::string& text, int ms = 5000) {
    return wait_for([&] { return log_text().find(text) != std::string::npos; }, ms);
  }

  temp_dir dir_;
  xq_log log_;
  test_factory factory_{"TLS"};
  xq_thread_registry threads_{10};
  std::vector<std::unique_ptr<xq_tls_settings>> settings_;
  std::vector<std::unique_ptr<xq_tcp>> transports_;
};

TEST_F(tls_transport, server_verified_client_echoes_through_tls) {
  factory_.options.prefix = "echo:";
  factory_.options.end_after_reply = true;
  xq_tls_settings& tls = server_tls();
  const int port = free_port();
  server(tls, port);
  child peer(s_client(port, with_cert()));
  peer.write("hello\n");
  ASSERT_TRUE(peer.wait_output("echo:hello\n")) << peer.output() << log_text();
  EXPECT_EQ(peer.wait_exit(), 0);

  const std::string text = log_text();
  EXPECT_NE(text.find("cafile: " + f("ca.pem")), std::string::npos);
  EXPECT_NE(text.find("certfile: " + f("srv.pem")), std::string::npos);
  EXPECT_NE(text.find("keyfile: " + f("srv.key")), std::string::npos);
  EXPECT_NE(text.find("ciphers: TLS_AES_256_GCM_SHA384:"), std::string::npos);
  EXPECT_NE(text.find("shared ciphers: "), std::string::npos);
  EXPECT_NE(text.find("ACCEPTED: current cipher: TLSv1.3: TLS_"), std::string::npos);
}

TEST_F(tls_transport, client_verified_server_exchanges_through_tls) {
  factory_.options.greeting = "hello\n";
  xq_tls_settings& tls = client_tls();
  const int port = free_port();
  child peer(s_server(port, "-CAfile '" + f("ca.pem") + "' -Verify 1 -verify_return_error -rev"));
  ASSERT_TRUE(peer.wait_output("ACCEPT"));
  start(new xq_tcp_client(threads_), tls, port);
  ASSERT_TRUE(wait_for([&] {
    return factory_.probe.received_copy().find("olleh") != std::string::npos;
  })) << log_text()
      << peer.output();
  EXPECT_TRUE(logged("CONNECTED: current cipher: TLSv1.3: TLS_"));
}

TEST_F(tls_transport, server_protocol_below_tls12_refused) {
  // No CA, so no client certificate is needed: only the version is refused.
  xq_tls_settings& tls = this->tls("", f("srv.pem"), f("srv.key"));
  const int port = free_port();
  server(tls, port);
  child peer(s_client(port, "-tls1_1 -cipher DEFAULT@SECLEVEL=0"));
  EXPECT_NE(peer.wait_exit(), 0);
  // Refused for its version, not for lack of a usable cipher or signature algorithm.
  ASSERT_TRUE(logged("SSL_accept : ")) << log_text();
  EXPECT_NE(log_text().find("unsupported protocol"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("ACCEPTED"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return factory_.probe.stopped.load() == 1; }));
  EXPECT_EQ(factory_.probe.processed.load(), 0);
}

TEST_F(tls_transport, client_server_below_tls12_refused) {
  xq_tls_settings& tls = this->tls("", "", "");
  const int port = free_port();
  child peer(s_server(port, "-tls1_1 -cipher DEFAULT@SECLEVEL=0"));
  ASSERT_TRUE(peer.wait_output("ACCEPT"));
  start(new xq_tcp_client(threads_), tls, port);
  ASSERT_TRUE(logged("SSL_connect: "));
  EXPECT_NE(log_text().find("alert protocol version"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("CONNECTED"), std::string::npos);
  EXPECT_EQ(factory_.probe.processed.load(), 0);
}

TEST_F(tls_transport, server_file_that_cannot_be_loaded_fails_the_connection) {
  struct row {
    const char* ca;
    const char* cert;
    const char* key;
    const char* expected;
  };
  const row rows[] = {
      {"nope.pem", "srv.pem", "srv.key", "SSL_CTX_load_verify_dir: "},
      {"ca.pem", "nope.pem", "srv.key", "SSL_CTX_use_certificate_chain_file: "},
      {"ca.pem", "srv.pem", "nope.key", "SSL_CTX_use_PrivateKey_file: "},
      {"ca.pem", "srv.pem", "bad.key", "SSL_CTX_use_PrivateKey_file: "},
      {"ca.pem", "srv.pem", "cli.key", "SSL_CTX_use_PrivateKey_file: "},  // not the cert's key
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.ca) + " " + r.cert + " " + r.key);
    xq_tls_settings tls(f(r.ca), "", f(r.cert), f(r.key));
    const int port = free_port();
    xq_tcp_server s(threads_);
    xq_tcp_params p;
    p.factory = &factory_;
    p.address = "127.0.0.1";
    p.port = port;
    p.tls = &tls;
    const int before = factory_.probe.stopped.load();
    s.start(p);
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(peer_closed(fd));
    close(fd);
    EXPECT_TRUE(logged(r.expected));
    EXPECT_TRUE(wait_for([&] { return factory_.probe.stopped.load() == before + 1; }));
    s.stop();
    threads_.wait(0, 30000);
  }
  EXPECT_EQ(factory_.probe.processed.load(), 0);
  EXPECT_EQ(count_of(log_text(), "cannot load "), 5);
}

TEST_F(tls_transport, server_with_ca_client_without_certificate_refused) {
  xq_tls_settings& tls = server_tls();
  const int port = free_port();
  server(tls, port);
  child peer(s_client(port, "-CAfile '" + f("ca.pem") + "'"));
  peer.write("x\n");
  ASSERT_TRUE(logged("SSL_accept : "));
  EXPECT_EQ(log_text().find("ACCEPTED"), std::string::npos);
  EXPECT_EQ(factory_.probe.processed.load(), 0);
}

TEST_F(tls_transport, client_server_certificate_of_another_ca_refused) {
  ASSERT_TRUE(other_certs().ok());
  xq_tls_settings& tls = client_tls();
  const int port = free_port();
  child peer("exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
             other_certs().file("srv.pem") + "' -key '" + other_certs().file("srv.key") + "'");
  ASSERT_TRUE(peer.wait_output("ACCEPT"));
  start(new xq_tcp_client(threads_), tls, port);
  ASSERT_TRUE(logged("SSL_connect: ")) << log_text();
  EXPECT_NE(log_text().find("certificate verify failed"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("CONNECTED"), std::string::npos);
  EXPECT_EQ(factory_.probe.processed.load(), 0);
}

TEST_F(tls_transport, server_client_certificate_of_another_ca_refused) {
  ASSERT_TRUE(other_certs().ok());
  xq_tls_settings& tls = server_tls();
  const int port = free_port();
  server(tls, port);
  // The peer trusts our server; only its own certificate is of the other CA.
  child peer(s_client(port, "-CAfile '" + f("ca.pem") + "' -cert '" +
                                other_certs().file("cli.pem") + "' -key '" +
                                other_certs().file("cli.key") + "'"));
  peer.write("x\n");
  ASSERT_TRUE(logged("SSL_accept : ")) << log_text();
  EXPECT_NE(log_text().find("certificate verify failed"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("ACCEPTED"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return factory_.probe.stopped.load() == 1; }));
  EXPECT_EQ(factory_.probe.processed.load(), 0);
}

// A peer that connects but never sends its ClientHello keeps the handshake waiting; a stop or a
// locked blocker ends it and closes the socket.
TEST_F(tls_transport, server_handshake_never_completes_ended_by_stop_or_blocker) {
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop" : "blocker");
    test_blocker blocker;
    xq_tls_settings& tls = server_tls();
    const int port = free_port();
    xq_tcp& s = server(tls, port, 0, &blocker);
    const int before = factory_.probe.stopped.load();
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_for([&] {
      return count_of(log_text(), "ciphers: TLS_") == static_cast<size_t>(before) + 1;
    })) << log_text();  // "ciphers: " and "shared ciphers: " never come: the handshake waits
    EXPECT_FALSE(peer_closed(fd, 0));
    if (by_stop) {
      s.stop();
    } else {
      blocker.locked = true;
    }
    EXPECT_TRUE(peer_closed(fd));
    close(fd);
    EXPECT_TRUE(wait_for([&] { return factory_.probe.stopped.load() == before + 1; }));
    s.stop();
    threads_.wait(0, 30000);
  }
  EXPECT_EQ(log_text().find("SSL_accept : "), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("ACCEPTED"), std::string::npos);
  EXPECT_EQ(factory_.probe.processed.load(), 0);
}

// Component code that throws while the handshake waits ends the connection's thread with a line
// in the main log, on either side, and not the process.
TEST_F(tls_transport, blocker_throws_during_handshake_connection_ends_with_main_log_line) {
  main_log_file main(dir_.file("main.log"));
  ASSERT_TRUE(main.ok());
  xq_tls_settings& tls = server_tls();

  // Server: the connection's thread throws; the server itself goes on.
  throwing_blocker server_blocker(-1);
  const int port = free_port();
  server(tls, port, 0, &server_blocker);
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(peer_closed(fd));
  close(fd);
  ASSERT_TRUE(wait_for([&] {
    return main.text().find(" (tcp-canal 127.0.0.1:") != std::string::npos;
  })) << main.text();
  EXPECT_NE(main.text().find(") : exception - blocker failure"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return factory_.probe.deleted.load() == 1; }));
  EXPECT_EQ(transports_.back()->connections(), 0);

  // Client: against a listener that accepts and never answers, the client's thread throws.
  throwing_blocker client_blocker(1);  // the attempt's own look passes; the handshake's throws
  const int listener = listen_on("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  const int client_port = bound_port(listener);
  start(new xq_tcp_client(threads_), client_tls(), client_port, 0, &client_blocker);
  const int accepted = accept_within(listener, 5000);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(peer_closed(accepted));
  close(accepted);
  close(listener);
  ASSERT_TRUE(wait_for([&] {
    return main.text().find("(tcp-client 127.0.0.1:" + std::to_string(client_port)) !=
           std::string::npos;
  })) << main.text();
  threads_.wait(1, 30000);  // only the server's listening thread is left
  EXPECT_EQ(count_of(main.text(), ") : exception - blocker failure"), 2) << main.text();
}

TEST_F(tls_transport, server_stop_with_hold_closes_the_tls_connection_instead_of_parking) {
  xq_tls_settings& tls = server_tls();
  const int port = free_port();
  xq_tcp& s = server(tls, port, 1);
  child peer(s_client(port, with_cert()));
  ASSERT_TRUE(logged("ACCEPTED"));
  s.stop();
  EXPECT_TRUE(logged(") : завершение соединения"));
  EXPECT_NE(peer.wait_exit(), -1);  // the peer saw the end
  EXPECT_EQ(log_text().find("соединение в кеш"), std::string::npos);
  xq_tcp_params p;
  p.factory = &factory_;
  p.address = "127.0.0.1";
  p.port = port;
  EXPECT_LT(xq_tcp_sock_hold::take(xq_tcp_hold_key(p)).sock, 0);
}

TEST_F(tls_transport, server_write_to_a_peer_that_has_gone_fails_without_sigpipe) {
  struct sigaction old_action;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old_action);
  factory_.options.space = 0;  // never reads, so only the writes can notice the end
  factory_.options.tick_send = 100;
  factory_.options.timeout = 5;
  xq_tls_settings& tls = server_tls();
  const int port = free_port();
  server(tls, port);
  child peer(s_client(port, with_cert()));
  ASSERT_TRUE(wait_for([&] { return factory_.probe.sent_calls.load() > 2; })) << log_text();
  peer.kill_now();
  EXPECT_TRUE(wait_for([&] { return factory_.probe.stopped.load() == 1; }));
  EXPECT_TRUE(logged("SSL_write: "));
  sigaction(SIGPIPE, &old_action, nullptr);
}

TEST_F(tls_transport, client_record_larger_than_the_receive_area_delivered_without_further_input) {
  // One TLS record of 101 bytes, read 16 bytes at a time: the rest waits inside the TLS link,
  // where waiting for the socket would never see it.
  const std::string line(100, 'a');
  factory_.options.greeting = line + "\n";
  factory_.options.space = 16;
  factory_.options.timeout = 300;
  xq_tls_settings& tls = client_tls();
  const int port = free_port();
  child peer(s_server(port, "-CAfile '" + f("ca.pem") + "' -rev"));
  ASSERT_TRUE(peer.wait_output("ACCEPT"));
  start(new xq_tcp_client(threads_), tls, port);
  EXPECT_TRUE(wait_for([&] { return factory_.probe.received_copy().size() == 101; }, 3000))
      << factory_.probe.received_copy().size();
}

}  // namespace
