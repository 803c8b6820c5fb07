// Start and stop of the signal engine, the calculation thread, "sys.cfg" and the clock step.
#include "signals/tm_engine.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "signals/tm_auto_sigs.h"
#include "signals/tm_buff.h"
#include "signals/tm_calc.h"
#include "signals/tm_limit_sigs.h"
#include "signals/tm_locks.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_log.h"
#include "foundation/xq_tcp.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace {

constexpr int32_t group_wait_ms = 90000;
// At most the two archive writers and the engine's three threads once the components stopped;
// the three engine threads once the archive writers ended.
constexpr int32_t left_after_components = 5;
constexpr int32_t left_after_archives = 3;
constexpr int first_cycle_looks = 100;  // of 100 ms each
constexpr int64_t timer_pass_gap_ns = 100000000LL;
constexpr int64_t ns_per_ms = 1000000LL;

const xq_locmes& messages() { return xq_svr_locmes(); }

// The start/stop lock is the outermost lock of the buffer: START and STOP hold it over all their
// work (archives, restore, cycles, components), so every other lock nests inside it. It is
// taken without the nesting checker, and only by a caller that holds no other buffer lock,
// which debug builds check here.
class start_stop_guard {
public:
  explicit start_stop_guard(xq_mutex& lock) : guard_(lock) {
#ifndef NDEBUG
    for (int i = 0; i < static_cast<int>(tm_lock::count); ++i) {
      if (tm_lock_noted(static_cast<tm_lock>(i))) {
        std::fprintf(stderr, "lock order: start/stop taken while '%s' is held\n",
                     tm_lock_name(static_cast<tm_lock>(i)));
        std::abort();
      }
    }
#endif
  }

private:
  xq_mutex_guard guard_;
};

std::string mode_text(int mode) {
  return mode == 0 ? messages().text(".work", "work") : messages().text(".wait", "wait");
}

// A system signal of the buffer's list by its index in the system part (null when the list is
// not complete).
tm_sig* system_signal(tm_buff& buff, int index) {
  const size_t at = static_cast<size_t>(cal_count) + static_cast<size_t>(index);
  return at < buff.system_sigs().size() ? buff.system_sigs()[at] : nullptr;
}

bool system_table_complete(tm_buff& buff) {
  if (buff.system_sigs().size() != static_cast<size_t>(cal_count + sys_count)) return false;
  for (tm_auto_sig* s : buff.system_sigs()) {
    if (s == nullptr) return false;
  }
  return true;
}

}  // namespace


// ---- Construction ------------------------------------------------------------------------

tm_engine::tm_engine(tm_buff& buff) : buff_(buff), calc_(new tm_calc(buff)) {
  calc_->engine = this;
}

tm_engine::~tm_engine() {
  stop();
  delete calc_;
}

void tm_engine::compile_tables() {
  // Under the calculation lock: a live archive reader may watch a signal meanwhile, and its
  // watch outlives a restart of the engine.
  tm_lock_guard g(buff_.calc_mutex(), tm_lock::calc);
  calc_->compile();
  for (const tm_sig* s : watched_) calc_->set_live_archive(s, true);
}

tm_sig_set& tm_engine::dirty() { return calc_->dirty; }

uint64_t tm_engine::dropped_unknown() const { return calc_->dropped_unknown; }

void tm_engine::log_line(const std::string& text) {
  if (buff_.log() != nullptr) buff_.log()->mes(text);
}

// ---- START -------------------------------------------------------------------------------

