// The modem link without the signal buffer: the parser is fed the modem's frames byte for byte
// as a channel feeds it, and its answers are compared with frames written out by hand (command,
// counter or period, length, payload, then the CRC-16 most significant byte first). The queues
// are filled as the component thread fills them (note_value under the link mutex); the periodic
// walk runs on times given by the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "devices/lorawan/lw_link.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_time.h"
#include "testkit/hex.h"
#include "testkit/temp_dir.h"
#include "testkit/test_env.h"

using namespace tm_lorawan;
using tm_test::hex;
using tm_test::to_hex;

namespace {

constexpr int64_t k_ns_per_ms = 1000000;

// Records what the link hands to its component.
class owner_probe : public lw_owner {
 public:
  void lw_sent(const std::vector<lw_entry>& entries) override {
    sent.insert(sent.end(), entries.begin(), entries.end());
  }
  void lw_set_ok(bool ok) override { oks.push_back(ok); }
  std::vector<lw_entry> sent;
  std::vector<bool> oks;
};

lw_format plain_format() {
  lw_format f;
  f.system_offset = false;
  return f;
}

lw_param make_param(uint16_t id, bool measurement, bool with_time = false, int32_t period = 0,
                    bool atstart = false) {
  lw_param p;
  p.id = id;
  p.measurement = measurement;
  p.with_time = with_time;
  p.period_min = period;
  p.atstart = atstart;
  return p;
}

lw_value value_at(double v, int64_t time = 1700000000000) {
  lw_value r;
  r.value = v;
  r.time = time;
  return r;
}

class link_test : public ::testing::Test {
 protected:
  link_test() : link(owner) {
    log.open(dir.file("lw.log"), 10000000, 0);
    setup(plain_format(), 3);
  }
  ~link_test() override { log.close(); }

  void setup(const lw_format& f, int dump_level) {
    link.configure(f, &log, dump_level);
    link.reset_parser();
  }

  // Feeds the bytes in one read (as much as the area takes) and returns the answer as hex ("" for
  // none); the answer is then marked sent.
  std::string feed(const std::vector<uint8_t>& bytes) {
    int n = std::min<int>(static_cast<int>(bytes.size()), link.recv_space());
    std::copy(bytes.begin(), bytes.begin() + n, link.recv_buf());
    link.process(n);
    std::string answer = to_hex(link.send_buf(), static_cast<size_t>(link.send_len()));
    link.sent();
    return answer;
  }
  std::string ask(const std::string& text) { return feed(hex(text)); }

