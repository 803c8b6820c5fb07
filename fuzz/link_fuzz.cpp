// Fuzz target of the IEC 60870-5 link layers (the 104 control layer and the FT1.2 link layer): any
// byte stream, split over reads as the input says, is framed, answered or refused without a crash,
// a read beyond what was received or undefined behaviour; the connection may end, and then nothing
// more is fed. The first byte chooses the layer, its mode (104: 1, 0 or -1; FT1.2: primary,
// balanced, secondary; the link-address length) and whether the application layer serves a
// control centre; each chunk is preceded by one byte that gives its length (1..64), and a pass
// without input follows every chunk, so the time-outs of the test's own clock run too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/xq_time.h"
#include "fuzz/iec_fuzz_sets.h"
#include "iec60870/xqtm_101.h"
#include "iec60870/xqtm_apdu.h"

namespace {

// A clock the input moves: every pass advances it by a second.
class step_clock : public xqKIT::i_clock {
public:
  int64_t time_ms() override { return 1704164645678LL + now_ / 1000000; }
  int64_t tick() override { return now_; }
  bool set_system(int64_t) override { return false; }
  void step() { now_ += 1000000000; }

private:
  int64_t now_ = 1000000000;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  step_clock clock;
  xqKIT::i_clock* previous = xqKIT::xq_clock_use(&clock);
  fuzz_out_set out;
  iec_asdu_params asdu;
  if ((data[0] & 4) != 0) {
    asdu.out_asdus[1];
    asdu.out = &out;
    asdu.client = "fuzz";
  }
  iec_apdu_params params;
  params.mode = static_cast<int8_t>(data[0] % 3) - 1;
  params.k = 3;
  params.w = 2;
  params.t0 = 5;
  params.t1 = 4;
  params.t2 = 2;
  params.t3 = 3;
  iec_ft12_params link;
  link.m101 = static_cast<uint8_t>((data[0] >> 4) % 3);
  link.kp_len = static_cast<uint8_t>((data[0] >> 6) % 3);
  link.e5 = (data[0] & 0x02) != 0 ? 0xE5 : 0;
  link.packrep = 2;
  {
    std::unique_ptr<xqtm_ASDU> e;
    if ((data[0] & 0x08) != 0)
      e.reset(new xqtm_101(asdu, link));
    else
      e.reset(new xqtm_APDU(asdu, params));
    e->set_speed(9600);
    size_t at = 1;
    bool open = true;
    while (open && at < size) {
      size_t n = 1 + data[at++] % 64;
      if (n > size - at) n = size - at;
      const int space = e->recv_space();
      if (static_cast<int>(n) > space) n = space > 0 ? static_cast<size_t>(space) : 0;
      if (n > 0) std::memcpy(e->recv_buf(), data + at, n);
      at += n;
      if (e->process(static_cast<int>(n)) == xqKIT::xq_pass_end) open = false;
      e->sent();
      clock.step();
      if (open && e->process(0) == xqKIT::xq_pass_end) open = false;
      e->sent();
    }
  }
  xqKIT::xq_clock_use(previous);
  return 0;
}
