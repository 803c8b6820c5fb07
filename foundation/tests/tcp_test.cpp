// TCP transports over loopback against real peers (socat, python3 and raw sockets of the test):
// the server's accept loop, refusal and restart; the client's address list, single attempt,
// reconnection and initializer; the connection's sending in pieces, its end on a stop in the
// middle of a send, SIGPIPE-free sends; parking in the connection cache and taking back; the
// blockers; threads that cannot be created; component code that throws on a transport's thread;
// thread names and cache keys.
#include "foundation/xq_tcp.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "testkit/tcp_peer.h"
#include "testkit/temp_dir.h"
#include "testkit/test_tools.h"
#include "foundation/xq_log.h"
#include "foundation/xq_tcp_canal.h"
#include "foundation/xq_thread_registry.h"

using namespace xqKIT;
using namespace tm_test;

namespace {

// Component code that fails: a blocker that throws whenever it is asked, and a factory whose log
// throws.
class throwing_blocker : public xq_buff_lock {
public:
  bool is_locked() override { throw std::runtime_error("blocker failure"); }
  std::string lock_text() override { return ""; }
};

class throwing_log_factory : public test_factory {
public:
  using test_factory::test_factory;
  xq_log* log() override { throw std::runtime_error("log failure"); }
};

class tcp : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(log_.open(dir_.file("tcp.log"), 50000000, 0));
    for (test_factory* f : {&fa_, &fb_}) f->set_log(&log_);
  }
  void TearDown() override {
    for (auto& t : transports_) t->stop();
    threads_.wait(0, 30000);
    for (int fd : fds_) close(fd);
    transports_.clear();
    xq_tcp_sock_hold::clear();
    log_.close();
  }

  xq_tcp_params params(test_factory& f, const std::string& address, int port) {
    xq_tcp_params p;
    p.factory = &f;
    p.address = address;
    p.port = port;
    return p;
  }
  xq_tcp& add(xq_tcp* t) {
    transports_.emplace_back(t);
    return *t;
  }
  xq_tcp& server(const xq_tcp_params& p) {
    xq_tcp& t = add(new xq_tcp_server(threads_));
    t.start(p);
    return t;
  }
  xq_tcp& client(const xq_tcp_params& p) {
    xq_tcp& t = add(new xq_tcp_client(threads_));
    t.start(p);
    return t;
  }
  int keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  std::string log_text() { return read_file(dir_.file("tcp.log")); }
  bool logged(const std::string& text, int ms = 5000) {
    return wait_for([&] { return log_text().find(text) != std::string::npos; }, ms);
  }

  temp_dir dir_;
  xq_log log_;
  test_factory fa_{"TA"};
  test_factory fb_{"TA"};  // same name: same cache key as fa_ for the same address and port
  test_blocker blocker_;
  xq_thread_registry threads_{10};
  std::vector<std::unique_ptr<xq_tcp>> transports_;
  std::vector<int> fds_;
};