  void queue(lw_param& p, const lw_value& v) {
    xqKIT::xq_mutex_guard g(link.mutex());
    link.note_value(&p, v, true);
  }
  std::string log_text() {
    log.sync();
    std::string text;
    xqKIT::xq_file_read_str(dir.file("lw.log"), text);
    return text;
  }
  static int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  owner_probe owner;
  lw_link link;
};

// ---- The checked vectors ---------------------------------------------------------------------

TEST_F(link_test, answers_match_the_frames_written_out) {
  struct row {
    const char* name;
    bool measurement;
    uint16_t id;
    double value;  // NaN: nothing queued
    const char* answer;
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  const row rows[] = {
      {"empty", false, 0, none, "01 00 00 00 20"},
      {"measurement -3.9 sent as -3", true, 5, -3.9, "01 00 06 01 05 FF FF FF FD E4 2C"},
      {"discrete 0.5 sent as state 1", false, 3, 0.5, "01 00 02 00 83 A1 F9"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    owner_probe probe;
    lw_link fresh(probe);
    fresh.configure(plain_format(), nullptr, 0);
    fresh.reset_parser();
    lw_param p = make_param(r.id, r.measurement);
    if (!std::isnan(r.value)) {
      xqKIT::xq_mutex_guard g(fresh.mutex());
      fresh.note_value(&p, value_at(r.value), true);
    }
    const std::vector<uint8_t> req = hex("01 80 7E");
    std::copy(req.begin(), req.end(), fresh.recv_buf());
    fresh.process(3);
    EXPECT_EQ(to_hex(fresh.send_buf(), static_cast<size_t>(fresh.send_len())), r.answer);
    // The value sent becomes the parameter's published value; an answer never moves validity.
    EXPECT_EQ(probe.sent.size(), std::isnan(r.value) ? 0u : 1u);
    if (!probe.sent.empty()) {
      EXPECT_EQ(probe.sent[0].value.value, r.value);
    }
    EXPECT_TRUE(probe.oks.empty());
  }
}

TEST_F(link_test, version_report_only_logs_and_raises_validity_once) {
  EXPECT_EQ(ask("03 01 02 03 11 12 13 14 15 16 17 18 93 FB"), "");
  EXPECT_EQ(ask("03 01 02 03 11 12 13 14 15 16 17 18 93 FB"), "");
  EXPECT_EQ(owner.oks, std::vector<bool>{true});
  EXPECT_EQ(link.link_state(), 1);
  EXPECT_NE(log_text().find("--> CMD:03, VERSION:1.2.3, DEV_EUI:11-12-13-14-15-16-17-18"),
            std::string::npos)
      << log_text();
}

TEST_F(link_test, two_byte_identifiers_and_source_identifier) {
  lw_format f = plain_format();
  f.src_len = lw_source_id("A1B2", f.src);
  f.id_size = 2;
  setup(f, 0);
  lw_param p = make_param(300, false);
  queue(p, value_at(1.0));
  EXPECT_EQ(ask("01 80 7E"), "01 00 05 A1 B2 00 81 2C BE 7A");
}

TEST(lw_source_id_test, pairs_of_hex_digits) {
  struct row {
    const char* text;
    const char* bytes;
  };
  const row rows[] = {{"", ""},
                      {"A1b2", "A1 B2"},
                      {"ABC", "AB 0C"},
                      {"0102030405060708090A", "01 02 03 04 05 06 07 08"}};
  for (const row& r : rows) {
    uint8_t out[8] = {};
    const int n = lw_source_id(r.text, out);
    EXPECT_EQ(to_hex(out, static_cast<size_t>(n)), r.bytes) << r.text;
  }
}

TEST(lw_value_test, measurements_truncate_and_saturate) {
  struct row {
    double in;
    int32_t out;
  };
  const row rows[] = {{-3.9, -3},
                      {3.9, 3},
                      {2147483647.5, INT32_MAX},
                      {3e9, INT32_MAX},
                      {-3e9, INT32_MIN},
                      {std::numeric_limits<double>::infinity(), INT32_MAX},
                      {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const row& r : rows) EXPECT_EQ(lw_value_int(r.in), r.out) << r.in;
}

// ---- Entry limits, kinds and time stamps -----------------------------------------------------

TEST_F(link_test, entry_limits_of_a_32_byte_payload) {
  struct row {
    bool measurement;
    bool with_time;
    int entries;
  };
  const row rows[] = {{false, false, 31}, {false, true, 23}, {true, false, 6}, {true, true, 4}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.measurement) + "/" + std::to_string(r.with_time));
    owner_probe probe;
    lw_link fresh(probe);
    fresh.configure(plain_format(), nullptr, 0);
    fresh.reset_parser();
    std::vector<lw_param> params;
    for (int i = 0; i < 40; ++i) params.push_back(make_param(i, r.measurement, r.with_time));
    {
      xqKIT::xq_mutex_guard g(fresh.mutex());
      for (lw_param& p : params) fresh.note_value(&p, value_at(1.0), true);
    }
    const std::vector<uint8_t> req = hex("01 80 7E");
    std::copy(req.begin(), req.end(), fresh.recv_buf());
    fresh.process(3);
    const int entry = 1 + (r.measurement ? 4 : 0);
    const int n = 1 + (r.with_time ? 8 : 0) + r.entries * entry;
    ASSERT_EQ(fresh.send_len(), 3 + n + 2);
    EXPECT_EQ(fresh.send_buf()[2], n);
    EXPECT_LE(n, 32);
    EXPECT_EQ(probe.sent.size(), static_cast<size_t>(r.entries));
    EXPECT_EQ(fresh.queued(lw_queues::queue_of(r.measurement, r.with_time)),
              static_cast<size_t>(40 - r.entries));
    // The first entries of the queue went out, in order.
    EXPECT_EQ(probe.sent.front().param->id, 0);
    EXPECT_EQ(probe.sent.back().param->id, r.entries - 1);
  }
}

TEST_F(link_test, one_kind_and_one_time_stamp_per_frame) {
  const int64_t t1 = 1700000000000;
  const int64_t t2 = t1 + 1000;
  lw_param d = make_param(1, false);
  lw_param m1 = make_param(2, true, true);
  lw_param m2 = make_param(3, true, true);
  lw_param m3 = make_param(4, true, true);
  queue(m1, value_at(10, t1));
  queue(m2, value_at(20, t2));
  queue(m3, value_at(30, t1));
  queue(d, value_at(1, t1));
  // Discrete values without time go first, whatever came earlier.
  EXPECT_EQ(ask("01 80 7E"), "01 00 02 00 81 60 78");
  EXPECT_EQ(ask("81 00 E0 61"), "");
  // Then the measurements of the first value's time only; the other keeps its place.
  std::vector<uint8_t> a = hex(ask("01 80 7E"));
  ASSERT_EQ(a.size(), 3u + 19u + 2u);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(a.begin(), a.begin() + 4)), "01 01 13 03");
  EXPECT_EQ(to_hex(std::vector<uint8_t>(a.begin() + 12, a.begin() + 22)),
            "02 00 00 00 0A 04 00 00 00 1E");
  EXPECT_EQ(link.queued(lw_queues::queue_of(true, true)), 1u);
}

