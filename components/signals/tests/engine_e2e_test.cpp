// The signal engine end to end in one process: a conf.xml fixture loaded into a buffer of a
// temporary installation, started in work mode, values handed in as a component does, the
// recomputed signals seen by a subscribed component and by a web watcher, a time-out, the kick of
// a component that stayed failed, the validity published after settling, the stored signal
// table and its memory copy read back with the database layer, and the restore at the next
// start. Both clocks are stubbed; the engine's threads run for real.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testkit/test_env.h"
#include "testkit/installation.h"
#include "testkit/test_files.h"
#include "testkit/udp_peer.h"
#include "testkit/wait.h"
#include "signals/tm_buff.h"
#include "core/tm_buff_access.h"
#include "core/tm_config_load.h"
#include "signals/tm_engine.h"
#include "core/tm_interfaces.h"
#include "signals/tm_locks.h"
#include "foundation/tm_paths.h"
#include "core/tm_ref_ok.h"
#include "core/tm_registry.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_stored.h"
#include "signals/tm_watch.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_process.h"
#include "foundation/xq_str.h"
#include "foundation/xq_time.h"
#include "foundation/xqdb_sqlite.h"

namespace {

// ---- Test components ----------------------------------------------------------------------

// An output component: binds the signals named in "sigs" (separated by ","), opens its news
// list at the load so that the start's current values reach it, and counts its starts and stops.
class e2e_sub : public tm_ref, public i_started {
public:
  explicit e2e_sub(tm_ref* parent) : tm_ref(parent) {}
  void read(xqKIT::xq_xml_attrs& attrs) override {
    tm_ref::read(attrs);
    if (is_ref_element(attrs)) names_ = attrs.get_str("sigs");
  }
  void check(int phase, tm_buff* buff) override {
    tm_ref::check(phase, buff);
    if (phase == 1) {
      std::vector<std::string> names;
      xqKIT::xq_split(names_, names, ",", false);
      for (const std::string& n : names) {
        queue_of(buff)->add_output(check_sig(buff, n, "sigs"), this);
      }
    } else if (phase == 2) {
      queue_of(buff)->add_news_list(this);
    }
  }
  const char* type_name() const override { return "e2eSub"; }
  i_started* as_started() override { return this; }
  void start() override { ++starts; }
  void stop() override { ++stops; }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

private:
  std::string names_;
};

// A device whose link is tracked: it stays in the lost-link map while failed and counts kicks.
class e2e_dev : public tm_ref_ok {
public:
  explicit e2e_dev(tm_ref* parent) : tm_ref_ok(parent) {}
  const char* type_name() const override { return "e2eDev"; }
  int track_ok(bool) override { return 1; }
  void kick() override {
    if (!buffer_stopping()) ++kicks;
  }
  std::atomic<int> kicks{0};
};

const component_registration register_sub("e2eSub", &tm_make_component<e2e_sub>);
const component_registration register_dev("e2eDev", &tm_make_component<e2e_dev>);

// ---- Stubs ----------------------------------------------------------------------------------

using tm_test::wait_until;

struct seen {
  std::string ident;
  muDS value;
};

// ---- The configuration ----------------------------------------------------------------------

// diff: the expression of DIFF (the second start changes it).
std::string conf_xml(const std::string& diff) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<REFs ver="5">
<ref tp="SIGS" a="1" calct="1" tbaddev="30">
  <ref tp="sig" a="1" var="A" sigtp="2" sigpr="2"/>
  <ref tp="sig" a="1" var="B" sigtp="2" sigpr="1"/>
  <ref tp="sig" a="1" var="SUM" sigtp="2" sigpr="2"><exp>A + B</exp></ref>
  <ref tp="sig" a="1" var="DIFF" sigtp="2" sigpr="2"><exp>)" +
         diff + R"(</exp></ref>
  <ref tp="sig" a="1" var="N" sigtp="1"/>
  <ref tp="sig" a="1" var="T" sigtp="2" sigpr="1" old="5"/>
  <ref tp="sig" a="1" var="Z" sigtp="1"/>
  <ref tp="sig" a="1" var="M" sigtp="2" sigpr="3" vlmem="1"/>
  <ref tp="sig" a="1" var="F" sigtp="1"/>
  <ref tp="sig" a="1" var="DEVOK"/>
  <ref tp="sig" a="1" var="L" sigtp="2" sigpr="1" lim="1"/>
  <ref tp="sig" a="1" var="K" sigtp="2" sigpr="1"><exp>42.5</exp></ref>
