// The timer pass of the system and calendar signals: kicks of components that stayed failed,
// the processor load from a stubbed statistics file, the calendar values, the _RESCON countdown,
// and the buffer's own engine running the pass at most every 100 ms of a stubbed clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/signal_doubles.h"
#include "testkit/test_env.h"
#include "testkit/temp_dir.h"
#include "signals/tm_auto_sigs.h"
#include "signals/tm_buff.h"
#include "signals/tm_engine.h"
#include "signals/tm_timer.h"
#include "foundation/xq_file.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_process.h"
#include "foundation/xq_time.h"

namespace {

struct seen_update {
  std::string ident;
  double value;
  uint32_t status;
  int64_t time;
  bool operator==(const seen_update& o) const {
    return ident == o.ident && value == o.value && status == o.status && time == o.time;
  }
};

std::ostream& operator<<(std::ostream& os, const seen_update& u) {
  return os << "{" << u.ident << " " << u.value << " " << u.status << " " << u.time << "}";
}

// Kicks seen by the test's components, in order.
std::vector<i_validity*>& kicks() {
  static std::vector<i_validity*> k;
  return k;
}
void record_kick(tm_test::validity_double* c) { kicks().push_back(c); }

class timer_pass : public ::testing::Test {
protected:
  timer_pass() : buff(nullptr, false, false) {
    stat_path = dir.file("stat");
    xqKIT::xq_cpu_stat_path_set(stat_path);  // missing: no load unless a test writes it
    buff.set_stopped(false);                 // as while the engine works
    for (int i = 0; i < cal_count; ++i) {
      auto* s = new tm_auto_sig(tm_calendar_ident(i), tm_calendar_text(i), 1, nullptr);
      s->current.value = -1.0;
      buff.system_sigs().push_back(s);
      buff.add_signal(s);
    }
    for (int i = 0; i < sys_count; ++i) {
      const tm_system_sig_def& d = tm_system_def(i);
      auto* s = new tm_auto_sig(d.ident, d.text, d.kind, nullptr);
      buff.system_sigs().push_back(s);
      buff.add_signal(s);
    }
    kicks().clear();
    for (tm_test::validity_double& c : components) c.on_kick = &record_kick;
  }
  ~timer_pass() override {
    buff.set_stopped(true);
    xqKIT::xq_system_seams_reset();
  }

  // A pass at the stubbed clock's times; what it handed to the input queue.
  std::vector<seen_update> pass() {
    tm_timer_pass(buff, clock.tick(), clock.time_ms());
    tm_upd_list taken;
    buff.take_input(taken);
    std::vector<seen_update> out;
    for (const tUPD& u : taken) {
      out.push_back({u.sig->ident, u.val.value, u.val.status, u.val.time});
    }
    return out;
  }
  void write_stat(const std::string& first_line) {
    ASSERT_TRUE(xqKIT::xq_file_write_str(stat_path, first_line + "\ncpu0 1 2 3 4\n", false));
  }
  i_validity* component(int i) { return &components[i]; }