TEST(lw_stamp_test, time_stamp_in_the_configured_zone) {
  // "TZ" 3, and "TZ" empty in a system zone three hours east of UTC: the same stamp.
  for (bool system : {false, true}) {
    SCOPED_TRACE(system ? "system zone" : "TZ 3");
    tm_test::tz_scope zone("<+03>-3");
    lw_format f = plain_format();
    f.system_offset = system;
    f.offset_ms = system ? 0 : 3 * -3600000;
    owner_probe probe;
    lw_link link(probe);
    link.configure(f, nullptr, 0);
    link.reset_parser();
    lw_param p = make_param(1, false, true);
    {
      xqKIT::xq_mutex_guard g(link.mutex());
      link.note_value(&p, value_at(1.0, xqKIT::xq_ms_build(2024, 1, 31, 21, 30, 0, 250)), true);
    }
    const std::vector<uint8_t> req = hex("01 80 7E");
    std::copy(req.begin(), req.end(), link.recv_buf());
    link.process(3);
    EXPECT_EQ(to_hex(link.send_buf(), static_cast<size_t>(link.send_len())),
              "01 00 0A 02 18 02 01 00 1E 00 00 FA 81 A3 90");
  }
}

// ---- The held frame and the counter ----------------------------------------------------------

TEST_F(link_test, held_frame_is_repeated_three_times_then_given_up) {
  lw_param p = make_param(3, false);
  queue(p, value_at(1.0));
  const std::string frame = "01 00 02 00 83 A1 F9";
  EXPECT_EQ(ask("01 80 7E"), frame);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("01 80 7E"), frame) << "repeat " << i;
  EXPECT_FALSE(link.held());
  // Given up: not queued again; the counter moved on after the non-empty payload.
  EXPECT_EQ(ask("01 80 7E"), "01 01 00 90 21");
  EXPECT_EQ(owner.sent.size(), 1u);
  EXPECT_NE(log_text().find("<== CMD:01, COUNTER:0 - repeat"), std::string::npos);
}

