// One IEC 60870-5-104 connection on loopback: I-frames per second a controlling client receives
// from the controlled station's engine, against a raw socket loop sending the same frames in the
// same run.
//
// Both sides serve the same client, a plain blocking socket loop in the benchmark's thread: it
// connects, sends STARTDT act, waits for STARTDT con, then reads the stream, checks every N(S)
// and acknowledges with an S-frame after every w I-frames. One iteration receives k_frames
// I-frames of spontaneous data (after k_warm_up, the first of which is compared with the
// hand-written frame); the figure "frames" is their rate, "cpu_us/frame" the CPU time of the
// whole process (client and server threads) per frame.
//
// ours: the engine xqtm_APDU driven by the house TCP transport: an xq_tcp_server whose accepted
// connection runs the engine in the shared connection loop, which is what a listening
// "canalTCP" of an "iec104" station starts (without "varlock" and "log_to" the channel adds
// nothing per frame; the station only makes the engine once per connection). Mode 0 (waits for
// STARTDT act), k 12, w 8. Its output data set is a double that, at every ask, hands one
// spontaneous ASDU's worth of values: 30 M_ME_NC_1 objects (short float with quality, no time
// tag, cause 3), so every I-frame is full (252 octets).
// baseline: a thread that accepts the connection, answers STARTDT act, then writes the same
// 252-octet frame (written by hand, N(S) and N(R) set for each frame) with one send per
// frame as fast as the window k lets it, reading the S-frames (the raw station of
// bench/bench_iec104_raw.h, shared with bench/iec_data_bench.cpp).
// Both server sockets send each frame at once (TCP_NODELAY, as the transport sets it on every
// socket it opens); the client sets it too for its S-frames.
//
// Argument 1: the client acknowledges every TCP segment at once (TCP_QUICKACK); argument 0: it
// leaves that to the kernel's delayed acknowledgement, as an ordinary client does (a sender
// with Nagle's algorithm on would be held to the delayed-acknowledgement time per window).
//
// The ratio the shared reporter prints is time per iteration (ours / baseline, above 1: ours is
// slower); the rate ratios (above 1: the first is faster), each from the medians of the
// reported runs, are printed at the end. Run with --benchmark_repetitions=3 or more: the rates
// on loopback depend on how the threads are scheduled.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_iec104_raw.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_tcp.h"
#include "foundation/xq_thread_registry.h"
#include "testkit/tcp_peer.h"
#include "iec60870/iec_types.h"
#include "iec60870/xqtm_apdu.h"

namespace {

constexpr int k_frames = 1000;        // I-frames per iteration
constexpr int k_frames_delayed = 1000;  // the same with the client's delayed acknowledgements
constexpr int k_warm_up = 200;       // I-frames received before the timed loop

// The frame, the client and the raw station are those of bench/bench_iec104_raw.h.
using tm_bench::frame_template;
using tm_bench::hex_text;
using tm_bench::iec_client;
using tm_bench::print_rate_ratio;
using tm_bench::rate_runs;
using tm_bench::raw_object_value;
using tm_test::free_port;

constexpr uint16_t k_window = tm_bench::k_raw_window;       // k
constexpr uint16_t k_ack_every = tm_bench::k_raw_ack_every;  // w
constexpr int k_objects = tm_bench::k_raw_objects;
constexpr uint16_t k_common_address = tm_bench::k_raw_common_address;
constexpr uint32_t k_first_ioa = tm_bench::k_raw_first_ioa;
constexpr int k_frame_len = tm_bench::k_raw_frame_len;  // 252

// Checks the station's first data frame against the hand-written one (apart from N(S), N(R)),
// so that both sides are known to carry the same bytes.
bool same_frame(const iec_client& c, const std::vector<uint8_t>& expected, std::string& error) {
  const std::vector<uint8_t>& got = c.first_data();
  if (got.size() == expected.size() && got[0] == expected[0] && got[1] == expected[1] &&
      std::memcmp(got.data() + 6, expected.data() + 6, expected.size() - 6) == 0)
    return true;
  error = "unexpected data frame: " + hex_text(got.data(), got.size());
  return false;
}

// The rates of both sides (frames per second), per client kind.
struct rate_table {
  rate_runs ours, baseline, ours_delayed, baseline_delayed;
  ~rate_table() {
    print("I-frame rate ratio, client with quick acknowledgements", ours, baseline);
    print("I-frame rate ratio, client with delayed acknowledgements", ours_delayed,
          baseline_delayed);
  }
  static void print(const char* what, const rate_runs& a, const rate_runs& b) {
    print_rate_ratio(what, a, b, 3, 0, "frames/s");
  }
};
rate_table rates;

// ---- Ours --------------------------------------------------------------------------------------

// The output data set: every ask finds one ASDU's worth of spontaneous values of common address
// 1 (when the previous one has been taken).
class spont_out : public xqtm_iec_out {
public:
  void request(uint16_t, const void*, iec_out_data&) override {}
  void spontaneous(iec_out_data& out) override {
    auto& groups = out.asdus[k_common_address];
    for (const auto& g : groups) {
      if (!g.second.values.empty()) return;  // still some left over from the last ask
    }
    groups.clear();
    iec_out_group group;
    group.kind = static_cast<uint8_t>(iec_kind::short_float);
    group.cause = 3;
    for (int i = 0; i < k_objects; ++i) {
      iec_value_item v;
      v.ioa = k_first_ioa + static_cast<uint32_t>(i);
      v.value.value = raw_object_value(i);
      group.values.push_back(v);
    }
    groups.emplace(group.kind, std::move(group));
  }
  bool client_connect(const std::string&) override { return true; }
  void client_leave(const std::string&) override {}
  uint16_t select(const std::string&, uint16_t, const iec_value_item&, int) override { return 0; }
  uint16_t execute(const std::string&, uint16_t, const iec_value_item&, int) override {
    return 0;
  }
  int set_clock(int64_t) override { return 0; }
  void link_state(const std::string&, int) override {}
  void set_default_transfer(int) override {}
  bool any_transfer() override { return true; }
};

// Makes the controlled station's engine for the accepted connection, as the "iec104" station
// does: its own copy of the parameter blocks, the peer as the client name.
class station_factory : public xqKIT::xq_buf_parser_factory {
public:
  explicit station_factory(spont_out& out) {
    asdu_.asdu_len = 2;
    asdu_.cause_len = 2;
    asdu_.ioa_len = 3;
    asdu_.out_asdus[k_common_address];
    asdu_.out = &out;
    apdu_.mode = 0;
    apdu_.k = k_window;
    apdu_.w = k_ack_every;
  }
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal*, const std::string& peer) override {
    iec_asdu_params block = asdu_;
    block.client = peer;
    return new xqtm_APDU(block, apdu_);
  }
  std::string name() override { return "iec104_bench"; }

private:
  iec_asdu_params asdu_;
  iec_apdu_params apdu_;
};

