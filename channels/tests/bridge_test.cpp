// The TCP bridge on a running channel, against raw sockets of the test on 127.0.0.1 and a socat
// pseudo-terminal pair: the line passing to the bridge peer and back to the protocol, a second
// peer refused, the channel's validity and connection count across bridge sessions, and line
// bytes reaching the peer in blocks of at most 1024.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testkit/channel_fixture.h"
#include "testkit/test_tools.h"
#include "channels/tm_bridge_tcp.h"
#include "channels/tm_com.h"
#include "channels/tm_tcp.h"

using namespace tm_test;

namespace {

struct bridge_fixture : channel_fixture {
  ~bridge_fixture() override {
    finish();
    for (int fd : fds) close(fd);
  }
  int keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
  // A bridge "vb" (server on bridge_port, log on) under the channel.
  tm_bridge_tcp* add_bridge(tm_canal* channel) {
    add_sig("vb");
    return make<tm_bridge_tcp>(channel, {{"var_ok", "vb"},
                                         {"ip", "127.0.0.1"},
                                         {"port", std::to_string(bridge_port)},
                                         {"log", "1"},
                                         {"log_sz", "1000"}});
  }
  // The values the validity signal of the component was given, in order (from the input queue).
  std::vector<double> validity_values(const std::string& ident) {
    tm_upd_list work;
    buff.take_input(work);
    for (const tUPD& u : work) {
      if (u.sig != nullptr) seen[u.sig->ident].push_back(u.val.value);
    }
    return seen[ident];
  }
  // A device connection to a restarted server channel: a connect that reached the listening
  // socket just before the restart closed it is reset, so the device connects again, as a
  // real one would, until a connection is served (done) and stays open.
  int device_connect(int port, const std::function<bool(int)>& done) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const int fd = connect_to(port);
      if (fd < 0) continue;
      if (done(fd)) return keep(fd);
      close(fd);
    }
    return -1;
  }
  int bridge_port = free_port();
  std::vector<int> fds;
  std::map<std::string, std::vector<double>> seen;
};

}  // namespace

// While a bridge peer is connected the line carries its bytes both ways; a second peer is
// refused; when the peer leaves, the line returns to the protocol.
TEST_F(bridge_fixture, client_channel_line_passes_to_the_bridge_and_back) {
  const int device = keep(listen_on("127.0.0.1", 0));
  tm_port* port = make_port({});
  add_sig("vc");
  auto* channel = make<tm_tcp>(
      port, {{"var_ok", "vc"}, {"ip", "127.0.0.1"}, {"port", std::to_string(bound_port(device))}});
  tm_bridge_tcp* bridge = add_bridge(channel);
  ASSERT_EQ(check_error(), "");
  start_all();
  const int protocol_link = keep(accept_within(device, 5000));
  ASSERT_GE(protocol_link, 0);
  ASSERT_TRUE(wait_for([&] { return channel->is_ok(); }));

  const int peer = keep(connect_to(bridge_port));
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(peer_closed(protocol_link));  // the channel gave up its protocol connection
  const int line = keep(accept_within(device, 5000));
  ASSERT_GE(line, 0);
  EXPECT_TRUE(bridge->is_ok());
  EXPECT_TRUE(bridge->active());
  ASSERT_TRUE(send_text(peer, "abc"));
  EXPECT_EQ(recv_text(line, 3), "abc");
  ASSERT_TRUE(send_text(line, "xyz"));
  EXPECT_EQ(recv_text(peer, 3), "xyz");

  const int second = keep(connect_to(bridge_port));
  ASSERT_GE(second, 0);
  EXPECT_TRUE(peer_closed(second));
  ASSERT_TRUE(send_text(peer, "d"));
  EXPECT_EQ(recv_text(line, 1), "d");  // the first peer keeps the line

  shutdown(peer, SHUT_RDWR);
  EXPECT_TRUE(peer_closed(line));
  EXPECT_TRUE(wait_for([&] { return !bridge->is_ok() && !bridge->active(); }));
  const int again = keep(accept_within(device, 5000));
  ASSERT_GE(again, 0);  // the protocol's connection is opened again
  EXPECT_TRUE(wait_for([&] { return channel->is_ok() && port->is_ok(); }));
  // Up with the protocol, down at the bridge's start, up for the bridge's line, down at its
  // end, up again with the protocol.
  EXPECT_TRUE(wait_for([&] {
    return validity_values("vc") == std::vector<double>{1, 0, 1, 0, 1};
  })) << ::testing::PrintToString(validity_values("vc"));
  EXPECT_EQ(validity_values("vb"), (std::vector<double>{1, 0}));
}