// ---- Names and keys -----------------------------------------------------------------------
TEST(tcp_names, thread_name_fits_kernel_limit) {
  struct row {
    const char* name;
    const char* address;
    const char* expected;
  };
  const row rows[] = {
      {"IEC104", "10.0.0.5", "IEC104:10.0.0.5"},
      {"IEC104", "192.168.100.200", "IEC104~.100.200"},
      {"ABCDEFGHIJKLM", "127.0.0.1", "ABCDEFGHIJKLM~1"},
      {"ABCDEFGHIJKLMN", "127.0.0.1", "ABCDEFGHIJKLMN"},
      {"ABCDEFGHIJKLMNOPQ", "127.0.0.1", "ABCDEFGHIJKLMNOPQ"},
      {"", "127.0.0.1", ":127.0.0.1"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(xq_tcp_canal_thread_name(r.name, r.address), r.expected) << r.name;
  }
}

TEST(tcp_names, hold_key_name_lock_text_address_port) {
  test_factory f("MB");
  test_blocker b;
  xq_tcp_params p;
  p.factory = &f;
  p.address = "127.0.0.1";
  p.port = 2404;
  EXPECT_EQ(xq_tcp_hold_key(p), "MB:127.0.0.1:2404");
  p.blocker = &b;
  EXPECT_EQ(xq_tcp_hold_key(p), "MB : ok : lock:127.0.0.1:2404");
}

// ---- Connection cache -----------------------------------------------------------------------
TEST(tcp_sock_hold, take_oldest_first_per_key_clear_closes_the_rest) {
  int a[2], b[2], c[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c), 0);
  std::atomic<int> deleted{0};
  auto* first = new counted_info(1, deleted);
  xq_tcp_sock_hold::insert("k", a[0], first);
  xq_tcp_sock_hold::insert("j", c[0], new counted_info(3, deleted));
  xq_tcp_sock_hold::insert("k", b[0], nullptr);

  xq_tcp_sock_hold::t_entry e = xq_tcp_sock_hold::take("k");
  EXPECT_EQ(e.sock, a[0]);
  EXPECT_EQ(e.info, first);
  e = xq_tcp_sock_hold::take("k");
  EXPECT_EQ(e.sock, b[0]);
  EXPECT_EQ(e.info, nullptr);
  e = xq_tcp_sock_hold::take("k");
  EXPECT_LT(e.sock, 0);
  EXPECT_EQ(e.info, nullptr);

  xq_tcp_sock_hold::clear();
  EXPECT_EQ(deleted.load(), 1);          // the state parked under "j"
  EXPECT_TRUE(peer_closed(c[1], 1000));  // its socket was closed
  EXPECT_LT(xq_tcp_sock_hold::take("j").sock, 0);
  delete first;
  for (int fd : {a[0], a[1], b[0], b[1], c[1]}) close(fd);
}

// ---- Server -----------------------------------------------------------------------------------
TEST_F(tcp, server_echoes_to_socat_peer_logs_the_connection) {
  fa_.options.prefix = "echo:";
  const int port = free_port();
  server(params(fa_, "127.0.0.1", port));
  ASSERT_TRUE(logged("(tcp-server 127.0.0.1:" + std::to_string(port) +
                     ") : --- СТАРТ ---------------------"));

  child peer("exec socat -t 3 - TCP4:127.0.0.1:" + std::to_string(port));
  peer.write("hello\n");
  ASSERT_TRUE(peer.wait_output("echo:hello\n"));
  // The listening thread and the connection's thread, by their names.
  std::vector<std::string> names;
  for (const auto& m : threads_.members()) names.push_back(m.second);
  EXPECT_NE(std::find(names.begin(), names.end(), "TA:" + std::to_string(port)), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "TA:127.0.0.1"), names.end());
  peer.close_input();
  EXPECT_EQ(peer.wait_exit(), 0);

  ASSERT_TRUE(wait_for([&] { return fa_.probe.deleted.load() == 1; }));
  EXPECT_EQ(fa_.probe.stopped.load(), 1);
  EXPECT_EQ(fa_.probe.peers_copy(), std::vector<std::string>{"127.0.0.1"});
  const std::string text = log_text();
  EXPECT_NE(text.find(") : соединение 127.0.0.1:"), std::string::npos);
  EXPECT_NE(text.find(":TA (tcp-canal 127.0.0.1:"), std::string::npos);
  EXPECT_NE(text.find(") : завершено удаленной стороной"), std::string::npos);
  EXPECT_NE(text.find(") : завершение соединения"), std::string::npos);
}

TEST_F(tcp, server_factory_refuses_socket_closed_and_logged) {
  fa_.refuse = true;
  const int port = free_port();
  server(params(fa_, "127.0.0.1", port));
  const int fd = keep(connect_to(port));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(peer_closed(fd));
  EXPECT_TRUE(logged(") : отказ обработки соединения"));
}

