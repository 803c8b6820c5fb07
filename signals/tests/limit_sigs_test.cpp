// Limit signals: the twelve signals of a measurement, their expressions evaluated by the
// expression engine, limits read from and written back to a real "vals.sqlite".
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testkit/autosig_host.h"
#include "testkit/temp_dir.h"
#include "signals/tm_buff.h"
#include "signals/tm_expr_functions.h"
#include "signals/tm_expr_parser.h"
#include "signals/tm_limit_sigs.h"
#include "signals/tm_saved_vals.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xqdb_sqlite.h"

namespace {

using tm_test::test_host;

// A configured measurement signal as the configuration reader leaves it.
class measurement : public tm_sig {
public:
  const std::string& description() const override { return nm; }
  // Hands out the address of a member, so the pointer is never null and stays valid as long as the
  // measurement lives.
  const std::string* unit() const override { return &unit_text; }
  std::string nm;
  std::string unit_text = "bar";
};

std::string tran_row(const std::string& file, const std::string& ident) {
  xqKIT::xqdb_base_sqlite db;
  db.open(file);
  std::string row = "<none>";
  {
    // The inner block ends the life of the query before the connection is closed below.
    xqKIT::xqdb_select_sqlite q(&db);
    q.prepare("SELECT * FROM tRAN WHERE fVR=?");
    q.bind_text(1, ident);
    q.next();
    if (!q.eof()) {
      row.clear();
      for (int i = 0; i < q.col_count(); ++i) row += (i ? "|" : "") + q.get_string(i);
    }
  }
  db.close();
  return row;
}

// Each test gets a fresh directory, log, store and buffer with P1 registered. The limit signals
// are not made here, because some tests first fill the store or pass another one.
class limit_sigs : public ::testing::Test {
protected:
  limit_sigs() : store(&log) {
    log.open(dir.file("main.log"), 1000000, 0);
    // A fatal ASSERT cannot be used in a constructor, so a failed open is only recorded here.
    EXPECT_TRUE(store.open(dir.file("vals.sqlite")));
    // The load defines the expression functions and the built-in classes first.
    define_expr_functions(buff.expr_engine(), false, 0.1);
    buff.make_limit_classes();
    buff.resolve_limit_classes();
    p1.ident = "P1";
    p1.nm = "Давление";
    p1.sigtp = 2;
    p1.sigpr = 2;
    p1.set_limits(new tm_sig_limits());
    // Even an empty archive text counts: with it the signals derived from P1 are archived, without
    // it they are not.
    p1.set_archive(new std::string());
    tm_test::host_register(buff, &p1);
  }
  // Runs before any member is destroyed, so the log file is closed while its directory still
  // exists.
  ~limit_sigs() override { log.close(); }

  // Evaluates the expression text of a state signal as the calculation cycle would.
  double state_of(const std::string& ident) {
    // The identifier must belong to a registered signal, as the result is used without a null
    // check. Each call parses anew and reads the values current at that moment, so a test may
    // change a signal between two calls.
    tm_sig* s = buff.find_sig(ident);
    tm_expr_parser parser(*buff.expr_engine().prototype());
    parser.set_expr(s->expression_text());
    return parser.eval().value;
  }