TEST_F(link_test, acknowledgements_release_only_their_frame) {
  lw_param p = make_param(3, false);
  queue(p, value_at(1.0));
  EXPECT_EQ(ask("01 80 7E"), "01 00 02 00 83 A1 F9");
  // Another counter keeps the frame, which goes out on the next request.
  EXPECT_EQ(ask("81 01 20 A0"), "");
  EXPECT_TRUE(link.held());
  EXPECT_EQ(ask("01 80 7E"), "01 00 02 00 83 A1 F9");
  EXPECT_EQ(ask("81 00 E0 61"), "");
  EXPECT_FALSE(link.held());
  EXPECT_EQ(ask("01 80 7E"), "01 01 00 90 21");
  // With nothing held an acknowledgement is only logged.
  EXPECT_EQ(ask("81 00 E0 61"), "");
  const std::string text = log_text();
  EXPECT_NE(text.find("--> CMD:81, COUNTER:1 - SKIP, counter 0 expected"), std::string::npos)
      << text;
  EXPECT_NE(text.find("--> CMD:81, COUNTER:0 - OK"), std::string::npos);
  EXPECT_EQ(count_of(text, "--> CMD:81, COUNTER:0"), 2) << text;
}

TEST_F(link_test, counter_advances_only_after_payloads_and_wraps) {
  lw_param p = make_param(3, false);
  EXPECT_EQ(ask("01 80 7E"), "01 00 00 00 20");
  EXPECT_EQ(ask("01 80 7E"), "01 00 00 00 20");
  for (int i = 0; i < 255; ++i) {
    queue(p, value_at(1.0));
    ask("01 80 7E");
    for (int r = 0; r < 3; ++r) ask("01 80 7E");
  }
  EXPECT_EQ(link.counter(), 255);
  queue(p, value_at(1.0));
  EXPECT_EQ(ask("01 80 7E"), "01 FF 02 00 83 B5 C9");
  EXPECT_EQ(ask("81 FF A0 21"), "");
  queue(p, value_at(1.0));
  EXPECT_EQ(ask("01 80 7E"), "01 00 02 00 83 A1 F9");
}

TEST_F(link_test, empty_answers_are_logged_once_per_run) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("01 80 7E"), "01 00 00 00 20");
  std::string text = log_text();
  EXPECT_EQ(count_of(text, "... skip empty CMD 01 ..."), 1) << text;
  EXPECT_EQ(count_of(text, "<== CMD:01, COUNTER:0, PAYLOAD_LEN:0"), 1) << text;
  EXPECT_EQ(count_of(text, "--> 01 80 7E"), 1) << text;
  // Any other command ends the run.
  EXPECT_EQ(ask("81 00 E0 61"), "");
  EXPECT_EQ(ask("01 80 7E"), "01 00 00 00 20");
  text = log_text();
  EXPECT_EQ(count_of(text, "... skip empty CMD 01 ..."), 2) << text;
}

TEST_F(link_test, thread_start_releases_a_frame_held_from_before) {
  lw_param p = make_param(3, false);
  queue(p, value_at(1.0));
  EXPECT_EQ(ask("01 80 7E"), "01 00 02 00 83 A1 F9");
  ASSERT_TRUE(link.held());
  {
    xqKIT::xq_mutex_guard g(link.mutex());
    link.thread_start({}, 0, 0);
  }
  EXPECT_FALSE(link.held());
  // The counter survives the restart.
  EXPECT_EQ(ask("01 80 7E"), "01 01 00 90 21");
}

// ---- Framing ---------------------------------------------------------------------------------

