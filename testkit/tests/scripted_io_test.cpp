// The scripted transport and parser as a protocol engine test uses them: received chunks and
// time-out ticks from a script, the test clock moved by the ticks, what the engine wrote, and a
// single pass without the loop.
#include "testkit/scripted_io.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "testkit/hex.h"
#include "testkit/test_env.h"
#include "foundation/xq_connection_loop.h"
#include "foundation/xq_time.h"

namespace {

using tm_test::bytes;
using tm_test::journal;

// An engine in miniature: every received chunk is answered with its length and its first
// byte; after 300 ms without input (on the monotonic clock) it sends one test frame 05, and a
// received 00 ends the connection.
class keepalive_engine : public xqKIT::xq_buf_parser {
public:
  keepalive_engine() : last_input_ns_(xqKIT::xq_tick()) {}
  uint8_t* recv_buf() override { return in_; }
  int recv_space() override { return 8; }
  int process(int n) override {
    out_.clear();
    if (n > 0) {
      last_input_ns_ = xqKIT::xq_tick();
      probed_ = false;
      out_ = {static_cast<uint8_t>(n), in_[0]};
      return in_[0] == 0 ? 0 : -1;
    }
    if (!probed_ && xqKIT::xq_tick() - last_input_ns_ >= 300 * 1000000LL) {
      probed_ = true;
      out_ = {0x05};
    }
    return -1;
  }
  uint8_t* send_buf() override { return out_.data(); }
  int send_len() override { return static_cast<int>(out_.size()); }
  void sent() override { out_.clear(); }
  int timeout_ms() override { return 100; }

private:
  uint8_t in_[8] = {};
  bytes out_;
  int64_t last_input_ns_;
  bool probed_ = false;
};

TEST(scripted_io, engine_sees_chunks_and_ticks_and_shows_what_it_sent) {
  tm_test::test_clock clock(1700000000000, 5000000000LL);
  journal j;
  tm_test::fake_io io(j);
  io.clock = &clock;
  io.steps = {tm_test::input(tm_test::hex("68 04 07")),
              tm_test::tick(200),   // 200 ms of silence: no probe yet
              tm_test::tick(100),   // 300 ms: the probe
              tm_test::tick(1000),  // only one probe per silence
              // 10 bytes, room for 8: the read is cut
              tm_test::input(tm_test::hex("10 11 12 13 14 15 16 17 18 19")),
              tm_test::input(tm_test::hex("00"))};
  EXPECT_EQ(xqKIT::xq_connection_run(io, new keepalive_engine, xqKIT::xq_connection_params()),
            xqKIT::xq_connection_end::parser_end);
  ASSERT_EQ(io.writes.size(), 4u);
  EXPECT_EQ(tm_test::to_hex(io.writes[0]), "03 68");
  EXPECT_EQ(tm_test::to_hex(io.writes[1]), "05");
  EXPECT_EQ(tm_test::to_hex(io.writes[2]), "08 10");  // the read is cut to the receive room
  EXPECT_EQ(tm_test::to_hex(io.sent_bytes()), "03 68 05 08 10 01 00");
  EXPECT_EQ(clock.tick(), 5000000000LL + 1300 * 1000000LL);
  EXPECT_EQ(tm_test::with_prefix(j, "write"),
            (journal{"write 03 68", "write 05", "write 08 10", "write 01 00"}));
  EXPECT_EQ(tm_test::count_prefix(j, "read 8"), 3);
  EXPECT_EQ(j.back(), "ending parser_end");
}

// Without a clock the ticks are plain time-outs; a failed write is recorded all the same.
TEST(scripted_io, ticks_without_a_clock_and_failed_writes) {
  journal j;
  tm_test::fake_io io(j);
  io.fail_writes = true;
  io.steps = {tm_test::tick(500)};
  auto* p = new tm_test::script_parser(j);
  p->answers = {tm_test::hex("AA BB")};
  EXPECT_EQ(xqKIT::xq_connection_run(io, p, xqKIT::xq_connection_params()),
            xqKIT::xq_connection_end::write_failed);
  EXPECT_EQ(j, (journal{"wait 50", "process 0", "write AA BB", "sent", "ending write_failed",
                        "stopped", "deleted"}));
  EXPECT_EQ(io.sent_bytes(), tm_test::hex("AA BB"));
}

// One pass by hand: the bytes go into the receive area, the answer comes back and is taken
// (sent called), and a chunk the parser has no room for fails the calling test.
TEST(scripted_io, exchange_feeds_processes_and_takes_the_answer) {
  journal j;
  {
    tm_test::script_parser p(j, "e");
    p.space = 4;
    p.results = {-1, 0};
    p.answers = {tm_test::hex("10 5B"), bytes()};
    int result = 7;
    EXPECT_EQ(tm_test::exchange(p, tm_test::hex("68 04 07 00"), &result), tm_test::hex("10 5B"));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(tm_test::exchange(p, bytes(), &result), bytes());
    EXPECT_EQ(result, 0);
    p.answers = {tm_test::hex("01")};
    EXPECT_NONFATAL_FAILURE(tm_test::exchange(p, tm_test::hex("01 02 03 04 05")),
                            "the chunk does not fit");
  }
  EXPECT_EQ(j, (journal{"e process 4: 68 04 07 00", "e sent", "e process 0",
                        "e process 5: 01 02 03 04 05", "e sent", "e deleted"}));
}

}  // namespace
