// Reads of stored values of one signal on real archive files: the point reads before and after
// a time, the range read with its extra record, the text rows with their state field, time
// text and length limit, all over the current file and an attached older file; identifiers
// that would break a pasted query; a closed archive; the archive lock held for the whole read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archives/tests/test_archive.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_mutex.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"

using tm_test::test_archive;
using xqKIT::xqdb_base_sqlite;
using xqKIT::xqdb_select_sqlite;

namespace {

constexpr int64_t kNow = tm_test::k_archive_now;
// A day before the test clock: the stored times of the point and range reads.
constexpr int64_t kT0 = kNow - 86400000LL;

// A stored value: in the older attached file or in the current file.
struct stored {
  bool older;
  std::string ident;
  int64_t time;
  double value;
  uint32_t status;
};

class value_archive : public ::testing::Test {
protected:
  tm_test::tz_scope tz{"UTC"};
  tm_test::db_installation inst;
  tm_test::test_clock clock{kNow, 1000};
  std::unique_ptr<test_archive> a;

  static std::string folder(int kind) {
    return xqKIT::xq_path_part(kind == 0 ? path_ts_sqlite() : path_ti_sqlite(), xqKIT::ppDIR);
  }

  // Writes the rows of one file. A signal the file does not list yet gets the next free
  // number, the older file's numbers from 100 on (as files of different runs number their
  // signals differently), so only the identifier ties a signal's rows together.
  static void write_rows(xqdb_base_sqlite& db, int kind, const std::vector<stored>& rows,
                         bool older) {
    xqdb_select_sqlite find(&db);
    xqdb_select_sqlite sig(&db);
    xqdb_select_sqlite mes(&db);
    for (const stored& r : rows) {
      if (r.older != older) continue;
      find.prepare("SELECT fID FROM tSIG WHERE fVR=?1");
      find.bind_text(1, r.ident);
      find.next();
      int64_t id = 0;
      if (!find.eof()) {
        id = find.get_int64(0);
      } else {
        find.open("SELECT coalesce(max(fID)," + std::string(older ? "99" : "0") + ") FROM tSIG");
        id = find.get_int64(0) + 1;
        sig.prepare("INSERT INTO tSIG VALUES(?1,?2,?3,0,'')");
        sig.bind_int64(1, id);
        sig.bind_text(2, r.ident);
        sig.bind_int(3, kind == 0 ? 0 : 2);
        sig.run();
      }
      find.close();
      mes.prepare(kind == 0 ? "INSERT INTO tMES VALUES(?1,?2,?3,?4,0)"
                            : "INSERT INTO tMES VALUES(?1,?2,?3,?4)");
      mes.bind_int64(1, id);
      mes.bind_int64(2, r.time);
      mes.bind_double(3, r.value);
      mes.bind_int64(4, static_cast<int64_t>(r.status));
      mes.run();
    }
  }

  // The older file (named as the archive's own older files) with its rows, then the archive
  // opened over it, then the rows of the current file.
  void build(int kind, const std::vector<stored>& rows) {
    const std::string older =
        folder(kind) + (kind == 0 ? "ts" : "ti") + "210101000000arh.sqlite";
    xqKIT::xq_dir_force(folder(kind));
    {
      xqdb_base_sqlite db;
      db.open(older);
      if (kind == 0)
        tm_db_schema_events(db);
      else
        tm_db_schema_measures(db);
      write_rows(db, kind, rows, true);
      db.pragma_user_version(kind == 0 ? 5 : 6);
      db.close();
    }
    a = std::make_unique<test_archive>(kind);
    xqKIT::xq_cfg cfg(inst.dir.file("all.cfg"));
    ASSERT_EQ(a->start_files(cfg), 1);
    ASSERT_EQ(a->attached_files(), (std::vector<std::string>{older}));
    write_rows(a->database(), kind, rows, false);
  }

  std::string log_text() { return tm_test::read_file(a->log().file_name()); }

