#include "web/tm_ws_update.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_process.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_component.h"
#include "web/tm_ws.h"
#include "web/tm_ws_send.h"
#include "web/tm_ws_update_text.h"

using namespace xqKIT;

namespace {

// ---- Seams and counts ----------------------------------------------------------------------------
void exit_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

std::atomic<tm_update_exit_fn> g_update_exit{nullptr};
std::atomic<int32_t> g_update_delay_ms{1000};
// Threads started and not yet finished; tests wait for 0 before their folders go away.
std::atomic<int32_t> g_update_running{0};
std::atomic<int32_t> g_backup_running{0};

bool wait_for_zero(const std::atomic<int32_t>& count, int32_t timeout_ms) {
  // Counted in sleeps, not on a clock that a test may hold still.
  for (int32_t waited = 0; count.load() != 0; waited += 5) {
    if (waited >= timeout_ms) return false;
    xq_sleep_ms(5);
  }
  return true;
}

// A name that is one file directly inside its folder.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The user name as one file name: what log_file_name makes of it, without its ".log".
std::string user_folder_name(const std::string& user) {
  std::string file = log_file_name(user);
  file.resize(file.size() - 4);
  return file;
}

// ---- Update --------------------------------------------------------------------------------------
constexpr int32_t k_update_log_size = 30720;

struct update_job {
  std::string command;
  std::string package;
  i_restart* owner = nullptr;
};

void* update_thread(void* arg) {
  {
    std::unique_ptr<update_job> job(static_cast<update_job*>(arg));
    xq_thread_name_set("TM_UPDATE");
    xq_sleep_ms(g_update_delay_ms.load());
    const int ended = job->owner != nullptr ? job->owner->end_application() : 0;
    if (ended != 0) {
      // The application has gone: nothing of it is touched from here on.
      xq_run_shell(job->command);
      ::unlink(job->package.c_str());
      const tm_update_exit_fn fn = g_update_exit.load();
      (fn != nullptr ? fn : &exit_process)(0);
    } else {
      ::unlink(job->package.c_str());
    }
  }
  g_update_running.fetch_sub(1);
  return nullptr;
}

// The integrity test of the package: the empty text when gzip found nothing to say.
std::string test_package(const std::string& name, const std::string& package) {
  const std::string test = path_temp_dir() + xq_path_part(name, ppNAME) + ".test";
  ::unlink(test.c_str());
  xq_run_shell(xq_tool_command(xq_tool::gzip, {"-t", package}) + " > " + xq_shell_quote(test) +
               " 2>&1");
  std::string error;
  if (!xq_file_exists(test)) {
    error = "не найден файл " + test;
  } else {
    const int size = xq_file_size(test);
    std::string text;
    if (size < 0 || (size > 0 && xq_file_read_str(test, text, 1024) <= 0))
      error = "не удалось прочитать файл " + test;
    else if (size > 0)
      error = tm_update_test_output(text);
  }
  ::unlink(test.c_str());
  return error;
}

// ---- Backup --------------------------------------------------------------------------------------
// The error text of a backup that nobody waits for any more.
const char* const k_backup_stopped = "backup stopped: the connection closed";
// The pause before each file's copy, its "MES" line given already (a test seam; 0 in production).
std::atomic<int32_t> g_backup_copy_pause_ms{0};

// What the backup thread leaves for the connection, in the order it happened: texts and
// progress figures (with the file counts of their moment). The connection's worker takes them
// over; the thread never touches the connection.
struct backup_item {
  bool figure = false;
  std::string text;
  int64_t done = 0;
  int64_t count = 0;
  int remaining = 0;
  int total = 0;
};

// What a backup thread and its connection share. The thread uses the signal buffer only between
// begin_buffer_use and end_buffer_use, and begins no use once the job is abandoned; abandon
// returns only when no use is running. The connection abandons its job when it is deleted, which
// the web server's stop does for every connection before it returns: the application deletes the
// buffer only after that stop, so no backup copies from a buffer that is gone, and a stop waits
// at most for the file being copied, never for the rest of the backup (nor for a mount or umount
// that hangs).
class backup_job : public i_backupdb_progress {
public:
  // Backup thread, inside a copy.
  void progress(int remaining, int total) override {
    backup_item item;
    item.figure = true;
    item.done = done_;
    item.count = count_;
    item.remaining = remaining;
    item.total = total;
    std::lock_guard<std::mutex> guard(lock_);
    items_.push_back(item);
  }
  void set_counter(int64_t done, int64_t count) {
    done_ = done;
    count_ = count;
  }
  void add_text(const std::string& text) {
    backup_item item;
    item.text = text;
    std::lock_guard<std::mutex> guard(lock_);
    items_.push_back(item);
  }
  void finish(const std::string& answer) {
    add_text(answer);
    std::lock_guard<std::mutex> guard(lock_);
    finished_ = true;
  }
  bool abandoned() {
    std::lock_guard<std::mutex> guard(lock_);
    return abandoned_;
  }
  // False (nothing begun) once the job is abandoned.
  bool begin_buffer_use() {
    std::lock_guard<std::mutex> guard(lock_);
    if (abandoned_) return false;
    using_buffer_ = true;
    return true;
  }
  void end_buffer_use() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      using_buffer_ = false;
    }
    idle_.notify_all();
  }

  // Worker: what is waiting, and whether the backup has ended with it.
  bool take(std::vector<backup_item>& out) {
    std::lock_guard<std::mutex> guard(lock_);
    out.swap(items_);
    return finished_;
  }
  // Any thread but the backup's: nobody waits for the backup any more; returns once the backup
  // no longer uses the signal buffer (at most the end of the file being copied).
  void abandon() {
    std::unique_lock<std::mutex> guard(lock_);
    abandoned_ = true;
    idle_.wait(guard, [this] { return !using_buffer_; });
  }

