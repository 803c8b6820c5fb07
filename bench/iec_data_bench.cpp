// Values and commands through two IEC 60870-5-104 stations with their data sets, each in a
// signal buffer of its own in this one process, against the raw 104 loop of one loopback
// connection (the baseline of bench/iec104_bench.cpp, from bench/bench_iec104_raw.h) in the same
// run.
//
// The world (built once, shared by the benchmarks):
// - buffer A, loaded from a conf.xml text with the real loader and started: N plain signals
//   A_V0 .. A_V<N-1>, an "iec104" controlled station (apdu_act 0, k 12, w 8) listening with a
//   "canalTCP" on a free port of 127.0.0.1, its "iecOut" (sz_buff 10000, CP56Time2a tags) with
//   one "asduOut" (common address 1, spor 2: spontaneous with time tag, wsend 0, no cyclic
//   transmission) holding one "objOut" tpi 6 (short float) per signal at addresses 1000 ..
//   1000+N-1, and two "cmdRecv" tpc 1 (single command, no select): 300 on A_CMD (for the raw
//   client below), 301 on A_CMD2 (for B);
// - buffer B, loaded and started the same way: N plain signals B_V0 .., an "iec104" controlling
//   station (apdu_act 1) whose "canalTCP" connects to A, its "iecIn" with one "asduIn" (address
//   1, one general interrogation after every start) holding an "objIn" tpi 6 per address into
//   B_V<i>, and a "cmdSend" tpc 1 at 301 on B_CMD.
// Both buffers run their calculation cycle every IEC_DATA_CALCT milliseconds (default 10).
// Arrivals on B are counted through a news list of the benchmark's own in B (a subscriber key
// linked to every B_V<i> before the start): every processed change of those signals, as the
// data sets see them.
//
// Figures:
// - iec_data_values/ours: objects per second from tm_queue::put_values on A (batches of a new
//   value of all N signals, handed in as an input component does) to processed changes of B's
//   signals. At most IEC_DATA_WINDOW objects are outstanding (handed minus arrived, minus those
//   written off as lost); the producer hands the next batch as soon as there is room. One
//   iteration: k_objects_per_iteration arrivals, the same number of objects as one iteration of
//   the baseline (1000 full frames of 30), so the time ratio the reporter prints is also the
//   inverse ratio of the object rates. lost_pct: objects handed that never arrived as a change
//   of B's signal; cpu_us/object: CPU time of the whole process per arrived object.
// - iec_data_values/baseline: the raw loop: pre-encoded 252-octet M_ME_NC_1 frames of 30
//   objects sent as fast as the window lets, read and acknowledged by a plain client.
// - iec_data_latency: one new value of A_V0 put on A, the time until B's news list holds the
//   change of B_V0 (A_median_us, A_p99_us: until A's own news list, linked to A_V0, holds it:
//   the part of A's signal engine); samples spread over the phases of the data set's 100 ms
//   round by a pause of a random length between them.
// - iec_data_command: a raw client socket (bound to 127.0.0.2 so that A sees a client of its
//   own name, beside B from 127.0.0.1) speaks 104 to A: STARTDT, then C_SC_NA_1 act (execute,
//   no select) to 300 with alternating values; the time from the send of the act to the read of
//   its act-con.
// - iec_data_command_b: the command road of the stations: a new value of B_CMD put on B, the
//   time until A's news list (a subscriber of the benchmark linked to A_CMD2) holds the change
//   of A_CMD2.
// Every figure with medians and 99th percentiles is printed as counters (microseconds).
//
// Settings from the environment: IEC_DATA_SIGNALS=N (default 1000), IEC_DATA_CALCT=MS (default
// 10), IEC_DATA_WINDOW=OBJECTS (default 20000), IEC_DATA_SPOR=1|2 (default 2; with 1 the values
// carry no time tag and B stamps them with its reception time), IEC_DATA_TRACE=1 (prints the
// arrivals of the first second of each value run). Run with --benchmark_repetitions=3: loopback
// rates depend on how the threads are scheduled.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_iec104_raw.h"
#include "bench/bench_install.h"
#include "core/tm_config_load.h"
#include "foundation/xq_byte_order.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_sig.h"

using xqKIT::xq_byte_order;

