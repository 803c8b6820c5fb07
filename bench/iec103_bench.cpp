// The IEC 60870-5-103 disturbance-data transfer: one whole record of a protection device (8
// analogue channels of 2000 samples, 25 values per ASDU 30, a few tags) received by the engine
// of a 103 station, acknowledged step by step and written as a COMTRADE pair (".cfg", ".dat")
// into a temporary folder, against a hand-written loop that reads the same ASDU 30 bytes into the
// same rows and writes the same two files with stdio, as durably (the data file forced to disk,
// the configuration file through a temporary name). Items per second are disturbance values.
//
// ours: every ASDU of the record goes through process_asdu, every order and acknowledgement
// through next_asdu, as the FT1.2 link layer would hand them over; the engine builds the rows
// and writes the files when the record ends. The frames are made beforehand; each iteration
// fetches a record with a new FAN (so its files do not exist yet) and the files are removed
// outside the timing.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/xq_byte_order.h"
#include "iec60870/iec_types.h"
#include "iec60870/xqtm_asdu.h"
#include "testkit/temp_dir.h"

namespace {

using xqKIT::xq_byte_order;
using frame = std::vector<uint8_t>;

constexpr uint8_t ca = 1;
constexpr uint8_t fun = 128;  // distance protection
constexpr int channels = 8;
constexpr int samples = 2000;
constexpr int per_asdu = 25;
constexpr int interval_us = 1000;

frame header(uint8_t type, uint8_t vsq, uint8_t cot) { return frame{type, vsq, cot, ca}; }

void put16(frame& f, int v) {
  uint8_t b[2];
  xq_byte_order.set_u16_le(static_cast<uint16_t>(v), b);
  f.insert(f.end(), b, b + 2);
}

void put_f32(frame& f, float v) {
  uint8_t b[4];
  xq_byte_order.set_f32_le(v, b);
  f.insert(f.end(), b, b + 4);
}

// CP56Time2a of 2024-01-02 03:04:05.678.
void put_cp56(frame& f) {
  put16(f, 5678);
  f.insert(f.end(), {4, 3, 2, 1, 24});
}

// ASDU 5, identification after a reset of the communication unit.
frame identification() {
  frame f = header(5, 0x81, 4);
  f.insert(f.end(), {fun, 3, 2});
  const char text[] = "BENCH103";
  f.insert(f.end(), text, text + 8);
  f.insert(f.end(), {1, 2, 3, 4});
  return f;
}

// ASDU 8, termination of the general interrogation with scan number 1.
frame termination() {
  frame f = header(8, 0x81, 10);
  f.insert(f.end(), {255, 0, 1});
  return f;
}

// The ASDUs of one record, in the order the device sends them; the engine's answer to each
// step is asked for after the frames marked in answer_after.
struct record {
  std::vector<frame> frames;
  std::vector<bool> answer_after;
};

record make_record(int fan) {
  record r;
  auto add = [&r](frame f, bool answer) {
    r.frames.push_back(std::move(f));
    r.answer_after.push_back(answer);
  };
  frame list = header(23, 1, 31);
  list.insert(list.end(), {fun, 0});
  put16(list, fan);
  list.push_back(0x01);  // SOF: TP (recorded with a trip)
  put_cp56(list);
  add(list, true);  // → selection of fault (TOO 1)

  frame ready = header(26, 0x81, 31);
  ready.insert(ready.end(), {fun, 0, 0, 1});
  put16(ready, fan);
  put16(ready, 7);  // NOF
  ready.push_back(channels);
  put16(ready, samples);
  put16(ready, interval_us);
  put16(ready, 5678);  // CP32Time2a: ms, minute, hour
  ready.insert(ready.end(), {4, 3});
  add(ready, true);  // → request of disturbance data (TOO 2)

  for (int acc = 1; acc <= channels; ++acc) {
    frame ch = header(27, 0x81, 31);
    ch.insert(ch.end(), {fun, 0, 0, 1});
    put16(ch, fan);
    ch.push_back(static_cast<uint8_t>(acc));
    put_f32(ch, 110000.0f);
    put_f32(ch, 100.0f);
    put_f32(ch, 0.01f);
    add(ch, true);  // → request of channel (TOO 8)
    for (int first = 0; first < samples; first += per_asdu) {
      frame v = header(30, 0x81, 31);
      v.insert(v.end(), {fun, 0, 0, 1});
      put16(v, fan);
      v.push_back(static_cast<uint8_t>(acc));
      v.push_back(per_asdu);
      put16(v, first);
      for (int i = 0; i < per_asdu; ++i) put16(v, ((first + i) * 37 + acc * 1000) % 65536 - 32768);
      add(v, false);
    }
    frame end = header(31, 0x81, 31);
    end.insert(end.end(), {fun, 0, 35, 1});
    put16(end, fan);
    end.push_back(static_cast<uint8_t>(acc));
    add(end, true);  // → channel acknowledged (TOO 66)
  }

  frame tags_ready = header(28, 0x81, 31);
  tags_ready.insert(tags_ready.end(), {fun, 0, 0, 0});
  put16(tags_ready, fan);
  add(tags_ready, true);  // → request of tags (TOO 16)
  for (int tap : {0, 500, 1500}) {
    frame tags = header(29, 0x81, 31);
    tags.insert(tags.end(), {fun, 0});
    put16(tags, fan);
    tags.push_back(2);  // NOT
    put16(tags, tap);
    tags.insert(tags.end(), {fun, 68, static_cast<uint8_t>(tap == 500 ? 2 : 1), fun, 84,
                             static_cast<uint8_t>(tap == 0 ? 1 : 2)});
    add(tags, false);
  }
  frame tags_end = header(31, 0x81, 31);
  tags_end.insert(tags_end.end(), {fun, 0, 38, 1});
  put16(tags_end, fan);
  tags_end.push_back(0);
  add(tags_end, true);  // → tags acknowledged (TOO 68)

