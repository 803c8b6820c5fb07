// Station procedures: the controlling role's tasks (clock synchronisation, general and counter
// interrogation, parameters, commands with select and execute) in their order and timing, and
// the controlled role's answers (end of initialisation, interrogations, clock synchronisation,
// commands, spontaneous data cut to the frame limit).
//
// Every frame is a 104 APDU written by hand (control field 00 00 00 00; cause 2 octets, common
// address 2, object address 3); the clock starts at 2024-01-02 03:05:00.000 UTC and moves only
// when a test moves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/xq_time.h"
#include "iec60870/tests/engine_rig.h"

using namespace engine_rig;

namespace {

// The frames shared by the tests, which compare whole APDU strings. Octet 1 holds the length,
// octet 6 the type, octet 7 the object count, octets 8-9 the cause, 10-11 the common address,
// 12-14 the object address, and the element starts at octet 15. Here the element is the start time
// in CP56Time2a: two octets of milliseconds, then 05 minutes, hour 03, day 02, month 01 and year
// 18 hex, which is 24. A test that moves the clock before the synchronisation is sent cannot
// compare with this string.
const char k_sync_now[] = "68 14 00 00 00 00 67 01 06 00 01 00 00 00 00 00 00 05 03 02 01 18";
const char k_gi_act[] = "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14";
const char k_gi_con[] = "68 0E 00 00 00 00 64 01 07 00 01 00 00 00 00 14";
const char k_gi_term[] = "68 0E 00 00 00 00 64 01 0A 00 01 00 00 00 00 14";
const char k_ci_act[] = "68 0E 00 00 00 00 65 01 06 00 01 00 00 00 00 05";
const char k_eoi_1[] = "68 0E 00 00 00 00 46 01 04 00 01 00 00 00 00 00";
// The three select frames differ in the cause: 06 activation, 07 confirmation, 47 the same
// confirmation with the negative bit 40 hex set. D0 07 00 is object 2000, low octet first. The
// last octet 81 is the select bit 80 plus state ON; the execute frame carries 01 instead.
const char k_select_on[] = "68 0E 00 00 00 00 2D 01 06 00 01 00 D0 07 00 81";
const char k_select_con[] = "68 0E 00 00 00 00 2D 01 07 00 01 00 D0 07 00 81";
const char k_select_neg[] = "68 0E 00 00 00 00 2D 01 47 00 01 00 D0 07 00 81";
const char k_execute_on[] = "68 0E 00 00 00 00 2D 01 06 00 01 00 D0 07 00 01";

using frames = std::vector<std::string>;

// Takes the low octet first, so "FF FF" gives 65535 and "02 00" gives 2. at() throws on a frame
// shorter than 12 octets, so an empty string must not be passed.
uint16_t ca_of(const std::string& apdu) {
  const std::vector<uint8_t> b = tm_test::hex(apdu);
  return static_cast<uint16_t>(b.at(10) | (b.at(11) << 8));
}

// A single command ON for object 2000 of common address 1.
iec_cmd_item single_on(uint8_t select, double value = 1.0) {
  // The select argument decides whether the controlling role starts with a select (1) or sends the
  // execute directly (0). The value is a double although the element has one state bit; the select
  // tests also pass 5.0 and still expect ON.
  iec_cmd_item c;
  c.kind = iec_cmd_kind::single;
  c.value = value;
  c.ioa = 2000;
  c.asdu = 1;
  c.select = select;
  return c;
}

// The expected frames show how kind maps to the type sent: 1 gives single points (01, or 02 and 1E
// with time), 6 gives floats (0D) and 7 gives counters (0F). A non-zero sq asks for a sequence
// with one leading object address.
iec_out_group group(uint8_t kind, std::vector<std::pair<uint32_t, double>> values,
                    uint8_t time_tag = 0, uint8_t sq = 0) {
  iec_out_group g;
  g.kind = kind;
  g.time_tag = time_tag;
  g.sq = sq;
  // Cause 3 is spontaneous. The same groups also serve as interrogation data, and there the
  // expected frames carry cause 20 or 37, so this value does not decide the cause of an answer.
  g.cause = 3;
  for (const auto& v : values) {
    iec_value_item item;
    item.ioa = v.first;
    item.value.value = v.second;
    // 5 s 678 ms is 5678, or 162E hex, hence the octets 2E 16 04 in the expected time tags. The
    // time lies before the start of the test clock, so a tag taken from the clock by mistake would
    // show.
    item.value.time = xqKIT::xq_ms_build(2024, 1, 2, 3, 4, 5, 678);
    g.values.push_back(item);
  }
  return g;
}

// ---- Controlling role ----------------------------------------------------------------------

TEST(station_procedures, a_fresh_connection_synchronises_then_interrogates_then_counts) {
  rig r;
  // With -1 the synchronisation and the general interrogation run once after the start, so the
  // later calls have nothing of theirs to repeat.
  r.params.sync_period = -1;
  xqtm_ASDU_par::in_asdu& st = r.poll(1);
  st.gi_period = -1;
  st.ci_period = 60;
  test_engine& e = r.start();
  EXPECT_EQ(e.next_apdu(), k_sync_now);
  EXPECT_EQ(e.next_apdu(), k_gi_act);
  // No counter interrogation while the general one runs.
  EXPECT_EQ(e.next_apdu(), "");
  // The confirmation alone does not end the interrogation. The termination, cause 0A, does, and
  // the counter interrogation then follows at the next call.
  e.feed_apdu(k_gi_con);
  e.feed_apdu(k_gi_term);
  EXPECT_EQ(e.next_apdu(), k_ci_act);
  // Each ran once; the synchronisation "once after start" is not repeated.
  EXPECT_TRUE(e.drain(4).empty());
  EXPECT_EQ(r.lines()[1],
            " | MES | <== <103> SQ=0,ОБ=1,ASDU=1,ПР=6(активация) Синхронизация часов "
            "[CP56=2024.01.02 03:05:00.000] 0");
}

TEST(station_procedures, a_station_waiting_for_its_initialisation_is_not_served_until_type_70) {
  rig r;
  xqtm_ASDU_par::in_asdu& st = r.poll(1);
  st.gi_period = -1;
  st.wait_init = 1;
  // The command is queued before the start, so work is ready all along and the silence below comes
  // from the waiting state alone.
  r.in.commands.push_back(single_on(0));
  test_engine& e = r.start();
  EXPECT_TRUE(e.drain(3).empty());
  EXPECT_EQ(r.in.asks, 0);  // no command poll either
  e.feed_apdu(k_eoi_1);
  // The station is released by type 70, and its interrogation goes out ahead of the command that
  // is still queued.
  EXPECT_EQ(e.next_apdu(), k_gi_act);
}

TEST(station_procedures, two_polled_stations_are_served_in_turn) {
  rig r;
  r.poll(1).gi_period = 60;
  r.poll(2).gi_period = 60;
  test_engine& e = r.start();
  EXPECT_EQ(e.next_apdu(), k_gi_act);
  EXPECT_EQ(e.next_apdu(), "68 0E 00 00 00 00 64 01 06 00 02 00 00 00 00 14");
  // Both interrogations are open and the clock stands still, so neither station has anything due.
  EXPECT_EQ(e.next_apdu(), "");
}

TEST(station_procedures, interrogation_due_base_follows_the_alignment) {
  // The wall clock stands 20 s after a whole minute; period 60 s.
  struct row {
    uint8_t alignment;
    int64_t first_ms;   // after the start
    int64_t second_ms;  // after the start
  };
  // The start is at 03:05:20. Alignment 0 counts from the start: at once, then after 60 s.
  // Alignment 1 also begins at once but continues on the whole minute, 03:06:00, which is 40 s
  // later. Alignment 2 waits for that minute even the first time and repeats at 03:07:00, 100 s
  // after the start.
  const std::vector<row> rows = {{0, 0, 60000}, {1, 0, 40000}, {2, 40000, 100000}};
  for (const row& c : rows) {
    SCOPED_TRACE("alignment " + std::to_string(c.alignment));
    rig r;
    // The clock has to move before start(), because the due times are counted from the moment the
    // engine starts.
    r.clock.advance_ms(20000);
    xqtm_ASDU_par::in_asdu& st = r.poll(1);
    st.gi_period = 60;
    st.alignment = c.alignment;
    test_engine& e = r.start();
    int64_t at = 0;
    for (int64_t due : {c.first_ms, c.second_ms}) {
      if (due > at) {
        // Stops 1 ms short of the due time, then takes the last step. For a first due time of
        // 40000 the clock moves 39999, where nothing may be sent, and then 1.
        r.clock.advance_ms(due - 1 - at);
        EXPECT_EQ(e.next_apdu(), "") << "1 ms before " << due;
        r.clock.advance_ms(1);
        at = due;
      }
      EXPECT_EQ(e.next_apdu(), k_gi_act) << "at " << due;
      // Closes the interrogation. One left open is repeated after 10 s of silence, which could
      // fill the call 1 ms before the next due time.
      e.feed_apdu(k_gi_term);
    }
  }
}

TEST(station_procedures, an_unterminated_interrogation_restarts_10_s_after_its_last_answer) {
  struct row {
    bool answer_at_8s;
    frames at_10s, at_18s;
  };
  // The silent station is asked again at 10 s, and at 18 s that repeat is only 8 s old, so nothing
  // is sent. With an answer at 8 s the limit moves to 18 s: nothing at 10 s, the repeat at 18 s.
  const std::vector<row> rows = {{false, {k_gi_act}, {}}, {true, {}, {k_gi_act}}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.answer_at_8s ? "answer at 8 s" : "silent station");
    rig r;
    r.poll(1).gi_period = 0;
    test_engine& e = r.start();
    EXPECT_EQ(e.next_apdu(), k_gi_act);
    r.clock.advance_ms(8000);
    // A single point with cause 14 hex, 20, which marks it as interrogation data. It is neither a
    // confirmation nor a termination, so a data frame is enough to restart the 10 s.
    if (c.answer_at_8s) e.feed_apdu("68 0E 00 00 00 00 01 01 14 00 01 00 0A 00 00 01");
    r.clock.advance_ms(1999);
    EXPECT_TRUE(e.drain(2).empty());
    r.clock.advance_ms(1);
    EXPECT_EQ(e.drain(2), c.at_10s);
    r.clock.advance_ms(8000);
    EXPECT_EQ(e.drain(2), c.at_18s);
  }
}