  static std::unique_ptr<tm_sig> make_sig(const std::string& ident, int type, int decimals) {
    auto s = std::make_unique<tm_sig>();
    s->ident = ident;
    s->sigtp = static_cast<uint8_t>(type);
    s->sigpr = static_cast<int8_t>(decimals);
    return s;
  }
};

// ---- Point reads ---------------------------------------------------------------------------

class value_points : public value_archive, public ::testing::WithParamInterface<int> {};

TEST_P(value_points, newest_before_and_oldest_after_across_both_files) {
  const std::string other = "OTHER";
  build(GetParam(), {
                        {true, "S", kT0 + 1000, 1.0, 0},
                        {true, "S", kT0 + 2000, 2.5, 0x30},
                        {true, other, kT0 + 2500, 25.0, 0},
                        {true, other, kT0 + 500, 5.0, 0},
                        {false, "S", kT0 + 3000, 3.0, 0x80000001u},
                        {false, "S", kT0 + 4000, 4.0, 0x80},
                        {false, other, kT0 + 5000, 50.0, 0},
                    });
  std::unique_ptr<tm_sig> s = make_sig("S", GetParam() == 0 ? 0 : 2, 1);
  struct point_case {
    bool before;
    int64_t ms;
    int found;
    int64_t time;
    double value;
    uint32_t status;
  };
  const std::vector<point_case> cases = {
      {true, kT0 + 999, 0, 0, 0, 0},                  // before the first (OTHER's older row)
      {true, kT0 + 1000, 1, kT0 + 1000, 1.0, 0},      // exactly at a stored time
      {true, kT0 + 2999, 1, kT0 + 2000, 2.5, 0x30},   // from the older file, not OTHER's
      {true, kT0 + 3000, 1, kT0 + 3000, 3.0, 0x80000001u},
      {true, kNow, 1, kT0 + 4000, 4.0, 0x80},         // the newest, not OTHER's newer one
      {false, kT0 + 4001, 0, 0, 0, 0},                // after the last (OTHER's newer row)
      {false, kT0 + 4000, 1, kT0 + 4000, 4.0, 0x80},  // exactly at a stored time
      {false, kT0 + 2001, 1, kT0 + 3000, 3.0, 0x80000001u},  // on into the current file
      {false, kT0 + 2000, 1, kT0 + 2000, 2.5, 0x30},
      {false, 0, 1, kT0 + 1000, 1.0, 0},              // the oldest, not OTHER's older one
  };
  for (const point_case& c : cases) {
    SCOPED_TRACE((c.before ? "before " : "after ") + std::to_string(c.ms - kT0));
    muDS out;
    const int r = c.before ? a->value_before(s.get(), c.ms, out) : a->value_after(s.get(), c.ms, out);
    ASSERT_EQ(r, c.found);
    if (c.found == 0) continue;
    EXPECT_EQ(out.time, c.time);
    EXPECT_EQ(out.value, c.value);
    EXPECT_EQ(out.status, c.status);
  }
}

// ---- Range read ----------------------------------------------------------------------------

TEST_P(value_points, range_read_stops_one_record_past_the_count) {
  // 25 values of S (1..12 in the older file, 13..25 in the current one), OTHER in between.
  std::vector<stored> rows;
  for (int i = 1; i <= 25; ++i) {
    rows.push_back({i <= 12, "S", kT0 + i * 1000, static_cast<double>(i), static_cast<uint32_t>(i)});
    rows.push_back({i % 2 == 0, "OTHER", kT0 + i * 1000 + 500, -1.0, 0});
  }
  build(GetParam(), rows);
  const std::string more_line = a->log_prefix() + "----------------------------------------";
  struct range_case {
    int64_t from, to;
    int32_t count;
    int first, last;  // the values (and times / 1000) read, first..last; last < first: none
    int result;
  };
  const std::vector<range_case> cases = {
      {kT0, kNow, 10, 1, 11, 1},                // 25 values: 11 records, more exist
      {kT0 + 21000, kT0 + 25000, 10, 21, 25, 0},  // 5 values: all of them
      {kT0 + 8000, kT0 + 18000, 10, 8, 18, 1},  // 11 values: one more than wanted
      {kT0 + 9000, kT0 + 18000, 10, 9, 18, 0},  // exactly the count: no more
      {kT0, kNow, 0, 1, 1, 1},                  // none wanted: the record that says more exist
      {kT0 + 5000, kT0 + 4000, 10, 1, 0, 0},    // empty range
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from - kT0) + ".." + std::to_string(c.to - kT0) + " count " +
                 std::to_string(c.count));
    const size_t log_before = log_text().size();
    tm_range_request req;
    req.name = "S";
    req.start = c.from;
    req.stop = c.to;
    req.max_count = c.count;
    EXPECT_EQ(a->read_range(req), c.result);
    std::vector<int64_t> times, expected;
    for (const muDS& v : req.values) {
      times.push_back(v.time);
      EXPECT_EQ(v.value, static_cast<double>((v.time - kT0) / 1000));
      EXPECT_EQ(static_cast<int64_t>(v.status), (v.time - kT0) / 1000);
    }
    for (int i = c.first; i <= c.last; ++i) expected.push_back(kT0 + i * 1000);
    EXPECT_EQ(times, expected);
    const std::string added = log_text().substr(log_before);
    EXPECT_EQ(added.find(more_line) != std::string::npos, c.result == 1) << added;
  }
}