// What the client of one benchmark run receives and how fast: the warm-up frames (the first
// compared with the hand-written frame), then k_frames I-frames per iteration.
struct measurement {
  std::string error;
  double rate = 0;
  double cpu_per_frame = 0;  // process CPU microseconds per received I-frame
  long frames = 0;

  void receive(benchmark::State& state, int port, const std::vector<uint8_t>& expected,
               bool quick) {
    frames = quick ? k_frames : k_frames_delayed;
    iec_client client(quick);
    if (!client.open(port) || !client.receive(k_warm_up)) {
      error = client.error();
      return;
    }
    if (!same_frame(client, expected, error)) return;
    double seconds = 0, cpu_us = 0;
    tm_bench::receive_timed(state, client, frames, seconds, cpu_us, error);
    const double received = static_cast<double>(state.iterations() * frames);
    rate = seconds > 0 ? received / seconds : 0;
    cpu_per_frame = cpu_us / received;
  }

  void report(benchmark::State& state, rate_runs& runs) const {
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.counters["frames"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * frames, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(state.iterations() * frames * k_frame_len);
    state.counters["cpu_us/frame"] = cpu_per_frame;
    runs.add(state.iterations(), rate);
  }
};

void iec104_ours(benchmark::State& state) {
  const std::vector<uint8_t> expected = frame_template();
  spont_out out;
  station_factory factory(out);
  xqKIT::xq_thread_registry threads(10);
  xqKIT::xq_tcp_server server(threads);
  xqKIT::xq_tcp_params sp;
  sp.factory = &factory;
  sp.address = "127.0.0.1";
  sp.port = free_port();
  server.start(sp);
  const bool quick = state.range(0) != 0;
  measurement m;
  m.receive(state, sp.port, expected, quick);  // the client closes: the connection ends
  server.stop();
  threads.wait(0, 30000);
  m.report(state, quick ? rates.ours : rates.ours_delayed);
}

// ---- Baseline ----------------------------------------------------------------------------------

// The raw station of bench/bench_iec104_raw.h.
void iec104_baseline(benchmark::State& state) {
  const bool quick = state.range(0) != 0;
  tm_bench::raw_station s;
  std::string error;
  if (!s.start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  measurement m;
  m.receive(state, s.port(), frame_template(), quick);
  s.stop();
  m.report(state, quick ? rates.baseline : rates.baseline_delayed);
}

}  // namespace

// Argument: 1 the client acknowledges TCP segments at once, 0 it leaves them to the kernel's
// delayed acknowledgement.
BENCHMARK(iec104_ours)
    ->Name("iec104_loopback/ours")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(iec104_baseline)
    ->Name("iec104_loopback/baseline")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
