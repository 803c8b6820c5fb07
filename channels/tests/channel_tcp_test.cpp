// A shared port over a "canalTCP" against real peers on 127.0.0.1: python3 clients and raw
// sockets of the test. Covered: a childless port keeping its connection with the stub parser,
// the server's validity while several clients are connected, "morecon" 0 refusing a second
// client, a client channel reconnecting, the initialisation lines before every connection and
// the start pause.
#include <gtest/gtest.h>

#include <string>

#include "testkit/channel_fixture.h"
#include "channels/tm_tcp.h"

using namespace tm_test;

namespace {

struct tcp_channel : channel_fixture {
  ~tcp_channel() override {
    finish();
    for (int fd : fds) close(fd);
  }
  // A port (with these attributes) and a "canalTCP" "vc" under it with these attributes.
  tm_tcp* port_with_channel(const attr_list& port_attrs, const attr_list& channel_attrs) {
    port = make_port(port_attrs);
    add_sig("vc");
    attr_list all = {{"var_ok", "vc"}};
    all.insert(all.end(), channel_attrs.begin(), channel_attrs.end());
    return make<tm_tcp>(port, all);
  }
  int keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
  // A python3 client that connects and stays until its input closes.
  std::string python_client(int p) {
    return "exec /usr/bin/python3 -c \"import socket,sys\n"
           "s=socket.create_connection(('127.0.0.1'," +
           std::to_string(p) +
           "))\nprint('up', flush=True)\nsys.stdin.readline()\ns.close()\"";
  }
  tm_port* port = nullptr;
  std::vector<int> fds;
};

}  // namespace

// A port without protocol children keeps its channel open with the stub parser: the peer's
// bytes are read and dropped, nothing is sent, the link stays up.
TEST_F(tcp_channel, childless_port_serves_a_stub_until_the_peer_leaves) {
  const int p = free_port();
  tm_tcp* channel = port_with_channel({}, {{"svr", "1"}, {"ip", "127.0.0.1"}, {"port", std::to_string(p)}});
  ASSERT_EQ(check_error(), "");
  start_all();
  const int fd = keep(connect_to(p));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_for([&] { return port->is_ok() && channel->is_ok(); }));
  ASSERT_TRUE(send_text(fd, "any bytes"));
  EXPECT_FALSE(peer_closed(fd, 300));
  EXPECT_EQ(recv_text(fd, 1, 50), "");
  shutdown(fd, SHUT_RDWR);
  EXPECT_TRUE(wait_for([&] { return !port->is_ok() && !channel->is_ok(); }));
  EXPECT_EQ(channel->connections(), 0);
}

// A TCP server with two clients stays valid until both have gone.
TEST_F(tcp_channel, server_validity_lasts_until_the_last_client_leaves) {
  const int p = free_port();
  tm_tcp* channel =
      port_with_channel({{"morecon", "2"}}, {{"svr", "1"}, {"port", std::to_string(p)}});
  ASSERT_EQ(check_error(), "");
  start_all();
  child first(python_client(p));
  child second(python_client(p));
  ASSERT_TRUE(first.wait_output("up")) << first.output();
  ASSERT_TRUE(second.wait_output("up")) << second.output();
  ASSERT_TRUE(wait_for([&] { return channel->connections() == 2; }));
  EXPECT_TRUE(channel->is_ok());
  EXPECT_TRUE(port->is_ok());
  first.write("\n");
  EXPECT_EQ(first.wait_exit(), 0);
  ASSERT_TRUE(wait_for([&] { return channel->connections() == 1; }));
  EXPECT_TRUE(channel->is_ok());
  EXPECT_TRUE(port->is_ok());
  second.write("\n");
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_TRUE(wait_for([&] { return !channel->is_ok(); }));
  EXPECT_EQ(channel->connections(), 0);
  EXPECT_TRUE(wait_for([&] { return !port->is_ok(); }));
}

// With "morecon" 0 a second client is refused after the port's 20 tries; the first keeps its
// connection and its protocol.
TEST_F(tcp_channel, morecon_0_refuses_a_second_client) {
  const int p = free_port();
  protocol.options.prefix = "e:";
  tm_tcp* channel =
      port_with_channel({{"log", "1"}}, {{"svr", "1"}, {"port", std::to_string(p)}});
  attach_child(port, &protocol);
  ASSERT_EQ(check_error(), "");
  start_all();
  const int a = keep(connect_to(p));
  ASSERT_TRUE(send_text(a, "1"));
  ASSERT_EQ(recv_text(a, 3), "e:1");
  const int b = keep(connect_to(p));
  ASSERT_GE(b, 0);
  EXPECT_TRUE(peer_closed(b));
  EXPECT_EQ(protocol.probe.created.load(), 1);
  EXPECT_TRUE(logged("vp", "отказ обработки соединения"));
  ASSERT_TRUE(send_text(a, "2"));
  EXPECT_EQ(recv_text(a, 3), "e:2");
  EXPECT_EQ(channel->connections(), 1);  // the refused client was counted back out
  EXPECT_TRUE(channel->is_ok());
}