INSTANTIATE_TEST_SUITE_P(kinds, value_points, ::testing::Values(0, 1));

// ---- Text rows -------------------------------------------------------------------------------

// 2026-12-27 05:00:00.007 UTC and the minutes after it.
constexpr int64_t kR1 = kNow - 3600000LL + 7;
constexpr int64_t kR2 = kR1 + 60000;
constexpr int64_t kR3 = kR1 + 120000;
constexpr int64_t kR4 = kR1 + 180000;

class text_rows : public value_archive {
protected:
  void SetUp() override {
    build(1, {
                 {true, "T", kR1, 1.5, 0},
                 {true, "T", kR2, 2.256, 0x30},  // two decimals: "2.26"
                 {true, "OTHER", kR2, 99.0, 0},
                 {true, "T", kR3, 3.0, 0x80},   // the same row in both files
                 {false, "T", kR3, 3.0, 0x80},
                 {false, "T", kR4, -4.5, 0x20},
             });
  }
  tm_crq_request request(int64_t from, int64_t to, int max_length) {
    tm_crq_request req;
    req.sig = sig.get();
    req.from = from;
    req.to = to;
    req.time_format = "%Y-%m-%d %H:%M:%S.%V";
    req.max_length = max_length;
    req.short_name = "N";
    return req;
  }
  std::unique_ptr<tm_sig> sig = make_sig("T", 2, 2);
};

TEST_F(text_rows, rows_of_both_files_with_the_repeated_row_once_and_the_length_limit) {
  const std::vector<std::string> all = {
      "N,1.5,0,2026-12-27 05:00:00.007\r\n",
      "N,2.26,49152,2026-12-27 05:01:00.007\r\n",
      "N,3,1,2026-12-27 05:02:00.007\r\n",
      "N,-4.5,163840,2026-12-27 05:03:00.007\r\n",
  };
  auto join = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += all[i];
    return s;
  };
  const int two = static_cast<int>(join(0, 2).size());
  const int four = static_cast<int>(join(0, 4).size());
  struct rows_case {
    const char* what;
    int64_t from, to;
    int max_length;
    std::string out;
    int result;
  };
  const std::vector<rows_case> cases = {
      {"all rows", 0, kNow, 100000, join(0, 4), 0},
      {"limit below one row", 0, kNow, 1, join(0, 1), 1},
      {"limit between rows", 0, kNow, two - 1, join(0, 2), 1},
      {"limit reached, not passed", 0, kNow, two, join(0, 3), 1},
      {"limit equal to all rows", 0, kNow, four, join(0, 4), 0},
      {"bounds inclusive", kR2, kR3, 100000, join(1, 3), 0},
      {"repeated row alone", kR3, kR3, 100000, join(2, 3), 0},
      {"nothing in range", kR1 + 1, kR2 - 1, 100000, "", 0},
  };
  for (const rows_case& c : cases) {
    SCOPED_TRACE(c.what);
    tm_crq_request req = request(c.from, c.to, c.max_length);
    EXPECT_EQ(a->crq_rows(req), c.result);
    EXPECT_EQ(req.out, c.out);
  }
}