  // Members are built in this order and destroyed in reverse: the buffer goes first and the
  // directory last, after the store and the log that have files in it.
  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  tm_dbvals store;
  measurement p1;  // outlives the buffer
  tm_buff buff{nullptr, false, false};
};

TEST_F(limit_sigs, twelve_signals_with_their_identifiers_texts_and_expressions) {
  tm_limit_make_signals(buff, p1, test_host(), store);
  // The arrays of this test run in parallel. Position i is also the index into lim[], from the
  // highest limit at 0 to the lowest at 5.
  const char* values[] = {"_maxv_P1", "_AMv_P1", "_WMv_P1", "_wmv_P1", "_amv_P1", "_minv_P1"};
  const char* states[] = {"_max_P1", "_AM_P1", "_WM_P1", "_wm_P1", "_am_P1", "_min_P1"};
  const char* texts[] = {"Макс. Давление",    "Верх.Ав. Давление", "Верх.Пр. Давление",
                         "Нижн.Пр. Давление", "Нижн.Ав. Давление", "Мин. Давление"};
  // The limit stands on the left: the three upper states hold when the limit is below the signal,
  // the three lower ones when it is above. The text is compared exactly, including its single
  // blank.
  const char* exprs[] = {"_maxv_P1 <P1", "_AMv_P1 <P1", "_WMv_P1 <P1",
                         "_wmv_P1 >P1",  "_amv_P1 >P1", "_minv_P1 >P1"};
  const int groups[] = {2, 2, 3, 3, 2, 2};
  const char* classes[] = {"_max", "_AM", "_WM", "_wm", "_am", "_min"};
  ASSERT_EQ(buff.limit_value_sigs().size(), 6u);
  ASSERT_EQ(buff.limit_state_sigs().size(), 6u);
  EXPECT_TRUE(tm_limit_signals_exist(buff));
  for (int i = 0; i < 6; ++i) {
    tm_auto_sig* v = buff.limit_value_sigs()[static_cast<size_t>(i)];
    EXPECT_EQ(v->ident, values[i]);
    EXPECT_EQ(buff.find_sig(values[i]), v);
    EXPECT_EQ(v->description(), texts[i]);
    ASSERT_NE(v->as_range(), nullptr);
    // Source and index together name one table entry, here lim[i] of P1.
    EXPECT_EQ(v->as_range()->source, &p1);
    EXPECT_EQ(v->as_range()->index, i);
    EXPECT_EQ(v->sigtp, 2);
    ASSERT_NE(v->unit(), nullptr);
    EXPECT_EQ(*v->unit(), "bar");
    EXPECT_TRUE(v->archived());
    EXPECT_EQ(v->current.status, 0u);
    EXPECT_EQ(v->current.time, 0);
    EXPECT_EQ(v->pending.status, 0u);
    EXPECT_FALSE(v->expr_texts());

    tm_auto_sig* s = buff.limit_state_sigs()[static_cast<size_t>(i)];
    EXPECT_EQ(s->ident, states[i]);
    EXPECT_EQ(buff.find_sig(states[i]), s);
    EXPECT_EQ(s->description(), texts[i]);
    EXPECT_EQ(s->sigtp, 0);
    EXPECT_EQ(s->gr, groups[i]);
    ASSERT_NE(s->sclass(), nullptr);
    EXPECT_EQ(s->sclass()->id, classes[i]);
    EXPECT_EQ(s->sclass()->v1, "ВЫХОД");
    EXPECT_TRUE(s->archived());
    EXPECT_EQ(s->expression_text(), exprs[i]);
    EXPECT_EQ(s->as_range(), nullptr);
  }
  // Every value signal reaches the pseudo-subscriber, whose list is open.
  const void* sub = tm_limit_subscriber(buff);
  for (tm_auto_sig* v : buff.limit_value_sigs()) {
    const auto range = buff.news_links().equal_range(v);
    // Fatal on purpose: with no link, range.first must not be dereferenced on the next line.
    ASSERT_EQ(std::distance(range.first, range.second), 1) << v->ident;
    EXPECT_EQ(range.first->second, sub);
  }
  EXPECT_FALSE(buff.add_news_list(sub));
}

// With nm empty, the description is just the prefix with its trailing blank. The type still
// follows the measurement, here 1.
TEST_F(limit_sigs, a_signal_without_a_name_or_archive_gives_bare_texts) {
  measurement q;
  q.ident = "Q";
  q.sigtp = 1;
  q.set_limits(new tm_sig_limits());
  tm_test::host_register(buff, &q);
  tm_limit_make_signals(buff, q, test_host(), store);
  EXPECT_EQ(buff.find_sig("_AMv_Q")->description(), "Верх.Ав. ");
  EXPECT_FALSE(buff.find_sig("_AMv_Q")->archived());
  EXPECT_FALSE(buff.find_sig("_AM_Q")->archived());
  EXPECT_EQ(buff.find_sig("_AMv_Q")->sigtp, 1);
}

TEST_F(limit_sigs, a_signal_without_limit_table_gets_nothing) {
  measurement d;
  d.ident = "D";
  tm_limit_make_signals(buff, d, test_host(), store);
  EXPECT_TRUE(buff.limit_value_sigs().empty());
  EXPECT_FALSE(tm_limit_signals_exist(buff));
}

// P1 has a stored row, so its six values reach the table and both the current and pending values.
// P2 has none, so even the 3.0 already in its table becomes 0.
TEST_F(limit_sigs, limits_start_from_the_store_or_at_zero) {
  const double saved[6] = {100, 90, 80, 20, 10, 0.5};
  store.save_ranges("P1", saved, 2);
  p1.limits()->lim[2] = 7.0;  // whatever the table held is replaced
  tm_limit_make_signals(buff, p1, test_host(), store);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(p1.limits()->lim[i], saved[i]) << i;
    EXPECT_EQ(buff.limit_value_sigs()[static_cast<size_t>(i)]->current.value, saved[i]) << i;
    EXPECT_EQ(buff.limit_value_sigs()[static_cast<size_t>(i)]->pending.value, saved[i]) << i;
  }