TEST_F(link_test, framing_cases) {
  struct row {
    const char* name;
    std::vector<const char*> reads;  // one process call each
    const char* answer;              // of the last read
    int kept;                        // bytes left in the area afterwards
  };
  const row rows[] = {
      {"two frames in one read: the second is dropped", {"01 80 7E 01 80 7E"}, "01 00 00 00 20",
       0},
      {"a frame in pieces", {"01", "80", "7E"}, "01 00 00 00 20", 0},
      {"bytes ahead of the command are passed over", {"00 55 FF 01 80 7E"}, "01 00 00 00 20", 0},
      {"wrong crc", {"01 80 7F"}, "", 0},
      {"no command byte", {"00 55 66 77"}, "", 0},
      {"fewer than 3 bytes are kept", {"00 55"}, "", 2},
      {"an incomplete frame keeps from its command byte", {"00 00 00 03 01 02"}, "", 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    owner_probe probe;
    lw_link fresh(probe);
    fresh.configure(plain_format(), nullptr, 0);
    fresh.reset_parser();
    std::string answer;
    for (const char* read : r.reads) {
      const std::vector<uint8_t> b = hex(read);
      std::copy(b.begin(), b.end(), fresh.recv_buf());
      fresh.process(static_cast<int>(b.size()));
      answer = to_hex(fresh.send_buf(), static_cast<size_t>(fresh.send_len()));
      fresh.sent();
    }
    EXPECT_EQ(answer, r.answer);
    EXPECT_EQ(fresh.fill(), r.kept);
  }
}

TEST_F(link_test, a_frame_after_a_long_run_of_noise_still_fits) {
  // 29 bytes of noise and the start of a version report fill the 32-byte area; the noise is
  // dropped, so the rest of the frame finds room.
  std::vector<uint8_t> noise(29, 0x00);
  const std::vector<uint8_t> frame = hex("03 01 02 03 11 12 13 14 15 16 17 18 93 FB");
  noise.insert(noise.end(), frame.begin(), frame.begin() + 3);
  EXPECT_EQ(feed(noise), "");
  EXPECT_GT(link.recv_space(), 10);
  EXPECT_EQ(feed(std::vector<uint8_t>(frame.begin() + 3, frame.end())), "");
  EXPECT_EQ(owner.oks, std::vector<bool>{true});
}

TEST_F(link_test, crc_errors_log_and_eight_in_a_row_take_the_validity_down) {
  EXPECT_EQ(ask("81 00 E0 61"), "");
  ASSERT_EQ(owner.oks, std::vector<bool>{true});
  for (int i = 0; i < 7; ++i) EXPECT_EQ(ask("01 80 7F"), "");
  EXPECT_EQ(owner.oks, std::vector<bool>{true});
  // A correct frame in between starts the count again.
  EXPECT_EQ(ask("01 80 7E"), "01 00 00 00 20");
  for (int i = 0; i < 7; ++i) ask("01 80 7F");
  EXPECT_EQ(owner.oks, std::vector<bool>{true});
  ask("01 80 7F");
  EXPECT_EQ(owner.oks, (std::vector<bool>{true, false}));
  EXPECT_EQ(link.link_state(), 0);
  // The next frame that needs no answer brings it back.
  ask("81 00 E0 61");
  EXPECT_EQ(owner.oks, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(count_of(log_text(), "err crc16"), 15);
}

TEST_F(link_test, wait_time_follows_the_speed_and_never_becomes_zero) {
  EXPECT_EQ(link.timeout_ms(), 100);
  link.set_speed(9600);  // nothing to send yet
  EXPECT_EQ(link.timeout_ms(), 100);
  const std::vector<uint8_t> req = hex("01 80 7E");
  std::copy(req.begin(), req.end(), link.recv_buf());
  link.process(3);
  ASSERT_EQ(link.send_len(), 5);
  link.set_speed(9600);
  EXPECT_EQ(link.timeout_ms(), (15000 / 9600 + 1) * 5);
  link.set_speed(0);
  EXPECT_EQ(link.timeout_ms(), (15000 / 9600 + 1) * 5);
}

TEST_F(link_test, stop_and_start_lines_and_validity) {
  link.stopped();
  EXPECT_EQ(owner.oks, std::vector<bool>{false});
  const std::string text = log_text();
  EXPECT_NE(text.find("--- START ----------------"), std::string::npos);
  EXPECT_NE(text.find("--- STOP -----------------"), std::string::npos);
}

// ---- Event queues ----------------------------------------------------------------------------

TEST_F(link_test, queues_are_bounded_and_warn_once_per_overflow_run) {
  lw_param p = make_param(1, true);
  for (size_t i = 0; i < lw_queue_limit + 10; ++i) queue(p, value_at(static_cast<double>(i)));
  EXPECT_EQ(link.queued(lw_queues::queue_of(true, false)), lw_queue_limit);
  EXPECT_EQ(count_of(log_text(), "event queue full"), 1);
  // The oldest values went: the frame starts with value 10.
  std::vector<uint8_t> a = hex(ask("01 80 7E"));
  ASSERT_GE(a.size(), 9u);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(a.begin() + 4, a.begin() + 9)), "01 00 00 00 0A");
  // A frame took from the queue: the next overflow is a new run.
  for (int i = 0; i < 10; ++i) queue(p, value_at(1.0));
  EXPECT_EQ(count_of(log_text(), "event queue full"), 2);
}