TEST_F(text_rows, time_text_in_the_zone_offset_or_in_local_time) {
  struct zone_case {
    const char* tz;
    uint8_t local_time;
    long offset;  // seconds west of UTC
    const char* time_text;
  };
  const std::vector<zone_case> cases = {
      {"UTC", 0, 0, "27.12.2026 05:00:00,007"},
      {"UTC", 0, -10800, "27.12.2026 08:00:00,007"},
      {"XYZ-5", 0, -10800, "27.12.2026 08:00:00,007"},  // the offset, not the local zone
      {"XYZ+2", 0, 3600, "27.12.2026 04:00:00,007"},
      {"XYZ-5", 1, -10800, "27.12.2026 10:00:00,007"},  // local time, the offset unused
      {"UTC", 1, -10800, "27.12.2026 05:00:00,007"},
      {"XYZ+20", 0, -43200, "27.12.2026 17:00:00,007"},
  };
  for (const zone_case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " local " + std::to_string(c.local_time) + " offset " +
                 std::to_string(c.offset));
    tm_test::tz_scope zone(c.tz);
    tm_crq_request req = request(kR1, kR1, 100000);
    req.time_format = "%d.%m.%Y %H:%M:%S,%V";
    req.local_time = c.local_time;
    req.zone_offset = c.offset;
    EXPECT_EQ(a->crq_rows(req), 0);
    EXPECT_EQ(req.out, std::string("N,1.5,0,") + c.time_text + "\r\n");
  }
}

TEST_F(text_rows, a_time_that_cannot_be_shifted_gets_the_error_text) {
  // A stored time at the end of the 64-bit range: shifted by three hours it would overflow.
  const int64_t far = std::numeric_limits<int64_t>::max() - 1000;
  write_rows(a->database(), 1, {{false, "FAR", far, 1.0, 0}}, false);
  std::unique_ptr<tm_sig> far_sig = make_sig("FAR", 2, 0);
  tm_crq_request req = request(far - 1, std::numeric_limits<int64_t>::max(), 100000);
  req.sig = far_sig.get();
  req.zone_offset = -10800;
  EXPECT_EQ(a->crq_rows(req), 0);
  EXPECT_EQ(req.out, "N,1,0, ERROR xq_TmFromDate\r\n");
}

TEST(crq_state, state_field_of_the_status_word) {
  struct state_case {
    uint32_t status;
    const char* text;
  };
  const std::vector<state_case> cases = {
      {0x30, ",49152"},        // blocked and substituted
      {0x20, ",163840"},       // substituted alone
      {0x80, ",1"},            // invalid
      {0x0, ",0"},
      {0x10, ",16384"},        // blocked
      {0x90, ",16385"},
      {0xB0, ",49153"},
      {0xA0, ",163841"},
      {0xFFFFFF4Fu, ",0"},     // every other bit means nothing here
      {0xFFFFFFFFu, ",49153"},
  };
  for (const state_case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(crq_state_text(c.status), c.text);
  }
}

// ---- Identifiers, a closed archive, the lock -----------------------------------------------

