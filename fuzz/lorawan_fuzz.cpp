// Fuzz target of the LoRaWAN modem link: any byte stream is fed to the parser as the modem's
// frames, in reads of the lengths the input gives, mixed with values queued as the component
// thread queues them, thread starts with a periodic table, speed changes and passes without
// input. The first byte chooses the layout (identifier size, source identifier length, largest
// payload, zone) and the parameters' kinds and periods. After every pass the parser must leave
// room in its receive area, and an answer must fit the send area, carry its own length and end
// in a correct CRC; anything else, a read or write beyond an area, or undefined behaviour stops
// the run. The link logs into a file of a temporary folder with hex frames and decoded lines on.
// The periodic walk reads the clocks through the clock seam: each input runs on a fixed clock of
// its own, so that a run depends on its input alone.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/common/modbus_crc.h"
#include "devices/lorawan/lw_link.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "fuzz/fuzz_log.h"

using namespace tm_lorawan;

namespace {

// A clock that stands still: 2023-11-14 22:13:20 UTC, the monotonic clock about 19.5 hours
// after boot (later than every thread start the input makes, so periodic entries fall due).
class fixed_clock : public xqKIT::i_clock {
 public:
  int64_t time_ms() override { return 1700000000000LL; }
  int64_t tick() override { return 1LL << 46; }
  bool set_system(int64_t) override { return false; }
};

class owner : public lw_owner {
 public:
  void lw_sent(const std::vector<lw_entry>& entries) override {
    for (const lw_entry& e : entries) {
      if (e.param == nullptr) __builtin_trap();
    }
  }
  void lw_set_ok(bool) override {}
};

void check_answer(lw_link& link, const lw_format& f) {
  if (link.recv_space() < 1 || link.recv_space() > lw_area_size) __builtin_trap();
  const int n = link.send_len();
  if (n == 0) return;
  const uint8_t* b = link.send_buf();
  if (n < 5 || n > 3 + f.pllen + 2 || b[2] != n - 5) __builtin_trap();
  const uint16_t crc = tm_modbus::modbus_crc16(b, static_cast<size_t>(n - 2));
  if (b[n - 2] != (crc >> 8) || b[n - 1] != (crc & 0xFF)) __builtin_trap();
  link.sent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  lw_format f;
  f.id_size = (mode & 1) != 0 ? 2 : 1;
  f.src_len = (mode >> 1) & 7;
  for (int i = 0; i < f.src_len; ++i) f.src[i] = static_cast<uint8_t>(0xA0 + i);
  f.pllen = (mode & 0x10) != 0 ? 250 : 32;
  f.system_offset = false;
  f.offset_ms = (mode & 0x20) != 0 ? -3 * 3600000LL : 14 * 3600000LL;

  // Eight parameters of every kind and time flag; half of them with periods.
  std::vector<lw_param> params(8);
  std::vector<lw_param*> ptrs;
  for (int i = 0; i < 8; ++i) {
    params[i].id = static_cast<uint16_t>(i * 37);
    params[i].measurement = (i & 1) != 0;
    params[i].with_time = (i & 2) != 0;
    params[i].period_min = (i & 4) != 0 ? 1 + (mode >> 6) : 0;
    params[i].atstart = (i & 5) == 5;
    ptrs.push_back(&params[i]);
  }

  fixed_clock clock;
  xqKIT::i_clock* previous = xqKIT::xq_clock_use(&clock);
  owner o;
  lw_link link(o);
  link.configure(f, fuzz_log(), 3);
  link.reset_parser();
  size_t at = 1;
  while (at < size) {
    const uint8_t op = data[at++];
    switch (op >> 5) {
      case 0:
      case 1:
      case 2:
      case 3: {
        // A read of (op & 0x3F) + 1 bytes, as much as the area takes.
        int n = (op & 0x3F) + 1;
        if (static_cast<size_t>(n) > size - at) n = static_cast<int>(size - at);
        if (n > link.recv_space()) n = link.recv_space();
        std::memcpy(link.recv_buf(), data + at, static_cast<size_t>(n));
        at += static_cast<size_t>(n);
        link.process(n);
        break;
      }
      case 4: {
        // A value of a parameter: a 32-bit pattern as value, the low bits of op as its time.
        lw_value v;
        if (size - at >= 4) {
          int32_t raw = 0;
          std::memcpy(&raw, data + at, 4);
          at += 4;
          v.value = (op & 0x10) != 0 ? raw * 1e3 : raw / 7.0;
        }
        v.time = 1700000000000LL + (op & 3) * 1000;
        lw_param& p = params[op & 7];
        xqKIT::xq_mutex_guard g(link.mutex());
        link.note_value(&p, v, p.period_min == 0);
        break;
      }
      case 5: {
        xqKIT::xq_mutex_guard g(link.mutex());
        link.thread_start(ptrs, 1700000000000LL + op * 7919, static_cast<int64_t>(op) << 36);
        break;
      }
      case 6:
        link.set_speed((op & 0x1F) * 600);
        break;
      default:
        link.process(0);
        break;
    }
    check_answer(link, f);
    if (link.timeout_ms() < 1) __builtin_trap();
  }
  link.stopped();
  xqKIT::xq_clock_use(previous);
  return 0;
}
