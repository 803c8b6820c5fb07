// The start of an archive and its thread: batches, size check and disk clean-up, run records,
// recovery after failures, the keep-alive and the health signals (see tm_db.h).
#include <cxxabi.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "archives/tm_db.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"
#include "foundation/xqdb.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {

// The process-wide size-check token: only one archive checks size and disk at a time.
xq_mutex& token_lock() {
  static xq_mutex m;
  return m;
}
bool g_token_taken = false;

bool take_token() {
  xq_mutex_guard g(token_lock());
  if (g_token_taken) return false;
  g_token_taken = true;
  return true;
}

void give_token() {
  xq_mutex_guard g(token_lock());
  g_token_taken = false;
}

// Gives the token back however the check ends.
struct token_holder {
  ~token_holder() { give_token(); }
};

constexpr int kMaxFailures = 10;

}  // namespace

// ---- Keep-alive ----------------------------------------------------------------------------

void tm_dbi::idle_tick() {
  if (--idle_countdown_ > 0) return;
  idle_countdown_ = idle_reload_;
  xqdb_select_sqlite q(&database());
  q.open("SELECT 1");
}

void tm_dbi::reset_idle() { idle_countdown_ = idle_reload_; }

// ---- Free space ----------------------------------------------------------------------------

int tm_db::disk_space(const std::string& folder, uint64_t& bytes) {
  return xq_disk_free(folder, bytes);
}

uint64_t tm_db::disk_free() {
  uint64_t bytes = 0;
  if (disk_space(xq_path_part(file_path_, ppDIR), bytes) != 1) {
    log_err("НЕ удалось получить размер диска" + xq_errno_text());
    return 0;
  }
  return bytes;
}

void tm_db::report_disk_free(uint64_t bytes) {
  // The archive thread and the redundancy module (clean_disk) both report.
  xq_mutex_guard g(lock_);
  if (sig_disk_free_ == nullptr) return;
  const double mb = std::floor(static_cast<double>(bytes / (1ULL << 20)));
  if (std::fabs(mb - disk_free_reported_) < 1.0) return;
  disk_free_reported_ = mb;
  if (buff_ == nullptr) return;
  muDS v;
  v.value = mb;
  v.time = xq_time_ms();
  tm_upd_list list;
  tupd_push(list, sig_disk_free_, v);
  buff_->put_values(list);
}

// ---- Size check and disk clean-up ------------------------------------------------------------

int tm_db::check_size() {
  xq_mutex_guard g(lock_);
  int64_t pages = 0;
  {
    xqdb_select_sqlite q(&db_);
    q.open("PRAGMA page_count;");
    if (!q.eof()) pages = q.get_int64(0);
  }
  if (pages < page_limit_) return 0;
  rotate(reason_arh);
  return 1;
}

int tm_db::clean_disk() {
  const uint64_t free = disk_free();
  report_disk_free(free);
  if (free == 0) return 1;
  const double limit = 2.5 * static_cast<double>(file_size_) * 1024.0;
  if (static_cast<double>(free) > limit) return 1;
  bool was_open;
  {
    xq_mutex_guard g(lock_);
    was_open = open_ != 0;
  }
  if (was_open) {
    log_war("чистка диска");
    xq_mutex_guard g(lock_);
    drop_selects();
  } else {
    log_war("чистка диска, БД закрыта");
  }
  xq_mutex_guard g(lock_);
  if (was_open) close_database();
  delete_old_files(true);
  if (was_open) open_ = static_cast<uint8_t>(open_file(false));
  return 0;
}

bool tm_db::take_batch(tm_upd_list& work) {
  take_queue(work);
  if (work.empty()) {
    idle_tick();
    return false;
  }
  reset_idle();
  return true;
}

void tm_db::fail_batch(const xqdb_exception& e) {
  xq_mutex_guard g(lock_);
  log_err(e.message());
  last_error_code_ = e.code();
  batch_failed_ = 1;
  set_state(0);
  try {
    update_run_record(false);
  } catch (const xqdb_exception& e2) {
    log_err(e2.message());
  }
  try {
    db_.exec("END");
  } catch (const xqdb_exception& e2) {
    log_err(e2.message());
  }
}

// ---- Start ---------------------------------------------------------------------------------

void tm_db::start(xq_cfg& all_cfg) {
  xq_mutex_guard g(lock_);
  // A thread still finishing its last pass after set_stopped counts as running too.
  if (stopped_ == 0 || running_ != 0) return;
  stopped_ = 0;
  // read_settings gives the periods in ns, the averaging period in ms and the size in KB.
  read_settings(all_cfg);
  run_updated_ = xq_tick();
  size_checked_ = run_updated_;
  // A file that cannot be opened at all (a broken folder, no permission) is logged and counts
  // as no file: the archive then moves to the temporary folder instead of taking the start of
  // the whole signal engine down with it.
  try {
    open_at_start();
  } catch (const xqdb_exception& e) {
    log_err(e.message());
    close_database();
  }
  if (open_ == 0 && !db_in_temp()) {
    log_war("инициализация временной БД на старте");
    select_db_dir(1);
    prepare_files();
    open_ = static_cast<uint8_t>(open_file(true));
  }
  if (open_ == 0) return;
  report_disk_free(disk_free());
  running_ = 1;
  if (!threads().start(&tm_db::thread_entry, this)) {
    running_ = 0;
    log_err("не удалось запустить поток архива");
    close_database();
  }
}

