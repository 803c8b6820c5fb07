// A "canalTCP" secured by its "SSL" child, against openssl s_client and s_server on 127.0.0.1,
// with a CA, a server and a client certificate made by the openssl tool in a temporary folder.
// The files are named the way a configuration names them: the certificate by its full path,
// the others as bare names found in the installation's TLS folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testkit/channel_fixture.h"
#include "testkit/test_tools.h"
#include "channels/tm_bridge_tcp.h"
#include "channels/tm_ssl.h"
#include "channels/tm_tcp.h"
#include "foundation/xq_file.h"

using namespace tm_test;

namespace {

// The certificates of the whole program, made once.
test_certs& suite_certs() {
  static test_certs c;
  return c;
}

struct tls_channel : channel_fixture {
  void SetUp() override {
    ASSERT_TRUE(suite_certs().ok());
    // The CA and the keys lie in the TLS folder of the installation.
    for (const char* n : {"ca.pem", "srv.key", "cli.key"}) {
      std::string text;
      ASSERT_GT(xqKIT::xq_file_read_str(suite_certs().file(n), text), 0);
      xqKIT::xq_file_write_str(path_mostls_dir() + n, text, false);
    }
  }
  std::string f(const char* name) { return suite_certs().file(name); }
  // A port with the child protocol and a secured "canalTCP" "vc" under it.
  tm_tcp* secured_channel(const attr_list& channel_attrs, const char* own) {
    port = make_port({{"log", "1"}});
    attach_child(port, &protocol);
    add_sig("vc");
    attr_list all = {{"var_ok", "vc"}};
    all.insert(all.end(), channel_attrs.begin(), channel_attrs.end());
    tm_tcp* channel = make<tm_tcp>(port, all);
    make<tm_ssl>(channel, {{"sslcafile", "ca.pem"},
                           {"sslcertfile", f((std::string(own) + ".pem").c_str())},
                           {"sslkeyfile", std::string(own) + ".key"}});
    return channel;
  }
  tm_port* port = nullptr;
};

}  // namespace

TEST_F(tls_channel, server_channel_serves_a_verified_tls_client) {
  protocol.options.prefix = "e:";
  const int p = free_port();
  tm_tcp* channel = secured_channel({{"svr", "1"}, {"ip", "127.0.0.1"}, {"port", std::to_string(p)}}, "srv");
  ASSERT_EQ(check_error(), "");
  ASSERT_NE(channel->tls_settings(), nullptr);
  EXPECT_EQ(channel->tls_settings()->key_file, path_mostls_dir() + "srv.key");
  start_all();
  ASSERT_TRUE(logged("vp", "--- СТАРТ"));
  child peer("exec openssl s_client -connect 127.0.0.1:" + std::to_string(p) +
             " -quiet -CAfile '" + f("ca.pem") + "' -cert '" + f("cli.pem") + "' -key '" +
             f("cli.key") + "' -verify_return_error");
  peer.write("hello\n");
  EXPECT_TRUE(peer.wait_output("e:hello\n")) << peer.output() << log_text("vp");
  EXPECT_TRUE(logged("vp", "ACCEPTED: current cipher: TLSv1.3"));
  EXPECT_TRUE(channel->is_ok());
  peer.kill_now();
  EXPECT_TRUE(wait_for([&] { return !channel->is_ok(); }));
}

// A peer that does not speak TLS gets nothing from the protocol.
TEST_F(tls_channel, server_channel_refuses_plain_tcp) {
  protocol.options.prefix = "e:";
  const int p = free_port();
  secured_channel({{"svr", "1"}, {"port", std::to_string(p)}}, "srv");
  ASSERT_EQ(check_error(), "");
  start_all();
  const int fd = connect_to(p);
  ASSERT_GE(fd, 0);
  send_text(fd, "hello\n");
  EXPECT_TRUE(peer_closed(fd));
  close(fd);
  EXPECT_EQ(protocol.probe.received_copy(), "");
}

TEST_F(tls_channel, client_channel_talks_tls_to_a_verifying_server) {
  protocol.options.greeting = "hi\n";
  const int p = free_port();
  child server("exec openssl s_server -accept 127.0.0.1:" + std::to_string(p) + " -cert '" +
               f("srv.pem") + "' -key '" + f("srv.key") + "' -CAfile '" + f("ca.pem") +
               "' -Verify 1 -verify_return_error");
  ASSERT_TRUE(server.wait_output("ACCEPT"));
  tm_tcp* channel = secured_channel({{"ip", "127.0.0.1"}, {"port", std::to_string(p)}}, "cli");
  ASSERT_EQ(check_error(), "");
  start_all();
  EXPECT_TRUE(server.wait_output("hi\n")) << server.output() << log_text("vp");
  server.write("yo\n");
  EXPECT_TRUE(wait_for([&] { return protocol.probe.received_copy() == "yo\n"; }))
      << server.output();
  EXPECT_TRUE(logged("vp", "CONNECTED: current cipher: TLSv1.3"));
  EXPECT_TRUE(channel->is_ok());
}

// An "SSL" child of a bridge secures the bridge's connections even when its channel is plain:
// a TLS peer reaches the device through the bridge; the configured encryption is not dropped.
TEST_F(tls_channel, bridge_connections_use_the_bridge_s_own_ssl) {
  const int device = listen_on("127.0.0.1", 0);
  ASSERT_GE(device, 0);
  port = make_port({});
  add_sig("vc");
  add_sig("vb");
  auto* channel = make<tm_tcp>(
      port, {{"var_ok", "vc"}, {"ip", "127.0.0.1"}, {"port", std::to_string(bound_port(device))}});
  const int bp = free_port();
  auto* bridge = make<tm_bridge_tcp>(channel, {{"var_ok", "vb"},
                                               {"ip", "127.0.0.1"},
                                               {"port", std::to_string(bp)},
                                               {"log", "1"},
                                               {"log_sz", "1000"}});
  make<tm_ssl>(bridge, {{"sslcertfile", f("srv.pem")}, {"sslkeyfile", "srv.key"}});
  ASSERT_EQ(check_error(), "");
  EXPECT_EQ(channel->tls_settings(), nullptr);
  start_all();
  const int first = accept_within(device, 5000);
  ASSERT_GE(first, 0);

  child peer("exec openssl s_client -connect 127.0.0.1:" + std::to_string(bp) + " -quiet -CAfile '" +
             f("ca.pem") + "' -verify_return_error");
  EXPECT_TRUE(logged("vb", "ACCEPTED: current cipher: TLSv1.3")) << peer.output();
  peer.write("secret\n");
  const int line = accept_within(device, 5000);
  ASSERT_GE(line, 0);
  EXPECT_EQ(recv_text(line, 7), "secret\n");
  peer.kill_now();
  close(line);
  close(first);
  close(device);
}
