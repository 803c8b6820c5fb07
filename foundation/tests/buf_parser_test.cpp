// The parser bases: the defaults every engine inherits, the heap-buffer base, the stub parser
// and its process-wide factory, and the flag wait on a clock the test controls.
#include "foundation/xq_buf_parser.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

// A minimal engine: only the required operations.
class bare_parser : public xq_buf_parser {
public:
  uint8_t* recv_buf() override { return area_; }
  int recv_space() override { return 1; }
  int process(int) override { return xq_pass_continue; }
  uint8_t* send_buf() override { return area_; }
  int send_len() override { return 0; }
  void sent() override {}
  int timeout_ms() override { return 10; }

private:
  uint8_t area_[1] = {};
};

TEST(buf_parser, defaults_of_the_base) {
  bare_parser p;
  uint8_t a[4];
  EXPECT_EQ(p.dump_log(), nullptr);
  EXPECT_EQ(p.name(), "");
  EXPECT_EQ(p.set_frame_extras(a, 4, a, 4), 0);
  EXPECT_TRUE(p.owned_by_channel());
  EXPECT_EQ(p.line_state(), 0);
  EXPECT_EQ(p.line_level(), 0);
  EXPECT_TRUE(p.may_stop());
  EXPECT_EQ(p.work_info(), nullptr);
  xq_buf_parser::t_work_info info(1);
  EXPECT_EQ(p.take_work_info(info), 1);
  EXPECT_EQ(info.kind, 1);
  p.set_speed(9600);
  p.set_listen_mode(1);
  p.set_line_state(2);
  p.stopped();
}

class echo_dyn : public xq_buf_parser_dyn {
public:
  explicit echo_dyn(int size) : xq_buf_parser_dyn(size) {}
  int process(int n) override {
    send_set(recv_buf(), n);
    return xq_pass_continue;
  }
};

TEST(buf_parser_dyn, receive_area_is_full_size_and_send_area_freed_by_sent) {
  echo_dyn p(8);
  EXPECT_EQ(p.recv_space(), 8);
  EXPECT_EQ(p.timeout_ms(), 0);
  EXPECT_EQ(p.send_len(), 0);
  EXPECT_EQ(p.send_buf(), nullptr);
  // size + 1 bytes: room for a terminating zero behind a full area.
  std::memcpy(p.recv_buf(), "ABCDEFGH", 9);
  EXPECT_EQ(p.process(3), xq_pass_continue);
  ASSERT_EQ(p.send_len(), 3);
  EXPECT_EQ(std::memcmp(p.send_buf(), "ABC", 3), 0);
  EXPECT_EQ(p.recv_space(), 8);
  p.sent();
  EXPECT_EQ(p.send_len(), 0);
  EXPECT_EQ(p.send_buf(), nullptr);
  p.process(0);
  EXPECT_EQ(p.send_len(), 0);
}

TEST(buf_parser_dyn, base_process_ends_and_negative_size_gives_no_space) {
  xq_buf_parser_dyn p(-5);
  EXPECT_EQ(p.recv_space(), 0);
  EXPECT_NE(p.recv_buf(), nullptr);
  EXPECT_EQ(p.process(0), xq_pass_end);
}

TEST(buf_stub, reads_and_drops_never_sends_never_ends) {
  xq_buf_stub stub;
  EXPECT_EQ(stub.recv_space(), 32);
  EXPECT_EQ(stub.timeout_ms(), 100);
  for (int i = 0; i < 5; ++i) {
    std::memset(stub.recv_buf(), 0x55, 32);
    EXPECT_EQ(stub.process(32), xq_pass_continue);
    EXPECT_EQ(stub.send_len(), 0);
    stub.sent();
  }
  EXPECT_EQ(stub.process(0), xq_pass_continue);
  EXPECT_TRUE(stub.owned_by_channel());
}

TEST(buf_stub_factory, one_instance_makes_a_new_stub_per_connection) {
  xq_buf_stub_factory& f = xq_buf_stub_factory::instance();
  EXPECT_EQ(&f, &xq_buf_stub_factory::instance());
  EXPECT_EQ(f.log(), nullptr);
  EXPECT_EQ(f.name(), "");
  xq_ptr<xq_buf_parser> a(f.create_parser(nullptr, "/dev/ttyS1"));
  xq_ptr<xq_buf_parser> b(f.create_parser(nullptr, "10.0.0.1"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->recv_space(), 32);
}

// A monotonic clock that moves on by a fixed step at every reading; it can raise the flag at a
// given reading, as another thread would.
class stepping_clock : public i_clock {
public:
  int64_t time_ms() override { return 0; }
  int64_t tick() override {
    ++reads;
    if (reads == raise_at && flag != nullptr) *flag = raise_value;
    now += step_ns;
    return now;
  }
  bool set_system(int64_t) override { return false; }

  int64_t now = 0;
  int64_t step_ns = 0;
  int reads = 0;
  int raise_at = -1;
  uint8_t* flag = nullptr;
  uint8_t raise_value = 1;
};

class wait_flag_test : public ::testing::Test {
protected:
  wait_flag_test() { previous_ = xq_clock_use(&clock_); }
  ~wait_flag_test() override { xq_clock_use(previous_); }

  stepping_clock clock_;
  i_clock* previous_;
  xq_mutex mutex_;
  uint8_t flag_ = 0;
};

TEST_F(wait_flag_test, zero_or_negative_seconds_return_zero_at_once_even_with_flag_set) {
  flag_ = 1;
  EXPECT_EQ(xq_wait_flag(mutex_, flag_, 0, 1), 0);
  EXPECT_EQ(xq_wait_flag(mutex_, flag_, -3, 1), 0);
  EXPECT_EQ(clock_.reads, 0);
}

TEST_F(wait_flag_test, flag_raised_during_the_wait_is_returned) {
  clock_.step_ns = 100000000;  // 100 ms per reading
  clock_.flag = &flag_;
  clock_.raise_at = 4;
  clock_.raise_value = 7;
  EXPECT_EQ(xq_wait_flag(mutex_, flag_, 5, 1), 7);
  EXPECT_EQ(clock_.reads, 4);
}

TEST_F(wait_flag_test, time_out_returns_zero_once_seconds_are_exceeded) {
  clock_.step_ns = 500000000;  // 0.5 s per reading
  // The call starts at 0.5 s; readings at 1.0 to 2.5 s lie within 2 s of it, 3.0 s beyond.
  EXPECT_EQ(xq_wait_flag(mutex_, flag_, 2, 1), 0);
  EXPECT_EQ(clock_.reads, 6);
}

TEST_F(wait_flag_test, flag_already_set_ends_after_the_first_step) {
  clock_.step_ns = 1000;
  flag_ = 1;
  EXPECT_EQ(xq_wait_flag(mutex_, flag_, 600, 1), 1);
  EXPECT_EQ(clock_.reads, 2);
}

}  // namespace
