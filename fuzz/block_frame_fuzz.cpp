// Fuzz target of the block-framed receiver with the PC6806 and MS1218C engines: the input's
// first byte chooses the engine (bit 0), the state it is led into with well-formed answers
// (bits 1-2: PC6806 identification or data, MS1218C identification, sensor count or
// temperatures), the PC6806 group mask or the MS1218C sensor count (bits 3-7), and the line
// speed; then the rest of the input is taken as the device's answers, split over reads: each
// chunk is preceded by one byte whose low seven bits + 1 give the length and whose bit 7 asks
// for a pass without input (the wait ending) after it. No crash, no read or write beyond the
// areas, no undefined behaviour, no value that is not finite handed over, no change flag outside
// the record. The engines log hex frames and decoded lines into a file of a temporary folder.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devices/transducers/block_frame.h"
#include "devices/transducers/xqtm_ms1218c.h"
#include "devices/transducers/xqtm_pc6806.h"
#include "foundation/xq_time.h"
#include "fuzz/fuzz_log.h"

namespace {

class fuzz_clock : public xqKIT::i_clock {
 public:
  int64_t time_ms() override { return wall; }
  int64_t tick() override { return tick_ns; }
  bool set_system(int64_t) override { return false; }
  int64_t wall = 1773576000000LL;
  int64_t tick_ns = 1000000000000LL;
};

struct ok_state : xqKIT::xqtm_OK {
  void set_ok(bool ok) override { up = ok; }
  bool is_ok() override { return up; }
  bool up = false;
};

struct pc_destination : xqtm_pc6806_destination {
  void start() override {}
  void stop() override {}
  void put_data(xqtm_pc6806_record& r) override {
    if ((r.changed & ~pc6806::flags_all) != 0) __builtin_trap();
    for (double v : r.values) {
      if (!std::isfinite(v)) __builtin_trap();
    }
    r.deliver = static_cast<uint8_t>(r.deliver & 0x0F);
  }
  uint8_t take_commands() override { return static_cast<uint8_t>(++calls / 3 & 0x0F); }
  unsigned calls = 0;
};

struct ms_destination : xqtm_ms1218c_destination {
  void start() override {}
  void stop() override {}
  void put_values(xqtm_ms1218c_record& r) override {
    if ((r.changed & ~ms1218c::flags_all) != 0 || r.valid > 0xFF) __builtin_trap();
    for (double v : r.values) {
      if (!std::isfinite(v)) __builtin_trap();
    }
  }
};

// A well-formed answer of device address with the given data bytes after the address.
size_t answer(uint8_t* out, uint16_t address, const uint8_t* rest, size_t n) {
  uint8_t data[block_frame::max_data] = {};
  const size_t length = 4 + n < 14 ? 14 : 4 + n;
  data[0] = static_cast<uint8_t>(length);
  data[2] = static_cast<uint8_t>(address >> 8);
  data[3] = static_cast<uint8_t>(address & 0xFF);
  std::memcpy(data + 4, rest, n);
  size_t at = 0;
  out[at++] = block_frame::start_1;
  out[at++] = block_frame::start_2;
  for (size_t i = 0; i < length; i += block_frame::block_data) {
    const size_t k = length - i < block_frame::block_data ? length - i : block_frame::block_data;
    std::memcpy(out + at, data + i, k);
    at += k;
    const uint16_t crc = block_crc16(data + i, k);
    out[at++] = static_cast<uint8_t>(crc >> 8);
    out[at++] = static_cast<uint8_t>(crc & 0xFF);
  }
  return at;
}

void after_turn(block_frame_engine& e, fuzz_clock& clock) {
  if (e.send_len() != 0 && e.send_len() != static_cast<int>(block_frame::request_size)) {
    __builtin_trap();
  }
  if (e.send_len() > 0) e.sent();
  if (e.recv_space() < 0 || e.received() < 0) __builtin_trap();
  if (e.timeout_ms() < 0) __builtin_trap();
  clock.wall += 300;
  clock.tick_ns += 300000000LL;
}

// The input after the first byte, in chunks.
void feed(block_frame_engine& e, fuzz_clock& clock, const uint8_t* data, size_t size) {
  size_t at = 1;
  while (at < size) {
    const uint8_t head = data[at++];
    size_t n = static_cast<size_t>(head & 0x7F) + 1;
    if (n > size - at) n = size - at;
    const int space = e.recv_space();
    const size_t room = space > 0 ? static_cast<size_t>(space) : 0;
    if (n > room) n = room;
    if (n > 0) std::memcpy(e.recv_buf(), data + at, n);
    at += n;
    e.process(static_cast<int>(n));
    after_turn(e, clock);
    if ((head & 0x80) != 0 || n == 0) {
      e.process(0);
      after_turn(e, clock);
    }
  }
}

void run_pc6806(const uint8_t* data, size_t size, fuzz_clock& clock) {
  static const uint32_t masks[] = {0x1, 0x3, 0x7, 0x80, 0x81, 0x2000, 0x8000, 0xA087};
  xqtm_pc6806_param p;
  ok_state ok;
  pc_destination dest;
  p.address = 0x0102;
  p.ok = &ok;
  p.log = fuzz_log();
  p.dump_level = 3;
  p.timeout_ms = 100;
  p.group_mask = masks[(data[0] >> 3) & 7];
  p.outputs_mask = static_cast<uint8_t>((data[0] >> 6) * 5);
  const bool to_data = (data[0] & 2) != 0;
  xqtm_pc6806 e(p, dest);
  e.set_speed((data[0] & 4) != 0 ? 9600 : 0);
  uint8_t frame[block_frame::max_answer];
  const uint8_t identity[10] = {0x06, 0x80, 0x03, 0x21, 0x32, 0x05, 0x00, 0x07, 0x12, 0x34};
  // Identification asked; answer it when the data state is wanted, then reach the data request.
  e.process(0);
  after_turn(e, clock);
  if (to_data) {
    size_t n = answer(frame, 0x0102, identity, sizeof identity);
    std::memcpy(e.recv_buf(), frame, n);
    e.process(static_cast<int>(n));
    after_turn(e, clock);
    for (int i = 0; i < 4 && !e.awaiting(); ++i) {
      e.process(0);
      after_turn(e, clock);
    }
    // One well-formed data answer with every group, so that later inputs meet a filled record.
    uint8_t groups[60];
    for (size_t i = 0; i < sizeof groups; ++i) groups[i] = static_cast<uint8_t>(i * 37 + 1);
    n = answer(frame, 0x0102, groups, sizeof groups);
    std::memcpy(e.recv_buf(), frame, n);
    e.process(static_cast<int>(n));
    after_turn(e, clock);
    for (int i = 0; i < 4 && !e.awaiting(); ++i) {
      e.process(0);
      after_turn(e, clock);
    }
  }
  feed(e, clock, data, size);
}

void run_ms1218c(const uint8_t* data, size_t size, fuzz_clock& clock) {
  xqtm_ms1218c_param p;
  ok_state ok;
  ms_destination dest;
  p.address = 3;
  p.ok = &ok;
  p.log = fuzz_log();
  p.dump_level = 3;
  p.timeout_ms = 100;
  p.sensor_mask = 0xFF;
  const int target = (data[0] >> 1) & 3;  // 0, 3: identification; 1: count; 2: temperatures
  const uint8_t sensors = static_cast<uint8_t>((data[0] >> 3) * 9);  // 0..279 cut to a byte
  xqtm_ms1218c e(p, dest);
  uint8_t frame[block_frame::max_answer];
  e.process(0);
  after_turn(e, clock);
  if (target == 1 || target == 2) {
    const uint8_t identity[10] = {0x12, 0x18, 0x02, 0x05, 0, 0, 0, 0x07, 0x12, 0x34};
    size_t n = answer(frame, 3, identity, sizeof identity);
    std::memcpy(e.recv_buf(), frame, n);
    e.process(static_cast<int>(n));
    after_turn(e, clock);
    e.process(0);
    after_turn(e, clock);
    if (target == 2) {
      const uint8_t count[1] = {sensors};
      n = answer(frame, 3, count, 1);
      std::memcpy(e.recv_buf(), frame, n);
      e.process(static_cast<int>(n));
      after_turn(e, clock);
      e.process(0);
      after_turn(e, clock);
    }
  }
  feed(e, clock, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static fuzz_clock clock;
  xqKIT::xq_clock_use(&clock);
  if ((data[0] & 1) == 0) {
    run_pc6806(data, size, clock);
  } else {
    run_ms1218c(data, size, clock);
  }
  xqKIT::xq_clock_use(nullptr);
  return 0;
}
