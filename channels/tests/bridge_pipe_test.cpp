// The byte pipe of the TCP bridge driven directly, as its two connection loops would: blocks
// from the line gathered up to 1024 bytes, the back-pressure of both areas, the idle limit of
// the TCP side, and what each side's end does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testkit/tcp_peer.h"
#include "testkit/temp_dir.h"
#include "channels/tm_bridge_tcp.h"
#include "foundation/xq_log.h"

using xqKIT::xq_pass_continue;
using xqKIT::xq_pass_end;

namespace {

class recording_callback : public xqKIT::xq_buf_1_callback_delete {
public:
  void on_deleted() override { ++deleted; }
  std::string callback_name() override { return "vb"; }
  int deleted = 0;
};

// Puts n pattern bytes (starting at pattern position from) into the parser's receive area and
// processes them.
int feed(xqKIT::xq_buf_parser& p, size_t from, int n) {
  uint8_t* at = p.recv_buf();
  for (int i = 0; i < n; ++i) at[i] = tm_test::pattern_byte(from + static_cast<size_t>(i));
  return p.process(n);
}

bool holds_pattern(xqKIT::xq_buf_parser& p, size_t from, int n) {
  if (p.send_len() != n) return false;
  for (int i = 0; i < n; ++i) {
    if (p.send_buf()[i] != tm_test::pattern_byte(from + static_cast<size_t>(i))) return false;
  }
  return true;
}

struct pipe_fixture : ::testing::Test {
  explicit pipe_fixture(int idle_s = 0, int pass_ms = 100) : tcp(&callback, nullptr, idle_s, pass_ms) {
    line = tcp.lend_line();
  }
  recording_callback callback;
  xq_buf_transfer_1 tcp;
  xqKIT::xq_buf_parser* line = nullptr;
};

}  // namespace

// 1500 bytes arriving on the line without a pause reach the peer as 1024 and then 476 bytes.
TEST_F(pipe_fixture, line_bytes_go_to_the_peer_in_blocks_of_at_most_1024) {
  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  ASSERT_TRUE(log.open(dir.file("vb.log"), 100000, 0));
  tcp.set_log(&log);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->recv_space(), 1024);
  EXPECT_EQ(feed(*line, 0, 600), -1);
  EXPECT_EQ(line->recv_space(), 424);
  EXPECT_EQ(feed(*line, 600, 424), -1);
  EXPECT_EQ(line->recv_space(), 0);  // the area is full: the line is not read
  EXPECT_EQ(tcp.send_len(), 0);      // nothing goes out before a quiet pass
  EXPECT_EQ(line->process(0), xq_pass_continue);
  EXPECT_TRUE(holds_pattern(tcp, 0, 1024));
  EXPECT_EQ(line->recv_space(), 0);  // until the peer has the block
  tcp.sent();
  EXPECT_EQ(tcp.send_len(), 0);
  EXPECT_EQ(line->recv_space(), 1024);
  EXPECT_EQ(feed(*line, 1024, 476), -1);
  EXPECT_EQ(line->process(0), xq_pass_continue);
  EXPECT_TRUE(holds_pattern(tcp, 1024, 476));
  tcp.sent();
  EXPECT_EQ(line->process(0), xq_pass_continue);  // a quiet line sends nothing
  EXPECT_EQ(tcp.send_len(), 0);
  const std::string text = tm_test::read_file(dir.file("vb.log"));
  EXPECT_NE(text.find("SEND 1024"), std::string::npos) << text;
  EXPECT_NE(text.find("SEND 476"), std::string::npos);
  EXPECT_EQ(tm_test::count_of(text, "SEND "), 2);
  log.close();
}

// A block from the peer waits in area A until the line has sent it.
TEST_F(pipe_fixture, peer_block_waits_until_the_line_sent_it) {
  EXPECT_EQ(tcp.recv_space(), 1024);
  EXPECT_EQ(feed(tcp, 7, 5), -1);
  EXPECT_EQ(tcp.recv_space(), 0);
  EXPECT_TRUE(holds_pattern(*line, 7, 5));
  line->sent();
  EXPECT_EQ(line->send_len(), 0);
  EXPECT_EQ(tcp.recv_space(), 1024);
}

TEST_F(pipe_fixture, parsers_belong_to_the_bridge_and_keep_their_pass_times) {
  EXPECT_FALSE(tcp.owned_by_channel());
  EXPECT_FALSE(line->owned_by_channel());
  EXPECT_EQ(tcp.timeout_ms(), 100);
  EXPECT_EQ(line->timeout_ms(), 100);
  EXPECT_EQ(tcp.name(), "vb");
  EXPECT_EQ(line->name(), "");
  // One line parser cannot serve two connections at once.
  EXPECT_EQ(tcp.lend_line(), nullptr);
  line->stopped();
  EXPECT_EQ(tcp.lend_line(), line);
}

TEST_F(pipe_fixture, ends_of_either_side_empty_their_areas) {
  feed(tcp, 0, 3);
  feed(*line, 0, 4);
  line->process(0);
  ASSERT_EQ(tcp.send_len(), 4);
  tcp.stopped();
  EXPECT_EQ(callback.deleted, 1);
  EXPECT_EQ(line->send_len(), 0);
  line->stopped();
  EXPECT_EQ(tcp.send_len(), 0);
  // Bytes gathered when the line ended are not handed to a later connection.
  line = tcp.lend_line();
  feed(*line, 0, 9);
  line->stopped();
  line = tcp.lend_line();
  line->process(0);
  EXPECT_EQ(tcp.send_len(), 0);
  feed(tcp, 0, 2);
  tcp.reset();
  EXPECT_EQ(line->send_len(), 0);
  EXPECT_EQ(tcp.recv_space(), 1024);
}

struct idle_case {
  int tcpto;
  int brto;
  int limit;
};

// "tcpto" seconds of passes of "brto" ms: the connection ends at the limit; 0 never.
TEST(bridge_pipe, idle_limit_ends_a_silent_connection) {
  for (const idle_case& c : {idle_case{10, 100, 100}, idle_case{1, 300, 3}, idle_case{0, 100, 0},
                             idle_case{2, 3000, 0}}) {
    recording_callback callback;
    xq_buf_transfer_1 tcp(&callback, nullptr, c.tcpto, c.brto);
    EXPECT_EQ(tcp.idle_limit(), c.limit) << c.tcpto << " " << c.brto;
    if (c.limit == 0) {
      for (int i = 0; i < 1000; ++i) ASSERT_EQ(tcp.process(0), xq_pass_continue);
      continue;
    }
    for (int i = 1; i < c.limit; ++i) ASSERT_EQ(tcp.process(0), xq_pass_continue) << i;
    EXPECT_EQ(tcp.process(0), xq_pass_end);
  }
}

// Traffic either way starts the idle count again.
TEST(bridge_pipe, traffic_resets_the_idle_count) {
  recording_callback callback;
  xq_buf_transfer_1 tcp(&callback, nullptr, 1, 250);  // limit 4
  xqKIT::xq_buf_parser* line = tcp.lend_line();
  for (int i = 0; i < 3; ++i) tcp.process(0);
  feed(tcp, 0, 1);  // from the peer
  line->sent();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tcp.process(0), xq_pass_continue);
  feed(*line, 0, 1);  // from the line
  line->process(0);
  EXPECT_EQ(tcp.send_len(), 1);
  tcp.sent();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tcp.process(0), xq_pass_continue);
  EXPECT_EQ(tcp.process(0), xq_pass_end);
}