TEST_F(link_test, two_changes_before_a_request_both_go_out_in_order) {
  lw_param p = make_param(7, false);
  queue(p, value_at(1.0));
  queue(p, value_at(0.0));
  EXPECT_EQ(ask("01 80 7E").substr(0, 17), "01 00 03 00 87 07");
}

// ---- The periodic table ----------------------------------------------------------------------

// Times of one day: the wall clock at hh:mm:ss and a monotonic clock that runs with it.
struct day_clock {
  int64_t base = xqKIT::xq_ms_build(2025, 3, 4, 0, 0, 0, 0);
  int64_t tick0 = 7000000000000;  // the monotonic time at base
  int64_t wall(int h, int m, int s) const { return base + ((h * 60 + m) * 60 + s) * 1000LL; }
  int64_t tick(int h, int m, int s) const { return tick0 + (wall(h, m, s) - base) * k_ns_per_ms; }
};

TEST(lw_periodic_test, marks_and_due_times_of_a_five_minute_parameter) {
  const day_clock c;
  lw_param p = make_param(1, false, false, 5);
  lw_periodic table;
  table.start({&p}, c.wall(10, 2, 0), c.tick(10, 2, 0));
  EXPECT_EQ(p.mark_ns, c.tick(10, 5, 0));
  lw_periodic::group g;
  const lw_format f = plain_format();
  struct step {
    int h, m, s;
    size_t entries;
  };
  const step steps[] = {{10, 5, 0, 0},  {10, 9, 59, 0}, {10, 10, 0, 0},
                        {10, 10, 30, 1}, {10, 15, 0, 0}, {10, 15, 1, 1}};
  for (const step& s : steps) {
    SCOPED_TRACE(std::to_string(s.m) + ":" + std::to_string(s.s));
    table.walk(f, c.wall(s.h, s.m, s.s), c.tick(s.h, s.m, s.s), g, nullptr);
    EXPECT_EQ(g.entries.size(), s.entries);
    EXPECT_EQ(g.period, 5);
    if (s.m == 10 && s.s == 30) {
      EXPECT_EQ(p.mark_ns, c.tick(10, 10, 0));
    }
  }
}

TEST(lw_periodic_test, atstart_is_due_at_the_first_request_whatever_the_uptime) {
  // The monotonic clock counts from boot: a router that just booted has a small one.
  struct row {
    const char* name;
    int64_t tick_at_start;  // monotonic ns when the thread starts (at 10:02:00)
    int64_t later_ns;       // the first request, this long after the start
    int32_t period;
  };
  const row rows[] = {
      {"60 s after boot", 60000000000LL, 1000000000LL, 5},
      {"60 s after boot, request at once", 60000000000LL, 0, 5},
      {"60 s after boot, one week period", 60000000000LL, 1000000000LL, 10080},
      {"long uptime", 7000000000000LL, 1000000000LL, 5},
  };
  const int64_t wall = xqKIT::xq_ms_build(2025, 3, 4, 10, 2, 0, 0);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    lw_param p = make_param(1, false, false, r.period, true);
    lw_periodic table;
    table.start({&p}, wall, r.tick_at_start);
    lw_periodic::group g;
    const int64_t tick = r.tick_at_start + r.later_ns;
    const int64_t wall_now = wall + r.later_ns / k_ns_per_ms;
    table.walk(plain_format(), wall_now, tick, g, nullptr);
    ASSERT_EQ(g.entries.size(), 1u);
    // Sent: the mark is the start of the current period, so it waits for the next one.
    const int64_t period_ms = static_cast<int64_t>(r.period) * 60000;
    EXPECT_EQ(p.mark_ns, tick - (wall_now % period_ms) * k_ns_per_ms);
    table.walk(plain_format(), wall_now, tick, g, nullptr);
    EXPECT_TRUE(g.entries.empty());
  }
}