TEST(station_procedures, parameters_are_loaded_while_no_interrogation_runs) {
  rig r;
  xqtm_ASDU_par::in_par once;
  once.type = 110;
  once.ioa = 5000;
  once.value = 123.0f;
  once.qpm = 1;
  once.period = 0;
  xqtm_ASDU_par::in_par periodic;
  periodic.type = 112;
  periodic.ioa = 5001;
  periodic.value = 2.5f;
  periodic.qpm = 1;
  // This period is in nanoseconds, unlike gi_period below, which is in seconds.
  periodic.period = 30000000000;  // 30 s
  xqtm_ASDU_par::in_asdu& st = r.poll(1);
  st.gi_period = 60;
  // The station gets the addresses of these two locals, so they must stay alive for as long as the
  // engine is called.
  st.pars = {&once, &periodic};
  test_engine& e = r.start();
  // 88 13 is object 5000 and 7B 00 the value 123 as a 16-bit integer. In the next frame 00 00 20
  // 40 is 2.5 as a 32-bit float, low octet first. The final 01 is qpm in both.
  const std::string p110 = "68 10 00 00 00 00 6E 01 06 00 01 00 88 13 00 7B 00 01";
  const std::string p112 = "68 12 00 00 00 00 70 01 06 00 01 00 89 13 00 00 00 20 40 01";
  EXPECT_EQ(e.next_apdu(), k_gi_act);
  // The parameters are due from the start but are held back until the interrogation has
  // terminated.
  EXPECT_EQ(e.next_apdu(), "");
  e.feed_apdu(k_gi_term);
  EXPECT_EQ(e.drain(4), (frames{p110, p112}));
  r.clock.advance_ms(30000);
  // The parameter with period 0 is not sent again. The interrogation, at 60 s, is not due yet, so
  // the periodic parameter stands alone.
  EXPECT_EQ(e.drain(4), frames{p112});
}