void tm_engine::start(int mode) {
  start_stop_guard start_stop(start_stop_lock_);
  {
    tm_lock_guard group(buff_.thread_group().mutex(), tm_lock::thread_group);
    if (!buff_.is_stopped()) return;
    buff_.set_stopped(false);
  }
  buff_.mode = mode == 0 ? 0 : 1;
  load_sys_cfg();
  log_line("**** " + messages().text(".START", "START") + " " + mode_text(buff_.mode));
  tm_expr_state& state = buff_.expr_engine().state();
  state.clear_pauses();
  if (buff_.mode != 0) return;

  // The load-time tables are final now; the restore below fills the dirty set by them.
  compile_tables();
  open_archives();
  initial_news();

  const int64_t now = xq_time_ms();
  const bool standby = buff_.application != nullptr && buff_.application->reserve_mode() == 2;
  tm_upd_list flags;
  if (tm_sig* s = buff_.find_sig("_RESERVE")) push_update(flags, s, muDS{standby ? 1.0 : 0.0, 0, 0, now});
  if (tm_sig* s = buff_.find_sig("_RESCON")) push_update(flags, s, muDS{0.0, 0, 0, now});
  buff_.put_values(flags);
  if (standby) {
    // The standby reports no link of its own: its _RESCON countdown is off.
    for (tm_auto_sig* s : buff_.system_sigs()) {
      if (s != nullptr && s->ident == "_RESCON") s->used = 0;
    }
  }

  buff_.set_first_cycle_done(false);
  buff_.thread_group().start(&news_thread_entry, this);
  buff_.thread_group().start(&calc_thread_entry, this);
  for (int i = 0; i < first_cycle_looks; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (buff_.first_cycle_done()) break;
  }
  buff_.thread_group().start(&ntpget_thread_entry, this);
  for (i_started* c : buff_.startable()) c->start();
}

void tm_engine::initial_news() {
  tm_sig_set& dirty = calc_->dirty;
  // No engine or component thread runs yet; the lock only satisfies the news-list contract.
  tm_lock_guard news(buff_.news_mutex(), tm_lock::news);
  const auto& links = buff_.news_links();
  for (const auto& kv : buff_.signals()) {
    tm_sig* s = kv.second;
    if (s->sigcmd != 0 || dirty.contains(s)) continue;
    const auto range = links.equal_range(s);
    for (auto it = range.first; it != range.second; ++it) {
      tm_upd_list* list = buff_.news_list_locked(it->second);
      if (list != nullptr) push_update(*list, s, s->current);
    }
  }
}

void tm_engine::load_sys_cfg() {
  const std::string path = path_sys_cfg();
  log_line(messages().format("queCfgSysLoad", "Loading %fn%", "%fn%", path.c_str(), nullptr));
  if (!xq_file_exists(path) && buff_.log() != nullptr) {
    buff_.log()->err(messages().file_read_err(path));
  }
  xq_cfg cfg(path);
  std::string text;
  {
    tm_lock_guard g(buff_.time_settings_mutex(), tm_lock::time_settings);
    time_source_ = cfg.get_int("SYS_TIMESYNC_SOURCE", 2, true);
    text = messages().format("queTimeSyncSrc", "source of time - %tmsrc%.", "%tmsrc%",
                             time_source_ == 2 ? "IEC protocol" : "NTP GPS", nullptr);
    reboot_s_ = cfg.get_int("SYS_TIMESYNC_REBOOT", 0, true);
    if (reboot_s_ != 0) {
      const std::string sec = std::to_string(reboot_s_);
      text += " ";
      text += messages().format("queTimeSyncReboot",
                                "Reboot if time correction is more than %sec% seconds.", "%sec%",
                                sec.c_str(), nullptr);
    }
    clock_ref_ms_ = xq_time_ms();
    clock_ref_ns_ = xq_tick();
  }
  // The first start writes the keys it read with their defaults.
  cfg.save();
  if (buff_.log() != nullptr) buff_.log()->append_line(text, true);
}