// On a server channel a bridge session counts like one more connection: once the bridge peer
// has gone and the device is back with the protocol, the channel shows one connection and is
// valid (the end of a session used to be counted without its start, leaving the count one
// short and the channel reported down while connected).
TEST_F(bridge_fixture, server_channel_count_stays_right_across_a_session) {
  const int channel_port = free_port();
  tm_port* port = make_port({});
  add_sig("vc");
  auto* channel = make<tm_tcp>(
      port, {{"var_ok", "vc"}, {"svr", "1"}, {"ip", "127.0.0.1"}, {"port", std::to_string(channel_port)}});
  add_bridge(channel);
  ASSERT_EQ(check_error(), "");
  start_all();
  const int d1 = keep(connect_to(channel_port));
  ASSERT_GE(d1, 0);
  ASSERT_TRUE(wait_for([&] { return channel->connections() == 1; }));

  const int peer = keep(connect_to(bridge_port));
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(peer_closed(d1));
  // The peer's block waits in the pipe until the device is back on the bridge's line.
  ASSERT_TRUE(send_text(peer, "to device"));
  const int d2 = device_connect(channel_port, [&](int fd) { return recv_text(fd, 9, 1000) == "to device"; });
  ASSERT_GE(d2, 0);
  EXPECT_EQ(channel->connections(), 1);
  // A second device connection cannot share the line while the first has it.
  const int d3 = keep(connect_to(channel_port));
  EXPECT_TRUE(peer_closed(d3));
  EXPECT_EQ(channel->connections(), 1);
  ASSERT_TRUE(send_text(d2, "to peer"));
  EXPECT_EQ(recv_text(peer, 7), "to peer");

  shutdown(peer, SHUT_RDWR);
  EXPECT_TRUE(peer_closed(d2));
  EXPECT_TRUE(wait_for([&] { return channel->connections() == 0 && !channel->is_ok(); }));
  const int d4 = device_connect(channel_port, [&](int fd) {
    return wait_for([&] { return channel->connections() == 1; }, 1000) && !peer_closed(fd, 200);
  });
  ASSERT_GE(d4, 0);
  EXPECT_EQ(channel->connections(), 1);
  EXPECT_TRUE(channel->is_ok());
}

// A serial line lent to the bridge: the peer's bytes reach the device, and 1500 bytes from the
// device reach the peer in blocks of at most 1024.
TEST_F(bridge_fixture, serial_line_reaches_the_peer_in_blocks_of_at_most_1024) {
  pty_pair pty;
  ASSERT_EQ(pty.start(inst.dir.path()), "");
  const int device = pty.peer();

  tm_port* port = make_port({});
  add_sig("vs");
  auto* line = make<tm_com>(
      port, {{"var_ok", "vs"}, {"cfn", inst.dir.file("a")}, {"cbod", "115200"}, {"cbit", "8"}});
  add_bridge(line);
  ASSERT_EQ(check_error(), "");
  start_all();
  ASSERT_TRUE(wait_for([&] { return line->is_ok(); }));

  const int peer = keep(connect_to(bridge_port));
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(send_text(peer, "ping"));
  // The port is opened again no sooner than 3 s after its close: the test's clock moves on.
  std::string got;
  ASSERT_TRUE(wait_for([&] {
    clock.offset_ms += 200;
    char buf[64];
    const ssize_t n = ::read(device, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got == "ping";
  })) << got;

  std::string block(1500, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(pattern_byte(i));
  ASSERT_EQ(::write(device, block.data(), block.size()), 1500);
  EXPECT_EQ(recv_text(peer, 1500), block);
  ASSERT_TRUE(logged("vb", "SEND "));
  const std::string log = log_text("vb");
  int total = 0;
  for (size_t at = log.find("SEND "); at != std::string::npos; at = log.find("SEND ", at + 1)) {
    const int n = std::atoi(log.c_str() + at + 5);
    EXPECT_LE(n, 1024);
    EXPECT_GT(n, 0);
    total += n;
  }
  EXPECT_EQ(total, 1500) << log;
}