int tm_db::open_at_start() {
  prefix_ = xq_path_part(file_path_, ppNAME);
  log_prefix_ = "SQL (" + prefix_ + "): ";
  delete_old_files(false);
  prepare_files();
  open_ = static_cast<uint8_t>(open_file(true));
  return open_;
}

xq_thread_registry& tm_db::threads() {
  return buff_ != nullptr ? buff_->thread_group() : own_threads_;
}

std::string tm_db::thread_name() const { return "DB:" + xq_path_part(file_path_, ppNAME_EXT); }

bool tm_db::thread_running() {
  xq_mutex_guard g(lock_);
  return running_ != 0;
}

void tm_db::finish_thread() {
  set_stopped();
  while (thread_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

uint64_t tm_db::passes() {
  xq_mutex_guard g(lock_);
  return passes_;
}

void* tm_db::thread_entry(void* self) {
  tm_db* db = static_cast<tm_db*>(self);
  xq_thread_registry& group = db->threads();
  db->run();
  group.thread_exit();
}

// ---- The archive thread --------------------------------------------------------------------

template <class F>
bool tm_db::guarded(const char* step, F&& body) {
  try {
    body();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended by the system: let it end
  } catch (const xqdb_exception& e) {
    log_err(e.message());
    xq_mutex_guard g(lock_);
    last_error_code_ = e.code();
    set_state(0);
  } catch (const xq_exception& e) {
    log_err(e.message());
  } catch (const std::exception& e) {
    log_err(std::string("исключение (") + step + "): " + e.what());
  } catch (const xq_exception_json& e) {
    log_err(std::string("исключение (") + step + "): " + e.message());
  } catch (const xq_exception_lua& e) {
    log_err(std::string("исключение (") + step + "): " + e.message());
  } catch (...) {
    log_err(std::string("неизвестное исключение (") + step + ")");
  }
  return false;
}

bool tm_db::recover(int& failures) {
  int code;
  {
    xq_mutex_guard g(lock_);
    if (state_ != 0) return true;
    code = last_error_code_;
  }
  int opened = 0;
  guarded("восстановление", [&] {
    xq_mutex_guard g(lock_);
    opened = recover_after_error(code);
  });
  if (opened != 0) {
    failures = 0;
    return true;
  }
  if (++failures <= kMaxFailures) return true;
  xq_mutex_guard g(lock_);
  if (db_in_temp()) {
    log_err("не удалось создать временную БД");
    close_database();
    return false;
  }
  log_war("инициализация временной БД");
  select_db_dir(1);
  // The next recovery opens the file in the temporary folder.
  guarded("переход во временную папку", [&] { prepare_files(); });
  failures = 0;
  return true;
}

void tm_db::run() {
  if (buff_ != nullptr)
    buff_->register_thread(thread_name());
  else
    own_threads_.thread_enter(thread_name());
  int failures = 0;
  for (;;) {
    // 1. Size check and disk clean-up, one archive at a time; else the pause.
    const bool due = xq_tick() - size_checked_ > size_period_;
    if (!due) {
      std::this_thread::sleep_for(std::chrono::milliseconds(thread_pause_));
    } else if (take_token()) {
      token_holder token;
      guarded("проверка размера", [&] {
        bool open;
        {
          xq_mutex_guard g(lock_);
          open = open_ != 0;
        }
        if (open) check_size();
      });
      guarded("чистка диска", [&] { clean_disk(); });
      size_checked_ = xq_tick();
    }
    // 2. The batch.
    report_dropped();
    guarded("запись", [&] {
      xq_mutex_guard g(lock_);
      write_batch();
    });
    // 3. Run record and stop.
    bool stopped;
    {
      xq_mutex_guard g(lock_);
      stopped = stopped_ != 0;
    }
    if (stopped || xq_tick() - run_updated_ > run_period_) {
      guarded("отметка работы", [&] {
        xq_mutex_guard g(lock_);
        if (open_ != 0 && !run_number_.empty()) update_run_record(stopped);
      });
    }
    if (stopped) {
      xq_mutex_guard g(lock_);
      close_database();
      break;
    }
    // 4. Recovery after a failure.
    if (!recover(failures)) break;
    xq_mutex_guard g(lock_);
    ++passes_;
  }
  xq_mutex_guard g(lock_);
  running_ = 0;
}
