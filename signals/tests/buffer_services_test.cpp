// Load-time tables and small services of the buffer: state records, client description,
// archives, setters, classes, scripts, sources, validity tracking, link state, ownership.
#include <gtest/gtest.h>

#include "testkit/signal_doubles.h"
#include "signals/tm_buff.h"
#include "foundation/xq_exception_ref_init.h"

namespace {

// A buffer with one signal for each archive case: EV has an archive setting and the default type
// and is served by the events archive, TI has type 2 and is served by the measurements archive,
// and PLAIN has no archive setting, so neither archive is asked about it.
class services_fixture : public ::testing::Test {
protected:
  services_fixture() : buff(nullptr, false, true) {
    ev.ident = "EV";
    ev.set_archive(new std::string());
    ti.ident = "TI";
    ti.sigtp = 2;
    ti.set_archive(new std::string());
    plain.ident = "PLAIN";
    for (tm_sig* s : {&ev, &ti, &plain}) buff.add_signal(s);
  }

  tm_buff buff;
  tm_sig ev, ti, plain;
};

TEST_F(services_fixture, new_buffer_is_stopped_in_work_mode_with_its_flags) {
  // Built with the two flags the other way round from the fixture's buffer, so mixing them up in
  // the constructor would show.
  tm_buff check(nullptr, true, false);
  EXPECT_TRUE(check.is_stopped());
  EXPECT_TRUE(check.check_mode());
  EXPECT_FALSE(check.volatile_log());
  EXPECT_TRUE(buff.volatile_log());
  EXPECT_EQ(buff.mode, 0);
  // Both states read -1 until they are set for the first time.
  EXPECT_EQ(buff.link_state(), -1);
  EXPECT_EQ(buff.res_state(), -1);
  EXPECT_FALSE(buff.first_cycle_done());
  std::string out = "keep";
  // A query without an answer returns false and leaves the output text as it was.
  EXPECT_FALSE(buff.text_query("x", out));
  EXPECT_EQ(out, "keep");
}

// The limit is inclusive: 100 characters pass, 101 throw. The refused dig is not registered, so
// the count stays at 1.
TEST_F(services_fixture, dig_identifier_of_100_characters_is_accepted_101_refused) {
  tm_dig ok, too_long;
  ok.ident = std::string(100, 'd');
  ok.current = muDS{1.0, 0x80, 0, 5};
  EXPECT_EQ(buff.add_dig_item(&ok), 1);
  // Adding a dig copies its current record into published, here status 0x80 and time 5.
  EXPECT_EQ(ok.published.status, 0x80u);
  EXPECT_EQ(ok.published.time, 5);
  too_long.ident = std::string(101, 'd');
  try {
    buff.add_dig_item(&too_long);
    FAIL() << "no exception";
  } catch (const xq_exception_ref_init& e) {
    EXPECT_EQ(e.message(), "Max dig ID size 100:\r\n " + too_long.ident + ".");
  }
  EXPECT_EQ(buff.dig_count(), 1);
}

TEST_F(services_fixture, second_dig_with_same_identifier_keeps_the_first) {
  tm_dig first, second;
  first.ident = second.ident = "_x";
  EXPECT_EQ(buff.add_dig_item(&first), 1);
  // The answer is the number of digs added, 0 for a taken identifier. The table keeps pointing to
  // the first object.
  EXPECT_EQ(buff.add_dig_item(&second), 0);
  EXPECT_EQ(buff.digs().at("_x"), &first);
  EXPECT_EQ(buff.dig_count(), 1);
}

TEST_F(services_fixture, client_description_is_a_json_array) {
  // Closing puts the end to the array, so every case needs a buffer of its own. With no parts
  // added the result is still a valid empty array.
  buff.close_client_json();
  EXPECT_EQ(buff.client_json(), "[]");
  tm_buff one(nullptr, false, false);
  one.add_client_json("{\"a\":1}");
  one.close_client_json();
  EXPECT_EQ(one.client_json(), "[{\"a\":1}]");
  tm_buff two(nullptr, false, false);
  // The parts are joined with a comma and inserted as they are; x and y are not JSON, so the
  // caller must pass finished JSON text.
  two.add_client_json("x");
  two.add_client_json("y");
  two.close_client_json();
  EXPECT_EQ(two.client_json(), "[x,y]");
}

TEST_F(services_fixture, archive_reads_go_to_the_archive_of_the_signal_type) {
  auto* events = new tm_test::fake_archive();
  auto* measures = new tm_test::fake_archive();
  // The events archive is passed in two places; calls made through either one add to the same
  // counter.
  buff.install_archives(events, events, measures);
  muDS out;
  EXPECT_EQ(buff.archive_last_value(&plain, 100, out), 0);
  EXPECT_EQ(buff.archive_first_value(&plain, 100, out), 0);
  // PLAIN has no archive setting, so the answer 0 comes without asking either archive.
  EXPECT_EQ(events->calls + measures->calls, 0);
  EXPECT_EQ(buff.archive_last_value(&ev, 100, out), 1);
  // The double answers one unit before the requested time for the last value and one after it for
  // the first, so 99 and 101 show which read was made.
  EXPECT_EQ(out.time, 99);
  EXPECT_EQ(events->calls, 1);
  EXPECT_EQ(buff.archive_first_value(&ti, 100, out), 1);
  EXPECT_EQ(out.time, 101);
  EXPECT_EQ(measures->calls, 1);
  EXPECT_EQ(buff.archive_last_value_by_name("none", 100, out), 0);
  EXPECT_EQ(buff.archive_last_value_by_name("TI", 100, out), 1);
  // The unknown name reached no archive: the counter rose from 1 to 2 through the TI read alone.
  EXPECT_EQ(measures->calls, 2);
}

TEST_F(services_fixture, range_read_answers_2_0_or_the_archive_result) {
  auto* events = new tm_test::fake_archive();
  buff.install_archives(events, events, nullptr);
  tm_range_request none;
  none.name = "none";
  // 2 means that the name is unknown, and sig stays null. A known signal has sig filled in even
  // when the answer is 0 because there is nothing to read from.
  EXPECT_EQ(buff.read_archive_range(none), 2);
  EXPECT_EQ(none.sig, nullptr);
  tm_range_request p;
  p.name = "PLAIN";
  EXPECT_EQ(buff.read_archive_range(p), 0);
  EXPECT_EQ(p.sig, &plain);
  tm_range_request e;
  e.name = "EV";
  e.start = 7;
  EXPECT_EQ(buff.read_archive_range(e), 1);
  EXPECT_EQ(e.sig, &ev);
  ASSERT_EQ(e.values.size(), 1u);
  EXPECT_EQ(e.values.front().time, 7);
  // The measurements archive is missing.
  tm_range_request t;
  t.name = "TI";
  EXPECT_EQ(buff.read_archive_range(t), 0);
}

TEST_F(services_fixture, archive_files_copies_and_stop) {
  int deleted = 0;
  auto* events = new tm_test::fake_archive(&deleted);
  auto* measures = new tm_test::fake_archive(&deleted);
  events->stopped = measures->stopped = false;
  measures->name = "m.sqlite";
  buff.install_archives(events, events, measures);
  std::list<std::string> files;
  buff.list_ts_archive_files(files);
  // Both calls append to the same list, so the events file stays in front of the measurements
  // file.
  buff.list_ti_archive_files(files);
  EXPECT_EQ(files, (std::list<std::string>{"a.sqlite", "m.sqlite"}));
  EXPECT_EQ(buff.copy_ti_archive_file("s", "t", nullptr), "");
  EXPECT_EQ(measures->copied, "s>t");
  buff.stop_archives();
  EXPECT_TRUE(events->is_stopped());
  EXPECT_TRUE(measures->is_stopped());
  // Installing new archives deletes the old ones. The events archive sits in two places but is
  // deleted once, which makes 2 deletions and not 3.
  buff.install_archives(nullptr, nullptr, nullptr);
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(buff.copy_ts_archive_file("s", "t", nullptr), "no archive");
}

TEST_F(services_fixture, cvit_refill_counts_only_answers_of_the_archive) {
  auto* events = new tm_test::fake_archive();
  buff.install_archives(events, events, nullptr);
  tm_queue::t_cvit entry;
  entry.version = 4;
  buff.cvit_refill("ivan", entry);
  ASSERT_TRUE(entry.text);
  EXPECT_EQ(*entry.text, "[[\"ivan\",1]]");
  // An answer from the archive raises the version from 4 to 5. The closed archive below clears the
  // text but leaves the version at 5.
  EXPECT_EQ(entry.version, 5);
  events->open = false;
  buff.cvit_refill("ivan", entry);
  EXPECT_EQ(*entry.text, "");
  EXPECT_EQ(entry.version, 5);
}

TEST_F(services_fixture, setter_entry_is_taken_out_by_signal_and_time) {
  buff.record_setter(&ev, 100, "ivan");
  buff.record_setter(&ev, 200, "petr");
  std::string user;
  // The time must match exactly: 150 lies between the two entries and finds neither. The signal
  // must match too, as the next line shows with TI.
  EXPECT_FALSE(buff.take_setter(&ev, 150, user));
  EXPECT_FALSE(buff.take_setter(&ti, 100, user));
  EXPECT_TRUE(buff.take_setter(&ev, 200, user));
  EXPECT_EQ(user, "petr");
  // Taking an entry removes it, so the same time finds nothing the second time, while the entry
  // for 100 is still there.
  EXPECT_FALSE(buff.take_setter(&ev, 200, user));
  EXPECT_TRUE(buff.take_setter(&ev, 100, user));
  EXPECT_EQ(user, "ivan");
}

TEST_F(services_fixture, built_in_limit_classes_are_replaced_by_configured_ones) {
  buff.make_limit_classes();
  buff.make_limit_classes();  // a second call makes nothing
  tm_sig_class* am = buff.find_class("_AM");
  ASSERT_NE(am, nullptr);
  EXPECT_EQ(am->tp, "Верхний аварийный предел");
  EXPECT_EQ(am->v0, "возврат");
  EXPECT_EQ(am->v1, "ВЫХОД");
  EXPECT_EQ(buff.find_class("_max")->tp, "МАКСИМУМ");
  // Fills the table behind limit_class from the class names; index 1 is _AM.
  buff.resolve_limit_classes();
  EXPECT_EQ(buff.limit_class(1), am);
  // Created with the built-in class and entered among the limit state signals, so that the
  // replacement below has a user of the old class to switch over.
  auto* state = new tm_auto_sig("_AM_X", "", 0, "x", false, 2, am);
  buff.limit_state_sigs().push_back(state);

  tm_sig_class configured;
  configured.id = "_AM";
  // Accepted although the name exists, because its holder is a built-in class. The name table, the
  // limit table and the state signals must all move to the new class, or some would go on using
  // the old one.
  EXPECT_TRUE(buff.register_class("_AM", &configured));
  EXPECT_EQ(buff.find_class("_AM"), &configured);
  EXPECT_EQ(state->sclass(), &configured);
  EXPECT_EQ(buff.limit_class(1), &configured);
  // Now the name is taken by a configured class: a duplicate.
  tm_sig_class again;
  EXPECT_FALSE(buff.register_class("_AM", &again));
  tm_sig_class own;
  EXPECT_TRUE(buff.register_class("mine", &own));
  EXPECT_FALSE(buff.register_class("mine", &again));
}

TEST_F(services_fixture, script_sources_and_user_scripts) {
  EXPECT_TRUE(buff.add_script_source("s1", 17));
  // The first id stays, as the lookup of 17 shows. An unknown name gives 0, so 0 cannot serve as
  // the id of a real source.
  EXPECT_FALSE(buff.add_script_source("s1", 18));
  EXPECT_EQ(buff.script_source_id("s1"), 17);
  EXPECT_EQ(buff.script_source_id("s2"), 0);
  tm_test::plain_component a, b;
  buff.add_user_script(&a);
  EXPECT_TRUE(buff.has_ref(&a));
  EXPECT_FALSE(buff.has_ref(&b));
}

TEST_F(services_fixture, claim_source_binds_once_unless_several_sources_are_allowed) {
  tm_test::plain_component first, second;
  // Null means that the claim went through; otherwise the answer is the present holder. A repeated
  // claim by the holder returns the holder itself, so a caller must compare before treating a
  // non-null answer as a conflict.
  EXPECT_EQ(buff.claim_source(&ev, &first), nullptr);
  EXPECT_EQ(buff.claim_source(&ev, &second), &first);
  EXPECT_EQ(buff.claim_source(&ev, &first), &first);
  struct msrc_sig : tm_sig {
    // Reports just the several-sources flag. A signal with it is not bound to its first claimant,
    // so both claims get null.
    bool has_flag(uint32_t mask) const override { return (mask & sig_flag_msrc) != 0; }
  } shared;
  EXPECT_EQ(buff.claim_source(&shared, &first), nullptr);
  EXPECT_EQ(buff.claim_source(&shared, &second), nullptr);
  buff.clear_sources();
  EXPECT_EQ(buff.claim_source(&ev, &second), nullptr);
}

TEST_F(services_fixture, used_signal_needs_a_news_link_or_a_dependant) {
  int sub = 0;
  EXPECT_EQ(buff.used_signal(&ev), nullptr);
  buff.add_news_link(&ev, &sub);
  EXPECT_EQ(buff.used_signal(&ev), &ev);
  // The key is the signal being used and the value its dependant: ti becomes used through plain,
  // while plain itself stays unused.
  buff.used_by().emplace(&ti, &plain);
  EXPECT_EQ(buff.used_signal(&ti), &ti);
  EXPECT_EQ(buff.used_signal(&plain), nullptr);
}

TEST_F(services_fixture, signals_by_identifier_and_group) {
  tm_sig dup;
  dup.ident = "EV";
  // Refused because EV is taken; the lookup still gives the first signal.
  EXPECT_FALSE(buff.add_signal(&dup));
  EXPECT_EQ(buff.find_sig("EV"), &ev);
  EXPECT_EQ(buff.find_sig("none"), nullptr);
  tm_sig g3;
  g3.ident = "G3";
  g3.gr = 3;
  buff.add_signal(&g3);
  ASSERT_EQ(buff.group_signals(3).size(), 1u);
  EXPECT_EQ(buff.group_signals(3)[0], &g3);
  // An unknown group gives an empty result rather than an error.
  EXPECT_TRUE(buff.group_signals(7).empty());
}

TEST_F(services_fixture, validity_tracking_enters_and_leaves_the_lost_link_map) {
  tm_test::validity_double tracked, untracked;
  // With the answer 0 the object is still asked once, but it is not entered in the lost link map.
  untracked.track_answer = 0;
  buff.track_failed(false, &untracked);
  EXPECT_EQ(untracked.track_calls, 1);
  EXPECT_TRUE(buff.lost_links().empty());
  buff.track_failed(false, &tracked);
  ASSERT_EQ(buff.lost_links().count(&tracked), 1u);
  // The first argument tells whether the object is valid: false may enter it in the map, true
  // takes it out.
  buff.track_failed(true, &tracked);
  EXPECT_EQ(buff.lost_links().count(&tracked), 0u);
}

TEST_F(services_fixture, link_state_stopping_and_grace_time) {
  buff.set_link_state(2);
  buff.set_res_state(1);
  EXPECT_EQ(buff.link_state(), 2);
  EXPECT_EQ(buff.res_state(), 1);
  EXPECT_FALSE(buff.is_stopping());
  buff.set_stopping(true);
  EXPECT_TRUE(buff.is_stopping());
  buff.raise_grace_time(15);
  buff.raise_grace_time(10);
  // The grace time can only be raised: after 15, the call with 10 changes nothing.
  EXPECT_EQ(buff.grace_time(), 15);
}

TEST(tm_buff_ownership, components_are_deleted_last_and_archives_stopped_first) {
  // Both counters are declared outside the block, since the objects are gone once the buffer is
  // destroyed and only the counters can still be read.
  int deleted = 0;
  int archives_deleted = 0;
  tm_test::fake_archive* events = new tm_test::fake_archive(&archives_deleted);
  {
    tm_buff buff(nullptr, false, false);
    buff.add_component(new tm_test::counted_component(&deleted));
    buff.add_component(new tm_test::counted_component(&deleted));
    events->stopped = false;
    // The buffer now owns the archive. It is passed twice, yet the destructor must delete it once,
    // which the count of 1 checks.
    buff.install_archives(events, events, nullptr);
    EXPECT_EQ(buff.component_count(), 2u);
  }
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(archives_deleted, 1);
}

}  // namespace