private:
  std::mutex lock_;  // a leaf lock
  std::condition_variable idle_;
  std::vector<backup_item> items_;
  bool finished_ = false;
  bool abandoned_ = false;
  bool using_buffer_ = false;
  // Backup thread only.
  int64_t done_ = 0;
  int64_t count_ = 0;
};

// One use of the signal buffer by the backup thread; begun() is false when the job was
// abandoned (the buffer may be gone then).
class buffer_use {
public:
  explicit buffer_use(backup_job& job) : job_(job), begun_(job.begin_buffer_use()) {}
  ~buffer_use() {
    if (begun_) job_.end_buffer_use();
  }
  buffer_use(const buffer_use&) = delete;
  buffer_use& operator=(const buffer_use&) = delete;
  bool begun() const { return begun_; }

private:
  backup_job& job_;
  const bool begun_;
};

// Held by the connection's step: when the connection is deleted (its client left, or the web
// server stops), the step goes and the backup learns that nobody waits for it. The deletion
// waits until the backup has let go of the signal buffer (on the worker, or on the thread that
// stops the server).
struct backup_watch {
  explicit backup_watch(std::shared_ptr<backup_job> j) : job(std::move(j)) {}
  ~backup_watch() { job->abandon(); }
  backup_watch(const backup_watch&) = delete;
  backup_watch& operator=(const backup_watch&) = delete;
  std::shared_ptr<backup_job> job;
};

// One round of the connection while its backup runs.
void backup_step(tm_ws_protocol_SEND& c, backup_job& job) {
  {
    xq_mutex_guard guard(c.mutex);
    if (c.input) c.input->clear();  // nothing more is read
  }
  std::vector<backup_item> items;
  const bool finished = job.take(items);
  for (const backup_item& item : items) {
    if (item.figure) {
      c.set_progress_counter(item.done, item.count);
      c.progress(item.remaining, item.total);
    } else {
      c.answer_raw(item.text, false);
    }
  }
  if (finished) c.set_status(-1);
}

// A disk mounted for the backup: umount and the removal of the mount point run on every way
// out, also when a later step failed or threw.
class mounted_disk {
public:
  mounted_disk(const std::string& device, const std::string& label, const std::string& point)
      : device_(device), label_(label), point_(point) {}
  ~mounted_disk() {
    std::vector<std::string> ignored;
    release(ignored);
  }
  mounted_disk(const mounted_disk&) = delete;
  mounted_disk& operator=(const mounted_disk&) = delete;

  void release(std::vector<std::string>& errors) {
    if (released_) return;
    released_ = true;
    std::string e;
    const int status =
        tm_ws_run_command(xq_tool_command(xq_tool::umount, {device_}), xq_log_main(), e);
    if (status != 0)
      errors.push_back("не удалось демонтировать диск '" + label_ + "': status=" +
                       std::to_string(status));
    // rmdir, never a removal of what the folder holds: when the disk stayed mounted, its files
    // are in there.
    if (::rmdir(point_.c_str()) != 0)
      errors.push_back("не удалось удалить директорию " + point_ + xq_errno_text());
  }

private:
  std::string device_;
  std::string label_;
  std::string point_;
  bool released_ = false;
};

