// Fuzz target of the IEC 60870-5 application layer's receive side: any bytes, handed over as one
// received ASDU, are decoded or refused (logged and dropped) without a crash, a read beyond the
// received bytes or undefined behaviour, and the answers they cause can be built. The first two
// bytes choose the field lengths (common address 1-2, cause 1-2, object address 1-3), the roles and
// the time-tag form, so every header variant is reached; the rest is the ASDU. The engine plays
// both roles at once against data sets that accept everything.
//
// With bit 7 of the second byte the engine runs the IEC 60870-5-103 variant instead (the field
// lengths of a 103 station, a disturbance interface with settings of a few channels and a folder
// that does not exist, so nothing is written): the rest is then a sequence of ASDUs, each a
// length octet and that many bytes, fed one after the other with a send opportunity after each,
// so the disturbance transfer can get past its first steps.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/xq_exception.h"
#include "fuzz/iec_fuzz_sets.h"
#include "iec60870/xqtm_asdu.h"

namespace {

struct in_set : xqtm_iec_in {
  void values(int, uint16_t, iec_value_list& items) override { items.clear(); }
  bool take() override { return true; }
  void release() override {}
  int next_command(iec_cmd_item&) override { return 0; }
  void invalidate() override {}
};

// The engine with a framing layer that only hands the bytes over.
class engine : public xqtm_ASDU {
public:
  engine(const iec_asdu_params& p) : xqtm_ASDU(6, p) {}
  int process(int) override { return xqKIT::xq_pass_continue; }
  void feed(const uint8_t* data, size_t size) {
    std::memcpy(recv_area(), data, size);
    set_recv_fill(static_cast<int>(size));
    process_asdu(0, static_cast<int>(size) - 1);
  }
};

// The disturbance interface of a 103 station.
struct dis_set : xqtm_ASDU_par::i_iec103_dis {
  mutable xqtm_ASDU_par::t_dis settings;
  xqtm_ASDU_par::t_dischA a1, a2;
  xqtm_ASDU_par::t_dischD d1;
  dis_set() {
    a1.number = 1;
    a1.id = "Ia";
    a1.units = "A";
    a2.number = 5;
    d1.fun = 128;
    d1.inf = 16;
    d1.id = "trip";
    settings.record_name = "fuzz";
    settings.analogue[1] = &a1;
    settings.analogue[5] = &a2;
    settings.digital[128 * 256 + 16] = &d1;
  }
  std::string dis_folder() override { return "/nonexistent-tm-fuzz-dis/"; }
  void dis_clean() override {}
  xqtm_ASDU_par::t_dis* dis_settings() const override { return &settings; }
};

int fuzz_103(uint8_t shape, const uint8_t* data, size_t size) {
  in_set in;
  dis_set dis;
  iec_asdu_params p;
  p.asdu_len = 1;
  p.cause_len = 1;
  p.ioa_len = 2;
  p.dis = &dis;
  p.sync_period = (shape & 0x80) != 0 ? -1 : 0;
  xqtm_ASDU_par::in_asdu station;
  station.gi_period = (shape & 1) != 0 ? 0 : -1;
  station.ignore_time = static_cast<uint8_t>((shape >> 1) & 3);
  station.wait_init = (shape & 8) != 0 ? 1 : 0;
  p.in_asdus[1] = station;
  p.in_asdus[static_cast<uint16_t>(2 + ((shape >> 4) & 3))] = station;
  p.in = &in;
  engine e(p);
  while (size > 0) {
    size_t len = data[0];
    ++data;
    --size;
    if (len > size) len = size;
    if (len > 0) {
      try {
        e.feed(data, len);
      } catch (const xqKIT::xq_exception&) {
        return 0;
      }
    }
    data += len;
    size -= len;
    for (int i = 0; i < 3 && e.next_asdu(static_cast<uint16_t>(i * 2), 0) > 0; ++i) {
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t shape = data[0];
  const uint8_t roles = data[1];
  data += 2;
  size -= 2;
  if ((roles & 0x80) != 0) return fuzz_103(shape, data, size);
  if (size > static_cast<size_t>(xqtm_ASDU::recv_area_size)) size = xqtm_ASDU::recv_area_size;

  in_set in;
  fuzz_out_set out;
  iec_asdu_params p;
  p.asdu_len = (shape & 1) != 0 ? 1 : 2;
  p.cause_len = (shape & 2) != 0 ? 1 : 2;
  p.ioa_len = static_cast<uint16_t>(1 + (shape >> 2) % 3);
  p.cp56 = (shape & 0x20) != 0 ? 1 : 0;
  p.accept_sync = (shape & 0x40) != 0 ? 1 : 0;
  p.sync_period = (shape & 0x80) != 0 ? -1 : 0;
  if ((roles & 1) != 0) {
    xqtm_ASDU_par::in_asdu station;
    station.gi_period = (roles & 4) != 0 ? 0 : -1;
    station.ci_period = (roles & 8) != 0 ? 0 : -1;
    station.ignore_time = static_cast<uint8_t>((roles >> 4) & 3);
    station.wait_init = (roles & 0x40) != 0 ? 1 : 0;
    p.in_asdus[1] = station;
    p.in_asdus[0xFF] = station;
    p.in = &in;
  }
  if ((roles & 2) != 0) {
    p.out_asdus[1];
    p.out_asdus[2];
    p.out = &out;
    p.client = "fuzz";
  }
  engine e(p);
  try {
    e.feed(data, size);
  } catch (const xqKIT::xq_exception&) {
    // An ASDU that ends beyond the receive area; the framing layer ends the connection.
  }
  // Whatever the ASDU asked for is built and sent.
  for (int i = 0; i < 8 && e.next_asdu(static_cast<uint16_t>(i * 2), 0) > 0; ++i) {
  }
  return 0;
}