</ref>
<ref tp="e2eSub" a="1" sigs="SUM,DIFF,T,_CPU"/>
<ref tp="e2eDev" a="1" var_ok="DEVOK"/>
</REFs>
)";
}

// One row of tSIG as read back.
struct stored_row {
  int64_t tp, dt;
  double vl;
  std::string vl_type;
  int64_t st;
  bool pending_null;
  double fvl;
  int64_t fst;
  std::string exp;  // "<null>" for NULL
};

class engine_e2e : public ::testing::Test {
protected:
  engine_e2e() {
    tm_vals_store_close();  // the store of saved values would open in this installation
    tm_stored_table::reset_first_restore();
    log.open(inst.dir.file("e2e.log"), 100000000, 0);
    stat_path = inst.dir.file("stat");
    xqKIT::xq_file_write_str(stat_path, "cpu  100 0 100 800 0 0 0 0 0 0\n", false);
    xqKIT::xq_cpu_stat_path_set(stat_path);  // busy 200 of 1000 ticks: 20 %
  }
  ~engine_e2e() override {
    buff.reset();
    tm_vals_store_close();
    log.close();
  }

  // A new buffer with the configuration loaded from conf.xml; the NEWS step is shortened.
  void load(const std::string& diff = "A - B") {
    buff.reset();
    received.clear();
    ASSERT_TRUE(xqKIT::xq_file_write_str(path_conf_xml(), conf_xml(diff), false));
    buff.reset(new tm_buff(&log, false, false));
    ASSERT_EQ(load_config(*buff, std::string(), false, true), 1) << log_text();
    buff->engine().set_thread_step_ms(2);
    sub = nullptr;
    dev = nullptr;
    for (size_t i = 0; i < buff->component_count(); ++i) {
      tm_ref* c = loaded_component(*buff, i);
      if (std::string(c->type_name()) == "e2eSub") sub = static_cast<e2e_sub*>(c);
      if (std::string(c->type_name()) == "e2eDev") dev = static_cast<e2e_dev*>(c);
    }
    ASSERT_NE(sub, nullptr);
    ASSERT_NE(dev, nullptr);
  }
  std::string log_text() const { return tm_test::read_file(inst.dir.file("e2e.log")); }
  tm_sig* sig(const std::string& ident) {
    tm_sig* s = buff->find_sig(ident);
    EXPECT_NE(s, nullptr) << ident;
    return s;
  }
  muDS current(const std::string& ident) {
    tm_sig* s = sig(ident);
    tm_lock_guard g(buff->calc_mutex(), tm_lock::calc);
    return s->current;
  }
  // Collects the subscriber's news; true when an item of ident satisfies pred.
  template <class P>
  bool received_item(const std::string& ident, P pred) {
    tm_news_ptr news = buff->take_news(sub);
    if (news) {
      for (const tUPD& u : *news) received.push_back(seen{u.sig->ident, u.val});
    }
    for (const seen& s : received) {
      if (s.ident == ident && pred(s.value)) return true;
    }
    return false;
  }
  bool received_value(const std::string& ident, double v) {
    return wait_until(
        [&] { return received_item(ident, [&](const muDS& r) { return r.value == v; }); });
  }
  // Waits for the next few cycles of the running engine.
  void wait_cycles(uint32_t n) {
    const uint32_t from = buff->engine().cycles();
    EXPECT_TRUE(wait_until([&] { return buff->engine().cycles() >= from + n; }));
  }