// Copies one list of archive files into folder; false (the error added) on the first failure,
// or when the job was abandoned (checked before every file: the buffer is used file by file).
bool copy_list(backup_job& job, tm_queue* buff, const std::list<std::string>& files, bool events,
               const std::string& folder, int64_t count, int64_t& n,
               std::vector<std::string>& errors) {
  for (const std::string& file : files) {
    const buffer_use use(job);
    if (!use.begun()) {
      errors.push_back(k_backup_stopped);
      return false;
    }
    const std::string kept = tm_backup_kept_path(file);
    const std::string sub = folder + xq_path_part(kept, ppDIR);
    if (!xq_dir_force(sub)) {
      errors.push_back("не удалось создать директорию " + sub + xq_errno_text());
      return false;
    }
    ++n;
    job.add_text(tm_backup_file_line(n, kept));
    const int32_t pause = g_backup_copy_pause_ms.load();
    if (pause > 0) xq_sleep_ms(pause);
    const std::string target = sub + xq_path_part(kept, ppNAME_EXT);
    const std::string e = events ? buff->copy_ts_archive_file(file, target, &job)
                                 : buff->copy_ti_archive_file(file, target, &job);
    if (!e.empty()) {
      errors.push_back(e);
      return false;
    }
    job.set_counter(n, count);
  }
  return true;
}

// The whole backup; the error texts it met (none: success).
std::vector<std::string> run_backup(backup_job& job, tm_queue* buff, const tm_backup_target& target) {
  std::vector<std::string> errors;
  xq_log& main = xq_log_main();
  std::string folder = target.folder;
  std::unique_ptr<mounted_disk> disk;
  if (!target.label.empty()) {
    const std::string& label = target.label;
    const std::string result = path_temp_dir() + "fnres" + dt_frm("%y%m%d%H%M%S%V", xq_time_ms());
    std::string e;
    const int found = tm_ws_run_command(xq_tool_command(xq_tool::findfs, {"LABEL=" + label}) +
                                            " > " + xq_shell_quote(result),
                                        main, e);
    std::string device;
    if (found != 0) {
      // Also when no shell ran (-1): no device was found then either.
      errors.push_back("не удалось найти диск '" + label + "': status=" + std::to_string(found));
    } else {
      std::string text;
      if (xq_file_read_str(result, text, 4096) > 0) device = tm_backup_trim_line_end(text);
      if (device.empty())
        errors.push_back("не удалось прочитать результат поиска диска '" + label + "'" +
                         xq_errno_text());
    }
    ::unlink(result.c_str());
    // Nobody waits any more: the disk is not mounted for nothing.
    if (errors.empty() && job.abandoned()) errors.push_back(k_backup_stopped);
    if (errors.empty()) {
      const std::string point = path_temp_dir() + "backup";
      if (!xq_dir_force(point)) {
        errors.push_back("не удалось создать директорию " + point + xq_errno_text());
      } else {
        const int mounted = tm_ws_run_command(
            xq_tool_command(xq_tool::mount, {device, point}), main, e);
        // A mount that did not run (-1) is no mount either: nothing may be copied into the
        // bare folder of the temporary file system.
        if (mounted != 0) {
          errors.push_back("не удалось монтировать диск '" + label + "': status=" +
                           std::to_string(mounted));
          ::rmdir(point.c_str());
        } else {
          disk.reset(new mounted_disk(device, label, point));
        }
      }
      folder = point + "/" + target.folder;
    }
  }
  try {
    if (errors.empty() && !xq_dir_force(folder))
      errors.push_back("не удалось создать директорию " + folder + xq_errno_text());
    std::list<std::string> ts, ti;
    if (errors.empty() && buff != nullptr) {
      const buffer_use use(job);
      if (use.begun()) {
        buff->list_ts_archive_files(ts);
        buff->list_ti_archive_files(ti);
      } else {
        errors.push_back(k_backup_stopped);
      }
    }
    if (errors.empty() && buff != nullptr) {
      const int64_t count = static_cast<int64_t>(ts.size()) + static_cast<int64_t>(ti.size());
      job.set_counter(0, count);
      int64_t n = 0;
      if (copy_list(job, buff, ts, true, folder, count, n, errors))
        copy_list(job, buff, ti, false, folder, count, n, errors);
    }
  } catch (const std::exception& x) {
    errors.push_back(x.what());
  }
  if (disk) disk->release(errors);
  return errors;
}

struct backup_start {
  std::shared_ptr<backup_job> job;
  // Used only inside the job's buffer uses: the buffer may be gone once the job is abandoned.
  tm_queue* buff = nullptr;
  tm_backup_target target;
};

std::timed_mutex& backup_lock() {
  static std::timed_mutex* lock = new std::timed_mutex();  // lives until the process ends
  return *lock;
}

// One backup at a time: two would share the mount point. A job abandoned while it waits for the
// one before it gives up waiting (false), so it never looks for or mounts its disk.
bool lock_backup(backup_job& job, std::unique_lock<std::timed_mutex>& guard) {
  while (!guard.try_lock_for(std::chrono::milliseconds(50)))
    if (job.abandoned()) return false;
  return !job.abandoned();
}

