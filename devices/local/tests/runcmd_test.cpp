// Shell commands and files against a signal buffer without its engine threads (the rounds driven
// by the test on the fixture's clock, news handed on as the calculation cycle would), and end to
// end: a conf.xml loaded and started with the component's own thread, its one-second pauses
// moved on by the test clock. Commands run in the real /bin/sh and write into a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/tm_folder.h"
#include "core/tm_registry.h"
#include "devices/local/tm_runcmd.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "testkit/device_components.h"
#include "testkit/device_e2e.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

namespace {

using attr_map = std::map<std::string, std::string>;
using tm_test::read_file;
using tm_test::wait_until;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

attr_map with(attr_map base, const attr_map& more) {
  for (const auto& kv : more) base[kv.first] = kv.second;
  return base;
}

struct runcmd_component : tm_test::device_components {
  runcmd_component() : device_components(tm_test::rig_options{false, {"sig", "var_ok"}}) {}
  ~runcmd_component() override {
    if (comp != nullptr) comp->stop();
  }

  // A component at the top of the tree with its log and a validity signal of its own ("RC0",
  // "RC1", ...); a fresh configuration.
  tm_runcmd* component(const attr_map& more = {}) {
    parts.clear();
    name = "RC" + std::to_string(components++);
    comp = part<tm_runcmd>(nullptr,
                           with({{"var_ok", name}, {"log", "1"}, {"log_sz", "100"}}, more));
    return comp;
  }
  // An element made without the signals its attributes name.
  template <class T>
  T* bare(tm_ref* parent, const attr_map& attrs) {
    T* c = tm_test::buffer_component<T>(buff, parent, attrs);
    parts.push_back(c);
    return c;
  }
  tm_runcmd_val* command(const attr_map& attrs, tm_ref* parent = nullptr) {
    return part<tm_runcmd_val>(parent != nullptr ? parent : comp, attrs);
  }
  tm_file_val* file(const attr_map& attrs, tm_ref* parent = nullptr) {
    return part<tm_file_val>(parent != nullptr ? parent : comp, attrs);
  }
  tm_file_RAWread* raw(const attr_map& attrs, tm_ref* parent = nullptr) {
    return part<tm_file_RAWread>(parent != nullptr ? parent : comp, attrs);
  }
  // Both check phases, and the news list the thread would make when it starts.
  void checked() {
    ASSERT_EQ(check_all(), "");
    buff.subscribe(comp->news_key());
  }
  // start without its thread: the decisions at start and the timers, then the rounds are the
  // test's.
  void start_without_thread() {
    buff.thread_group().fail_next_starts(1);
    comp->start();
  }
  // One round after the pause of one second.
  void step(int64_t ms = 1000) {
    clock.advance_ms(ms);
    comp->round(false);
  }
  // A change of the signal as the calculation cycle hands it on.
  void change(const std::string& name, double value, uint32_t status = 0) {
    tm_sig* s = sig(name);
    tm_upd_list list;
    {
      tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
      s->current = muDS{value, status, 0, clock.time_ms()};
      push_update(list, s, s->current);
    }
    buff.deliver_news(list);
  }
  std::string log_text() { return read_file(path_log_file(name, false)); }
  // The state updates of one record in the state input list.
  size_t state_updates(const tm_dig* dig) {
    size_t n = 0;
    for (const tm_dig_update& d : state_input()) n += d.dig == dig ? 1 : 0;
    return n;
  }
  int runs(const std::string& line) {
    return static_cast<int>(occurrences(log_text(), "запуск '" + line + "'"));
  }
  // The updates of the input queue of signal name.
  std::vector<muDS> values_of(const std::string& name) {
    std::vector<muDS> out;
    for (const tUPD& u : input()) {
      if (u.sig != nullptr && u.sig->ident == name) out.push_back(u.val);
    }
    return out;
  }
  void write(const std::string& name, const std::string& text) {
    ASSERT_EQ(xqKIT::xq_file_write_str(work.file(name), text, false), 1);
  }