TEST_F(tcp, server_restart_ends_connections_and_listens_again) {
  const int port = free_port();
  xq_tcp& s = server(params(fa_, "127.0.0.1", port));
  const int first = keep(connect_to(port));
  ASSERT_TRUE(wait_for([&] { return fa_.probe.created.load() == 1; }));

  s.restart();
  EXPECT_TRUE(peer_closed(first));
  ASSERT_TRUE(logged("--- СТОП ---------------------"));

  const int second = keep(connect_to(port));
  ASSERT_GE(second, 0);
  ASSERT_TRUE(send_text(second, "again"));
  EXPECT_EQ(recv_text(second, 5), "again");
  EXPECT_EQ(fa_.probe.created.load(), 2);
}

TEST_F(tcp, server_restart_with_hold_one_takes_its_parked_connection_back) {
  fa_.options.prefix = "p:";
  fa_.options.work_kind = 4;
  xq_tcp_params p = params(fa_, "127.0.0.1", free_port());
  p.sock_hold = 1;
  xq_tcp& s = server(p);
  const int fd = keep(connect_to(p.port));
  ASSERT_TRUE(send_text(fd, "a"));
  ASSERT_EQ(recv_text(fd, 3), "p:a");

  s.restart();
  ASSERT_TRUE(logged(") : соединение в кеш"));
  ASSERT_TRUE(logged(") : соединение из кеша"));
  ASSERT_TRUE(wait_for([&] { return fa_.probe.created.load() == 2; }));
  // The state is adopted right after the parser is made, on the connection's own thread.
  EXPECT_TRUE(wait_for([&] { return fa_.probe.adopted_kind.load() == 4; }));
  ASSERT_TRUE(send_text(fd, "b"));
  EXPECT_EQ(recv_text(fd, 3), "p:b");
  EXPECT_GE(keep(connect_to(p.port)), 0);  // and it listens again
}

