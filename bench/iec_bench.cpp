// The IEC 60870-5 application layer building and decoding whole APDUs of M_ME_NC_1 (short float
// with quality, no time tag, SQ 0) and M_SP_TB_1 (single point with CP56Time2a), against a
// hand-written loop that writes (and reads) the same bytes with memcpy and the byte-order table.
// Items per second are information objects. A batch is 10 000 values of one common address;
// the engine's ASDUs carry as many objects as fit in a 253-octet APDU, and so do the baseline's.
//
// ours: the controlled role's send path: the output data set hands the batch over as its
// spontaneous data, next_asdu builds one ASDU per call, the 6 bytes in front are written as a
// 104 I-frame header would be. decode: the controlling role's receive path: the same APDUs
// handed to process_asdu, the values delivered to the input data set as lists.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "foundation/xq_byte_order.h"
#include "iec60870/iec_coding.h"
#include "iec60870/xqtm_asdu.h"

namespace {

using xqKIT::xq_byte_order;

constexpr int batch = 10000;
constexpr uint16_t common_address = 1;

struct shape {
  int kind;      // iec_kind
  bool tagged;   // CP56Time2a
};

const shape float_shape{iec_kind::short_float, false};  // M_ME_NC_1
const shape point_shape{iec_kind::single_point, true};  // M_SP_TB_1

iec_value_item item(const shape& s, int i) {
  iec_value_item v;
  v.ioa = 1000 + static_cast<uint32_t>(i);
  v.value.value = s.kind == iec_kind::single_point ? (i & 1) : 0.5 * i;
  v.value.status = (i % 7 == 0) ? 0x80 : 0;
  v.value.time = 1704164645678LL + i;
  return v;
}

// The output data set: one batch as spontaneous data when asked for it. The batch is made
// beforehand (refill), so that the engine's part alone is timed: the group's list is spliced
// into the engine's record, as the real data set splices its queue.
struct out_set : xqtm_iec_out {
  explicit out_set(const shape& s) : s_(s) {}
  void refill() {
    group = iec_out_group();
    group.kind = static_cast<uint8_t>(s_.kind);
    group.cause = 3;
    group.time_tag = s_.tagged ? 1 : 0;
    for (int i = 0; i < batch; ++i) group.values.push_back(item(s_, i));
    pending = true;
  }
  void request(uint16_t, const void*, iec_out_data&) override {}
  void spontaneous(iec_out_data& out) override {
    if (!pending) return;
    pending = false;
    out.asdus[common_address].emplace(group.kind, std::move(group));
  }
  bool client_connect(const std::string&) override { return true; }
  void client_leave(const std::string&) override {}
  uint16_t select(const std::string&, uint16_t, const iec_value_item&, int) override { return 0; }
  uint16_t execute(const std::string&, uint16_t, const iec_value_item&, int) override { return 0; }
  int set_clock(int64_t) override { return 0; }
  void link_state(const std::string&, int) override {}
  void set_default_transfer(int) override {}
  bool any_transfer() override { return true; }
  bool pending = false;
  iec_out_group group;

private:
  shape s_;
};

// The input data set: takes every list (as the real one splices it away).
struct in_set : xqtm_iec_in {
  void values(int, uint16_t, iec_value_list& items) override {
    received += static_cast<long>(items.size());
    items.clear();
  }
  bool take() override { return true; }
  void release() override {}
  int next_command(iec_cmd_item&) override { return 0; }
  void invalidate() override {}
  long received = 0;
};

// The engine with the framing of a 104 I-frame reduced to its header.
class engine : public xqtm_ASDU {
public:
  explicit engine(const iec_asdu_params& p) : xqtm_ASDU(6, p) {}
  int process(int) override { return xqKIT::xq_pass_continue; }
  // The next APDU into frame (empty: nothing to send).
  void next(std::vector<uint8_t>& frame, uint16_t ns) {
    const int end = next_asdu(ns, 0);
    frame.clear();
    if (end <= 6) return;
    uint8_t* a = send_area();
    a[0] = 0x68;
    a[1] = static_cast<uint8_t>(end - 2);
    xq_byte_order.set_u16_le(static_cast<uint16_t>(ns << 1), a + 2);
    xq_byte_order.set_u16_le(0, a + 4);
    frame.assign(a, a + end);
  }
  void feed(const std::vector<uint8_t>& frame) {
    std::memcpy(recv_area(), frame.data() + 6, frame.size() - 6);
    set_recv_fill(static_cast<int>(frame.size() - 6));
    process_asdu(0, static_cast<int>(frame.size()) - 7);
  }
};

iec_asdu_params sender_params(out_set& out, const shape& s) {
  iec_asdu_params p;
  p.cp56 = s.tagged ? 1 : 0;
  p.out_asdus[common_address];
  p.out = &out;
  p.client = "bench";
  return p;
}

// A sender past its start-up (end of initialisation, first interrogation step).
void settle(engine& e) {
  std::vector<uint8_t> frame;
  for (int i = 0; i < 8; ++i) e.next(frame, 0);
}

// The APDUs of one batch as the engine builds them.
std::vector<std::vector<uint8_t>> engine_frames(const shape& s) {
  out_set out(s);
  engine e(sender_params(out, s));
  settle(e);
  out.refill();
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> frame;
  for (uint16_t ns = 0;; ++ns) {
    e.next(frame, ns);
    if (frame.empty()) break;
    frames.push_back(frame);
  }
  return frames;
}

void encode_ours(benchmark::State& state, const shape& s) {
  out_set out(s);
  engine e(sender_params(out, s));
  settle(e);
  std::vector<uint8_t> frame;
  long objects = 0;
  for (auto _ : state) {
    state.PauseTiming();
    out.refill();
    state.ResumeTiming();
    for (uint16_t ns = 0;; ++ns) {
      e.next(frame, ns);
      if (frame.empty()) break;
      objects += frame[7] & 0x7F;
      benchmark::DoNotOptimize(frame.data());
    }
  }
  state.SetItemsProcessed(objects);
}

// The same bytes by hand: header, then per object a 3-byte address and the element.
void encode_baseline(benchmark::State& state, const shape& s) {
  const int element = iec_element_size(s.kind) + (s.tagged ? 7 : 0);
  const int per_asdu = (xqtm_ASDU::max_frame_octets - 6 - 6) / (3 + element);
  const uint8_t type = iec_monitored_type(s.kind, s.tagged ? 7 : 0);
  std::vector<iec_value_item> values;
  for (int i = 0; i < batch; ++i) values.push_back(item(s, i));
  uint8_t frame[256];
  long objects = 0;
  for (auto _ : state) {
    uint16_t ns = 0;
    for (int at = 0; at < batch; at += per_asdu, ++ns) {
      const int n = batch - at < per_asdu ? batch - at : per_asdu;
      uint8_t* p = frame;
      *p++ = 0x68;
      *p++ = static_cast<uint8_t>(4 + 6 + n * (3 + element));
      xq_byte_order.set_u16_le(static_cast<uint16_t>(ns << 1), p);
      xq_byte_order.set_u16_le(0, p + 2);
      p += 4;
      const uint8_t header[6] = {type, static_cast<uint8_t>(n), 3, 0, common_address, 0};
      std::memcpy(p, header, sizeof header);
      p += sizeof header;
      for (int k = at; k < at + n; ++k) {
        const iec_value_item& v = values[static_cast<size_t>(k)];
        const uint32_t ioa = v.ioa;
        p[0] = static_cast<uint8_t>(ioa);
        p[1] = static_cast<uint8_t>(ioa >> 8);
        p[2] = static_cast<uint8_t>(ioa >> 16);
        p += 3;
        if (s.kind == iec_kind::short_float) {
          xq_byte_order.set_f32_le(static_cast<float>(v.value.value), p);
          p[4] = static_cast<uint8_t>(v.value.status & 0xF1);
          p += 5;
        } else {
          *p++ = static_cast<uint8_t>((v.value.status & 0xF0) | (v.value.value != 0.0 ? 1 : 0));
        }
        if (s.tagged) {
          iec_cp56_write(p, v.value.time, 0);
          p += 7;
        }
      }
      objects += n;
      benchmark::DoNotOptimize(frame);
    }
  }
  state.SetItemsProcessed(objects);
}

void decode_ours(benchmark::State& state, const shape& s) {
  const std::vector<std::vector<uint8_t>> frames = engine_frames(s);
  in_set in;
  iec_asdu_params p;
  xqtm_ASDU_par::in_asdu station;
  p.in_asdus[common_address] = station;
  p.in = &in;
  engine e(p);
  for (auto _ : state) {
    for (const auto& f : frames) e.feed(f);
  }
  state.SetItemsProcessed(in.received);
}

// The same bytes read by hand into value lists handed over per ASDU.
void decode_baseline(benchmark::State& state, const shape& s) {
  const std::vector<std::vector<uint8_t>> frames = engine_frames(s);
  const int element = iec_element_size(s.kind) + (s.tagged ? 7 : 0);
  iec_value_list list;
  long received = 0;
  for (auto _ : state) {
    for (const auto& f : frames) {
      const uint8_t* p = f.data() + 12;
      const int n = f[7] & 0x7F;
      for (int k = 0; k < n; ++k, p += 3 + element) {
        iec_value_item v;
        v.ioa = p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16);
        if (s.kind == iec_kind::short_float) {
          v.value.value = xq_byte_order.get_f32_le(p + 3);
          v.value.status = p[7] & 0xF1;
        } else {
          v.value.value = p[3] & 1;
          v.value.status = p[3] & 0xF0;
        }
        if (s.tagged) v.value.time = iec_cp56_read(p + 4, 0);
        list.push_back(v);
      }
      received += static_cast<long>(list.size());
      list.clear();
    }
  }
  state.SetItemsProcessed(received);
}

}  // namespace

BENCHMARK_CAPTURE(encode_ours, M_ME_NC_1, float_shape)->Name("iec_encode/ours/M_ME_NC_1");
BENCHMARK_CAPTURE(encode_baseline, M_ME_NC_1, float_shape)->Name("iec_encode/baseline/M_ME_NC_1");
BENCHMARK_CAPTURE(encode_ours, M_SP_TB_1, point_shape)->Name("iec_encode/ours/M_SP_TB_1");
BENCHMARK_CAPTURE(encode_baseline, M_SP_TB_1, point_shape)->Name("iec_encode/baseline/M_SP_TB_1");
BENCHMARK_CAPTURE(decode_ours, M_ME_NC_1, float_shape)->Name("iec_decode/ours/M_ME_NC_1");
BENCHMARK_CAPTURE(decode_baseline, M_ME_NC_1, float_shape)->Name("iec_decode/baseline/M_ME_NC_1");
BENCHMARK_CAPTURE(decode_ours, M_SP_TB_1, point_shape)->Name("iec_decode/ours/M_SP_TB_1");
BENCHMARK_CAPTURE(decode_baseline, M_SP_TB_1, point_shape)->Name("iec_decode/baseline/M_SP_TB_1");