  // The first run: values in as components hand them over, the computed values out, then STOP.
  void first_run() {
    load();
    buff->start(0);
    t1 = clock.time_ms() - 5000;
    tm_upd_list values;
    push_update(values, sig("A"), muDS{2.257, 0, 0, t1});
    push_update(values, sig("B"), muDS{1.54, 0, 0, t1});
    buff->put_values(values);
    tm_upd_pack pack;
    push_update(pack.upds, sig("N"), muDS{7.9, 0, 0, t1});
    push_update(pack.upds, sig("T"), muDS{4.04, 0, 0, t1});
    push_update(pack.upds, sig("Z"), muDS{5.0, 0, 0, 0});
    push_update(pack.upds, sig("M"), muDS{1.23456, 0, 0, t1});
    push_update(pack.upds, sig("F"), muDS{3.0, tm_status::_aBLOCK, 0, t1});
    buff->put_updates(pack);
    dev->set_ok(true);
    ASSERT_TRUE(received_value("SUM", 2.257 + 1.54));
    ASSERT_TRUE(wait_until([&] { return current("DEVOK").value == 1.0; }));
    ASSERT_TRUE(wait_until([&] { return (current("F").status & tm_status::_aBLOCK) != 0; }));
    buff->stop();
  }

  std::map<std::string, stored_row> read_rows(const std::string& path) {
    std::map<std::string, stored_row> rows;
    xqKIT::xqdb_base_sqlite db;
    db.open(path);
    xqKIT::xqdb_select_sqlite q(&db);
    q.open("SELECT fVR, fTP, fDT, fVL, typeof(fVL), fST, fFDT, fFVL, fFST, fEXP FROM tSIG");
    for (; !q.eof(); q.next()) {
      stored_row r;
      r.tp = q.get_int64(1);
      r.dt = q.get_int64(2);
      r.vl = q.get_double(3);
      r.vl_type = q.get_string(4);
      r.st = q.get_int64(5);
      r.pending_null = q.is_null(6) && q.is_null(7) && q.is_null(8);
      r.fvl = q.is_null(7) ? 0.0 : q.get_double(7);
      r.fst = q.is_null(8) ? 0 : q.get_int64(8);
      r.exp = q.is_null(9) ? std::string("<null>") : q.get_string(9);
      rows[q.get_string(0)] = r;
    }
    return rows;
  }
  std::string schema_of(const std::string& path, int& version) {
    xqKIT::xqdb_base_sqlite db;
    db.open(path);
    version = db.user_version();
    xqKIT::xqdb_select_sqlite q(&db);
    q.open("SELECT sql FROM sqlite_master WHERE type = 'table'");
    std::string out;
    for (; !q.eof(); q.next()) out += q.get_string(0) + "\n";
    return out;
  }

  tm_test::installation inst;
  // Both clocks stand still until the test moves them; the wall clock starts at the real time.
  tm_test::test_clock clock{xqKIT::xq_time_ms() / 1000 * 1000, 9000000000000LL};
  // A loopback NTP server that never answers: the ntpget thread asks it and gets no state.
  tm_test::ntp_peer ntp;
  xqKIT::xq_log log;
  std::string stat_path;
  std::unique_ptr<tm_buff> buff;
  e2e_sub* sub = nullptr;
  e2e_dev* dev = nullptr;
  std::vector<seen> received;
  int64_t t1 = 0;
};

const char* const exact_schema =
    "CREATE TABLE tSIG (fVR varchar NOT NULL, fTP integer NOT NULL, fDT integer NOT NULL, "
    "fVL double NOT NULL, fST integer NOT NULL, fFDT integer, fFVL double, fFST integer, "
    "fEXP varchar)\n";

// ---- Work mode ------------------------------------------------------------------------------