TEST_F(tcp, server_large_answers_arrive_whole_and_in_order) {
  // 10 000 bytes go out in three pieces; 3 MB to a reader that waits fill the socket and make
  // the connection send in short pieces.
  for (int size : {10000, 3000000}) {
    SCOPED_TRACE(size);
    test_factory& f = size == 10000 ? fa_ : fb_;
    f.options.reply_size = size;
    const int port = free_port();
    server(params(f, "127.0.0.1", port));
    const int fd = keep(connect_to(port, 5000, "127.0.0.1", 4096));
    ASSERT_TRUE(send_text(fd, "?"));
    if (size > 10000) usleep(100000);
    const std::string got = recv_text(fd, static_cast<size_t>(size));
    ASSERT_EQ(got.size(), static_cast<size_t>(size));
    size_t wrong = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      if (static_cast<uint8_t>(got[i]) != pattern_byte(i)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST_F(tcp, server_stop_in_the_middle_of_a_send_reported_and_socket_not_parked) {
  fa_.options.reply_size = 8000000;
  xq_tcp_params p = params(fa_, "127.0.0.1", free_port());
  p.sock_hold = 1;
  xq_tcp& s = server(p);
  // The peer never reads: the answer sticks in the socket's buffers.
  const int fd = keep(connect_to(p.port, 5000, "127.0.0.1", 4096));
  ASSERT_TRUE(send_text(fd, "?"));
  ASSERT_TRUE(wait_for([&] { return fa_.probe.processed.load() > 0; }));

  s.stop();
  ASSERT_TRUE(logged("передача прервана остановкой"));
  ASSERT_TRUE(wait_for([&] { return fa_.probe.stopped.load() == 1; }));
  EXPECT_EQ(fa_.probe.sent_calls.load(), 1);  // the parser was still told
  EXPECT_TRUE(peer_closed(fd));
  const std::string text = log_text();
  EXPECT_EQ(text.find("соединение в кеш"), std::string::npos);
  EXPECT_LT(xq_tcp_sock_hold::take(xq_tcp_hold_key(p)).sock, 0);
}

TEST_F(tcp, server_send_to_a_peer_that_left_fails_without_sigpipe) {
  // With the default action a SIGPIPE would end this test program.
  struct sigaction old_action;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old_action);
  // The parser never reads (so it does not see the end of stream) and sends on every pass. The
  // peer reads what came and closes cleanly: the next send draws its reset, and the one after it
  // meets the closed pipe.
  fa_.options.space = 0;
  fa_.options.tick_send = 100;
  fa_.options.timeout = 30;
  const int port = free_port();
  server(params(fa_, "127.0.0.1", port));
  const int fd = connect_to(port);
  ASSERT_TRUE(wait_for([&] { return fa_.probe.sent_calls.load() > 2; }));
  recv_text(fd, 100000, 10);
  close(fd);

  EXPECT_TRUE(wait_for([&] { return fa_.probe.stopped.load() == 1; }));
  EXPECT_TRUE(logged(") : send(): "));
  sigaction(SIGPIPE, &old_action, nullptr);
}

TEST_F(tcp, server_hold_one_stop_parks_and_the_next_server_continues) {
  fa_.options.prefix = "1:";
  fa_.options.work_kind = 7;
  fb_.options.prefix = "2:";
  xq_tcp_params p = params(fa_, "127.0.0.1", free_port());
  p.sock_hold = 1;
  xq_tcp& first = server(p);
  const int fd = keep(connect_to(p.port));
  ASSERT_TRUE(send_text(fd, "a"));
  ASSERT_EQ(recv_text(fd, 3), "1:a");

  first.stop();
  ASSERT_TRUE(logged(") : соединение в кеш"));
  ASSERT_TRUE(wait_for([&] { return fa_.probe.stopped.load() == 1; }));
  EXPECT_EQ(fa_.probe.infos_deleted.load(), 0);  // the state waits in the cache

  p.factory = &fb_;
  server(p);
  ASSERT_TRUE(logged(") : соединение из кеша"));
  ASSERT_TRUE(wait_for([&] { return fb_.probe.created.load() == 1; }));
  EXPECT_TRUE(wait_for([&] { return fb_.probe.adopted_kind.load() == 7; }));
  // Deleted right after the hand-over, on the server's thread.
  EXPECT_TRUE(wait_for([&] { return fa_.probe.infos_deleted.load() == 1; }));
  ASSERT_TRUE(send_text(fd, "b"));
  EXPECT_EQ(recv_text(fd, 3), "2:b");  // the same TCP connection, served by the new parser
}

TEST_F(tcp, server_cached_connection_closed_by_hold_two_or_refused_state) {
  struct row {
    int next_hold;
    int accept_info;
    const char* message;
  };
  const row rows[] = {{2, 1, "завершение соединения из кеша"}, {1, 0, "соединение из кеша"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.next_hold * 10 + r.accept_info);
    test_factory first_factory("TC");
    test_factory next_factory("TC");
    first_factory.set_log(&log_);
    next_factory.set_log(&log_);
    first_factory.options.work_kind = 5;
    next_factory.options.accept_info = r.accept_info;
    xq_tcp_params p = params(first_factory, "127.0.0.1", free_port());
    p.sock_hold = 1;
    {
      xq_tcp_server first(threads_);
      first.start(p);
      const int fd = keep(connect_to(p.port));
      ASSERT_TRUE(wait_for([&] { return first_factory.probe.created.load() == 1; }));
      first.stop();
      ASSERT_TRUE(wait_for([&] { return first_factory.probe.stopped.load() == 1; }));
      threads_.wait(0, 30000);

      p.factory = &next_factory;
      p.sock_hold = r.next_hold;
      xq_tcp_server next(threads_);
      next.start(p);
      EXPECT_TRUE(peer_closed(fd));
      EXPECT_TRUE(logged(std::string(") : ") + r.message));
      EXPECT_TRUE(wait_for(
          [&] { return next_factory.probe.deleted.load() == next_factory.probe.created.load(); }));
      // The info goes right after the log line, on the server's thread.
      EXPECT_TRUE(wait_for([&] { return first_factory.probe.infos_deleted.load() == 1; }));
      EXPECT_EQ(first_factory.probe.infos_deleted.load(), 1);
      EXPECT_EQ(next_factory.probe.stopped.load(), 0);  // never ran a connection
      next.stop();
      threads_.wait(0, 30000);
    }
  }
}

TEST_F(tcp, server_blocker_keeps_it_from_listening_and_ends_connections) {
  xq_tcp_params p = params(fa_, "127.0.0.1", free_port());
  p.blocker = &blocker_;
  blocker_.locked = true;
  server(p);
  ASSERT_TRUE(logged(") : заблокирован (server1)"));
  EXPECT_LT(connect_to(p.port, 200), 0);

  blocker_.locked = false;
  const int fd = keep(connect_to(p.port));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_for([&] { return fa_.probe.created.load() == 1; }));
  blocker_.locked = true;
  EXPECT_TRUE(peer_closed(fd));
  EXPECT_TRUE(logged(") : заблокирован (canal)"));
  EXPECT_EQ(count_of(log_text(), "заблокирован (server1)"), 1);  // logged once per run
}

TEST_F(tcp, server_connection_thread_not_created_socket_closed_and_restart_listens_again) {
  const int port = free_port();
  xq_tcp& s = server(params(fa_, "127.0.0.1", port));
  ASSERT_TRUE(logged("--- СТАРТ ---------------------"));
  threads_.fail_next_starts(1);
  const int first = keep(connect_to(port));
  ASSERT_GE(first, 0);
  EXPECT_TRUE(peer_closed(first));
  ASSERT_TRUE(logged(") : ошибка создания потока соединения"));
  EXPECT_EQ(fa_.probe.deleted.load(), 1);  // the parser is released at once ...
  EXPECT_EQ(fa_.probe.stopped.load(), 0);  // ... without stopped: it never ran
  EXPECT_EQ(s.connections(), 0);

  // The server waits for its connections before it listens again: the one that never ran must
  // not be among them.
  s.restart();
  const std::string listening = "--- СТАРТ ---------------------";
  ASSERT_TRUE(wait_for([&] { return count_of(log_text(), listening) == 2; })) << log_text();
  const int second = keep(connect_to(port));
  ASSERT_GE(second, 0);
  ASSERT_TRUE(send_text(second, "again"));
  EXPECT_EQ(recv_text(second, 5), "again");
}

TEST_F(tcp, start_thread_not_created_stays_stopped_and_a_later_start_runs) {
  main_log_file main(dir_.file("main.log"));
  ASSERT_TRUE(main.ok());
  // Server: the second start listens.
  const int port = free_port();
  xq_tcp& s = add(new xq_tcp_server(threads_));
  threads_.fail_next_starts(1);
  s.start(params(fa_, "127.0.0.1", port));
  EXPECT_TRUE(s.stopped());
  EXPECT_NE(main.text().find(":TA (tcp-server 127.0.0.1:" + std::to_string(port) +
                             ") : ошибка создания потока"),
            std::string::npos)
      << main.text();
  s.start(params(fa_, "127.0.0.1", port));
  EXPECT_FALSE(s.stopped());
  // The echo proves the connection's thread runs: only then may the next start fail, or the
  // failure would fall on the server's connection instead of the client.
  const int first = keep(connect_to(port));
  ASSERT_GE(first, 0);
  ASSERT_TRUE(send_text(first, "once"));
  EXPECT_EQ(recv_text(first, 4), "once");

  // Client: the second start connects.
  const int listener = keep(listen_on("127.0.0.1", 0));
  const xq_tcp_params p = params(fb_, "127.0.0.1", bound_port(listener));
  xq_tcp& c = add(new xq_tcp_client(threads_));
  threads_.fail_next_starts(1);
  c.start(p);
  EXPECT_TRUE(c.stopped());
  EXPECT_NE(main.text().find(":TA (tcp-client 127.0.0.1:" + std::to_string(p.port) +
                             ") : ошибка создания потока"),
            std::string::npos)
      << main.text();
  c.start(p);
  EXPECT_GE(keep(accept_within(listener, 5000)), 0);
}

TEST_F(tcp, component_throws_on_transport_thread_thread_ends_with_main_log_line) {
  main_log_file main(dir_.file("main.log"));
  ASSERT_TRUE(main.ok());
  struct row {
    bool client;
    bool blocker;  // else the factory's log throws
    const char* expected;
  };
  const row rows[] = {
      {false, true, "(tcp-server 127.0.0.1:%) : exception - blocker failure"},
      {false, false, "(tcp-server 127.0.0.1:%) : exception - log failure"},
      {true, true, "(tcp-client 127.0.0.1:%) : exception - blocker failure"},
      {true, false, "(tcp-client 127.0.0.1:%) : exception - log failure"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.expected);
    throwing_blocker blocker;
    throwing_log_factory factory("TF");
    xq_tcp_params p = params(fa_, "127.0.0.1", free_port());
    if (r.blocker) {
      p.blocker = &blocker;
    } else {
      p.factory = &factory;
    }
    std::unique_ptr<xq_tcp> t(r.client ? static_cast<xq_tcp*>(new xq_tcp_client(threads_))
                                       : new xq_tcp_server(threads_));
    t->start(p);
    threads_.wait(0, 30000);  // the thread ended (the process is still here)
    std::string expected = r.expected;
    expected.replace(expected.find('%'), 1, std::to_string(p.port));
    EXPECT_NE(main.text().find(expected), std::string::npos) << main.text();
  }
}

// ---- Client -----------------------------------------------------------------------------------
TEST_F(tcp, client_address_list_tries_each_in_turn_until_one_answers) {
  // A python server on 127.0.0.3; nothing listens on 127.0.0.2.
  const int port = free_port("127.0.0.3");
  child peer(
      "exec python3 -c '"
      "import socket,sys\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind((\"127.0.0.3\", int(sys.argv[1]))); s.listen(1); s.settimeout(10)\n"
      "print(\"ready\", flush=True)\n"
      "c,_=s.accept(); c.settimeout(10)\n"
      "d=c.recv(100); c.sendall(b\"py:\"+d); c.recv(100)\n"
      "' " +
      std::to_string(port));
  ASSERT_TRUE(peer.wait_output("ready"));
  fa_.options.greeting = "hi";
  const std::string list = " 127.0.0.2 , ,127.0.0.3";
  client(params(fa_, list, port));

  ASSERT_TRUE(wait_for([&] { return fa_.probe.received_copy() == "py:hi"; }));
  EXPECT_EQ(fa_.probe.peers_copy(), std::vector<std::string>{list});
  const std::string p = std::to_string(port);
  const std::string text = log_text();
  EXPECT_NE(text.find("(tcp-client 127.0.0.2:" + p +
                      ") : connect getsockopt(): не удалось соединиться с сервером - "),
            std::string::npos);
  EXPECT_NE(text.find("(tcp-client 127.0.0.3:" + p + ") : соединение создано"), std::string::npos);
}

TEST_F(tcp, client_no_address_logs_and_returns) {
  xq_tcp_params p = params(fa_, " , ", free_port());
  p.own_thread = 0;
  client(p);  // returns at once
  EXPECT_TRUE(logged(") : нет адреса", 0));
  EXPECT_EQ(fa_.probe.peers_copy().size(), 0u);
}

TEST_F(tcp, client_without_own_thread_runs_one_connection_in_the_caller) {
  const int listen_port = free_port();
  child server_peer("exec socat -t 3 TCP4-LISTEN:" + std::to_string(listen_port) +
                    ",bind=127.0.0.1,reuseaddr SYSTEM:'echo pong'");
  fa_.options.end_after_reply = true;
  xq_tcp_params p = params(fa_, "127.0.0.1", listen_port);
  p.own_thread = 0;
  ASSERT_TRUE(wait_for([&] {
    // Until socat listens, the single attempt fails; each try is a new transport.
    xq_tcp_client once(threads_);
    once.start(p);
    return fa_.probe.received_copy() == "pong\n";
  }));
  EXPECT_EQ(fa_.probe.stopped.load(), 1);
  EXPECT_EQ(fa_.probe.deleted.load(), 1);
  EXPECT_TRUE(logged(") : --- СТОП ---------------------", 0));
}

TEST_F(tcp, client_peer_closes_connects_again_with_a_new_parser) {
  const int listener = keep(listen_on("127.0.0.1", 0));
  client(params(fa_, "127.0.0.1", bound_port(listener)));
  const int first = accept_within(listener, 5000);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(wait_for([&] { return fa_.probe.created.load() == 1; }));
  close(first);
  const int second = keep(accept_within(listener, 5000));
  ASSERT_GE(second, 0);
  EXPECT_TRUE(wait_for([&] { return fa_.probe.created.load() == 2; }));
  EXPECT_EQ(fa_.probe.stopped.load(), 1);
}

class counting_initializer : public xq_tcp_initializer {
public:
  bool run_init(xq_log* log) override {
    given_log = log;
    return ++calls > 3;
  }
  std::atomic<int> calls{0};
  std::atomic<xq_log*> given_log{nullptr};
};

// The transport's own end of a loopback connection whose other end is peer_fd, found among
// the process's descriptors; -1 when there is none.
int own_end_of(int peer_fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getsockname(peer_fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fd == peer_fd) continue;
    sockaddr_in other{};
    socklen_t olen = sizeof other;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&other), &olen) != 0) continue;
    if (other.sin_family == AF_INET && other.sin_port == peer.sin_port &&
        other.sin_addr.s_addr == peer.sin_addr.s_addr)
      return fd;
  }
  return -1;
}