TEST(station_procedures, a_confirmed_select_is_followed_by_its_execute) {
  struct row {
    const char* what;
    double value;
    frames answers;
    frames expected;
  };
  // For 5.0 the select goes out as 81 and its confirmation brings back ON. Comparing the raw
  // values 5 and 1 would find no match and the execute would never follow. A negative confirmation
  // ends the selection, so the positive one after it in the last row finds nothing to execute.
  const std::vector<row> rows = {
      {"positive", 1.0, {k_select_con}, {k_execute_on}},
      // The value compares as the command element carries it.
      {"positive, value 5", 5.0, {k_select_con}, {k_execute_on}},
      {"negative", 1.0, {k_select_neg}, {}},
      {"negative, then positive", 1.0, {k_select_neg, k_select_con}, {}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    rig r;
    r.poll(1);
    r.in.commands.push_back(single_on(1, c.value));
    test_engine& e = r.start();
    EXPECT_EQ(e.next_apdu(), k_select_on);
    // Taken after the select was sent, so the check below counts just the requests made while the
    // confirmation is handled.
    const int asks = r.in.asks;
    for (const std::string& a : c.answers) e.feed_apdu(a);
    EXPECT_EQ(e.drain(3), c.expected);
    EXPECT_EQ(r.in.asks, asks);  // within the 2-s pause the data set is not asked
  }
}

TEST(station_procedures, a_selection_never_confirmed_is_forgotten_after_60_s) {
  struct row {
    int64_t wait_ms;
    frames expected;
  };
  for (const row& c : std::vector<row>{{59000, {k_execute_on}}, {60001, {}}}) {
    SCOPED_TRACE(c.wait_ms);
    rig r;
    r.poll(1);
    r.in.commands.push_back(single_on(1));
    test_engine& e = r.start();
    EXPECT_EQ(e.next_apdu(), k_select_on);
    r.clock.advance_ms(c.wait_ms);
    // The 2-s pause is over by now, and the empty result shows that the select is not repeated.
    // The confirmation then comes either inside the 60 s, at 59000 ms, or just past them, at 60001
    // ms.
    EXPECT_EQ(e.next_apdu(), "");
    e.feed_apdu(k_select_con);
    EXPECT_EQ(e.drain(2), c.expected);
  }
}

TEST(station_procedures, the_command_poll_pauses_2_s_unless_a_command_terminates) {
  rig r;
  r.poll(1);
  r.in.commands.push_back(single_on(0));
  test_engine& e = r.start();
  EXPECT_EQ(e.next_apdu(), k_execute_on);
  EXPECT_EQ(r.in.asks, 1);
  EXPECT_EQ(e.next_apdu(), "");
  EXPECT_EQ(r.in.asks, 1);
  // Cause 0A terminates the command. The clock has not moved, so the second request to the data
  // set can only come from this frame ending the pause.
  e.feed_apdu("68 0E 00 00 00 00 2D 01 0A 00 01 00 D0 07 00 01");
  EXPECT_EQ(e.next_apdu(), "");
  EXPECT_EQ(r.in.asks, 2);
  // Without commands the data set is asked at every call.
  EXPECT_EQ(e.next_apdu(), "");
  EXPECT_EQ(r.in.asks, 3);
}

TEST(station_procedures, a_deactivation_is_confirmed_as_execute_with_cause_9) {
  rig r;
  r.poll(1);
  r.in.commands.push_back(single_on(0));
  test_engine& e = r.start();
  EXPECT_EQ(e.next_apdu(), k_execute_on);
  EXPECT_EQ(r.in.asks, 1);
  // Cause 08 is a deactivation, and its element 81 has the select bit set. The reply carries cause
  // 09 and element 01, with the select bit cleared.
  e.feed_apdu("68 0E 00 00 00 00 2D 01 08 00 01 00 D0 07 00 81");
  EXPECT_EQ(e.next_apdu(), "68 0E 00 00 00 00 2D 01 09 00 01 00 D0 07 00 01");
  EXPECT_EQ(r.in.asks, 2);  // the command pause was cancelled
}

// ---- Controlled role -----------------------------------------------------------------------

TEST(station_procedures, end_of_initialisation_goes_out_for_every_served_address_first) {
  rig r;
  r.serve(1);
  r.serve(2);
  test_engine& e = r.start();
  EXPECT_EQ(e.next_apdu(), k_eoi_1);
  EXPECT_EQ(e.next_apdu(), "68 0E 00 00 00 00 46 01 04 00 02 00 00 00 00 00");
  // The data set is not asked for spontaneous data while an end of initialisation is still to be
  // sent.
  EXPECT_EQ(r.out.spontaneous_calls, 0);
  EXPECT_TRUE(e.drain(4).empty());
  EXPECT_GT(r.out.spontaneous_calls, 0);
  EXPECT_EQ(r.out.last_client, "centre");
  EXPECT_TRUE(e.no_more_data());
}

TEST(station_procedures, an_interrogation_is_confirmed_answered_and_terminated_per_address) {
  struct row {
    std::string activation;
    std::vector<uint16_t> answering;
  };
  // FF FF is the broadcast address, which both served stations answer under their own addresses.
  // In the second row address 1 must stay silent.
  const std::vector<row> rows = {
      {"68 0E 00 00 00 00 64 01 06 00 FF FF 00 00 00 14", {1, 2}},
      {"68 0E 00 00 00 00 64 01 06 00 02 00 00 00 00 14", {2}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.activation);
    rig r;
    r.serve(1);
    r.serve(2);
    for (uint16_t ca : {1, 2}) r.out.data[ca] = {group(1, {{1, 1.0}, {2, 0.0}})};
    test_engine& e = r.start();
    // Clears the initialisation frames first, since they would otherwise be mixed into the answers
    // sorted by address below.
    EXPECT_EQ(e.drain(2).size(), 2u);  // the ends of initialisation
    e.feed_apdu(c.activation);
    const frames sent = e.drain(16);
    for (uint16_t ca : {1, 2}) {
      const bool answers =
          std::find(c.answering.begin(), c.answering.end(), ca) != c.answering.end();
      const std::string a = ca == 1 ? "01" : "02";
      frames expected;
      if (answers)
        expected = {"68 0E 00 00 00 00 64 01 07 00 " + a + " 00 00 00 00 14",
                    "68 12 00 00 00 00 01 02 14 00 " + a + " 00 01 00 00 01 02 00 00 00",
                    "68 0E 00 00 00 00 64 01 0A 00 " + a + " 00 00 00 00 14"};
      // The frames are picked out by address, so the order is checked within one station and not
      // between the two.
      frames got;
      for (const std::string& f : sent)
        if (ca_of(f) == ca) got.push_back(f);
      EXPECT_EQ(got, expected) << "address " << ca;
    }
    // The data set gets one request per answering address, in ascending order, with cause 20. A
    // broadcast is therefore split before it reaches the data set.
    ASSERT_EQ(r.out.requests.size(), c.answering.size());
    for (size_t i = 0; i < c.answering.size(); ++i) {
      EXPECT_EQ(r.out.requests[i].asdu, c.answering[i]);
      EXPECT_EQ(r.out.requests[i].identity, nullptr);
      EXPECT_EQ(r.out.requests[i].cause, 20);
    }
  }
}

TEST(station_procedures, the_first_pass_serves_an_interrogation_before_spontaneous_data) {
  rig r;
  r.serve(1);
  r.out.data[1] = {group(1, {{1, 1.0}})};
  r.out.spontaneous_groups.push_back({1, group(1, {{100, 1.0}})});
  test_engine& e = r.start();
  // The interrogation arrives before anything has been sent, so it competes with the end of
  // initialisation and with the waiting spontaneous value.
  e.feed_apdu(k_gi_act);
  const frames sent = e.drain(10);
  ASSERT_GE(sent.size(), 5u);
  // The confirmation goes ahead of the spontaneous value (object 64 hex, 100), which in turn goes
  // ahead of the interrogated data with cause 14 hex. The termination comes last, after the data
  // it closes.
  EXPECT_EQ(sent[0], k_eoi_1);
  EXPECT_EQ(sent[1], k_gi_con);
  EXPECT_EQ(sent[2], "68 0E 00 00 00 00 01 01 03 00 01 00 64 00 00 01");
  EXPECT_EQ(sent[3], "68 0E 00 00 00 00 01 01 14 00 01 00 01 00 00 01");
  EXPECT_EQ(sent[4], k_gi_term);
}

TEST(station_procedures, the_next_address_is_requested_only_when_the_data_before_are_sent) {
  rig r;
  r.serve(1);
  r.serve(2);
  std::vector<std::pair<uint32_t, double>> many;
  for (uint32_t i = 0; i < 60; ++i) many.push_back({i, 1.0});
  // Each element takes 5 octets, so 60 floats do not fit into one frame and the answer of address
  // 1 is still unfinished after its first ASDU.
  r.out.data[1] = {group(6, many, 0, 1)};  // two ASDUs
  r.out.data[2] = {group(1, {{1, 1.0}})};
  test_engine& e = r.start();
  e.feed_apdu("68 0E 00 00 00 00 64 01 06 00 FF FF 00 00 00 14");
  std::string f;
  // Skips the initialisation and confirmation frames until the first float frame, type 13. The
  // test for an empty string must come first, because an empty frame has no octet 6 to read.
  for (int i = 0; i < 10 && (f.empty() || tm_test::hex(f)[6] != 13); ++i) f = e.next_apdu();
  ASSERT_EQ(ca_of(f), 1);
  EXPECT_EQ(r.out.requests.size(), 1u);
  // A call may return nothing between the two parts, so a few are allowed. The second part must
  // still come from the first request.
  for (int i = 0; i < 3; ++i) {
    f = e.next_apdu();
    if (!f.empty()) break;
  }
  EXPECT_EQ(tm_test::hex(f)[6], 13);
  EXPECT_EQ(ca_of(f), 1);
  EXPECT_EQ(r.out.requests.size(), 1u);
  const frames rest = e.drain(10);
  EXPECT_EQ(r.out.requests.size(), 2u);
  EXPECT_NE(std::find(rest.begin(), rest.end(),
                      "68 0E 00 00 00 00 01 01 14 00 02 00 01 00 00 01"),
            rest.end());
}

TEST(station_procedures, each_role_reads_and_writes_time_tags_in_its_own_zone) {
  struct row {
    const char* tz;
    int zone_in, zone_out;
  };
  // The last row sets the process itself to UTC+3, as the sign in a POSIX zone string is reversed.
  // The results must depend on zone_in and zone_out and not on the local zone.
  const std::vector<row> rows = {{"UTC", 3, 0}, {"UTC", 0, 3}, {"<+03>-3", 3, 3}};
  const int64_t tag = xqKIT::xq_ms_build(2024, 1, 2, 3, 4, 5, 678);
  const int64_t hour = 3600000;
  for (const row& c : rows) {
    SCOPED_TRACE(std::string(c.tz) + " in " + std::to_string(c.zone_in) + " out " +
                 std::to_string(c.zone_out));
    rig r;
    tm_test::tz_scope zone(c.tz);
    r.params.sync_period = -1;
    r.params.zone_in = c.zone_in;
    r.params.zone_out = c.zone_out;
    r.params.accept_sync = 1;
    r.params.cp56 = 1;
    // One connection carries both roles here: address 1 is polled and uses zone_in, address 2 is
    // served and uses zone_out.
    r.poll(1);
    r.serve(2);
    r.out.spontaneous_groups.push_back({2, group(1, {{100, 1.0}}, 1)});
    test_engine& e = r.start();
    // Received data in the input zone, a received synchronisation in the output zone.
    e.feed_apdu("68 15 00 00 00 00 1E 01 03 00 01 00 64 00 00 01 2E 16 04 03 02 01 18");
    e.feed_apdu("68 14 00 00 00 00 67 01 06 00 02 00 00 00 00 2E 16 04 03 02 01 18");
    ASSERT_EQ(r.in.calls.size(), 1u);
    // Internal times are UTC. A tag of 03:04:05.678 read in zone 3 becomes 00:04:05.678, three
    // hours less.
    EXPECT_EQ(r.in.calls[0].items[0].value.time, tag - c.zone_in * hour);
    EXPECT_EQ(r.out.clock_calls, std::vector<int64_t>{tag - c.zone_out * hour});
    // Sent synchronisation in the input zone, sent data in the output zone.
    const std::string in_hour = c.zone_in == 3 ? "06" : "03";
    const std::string out_hour = c.zone_out == 3 ? "06" : "03";
    const frames sent = e.drain(8);
    // The elements of the braced list must share one type for the loop to deduce it, hence the
    // explicit std::string around the plain literal. The frames are searched for, so their order
    // is left open.
    for (const std::string& expected :
         {"68 14 00 00 00 00 67 01 06 00 01 00 00 00 00 00 00 05 " + in_hour + " 02 01 18",
          std::string("68 14 00 00 00 00 67 01 07 00 02 00 00 00 00 2E 16 04 03 02 01 18"),
          "68 15 00 00 00 00 1E 01 03 00 02 00 64 00 00 01 2E 16 04 " + out_hour + " 02 01 18"})
      EXPECT_NE(std::find(sent.begin(), sent.end(), expected), sent.end()) << expected;
  }
}

TEST(station_procedures, only_a_general_counter_interrogation_with_read_is_answered) {
  struct row {
    std::string activation;
    frames expected;
  };
  // The low six bits of the qualifier select the request, 5 being general, and the top two the
  // freeze. 05 is a general read, 01 asks for group 1, and 45 is 40 hex plus 5, a general request
  // with freeze. The last two get no answer at all, not even a negative confirmation.
  const std::vector<row> rows = {
      {"68 0E 00 00 00 00 65 01 06 00 01 00 00 00 00 05",
       {"68 0E 00 00 00 00 65 01 07 00 01 00 00 00 00 05",
        "68 12 00 00 00 00 0F 01 25 00 01 00 01 00 00 64 00 00 00 00",
        "68 0E 00 00 00 00 65 01 0A 00 01 00 00 00 00 05"}},
      {"68 0E 00 00 00 00 65 01 06 00 01 00 00 00 00 01", {}},  // group 1
      {"68 0E 00 00 00 00 65 01 06 00 01 00 00 00 00 45", {}},  // general, with freeze
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.activation);
    rig r;
    r.serve(1);
    // A single point is offered next to the counter. It must not appear in the answer, and the
    // request carries the filter for kind 7.
    r.out.data[1] = {group(7, {{1, 100.0}}), group(1, {{5, 1.0}})};
    test_engine& e = r.start();
    EXPECT_EQ(e.drain(2), frames{k_eoi_1});
    e.feed_apdu(c.activation);
    EXPECT_EQ(e.drain(12), c.expected);
    if (c.expected.empty()) {
      EXPECT_TRUE(r.out.requests.empty());
    } else {
      ASSERT_EQ(r.out.requests.size(), 1u);
      EXPECT_EQ(r.out.requests[0].cause, 37);
      EXPECT_EQ(r.out.requests[0].kind_filter, 7);
    }
  }
}