  tm_test::temp_dir work;
  tm_runcmd* comp = nullptr;
  std::string name;
  int components = 0;
};

// ---- Triggers ---------------------------------------------------------------------------------

// 0 -> 1 -> 1 (new time) -> 0 -> 1: a plain signal runs on each change from 0 (twice), a command
// signal on every valid non-zero value (three times); the real shell does the runs.
TEST_F(runcmd_component, trigger_runs_plain_and_command_signal) {
  struct trigger_case {
    bool command_signal;
    int runs;
    int state_updates;
  };
  const trigger_case cases[] = {{false, 2, 3}, {true, 3, 4}};
  for (const trigger_case& c : cases) {
    SCOPED_TRACE(c.command_signal ? "command signal" : "plain signal");
    const std::string trigger = fresh("TRIG");
    sig(trigger)->sigcmd = c.command_signal ? 1 : 0;
    const std::string out = work.file(trigger + ".runs");
    component();
    tm_runcmd_val* cmd =
        command({{"sig", trigger}, {"runcmd", "echo"}, {"runpars", "run >> " + out}});
    checked();
    const std::string line = "echo run >> " + out + " &";
    const int before = runs(line);
    size_t states = 0;
    for (double v : {0.0, 1.0, 1.0, 0.0, 1.0}) {
      change(trigger, v);
      step();
      states += state_updates(&cmd->dig());
    }
    EXPECT_EQ(runs(line) - before, c.runs);
    EXPECT_EQ(states, static_cast<size_t>(c.state_updates));
    EXPECT_TRUE(wait_until(
        [&] { return occurrences(read_file(out), "run\n") == static_cast<size_t>(c.runs); }))
        << read_file(out);
    comp->stop();
  }
}

// A trigger value with 0x80 or 0x02 neither runs nor records; the next valid one runs.
TEST_F(runcmd_component, invalid_trigger_values_are_not_taken) {
  component();
  tm_runcmd_val* cmd = command({{"sig", "GO"}, {"runcmd", "true"}});
  checked();
  for (uint32_t status : {0x80u, 0x02u, 0x82u}) {
    SCOPED_TRACE(status);
    change("GO", 1.0, status);
    step();
    EXPECT_EQ(state_updates(&cmd->dig()), 0u);
  }
  EXPECT_EQ(runs("true &"), 0);
  change("GO", 1.0, 0x08);  // other bits do not matter
  step();
  EXPECT_EQ(runs("true &"), 1);
  EXPECT_EQ(state_updates(&cmd->dig()), 1u);
}

// Two commands on one command signal: each decides once per update.
TEST_F(runcmd_component, commands_sharing_a_signal_run_once_each) {
  sig("CMD")->sigcmd = 1;
  component();
  command({{"sig", "CMD"}, {"runcmd", "true"}, {"runpars", "a"}});
  command({{"sig", "CMD"}, {"runcmd", "true"}, {"runpars", "b"}});
  checked();
  change("CMD", 1.0);
  step();
  EXPECT_EQ(runs("true a &"), 1);
  EXPECT_EQ(runs("true b &"), 1);
}

// "runfreq" 10 with non-zero updates every 3 s: at most one run in 10 s; a value that stays
// non-zero without updates does not repeat it.
TEST_F(runcmd_component, trigger_period_limits_the_runs) {
  component();
  command({{"sig", "GO"}, {"runcmd", "true"}, {"runfreq", "10"}});
  checked();
  std::vector<int> run_at;
  for (int t = 0; t <= 30; t += 3) {
    const int before = runs("true &");
    change("GO", 1.0 + t);
    comp->round(false);
    if (runs("true &") > before) run_at.push_back(t);
    clock.advance_ms(3000);
  }
  EXPECT_EQ(run_at, (std::vector<int>{0, 12, 24}));
  for (int i = 0; i < 30; ++i) step();
  EXPECT_EQ(runs("true &"), 3);
}

// The periods are measured on the monotonic clock: setting the wall clock back an hour neither
// stops the timer nor the trigger period.
TEST_F(runcmd_component, periods_follow_the_monotonic_clock) {
  clock.set_tick_follows_wall(false);
  clock.set_tick(5000000000000);
  component();
  command({{"runcmd", "true"}, {"runpars", "timer"}, {"runfreq", "5"}});
  command({{"sig", "GO"}, {"runcmd", "true"}, {"runpars", "trig"}, {"runfreq", "5"}});
  checked();
  start_without_thread();
  auto advance = [&](int64_t wall_ms, int64_t tick_ms) {
    clock.advance_wall_ms(wall_ms);
    clock.advance_tick(tick_ms * 1000000);
  };
  change("GO", 1.0);
  comp->round(false);
  EXPECT_EQ(runs("true trig &"), 1);
  advance(1000, 4000);
  comp->round(false);
  EXPECT_EQ(runs("true timer &"), 0);  // 4 s since the start
  advance(-3600000, 1000);
  change("GO", 2.0);
  comp->round(false);
  EXPECT_EQ(runs("true timer &"), 1);
  EXPECT_EQ(runs("true trig &"), 2);
  // The wall clock jumping ahead does not hurry them either.
  advance(7200000, 1000);
  change("GO", 3.0);
  comp->round(false);
  EXPECT_EQ(runs("true timer &"), 1);
  EXPECT_EQ(runs("true trig &"), 2);
}

// At start the decisions take the standing values without acting on them, and the age of a
// value counts as the time since the last run.
TEST_F(runcmd_component, start_takes_standing_values_and_their_age) {
  component();
  command({{"sig", "AGED"}, {"runcmd", "true"}, {"runpars", "aged"}, {"runfreq", "10"}});
  command({{"sig", "HIGH"}, {"runcmd", "true"}, {"runpars", "high"}});
  checked();
  {
    tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
    sig("AGED")->current = muDS{0.0, 0, 0, clock.time_ms() - 3000};
    sig("HIGH")->current = muDS{1.0, 0, 0, clock.time_ms() - 60000};
  }
  start_without_thread();
  comp->round(false);
  EXPECT_EQ(occurrences(log_text(), "запуск"), 0u);
  // AGED changed 3 s before the start: 5 s after it, 8 s have passed since, not 10.
  clock.advance_ms(5000);
  change("AGED", 1.0);
  comp->round(false);
  EXPECT_EQ(runs("true aged &"), 0);
  clock.advance_ms(3000);
  change("AGED", 1.0);
  comp->round(false);
  EXPECT_EQ(runs("true aged &"), 1);
  // HIGH stood at 1: a further 1 is no change from 0, a 0 and a 1 are.
  change("HIGH", 1.0);
  step();
  EXPECT_EQ(runs("true high &"), 0);
  change("HIGH", 0.0);
  step();
  change("HIGH", 1.0);
  step();
  EXPECT_EQ(runs("true high &"), 1);
}

// A restart measures the age of the standing value anew; a time at the end of the range (a
// record restored or received with any time) counts as the oldest, not as one in the future.
TEST_F(runcmd_component, restart_with_a_time_at_the_end_of_the_range) {
  component();
  command({{"sig", "OLD"}, {"runcmd", "true"}, {"runpars", "old"}, {"runfreq", "10"}});
  checked();
  {
    tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
    sig("OLD")->current = muDS{0.0, 0, 0, clock.time_ms()};
  }
  start_without_thread();
  comp->stop();
  {
    tm_lock_guard g(buff.calc_mutex(), tm_lock::calc);
    sig("OLD")->current = muDS{0.0, 0, 0, INT64_MIN};
  }
  start_without_thread();
  change("OLD", 1.0);
  comp->round(false);
  EXPECT_EQ(runs("true old &"), 1);
}

// ---- Running --------------------------------------------------------------------------------

// The command line is "runcmd", " " and "runpars" when given, then " &"; the trigger's value
// never enters it. A shell that reports a failure fails the round.
TEST_F(runcmd_component, command_lines_and_failures) {
  const std::string out = work.file("made");
  component();
  command({{"sig", "A"}, {"runcmd", "echo made >"}, {"runpars", out}});
  command({{"sig", "B"}, {"runcmd", "touch " + work.file("bare")}});
  command({{"sig", "C"}, {"runcmd", "("}});  // a syntax error: the shell's status 2
  checked();
  change("A", 42.5);
  change("B", 7.0);
  step();
  const std::string log = log_text();
  EXPECT_NE(log.find("запуск 'echo made > " + out + " &'"), std::string::npos) << log;
  EXPECT_NE(log.find("запуск 'touch " + work.file("bare") + " &'"), std::string::npos) << log;
  EXPECT_EQ(log.find("42.5"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return read_file(out) == "made\n"; }));
  EXPECT_TRUE(wait_until([&] { return xqKIT::xq_file_exists(work.file("bare")); }));
  EXPECT_TRUE(comp->is_ok());
  change("C", 1.0);
  step();
  EXPECT_NE(log_text().find("не удалось выполнить '( &': status=2"), std::string::npos)
      << log_text();
  // The run is a message line, the failure an error line.
  EXPECT_NE(log_text().find(" | MES | запуск '( &'"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find(" | ERR | не удалось выполнить '( &': status=2"), std::string::npos)
      << log_text();
  EXPECT_FALSE(comp->is_ok());
  // A round without a run or a file read leaves the validity alone.
  step();
  EXPECT_FALSE(comp->is_ok());
  change("A", 0.0);
  change("A", 1.0);
  step();
  EXPECT_TRUE(comp->is_ok());
}

// The first round sets the validity even when it neither reads nor runs anything; later such
// rounds leave it alone.
TEST_F(runcmd_component, first_round_sets_the_validity) {
  component();
  command({{"sig", "IDLE"}, {"runcmd", "true"}});
  checked();
  comp->reset_ok(false);
  comp->round(false);
  EXPECT_FALSE(comp->is_ok());
  comp->round(true);
  EXPECT_TRUE(comp->is_ok());
}

// ---- Files ------------------------------------------------------------------------------------

TEST_F(runcmd_component, file_kinds) {
  struct kind_case {
    const char* text;
    const char* kind;
    double value;
    const char* shown;  // the log's value and text
  };
  const kind_case cases[] = {
      {"21.5\n", "0", 21.5, "=21.5  '%' : 21.5"},
      {"0x1F", "2", 31.0, "=31  '%' : 0x1F"},
      {"ff\n", "2", 255.0, "=255  '%' : ff"},
      {"21.5\n", "1", 21.0, "=21  '%' : 21"},
      {" -7e1 C", "0", -70.0, "=-70  '%' :  -7e1"},
      {"no digits", "0", 0.0, "=0  '%' : "},
  };
  component();
  int n = 0;
  for (const kind_case& c : cases) {
    const std::string name = "F" + std::to_string(n++);
    write(name, c.text);
    file({{"filevl", work.file(name)}, {"sig", name}, {"filevltp", c.kind}});
  }
  checked();
  step();
  const tm_upd_list queued = input();
  const std::vector<tUPD> got(queued.begin(), queued.end());
  const std::string log = log_text();
  n = 0;
  for (const kind_case& c : cases) {
    const std::string name = "F" + std::to_string(n++);
    SCOPED_TRACE(name);
    size_t seen = 0;
    for (const tUPD& u : got) {
      if (u.sig->ident != name) continue;
      ++seen;
      EXPECT_EQ(u.val.value, c.value);
      EXPECT_EQ(u.val.status, 0u);
      EXPECT_EQ(u.val.time, clock.time_ms());
    }
    EXPECT_EQ(seen, 1u);
    std::string shown = name + c.shown;
    shown.replace(shown.find('%'), 1, work.file(name));
    // The text shown ends with the number: the line ends right behind it (each log line
    // begins with its line feed).
    const size_t at = log.find(shown);
    ASSERT_NE(at, std::string::npos) << shown << "\n" << log;
    const size_t behind = at + shown.size();
    EXPECT_TRUE(behind == log.size() || log[behind] == '\n') << shown;
  }
  EXPECT_TRUE(comp->is_ok());
}

TEST_F(runcmd_component, numbers_cut_by_the_limit_are_not_parsed) {
  component();
  write("two", "21.5\n1234567890123456789012345");  // the second line is cut at 20 bytes
  write("exact", "12345678901234567890");           // 20 bytes: whole
  write("long", "123456789012345678901234");        // one number beyond the limit
  write("blank", "\n\n123456789012345678901234");      // the number runs into the cut
  write("load", "0.25 0.11 0.05 1/123 4567\n");      // a long first line, its number whole
  file({{"filevl", work.file("two")}, {"sig", "TWO"}});
  file({{"filevl", work.file("blank")}, {"sig", "BLANK"}});
  file({{"filevl", work.file("exact")}, {"sig", "EXACT"}});
  file({{"filevl", work.file("long")}, {"sig", "LONG"}});
  file({{"filevl", work.file("load")}, {"sig", "LOAD"}});
  checked();
  step();
  std::map<std::string, muDS> got;
  for (const tUPD& u : input()) got[u.sig->ident] = u.val;
  EXPECT_EQ(got["TWO"].value, 21.5);
  EXPECT_EQ(got["TWO"].status, 0u);
  EXPECT_EQ(got["EXACT"].value, 12345678901234567890.0);
  EXPECT_EQ(got["LOAD"].value, 0.25);
  EXPECT_EQ(got["LOAD"].status, 0u);
  EXPECT_EQ(got["BLANK"].value, 0.0);
  EXPECT_EQ(got["BLANK"].status, 0x80u);
  EXPECT_EQ(got["LONG"].value, 0.0);
  EXPECT_EQ(got["LONG"].status, 0x80u);
  EXPECT_NE(log_text().find(" | ERR | LONG '" + work.file("long") + "' . strerror: 1b (27) "),
            std::string::npos)
      << log_text();
  EXPECT_FALSE(comp->is_ok());
}

// The kernel's files report no size: they are read up to the limit all the same.
TEST_F(runcmd_component, kernel_files_without_a_size_are_read) {
  const std::string path = "/proc/sys/kernel/pid_max";
  std::ifstream in(path);
  double expected = 0.0;
  if (!(in >> expected)) GTEST_SKIP() << "no " << path << " here";
  component();
  file({{"filevl", path}, {"sig", "PIDS"}});
  checked();
  step();
  const std::vector<muDS> v = values_of("PIDS");
  ASSERT_EQ(v.size(), 1u) << log_text();
  EXPECT_EQ(v[0].value, expected);
  EXPECT_EQ(v[0].status, 0u);
}

TEST_F(runcmd_component, file_failures_and_the_dead_band) {
  component();
  file({{"filevl", work.file("v")}, {"sig", "V"}, {"mbf", "-0.5"}});
  checked();
  // Missing: invalid with the error line.
  step();
  std::vector<muDS> v = values_of("V");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].status, 0x80u);
  EXPECT_NE(log_text().find(" | ERR | V '" + work.file("v") + "' . strerror: "), std::string::npos);
  EXPECT_FALSE(comp->is_ok());
  // After a failure any value goes out, then the dead band holds: 10.4 dropped, 10.5 out.
  struct band_case {
    const char* text;
    bool out;
  };
  const band_case cases[] = {{"10", true}, {"10.4", false}, {"9.6", false}, {"10.5", true},
                             {"10.5", false}, {"", true}, {"10.6", true},
                             {"", true}, {"0.2", true}, {"0.3", false}};
  for (const band_case& c : cases) {
    SCOPED_TRACE(c.text);
    write("v", c.text);
    step();
    v = values_of("V");
    ASSERT_EQ(v.size(), c.out ? 1u : 0u);
    if (*c.text == '\0') {
      EXPECT_EQ(v[0].status, 0x80u);  // empty: a failure
    } else if (c.out) {
      EXPECT_EQ(v[0].value, std::atof(c.text));
      EXPECT_EQ(v[0].status, 0u);
    }
  }
  EXPECT_TRUE(comp->is_ok());
}