bool sends_at_once(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

// Both ends the transports open send each frame at once (TCP_NODELAY): a small frame is never
// held back until the peer acknowledges the previous one.
TEST_F(tcp, accepted_and_connected_sockets_send_at_once) {
  const int port = free_port();
  server(params(fa_, "127.0.0.1", port));
  const int fd = keep(connect_to(port, 5000, "127.0.0.1", 4096));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_for([&] { return fa_.probe.created.load() == 1; }));
  const int accepted = own_end_of(fd);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(sends_at_once(accepted));

  const int listener = keep(listen_on("127.0.0.1", 0));
  client(params(fb_, "127.0.0.1", bound_port(listener)));
  const int other = keep(accept_within(listener, 5000));
  ASSERT_GE(other, 0);
  ASSERT_TRUE(wait_for([&] { return fb_.probe.created.load() == 1; }));
  const int connected = own_end_of(other);
  ASSERT_GE(connected, 0);
  EXPECT_TRUE(sends_at_once(connected));
}

TEST_F(tcp, client_initializer_attempts_wait_for_its_consent) {
  counting_initializer init;
  const int listener = keep(listen_on("127.0.0.1", 0));
  xq_tcp_params p = params(fa_, "127.0.0.1", bound_port(listener));
  p.initializer = &init;
  client(p);
  ASSERT_TRUE(wait_for([&] { return init.calls.load() >= 3; }));
  const int fd = keep(accept_within(listener, 5000));
  ASSERT_GE(fd, 0);
  EXPECT_GE(init.calls.load(), 4);
  EXPECT_EQ(init.given_log.load(), &log_);
  EXPECT_TRUE(wait_for([&] { return fa_.probe.created.load() == 1; }));
  // The client stops before the test's objects go.
  transports_.back()->stop();
  threads_.wait(0, 30000);
}