TEST_F(value_archive, identifiers_with_quotes_or_of_any_length_are_matched_whole) {
  const std::string long_ident = std::string(600, 'L') + "'";
  const std::vector<std::string> idents = {
      "it's", "a'b''c", "x' OR '1'='1", "x", long_ident, long_ident.substr(0, 500), "Датчик'1",
      "%s%lld%n",
  };
  // Every identifier gets one value in each file, with times and values of its own.
  std::vector<stored> rows;
  for (size_t i = 0; i < idents.size(); ++i) {
    const int64_t t = kT0 + static_cast<int64_t>(i) * 10000;
    rows.push_back({true, idents[i], t + 1000, static_cast<double>(i * 10 + 1), 0});
    rows.push_back({false, idents[i], t + 2000, static_cast<double>(i * 10 + 2), 0});
  }
  build(0, rows);
  for (size_t i = 0; i < idents.size(); ++i) {
    SCOPED_TRACE(idents[i].substr(0, 40));
    const int64_t t = kT0 + static_cast<int64_t>(i) * 10000;
    std::unique_ptr<tm_sig> s = make_sig(idents[i], 0, 0);
    muDS out;
    ASSERT_EQ(a->value_before(s.get(), kNow, out), 1);
    EXPECT_EQ(out.time, t + 2000);
    ASSERT_EQ(a->value_after(s.get(), 0, out), 1);
    EXPECT_EQ(out.time, t + 1000);

    tm_range_request range;
    range.name = idents[i];
    range.start = 0;
    range.stop = kNow;
    range.max_count = 10;
    EXPECT_EQ(a->read_range(range), 0);
    ASSERT_EQ(range.values.size(), 2u);
    EXPECT_EQ(range.values.front().value, static_cast<double>(i * 10 + 1));
    EXPECT_EQ(range.values.back().value, static_cast<double>(i * 10 + 2));

    tm_crq_request req;
    req.sig = s.get();
    req.from = 0;
    req.to = kNow;
    req.time_format = "%H:%M:%S";
    req.max_length = 100000;
    req.short_name = "n";
    EXPECT_EQ(a->crq_rows(req), 0);
    EXPECT_EQ(req.out, "n," + std::to_string(i * 10 + 1) + ",0," +
                           xqKIT::dt_frm_zone("%H:%M:%S", t + 1000, 0) + "\r\nn," +
                           std::to_string(i * 10 + 2) + ",0," +
                           xqKIT::dt_frm_zone("%H:%M:%S", t + 2000, 0) + "\r\n");
  }
}

TEST_F(value_archive, a_closed_archive_raises_the_database_error) {
  build(0, {{false, "S", kT0, 1.0, 0}});
  a->close_database();
  std::unique_ptr<tm_sig> s = make_sig("S", 0, 0);
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"value_before", [&] { muDS v; a->value_before(s.get(), kNow, v); }},
      {"value_after", [&] { muDS v; a->value_after(s.get(), 0, v); }},
      {"read_range",
       [&] {
         tm_range_request r;
         r.name = "S";
         r.stop = kNow;
         r.max_count = 10;
         a->read_range(r);
       }},
      {"crq_rows",
       [&] {
         tm_crq_request r;
         r.sig = s.get();
         r.to = kNow;
         r.max_length = 1000;
         a->crq_rows(r);
       }},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.first);
    EXPECT_THROW(read.second(), xqKIT::xqdb_exception);
    EXPECT_EQ(a->lock().depth(), 0);  // the lock is not left held by the failed read
  }
}

TEST_F(value_archive, each_read_waits_for_the_archive_lock) {
  build(0, {{true, "S", kT0, 1.0, 0}});
  std::unique_ptr<tm_sig> s = make_sig("S", 0, 0);
  // Each read looks for a row that the test writes while it holds the archive lock; a read
  // that did not wait for the lock would run before the row exists.
  const std::vector<std::pair<const char*, std::function<bool(int64_t)>>> reads = {
      {"value_before", [&](int64_t t) { muDS v; return a->value_before(s.get(), kNow, v) == 1 && v.time == t; }},
      {"value_after", [&](int64_t t) { muDS v; return a->value_after(s.get(), t, v) == 1 && v.time == t; }},
      {"read_range",
       [&](int64_t t) {
         tm_range_request r;
         r.name = "S";
         r.start = t;
         r.stop = t;
         r.max_count = 10;
         a->read_range(r);
         return r.values.size() == 1;
       }},
      {"crq_rows",
       [&](int64_t t) {
         tm_crq_request r;
         r.sig = s.get();
         r.from = t;
         r.to = t;
         r.time_format = "%H";
         r.max_length = 1000;
         a->crq_rows(r);
         return !r.out.empty();
       }},
  };
  int64_t t = kT0;
  for (const auto& read : reads) {
    SCOPED_TRACE(read.first);
    t += 1000;
    bool seen = false;
    a->lock().lock();
    std::thread reader([&, t] { seen = read.second(t); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool written = true;
    try {
      write_rows(a->database(), 0, {{false, "S", t, 2.0, 0}}, false);
    } catch (const xqKIT::xqdb_exception& e) {
      written = false;
      ADD_FAILURE() << e.what();
    }
    a->lock().unlock();
    reader.join();
    if (written) {
      EXPECT_TRUE(seen);
    }
  }
}

}  // namespace
