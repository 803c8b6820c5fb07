#include "foundation/tm_dir_cleaner.h"

#include <cstdio>
#include <limits>
#include <mutex>

#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_ptr.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_thread_registry.h"

using namespace xqKIT;

dir_cleaner::~dir_cleaner() { wait_idle(); }

void dir_cleaner::configure(const t_settings& settings) {
  {
    xq_mutex_guard guard(lock_);
    if (size_limit_ >= 1) return;
    size_limit_ = settings.size_limit;
    count_limit_ = settings.count_limit;
    folder_ = settings.folder;
    mask_ = settings.mask;
    log_ = settings.log;
    group_ = settings.group;
  }
  start();
}

void dir_cleaner::set_limits(int32_t size_limit, int32_t count_limit) {
  {
    xq_mutex_guard guard(lock_);
    const bool lowered = size_limit < size_limit_ || count_limit < count_limit_;
    size_limit_ = size_limit;
    count_limit_ = count_limit;
    if (!lowered) return;
    // The running pass took its limits at its start: it cleans once more with these. Nobody
    // waits here for a pass (the holder's callers would wait with it).
    if (running_ != 0) {
      again_ = 1;
      return;
    }
  }
  // A pass starting between here and there already sees the new limits.
  start();
}

void dir_cleaner::start() {
  xq_mutex_guard guard(lock_);
  if (running_ != 0) return;
  running_ = 1;
  if (group_ != nullptr) {
    group_->start(&dir_cleaner::thread_main, this);
    return;
  }
  guard.release();
  pass();
}

void* dir_cleaner::thread_main(void* self) {
  auto* cleaner = static_cast<dir_cleaner*>(self);
  xq_thread_registry* group = cleaner->group_;
  group->thread_enter("dir_cleaner");
  cleaner->pass();
  group->thread_exit();
}

void dir_cleaner::pass() {
  for (;;) {
    clean_once();
    xq_mutex_guard guard(lock_);
    if (again_ == 0) {
      running_ = 0;
      return;
    }
    again_ = 0;
  }
}

// 1. Collect the regular files directly in the folder whose names match the mask, at most three
//    times the count limit, in ascending order of their paths.
// 2. Count rule: with at least count-limit files, the first (collected - limit) go; the count
//    message is written with the number deleted, 0 included.
// 3. Size rule: summing sizes from the last file towards the first, the first file at which the
//    sum exceeds the size limit goes, with every file before it.
void dir_cleaner::clean_once() {
  int32_t size_limit;
  int32_t count_limit;
  std::string folder;
  std::string mask;
  xq_log* log;
  {
    xq_mutex_guard guard(lock_);
    size_limit = size_limit_;
    count_limit = count_limit_;
    folder = folder_;
    mask = mask_;
    log = log_;
  }
  xq_file_find_pars pars;
  pars.max_depth = 1;
  // In 64 bits: three times a count limit near the top of the range (read_dis_limits saturates
  // twice "DIS_FILE_COUNT") would overflow, and a negative bound collects only one file.
  const int64_t collect = count_limit > 0 ? 3 * static_cast<int64_t>(count_limit) : 0;
  pars.max_count = collect > std::numeric_limits<int32_t>::max()
                       ? std::numeric_limits<int32_t>::max()
                       : static_cast<int32_t>(collect);
  pars.folder = folder;
  pars.pattern = mask;
  std::set<std::string> files;
  xq_file_find(files, pars);

  if (static_cast<int64_t>(files.size()) >= count_limit && count_limit >= 0) {
    auto stop = files.begin();
    std::advance(stop, static_cast<long>(files.size()) - count_limit);
    // Written whenever the rule applies, also when exactly the limit was found and none went.
    const int deleted = delete_front(files, stop);
    if (log != nullptr) {
      log->mes(std::to_string(deleted) + " файлов удалено (количество) из: " + folder);
    }
  }

  int64_t sum = 0;
  for (auto it = files.end(); it != files.begin();) {
    --it;
    const int size = xq_file_size(*it);
    if (size > 0) sum += size;
    if (sum > size_limit) {
      const int deleted = delete_front(files, std::next(it));
      if (log != nullptr) {
        log->mes(std::to_string(deleted) + " файлов удалено (размер) из: " + folder);
      }
      break;
    }
  }
}

int dir_cleaner::delete_front(std::set<std::string>& files, std::set<std::string>::iterator stop) {
  int count = 0;
  for (auto it = files.begin(); it != stop;) {
    std::remove(it->c_str());
    it = files.erase(it);
    ++count;
  }
  return count;
}

void dir_cleaner::wait_idle() const {
  while (running()) xq_sleep_ms(100);
}

int32_t dir_cleaner::size_limit() const {
  xq_mutex_guard guard(lock_);
  return size_limit_;
}

int32_t dir_cleaner::count_limit() const {
  xq_mutex_guard guard(lock_);
  return count_limit_;
}

bool dir_cleaner::running() const {
  xq_mutex_guard guard(lock_);
  return running_ != 0;
}

void read_dis_limits(xq_cfg* cfg, int32_t& size_out, int32_t& count_out) {
  xq_ptr<xq_cfg> own(cfg == nullptr ? new xq_cfg(path_all_cfg()) : nullptr);
  xq_cfg* settings = cfg != nullptr ? cfg : own.get();
  int count = settings->get_int("DIS_FILE_COUNT", 100, true);
  int size_mb = settings->get_int("DIS_DIR_SIZE", 100, true);
  if (count < 8) {
    count = 8;
    settings->set_int("DIS_FILE_COUNT", count);
  }
  if (size_mb <= 0) {
    size_mb = 1;
    settings->set_int("DIS_DIR_SIZE", size_mb);
  }
  settings->save();
  count_out = count > std::numeric_limits<int32_t>::max() / 2 ? std::numeric_limits<int32_t>::max()
                                                              : 2 * count;
  // The product is formed in 64 bits: a size above 2047 MB would overflow the 32-bit limit.
  const int64_t bytes = static_cast<int64_t>(size_mb) * 1048576;
  size_out = bytes > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                         : static_cast<int32_t>(bytes);
  if (db_in_temp()) size_out = 1;
}

// ---- The disturbance folder's cleaner --------------------------------------------------------
namespace {

struct dis_holder {
  std::mutex lock;  // held over every call into the cleaner
  dir_cleaner* cleaner = nullptr;
};

dis_holder& dis_holder_instance() {
  static dis_holder* holder = new dis_holder();  // lives until the process ends
  return *holder;
}

}  // namespace

void dis_cleaner_set(dir_cleaner* cleaner) {
  dis_holder& h = dis_holder_instance();
  std::lock_guard<std::mutex> guard(h.lock);
  h.cleaner = cleaner;
}

bool dis_cleaner_held() {
  dis_holder& h = dis_holder_instance();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.cleaner != nullptr;
}

bool dis_cleaner_start() {
  dis_holder& h = dis_holder_instance();
  std::lock_guard<std::mutex> guard(h.lock);
  if (h.cleaner == nullptr) return false;
  h.cleaner->start();
  return true;
}

bool dis_cleaner_reload_limits() {
  int32_t size = 0;
  int32_t count = 0;
  // The file is read before the holder's lock is taken: a station asking for a pass meanwhile
  // does not wait for the settings file.
  {
    xq_cfg settings(path_all_cfg());
    if (settings.read_failed()) return false;
    read_dis_limits(&settings, size, count);
  }
  dis_holder& h = dis_holder_instance();
  std::lock_guard<std::mutex> guard(h.lock);
  if (h.cleaner != nullptr) h.cleaner->set_limits(size, count);
  return true;
}
