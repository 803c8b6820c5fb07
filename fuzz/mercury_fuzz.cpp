// Fuzz target of the Mercury meter engine's receive path: the engine is first led by well-formed
// answers into the state the input's first byte chooses (test, open, parameters, fixation,
// clock correction or setting, meter time, instant values, energies, last profile, profile),
// then the rest of the input is taken as the meter's answers, split over reads: each chunk is
// preceded by one byte whose low seven bits + 1 give the length and whose bit 7 asks for a pass
// without input (the wait ending) after it. No crash, no read or write beyond the areas, no
// undefined behaviour, no value that is not finite handed over, no fresh place outside the
// record. The engine runs on a clock of its own that moves on every turn, all 15 requests,
// energies of every kind, a load profile and every place wanted; it logs hex frames and decoded
// lines into a file of a temporary folder.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devices/common/modbus_crc.h"
#include "devices/mercury/mercury_coding.h"
#include "devices/mercury/xqtm_mercury.h"
#include "foundation/xq_time.h"
#include "fuzz/fuzz_log.h"

namespace {

class fuzz_clock : public xqKIT::i_clock {
 public:
  int64_t time_ms() override { return wall; }
  int64_t tick() override { return tick_ns; }
  bool set_system(int64_t) override { return false; }
  int64_t wall = 1773576000000LL;  // 2026-03-15 12:00 UTC
  int64_t tick_ns = 1000000000000LL;
};

void check(const xqtm_mercury_record& r, int places) {
  for (int i = 0; i < mercury::value_count; ++i) {
    if (!r.is_fresh(i)) continue;
    if (i >= places || !std::isfinite(r.values[i])) __builtin_trap();
  }
  if ((r.fresh >> mercury::value_count) != 0) __builtin_trap();
}

struct destination : xqtm_mercury_destination {
  void put_instant(const xqtm_mercury_record& r) override { check(r, mercury::value_count); }
  void put_profile(const xqtm_mercury_record& r) override { check(r, mercury::channel_count); }
  void put_energy(const xqtm_mercury_record& r) override {
    check(r, 4);
    if (r.kind > 3 || r.tariff > 7) __builtin_trap();
  }
  int64_t archive_stamp() override { return ++stamp / 3; }
  int64_t stamp = 0;
};

struct ok_state : xqKIT::xqtm_OK {
  void set_ok(bool ok) override { up = ok; }
  bool is_ok() override { return up; }
  bool up = false;
};

// A well-formed answer of the expected length for the engine's current state.
int good_answer(const xqtm_mercury& e, uint8_t* out) {
  const int n = e.expected();
  if (n < 4) return 0;
  std::memset(out, 0, static_cast<size_t>(n));
  out[0] = 1;
  if (e.state() == xqtm_mercury::st_meter_time) {
    const uint8_t t[] = {0x00, 0x00, 0x12, 0x00, 0x15, 0x03, 0x26, 0x00};
    std::memcpy(out + 1, t, sizeof t);
  } else if (e.state() == xqtm_mercury::st_last_profile) {
    const uint8_t t[] = {0x01, 0x00, 0x80, 0x12, 0x00, 0x15, 0x03, 0x26, 0x1E};
    std::memcpy(out + 1, t, sizeof t);
  }
  const uint16_t crc = tm_modbus::modbus_crc16(out, static_cast<size_t>(n - 2));
  out[n - 2] = static_cast<uint8_t>(crc & 0xFF);
  out[n - 1] = static_cast<uint8_t>(crc >> 8);
  return n;
}

void after_turn(xqtm_mercury& e, fuzz_clock& clock) {
  if (e.send_len() < 0 || e.send_len() > xqtm_mercury::own_area) __builtin_trap();
  if (e.send_len() > 0) e.sent();
  if (e.recv_space() < 0) __builtin_trap();
  clock.wall += 700;
  clock.tick_ns += 700000000LL;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static fuzz_clock clock;
  xqKIT::xq_clock_use(&clock);
  clock.wall = 1773576000000LL + (data[0] >> 6) * 86400000LL * 17;

  static const uint8_t targets[] = {
      xqtm_mercury::st_test,       xqtm_mercury::st_open,     xqtm_mercury::st_parameters,
      xqtm_mercury::st_fixation,   xqtm_mercury::st_correction, xqtm_mercury::st_setting,
      xqtm_mercury::st_meter_time, xqtm_mercury::st_instant,  xqtm_mercury::st_energy,
      xqtm_mercury::st_last_profile, xqtm_mercury::st_profile,
  };
  const uint8_t target = targets[(data[0] & 0x0F) % sizeof targets];

  xqtm_mercury_param p;
  ok_state ok;
  destination dest;
  p.address = 1;
  p.ok = &ok;
  p.log = fuzz_log();
  p.dump_level = 3;
  p.timeout_ms = 100;
  p.clock_period_ns = 3600000000000LL;
  p.clock_mode = target == xqtm_mercury::st_correction ? 1
                 : target == xqtm_mercury::st_setting  ? 2
                                                       : (data[0] >> 4) % 3;
  p.access_level = 1;
  std::memcpy(p.password, "111111", 6);
  p.profile_depth = (data[0] & 0x10) != 0 ? 4080 : 100;
  for (int i = 0; i < mercury::channel_count; ++i) p.channel_place[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < mercury::value_count; ++i) p.meri_place[i] = static_cast<uint8_t>(i);
  for (const mercury_request_row& row : mercury_request_table) p.requests[row.bwri] = row;
  p.energies = {0x00 | 2 << 3, 1 << 6, 2 << 6 | 1 << 3, 3 << 6 | 4 << 3};
  p.energy_count = static_cast<int32_t>(p.energies.size());

  {
    xqtm_mercury e(p, dest);
    e.set_speed((data[0] & 0x20) != 0 ? 9600 : 0);
    uint8_t answer[xqtm_mercury::own_area];
    // Lead the engine into the chosen state with well-formed answers.
    for (int i = 0; i < 80 && !(e.state() == target && e.expected() > 0); ++i) {
      if (e.expected() == 0) {
        e.process(0);
      } else {
        const int n = good_answer(e, answer);
        std::memcpy(e.recv_buf(), answer, static_cast<size_t>(n));
        e.process(n);
      }
      after_turn(e, clock);
    }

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
      if (e.timeout_ms() < 0) __builtin_trap();
    }
  }
  xqKIT::xq_clock_use(nullptr);
  return 0;
}