// A command's output file: not there yet is no error and no read; an empty one is an error only
// on the 101st round in a row; a good one is read once and deleted.
TEST_F(runcmd_component, command_output_grace_and_removal) {
  component();
  tm_runcmd_val* c = command({{"sig", "NEVER"}, {"runcmd", "true"}});
  const std::string out = work.file("out");
  file({{"filevl", out}, {"sig", "OUT"}}, c);
  checked();
  for (int i = 0; i < 5; ++i) step();
  EXPECT_TRUE(values_of("OUT").empty());
  EXPECT_EQ(state_updates(&c->dig()), 0u);
  write("out", "");
  for (int i = 0; i < 100; ++i) step();
  EXPECT_TRUE(values_of("OUT").empty());
  EXPECT_EQ(log_text().find("OUT '"), std::string::npos);
  step();
  std::vector<muDS> v = values_of("OUT");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].status, 0x80u);
  EXPECT_NE(log_text().find("OUT '" + out + "' "), std::string::npos);
  EXPECT_FALSE(comp->is_ok());
  write("out", "5\n");
  step();
  v = values_of("OUT");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].value, 5.0);
  EXPECT_FALSE(xqKIT::xq_file_exists(out));
  EXPECT_TRUE(comp->is_ok());
  // The grace starts again after the good read.
  write("out", "");
  for (int i = 0; i < 100; ++i) step();
  EXPECT_TRUE(values_of("OUT").empty());
  // A good read ends a run of silent failures: the count starts again from 0.
  write("out", "6\n");
  step();
  ASSERT_EQ(values_of("OUT").size(), 1u);
  write("out", "");
  for (int i = 0; i < 100; ++i) step();
  EXPECT_TRUE(values_of("OUT").empty());
  step();
  EXPECT_EQ(values_of("OUT").size(), 1u);
}