  measurement p2;
  p2.ident = "P2";
  p2.sigtp = 2;
  p2.set_limits(new tm_sig_limits());
  p2.limits()->lim[0] = 3.0;
  tm_test::host_register(buff, &p2);
  tm_limit_make_signals(buff, p2, test_host(), store);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p2.limits()->lim[i], 0.0) << i;
  EXPECT_EQ(buff.find_sig("_maxv_P2")->current.value, 0.0);
}

TEST_F(limit_sigs, a_closed_store_does_not_stop_the_load) {
  tm_dbvals closed(&log);
  tm_limit_make_signals(buff, p1, test_host(), closed);
  EXPECT_EQ(buff.limit_value_sigs().size(), 6u);
  EXPECT_EQ(p1.limits()->lim[1], 0.0);
}

TEST_F(limit_sigs, states_compare_the_signal_with_its_limits) {
  tm_limit_make_signals(buff, p1, test_host(), store);
  // The expressions read the current values of the limit signals, not the table, which still holds
  // zeros here. Compared with the table, 50.0 would already exceed the upper limit.
  buff.find_sig("_AMv_P1")->current.value = 90.0;
  buff.find_sig("_amv_P1")->current.value = 10.0;
  struct row {
    double p1;
    double am_upper;  // _AM_P1
    double am_lower;  // _am_P1
  };
  // Both comparisons are strict: 90.0 and 10.0 lie exactly on a limit and raise nothing, while
  // 95.0 sets only the upper state and 9.5 only the lower.
  const row table[] = {{95.0, 1, 0}, {90.0, 0, 0}, {50.0, 0, 0}, {10.0, 0, 0}, {9.5, 0, 1}};
  for (const row& r : table) {
    p1.current.value = r.p1;
    EXPECT_EQ(state_of("_AM_P1"), r.am_upper) << r.p1;
    EXPECT_EQ(state_of("_am_P1"), r.am_lower) << r.p1;
  }
}