  tm_test::temp_dir dir;
  // 2024-03-07 14:05:09.250 UTC
  tm_test::test_clock clock{1709820309250LL, 7000000000000LL};
  std::string stat_path;
  tm_buff buff;
  tm_test::validity_double components[4];
};

// A component is kicked once it has been failed for tbaddev whole seconds, and leaves the map.
TEST_F(timer_pass, failed_component_is_kicked_after_tbaddev_whole_seconds) {
  struct row {
    int32_t tbaddev;
    int64_t failed_ms_ago;
    bool kicked;
  } rows[] = {{30, 29999, false}, {30, 30000, true}, {30, 45000, true}, {0, 0, true},
              {300, 299999, false}};
  for (const row& r : rows) {
    kicks().clear();
    buff.bad_device_s = r.tbaddev;
    const int64_t now = clock.time_ms();
    buff.lost_links()[component(0)] = now - r.failed_ms_ago;
    pass();
    EXPECT_EQ(kicks().size(), r.kicked ? 1u : 0u) << r.tbaddev << " " << r.failed_ms_ago;
    EXPECT_EQ(buff.lost_links().count(component(0)), r.kicked ? 0u : 1u);
    buff.lost_links().clear();
  }
}

// Components failed at different times: only the due ones are kicked, each once.
TEST_F(timer_pass, only_due_components_are_kicked_once) {
  buff.bad_device_s = 10;
  buff.note_lost_link(false, component(0));
  clock.advance_ms(4000);
  buff.note_lost_link(false, component(1));
  clock.advance_ms(6000);
  pass();
  ASSERT_EQ(kicks(), std::vector<i_validity*>{component(0)});
  // A component that reported success before its time leaves without a kick.
  buff.note_lost_link(true, component(1));
  clock.advance_ms(60000);
  pass();
  EXPECT_EQ(kicks().size(), 1u);
  EXPECT_TRUE(buff.lost_links().empty());
}

// A kick runs with no buffer lock held: a component that fails again at once re-enters the map
// with the new time (its tbaddev count starts again) and may queue values.
TEST_F(timer_pass, kick_that_fails_again_starts_a_new_count) {
  // The kicked component fails again at once: it reports through the validity tracking and
  // queues its value, as a component's set_ok does.
  components[2].on_kick = [this](tm_test::validity_double* c) {
    kicks().push_back(c);
    buff.note_lost_link(false, c);
    tm_upd_list l;
    push_update(l, tm_system_signal(buff, sys_GPS), muDS{1.0, 0, 0, 5});
    buff.put_values(l);
  };
  buff.bad_device_s = 5;
  buff.note_lost_link(false, component(2));
  clock.advance_ms(5000);
  const std::vector<seen_update> queued = pass();
  ASSERT_EQ(kicks().size(), 1u);
  ASSERT_EQ(buff.lost_links().count(component(2)), 1u);
  EXPECT_EQ(buff.lost_links()[component(2)], clock.time_ms());
  EXPECT_EQ(queued, (std::vector<seen_update>{{"_GPS", 1.0, 0, 5}}));
  clock.advance_ms(4999);
  pass();
  EXPECT_EQ(kicks().size(), 1u);
  clock.advance_ms(1);
  pass();
  EXPECT_EQ(kicks().size(), 2u);
}

// No kick while the buffer stops or is stopped: STOP's last cycle runs the pass after the
// components were stopped.
TEST_F(timer_pass, no_kick_while_stopping_or_stopped) {
  buff.bad_device_s = 0;
  buff.note_lost_link(false, component(0));
  buff.set_stopping(true);
  pass();
  buff.set_stopping(false);
  buff.set_stopped(true);
  pass();
  EXPECT_TRUE(kicks().empty());
  EXPECT_EQ(buff.lost_links().size(), 1u);
  buff.set_stopped(false);
  pass();
  EXPECT_EQ(kicks().size(), 1u);
}

// A component whose kick does nothing still leaves the map when it is due.
TEST_F(timer_pass, due_entries_leave_the_map_whatever_the_kick_does) {
  components[3].on_kick = nullptr;
  buff.bad_device_s = 1;
  buff.note_lost_link(false, component(3));
  clock.advance_ms(1000);
  pass();
  EXPECT_TRUE(buff.lost_links().empty());
}

// The load is read at most every 970 ms and written as _CPU with status 0 and the wall clock;
// a reading without new ticks or an unreadable file writes nothing.
TEST_F(timer_pass, processor_load_goes_to_cpu_about_once_a_second) {
  buff.timer_pass_ns[1] = clock.tick() - 1000000000LL;
  write_stat("cpu  100 0 100 800 0 0 0 0 0 0");  // busy 200 of 1000 ticks since boot
  const int64_t t0 = clock.time_ms();
  EXPECT_EQ(pass(), (std::vector<seen_update>{{"_CPU", 20.0, 0, t0}}));

  write_stat("cpu  150 0 150 900 0 0 0 0 0 0");  // busy 100 of 200 new ticks
  clock.advance_ms(970);
  EXPECT_TRUE(pass().empty());                    // 970 ms is not more than 970 ms
  clock.advance_ms(1);
  EXPECT_EQ(pass(), (std::vector<seen_update>{{"_CPU", 50.0, 0, t0 + 971}}));

  clock.advance_ms(1000);
  EXPECT_TRUE(pass().empty());  // no ticks passed
  clock.advance_ms(1000);
  write_stat("cpu  150 0 150 1000 0 0 0 0 0 0");  // only idle ticks: load 0
  EXPECT_TRUE(pass().empty());
  xqKIT::xq_cpu_stat_path_set(dir.file("none"));
  clock.advance_ms(1000);
  EXPECT_TRUE(pass().empty());
}

// Used calendar signals get their new values; unused ones and unchanged ones get nothing.
TEST_F(timer_pass, used_calendar_signals_follow_the_local_time) {
  tm_test::tz_scope utc("UTC0");
  EXPECT_TRUE(pass().empty());  // no calendar signal used: the calendar is not computed
  for (int i : {cal_year, cal_MONTHDAY, cal_HOURMIN, cal_mSECmin, cal_HOUR}) {
    tm_calendar_signal(buff, i)->used = 1;
  }
  const int64_t t = clock.time_ms();  // 2024-03-07 14:05:09.250
  tm_calendar_signal(buff, cal_HOUR)->current.value = 14.0;
  EXPECT_EQ(pass(), (std::vector<seen_update>{{"_year", 24.0, 0, t},
                                              {"_MONTHDAY", 775.0, 0, t},
                                              {"_HOURMIN", 3589.0, 0, t},
                                              {"_mSECmin", 9250.0, 0, t}}));
  EXPECT_EQ(tm_calendar_signal(buff, cal_YEAR)->current.value, -1.0);
}

// _RESCON: read at the first armed pass and then at every tenth; written only when it differs.
TEST_F(timer_pass, rescon_countdown_reads_the_link_every_tenth_pass) {
  buff.set_link_state(2);
  EXPECT_TRUE(pass().empty());  // not armed
  tm_system_signal(buff, sys_RESCON)->used = 1;
  const int64_t t0 = clock.time_ms();
  EXPECT_EQ(pass(), (std::vector<seen_update>{{"_RESCON", 1.0, 0, t0}}));
  tm_system_signal(buff, sys_RESCON)->current.value = 1.0;  // as the cycle applies it
  buff.set_link_state(1);
  for (int i = 0; i < 9; ++i) {
    clock.advance_ms(100);
    EXPECT_TRUE(pass().empty()) << i;
  }
  clock.advance_ms(100);
  EXPECT_EQ(pass(), (std::vector<seen_update>{{"_RESCON", 0.0, 0, t0 + 1000}}));
  // The same state ten passes later writes nothing.
  tm_system_signal(buff, sys_RESCON)->current.value = 0.0;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(pass().empty());
}

// The pass's updates reach the input queue together, load first, then calendar, then _RESCON.
TEST_F(timer_pass, updates_reach_the_input_queue_in_one_list) {
  tm_test::tz_scope utc("UTC0");
  buff.timer_pass_ns[1] = clock.tick() - 1000000000LL;
  write_stat("cpu  1 0 1 2 0 0 0 0 0 0");
  tm_calendar_signal(buff, cal_SEC)->used = 1;
  tm_system_signal(buff, sys_RESCON)->used = 1;
  buff.set_link_state(2);
  const int64_t t = clock.time_ms();
  EXPECT_EQ(pass(), (std::vector<seen_update>{
                        {"_CPU", 50.0, 0, t}, {"_SEC", 9.0, 0, t}, {"_RESCON", 1.0, 0, t}}));
}

// The buffer's own engine runs the pass from its cycle, at most once per 100 ms of the
// monotonic clock; the cycle then applies the pass's updates.
TEST_F(timer_pass, buffer_engine_runs_the_pass_from_its_cycle) {
  tm_engine& engine = buff.engine();
  engine.compile_tables();
  tm_auto_sig* rescon = tm_system_signal(buff, sys_RESCON);
  rescon->used = 1;
  buff.timer_pass_ns[0] = clock.tick() - 1000000000LL;
  buff.set_link_state(2);
  engine.calc_cycle();
  EXPECT_EQ(rescon->current.value, 1.0);
  EXPECT_EQ(rescon->current.time, clock.time_ms());
  // The countdown stands at 10; nine more passes count it down, the tenth reads the link.
  buff.set_link_state(0);
  int passes = 0;
  for (int i = 0; i < 200 && rescon->current.value == 1.0; ++i) {
    clock.advance_ms(50);
    engine.calc_cycle();
    ++passes;
  }
  EXPECT_EQ(rescon->current.value, 0.0);
  // A pass needs more than 100 ms since the previous one: every third cycle of 50 ms, and the
  // tenth pass after the first reads the link.
  EXPECT_EQ(passes, 30);
}

}  // namespace