// Values handed in reach the subscriber and the watcher recomputed; a time-out marks its signal
// not topical; STOP ends every thread, stops the component and writes the stored table.
TEST_F(engine_e2e, work_mode_values_reach_subscriber_watcher_and_stored_table) {
  load();
  struct {
    uint8_t states = 0;
  } watcher;
  buff->start(0);
  EXPECT_FALSE(buff->is_stopped());
  EXPECT_TRUE(buff->first_cycle_done());
  EXPECT_EQ(sub->starts.load(), 1);
  // The first cycle's timer pass read the stubbed statistics.
  EXPECT_TRUE(received_value("_CPU", 20.0));
  // A constant, computed in the first cycle, keeps the time of the check (not 0).
  EXPECT_EQ(current("K").value, 42.5);
  EXPECT_NEAR(static_cast<double>(current("K").time), static_cast<double>(clock.time_ms()),
              60000.0);
  buff->watchers().request_snapshot(&watcher);
  ASSERT_TRUE(wait_until([&] { return buff->watchers().has_watcher(&watcher); }));

  t1 = clock.time_ms() - 5000;
  tm_upd_list values;
  push_update(values, sig("A"), muDS{2.257, 0, 0, t1});
  push_update(values, sig("B"), muDS{1.54, 0, 0, t1});
  buff->put_values(values);
  tm_upd_pack pack;
  push_update(pack.upds, sig("T"), muDS{4.04, 0, 0, t1});
  push_update(pack.upds, sig("Z"), muDS{5.0, 0, 0, 0});
  push_update(pack.upds, sig("N"), muDS{7.9, 0, 0, t1});
  push_update(pack.upds, sig("M"), muDS{1.23456, 0, 0, t1});
  push_update(pack.upds, sig("F"), muDS{3.0, tm_status::_aBLOCK, 0, t1});
  buff->put_updates(pack);
  dev->set_ok(true);

  ASSERT_TRUE(received_value("SUM", 2.257 + 1.54));
  ASSERT_TRUE(received_value("DIFF", 2.257 - 1.54));
  ASSERT_TRUE(received_value("T", 4.04));
  EXPECT_TRUE(received_item("SUM", [&](const muDS& r) { return r.time == t1; }));

  // The web watcher gets the processed change of SUM (kind 2) after its snapshot (kind 6).
  bool snapshot = false, change = false;
  ASSERT_TRUE(wait_until([&] {
    tm_watch_list items;
    buff->watchers().take_watch_items(&watcher, items);
    for (const tm_watch_item& it : items) {
      if (it.kind == watch_kind_snapshot) snapshot = true;
      if (it.kind == watch_kind_change && it.object == sig("SUM") && it.value.value == 2.257 + 1.54)
        change = true;
    }
    return change;
  }));
  EXPECT_TRUE(snapshot);

  // Five seconds without input: T goes not topical at the first check after that, stamped with
  // the wall clock of the detection; its subscriber gets the change.
  clock.advance_ms(5001);
  const int64_t detected = clock.time_ms();
  ASSERT_TRUE(wait_until([&] {
    return received_item("T", [&](const muDS& r) {
      return (r.status & tm_status::_aOLD) != 0 && r.value == 4.04 && r.time == detected;
    });
  }));
  EXPECT_EQ(current("T").time, detected);
  EXPECT_EQ(current("T").value, 4.04);
  EXPECT_EQ(current("A").status & tm_status::_aOLD, 0u);  // no time-out of its own

  buff->watchers().remove_watcher(&watcher);
  buff->stop();
  EXPECT_TRUE(buff->is_stopped());
  EXPECT_TRUE(buff->thread_group().members().empty());
  EXPECT_EQ(sub->stops.load(), 1);
  buff->stop();  // a stopped buffer is left as it is
  EXPECT_EQ(sub->stops.load(), 1);

  // The stored table: the exact schema, version 1, values with each signal's precision.
  ASSERT_TRUE(xqKIT::xq_file_exists(path_sigs_sqlite()));
  EXPECT_FALSE(xqKIT::xq_file_exists(path_sigs_create_sqlite()));
  int version = 0;
  EXPECT_EQ(schema_of(path_sigs_sqlite(), version), exact_schema);
  EXPECT_EQ(version, 1);
  std::map<std::string, stored_row> rows = read_rows(path_sigs_sqlite());
  ASSERT_EQ(rows.count("A"), 1u);
  EXPECT_EQ(rows["A"].vl, 2.26);
  EXPECT_EQ(rows["A"].vl_type, "real");
  EXPECT_EQ(rows["A"].tp, 2);
  EXPECT_EQ(rows["A"].dt, t1);
  EXPECT_EQ(rows["A"].st, 0);
  EXPECT_TRUE(rows["A"].pending_null);
  EXPECT_EQ(rows["A"].exp, "<null>");
  EXPECT_EQ(rows["B"].vl, 1.5);
  EXPECT_EQ(rows["N"].vl, 7.0);  // integer signal: the value truncated
  EXPECT_EQ(rows["N"].tp, 1);
  ASSERT_EQ(rows.count("SUM"), 1u);
  EXPECT_EQ(rows["SUM"].vl, 3.8);  // 3.797 with two decimals
  EXPECT_EQ(rows["SUM"].dt, t1);
  EXPECT_EQ(rows["SUM"].st, tm_status::_aCALC | tm_status::_aUSE);
  EXPECT_FALSE(rows["SUM"].pending_null);
  EXPECT_EQ(rows["SUM"].exp, "A + B");
  EXPECT_EQ(rows["DIFF"].vl, 0.72);
  EXPECT_EQ(rows["T"].st & tm_status::_aOLD, tm_status::_aOLD);
  EXPECT_EQ(rows["M"].vl, 1.235);
  EXPECT_EQ(rows["F"].st & tm_status::_aBLOCK, tm_status::_aBLOCK);
  EXPECT_EQ(rows["DEVOK"].vl, 1.0);
  // No row for a signal whose time is 0, nor for the calendar and system signals.
  EXPECT_EQ(rows.count("Z"), 0u);
  EXPECT_EQ(rows.count("_CPU"), 0u);
  EXPECT_EQ(rows.count("_RESERVE"), 0u);
  EXPECT_EQ(rows.count("_YEAR"), 0u);

  // The memory copy follows the frozen and the "vlmem" signals only.
  const std::string mem = path_sigs_mem_sqlite();
  EXPECT_NE(mem.find("/mem/sigs_mem.sqlite"), std::string::npos) << mem;
  EXPECT_EQ(schema_of(mem, version), exact_schema);
  EXPECT_EQ(version, 1);
  std::map<std::string, stored_row> kept = read_rows(mem);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept["M"].vl, 1.235);
  EXPECT_EQ(kept["F"].vl, 3.0);
  EXPECT_EQ(kept["F"].st & tm_status::_aBLOCK, tm_status::_aBLOCK);
}