// A client channel connects to its address, reports the link, and connects again after the
// server closed the connection.
TEST_F(tcp_channel, client_channel_reconnects_after_the_peer_closed) {
  const int listener = keep(listen_on("127.0.0.1", 0));
  const int p = bound_port(listener);
  tm_tcp* channel = port_with_channel({}, {{"ip", "127.0.0.1"}, {"port", std::to_string(p)}});
  attach_child(port, &protocol);
  ASSERT_EQ(check_error(), "");
  start_all();
  int s = accept_within(listener, 5000);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(wait_for([&] { return channel->is_ok(); }));
  ASSERT_TRUE(send_text(s, "ab"));
  EXPECT_EQ(recv_text(s, 2), "ab");
  close(s);
  EXPECT_TRUE(wait_for([&] { return !channel->is_ok(); }));
  s = keep(accept_within(listener, 5000));
  ASSERT_GE(s, 0);
  EXPECT_TRUE(wait_for([&] { return channel->is_ok(); }));
  EXPECT_EQ(protocol.probe.peers_copy().front(), "127.0.0.1");
}

// The "icmd" lines go to "iport" without line ends, one per quiet pass, before each connection
// attempt of the client; then the real connection follows.
TEST_F(tcp_channel, init_lines_precede_every_connection_attempt) {
  const int init = keep(listen_on("127.0.0.1", 0));
  const int main_listener = keep(listen_on("127.0.0.1", 0));
  tm_tcp* channel = port_with_channel(
      {}, {{"ip", "127.0.0.1"},
           {"port", std::to_string(bound_port(main_listener))},
           {"iport", std::to_string(bound_port(init))}});
  feed_text(channel, "icmd", "AT+A\r\n\r\nAT+B");
  ASSERT_EQ(check_error(), "");
  start_all();
  for (int round = 0; round < 2; ++round) {
    const int s = accept_within(init, 5000);
    ASSERT_GE(s, 0) << round;
    EXPECT_EQ(recv_text(s, 100, 2000), "AT+AAT+B");  // read until the init connection closed
    close(s);
    const int m = accept_within(main_listener, 5000);
    ASSERT_GE(m, 0) << round;
    close(m);  // the next attempt sends the lines again
  }
}

// Without initialisation lines nothing connects to "iport".
TEST_F(tcp_channel, no_init_lines_no_init_connection) {
  const int init = keep(listen_on("127.0.0.1", 0));
  const int main_listener = keep(listen_on("127.0.0.1", 0));
  port_with_channel({}, {{"ip", "127.0.0.1"},
                         {"port", std::to_string(bound_port(main_listener))},
                         {"iport", std::to_string(bound_port(init))}});
  ASSERT_EQ(check_error(), "");
  start_all();
  keep(accept_within(main_listener, 5000));
  EXPECT_GE(fds.back(), 0);
  EXPECT_EQ(accept_within(init, 100), -1);
}

// "startpause" counts only when the signal buffer's start-pause flag is set.
TEST_F(tcp_channel, start_pause_ignored_without_the_buffer_flag) {
  const int p = free_port();
  port_with_channel({{"log", "1"}}, {{"svr", "1"}, {"port", std::to_string(p)}, {"startpause", "30"}});
  ASSERT_EQ(check_error(), "");
  start_all();
  const int fd = keep(connect_to(p));
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(logged("vp", "--- СТАРТ"));
  EXPECT_EQ(log_text("vp").find("старт-пауза"), std::string::npos);
}

TEST_F(tcp_channel, start_pause_applies_with_the_buffer_flag) {
  const int p = free_port();
  port_with_channel({{"log", "1"}}, {{"svr", "1"}, {"port", std::to_string(p)}, {"startpause", "30"}});
  buff.start_pause = 1;
  ASSERT_EQ(check_error(), "");
  start_all();
  EXPECT_TRUE(logged("vp", "старт-пауза 30 сек"));
  // The stop of the fixture ends the pause at once.
}
