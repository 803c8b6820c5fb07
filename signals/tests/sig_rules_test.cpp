// The merge, change and normalisation rules of value records, as tables of cases.
#include <gtest/gtest.h>

#include <cstdint>

#include "signals/tm_sig.h"

namespace {


// The reserved word of expected is never compared: the loop checks reserved against the starting
// record instead, so a row states there only what it started with.
struct merge_case {
  const char* name;
  muDS record;
  muDS update;
  muDS expected;  // value, status and time after the merge
};

// merge_value filters status by bit rather than copying it. A record of 0x88C loses 0x880 at the
// first update and keeps 0xC, while an update of 0x8C05 sheds 0x8000, 0x800, 0x400 and 0x4 and
// delivers only 0x1. An equal time moves on by 1 ms unless the update itself carries 0x100. A
// 0x100 already in the record does not hold the time, so the row with both times at 5 ends at 6.
TEST(merge_value, table_of_cases_gives_documented_records) {
  const merge_case cases[] = {
      {"new time taken", {1.0, 0x0, 7, 1000}, {2.0, 0x0, 9, 2000}, {2.0, 0x0, 7, 2000}},
      {"same time moves 1 ms", {1.0, 0x0, 0, 1000}, {2.0, 0x0, 0, 1000}, {2.0, 0x0, 0, 1001}},
      {"same time forced keeps it", {1.0, 0x0, 0, 1000}, {2.0, 0x100, 0, 1000},
       {2.0, 0x100, 0, 1000}},
      {"new signal loses 0x880", {0.0, 0x880, 0, 5}, {1.0, 0x0, 0, 6}, {1.0, 0x0, 0, 6}},
      {"sticky 0x4 0x8 kept", {0.0, 0x88C, 0, 5}, {1.0, 0x0, 0, 6}, {1.0, 0xC, 0, 6}},
      {"0x400 0x800 0x8000 dropped", {0.0, 0x0, 0, 5}, {1.0, 0x8C05, 0, 6}, {1.0, 0x1, 0, 6}},
      {"bits 16-24 carried, 25 dropped", {0.0, 0x0, 0, 5}, {1.0, 0x3FF0000, 0, 6},
       {1.0, 0x1FF0000, 0, 6}},
      {"quality bits carried", {0.0, 0x0, 0, 5}, {1.0, 0x2F3, 0, 6}, {1.0, 0x2F3, 0, 6}},
      {"0x100 kept once in the record", {0.0, 0x100, 0, 5}, {1.0, 0x0, 0, 5},
       {1.0, 0x100, 0, 6}},
      {"update's own 0x4 not taken", {0.0, 0x0, 0, 5}, {1.0, 0x4, 0, 6}, {1.0, 0x0, 0, 6}},
  };
  for (const merge_case& c : cases) {
    // The merge works in place, so it runs on a copy and the case keeps its starting record for
    // the reserved check below.
    muDS r = c.record;
    merge_value(r, c.update);
    EXPECT_EQ(r.value, c.expected.value) << c.name;
    EXPECT_EQ(r.status, c.expected.status) << c.name;
    EXPECT_EQ(r.time, c.expected.time) << c.name;
    EXPECT_EQ(r.reserved, c.record.reserved) << c.name << ": reserved word copied";
  }
}

// The second merge meets a record already standing at 50000 and moves it to 50001, so two values
// sent with one time stay distinguishable by time.
TEST(merge_value, two_updates_same_time_give_t_and_t_plus_1) {
  tm_sig s;
  merge_value(s.current, muDS{1.0, 0, 0, 50000});
  // Taken before the second merge, which overwrites the time in the same record.
  const int64_t first = s.current.time;
  merge_value(s.current, muDS{2.0, 0, 0, 50000});
  EXPECT_EQ(first, 50000);
  EXPECT_EQ(s.current.time, 50001);

  // A fresh signal is needed here, because s already stands at 50001 and would no longer meet an
  // update of equal time.
  tm_sig f;
  merge_value(f.current, muDS{1.0, 0, 0, 50000});
  merge_value(f.current, muDS{2.0, 0x100, 0, 50000});
  EXPECT_EQ(f.current.time, 50000);
}

// The field order follows the arguments of value_differs: the update comes before the record, the
// reverse of merge_case.
struct differs_case {
  const char* name;
  uint8_t type;
  int8_t precision;
  muDS update;
  muDS record;
  bool change;
};

// Types 0 and 1 compare integer parts cut toward zero, so -0.9 and 0.9 are both 0 and equal. Type
// 2 rounds to the precision first: with one decimal 1.04 and 1.01 both give 1.0, but 1.06 gives
// 1.1. With none, 2.5 and 2.6 both give 3; rounding half to even would turn 2.5 into 2 and report
// a change. Status counts only within a mask that leaves out 0x4, 0x8, 0x800, 0x8000 and bit 25,
// and 0x100 in the update is a change even when the record has it too.
TEST(value_differs, table_of_cases_gives_documented_answers) {
  const differs_case cases[] = {
      {"type 0 same integer part", 0, 0, {1.4, 0, 0, 0}, {1.0, 0, 0, 0}, false},
      {"type 0 other integer part", 0, 0, {2.0, 0, 0, 0}, {1.0, 0, 0, 0}, true},
      {"type 1 truncation toward zero", 1, 0, {-0.9, 0, 0, 0}, {0.9, 0, 0, 0}, false},
      {"type 1 negative step", 1, 0, {-1.0, 0, 0, 0}, {-0.5, 0, 0, 0}, true},
      {"type 2 p1 1.04 vs 1.01", 2, 1, {1.04, 0, 0, 0}, {1.01, 0, 0, 0}, false},
      {"type 2 p1 1.06 vs 1.01", 2, 1, {1.06, 0, 0, 0}, {1.01, 0, 0, 0}, true},
      {"type 2 p0 half away from zero", 2, 0, {2.5, 0, 0, 0}, {2.6, 0, 0, 0}, false},
      {"other type always changes", 5, 0, {1.0, 0, 0, 0}, {1.0, 0, 0, 0}, true},
      {"status 0x4 only", 0, 0, {1.0, 0x4, 0, 0}, {1.0, 0x0, 0, 0}, false},
      {"status 0x8 only", 0, 0, {1.0, 0x0, 0, 0}, {1.0, 0x8, 0, 0}, false},
      {"status 0x800 only", 0, 0, {1.0, 0x0, 0, 0}, {1.0, 0x880 & 0x800, 0, 0}, false},
      {"status 0x200", 0, 0, {1.0, 0x200, 0, 0}, {1.0, 0x0, 0, 0}, true},
      {"status 0x80", 0, 0, {1.0, 0x0, 0, 0}, {1.0, 0x80, 0, 0}, true},
      {"status bit 16", 0, 0, {1.0, 0x10000, 0, 0}, {1.0, 0x0, 0, 0}, true},
      {"status bit 25 outside mask", 0, 0, {1.0, 0x2000000, 0, 0}, {1.0, 0x0, 0, 0}, false},
      {"forced update", 0, 0, {1.0, 0x100, 0, 0}, {1.0, 0x100, 0, 0}, true},
      {"time alone is no change", 0, 0, {1.0, 0x0, 0, 99}, {1.0, 0x0, 0, 1}, false},
      {"release bit alone is no change", 0, 0, {1.0, 0x8000, 0, 0}, {1.0, 0x0, 0, 0}, false},
  };
  for (const differs_case& c : cases) {
    // Only type and precision are set on the signal; the two records compared are passed as
    // arguments and its own stay at their defaults.
    tm_sig s;
    s.sigtp = c.type;
    s.sigpr = c.precision;
    EXPECT_EQ(tm_sig::value_differs(&s, c.update, c.record), c.change) << c.name;
  }
}

// Both expected results start from the same raw input; full is not the outcome of a second pass
// over basic.
struct norm_case {
  uint32_t in;
  uint32_t basic;
  uint32_t full;
};

// For 0xD0 the basic rule lets 0x80 clear 0x40 and lets 0x10 add 0x20, giving 0xB0. The full rule
// then clears 0x80 because 0x20 is set, leaving 0x30. 0x40 alone survives both rules, as nothing
// in the status overrides it.
TEST(normalize_status, table_of_cases_gives_documented_bits) {
  const norm_case cases[] = {
      {0xC0, 0x80, 0x80},    // invalid hides not topical
      {0xD0, 0xB0, 0x30},    // hand-set becomes substituted; then neither invalid nor old
      {0x60, 0x60, 0x20},    // substituted and old: old cleared by the full rule
      {0x10, 0x30, 0x30},
      {0x40, 0x40, 0x40},
      {0x1C4, 0x184, 0x184}, // other bits untouched
  };
  for (const norm_case& c : cases) {
    muDS b{0.0, c.in, 0, 0};
    normalize_status_basic(b);
    EXPECT_EQ(b.status, c.basic) << std::hex << c.in;
    // Built again from the raw input, so normalize_status must reach its result without
    // normalize_status_basic having been called first.
    muDS f{0.0, c.in, 0, 0};
    normalize_status(f);
    EXPECT_EQ(f.status, c.full) << std::hex << c.in;
  }
}

// The value stays 3.0 although both updates bring 9.0. Status bits only accumulate, 0x10 to 0x90
// to 0x91, and the second update still adds its bit although its time of 50 is older and leaves
// 200 in place.
TEST(merge_quality, ors_status_and_takes_the_later_time_only) {
  muDS a{3.0, 0x10, 0, 100};
  merge_quality(a, muDS{9.0, 0x80, 0, 200});
  EXPECT_EQ(a.value, 3.0);
  EXPECT_EQ(a.status, 0x90u);
  EXPECT_EQ(a.time, 200);
  merge_quality(a, muDS{9.0, 0x1, 0, 50});
  EXPECT_EQ(a.status, 0x91u);
  EXPECT_EQ(a.time, 200);
}

// The starting 0x80 lies inside the mask of value_differs, so even a first value of 0.0 with
// status 0 counts as a change against a new signal.
TEST(tm_sig, new_signal_reads_0x880_with_program_start_time) {
  tm_sig s;
  EXPECT_EQ(s.current.value, 0.0);
  EXPECT_EQ(s.current.status, 0x880u);
  EXPECT_EQ(s.current.time, tm_program_start_ms());
  EXPECT_EQ(s.pending.status, 0x880u);
  EXPECT_EQ(s.reserve(), nullptr);
  EXPECT_FALSE(s.archived());
  EXPECT_EQ(s.unit(), nullptr);
  EXPECT_EQ(s.as_range(), nullptr);
}

TEST(tm_auto_sig, constructors_set_expression_archive_and_unit) {
  const std::string unit = "kV";
  tm_auto_sig a("A", "descr A", 1, &unit);
  EXPECT_EQ(a.expression_text(), "");
  EXPECT_FALSE(a.archived());
  ASSERT_NE(a.unit(), nullptr);
  EXPECT_EQ(*a.unit(), "kV");
  std::string t;
  a.text(t);
  EXPECT_EQ(t, "descr A");

  // Archived with an empty archive text is a valid state, so archived() has to be asked rather
  // than testing the text for emptiness.
  tm_auto_sig b("B", "d", 0, "x+1", true, 3, nullptr);
  EXPECT_EQ(b.expression_text(), "x+1");
  ASSERT_TRUE(b.archived());
  EXPECT_EQ(*b.archive(), "");
  EXPECT_EQ(b.gr, 3);
  EXPECT_EQ(b.unit(), nullptr);

  // A range signal takes unit and archiving from the signal it belongs to: r follows a, which is
  // not archived, and r2 follows b, which is. The unit is compared by address, so the signals
  // share the caller's string, which must outlive them.
  tm_auto_sig_range r("_AMv_B", "Верх.Ав. ", &a, 1);
  EXPECT_EQ(r.as_range(), &r);
  EXPECT_EQ(r.sigtp, 1);
  EXPECT_EQ(r.unit(), &unit);
  EXPECT_FALSE(r.archived());
  tm_auto_sig_range r2("_maxv_B", "", &b, 0);
  EXPECT_TRUE(r2.archived());
}

// One call queues the record twice, once in upds and once in digs. With no linked signal the upds
// entry has a null sig, which code walking that list has to expect.
TEST(push_dig_update, without_linked_signal_gives_value_item_without_signal) {
  tm_dig d;
  d.ident = "_x";
  d.current = muDS{4.0, 0x80, 0, 77};
  tm_upd_pack pack;
  push_dig_update(pack, &d);
  ASSERT_EQ(pack.upds.size(), 1u);
  ASSERT_EQ(pack.digs.size(), 1u);
  EXPECT_EQ(pack.upds.front().sig, nullptr);
  EXPECT_EQ(pack.upds.front().val.value, 4.0);
  EXPECT_EQ(pack.digs.front().dig, &d);
  EXPECT_EQ(pack.digs.front().val.time, 77);
}

TEST(limit_value_suffix, six_prefixes_in_level_order) {
  const char* expected[] = {"_maxv_", "_AMv_", "_WMv_", "_wmv_", "_amv_", "_minv_"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(limit_value_suffix(i), expected[i]);
  // An index just past the last level gives an empty string and not null; EXPECT_STREQ would fail
  // on a null pointer.
  EXPECT_STREQ(limit_value_suffix(6), "");
}

}  // namespace

namespace {

// Both records are stated after the call, so a row also proves which of the two apply_input left
// alone.
struct apply_case {
  const char* name;
  uint8_t sigcmd;
  bool dirty;
  muDS current;
  muDS pending;
  muDS input;
  tm_apply_result result;
  muDS current_after;
  muDS pending_after;
};

// One input item against a signal of type 0: which of the five outcomes, and the two records.
TEST(apply_input, table_of_cases_gives_documented_outcomes) {
  // The status of a new signal with a fixed time of 100 in place of the program start, so that
  // times can be compared exactly.
  const muDS c0{0.0, 0x880, 0, 100};
  // The comparison is made with pending, not current, and ignores time: an input of 1.0 at 900 is
  // dropped against a pending 1.0 at 200. A non-zero sigcmd or a 0x100 on either side lets an
  // equal input through. While dirty, an ordinary input at 300 waits behind a pending 200 and
  // changes neither record, whereas one at 200 replaces it. 0x400 skips pending and writes current
  // at once.
  const apply_case cases[] = {
      {"new signal takes its first value", 0, false, c0, c0, {1.0, 0x0, 0, 200},
       tm_apply_result::pending, c0, {1.0, 0x0, 0, 200}},
      {"second change with another time waits", 0, true, c0, {1.0, 0, 0, 200},
       {0.0, 0x0, 0, 300}, tm_apply_result::wait, c0, {1.0, 0, 0, 200}},
      {"second change with the same time is taken", 0, true, c0, {1.0, 0, 0, 200},
       {0.0, 0x0, 0, 200}, tm_apply_result::pending, c0, {0.0, 0, 0, 200}},
      {"equal to pending is dropped", 0, false, c0, {1.0, 0, 0, 200}, {1.0, 0x0, 0, 900},
       tm_apply_result::dropped, c0, {1.0, 0, 0, 200}},
      {"equal but forced passes", 0, false, c0, {1.0, 0, 0, 200}, {1.0, 0x100, 0, 900},
       tm_apply_result::pending, c0, {1.0, 0x100, 0, 900}},
      {"forced left in pending lets an equal input through", 0, false, c0, {1.0, 0x100, 0, 200},
       {1.0, 0x0, 0, 900}, tm_apply_result::pending, c0, {1.0, 0x0, 0, 900}},
      {"equal command passes", 1, false, c0, {1.0, 0, 0, 200}, {1.0, 0x0, 0, 900},
       tm_apply_result::pending, c0, {1.0, 0x0, 0, 900}},
      {"direct update goes to current", 0, false, c0, c0, {5.0, 0x400, 0, 250},
       tm_apply_result::direct, {5.0, 0x400, 0, 250}, c0},
      {"status change within the mask passes", 0, false, c0, {1.0, 0, 0, 200},
       {1.0, 0x80, 0, 900}, tm_apply_result::pending, c0, {1.0, 0x80, 0, 900}},
      {"status change outside the mask dropped", 0, false, c0, {1.0, 0, 0, 200},
       {1.0, 0x8, 0, 900}, tm_apply_result::dropped, c0, {1.0, 0, 0, 200}},
      // Time-only update: value and status of the input are ignored; the frozen value in the
      // pending record loses 0x200 and becomes current with the input's time.
      {"release update unfreezes", 0, false, {3.0, 0x200, 0, 100}, {7.0, 0x200, 0, 150},
       {99.0, 0x8000, 0, 400}, tm_apply_result::released, {7.0, 0x0, 0, 400},
       {7.0, 0x0, 0, 400}},
      {"release while dirty with the same time", 0, true, {3.0, 0x0, 0, 100},
       {7.0, 0x0, 0, 400}, {0.0, 0x8000, 0, 400}, tm_apply_result::released, {7.0, 0x0, 0, 400},
       {7.0, 0x0, 0, 400}},
  };
  for (const apply_case& c : cases) {
    // A new signal for each case, because apply_input changes both records in place; sigtp keeps
    // its default, so values compare by integer part.
    tm_sig s;
    s.sigcmd = c.sigcmd;
    s.current = c.current;
    s.pending = c.pending;
    EXPECT_EQ(apply_input(s, c.input, c.dirty), c.result) << c.name;
    EXPECT_EQ(s.current.value, c.current_after.value) << c.name;
    EXPECT_EQ(s.current.status, c.current_after.status) << c.name;
    EXPECT_EQ(s.current.time, c.current_after.time) << c.name;
    EXPECT_EQ(s.pending.value, c.pending_after.value) << c.name;
    EXPECT_EQ(s.pending.status, c.pending_after.status) << c.name;
    EXPECT_EQ(s.pending.time, c.pending_after.time) << c.name;
  }
}

}  // namespace