// At the next start the stored values stand: a computed signal whose expression did not change
// keeps its stored value (not recomputed from the rounded operands); one whose expression
// changed starts over and is recomputed; the subscriber gets the settled values at START; the
// table that was read is gone.
TEST_F(engine_e2e, next_start_restores_values_by_the_rules) {
  first_run();
  load("B - A");
  buff->start(0);
  EXPECT_FALSE(xqKIT::xq_file_exists(path_sigs_sqlite()));
  EXPECT_EQ(current("A").value, 2.26);
  EXPECT_EQ(current("A").time, t1);
  EXPECT_EQ(current("SUM").value, 3.8);  // 2.26 + 1.5 would be 3.76
  EXPECT_EQ(current("SUM").time, t1);
  ASSERT_TRUE(wait_until([&] { return current("DIFF").value != 0.0; }));
  EXPECT_NEAR(current("DIFF").value, 1.5 - 2.26, 1e-9);
  EXPECT_EQ(current("N").value, 7.0);
  EXPECT_EQ(current("F").status & tm_status::_aBLOCK, tm_status::_aBLOCK);
  // Its time was 0 at the stop, so it has no row: it keeps the record of a new signal.
  EXPECT_EQ(current("Z").status & st_never, st_never);

  // START gave the subscriber the restored values of the signals the restore settled, SUM
  // among them; DIFF only once recomputed.
  ASSERT_TRUE(received_value("SUM", 3.8));
  EXPECT_EQ(received.front().ident, "SUM");
  ASSERT_TRUE(received_item("DIFF", [](const muDS& r) { return r.value < 0.0; }));
  buff->stop();
}

// Without "sigs.sqlite" and its backup the memory copy is the source: the frozen and "vlmem"
// values come back, everything else keeps its initial record.
TEST_F(engine_e2e, start_without_stored_table_restores_frozen_and_vlmem_from_memory_copy) {
  first_run();
  buff.reset();
  ASSERT_EQ(std::remove(path_sigs_sqlite().c_str()), 0);
  load();
  buff->start(0);
  EXPECT_EQ(current("F").value, 3.0);
  EXPECT_EQ(current("F").status & tm_status::_aBLOCK, tm_status::_aBLOCK);
  EXPECT_EQ(current("M").value, 1.235);
  EXPECT_EQ(current("A").status & st_never, st_never);
  EXPECT_EQ(log_text().find("restored from"), std::string::npos);  // no backup copy
  buff->stop();
  // The memory copy was read, deleted and made anew from the restored signals.
  std::map<std::string, stored_row> kept = read_rows(path_sigs_mem_sqlite());
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.count("F"), 1u);
}