TEST(station_procedures, a_clock_synchronisation_is_applied_and_confirmed_only_when_accepted) {
  const std::string sync = "68 14 00 00 00 00 67 01 06 00 01 00 00 00 00 2E 16 04 03 02 01 18";
  const std::string confirmation =
      "68 14 00 00 00 00 67 01 07 00 01 00 00 00 00 2E 16 04 03 02 01 18";
  struct row {
    uint8_t accept;
    int answer;
    bool applied;
    frames expected;
  };
  // accept decides whether the data set is called at all, and its answer decides whether a
  // confirmation is sent. In the middle row the clock call is made, yet the line stays silent.
  const std::vector<row> rows = {
      {1, 1, true, {confirmation}}, {1, 0, true, {}}, {0, 1, false, {}}};
  for (const row& c : rows) {
    SCOPED_TRACE("accept " + std::to_string(c.accept) + " answer " + std::to_string(c.answer));
    rig r;
    r.serve(1);
    r.params.accept_sync = c.accept;
    r.out.clock_answer = c.answer;
    test_engine& e = r.start();
    e.set_speed(9600);  // 27 ms on the line
    EXPECT_EQ(e.drain(2), frames{k_eoi_1});
    e.feed_apdu(sync);
    if (c.applied) {
      // The time handed over is the received one plus the 27 ms of transmission. The confirmation
      // still carries the original 2E 16, without that addition. The call is made while the frame
      // is being received, before the next frame is asked for.
      EXPECT_EQ(r.out.clock_calls,
                std::vector<int64_t>{xqKIT::xq_ms_build(2024, 1, 2, 3, 4, 5, 678) + 27});
    } else {
      EXPECT_TRUE(r.out.clock_calls.empty());
    }
    EXPECT_EQ(e.drain(4), c.expected);
  }
}

