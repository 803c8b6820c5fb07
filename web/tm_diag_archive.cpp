#include "web/tm_diag_archive.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "foundation/tm_dir_cleaner.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_log.h"
#include "foundation/xq_process.h"
#include "foundation/xq_time.h"
#include "web/tm_ws.h"

using namespace xqKIT;

namespace {

constexpr int32_t k_log_size = 5000;
constexpr int32_t k_keep_files = 10;
constexpr int32_t k_keep_bytes = 10485760;

std::mutex& seam_lock() {
  static std::mutex* lock = new std::mutex();  // lives until the process ends
  return *lock;
}
// Null while the defaults are in use.
std::vector<std::string>*& system_files_override() {
  static std::vector<std::string>* files = nullptr;
  return files;
}

// One archive at a time: the scratch name is the same for every call within one second.
std::mutex& archive_lock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// The file patterns, keyed by their plain text (sorted, one entry per text) with the shell words
// that stand for them: the folder quoted, the wildcard outside the quotes, the extension quoted.
class pattern_set {
public:
  void add_wild(const std::string& folder, const std::string& extension) {
    words_[folder + "*" + extension] = xq_shell_quote(folder) + "*" + xq_shell_quote(extension);
  }
  void add_file(const std::string& path) { words_[path] = xq_shell_quote(path); }
  std::string command_words() const {
    std::string out;
    for (const auto& w : words_) out += " " + w.second;
    return out;
  }

private:
  std::map<std::string, std::string> words_;
};

// Runs the command (logged first); failures are logged and the work goes on.
void run_step(const std::string& command, xq_log& log) {
  std::string error;
  const int status = tm_ws_run_command(command, log, error);
  if (status > 0) log.err(command + ": status=" + std::to_string(status));
}

void remove_file(const std::string& path) { std::remove(path.c_str()); }

// Writes what a tool printed into the log, one message line per line of its output, and removes
// the file. The tool never writes into the log itself: the log lies in a folder the archive packs,
// and a file growing while tar reads it makes tar fail and store a torn copy.
void log_tool_output(const std::string& path, xq_log& log) {
  std::string text;
  xq_file_read_str(path, text);
  remove_file(path);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) log.mes(text.substr(at, end - at));
    at = end + 1;
  }
}

}  // namespace

std::vector<std::string> diag_archive_default_system_files() {
  return {"/etc/network/interfaces", "/etc/ntp.conf", "/var/log/messages", "/var/log/ntp.log"};
}

void diag_archive_system_files_set(const std::vector<std::string>& files) {
  std::lock_guard<std::mutex> guard(seam_lock());
  std::vector<std::string>*& current = system_files_override();
  if (current == nullptr) {
    current = new std::vector<std::string>(files);
  } else {
    *current = files;
  }
}

void diag_archive_system_files_reset() {
  std::lock_guard<std::mutex> guard(seam_lock());
  std::vector<std::string>*& current = system_files_override();
  delete current;
  current = nullptr;
}

std::vector<std::string> diag_archive_system_files() {
  {
    std::lock_guard<std::mutex> guard(seam_lock());
    const std::vector<std::string>* current = system_files_override();
    if (current != nullptr) return *current;
  }
  return diag_archive_default_system_files();
}

bool make_diag_archive(std::string& out) {
  out.clear();
  std::lock_guard<std::mutex> serial(archive_lock());

  xq_log log;
  log.open(path_logarh_log(), k_log_size, 0);

  const std::string target_dir = path_logarh_dir();
  if (!xq_dir_force(target_dir)) {
    log.err(xq_svr_locmes().dir_mk_err(target_dir));
    return false;
  }

  {
    dir_cleaner cleaner;
    dir_cleaner::t_settings settings;
    settings.size_limit = k_keep_bytes;
    settings.count_limit = k_keep_files;
    settings.folder = target_dir;
    settings.mask = "*";
    settings.log = &log;
    cleaner.configure(settings);  // without a group the pass runs here and is over on return
  }

  const std::string dmesg_file = path_tmp_dir() + "dmesg.log";
  run_step(xq_tool_command(xq_tool::dmesg, {}) + " > " + xq_shell_quote(dmesg_file) + " 2>&1", log);

  const std::string tar_file = path_temp_dir() + "logarh" + dt_frm("%y%m%d_%H%M%S.tar", xq_time_ms());
  remove_file(tar_file);

  pattern_set patterns;
  patterns.add_wild(path_logs_dir(false), ".log");
  patterns.add_wild(path_logs_dir(true), ".log");
  patterns.add_wild(path_scheme_dir(), ".xml");
  patterns.add_wild(path_config_dir(), ".xml");
  patterns.add_wild(path_config_dir(), ".cfg");
  patterns.add_wild(path_program_dir(), ".xml");
  patterns.add_wild(path_luauser_dir(), ".lua");
  patterns.add_file(xq_path_parent(path_program_dir()) + "tm_sys_boot.log");
  // The kernel messages were written only to be packed.
  patterns.add_file(dmesg_file);
  for (const std::string& f : diag_archive_system_files()) patterns.add_file(f);

  // The password hashes stay out whatever folder holds a file of that name.
  const std::string secret = xq_path_part(path_users_cfg(), ppNAME_EXT);
  // tar's listing and complaints go to a scratch file first (see log_tool_output). "--" ends the
  // options, so a pattern beginning with "-" is read as a file name.
  const std::string listing = tar_file + ".lst";
  remove_file(listing);
  const std::string tar_command =
      xq_tool_command(xq_tool::tar, {"--exclude=" + secret, "-cvf", tar_file, "--"}) +
      patterns.command_words() + " > " + xq_shell_quote(listing) + " 2>&1";
  std::string error;
  const int tar_status = tm_ws_run_command(tar_command, log, error);
  log_tool_output(listing, log);
  if (tar_status > 0) log.err(tar_command + ": status=" + std::to_string(tar_status));

  remove_file(dmesg_file);

  const std::string gz_file = tar_file + ".gz";
  remove_file(gz_file);
  run_step(xq_tool_command(xq_tool::gzip, {tar_file}), log);
  remove_file(tar_file);

  const std::string name = xq_path_part(gz_file, ppNAME_EXT);
  const std::string target = target_dir + name;
  if (xq_file_copy(gz_file, target) == 1) {
    remove_file(gz_file);
    out = name;
    return true;
  }
  const int copy_errno = errno;
  remove_file(gz_file);
  remove_file(target);  // a partly written copy is no archive to download
  errno = copy_errno;
  log.err(xq_svr_locmes().file_rename_err(gz_file, target));
  return false;
}