// A component that stays failed for "tbaddev" seconds is kicked through the core's hook; after
// the settling cycles the validity of every component is published, which corrects a validity
// signal restored as 1 while the component's link is down.
TEST_F(engine_e2e, failed_component_is_kicked_and_validity_published_after_settling) {
  // A stored table that says the device was in order at the last stop.
  const std::string path = path_sigs_sqlite();
  ASSERT_TRUE(xqKIT::xq_dir_force(xqKIT::xq_path_part(path, xqKIT::ppDRIVE_DIR)));
  {
    xqKIT::xqdb_base_sqlite db;
    db.open(path);
    db.pragma_user_version(1);
    db.exec(exact_schema);
    db.exec("INSERT INTO tSIG VALUES ('DEVOK', 0, " + std::to_string(clock.time_ms() - 1000) +
            ", 1, 8, NULL, NULL, NULL, NULL)");
  }
  load();
  buff->start(0);
  EXPECT_EQ(current("DEVOK").value, 1.0);
  wait_cycles(3);
  EXPECT_EQ(dev->kicks.load(), 0);
  EXPECT_EQ(current("DEVOK").value, 1.0);  // still settling: not published yet

  clock.advance_ms(29000);  // failed since the load: 29 s
  wait_cycles(3);
  EXPECT_EQ(dev->kicks.load(), 0);
  // Settling (10 s) is over: the stored 1 gives way to the component's own 0.
  ASSERT_TRUE(wait_until([&] { return current("DEVOK").value == 0.0; }));

  clock.advance_ms(1000);  // 30 s
  ASSERT_TRUE(wait_until([&] { return dev->kicks.load() == 1; }));
  clock.advance_ms(60000);
  wait_cycles(3);
  EXPECT_EQ(dev->kicks.load(), 1);  // once per failure
  buff->stop();
}

// A limit written while the engine settles is not saved; one written afterwards reaches
// "vals.sqlite" through the process store the buffer gave its engine.
TEST_F(engine_e2e, limit_written_after_settling_is_saved) {
  load();
  buff->start(0);
  tm_upd_list l;
  push_update(l, sig("_maxv_L"), muDS{50.0, 0, 0, clock.time_ms()});
  buff->put_values(l);
  ASSERT_TRUE(wait_until([&] { return current("_maxv_L").value == 50.0; }));
  wait_cycles(3);
  double lim[6] = {};
  EXPECT_FALSE(tm_vals_store().load_ranges("L", lim));

  clock.advance_ms(10001);  // the settling lasts 10 s
  wait_cycles(3);
  push_update(l, sig("_maxv_L"), muDS{60.26, 0, 0, clock.time_ms()});
  buff->put_values(l);
  ASSERT_TRUE(wait_until([&] { return tm_vals_store().load_ranges("L", lim) && lim[0] != 0.0; }));
  EXPECT_EQ(lim[0], 60.3);  // with the signal's one decimal
  EXPECT_EQ(lim[1], 0.0);
  buff->stop();
}

// ---- Wait mode ------------------------------------------------------------------------------

// Wait mode records the mode and starts no thread and no component; its STOP on a node that is
// not a standby writes no stored table.
TEST_F(engine_e2e, wait_mode_starts_no_thread) {
  load();
  buff->start(1);
  EXPECT_FALSE(buff->is_stopped());
  EXPECT_EQ(buff->mode, 1);
  EXPECT_TRUE(buff->thread_group().members().empty());
  EXPECT_EQ(buff->engine().cycles(), 0u);
  EXPECT_EQ(sub->starts.load(), 0);
  buff->stop();
  EXPECT_TRUE(buff->is_stopped());
  EXPECT_EQ(sub->stops.load(), 0);
  EXPECT_FALSE(xqKIT::xq_file_exists(path_sigs_sqlite()));
}

}  // namespace