// A command's output that was read but gives no number (a magnitude beyond a double, a first
// line beyond the limit) is a finished output: reported in the round it is read, every time,
// and deleted like any output read.
TEST_F(runcmd_component, unusable_command_output_is_reported_at_once) {
  struct output_case {
    const char* text;
    const char* error;  // the errno in the error line
  };
  const output_case cases[] = {
      {"1e400\n", ". strerror: 22 (34) "},
      {"-123456789012345678901234\n", ". strerror: 1b (27) "},
  };
  component();
  tm_runcmd_val* c = command({{"sig", "NEVER"}, {"runcmd", "true"}});
  const std::string out = work.file("out");
  file({{"filevl", out}, {"sig", "OUT"}}, c);
  checked();
  for (const output_case& oc : cases) {
    SCOPED_TRACE(oc.text);
    for (int again = 0; again < 2; ++again) {
      const size_t lines = occurrences(log_text(), " | ERR | OUT '" + out + "' " + oc.error);
      write("out", oc.text);
      step();
      const std::vector<muDS> v = values_of("OUT");
      ASSERT_EQ(v.size(), 1u);
      EXPECT_EQ(v[0].value, 0.0);
      EXPECT_EQ(v[0].status, 0x80u);
      EXPECT_EQ(occurrences(log_text(), " | ERR | OUT '" + out + "' " + oc.error), lines + 1)
          << log_text();
      EXPECT_FALSE(xqKIT::xq_file_exists(out));
      EXPECT_FALSE(comp->is_ok());
    }
  }
  // The next good output goes out and clears the failure.
  write("out", "3\n");
  step();
  const std::vector<muDS> v = values_of("OUT");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].value, 3.0);
  EXPECT_EQ(v[0].status, 0u);
  EXPECT_TRUE(comp->is_ok());
}

