// The send side of the application layer engine as one table: every type identification the
// engine builds, each as the whole APDU it puts on the line. Monitored data of the controlled
// role (every kind without time tag, with CP24Time2a and with CP56Time2a, quality bits, a
// sequence), commands of the controlling role (select and execute), system ASDUs of both roles,
// and headers in other field lengths.
//
// Every frame is written by hand from the protocol standard as a 104 APDU with the control field
// 00 00 00 00 (cause 2 octets, common address 2, object address 3 unless a row says otherwise).
// The clock stands at 2024-01-02 03:05:00.000 UTC, the platform zone is "UTC0", the input and
// output zones 0, so every time tag carries UTC.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/xq_time.h"
#include "iec60870/tests/engine_rig.h"

using namespace engine_rig;

namespace {

// Time tags used by the rows, with the bytes of their CP56Time2a (CP24Time2a: the first three).
// 2024-01-02 03:04:05.678: 2E 16 04 03 02 01 18
int64_t t1() { return xqKIT::xq_ms_build(2024, 1, 2, 3, 4, 5, 678); }
// 2024-12-31 23:59:59.999: 5F EA 3B 17 1F 0C 18
int64_t t2() { return xqKIT::xq_ms_build(2024, 12, 31, 23, 59, 59, 999); }
// 2024-02-29 12:30:00.000: 00 00 1E 0C 1D 02 18
int64_t t3() { return xqKIT::xq_ms_build(2024, 2, 29, 12, 30, 0, 0); }

// Drives a fresh engine of the rig until it builds the frame a row is about; returns that frame.
using sender = std::function<std::string(rig&)>;

// The n-th frame (0: the first) the engine builds from now on, allowing a few empty calls per
// frame; "" when it builds fewer.
std::string frame(test_engine& e, int n) {
  for (int calls = 0; calls < 8 * (n + 1); ++calls) {
    const std::string f = e.next_apdu();
    if (f.empty()) continue;
    if (n-- == 0) return f;
  }
  return "";
}

struct value {
  uint32_t ioa;
  double v;
  uint32_t status;
  int64_t time;
};

// One spontaneous group of the controlled role for common address ca (the end of
// initialisation goes first and is skipped).
sender spontaneous(uint8_t kind, std::vector<value> values, uint8_t time_tag, uint8_t cp56,
                   uint8_t sq = 0, uint16_t ca = 1) {
  return [=](rig& r) {
    iec_out_group g;
    g.kind = kind;
    g.cause = 3;
    g.time_tag = time_tag;
    g.sq = sq;
    for (const value& v : values) {
      iec_value_item item;
      item.ioa = v.ioa;
      item.value.value = v.v;
      item.value.status = v.status;
      item.value.time = v.time;
      g.values.push_back(item);
    }
    r.serve(ca);
    r.params.cp56 = cp56;
    r.out.spontaneous_groups.push_back({ca, g});
    return frame(r.start(), 1);
  };
}
sender plain(uint8_t kind, std::vector<value> values) {
  return spontaneous(kind, values, 0, 0);
}
sender cp24(uint8_t kind, std::vector<value> values) {
  return spontaneous(kind, values, 1, 0);
}
sender cp56(uint8_t kind, std::vector<value> values) {
  return spontaneous(kind, values, 1, 1);
}

// One command the input data set hands out, for object 2000 of common address ca; time_hex:
// the CP56Time2a bytes of the record (types 58 and 59).
sender command(uint8_t kind, uint8_t select, double v, const std::string& time_hex = "",
               uint16_t cause = 0, uint16_t ca = 1) {
  return [=](rig& r) {
    iec_cmd_item c;
    c.kind = kind;
    c.select = select;
    c.value = v;
    c.ioa = 2000;
    c.asdu = ca;
    c.cause = cause;
    if (!time_hex.empty()) {
      const std::vector<uint8_t> t = tm_test::hex(time_hex);
      for (size_t i = 0; i < t.size() && i < 7; ++i) c.time[i] = t[i];
      c.time_len = 7;
      c.time_tag = 1;
    }
    r.poll(ca);
    r.in.commands.push_back(c);
    return frame(r.start(), 0);
  };
}

sender end_of_initialisation(uint16_t ca) {
  return [=](rig& r) {
    r.serve(ca);
    return frame(r.start(), 0);
  };
}

// The controlling role's own tasks, due at once after the start.
sender interrogation_activation(uint16_t ca) {
  return [=](rig& r) {
    r.poll(ca).gi_period = -1;
    return frame(r.start(), 0);
  };
}
sender counter_interrogation_activation() {
  return [](rig& r) {
    r.poll(1).ci_period = 60;
    return frame(r.start(), 0);
  };
}
// The synchronisation carries the wall clock: 03:05:12.345.
sender clock_sync_activation() {
  return [](rig& r) {
    r.params.sync_period = -1;
    r.poll(1);
    r.clock.advance_ms(12345);
    return frame(r.start(), 0);
  };
}
// A parameter goes out once the first general interrogation has terminated.
sender parameter(uint8_t type, uint32_t ioa, float v, uint8_t qpm) {
  auto par = std::make_shared<xqtm_ASDU_par::in_par>();
  par->type = type;
  par->ioa = ioa;
  par->value = v;
  par->qpm = qpm;
  par->period = 0;  // once
  return [par](rig& r) {
    xqtm_ASDU_par::in_asdu& st = r.poll(1);
    st.gi_period = 60;
    st.pars = {par.get()};
    test_engine& e = r.start();
    frame(e, 0);  // the general interrogation
    e.feed_apdu("68 0E 00 00 00 00 64 01 0A 00 01 00 00 00 00 14");
    return frame(e, 0);
  };
}

// The controlled role's answer n (0: the first) to a received ASDU of a control centre.
sender answer(const std::string& received, int n, uint8_t accept_sync = 0) {
  return [=](rig& r) {
    r.serve(1);
    r.params.accept_sync = accept_sync;
    test_engine& e = r.start();
    frame(e, 0);  // the end of initialisation
    e.feed_apdu(received);
    return frame(e, n);
  };
}

const char k_gi_20[] = "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14";
const char k_gi_22[] = "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 16";
const char k_ci_5[] = "68 0E 00 00 00 00 65 01 06 00 01 00 00 00 00 05";
// 2024-12-31 23:59:59.999, a Tuesday (day of week 2 in bits 5-7 of the day octet).
const char k_sync[] = "68 14 00 00 00 00 67 01 06 00 01 00 00 00 00 5F EA 3B 17 5F 0C 18";

struct row {
  std::string name;
  sender send;
  std::string expected;
  uint16_t cause_len = 2;
  uint16_t ca_len = 2;
  uint16_t ioa_len = 3;
};

TEST(asdu_send, every_type_the_engine_builds_goes_out_as_the_frame_worked_out_by_hand) {
  const std::vector<row> rows = {
      // ---- Single points: SIQ = (status & 0xF0) + SPI ------------------------------------------
      {"1 single points, IV, NT, other status bits dropped, 0.5 is on",
       plain(1, {{100, 1.0, 0x80, 0}, {101, 0.0, 0x40, 0}, {102, 0.0, 0x33, 0},
                 {103, 0.5, 0x0F, 0}}),
       "68 1A 00 00 00 00 01 04 03 00 01 00 64 00 00 81 65 00 00 40 66 00 00 30 67 00 00 01"},
      {"2 single point, SB, CP24Time2a", cp24(1, {{100, 1.0, 0x20, t1()}}),
       "68 11 00 00 00 00 02 01 03 00 01 00 64 00 00 21 2E 16 04"},
      {"30 single point, BL, CP56Time2a", cp56(1, {{100, 0.0, 0x10, t2()}}),
       "68 15 00 00 00 00 1E 01 03 00 01 00 64 00 00 10 5F EA 3B 17 1F 0C 18"},
      // ---- Double points: DPI 1 off, 2 on; status 0x02: 0 intermediate, 3 indeterminate ------
      {"3 double points, off, on, intermediate, indeterminate with IV and NT",
       plain(2, {{10, 1.0, 0x00, 0}, {11, 0.0, 0x02, 0}, {12, 1.0, 0xC2, 0}, {13, 0.0, 0x00, 0}}),
       "68 1A 00 00 00 00 03 04 03 00 01 00 0A 00 00 02 0B 00 00 00 0C 00 00 C3 0D 00 00 01"},
      {"4 double point off, NT, CP24Time2a", cp24(2, {{10, 0.0, 0x40, t1()}}),
       "68 11 00 00 00 00 04 01 03 00 01 00 0A 00 00 41 2E 16 04"},
      {"31 double point indeterminate, CP56Time2a on a leap day", cp56(2, {{10, 1.0, 0x02, t3()}}),
       "68 15 00 00 00 00 1F 01 03 00 01 00 0A 00 00 03 00 00 1E 0C 1D 02 18"},
      // ---- Step positions: VTI 7-bit two's complement, truncated; QDS = status & 0xF1 --------
      {"5 step positions -1 with OV, -5.9 truncated to -5",
       plain(3, {{20, -1.0, 0x01, 0}, {21, -5.9, 0x02, 0}}),
       "68 14 00 00 00 00 05 02 03 00 01 00 14 00 00 7F 01 15 00 00 7B 00"},
      {"6 step position 63, IV, CP24Time2a", cp24(3, {{20, 63.0, 0x80, t1()}}),
       "68 12 00 00 00 00 06 01 03 00 01 00 14 00 00 3F 80 2E 16 04"},
      {"32 step position -64, SB BL, CP56Time2a", cp56(3, {{20, -64.0, 0x30, t2()}}),
       "68 16 00 00 00 00 20 01 03 00 01 00 14 00 00 40 30 5F EA 3B 17 1F 0C 18"},
      // ---- Normalised values: the integer itself, not scaled ----------------------------------
      {"9 normalised 16384, -1.9 truncated to -1 with NT OV",
       plain(4, {{30, 16384.0, 0x00, 0}, {31, -1.9, 0x41, 0}}),
       "68 16 00 00 00 00 09 02 03 00 01 00 1E 00 00 00 40 00 1F 00 00 FF FF 41"},
      {"10 normalised 32767, BL, CP24Time2a", cp24(4, {{30, 32767.0, 0x10, t1()}}),
       "68 13 00 00 00 00 0A 01 03 00 01 00 1E 00 00 FF 7F 10 2E 16 04"},
      {"34 normalised -32768, every quality bit, CP56Time2a",
       cp56(4, {{30, -32768.0, 0xF1, t2()}}),
       "68 17 00 00 00 00 22 01 03 00 01 00 1E 00 00 00 80 F1 5F EA 3B 17 1F 0C 18"},
      // ---- Scaled values -----------------------------------------------------------------------
      {"11 scaled 1000, -0.9 truncated to 0 with SB",
       plain(5, {{40, 1000.0, 0x00, 0}, {41, -0.9, 0x20, 0}}),
       "68 16 00 00 00 00 0B 02 03 00 01 00 28 00 00 E8 03 00 29 00 00 00 00 20"},
      {"12 scaled -1000, SB OV, CP24Time2a", cp24(5, {{40, -1000.0, 0x21, t1()}}),
       "68 13 00 00 00 00 0C 01 03 00 01 00 28 00 00 18 FC 21 2E 16 04"},
      {"35 scaled 12345, NT, CP56Time2a", cp56(5, {{40, 12345.0, 0x40, t3()}}),
       "68 17 00 00 00 00 23 01 03 00 01 00 28 00 00 39 30 40 00 00 1E 0C 1D 02 18"},
      // ---- Short floating point values ---------------------------------------------------------
      {"13 floats 1.5, -2.25 with NT (0x02 dropped), 0.1 rounded to single",
       plain(6, {{50, 1.5, 0x00, 0}, {51, -2.25, 0x42, 0}, {52, 0.1, 0x00, 0}}),
       "68 22 00 00 00 00 0D 03 03 00 01 00 32 00 00 00 00 C0 3F 00 33 00 00 00 00 10 C0 40 34 00 "
       "00 CD CC CC 3D 00"},
      {"14 float 100, OV, CP24Time2a", cp24(6, {{50, 100.0, 0x01, t1()}}),
       "68 15 00 00 00 00 0E 01 03 00 01 00 32 00 00 00 00 C8 42 01 2E 16 04"},
      {"36 float -0.5, IV, CP56Time2a", cp56(6, {{50, -0.5, 0x80, t2()}}),
       "68 19 00 00 00 00 24 01 03 00 01 00 32 00 00 00 00 00 BF 80 5F EA 3B 17 1F 0C 18"},
      // ---- Integrated totals: sequence byte IV 0x80, CA 0x40, CY 0x20, sequence number -------
      {"15 totals with IV CA CY sequence 5, and -1 with sequence 31 (NT has no bit here)",
       plain(7, {{60, 123456.0, 0xB0081, 0}, {61, -1.0, 0x3E0040, 0}}),
       "68 1A 00 00 00 00 0F 02 03 00 01 00 3C 00 00 40 E2 01 00 E5 3D 00 00 FF FF FF FF 1F"},
      {"16 totals 7 with CY, CP24Time2a", cp24(7, {{60, 7.0, 0x01, t1()}}),
       "68 15 00 00 00 00 10 01 03 00 01 00 3C 00 00 07 00 00 00 20 2E 16 04"},
      {"37 totals 2147483647 with CA sequence 1, CP56Time2a",
       cp56(7, {{60, 2147483647.0, 0x30000, t3()}}),
       "68 19 00 00 00 00 25 01 03 00 01 00 3C 00 00 FF FF FF 7F 41 00 00 1E 0C 1D 02 18"},
      // ---- Sequences (SQ 1): one object address for consecutive objects ----------------------
      {"9 sequence of three normalised values from 300",
       spontaneous(4, {{300, 1.0, 0, 0}, {301, -2.0, 0x80, 0}, {302, 3.0, 0, 0}}, 0, 0, 1),
       "68 16 00 00 00 00 09 83 03 00 01 00 2C 01 00 01 00 00 FE FF 80 03 00 00"},
      {"2 sequence of single points with CP24Time2a",
       spontaneous(1, {{400, 1.0, 0, t1()}, {401, 0.0, 0, t2()}}, 1, 0, 1),
       "68 15 00 00 00 00 02 82 03 00 01 00 90 01 00 01 2E 16 04 00 5F EA 3B"},
      {"30 sequence asked for, sent with an address per object (CP56Time2a)",
       spontaneous(1, {{400, 1.0, 0, t1()}, {401, 0.0, 0, t2()}}, 1, 1, 1),
       "68 20 00 00 00 00 1E 02 03 00 01 00 90 01 00 01 2E 16 04 03 02 01 18 91 01 00 00 5F EA 3B "
       "17 1F 0C 18"},
      // ---- Commands of the controlling role, cause 6, object 2000 ----------------------------
      {"45 select on", command(1, 1, 1.0), "68 0E 00 00 00 00 2D 01 06 00 01 00 D0 07 00 81"},
      {"45 execute off", command(1, 0, 0.0), "68 0E 00 00 00 00 2D 01 06 00 01 00 D0 07 00 00"},
      {"45 execute on, originator 3 from the record",
       command(1, 0, 1.0, "", 0x0300), "68 0E 00 00 00 00 2D 01 06 03 01 00 D0 07 00 01"},
      {"46 select on", command(2, 1, 1.0), "68 0E 00 00 00 00 2E 01 06 00 01 00 D0 07 00 82"},
      {"46 execute off", command(2, 0, 0.0), "68 0E 00 00 00 00 2E 01 06 00 01 00 D0 07 00 01"},
      {"47 select higher", command(3, 1, 1.0), "68 0E 00 00 00 00 2F 01 06 00 01 00 D0 07 00 82"},
      {"47 execute lower", command(3, 0, 0.0), "68 0E 00 00 00 00 2F 01 06 00 01 00 D0 07 00 01"},
      {"48 select -100", command(4, 1, -100.0),
       "68 10 00 00 00 00 30 01 06 00 01 00 D0 07 00 9C FF 80"},
      {"48 execute 16384", command(4, 0, 16384.0),
       "68 10 00 00 00 00 30 01 06 00 01 00 D0 07 00 00 40 00"},
      {"49 select 1000", command(5, 1, 1000.0),
       "68 10 00 00 00 00 31 01 06 00 01 00 D0 07 00 E8 03 80"},
      {"49 execute -1000.6 truncated", command(5, 0, -1000.6),
       "68 10 00 00 00 00 31 01 06 00 01 00 D0 07 00 18 FC 00"},
      {"50 select 12.5", command(6, 1, 12.5),
       "68 12 00 00 00 00 32 01 06 00 01 00 D0 07 00 00 00 48 41 80"},
      {"50 execute -0.5", command(6, 0, -0.5),
       "68 12 00 00 00 00 32 01 06 00 01 00 D0 07 00 00 00 00 BF 00"},
      {"58 select on with the record's time", command(1, 1, 1.0, "2E 16 04 03 02 01 18"),
       "68 15 00 00 00 00 3A 01 06 00 01 00 D0 07 00 81 2E 16 04 03 02 01 18"},
      {"58 execute off with the record's time", command(1, 0, 0.0, "2E 16 04 03 02 01 18"),
       "68 15 00 00 00 00 3A 01 06 00 01 00 D0 07 00 00 2E 16 04 03 02 01 18"},
      {"59 select on with the record's time", command(2, 1, 1.0, "00 00 1E 0C 1D 02 18"),
       "68 15 00 00 00 00 3B 01 06 00 01 00 D0 07 00 82 00 00 1E 0C 1D 02 18"},
      {"59 execute off with the record's time", command(2, 0, 0.0, "00 00 1E 0C 1D 02 18"),
       "68 15 00 00 00 00 3B 01 06 00 01 00 D0 07 00 01 00 00 1E 0C 1D 02 18"},
      // ---- System ASDUs ------------------------------------------------------------------------
      {"70 end of initialisation, COI 0", end_of_initialisation(1),
       "68 0E 00 00 00 00 46 01 04 00 01 00 00 00 00 00"},
      {"100 interrogation activation, QOI 20", interrogation_activation(1), k_gi_20},
      {"100 confirmation", answer(k_gi_20, 0), "68 0E 00 00 00 00 64 01 07 00 01 00 00 00 00 14"},
      {"100 termination", answer(k_gi_20, 1), "68 0E 00 00 00 00 64 01 0A 00 01 00 00 00 00 14"},
      {"100 confirmation of group 2 keeps QOI 22", answer(k_gi_22, 0),
       "68 0E 00 00 00 00 64 01 07 00 01 00 00 00 00 16"},
      {"101 counter interrogation activation, QCC 5", counter_interrogation_activation(), k_ci_5},
      {"101 confirmation", answer(k_ci_5, 0), "68 0E 00 00 00 00 65 01 07 00 01 00 00 00 00 05"},
      {"101 termination", answer(k_ci_5, 1), "68 0E 00 00 00 00 65 01 0A 00 01 00 00 00 00 05"},
      {"103 clock synchronisation 2024-01-02 03:05:12.345", clock_sync_activation(),
       "68 14 00 00 00 00 67 01 06 00 01 00 00 00 00 39 30 05 03 02 01 18"},
      // The confirmation carries the decoded time; the day-of-week bits are not sent.
      {"103 confirmation", answer(k_sync, 0, 1),
       "68 14 00 00 00 00 67 01 07 00 01 00 00 00 00 5F EA 3B 17 1F 0C 18"},
      {"110 parameter, normalised -1234.7 truncated, QPM threshold with LPC",
       parameter(110, 5000, -1234.7f, 0x41),
       "68 10 00 00 00 00 6E 01 06 00 01 00 88 13 00 2E FB 41"},
      {"111 parameter, scaled 30000, QPM smoothing with POP", parameter(111, 5001, 30000.0f, 0x82),
       "68 10 00 00 00 00 6F 01 06 00 01 00 89 13 00 30 75 82"},
      {"112 parameter, float 0.125, QPM low limit", parameter(112, 5002, 0.125f, 0x03),
       "68 12 00 00 00 00 70 01 06 00 01 00 8A 13 00 00 00 00 3E 03"},
      // ---- Other field lengths (cause, common address, object address) -------------------------
      {"1 with cause 1, common address 1, object address 1", plain(1, {{5, 1.0, 0, 0}}),
       "68 0A 00 00 00 00 01 01 03 01 05 01", 1, 1, 1},
      // One cause octet has no room for the record's originator.
      {"45 with cause 1, common address 2 (258), object address 2",
       command(1, 0, 1.0, "", 0x0500, 258), "68 0C 00 00 00 00 2D 01 06 02 01 D0 07 01", 1, 2, 2},
      {"100 with common address 1 (7), object address 2", interrogation_activation(7),
       "68 0C 00 00 00 00 64 01 06 00 07 00 00 14", 2, 1, 2},
      {"70 with common address 1 (33)", end_of_initialisation(33),
       "68 0D 00 00 00 00 46 01 04 00 21 00 00 00 00", 2, 1, 3},
      {"13 sequence with object address 2 from 0x1234",
       spontaneous(6, {{0x1234, 1.5, 0, 0}, {0x1235, -2.25, 0x40, 0}}, 0, 0, 1),
       "68 16 00 00 00 00 0D 82 03 00 01 00 34 12 00 00 C0 3F 00 00 00 10 C0 40", 2, 2, 2},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    rig r;
    tm_test::tz_scope utc0("UTC0");
    r.params.cause_len = c.cause_len;
    r.params.asdu_len = c.ca_len;
    r.params.ioa_len = c.ioa_len;
    EXPECT_EQ(c.send(r), c.expected);
  }
}

}  // namespace
