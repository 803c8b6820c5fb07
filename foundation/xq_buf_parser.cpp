/*
 * Supplies ready-made parsers and the waits that go with them. In the heap-backed base, send_alloc
 * and send_set fill the send area, send_buf and send_len offer it, and sent releases it;
 * send_length_ above 0 marks output as pending. The stub keeps a connection open without
 * answering. The flag wait sleeps in short steps through xq_sleep_ms and checks the clock before
 * the flag.
 */
#include "foundation/xq_buf_parser.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/xq_time.h"

namespace xqKIT {

// ---- xq_buf_parser_dyn -----------------------------------------------------------------------

xq_buf_parser_dyn::xq_buf_parser_dyn(int size)
    : recv_data_((size > 0 ? size : 0) + 1), recv_size_(size > 0 ? size : 0), send_length_(0) {
  recv_data_.data[recv_size_] = 0;
}

xq_buf_parser_dyn::~xq_buf_parser_dyn() { xq_buf_parser_dyn::sent(); }

uint8_t* xq_buf_parser_dyn::recv_buf() { return recv_data_.data; }

int xq_buf_parser_dyn::recv_space() { return recv_size_; }

int xq_buf_parser_dyn::process(int n) {
  (void)n;
  return xq_pass_end;
}

uint8_t* xq_buf_parser_dyn::send_buf() { return send_length_ > 0 ? send_data_.data() : nullptr; }

int xq_buf_parser_dyn::send_len() { return send_length_; }

void xq_buf_parser_dyn::sent() {
  // Give the memory back: an answer can be large and the parser may sit idle for long.
  std::vector<uint8_t>().swap(send_data_);
  send_length_ = 0;
}

int xq_buf_parser_dyn::timeout_ms() { return 0; }

uint8_t* xq_buf_parser_dyn::send_alloc(int len) {
  sent();
  if (len < 1) return nullptr;
  send_data_.resize(static_cast<size_t>(len));
  send_length_ = len;
  return send_data_.data();
}

void xq_buf_parser_dyn::send_set(const uint8_t* data, int len) {
  // Null data just drops the pending answer. data must not point into the current send area, which
  // send_alloc frees before the copy.
  uint8_t* p = send_alloc(data != nullptr ? len : 0);
  if (p != nullptr) std::memcpy(p, data, static_cast<size_t>(len));
}

// ---- xq_buf_stub -----------------------------------------------------------------------------

xq_buf_stub::xq_buf_stub() { std::memset(area_, 0, sizeof(area_)); }

uint8_t* xq_buf_stub::recv_buf() { return area_; }

int xq_buf_stub::recv_space() { return static_cast<int>(sizeof(area_)); }

int xq_buf_stub::process(int n) {
  (void)n;
  return xq_pass_continue;
}

uint8_t* xq_buf_stub::send_buf() { return area_; }

int xq_buf_stub::send_len() { return 0; }

void xq_buf_stub::sent() {}

int xq_buf_stub::timeout_ms() { return 100; }

xq_buf_parser* xq_buf_stub_factory::create_parser(i_canal* channel, const std::string& peer) {
  (void)channel;
  (void)peer;
  return new xq_buf_stub();
}

xq_buf_stub_factory& xq_buf_stub_factory::instance() {
  // Built on first use (thread-safe since C++11) and never destroyed before exit, so a port
  // may hand it out whatever the order of static initialisation.
  static xq_buf_stub_factory factory;
  return factory;
}

// ---- Waiting ---------------------------------------------------------------------------------

void xq_sleep_ms(int ms) {
  if (ms <= 0) return;
  struct timespec left;
  left.tv_sec = ms / 1000;
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // An interrupted nanosleep stores the rest in left, so the loop sleeps on for what remains: 400
  // ms after 1100 of 1500.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint8_t xq_wait_flag(xq_mutex& mutex, const uint8_t& flag, int seconds, int step_ms) {
  if (seconds <= 0) return 0;
  if (step_ms < 1) step_ms = 1;
  const int64_t limit = static_cast<int64_t>(seconds) * 1000000000LL;
  const int64_t start = xq_tick();
  for (;;) {
    xq_sleep_ms(step_ms);
    // The time is tested before the flag, so a flag set in the final step is not seen: with 1 s
    // and 300 ms steps the flag is read near 300, 600 and 900 ms, and the round near 1200 ms
    // returns 0.
    if (xq_tick() - start > limit) return 0;
    uint8_t value;
    {
      xq_mutex_guard guard(mutex);
      value = flag;
    }
    if (value != 0) return value;
  }
}

}  // namespace xqKIT