void tm_engine::open_archives() {
  i_archive* events = buff_.events_archive();
  i_archive* measures = buff_.measures_archive();
  if (events != nullptr && measures != nullptr && !events->is_stopped() &&
      !measures->is_stopped()) {
    if (store_ != nullptr) store_->restore(calc_->dirty, db_wal_, db_normal_);
    return;
  }
  xq_cfg all(path_all_cfg());
  if (events == nullptr || measures == nullptr) {
    i_archive* e = nullptr;
    i_archive_acks* acks = nullptr;
    i_archive* m = nullptr;
    if (i_archive_factory* make = buff_.links().archives) make->make(buff_, e, acks, m);
    if (e != nullptr || m != nullptr) buff_.install_archives(e, acks, m);
    events = buff_.events_archive();
    measures = buff_.measures_archive();
  }
  db_wal_ = all.get_int("DB_WAL", 1, false) != 0;
  db_normal_ = all.get_int("DB_NORMAL", 1, false) != 0;
  const bool complete = system_table_complete(buff_);
  if (events != nullptr && events->is_stopped()) {
    if (complete) {
      events->set_sig_disk_free(buff_.used_signal(system_signal(buff_, sys_DB_DISK_FREE)));
      events->set_sig_state(system_signal(buff_, sys_DBTS));
      events->set_sig_size(buff_.used_signal(system_signal(buff_, sys_DBTSsz)));
    }
    events->start(all);
  }
  if (measures != nullptr && measures->is_stopped()) {
    if (complete) {
      measures->set_sig_disk_free(nullptr);
      measures->set_sig_state(system_signal(buff_, sys_DBTI));
      measures->set_sig_size(buff_.used_signal(system_signal(buff_, sys_DBTIsz)));
    }
    measures->start(all);
  }
  if (store_ != nullptr) store_->restore(calc_->dirty, db_wal_, db_normal_);
}

void tm_engine::watch_archive(tm_sig* sig, bool on) {
  tm_lock_guard g(buff_.calc_mutex(), tm_lock::calc);
  if (on) {
    if (sig->archived()) return;
    sig->set_archive(new std::string());
    watched_.insert(sig);
    if (calc_ != nullptr && calc_->compiled()) calc_->set_live_archive(sig, true);
    return;
  }
  if (watched_.erase(sig) == 0) return;
  if (calc_ != nullptr && calc_->compiled()) calc_->set_live_archive(sig, false);
  sig->set_archive(nullptr);
}

bool tm_engine::watched_only(const tm_sig* sig) {
  tm_lock_guard g(buff_.calc_mutex(), tm_lock::calc);
  return watched_.count(sig) != 0;
}

// ---- STOP --------------------------------------------------------------------------------

void tm_engine::stop() {
  start_stop_guard start_stop(start_stop_lock_);
  if (buff_.is_stopped()) return;
  xq_thread_registry& group = buff_.thread_group();
  if (buff_.mode == 0) {
    xq_tcp_sock_hold::clear();
    buff_.set_stopping(true);
    for (i_started* c : buff_.startable()) c->stop();
    group.wait(left_after_components, group_wait_ms);
    buff_.set_stopping(false);
    buff_.stop_archives();
    group.wait(left_after_archives, group_wait_ms);
  }
  buff_.set_stopped(true);
  // Wait mode starts no thread: a standby's switch to work mode waits for nothing here.
  if (buff_.mode == 0) group.wait(0, group_wait_ms);

  // The engine's threads have ended: the cycle's data belong to this thread now.
  tm_expr_state& state = buff_.expr_engine().state();
  if (state.pauses_pending()) {
    // A buffer that never worked (a command check armed the pause) has no tables yet; without
    // them the cycle would drop every queued input.
    if (!calc_->compiled()) compile_tables();
    calc_->expire_all_pauses(xq_time_ms());
    calc_cycle();
  }
  const bool standby = buff_.application != nullptr && buff_.application->reserve_mode() == 2;
  if ((standby || buff_.mode == 0) && store_ != nullptr) {
    try {
      store_->write_all();
    } catch (const std::exception& e) {
      if (buff_.log() != nullptr) buff_.log()->err(e.what());
    }
  }
  state.clear_pauses();
  log_line("**** " + messages().text(".STOP", "STOP") + " " + mode_text(buff_.mode));
}

// ---- Calculation thread -------------------------------------------------------------------

void* tm_engine::calc_thread_entry(void* engine) {
  tm_engine* e = static_cast<tm_engine*>(engine);
  e->calc_thread();
  e->buff_.thread_group().thread_exit();
}

int64_t tm_engine::settling_ns() const {
  return (static_cast<int64_t>(buff_.grace_time()) * 1000 + 10000) * ns_per_ms;
}