// The component's "runfreq" spaces the file rounds on the monotonic clock: more than 3 s.
TEST_F(runcmd_component, file_round_period) {
  clock.set_tick_follows_wall(false);
  component({{"runfreq", "3"}});
  write("v", "1");
  file({{"filevl", work.file("v")}, {"sig", "V"}});
  checked();
  std::vector<int> read_at;
  for (int t = 0; t <= 9; ++t) {
    if (t > 0) {
      clock.advance_tick(1000000000);
      clock.advance_wall_ms(t == 5 ? -100000 : 1000);
    }
    write("v", std::to_string(t));
    comp->round(t == 0);
    if (!values_of("V").empty()) read_at.push_back(t);
  }
  EXPECT_EQ(read_at, (std::vector<int>{0, 4, 8}));
}

TEST_F(runcmd_component, raw_files_go_to_the_bus) {
  component();
  tm_runcmd_val* c = command({{"sig", "NEVER"}, {"runcmd", "true"}});
  std::string big(tm_runcmd::k_raw_limit + 10, 'x');
  write("big", big);
  write("blob", std::string("a\0b", 3));
  raw({{"filevl", work.file("big")}, {"rawid", "BIG"}});
  raw({{"filevl", work.file("blob")}, {"rawid", "BLOB"}}, c);
  raw({{"filevl", work.file("none")}, {"rawid", "NONE"}});
  checked();
  const int sub = 0;
  for (const char* id : {"BIG", "BLOB", "NONE"}) ASSERT_EQ(buff.add_raw_subscriber(id, &sub, 0), 1);
  step();
  tm_raw_list got;
  buff.take_raw_inputs(&sub, got);
  std::map<std::string, std::string> by_id;
  for (const tm_raw_item& item : got) by_id[item.first] = item.second;
  EXPECT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id["BIG"].size(), static_cast<size_t>(tm_runcmd::k_raw_limit));
  EXPECT_EQ(by_id["BLOB"], std::string("a\0b", 3));
  EXPECT_FALSE(xqKIT::xq_file_exists(work.file("blob")));
  EXPECT_TRUE(xqKIT::xq_file_exists(work.file("big")));
  EXPECT_NE(log_text().find("NONE '" + work.file("none") + "' . strerror: "), std::string::npos);
  EXPECT_FALSE(comp->is_ok());
}