TEST_F(limit_sigs, written_limit_reaches_the_table_and_the_file) {
  tm_limit_make_signals(buff, p1, test_host(), store);
  tm_sig* wm = buff.find_sig("_WMv_P1");
  // The cycle processed a write of 50 to _WMv_P1 and distributed it.
  tm_upd_list processed;
  push_update(processed, wm, muDS{50.0, 0x80, 0, 1234});
  // An ordinary value of the measurement travels in the same list, but changes no limit.
  push_update(processed, &p1, muDS{70.0, 0, 0, 1234});
  buff.deliver_news(processed);

  std::set<tm_sig*> changed;
  tm_limit_apply(buff, changed);
  EXPECT_EQ(p1.limits()->lim[limit_WM], 50.0);
  ASSERT_EQ(changed.size(), 1u);
  // The set collects the measurement that owns the table, not the limit signal that was written.
  EXPECT_EQ(*changed.begin(), &p1);
  // The news were taken: a second application finds nothing.
  tm_limit_apply(buff, changed);
  EXPECT_EQ(changed.size(), 1u);

  tm_limit_save(changed, store, &log);
  EXPECT_TRUE(changed.empty());
  // The identifier comes first, then the limits in index order, so limit_WM is the third number.
  EXPECT_EQ(tran_row(dir.file("vals.sqlite"), "P1"), "P1|0.0|0.0|50.0|0.0|0.0|0.0");

  // After a restart the new buffer starts with the saved limit.
  tm_buff again(nullptr, false, false);
  define_expr_functions(again.expr_engine(), false, 0.1);
  again.make_limit_classes();
  again.resolve_limit_classes();
  // Clearing the table first makes sure that the 50 found below comes from the file.
  p1.limits()->lim[limit_WM] = 0.0;
  tm_test::host_register(again, &p1);
  tm_limit_make_signals(again, p1, test_host(), store);
  EXPECT_EQ(again.find_sig("_WMv_P1")->current.value, 50.0);
  EXPECT_EQ(p1.limits()->lim[limit_WM], 50.0);
}

// With two decimals 12.345 is stored as 12.35. With none, 12.9 becomes 12.0, so the fraction is
// cut off and not rounded up to 13.
TEST_F(limit_sigs, saving_uses_the_signal_precision) {
  tm_limit_make_signals(buff, p1, test_host(), store);
  measurement n;
  n.ident = "N";
  n.sigtp = 1;
  n.sigpr = 0;
  // This signal is never registered: saving works from the signals in the set and needs no buffer.
  n.set_limits(new tm_sig_limits());
  for (int i = 0; i < 6; ++i) {
    p1.limits()->lim[i] = 12.345 + i;
    n.limits()->lim[i] = 12.9 + i;
  }
  std::set<tm_sig*> changed{&p1, &n};
  tm_limit_save(changed, store, &log);
  EXPECT_EQ(tran_row(dir.file("vals.sqlite"), "P1"), "P1|12.35|13.35|14.35|15.35|16.35|17.35");
  EXPECT_EQ(tran_row(dir.file("vals.sqlite"), "N"), "N|12.0|13.0|14.0|15.0|16.0|17.0");
}

TEST_F(limit_sigs, a_failing_save_is_logged_and_the_others_are_saved) {
  tm_limit_make_signals(buff, p1, test_host(), store);
  measurement other;
  other.ident = "O";
  other.set_limits(new tm_sig_limits());
  other.limits()->lim[0] = 5;
  // Another writer added a trigger that refuses O's row.
  {
    xqKIT::xqdb_base_sqlite db;
    db.open(dir.file("vals.sqlite"));
    // ABORT undoes only the refused statement, and the WHEN clause limits it to O, so the row of
    // P1 can still be written.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON tRAN WHEN NEW.fVR = 'O' BEGIN"
            " SELECT RAISE(ABORT, 'refused'); END");
    db.close();
  }
  // The set is ordered by address, so either signal may be saved first and the outcome must be the
  // same.
  std::set<tm_sig*> changed{&p1, &other};
  p1.limits()->lim[0] = 0.5;
  tm_limit_save(changed, store, &log);
  // The failed signal leaves the set as well, so O is not kept for another try.
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(tran_row(dir.file("vals.sqlite"), "P1"), "P1|0.5|0.0|0.0|0.0|0.0|0.0");
  EXPECT_EQ(tran_row(dir.file("vals.sqlite"), "O"), "<none>");
  std::string text;
  xqKIT::xq_file_read_str(dir.file("main.log"), text);
  EXPECT_NE(text.find("limits of O not saved"), std::string::npos) << text;
}

}  // namespace