TEST(station_procedures, received_commands_are_answered_as_the_data_set_decides) {
  const std::string tagged_exec =
      "68 15 00 00 00 00 3A 01 06 00 01 00 D0 07 00 01 2E 16 04 03 02 01 18";
  struct row {
    std::string command;
    uint16_t answer;
    bool select;
    int64_t time;
    frames expected;
  };
  const int64_t now = start_wall();
  // The data set's answer is used as the cause: 7 confirms, 47 hex confirms negatively and 0 sends
  // nothing. A positive execute is followed by a termination with cause 0A, while a select or a
  // refusal ends with its single reply. A command without a time tag is passed on with the current
  // clock, and type 3A with the time it carries.
  const std::vector<row> rows = {
      {k_execute_on,
       7,
       false,
       now,
       {"68 0E 00 00 00 00 2D 01 07 00 01 00 D0 07 00 01",
        "68 0E 00 00 00 00 2D 01 0A 00 01 00 D0 07 00 01"}},
      {k_select_on, 7, true, now, {"68 0E 00 00 00 00 2D 01 07 00 01 00 D0 07 00 81"}},
      {k_execute_on, 0x47, false, now, {"68 0E 00 00 00 00 2D 01 47 00 01 00 D0 07 00 01"}},
      {k_execute_on, 0, false, now, {}},
      {tagged_exec,
       7,
       false,
       xqKIT::xq_ms_build(2024, 1, 2, 3, 4, 5, 678),
       {"68 15 00 00 00 00 3A 01 07 00 01 00 D0 07 00 01 2E 16 04 03 02 01 18",
        "68 15 00 00 00 00 3A 01 0A 00 01 00 D0 07 00 01 2E 16 04 03 02 01 18"}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.command + " answer " + std::to_string(c.answer));
    rig r;
    r.serve(1);
    r.out.command_answer = c.answer;
    test_engine& e = r.start();
    EXPECT_EQ(e.drain(2), frames{k_eoi_1});
    e.feed_apdu(c.command);
    // The data set is called during reception and exactly once; the assertion also guards the
    // access to the first element below.
    ASSERT_EQ(r.out.command_calls.size(), 1u);
    const fake_out::command_call& call = r.out.command_calls[0];
    EXPECT_EQ(call.select, c.select);
    EXPECT_EQ(call.client, "centre");
    EXPECT_EQ(call.asdu, 1);
    EXPECT_EQ(call.kind, 1);
    EXPECT_EQ(call.item.ioa, 2000u);
    EXPECT_EQ(call.item.value.value, 1.0);
    EXPECT_EQ(call.item.value.status, 0u);
    EXPECT_EQ(call.item.value.time, c.time);
    EXPECT_EQ(e.drain(4), c.expected);
  }
}