// ---- Configuration errors -----------------------------------------------------------------------

TEST_F(runcmd_component, configuration_errors) {
  param_names_map()["runfreq"] = "Период";
  param_names_map()["sig"] = "Сигнал";
  component_names_map()["RunFILEvl"] = "Файл";
  component();
  EXPECT_EQ(check_all(), "Необходимо добавить 'RunCMDvl' и/или 'Файл' и/или 'RunRAWread' : "
                         "'RunCMD' (" + name + " RunCMD)");
  component();
  command({{"runcmd", "true"}});
  EXPECT_EQ(check_all(), "Необходимо указать 'Сигнал' или 'Период' : 'RunCMDvl' (" + name +
                             " RunCMD /  RunCMDvl)");
  // The component stands at the root of the tree (folders do not count).
  component();
  part<tm_runcmd>(comp, {{"var_ok", "INNER"}, {"log_sz", "1"}});
  EXPECT_EQ(check_all(),
            "<refCheckParentTp>: Parent must be 'tree root' : 'RunCMD' (" + name +
                " RunCMD / INNER RunCMD)");
  // A folder at the top holds no container: a component in it stands at the root.
  parts.clear();
  tm_folder* folder = part<tm_folder>(nullptr, attr_map{});
  part<tm_runcmd>(folder, {{"var_ok", "INFOLDER"}, {"log_sz", "1"}});
  part<tm_file_val>(parts.back(), {{"filevl", "/x"}, {"sig", "SF"}});
  EXPECT_EQ(check_all(), "");
  // A file element under anything but a command element or the component.
  component();
  tm_runcmd_val* c = command({{"sig", "GO"}, {"runcmd", "true"}});
  part<tm_file_val>(part<tm_file_val>(c, {{"filevl", "/x"}, {"sig", "S1"}}),
                    {{"filevl", "/y"}, {"sig", "S2"}});
  EXPECT_EQ(check_all(), "<refCheckParentTp>: Parent must be 'RunCMD' : 'Файл' (" + name +
                             " RunCMD / GO RunCMDvl / S1 Файл / S2 Файл)");
  component();
  raw({{"filevl", "/a"}, {"rawid", "CH"}});
  raw({{"filevl", "/b"}, {"rawid", "CH"}});
  EXPECT_EQ(check_all(), "CH уже есть : 'RunRAWread' (" + name + " RunCMD / CH RunRAWread)");
  component_names_map().erase("RunFILEvl");
  param_names_map().erase("runfreq");
  param_names_map().erase("sig");
}