TEST_F(tcp, client_hold_one_stop_parks_and_the_next_client_continues) {
  fa_.options.work_kind = 9;
  fb_.options.prefix = "2:";
  const int listener = keep(listen_on("127.0.0.1", 0));
  xq_tcp_params p = params(fa_, "127.0.0.1", bound_port(listener));
  p.sock_hold = 1;
  xq_tcp& first = client(p);
  const int fd = keep(accept_within(listener, 5000));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_for([&] { return fa_.probe.created.load() == 1; }));
  first.stop();
  ASSERT_TRUE(logged(") : соединение в кеш"));

  p.factory = &fb_;
  client(p);
  ASSERT_TRUE(logged(") : соединение из кеша"));
  ASSERT_TRUE(wait_for([&] { return fb_.probe.created.load() == 1; }));
  EXPECT_TRUE(wait_for([&] { return fb_.probe.adopted_kind.load() == 9; }));
  EXPECT_LT(accept_within(listener, 200), 0);  // no new connection was made
  ASSERT_TRUE(send_text(fd, "c"));
  EXPECT_EQ(recv_text(fd, 3), "2:c");
}

TEST_F(tcp, client_restart_ends_the_connection_and_connects_again) {
  const int listener = keep(listen_on("127.0.0.1", 0));
  xq_tcp& c = client(params(fa_, "127.0.0.1", bound_port(listener)));
  const int first = keep(accept_within(listener, 5000));
  ASSERT_TRUE(wait_for([&] { return fa_.probe.created.load() == 1; }));
  c.restart();
  EXPECT_TRUE(peer_closed(first));
  EXPECT_GE(keep(accept_within(listener, 5000)), 0);
  EXPECT_TRUE(wait_for([&] { return fa_.probe.created.load() == 2; }));
}