TEST(station_procedures, spontaneous_values_are_sent_with_the_configured_time_tags) {
  struct row {
    uint8_t cp56;
    uint8_t time_tag;
    std::string expected;
  };
  // With cp56 the tag takes seven octets under type 1E; without it three are left, milliseconds
  // and minute, under type 02. The third row shows that cp56 adds no time to a group that has no
  // tag.
  const std::vector<row> rows = {
      {1, 1, "68 15 00 00 00 00 1E 01 03 00 01 00 64 00 00 01 2E 16 04 03 02 01 18"},
      {0, 1, "68 11 00 00 00 00 02 01 03 00 01 00 64 00 00 01 2E 16 04"},
      {1, 0, "68 0E 00 00 00 00 01 01 03 00 01 00 64 00 00 01"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.expected);
    rig r;
    r.serve(1);
    r.params.cp56 = c.cp56;
    r.out.spontaneous_groups.push_back({1, group(1, {{100, 1.0}}, c.time_tag)});
    test_engine& e = r.start();
    EXPECT_EQ(e.drain(4), (frames{k_eoi_1, c.expected}));
  }
}

// An ASDU never makes the frame longer than 253 octets nor the configured length, the first
// object address of a sequence included; what does not fit stays for the next call.
TEST(station_procedures, values_beyond_one_frame_are_cut_and_kept_for_the_next_call) {
  struct row {
    const char* what;
    uint8_t max_len;
    uint8_t kind, sq, time_tag;
    size_t values;
    std::vector<int> counts;
    bool sq_sent;
  };
  // The limit counts the whole frame, of which 12 octets come before the first object address. At
  // 100 octets, 88 remain; less 3 for the address, 85 hold 17 floats of 5 octets. Points in
  // sequence stop at 127 because the count has 7 bits. Tagged points take 3 + 1 + 7 octets, so 241
  // hold 21. Step positions take 3 + 2, so 48 fit.
  const std::vector<row> rows = {
      // 241 bytes of payload: 47 floats after the address, not 48 (255 octets).
      {"floats in sequence", 253, 6, 1, 0, 60, {47, 13}, true},
      {"floats in sequence, short frames", 100, 6, 1, 0, 60, {17, 17, 17, 9}, true},
      {"single points in sequence: at most 127", 253, 1, 1, 0, 200, {127, 73}, true},
      // Sequences are not sent with CP56Time2a: 11 bytes per element.
      {"time-tagged points", 253, 1, 1, 1, 30, {21, 9}, false},
      {"step positions with addresses", 253, 3, 0, 0, 50, {48, 2}, false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    rig r;
    r.serve(1);
    r.params.cp56 = 1;
    r.params.max_len = c.max_len;
    std::vector<std::pair<uint32_t, double>> values;
    // The addresses run on without a gap, so a sequence is possible. The values stay below 50,
    // within the range of a step position, which ends at 63.
    for (size_t i = 0; i < c.values; ++i)
      values.push_back({static_cast<uint32_t>(1000 + i), static_cast<double>(i % 50)});
    r.out.spontaneous_groups.push_back({1, group(c.kind, values, c.time_tag, c.sq)});
    test_engine& e = r.start();
    const frames sent = e.drain(12);
    ASSERT_EQ(sent.size(), c.counts.size() + 1);
    EXPECT_EQ(sent[0], k_eoi_1);
    uint32_t next_ioa = 1000;
    for (size_t i = 0; i < c.counts.size(); ++i) {
      const std::vector<uint8_t> b = tm_test::hex(sent[i + 1]);
      EXPECT_LE(b.size(), 253u);
      EXPECT_LE(b.size(), c.max_len);
      // The low 7 bits are the number of objects and the top bit marks a sequence.
      EXPECT_EQ(b[7] & 0x7F, c.counts[i]) << "ASDU " << i;
      EXPECT_EQ((b[7] & 0x80) != 0, c.sq_sent) << "ASDU " << i;
      // The first object address of each frame must follow on from the last object before it, so
      // no value is lost or sent twice at a cut. For the first row these are 1000 and 1047.
      EXPECT_EQ(static_cast<uint32_t>(b[12] | (b[13] << 8) | (b[14] << 16)), next_ioa);
      next_ioa += static_cast<uint32_t>(c.counts[i]);
    }
  }
}

}  // namespace