TEST_F(runcmd_component, parameter_checks) {
  struct param_case {
    char element;  // 'c' component, 'v' command, 'f' file, 'r' raw
    attr_map attrs;
    const char* expected;  // the start of the message
  };
  sig("_SYS");
  const param_case cases[] = {
      {'c', {{"log", "3"}}, "Параметр log (log) вне 0..2"},
      {'c', {{"log_sz", "0"}}, "Параметр log_sz (log_sz) вне 1..1000"},
      {'c', {{"log_sz", "1001"}}, "Параметр log_sz (log_sz) вне 1..1000"},
      {'v', {{"runcmd", "true"}, {"runfreq", "1"}, {"runhide", "2"}},
       "Параметр runhide (runhide) вне 0..1"},
      {'v', {{"runfreq", "1"}}, "Не задан runcmd"},
      {'v', {{"runcmd", "true"}, {"sig", "MISSING"}}, "Нет сигнала MISSING (sig)"},
      {'f', {{"sig", "_SYS"}}, "Не задан filevl"},
      {'f', {{"filevl", "/x"}, {"sig", "_SYS"}, {"filevltp", "3"}},
       "Параметр filevltp (filevltp) вне 0..2"},
      {'f', {{"filevl", "/x"}}, "Не задан сигнал sig"},
      {'f', {{"filevl", "/x"}, {"sig", "NOSUCH"}}, "Нет сигнала NOSUCH (sig)"},
      {'f', {{"filevl", "/x"}, {"sig", "_SYS"}}, "Системный сигнал _SYS"},
      {'r', {{"rawid", "R"}}, "Не задан filevl"},
      {'r', {{"filevl", "/x"}}, "Не задан rawid"},
  };
  for (const param_case& c : cases) {
    SCOPED_TRACE(c.expected);
    component(c.element == 'c' ? c.attrs : attr_map{});
    if (c.element == 'c') bare<tm_runcmd_val>(comp, {{"runcmd", "true"}, {"runfreq", "1"}});
    if (c.element == 'v') bare<tm_runcmd_val>(comp, c.attrs);
    if (c.element == 'f') bare<tm_file_val>(comp, c.attrs);
    if (c.element == 'r') bare<tm_file_RAWread>(comp, c.attrs);
    const std::string e = check_all();
    EXPECT_EQ(e.rfind(c.expected, 0), 0u) << e;
  }
  // Two files writing one signal.
  component();
  file({{"filevl", "/x"}, {"sig", "ONE"}});
  file({{"filevl", "/y"}, {"sig", "ONE"}});
  EXPECT_NE(check_all().find("Сигнал ONE (sig) уже занят"), std::string::npos);
}

