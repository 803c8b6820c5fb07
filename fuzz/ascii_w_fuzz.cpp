// Fuzz target of the ASCII measurement device's engine: any byte stream, split over reads as the
// input says, is taken as the device's answers (valid ones, garbage, answers without CR, areas
// filled to the brim) and read, dropped or counted as failures without a crash, a read or write
// beyond the receive or send areas, or undefined behaviour; the link comes up only on a change
// and only after a reading was handed over for the pending request. The engine works on areas lent as a
// port lends them, each followed by a guard byte that must stay untouched, dumps its lines and
// warnings into a file of a temporary folder, and runs on a clock that moves between the passes
// so that the answer bound passes now and then.
//
// The first byte chooses the address, "mbtin", the size of the areas and whether the engine
// keeps its own; then each chunk is preceded by one byte: its low six bits + 1 give the length,
// bit 6 asks for a pass without input after it, bit 7 moves the clock on by a second.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "devices/dcon/xqtm_ascii.h"
#include "foundation/xq_time.h"
#include "fuzz/fuzz_log.h"

namespace {

// The readings handed over so far (destination below).
struct value_count {
  long values_seen = 0;
};

struct link_state : xqKIT::xqtm_OK {
  explicit link_state(const value_count& values) : values(values) {}
  void set_ok(bool ok) override {
    // The link comes up on a change only (going down is also reported when the engine goes).
    if (ok && up) __builtin_trap();
    // Only a valid answer brings it up: a reading must have been handed over since the
    // request now pending went out.
    if (ok && values.values_seen == seen_at_request) __builtin_trap();
    up = ok;
  }
  bool is_ok() override { return up; }
  const value_count& values;
  long seen_at_request = 0;
  bool up = false;
};

struct destination : xqtm_ascii_destination, value_count {
  destination() { channels[0].reset(new xqtm_ascii_channel()); }
  xqtm_ascii_values& values() override { return channels; }
  void on_value() override {
    // The reading is a number read from the answer: never a NaN.
    const double v = channels.begin()->second->reading;
    if (v != v) __builtin_trap();
    ++values_seen;
  }
  xqtm_ascii_values channels;
};

struct fuzz_clock : xqKIT::i_clock {
  int64_t time_ms() override { return 1700000000000 + tick_ns / 1000000; }
  int64_t tick() override { return tick_ns; }
  bool set_system(int64_t) override { return false; }
  int64_t tick_ns = 1000000000;
};

constexpr uint8_t k_guard = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz_clock clock;
  xqKIT::i_clock* previous = xqKIT::xq_clock_use(&clock);
  {
    destination dest;
    link_state link(dest);
    xqtm_ascii_params params;
    params.kp = 1 + data[0] % 255;
    params.link = &link;
    params.log = fuzz_log();
    params.log_rr = 1;
    params.mbtin = (data[0] & 0x10) != 0 ? 2000 : 0;
    const int sizes[] = {8, 16, 100, 300};
    const int area = sizes[(data[0] >> 5) & 3];
    std::vector<uint8_t> rx(static_cast<size_t>(area) + 1, k_guard);
    std::vector<uint8_t> tx(static_cast<size_t>(area) + 1, k_guard);
    xqtm_ascii engine(params, dest);
    if ((data[0] & 0x80) == 0) engine.set_frame_extras(rx.data(), area, tx.data(), area);
    engine.set_speed(9600);
    size_t at = 1;
    while (at < size) {
      const uint8_t head = data[at++];
      if (engine.send_len() < 0 || engine.send_len() > area + 1) __builtin_trap();
      if (engine.send_len() > 0) {
        // A new request goes out: what it brings is counted from here.
        link.seen_at_request = dest.values_seen;
        engine.sent();
      }
      size_t n = static_cast<size_t>(head & 0x3F) + 1;
      if (n > size - at) n = size - at;
      const int space = engine.recv_space();
      if (space < 0) __builtin_trap();
      if (n > static_cast<size_t>(space)) n = static_cast<size_t>(space);
      if (n > 0) std::memcpy(engine.recv_buf(), data + at, n);
      at += n;
      engine.process(static_cast<int>(n));
      if ((head & 0x40) != 0 || n == 0) engine.process(0);
      if ((head & 0x80) != 0) clock.tick_ns += 1000000000;
      if (engine.timeout_ms() < 1) __builtin_trap();
      if (rx[static_cast<size_t>(area)] != k_guard || tx[static_cast<size_t>(area)] != k_guard) {
        __builtin_trap();
      }
      if (engine.failures() < 0 || engine.failures() > xqtm_ascii::failures_at_start + 1) {
        __builtin_trap();
      }
    }
  }
  xqKIT::xq_clock_use(previous);
  return 0;
}