TEST_F(tcp, client_blocker_no_attempt_while_locked) {
  const int listener = keep(listen_on("127.0.0.1", 0));
  xq_tcp_params p = params(fa_, "127.0.0.1", bound_port(listener));
  p.blocker = &blocker_;
  blocker_.locked = true;
  client(p);
  ASSERT_TRUE(logged(") : lock (client)"));
  EXPECT_LT(accept_within(listener, 300), 0);
  EXPECT_EQ(count_of(log_text(), "lock (client)"), 1);
  blocker_.locked = false;
  EXPECT_GE(keep(accept_within(listener, 5000)), 0);
}

// Refuses every attempt; with a client to stop, stops it the first time it is asked, so that the
// client ends before its first connect.
class refusing_initializer : public xq_tcp_initializer {
public:
  bool run_init(xq_log*) override {
    if (client != nullptr) client->stop();
    return false;
  }
  xq_tcp* client = nullptr;
};

TEST_F(tcp, client_ends_holding_a_cached_connection_parks_or_closes_it) {
  main_log_file main(dir_.file("main.log"));
  ASSERT_TRUE(main.ok());
  enum class t_end { stop, component_throws, single_attempt };
  struct row {
    t_end end;
    int hold;
    bool parked;  // else closed
  };
  // What the client would have done with it at its first attempt: hold 1 continues it (so it is
  // parked again for the next transport of the key), hold 0 and 2 close it.
  const row rows[] = {
      {t_end::stop, 1, true},
      {t_end::stop, 0, false},
      {t_end::stop, 2, false},
      {t_end::component_throws, 1, true},
      {t_end::component_throws, 0, false},
      {t_end::single_attempt, 1, true},
      {t_end::single_attempt, 2, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.end) * 10 + r.hold);
    const int before = open_descriptors();
    ASSERT_GT(before, 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::atomic<int> deleted{0};
    auto* info = new counted_info(6, deleted);

    xq_tcp_client c(threads_);
    refusing_initializer init;
    throwing_blocker blocker;
    xq_tcp_params p = params(fa_, "127.0.0.1", free_port());
    p.sock_hold = r.hold;
    p.initializer = &init;
    if (r.end == t_end::stop) init.client = &c;
    if (r.end == t_end::component_throws) p.blocker = &blocker;
    if (r.end == t_end::single_attempt) p.own_thread = 0;
    xq_tcp_sock_hold::insert(xq_tcp_hold_key(p), pair[0], info);
    c.start(p);
    threads_.wait(0, 30000);
    c.stop();

    xq_tcp_sock_hold::t_entry back = xq_tcp_sock_hold::take(xq_tcp_hold_key(p));
    if (r.parked) {
      EXPECT_EQ(back.sock, pair[0]);
      EXPECT_EQ(back.info, info);
      EXPECT_EQ(deleted.load(), 0);
      EXPECT_FALSE(peer_closed(pair[1], 0));  // the peer still has its link
      if (back.sock >= 0) close(back.sock);
      delete back.info;
    } else {
      EXPECT_LT(back.sock, 0);
      EXPECT_EQ(deleted.load(), 1);
      EXPECT_TRUE(peer_closed(pair[1], 1000));
    }
    close(pair[1]);
    EXPECT_EQ(open_descriptors(), before);  // nothing is left open
    EXPECT_EQ(fa_.probe.created.load(), 0);  // it never got as far as a connection
  }
}

}  // namespace