// ---- End to end -------------------------------------------------------------------------------

class runcmd_e2e : public tm_test::device_e2e {};

// The component's thread in a running buffer, its one-second rounds on the test clock: a timer
// command every 5 s writes its output, which its file element reads and deletes; a trigger
// command runs on the signal's change from 0 and its output reaches its signal.
TEST_F(runcmd_e2e, rounds_run_commands_and_read_their_output) {
  tm_test::temp_dir work;
  clock.fast_pauses = true;
  const std::string timer_out = work.file("timer");
  const std::string trig_out = work.file("trig");
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\">\n";
  for (const char* n : {"RC", "GO"}) xml += tm_test::conf_signal(n, false);
  for (const char* n : {"T", "G"}) xml += tm_test::conf_signal(n, true);
  xml += "</ref>\n"
         "<ref tp=\"RunCMD\" a=\"1\" var_ok=\"RC\" log=\"1\" log_sz=\"100\">\n"
         " <ref tp=\"RunCMDvl\" a=\"1\" runcmd=\"echo 42.25 &gt;\" runpars=\"" + timer_out +
         "\" runfreq=\"5\">\n"
         "  <ref tp=\"RunFILEvl\" a=\"1\" filevl=\"" + timer_out + "\" sig=\"T\"/>\n"
         " </ref>\n"
         " <ref tp=\"RunCMDvl\" a=\"1\" sig=\"GO\" runcmd=\"echo 7 &gt; " + trig_out + "\">\n"
         "  <ref tp=\"RunFILEvl\" a=\"1\" filevl=\"" + trig_out + "\" sig=\"G\" filevltp=\"1\"/>\n"
         " </ref>\n"
         "</ref>\n</REFs>\n";
  ASSERT_NO_FATAL_FAILURE(run(xml));
  EXPECT_TRUE(wait_value("T", 42.25)) << log_end("RC");
  EXPECT_TRUE(wait_state("RC", 1.0)) << log_end("RC");
  put("GO", 1.0);
  EXPECT_TRUE(wait_value("G", 7.0)) << log_end("RC");
  EXPECT_TRUE(wait_until([&] { return !xqKIT::xq_file_exists(trig_out); }));
  // The timer keeps running, 5 s of the test clock apart.
  EXPECT_TRUE(wait_until([&] {
    return occurrences(log_end("RC", 100000), "запуск 'echo 42.25 > " + timer_out + " &'") >= 3;
  })) << log_end("RC");
  buff->stop();
  const std::string log = log_end("RC", 100000);
  EXPECT_NE(log.find("RC: СТАРТ"), std::string::npos);
  EXPECT_NE(log.find("RC: СТОП"), std::string::npos);
  EXPECT_EQ(occurrences(log, "запуск 'echo 7 > " + trig_out + " &'"), 1u);
}

}  // namespace