namespace {

TEST(tm_buff_snapshot, archived_signals_with_values_by_archive_kind) {
  tm_buff buff(nullptr, false, false);
  tm_sig ev, ev_new, ti, plain;
  ev.ident = "A_EV";
  ev.set_archive(new std::string());
  ev.current = muDS{1.0, 0x0, 0, 10};
  // Has an archive setting but no received value, so it must stay out of the snapshot. Otherwise a
  // start value would be taken for a real one.
  ev_new.ident = "B_EV";  // still 0x880: nothing received yet
  ev_new.set_archive(new std::string());
  ti.ident = "C_TI";
  // Type 1 counts as a measurement here, as type 2 does in the fixture above.
  ti.sigtp = 1;
  ti.set_archive(new std::string());
  ti.current = muDS{2.0, 0x80, 0, 20};
  plain.ident = "D";
  plain.current = muDS{3.0, 0, 0, 30};
  for (tm_sig* s : {&ev, &ev_new, &ti, &plain}) buff.add_signal(s);
  tm_upd_list events, measures;
  buff.snapshot_archived(false, events);
  buff.snapshot_archived(true, measures);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.front().sig, &ev);
  ASSERT_EQ(measures.size(), 1u);
  EXPECT_EQ(measures.front().sig, &ti);
  // Status 0x80 does not keep a signal out of the snapshot, and it is passed on unchanged.
  EXPECT_EQ(measures.front().val.status, 0x80u);
}

}  // namespace
