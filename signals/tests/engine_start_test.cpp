// START and STOP of the engine in work and wait mode: archives, restore, initial news, the
// redundancy signals, the threads, the components, the last cycle, the stored table, "sys.cfg"
// and the settling phase before the validity is published.
#include <gtest/gtest.h>

#include "signals/tests/engine_rig.h"
#include "testkit/text_tools.h"
#include "signals/tm_auto_sigs.h"
#include "signals/tm_stored.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"

#include <unistd.h>

namespace {

using tm_test::engine_rig;
using tm_test::wait_until;

using tm_test::count_of;

std::set<std::string> thread_names(tm_buff& buff) {
  std::set<std::string> names;
  for (const auto& kv : buff.thread_group().members()) names.insert(kv.second);
  return names;
}

// The server-made signals as the load makes them: calendar signals, then system signals; with
// complete false the last system signal is missing.
void make_server_signals(tm_buff& buff, bool complete) {
  for (int i = 0; i < cal_count; ++i) {
    auto* s = new tm_auto_sig(tm_calendar_ident(i), tm_calendar_text(i), 1, nullptr);
    buff.system_sigs().push_back(s);
    buff.add_signal(s);
  }
  for (int i = 0; i < (complete ? sys_count : sys_count - 1); ++i) {
    auto* s = new tm_auto_sig(tm_system_def(i).ident, tm_system_def(i).text, tm_system_def(i).kind,
                              nullptr);
    s->current = muDS{0.0, st_new_signal, 0, 1};
    s->pending = s->current;
    buff.system_sigs().push_back(s);
    buff.add_signal(s);
  }
}

using tm_test::writer_archive;

writer_archive* made_events = nullptr;
writer_archive* made_measures = nullptr;
class archive_maker : public i_archive_factory {
public:
  void make(tm_buff& buff, i_archive*& events, i_archive_acks*& acks,
            i_archive*& measures) override {
    made_events = new writer_archive(buff);
    made_measures = new writer_archive(buff);
    events = made_events;
    acks = made_events;
    measures = made_measures;
  }
};
archive_maker g_archive_maker;

tm_buff_links with_archives() {
  tm_buff_links links;
  links.archives = &g_archive_maker;
  return links;
}

class start_test : public ::testing::Test {
protected:
  start_test() : r(with_archives()) {
    r.buff.cycle_period_us = 1000;
    r.engine.set_thread_step_ms(2);
    made_events = made_measures = nullptr;
  }
  engine_rig r;
};

// Wait mode starts nothing and restores nothing; STOP writes the stored table only on a standby.
TEST_F(start_test, wait_mode_runs_no_thread_and_stop_writes_table_only_on_standby) {
  struct row {
    int reserve_mode;
    int writes;
  } rows[] = {{1, 0}, {2, 1}};
  for (const row& w : rows) {
    r.app.mode = w.reserve_mode;
    r.store.writes = 0;
    tm_test::fake_started comp(r.buff);
    r.buff.startable().assign(1, &comp);
    r.engine.start(1);
    EXPECT_FALSE(r.buff.is_stopped());
    EXPECT_TRUE(r.buff.thread_group().members().empty());
    EXPECT_EQ(r.store.restores.load(), 0);
    EXPECT_EQ(comp.starts, 0);
    r.engine.stop();
    EXPECT_TRUE(r.buff.is_stopped());
    EXPECT_EQ(comp.stops, 0);
    EXPECT_EQ(r.store.writes.load(), w.writes) << w.reserve_mode;
    EXPECT_EQ(made_events, nullptr);
  }
  r.buff.startable().clear();
  const std::string text = r.log.text();
  EXPECT_EQ(count_of(text, "**** <.START>: START <.wait>: wait"), 2u);
  EXPECT_EQ(count_of(text, "**** <.STOP>: STOP <.wait>: wait"), 2u);
}

// A second START of a running engine returns at once and writes nothing.
TEST_F(start_test, second_start_of_running_engine_does_nothing) {
  r.engine.start(0);
  r.engine.start(0);
  EXPECT_EQ(r.store.restores.load(), 1);
  const std::set<std::string> expected{"CALC", "NEWS", "ntpget", "archive"};
  EXPECT_TRUE(wait_until([&] { return thread_names(r.buff) == expected; }));
  r.engine.stop();
  r.engine.stop();
  EXPECT_TRUE(r.buff.thread_group().members().empty());
  const std::string text = r.log.text();
  EXPECT_EQ(count_of(text, "**** <.START>: START"), 1u);
  EXPECT_EQ(count_of(text, "**** <.STOP>: STOP <.work>: work"), 1u);
}

// The whole work-mode start and stop in order: archives with their system signals, restore,
// initial news of settled signals, the redundancy signals of a standby, components started
// after the first cycle and stopped while the stopping flag is set.
TEST_F(start_test, work_start_and_stop_run_in_order) {
  make_server_signals(r.buff, true);
  int sub = 0;
  r.buff.add_news_link(r.buff.find_sig("_DBTSsz"), &sub);
  xqKIT::xq_file_write_str(path_all_cfg(), "DB_WAL=0\nDB_NORMAL=1\n", false);
  tm_sig* settled = r.sig("X", 4.0, 0, 10);
  tm_sig* recomputed = r.sig("Y", 5.0, 0, 10);
  tm_sig* command = r.sig("Z", 6.0, 0, 10);
  command->sigcmd = 1;
  for (tm_sig* s : {settled, recomputed, command}) r.buff.add_news_link(s, &sub);
  r.buff.add_news_list(&sub);
  r.store.to_dirty.push_back(recomputed);
  r.app.mode = 2;
  tm_system_signal(r.buff, sys_RESCON)->used = 1;
  std::vector<std::string> order;
  tm_test::fake_started c1(r.buff, &order, "1"), c2(r.buff, &order, "2");
  r.buff.startable() = {&c1, &c2};

  r.engine.start(0);
  ASSERT_NE(made_events, nullptr);
  EXPECT_EQ(made_events->started, 1);
  EXPECT_EQ(made_events->disk_free, nullptr);  // not used
  EXPECT_EQ(made_events->state, r.buff.find_sig("_DBTS"));
  EXPECT_EQ(made_events->size, r.buff.find_sig("_DBTSsz"));
  EXPECT_EQ(made_measures->state, r.buff.find_sig("_DBTI"));
  EXPECT_EQ(made_measures->size, nullptr);  // not used
  EXPECT_EQ(r.store.restores.load(), 1);
  EXPECT_FALSE(r.store.db_wal);
  EXPECT_TRUE(r.store.db_normal);
  EXPECT_TRUE(c1.cycle_done_at_start);
  EXPECT_TRUE(c2.cycle_done_at_start);
  EXPECT_EQ(order, (std::vector<std::string>{"start 1", "start 2"}));

  tm_news_ptr news = r.buff.take_news(&sub);
  ASSERT_TRUE(news);
  std::vector<std::string> initial;
  for (const tUPD& u : *news) initial.push_back(u.sig->ident);
  // X and _DBTSsz were settled by the restore; Y is left to the first cycle, Z is a command.
  EXPECT_EQ(initial, (std::vector<std::string>{"X", "_DBTSsz"}));
  {
    tm_lock_guard g(r.buff.calc_mutex(), tm_lock::calc);
    EXPECT_EQ(r.buff.find_sig("_RESERVE")->current.value, 1.0);
    EXPECT_EQ(r.buff.find_sig("_RESCON")->current.value, 0.0);
    EXPECT_EQ(r.buff.find_sig("_RESCON")->current.status, 0u);
  }
  EXPECT_FALSE(tm_auto_rescon_armed(r.buff));

  r.engine.stop();
  EXPECT_EQ(order, (std::vector<std::string>{"start 1", "start 2", "stop 1", "stop 2"}));
  EXPECT_TRUE(c1.stopping_at_stop);
  EXPECT_FALSE(r.buff.is_stopping());
  EXPECT_TRUE(made_events->is_stopped());
  EXPECT_TRUE(made_measures->is_stopped());
  EXPECT_TRUE(r.buff.thread_group().members().empty());
  EXPECT_EQ(r.store.writes.load(), 1);
  r.buff.startable().clear();
  made_events = made_measures = nullptr;
}

// Without a complete table of system signals the archives start without them.
TEST_F(start_test, incomplete_system_table_starts_archives_without_signals) {
  make_server_signals(r.buff, false);
  r.engine.start(0);
  ASSERT_NE(made_events, nullptr);
  EXPECT_EQ(made_events->started, 1);
  EXPECT_EQ(made_events->state, nullptr);
  EXPECT_EQ(made_measures->state, nullptr);
  r.engine.stop();
  // A new start restarts the same archives.
  writer_archive* events = made_events;
  r.engine.start(0);
  EXPECT_EQ(made_events, events);
  EXPECT_EQ(events->started, 2);
  r.engine.stop();
  made_events = made_measures = nullptr;
}

// A pause still running at STOP fires in the last cycle, and the stored table gets its value.
TEST_F(start_test, stop_fires_pending_pause_and_stores_its_value) {
  tm_sig* a = r.sig("A", 0.0, 0, 10);
  tm_sig* p = r.expr_sig("P", {"pause(60, A)"}, 0.0, 0, 10);
  r.engine.start(0);
  r.put(a, 1.0, 0, r.clock.time_ms());
  tm_expr_state& state = r.buff.expr_engine().state();
  EXPECT_TRUE(wait_until([&] {
    tm_lock_guard g(r.buff.calc_mutex(), tm_lock::calc);
    return state.pauses_pending();
  }));
  r.engine.stop();
  EXPECT_EQ(p->current.value, 1.0);
  EXPECT_FALSE(state.pauses_pending());
  ASSERT_EQ(r.store.written.count("P"), 1u);
  EXPECT_EQ(r.store.written["P"].value, 1.0);
}

// "sys.cfg": the time source and the reboot threshold with their continuation line; a missing
// file gives the error line and the defaults, which the first start writes into it.
TEST_F(start_test, sys_cfg_sets_time_settings_and_logs_them) {
  xqKIT::xq_file_write_str(path_sys_cfg(), "SYS_TIMESYNC_SOURCE=1\nSYS_TIMESYNC_REBOOT=30\n", false);
  r.engine.load_sys_cfg();
  EXPECT_EQ(r.engine.time_source(), 1);
  EXPECT_EQ(r.engine.reboot_threshold(), 30);
  EXPECT_NE(r.log.text().find("\n <queTimeSyncSrc>: source of time - NTP GPS. <queTimeSyncReboot>: "
                              "Reboot if time correction is more than 30 seconds."),
            std::string::npos);
}

TEST_F(start_test, missing_sys_cfg_gives_error_line_and_defaults) {
  unlink(path_sys_cfg().c_str());
  r.engine.load_sys_cfg();
  EXPECT_EQ(r.engine.time_source(), 2);
  EXPECT_EQ(r.engine.reboot_threshold(), 0);
  const std::string text = r.log.text();
  EXPECT_NE(text.find(" | ERR | "), std::string::npos);
  EXPECT_NE(text.find("\n <queTimeSyncSrc>: source of time - IEC protocol."), std::string::npos);
  EXPECT_EQ(text.find("queTimeSyncReboot"), std::string::npos);
  xqKIT::xq_cfg written(path_sys_cfg());
  EXPECT_EQ(written.value("SYS_TIMESYNC_SOURCE"), "2");
  EXPECT_EQ(written.value("SYS_TIMESYNC_REBOOT"), "0");
}

// The validity of the components is published once, after the settling phase of grace time
// plus 10 s on the monotonic clock.
TEST_F(start_test, validity_is_published_once_after_settling) {
  tm_test::validity_double v1, v2;
  r.buff.validity_components() = {&v1, &v2};
  auto published_count = [&] { return v1.publishes.load() + v2.publishes.load(); };
  r.buff.raise_grace_time(5);
  r.engine.start(0);
  r.clock.advance_ms(14000);
  EXPECT_TRUE(wait_until([&] { return r.engine.cycles() >= 3; }));
  EXPECT_EQ(published_count(), 0);
  r.clock.advance_ms(1001);
  EXPECT_TRUE(wait_until([&] { return published_count() == 2; }));
  r.engine.stop();
  EXPECT_EQ(published_count(), 2);
  r.buff.validity_components().clear();
}

}  // namespace

namespace {

// With the real stored table: a value set while the engine works survives STOP and START.
TEST_F(start_test, value_survives_stop_and_start_through_stored_table) {
  tm_stored_table table(r.buff);
  r.engine.set_store(&table);
  tm_sig* a = r.sig("A", 5.0, 0, 10);
  r.engine.start(0);
  r.put(a, 7.0, 0, r.clock.time_ms());
  EXPECT_TRUE(wait_until([&] {
    tm_lock_guard g(r.buff.calc_mutex(), tm_lock::calc);
    return a->current.value == 7.0;
  }));
  r.engine.stop();
  EXPECT_TRUE(xqKIT::xq_file_exists(path_sigs_sqlite()));
  a->current = muDS{0.0, st_new_signal, 0, 1};
  r.engine.start(0);
  {
    tm_lock_guard g(r.buff.calc_mutex(), tm_lock::calc);
    EXPECT_EQ(a->current.value, 7.0);
  }
  r.engine.stop();
  r.engine.set_store(&r.store);
}

}  // namespace