void* backup_thread(void* arg) {
  {
    std::unique_ptr<backup_start> start(static_cast<backup_start*>(arg));
    std::vector<std::string> errors;
    {
      std::unique_lock<std::timed_mutex> guard(backup_lock(), std::defer_lock);
      if (!lock_backup(*start->job, guard)) {
        errors.push_back(k_backup_stopped);
      } else {
        try {
          errors = run_backup(*start->job, start->buff, start->target);
        } catch (const std::exception& x) {
          errors.push_back(x.what());
        }
      }
    }
    std::string text;
    for (const std::string& e : errors) {
      xq_log_main().err(e);
      text += (text.empty() ? "" : "; ") + e;
    }
    start->job->finish(errors.empty() ? std::string("OK!#") : "ERR - " + text + "#");
  }
  g_backup_running.fetch_sub(1);
  return nullptr;
}

}  // namespace

// ---- Update ------------------------------------------------------------------------------------
void tm_ws_update(tm_ws_protocol_SEND& c, const std::string& name) {
  if (!c.check_right(k_right_update)) return;
  const std::string log_path = path_log_file("tm_update", false);
  xq_log log;
  log.open(log_path, k_update_log_size, 0);
  log.mes("обновление программы");
  // The logged copies of texts that hold the name: a name from the request cannot write lines of
  // its own into the log.
  log.mes("загрузка файла " + tm_update_log_text(name));
  const std::string package = path_temp_dir() + name;

  std::string error = tm_update_check_name(name, base_data_version());
  if (error.empty()) {
    log.mes("проверка файла " + tm_update_log_text(package));
    const std::string reason = test_package(name, package);
    if (!reason.empty()) error = tm_update_integrity_error(reason, name);
  }
  if (error.empty()) {
    std::unique_ptr<update_job> job(new update_job());
    job->package = package;
    job->owner = c.base != nullptr && c.base->owner != nullptr ? c.base->owner->owner() : nullptr;
    job->command = xq_tool_command(xq_tool::update_script,
                                   {path_old_copy_dir(user_folder_name(c.user)), package,
                                    path_program_dir(), path_temp_dir()}) +
                   " >> " + xq_shell_quote(log_path) + " 2>&1";
    log.mes("команда обновления: " + tm_update_log_text(job->command));
    log.mes("остановка тм-сервера\r\n");
    log.close();
    g_update_running.fetch_add(1);
    update_job* handed = job.release();
    if (xq_thread_start(&update_thread, handed) != pthread_t{}) {
      c.reply("OK");
      return;
    }
    delete handed;
    g_update_running.fetch_sub(1);
    log.open(log_path, k_update_log_size, 0);
    error = "ERR - the update thread could not be started";
  }
  // Only a file directly inside the temporary folder is ever deleted.
  if (plain_name(name)) ::unlink(package.c_str());
  log.err(tm_update_log_text(error));
  log.close();
  c.reply(error);
}

// ---- Backup ------------------------------------------------------------------------------------
void tm_ws_backup_archives(tm_ws_protocol_SEND& c) {
  if (!c.check_right(k_right_backup)) {
    c.set_status(-1);
    return;
  }
  const std::string payload =
      c.parse_pos <= c.request.size() ? c.request.substr(c.parse_pos) : std::string();
  tm_backup_target target;
  if (!tm_backup_parse_target(payload, target)) {
    c.answer_raw("ERR#", true);
    return;
  }
  std::unique_ptr<backup_start> start(new backup_start());
  start->job = std::make_shared<backup_job>();
  start->buff = c.base != nullptr && c.base->owner != nullptr ? c.base->owner->buff() : nullptr;
  start->target = target;
  const std::shared_ptr<backup_watch> watch = std::make_shared<backup_watch>(start->job);
  g_backup_running.fetch_add(1);
  backup_start* handed = start.release();
  if (xq_thread_start(&backup_thread, handed) == pthread_t{}) {
    delete handed;
    g_backup_running.fetch_sub(1);
    xq_log_main().err("backupdb: the backup thread could not be started");
    c.answer_raw("ERR#", true);
    return;
  }
  c.continue_with([watch](tm_ws_protocol_SEND& connection) { backup_step(connection, *watch->job); });
}

void tm_ws_update_exit_set(tm_update_exit_fn fn) { g_update_exit.store(fn); }
void tm_ws_backup_copy_pause_set(int32_t ms) { g_backup_copy_pause_ms.store(ms < 0 ? 0 : ms); }
void tm_ws_update_delay_set(int32_t ms) { g_update_delay_ms.store(ms < 0 ? 0 : ms); }
bool tm_ws_update_wait_idle(int32_t timeout_ms) { return wait_for_zero(g_update_running, timeout_ms); }
bool tm_ws_backup_wait_idle(int32_t timeout_ms) { return wait_for_zero(g_backup_running, timeout_ms); }