void tm_engine::calc_thread() {
  buff_.thread_group().thread_enter("CALC");
  tm_expr_state& state = buff_.expr_engine().state();
  {
    tm_lock_guard g(buff_.calc_mutex(), tm_lock::calc);
    state.first_pass = true;
  }
  calc_cycle();
  {
    tm_lock_guard g(buff_.calc_mutex(), tm_lock::calc);
    state.first_pass = false;
  }
  buff_.set_first_cycle_done(true);
  const auto period = std::chrono::microseconds(buff_.cycle_period_us < 1 ? 1 : buff_.cycle_period_us);

  // Settling: the links of the components come up; limits are not saved and the validity of
  // the components is not published yet.
  const int64_t settle_from = xq_tick();
  const int64_t settle_for = settling_ns();
  while (xq_tick() - settle_from < settle_for) {
    calc_cycle();
    limits_changed_.clear();
    if (buff_.is_stopped()) return;
    serve_snapshots();
    std::this_thread::sleep_for(period);
  }
  for (i_validity* c : buff_.validity_components()) c->publish_ok();
  for (;;) {
    calc_cycle();
    limit_saving();
    if (buff_.is_stopped()) return;
    serve_snapshots();
    std::this_thread::sleep_for(period);
  }
}

void tm_engine::calc_cycle() {
  const int64_t now = xq_tick();
  timer_step(now);
  calc_->run_passes(now);
  if (calc_->keep_due) write_kept_values();
  ++cycles_;
}

void tm_engine::timer_step(int64_t now_ns) {
  if (now_ns - buff_.timer_pass_ns[0] <= timer_pass_gap_ns) return;
  buff_.timer_pass_ns[0] = now_ns;
  const int64_t now_ms = xq_time_ms();
  clock_step(now_ns, now_ms);
  if (timer_pass_ != nullptr) timer_pass_(buff_, now_ns, now_ms);
}

void tm_engine::after_delivery() {
  if (tm_limit_signals_exist(buff_)) tm_limit_apply(buff_, limits_changed_);
}

void tm_engine::limit_saving() {
  if (limits_changed_.empty()) return;
  if (limit_store_ == nullptr) {
    limits_changed_.clear();
    return;
  }
  tm_limit_save(limits_changed_, *limit_store_, buff_.log());
}

void tm_engine::write_kept_values() {
  calc_->keep_due = false;
  if (store_ != nullptr) {
    try {
      store_->write_kept(calc_->keep, calc_->released);
    } catch (const std::exception& e) {
      // The memory copy is a safety net; its failure must not end the calculation thread.
      if (buff_.log() != nullptr) buff_.log()->err(e.what());
    }
  }
  calc_->keep.clear();
  calc_->released.clear();
}

void tm_engine::serve_snapshots() {
  if (watchers_ != nullptr) watchers_->serve_snapshots();
}

// ---- Time settings -----------------------------------------------------------------------

int32_t tm_engine::time_source() {
  tm_lock_guard g(buff_.time_settings_mutex(), tm_lock::time_settings);
  return time_source_;
}

int32_t tm_engine::reboot_threshold() {
  tm_lock_guard g(buff_.time_settings_mutex(), tm_lock::time_settings);
  return reboot_s_;
}

bool tm_engine::clock_step(int64_t now_ns, int64_t now_ms) {
  int64_t old_ms;
  {
    tm_lock_guard g(buff_.time_settings_mutex(), tm_lock::time_settings);
    if (reboot_s_ <= 0) return false;
    // What the wall clock moved beyond the time that really passed: a stalled cycle moves
    // both clocks alike and is no correction.
    const int64_t passed_ms = (now_ns - clock_ref_ns_) / ns_per_ms;
    const int64_t correction = (now_ms - clock_ref_ms_) - passed_ms;
    old_ms = clock_ref_ms_ + passed_ms;
    clock_ref_ms_ = now_ms;
    clock_ref_ns_ = now_ns;
    const int64_t limit = static_cast<int64_t>(reboot_s_) * 1000;
    if (correction <= limit && correction >= -limit) return false;
  }
  if (buff_.log() != nullptr) {
    buff_.log()->war(messages().text("queTmCorDetect", "time correction detected") + ": " +
                     dt_frm("\r\nold %Y.%m.%d %H:%M:%S", old_ms) +
                     dt_frm("\r\nnew %Y.%m.%d %H:%M:%S", now_ms));
  }
  if (buff_.application != nullptr) buff_.application->restart();
  return true;
}