namespace {

using steady = std::chrono::steady_clock;

// ---- Settings --------------------------------------------------------------------------------

int g_signals = 1000;   // N
int g_calct_ms = 10;    // calculation cycle of both buffers
long g_window = 20000;  // objects outstanding at most in the value benchmark
int g_spor = 2;         // spontaneous transmission of A's asduOut: 1 without, 2 with time tag

constexpr int k_objects = tm_bench::k_raw_objects;  // M_ME_NC_1 objects in one baseline frame
constexpr int k_base_frames = 1000;   // baseline frames per iteration
constexpr long k_objects_per_iteration = static_cast<long>(k_base_frames) * k_objects;
constexpr int k_warm_up = 200;        // baseline frames received before the timed loop
constexpr uint32_t k_first_ioa = 1000;
constexpr uint32_t k_cmd_ioa = 300;   // raw client's single command on A
constexpr uint32_t k_cmd_b_ioa = 301; // B's single command to A

// The raw loop (the baseline), its client and the helpers around it are those of
// bench/bench_iec104_raw.h, shared with bench/iec104_bench.cpp.
using tm_bench::process_cpu_us;
using tm_bench::print_rate_ratio;
using tm_bench::rate_runs;
using tm_bench::send_all;
using tm_test::free_port;

// ---- Samples ---------------------------------------------------------------------------------

// Median and 99th percentile (nearest rank) of the samples, in the unit they were taken in.
struct spread {
  double median = 0, p99 = 0, max = 0;
  size_t count = 0;
};

spread spread_of(std::vector<double> v) {
  spread s;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  size_t rank = (99 * n + 99) / 100;  // ceil(0.99 n)
  if (rank < 1) rank = 1;
  s.p99 = v[rank - 1];
  s.max = v.back();
  return s;
}

void report_spread(benchmark::State& state, const std::vector<double>& us) {
  const spread s = spread_of(us);
  state.counters["median_us"] = s.median;
  state.counters["p99_us"] = s.p99;
  state.counters["max_us"] = s.max;
  state.counters["samples"] = static_cast<double>(s.count);
}

double micros(steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The object rates of both sides of the value benchmark, for the rate ratio printed at exit.
struct rate_table {
  rate_runs ours, baseline;
  ~rate_table() {
    print_rate_ratio("object rate ratio, stations with data sets / raw loop", ours, baseline, 4, 0,
                     "objects/s");
  }
};
rate_table rates;

// ---- The two stations --------------------------------------------------------------------------

std::string sig_xml(const std::string& var, bool measurement) {
  return "<ref tp=\"sig\" a=\"1\" var=\"" + var + "\"" +
         (measurement ? " sigtp=\"2\" sigpr=\"2\"" : "") + "/>\n";
}

std::string head_xml(const std::string& vol, int signals, const std::vector<std::string>& extra) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
                    "<ref tp=\"SIGS\" a=\"1\" calct=\"" +
                    std::to_string(g_calct_ms) + "\">\n<ref tp=\"vol\" a=\"1\" var=\"" + vol +
                    "\" nm=\"Станция " + vol + "\">\n";
  for (int i = 0; i < signals; ++i) xml += sig_xml("V" + std::to_string(i), true);
  for (const std::string& e : extra) xml += sig_xml(e, false);
  xml += "</ref>\n</ref>\n";
  return xml;
}

std::string station_xml(const std::string& vol, int act) {
  return "<ref tp=\"iec104\" a=\"1\" var_ok=\"" + vol + "_OK\" nm=\"МЭК 104 " + vol +
         "\" apdu_act=\"" + std::to_string(act) +
         "\" asdu_numlen=\"2\" asdu_prlen=\"2\" asdu_addrlen=\"3\" apdu_k=\"12\" apdu_w=\"8\" "
         "apdu_t0=\"30\" apdu_t1=\"15\" apdu_t2=\"10\" apdu_t3=\"20\">\n";
}

// A: the controlled station serving N short floats and taking two single commands.
std::string conf_a(int signals, int port) {
  std::string xml = head_xml("A", signals, {"CMD", "CMD2", "OK", "CH"});
  xml += station_xml("A", 0);
  xml += "<ref tp=\"canalTCP\" a=\"1\" var_ok=\"A_CH\" svr=\"1\" ip=\"127.0.0.1\" port=\"" +
         std::to_string(port) + "\"/>\n";
  xml += "<ref tp=\"iecOut\" a=\"1\" sz_buff=\"10000\" old_t=\"10\" cp56=\"1\">\n"
         "<ref tp=\"asduOut\" a=\"1\" asdu_addr=\"1\" spor=\"" +
         std::to_string(g_spor) + "\" wsend=\"0\" cycl=\"-1\">\n";
  for (int i = 0; i < signals; ++i) {
    xml += "<ref tp=\"objOut\" a=\"1\" tpi=\"6\" addr=\"" +
           std::to_string(k_first_ioa + static_cast<uint32_t>(i)) + "\" sig=\"A_V" +
           std::to_string(i) + "\"/>\n";
  }
  xml += "<ref tp=\"cmdRecv\" a=\"1\" tpc=\"1\" addr=\"" + std::to_string(k_cmd_ioa) +
         "\" sig=\"A_CMD\"/>\n";
  xml += "<ref tp=\"cmdRecv\" a=\"1\" tpc=\"1\" addr=\"" + std::to_string(k_cmd_b_ioa) +
         "\" sig=\"A_CMD2\"/>\n";
  xml += "</ref>\n</ref>\n</ref>\n</REFs>\n";
  return xml;
}

// B: the controlling station taking the same addresses into its own signals, one single command.
std::string conf_b(int signals, int port) {
  std::string xml = head_xml("B", signals, {"CMD", "OK", "CH"});
  xml += station_xml("B", 1);
  xml += "<ref tp=\"canalTCP\" a=\"1\" var_ok=\"B_CH\" svr=\"0\" ip=\"127.0.0.1\" port=\"" +
         std::to_string(port) + "\"/>\n";
  xml += "<ref tp=\"iecIn\" a=\"1\">\n<ref tp=\"asduIn\" a=\"1\" asdu_addr=\"1\" in_t100=\"-1\">\n";
  for (int i = 0; i < signals; ++i) {
    xml += "<ref tp=\"objIn\" a=\"1\" tpi=\"6\" addr=\"" +
           std::to_string(k_first_ioa + static_cast<uint32_t>(i)) + "\" sig=\"B_V" +
           std::to_string(i) + "\"/>\n";
  }
  xml += "<ref tp=\"cmdSend\" a=\"1\" tpc=\"1\" addr=\"" + std::to_string(k_cmd_b_ioa) +
         "\" sig=\"B_CMD\"/>\n";
  xml += "</ref>\n</ref>\n</ref>\n</REFs>\n";
  return xml;
}

// The benchmark's own subscriber keys in the buffers.
char g_key_b = 0;  // B_V<i> changes
char g_key_a = 0;  // A_CMD2 and A_V0 changes

class world {
public:
  world() {
    port_ = free_port();
    {
      // As the application does before it makes its buffer: the saved values open anew.
      xqKIT::xq_mutex_guard loads(config_mutex());
      tm_vals_store_reopen();
    }
    a_ = std::make_unique<tm_buff>(nullptr, false, true);
    b_ = std::make_unique<tm_buff>(nullptr, false, true);
    if (load_config(*a_, conf_a(g_signals, port_), false, false) != 1) {
      error_ = "the load of A failed (see the log in " + inst_.dir.path() + ")";
      return;
    }
    if (load_config(*b_, conf_b(g_signals, port_), false, false) != 1) {
      error_ = "the load of B failed (see the log in " + inst_.dir.path() + ")";
      return;
    }
    for (int i = 0; i < g_signals; ++i) {
      tm_sig* sa = a_->find_sig("A_V" + std::to_string(i));
      tm_sig* sb = b_->find_sig("B_V" + std::to_string(i));
      if (sa == nullptr || sb == nullptr) {
        error_ = "signal V" + std::to_string(i) + " missing";
        return;
      }
      a_sigs_.push_back(sa);
      b_sigs_.push_back(sb);
      index_.emplace(sb, a_sigs_.size() - 1);
      b_->add_news_link(sb, &g_key_b);
    }
    b_->add_news_list(&g_key_b);
    a_cmd2_ = a_->find_sig("A_CMD2");
    b_cmd_ = b_->find_sig("B_CMD");
    if (a_cmd2_ == nullptr || b_cmd_ == nullptr) {
      error_ = "command signals missing";
      return;
    }
    a_->add_news_link(a_cmd2_, &g_key_a);
    a_->add_news_link(a_sigs_[0], &g_key_a);  // the first stage of the latency figure
    a_->add_news_list(&g_key_a);
    a_->start(0);
    b_->start(0);
    // The first values: A's records before any change are sent to B by the general
    // interrogation after the connection; a first batch makes every B signal change for sure.
    const auto until = steady::now() + std::chrono::seconds(30);
    std::vector<char> seen(static_cast<size_t>(g_signals), 0);
    int have = 0;
    put_batch(1.0);
    int rounds = 0;
    while (have < g_signals && steady::now() < until) {
      tm_news_ptr news = b_->take_news(&g_key_b);
      if (news) {
        for (const tUPD& u : *news) {
          const size_t i = index_b(u.sig);
          if (i < seen.size() && u.val.value == 1.0 && !seen[i]) {
            seen[i] = 1;
            ++have;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The batch may have been applied before B's link was up (wsend 0 keeps nothing for an
      // absent client): renew it once a second with another value, then back to 1.
      if (++rounds % 200 == 0) {
        put_batch(-1.0);
        put_batch(1.0);
      }
    }
    if (have < g_signals) {
      error_ = "B did not receive the first batch (" + std::to_string(have) + " of " +
               std::to_string(g_signals) + ")";
      return;
    }
    next_value_ = 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    b_->take_news(&g_key_b);  // whatever came late
    ready_ = true;
  }
  ~world() {
    // B first: its link goes before A's listener.
    if (b_) b_->stop();
    if (a_) a_->stop();
    b_.reset();
    a_.reset();
  }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  tm_buff& a() { return *a_; }
  tm_buff& b() { return *b_; }
  tm_sig* b_cmd() const { return b_cmd_; }
  tm_sig* a_cmd2() const { return a_cmd2_; }
  const std::vector<tm_sig*>& a_sigs() const { return a_sigs_; }
  const std::vector<tm_sig*>& b_sigs() const { return b_sigs_; }

  // The index of B's signal, or npos.
  size_t index_b(const tm_sig* s) const {
    const auto it = index_.find(s);
    if (it != index_.end()) return it->second;
    return static_cast<size_t>(-1);
  }

  // Hands a new value of every A_V<i> to A in one list, as an input component does. Every
  // batch has a time stamp of its own (at least 1 ms after the last one): the engine takes an
  // update with the pending record's time as a correction of it, so two batches handed within
  // one millisecond would reach the signals as one change.
  void put_batch(double value) {
    tm_upd_list list;
    const int64_t now = stamp();
    for (tm_sig* s : a_sigs_) push_update(list, s, muDS{value, 0, 0, now});
    a_->put_values(list);
  }
  void put_one(tm_buff& buff, tm_sig* s, double value) {
    tm_upd_list list;
    push_update(list, s, muDS{value, 0, 0, stamp()});
    buff.put_values(list);
  }
  // The wall-clock time in ms, at least 1 ms after the last one handed out.
  int64_t stamp() {
    int64_t now = xqKIT::xq_time_ms();
    if (now <= last_stamp_ms_) now = last_stamp_ms_ + 1;
    last_stamp_ms_ = now;
    return now;
  }

  // The next value not used before (exact in a short float up to 2^24).
  double next_value() { return static_cast<double>(next_value_++ % 16000000 + 2); }

private:
  tm_bench::install inst_;
  int port_ = 0;
  std::unique_ptr<tm_buff> a_, b_;
  std::vector<tm_sig*> a_sigs_, b_sigs_;
  std::map<const tm_sig*, size_t> index_;
  tm_sig* a_cmd2_ = nullptr;
  tm_sig* b_cmd_ = nullptr;
  int64_t next_value_ = 2;
  int64_t last_stamp_ms_ = 0;
  bool ready_ = false;
  std::string error_;
};

// The settings from the environment, read once before the world is built.
long env_long(const char* name, long fallback, long lo, long hi) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text) return fallback;
  return std::clamp(v, lo, hi);
}

world& the_world() {
  static const bool read = [] {
    g_signals = static_cast<int>(env_long("IEC_DATA_SIGNALS", g_signals, 1, 100000));
    g_calct_ms = static_cast<int>(env_long("IEC_DATA_CALCT", g_calct_ms, 1, 10000));
    g_window = env_long("IEC_DATA_WINDOW", g_window, 1, 100000000);
    g_spor = static_cast<int>(env_long("IEC_DATA_SPOR", g_spor, 1, 2));
    std::printf("stations: %d signals, calct %d ms, window %ld objects, spor %d\n", g_signals,
                g_calct_ms, g_window, g_spor);
    return true;
  }();
  (void)read;
  static world w;
  return w;
}

// Takes B's pending changes of B_V<i>: their number.
int64_t drain_b(world& w) {
  tm_news_ptr news = w.b().take_news(&g_key_b);
  return news ? static_cast<int64_t>(news->size()) : 0;
}

// ---- Figure 1: objects per second, A's put_values to B's signals --------------------------------

void values_ours(benchmark::State& state) {
  world& w = the_world();
  if (!w.ready()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  const long n = static_cast<long>(w.a_sigs().size());
  // handed: objects put on A; arrived: changes seen on B; written_off: objects given up as
  // lost, which no longer count as outstanding (and never as arrivals).
  int64_t handed = 0, arrived = 0, written_off = 0;
  const auto from = steady::now();
  const double cpu_from = process_cpu_us();
  auto last_arrival = steady::now();
  // IEC_DATA_TRACE=1: the arrivals of the first second, as (ms since the start, objects), to
  // see where the road waits.
  const bool trace = env_long("IEC_DATA_TRACE", 0, 0, 1) != 0;
  std::vector<std::pair<double, int64_t>> arrivals;
  for (auto _ : state) {
    const int64_t until = arrived + k_objects_per_iteration;
    while (arrived < until) {
      if (handed - arrived - written_off + n <= g_window) {
        w.put_batch(w.next_value());
        handed += n;
      }
      const int64_t got = drain_b(w);
      if (got > 0) {
        arrived += got;
        last_arrival = steady::now();
        if (trace && last_arrival - from < std::chrono::seconds(1))
          arrivals.emplace_back(micros(last_arrival - from) / 1000.0, got);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        // Objects are lost on the road when a client queue is trimmed to sz_buff: nothing
        // arrives for 500 ms (several rounds of the data set) while some are outstanding ->
        // they are written off, and the producer goes on.
        if (steady::now() - last_arrival > std::chrono::milliseconds(500)) {
          written_off = handed - arrived;
          last_arrival = steady::now();
        }
      }
    }
  }
  const double s = std::chrono::duration<double>(steady::now() - from).count();
  const double rate = s > 0 ? static_cast<double>(arrived) / s : 0;
  const double cpu_per_object =
      arrived > 0 ? (process_cpu_us() - cpu_from) / static_cast<double>(arrived) : 0;
  if (trace) {
    std::printf("arrivals (ms: objects):");
    for (const auto& a : arrivals)
      std::printf(" %.1f:%lld", a.first, static_cast<long long>(a.second));
    std::printf("\n");
  }
  // The tail still on the road: wait for it so that the next run starts empty.
  const auto tail_until = steady::now() + std::chrono::seconds(2);
  while (arrived + written_off < handed && steady::now() < tail_until) {
    arrived += drain_b(w);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int64_t lost = handed - arrived;
  state.counters["objects"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * k_objects_per_iteration,
      benchmark::Counter::kIsRate);
  state.counters["lost_pct"] =
      handed > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(handed) : 0;
  state.counters["cpu_us/object"] = cpu_per_object;
  state.counters["signals"] = static_cast<double>(n);
  state.counters["window"] = static_cast<double>(g_window);
  rates.ours.add(state.iterations(), rate);
}

// ---- Baseline: the raw loop of one 104 connection ----------------------------------------------

void values_baseline(benchmark::State& state) {
  tm_bench::raw_station s;
  std::string error;
  if (!s.start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  double rate = 0, cpu_per_object = 0;
  {
    tm_bench::iec_client client(true);  // acknowledges every TCP segment at once
    if (!client.open(s.port()) || !client.receive(k_warm_up)) {
      error = client.error();
    } else {
      double seconds = 0, cpu_us = 0;
      tm_bench::receive_timed(state, client, k_base_frames, seconds, cpu_us, error);
      const double objects = static_cast<double>(state.iterations()) * k_objects_per_iteration;
      rate = seconds > 0 ? objects / seconds : 0;
      cpu_per_object = cpu_us / objects;
    }
  }
  s.stop();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["objects"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * k_objects_per_iteration,
      benchmark::Counter::kIsRate);
  state.counters["frames"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * k_base_frames, benchmark::Counter::kIsRate);
  state.counters["cpu_us/object"] = cpu_per_object;
  rates.baseline.add(state.iterations(), rate);
}

// ---- Figure 2: the latency of one change -------------------------------------------------------

void latency(benchmark::State& state) {
  world& w = the_world();
  if (!w.ready()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  tm_sig* a0 = w.a_sigs()[0];
  const tm_sig* b0 = w.b_sigs()[0];
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause_us(0, 20000);
  std::vector<double> us, on_a_us;
  drain_b(w);
  w.a().take_news(&g_key_a);
  for (auto _ : state) {
    const double v = w.next_value();
    bool seen = false, seen_a = false;
    const auto t0 = steady::now();
    auto t_a = t0;
    w.put_one(w.a(), a0, v);
    const auto until = t0 + std::chrono::seconds(5);
    while (!seen && steady::now() < until) {
      if (!seen_a) {
        // The first stage: the change processed by A's engine (what A's data set receives).
        tm_news_ptr news = w.a().take_news(&g_key_a);
        if (news) {
          for (const tUPD& u : *news) {
            if (u.sig == a0 && u.val.value == v) seen_a = true;
          }
          if (seen_a) t_a = steady::now();
        }
      }
      tm_news_ptr news = w.b().take_news(&g_key_b);
      if (news) {
        for (const tUPD& u : *news) {
          if (u.sig == b0 && u.val.value == v) seen = true;
        }
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    const auto t1 = steady::now();
    if (!seen) {
      state.SkipWithError("the change did not reach B within 5 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    us.push_back(micros(t1 - t0));
    if (seen_a) on_a_us.push_back(micros(t_a - t0));
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
  }
  report_spread(state, us);
  const spread a = spread_of(on_a_us);
  state.counters["A_median_us"] = a.median;
  state.counters["A_p99_us"] = a.p99;
}

// ---- Figure 3: C_SC_NA_1 act -> act-con from a raw client --------------------------------------

// A control centre of its own (from 127.0.0.2): STARTDT, then single commands one at a time.
class command_client {
public:
  ~command_client() {
    if (fd_ >= 0) close(fd_);
  }

  bool open(int port) {
    std::string error;
    fd_ = tm_bench::connect_and_start(port, "127.0.0.2", error);
    if (fd_ < 0) return fail(error);
    const auto until = steady::now() + std::chrono::seconds(10);
    while (!started_) {
      if (steady::now() > until) return fail("no STARTDT con");
      if (!read_some(100)) return false;
    }
    return true;
  }

  // Sends C_SC_NA_1 act (execute) of value on to IOA 300 of common address 1 and reads until
  // its act-con; false on a negative confirmation, another answer or a time-out of 5 s.
  bool command(bool on) {
    // APCI with N(S), N(R); type 45, one object, cause 6 (act), originator 0, common address
    // 1, IOA 300 (2C 01 00), SCO: S/E 0 (execute), QU 0, SCS = on.
    uint8_t f[16] = {0x68, 0x0E, 0, 0, 0, 0, 0x2D, 0x01, 0x06, 0x00, 0x01, 0x00,
                     0x2C, 0x01, 0x00, static_cast<uint8_t>(on ? 1 : 0)};
    xq_byte_order.set_u16_le(static_cast<uint16_t>(send_number_ << 1), f + 2);
    xq_byte_order.set_u16_le(static_cast<uint16_t>(receive_number_ << 1), f + 4);
    send_number_ = static_cast<uint16_t>((send_number_ + 1) & 0x7FFF);
    confirmed_ = 0;
    if (!send_all(fd_, f, sizeof f)) return fail("command not sent");
    const auto until = steady::now() + std::chrono::seconds(5);
    while (confirmed_ == 0) {
      if (steady::now() > until) return fail("no act-con within 5 s");
      if (!read_some(100)) return false;
    }
    if (confirmed_ != 7) return fail("answer cause " + std::to_string(confirmed_));
    return true;
  }

  const std::string& error() const { return error_; }

private:
  bool fail(const std::string& text) {
    if (error_.empty()) error_ = text;
    return false;
  }

  bool read_some(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, wait_ms);
    if (r == 0) return true;
    if (r < 0) return errno == EINTR || fail("poll");
    return tm_bench::read_frames(
        fd_, buf_, sizeof buf_, have_, false,
        [this](const uint8_t* f, size_t len) { return handle(f, len); },
        [this](const std::string& text) { return fail(text); });
  }

  bool handle(const uint8_t* f, size_t len) {
    const uint8_t c0 = f[2];
    if ((c0 & 0x01) == 0) {
      receive_number_ = static_cast<uint16_t>((receive_number_ + 1) & 0x7FFF);
      // Type 45 with cause 7 (or 7 | 0x40: negative) for our object: the confirmation.
      if (len >= 16 && f[6] == 0x2D && (f[8] & 0x3F) == 7 &&
          (xq_byte_order.get_u16_le(f + 12) | (static_cast<uint32_t>(f[14]) << 16)) ==
              k_cmd_ioa) {
        confirmed_ = (f[8] & 0x40) != 0 ? 71 : 7;
      }
      // Acknowledge at once: the confirmation of the next command must never wait for room in
      // the station's window.
      uint8_t s[6] = {0x68, 0x04, 0x01, 0x00, 0, 0};
      xq_byte_order.set_u16_le(static_cast<uint16_t>(receive_number_ << 1), s + 4);
      if (!send_all(fd_, s, sizeof s)) return fail("S-frame not sent");
      return true;
    }
    if ((c0 & 0x03) == 0x01) return true;
    if ((c0 & 0x08) != 0) {
      started_ = true;
    } else if ((c0 & 0x40) != 0) {
      const uint8_t con[6] = {0x68, 0x04, 0x83, 0x00, 0x00, 0x00};
      if (!send_all(fd_, con, sizeof con)) return fail("TESTFR con not sent");
    }
    return true;
  }

  int fd_ = -1;
  uint8_t buf_[8192];
  size_t have_ = 0;
  uint16_t send_number_ = 0;
  uint16_t receive_number_ = 0;
  int confirmed_ = 0;
  bool started_ = false;
  std::string error_;
};

void command_raw(benchmark::State& state) {
  world& w = the_world();
  if (!w.ready()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  command_client c;
  if (!c.open(w.port())) {
    state.SkipWithError(c.error().c_str());
    return;
  }
  std::vector<double> us;
  bool on = true;
  for (auto _ : state) {
    const auto t0 = steady::now();
    if (!c.command(on)) {
      state.SkipWithError(c.error().c_str());
      return;
    }
    const auto t1 = steady::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    us.push_back(micros(t1 - t0));
    on = !on;
  }
  report_spread(state, us);
  state.counters["calct_ms"] = g_calct_ms;
}

// ---- Figure 4: B's command signal to A's command signal ----------------------------------------

void command_stations(benchmark::State& state) {
  world& w = the_world();
  if (!w.ready()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  std::vector<double> us;
  bool on = true;
  w.a().take_news(&g_key_a);  // also the changes of A_V0 of the other figures
  std::mt19937 random(54321);
  std::uniform_int_distribution<int> pause_us(0, 20000);
  for (auto _ : state) {
    const double v = on ? 1.0 : 0.0;
    const auto t0 = steady::now();
    w.put_one(w.b(), w.b_cmd(), v);
    bool seen = false;
    const auto until = t0 + std::chrono::seconds(5);
    while (!seen && steady::now() < until) {
      tm_news_ptr news = w.a().take_news(&g_key_a);
      if (news) {
        for (const tUPD& u : *news) {
          if (u.sig == w.a_cmd2() && u.val.value == v) seen = true;
        }
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    const auto t1 = steady::now();
    if (!seen) {
      state.SkipWithError("the command did not reach A within 5 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    us.push_back(micros(t1 - t0));
    on = !on;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
  }
  report_spread(state, us);
}

}  // namespace

BENCHMARK(values_ours)
    ->Name("iec_data_values/ours")
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(values_baseline)
    ->Name("iec_data_values/baseline")
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(latency)->Name("iec_data_latency")->UseManualTime()->Iterations(100)->Unit(
    benchmark::kMillisecond);
BENCHMARK(command_raw)->Name("iec_data_command")->UseManualTime()->Iterations(2000)->Unit(
    benchmark::kMicrosecond);
BENCHMARK(command_stations)->Name("iec_data_command_b")->UseManualTime()->Iterations(100)->Unit(
    benchmark::kMillisecond);