TEST(lw_periodic_test, groups_by_period_kind_and_time_with_the_cursor) {
  const day_clock c;
  // Entered out of period order: the table orders by period, equal periods as given.
  lw_param d10 = make_param(9, false, false, 10, true);
  lw_param a = make_param(1, false, false, 5, true);
  lw_param b = make_param(2, true, false, 5, true);
  lw_param cc = make_param(3, false, false, 5, true);
  lw_periodic table;
  table.start({&d10, &a, &b, &cc}, c.wall(10, 2, 0), c.tick(10, 2, 0));
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at(0), &a);
  EXPECT_EQ(table.at(3), &d10);
  const lw_format f = plain_format();
  lw_periodic::group g;
  std::string line;
  const int64_t w = c.wall(10, 2, 1);
  const int64_t t = c.tick(10, 2, 1);
  // a opens (discrete), b is of another kind, cc joins, d10 has another period: the walk ends
  // with the cursor on it.
  table.walk(f, w, t, g, &line);
  ASSERT_EQ(g.entries.size(), 2u);
  EXPECT_EQ(g.entries[0].param, &a);
  EXPECT_EQ(g.entries[1].param, &cc);
  EXPECT_EQ(g.period, 5);
  EXPECT_EQ(table.cursor(), 3u);
  EXPECT_EQ(line, ", PERIOD:5");
  // From the cursor: d10 opens, the wrap to a meets another period.
  table.walk(f, w, t, g, nullptr);
  ASSERT_EQ(g.entries.size(), 1u);
  EXPECT_EQ(g.entries[0].param, &d10);
  EXPECT_EQ(g.period, 10);
  EXPECT_EQ(table.cursor(), 0u);
  // a is not due any more; b opens its own group.
  table.walk(f, w, t, g, nullptr);
  ASSERT_EQ(g.entries.size(), 1u);
  EXPECT_EQ(g.entries[0].param, &b);
  // Nothing is due: one full round, the cursor back at the first entry, the period that of the
  // last entry looked at.
  table.walk(f, w, t, g, nullptr);
  EXPECT_TRUE(g.entries.empty());
  EXPECT_EQ(table.cursor(), 0u);
}

TEST(lw_periodic_test, a_full_group_moves_the_cursor_past_its_last_entry) {
  const day_clock c;
  std::vector<lw_param> params;
  for (int i = 0; i < 8; ++i) params.push_back(make_param(i, true, false, 1, true));
  std::vector<lw_param*> ptrs;
  for (lw_param& p : params) ptrs.push_back(&p);
  lw_periodic table;
  table.start(ptrs, c.wall(10, 0, 0), c.tick(10, 0, 0));
  lw_periodic::group g;
  table.walk(plain_format(), c.wall(10, 0, 1), c.tick(10, 0, 1), g, nullptr);
  EXPECT_EQ(g.entries.size(), 6u);
  EXPECT_EQ(table.cursor(), 6u);
  table.walk(plain_format(), c.wall(10, 0, 1), c.tick(10, 0, 1), g, nullptr);
  ASSERT_EQ(g.entries.size(), 2u);
  EXPECT_EQ(g.entries[0].param->id, 6);
}

TEST_F(link_test, periodic_answers_on_the_wire) {
  // Without periodic parameters: period 0, no payload.
  EXPECT_EQ(ask("02 81 3E"), "02 00 00 00 D0");
  // The walk reads the clocks itself: a monotonic clock far past the first period.
  tm_test::test_clock clock(xqKIT::xq_ms_build(2025, 3, 4, 10, 2, 0, 0), 7000000000000);
  lw_param p = make_param(1, false, false, 5, true);
  {
    xqKIT::xq_mutex_guard g(link.mutex());
    link.thread_start({&p}, 0, 0);
    link.note_value(&p, value_at(1.0), false);
  }
  EXPECT_EQ(ask("02 81 3E"), "02 05 02 00 81 AC 3C");
  EXPECT_FALSE(link.held());
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_NE(log_text().find("<== CMD:02, PERIOD:5, 1:1, PAYLOAD_LEN:2"), std::string::npos)
      << log_text();
}

}  // namespace