  frame done = header(31, 0x81, 31);
  done.insert(done.end(), {fun, 0, 32, 1});
  put16(done, fan);
  done.push_back(0);
  add(done, true);  // → record acknowledged (TOO 64), files written
  return r;
}

struct in_set : xqtm_iec_in {
  void values(int, uint16_t, iec_value_list& items) override { items.clear(); }
  bool take() override { return true; }
  void release() override {}
  int next_command(iec_cmd_item&) override { return 0; }
  void invalidate() override {}
};

struct dis_set : xqtm_ASDU_par::i_iec103_dis {
  std::string folder;
  xqtm_ASDU_par::t_dis settings;
  std::string dis_folder() override { return folder; }
  void dis_clean() override {}
  xqtm_ASDU_par::t_dis* dis_settings() const override {
    return const_cast<xqtm_ASDU_par::t_dis*>(&settings);
  }
};

// The engine with the framing reduced to the ASDU (what FT1.2 would put in front is left out).
class engine : public xqtm_ASDU {
public:
  explicit engine(const iec_asdu_params& p) : xqtm_ASDU(0, p) {}
  int process(int) override { return xqKIT::xq_pass_continue; }
  void feed(const frame& f) {
    std::memcpy(recv_area(), f.data(), f.size());
    set_recv_fill(static_cast<int>(f.size()));
    process_asdu(0, static_cast<int>(f.size()) - 1);
  }
  // The type of the ASDU the engine sends next, 0 for none.
  int answer() {
    const int end = next_asdu(0, 0);
    return end > 0 ? send_area()[0] : 0;
  }
};

// Removes the files of the folder; the name of a ".cfg" among them (empty: none was written).
std::string remove_files(const std::string& folder) {
  std::string cfg;
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  for (const std::string& name : names) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cfg") == 0) cfg = name;
    std::remove((folder + name).c_str());
  }
  return cfg;
}

void record_ours(benchmark::State& state) {
  tm_test::temp_dir dir;
  in_set in;
  dis_set dis;
  dis.folder = dir.path();
  iec_asdu_params p;
  p.asdu_len = 1;
  p.cause_len = 1;
  p.ioa_len = 2;
  p.dis = &dis;
  xqtm_ASDU_par::in_asdu station;
  station.gi_period = -1;
  station.wait_init = 1;
  p.in_asdus[ca] = station;
  p.in = &in;
  engine e(p);
  e.feed(identification());
  if (e.answer() != 7) state.SkipWithError("no general interrogation after the identification");
  e.feed(termination());
  if (e.answer() != 24) state.SkipWithError("no request for the disturbance list");

  int fan = 1;
  long values = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const record r = make_record(fan++);
    state.ResumeTiming();
    for (size_t i = 0; i < r.frames.size(); ++i) {
      e.feed(r.frames[i]);
      if (r.answer_after[i]) benchmark::DoNotOptimize(e.answer());
    }
    state.PauseTiming();
    if (remove_files(dis.folder).empty()) state.SkipWithError("the record was not written");
    values += channels * samples;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(values);
}

// The same ASDU 30 bytes read by hand into the rows, then the two files with stdio.
void record_baseline(benchmark::State& state) {
  tm_test::temp_dir dir;
  const std::string folder = dir.path();
  const record r = make_record(1);
  long values = 0;
  for (auto _ : state) {
    std::vector<std::string> rows(samples);
    for (int n = 0; n < samples; ++n)
      rows[static_cast<size_t>(n)] = std::to_string(n + 1) + "," + std::to_string(n * interval_us);
    for (const frame& f : r.frames) {
      if (f[0] != 30) continue;
      const int ndv = f[11];
      const int nfe = xq_byte_order.get_u16_le(f.data() + 12);
      for (int i = 0; i < ndv; ++i) {
        const int16_t v = static_cast<int16_t>(xq_byte_order.get_u16_le(f.data() + 14 + 2 * i));
        rows[static_cast<size_t>(nfe + i)] += "," + std::to_string(v);
      }
    }
    std::FILE* dat = std::fopen((folder + "r.dat").c_str(), "wb");
    for (const std::string& row : rows) std::fprintf(dat, "%s,0,1\r\n", row.c_str());
    std::fflush(dat);
    fsync(fileno(dat));
    std::fclose(dat);
    std::FILE* cfg = std::fopen((folder + "r.cfg.tmp").c_str(), "wb");
    std::fprintf(cfg, ",BENCH103,1999\r\n%d,%dA,0D\r\n", channels, channels);
    for (int c = 1; c <= channels; ++c)
      std::fprintf(cfg, "%d,Ia,A,,A,0.01,0,0,-32767,32767,110000,100,S\r\n", c);
    std::fprintf(cfg, "50\r\n1\r\n1000,%d\r\n02/01/2024,03:04:05.678000\r\n"
                      "02/01/2024,03:04:05.678000\r\nASCII\r\n1\r\n", samples);
    std::fflush(cfg);
    fsync(fileno(cfg));
    std::fclose(cfg);
    std::rename((folder + "r.cfg.tmp").c_str(), (folder + "r.cfg").c_str());
    values += channels * samples;
  }
  state.SetItemsProcessed(values);
}

}  // namespace

BENCHMARK(record_ours)->Name("iec103_record/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(record_baseline)->Name("iec103_record/baseline")->Unit(benchmark::kMillisecond);
