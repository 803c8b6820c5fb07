#include "web/tm_sys_start.h"

#include <unistd.h>

#include <atomic>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_ptr.h"
#include "foundation/xq_process.h"
#include "foundation/xq_str.h"
#include "foundation/xq_sys.h"

using namespace xqKIT;

// ---- System script ---------------------------------------------------------------------------
namespace {

constexpr int32_t k_sys_log_size = 20480;

std::atomic<int32_t> g_sys_delay_ms{1000};
// Threads started and not yet finished; tests wait for 0 before their folder goes away.
std::atomic<int32_t> g_sys_running{0};

// The whole command line: every word of the arguments is one quoted shell word.
std::string sys_command(const std::string& args, const std::string& output) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < args.size()) {
    const size_t end = args.find(' ', at);
    const size_t stop = end == std::string::npos ? args.size() : end;
    if (stop > at) words.push_back(args.substr(at, stop - at));
    at = stop + 1;
  }
  return xq_tool_command(xq_tool::sys_script, words) + " > " + xq_shell_quote(output) + " 2>&1";
}

// The script's output on continuation lines, one per line of the file.
void copy_output(xq_log& log, const std::string& output) {
  if (!xq_file_exists(output)) {
    log.err("не найден файл " + output);
    return;
  }
  if (xq_file_size(output) == 0) {
    log.err("пустой файл " + output);
    return;
  }
  std::string text;
  if (xq_file_read_str(output, text) <= 0) {
    log.err("не удалось загрузить файл " + output);
    return;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    if (end > at) log.append_line(text.substr(at, end - at), true);
    at = end + 1;
  }
}

void* sys_thread(void* arg) {
  {
    xq_ptr<std::string> args(static_cast<std::string*>(arg));
    xq_sleep_ms(g_sys_delay_ms.load());
    const std::string output = path_log_file("tm_sys_sh", false);
    const std::string command = sys_command(*args, output);
    xq_log log;
    log.open(path_log_file("tm_sys", false), k_sys_log_size, 0);
    log.mes("изменение параметров системы");
    log.append_line(command, true);
    // The output of an earlier run goes first: when no shell runs now, nothing of that run may
    // be copied as this one's.
    ::unlink(output.c_str());
    const int failure = xq_run_shell(command);
    if (failure != 0) log.err("call system" + xq_strerror(failure));
    copy_output(log, output);
    log.close();
  }
  g_sys_running.fetch_sub(1);
  return nullptr;
}

}  // namespace

void tm_sys_start(const std::string& args) {
  g_sys_running.fetch_add(1);
  std::string* copy = new std::string(args);
  if (xq_thread_start(&sys_thread, copy) == pthread_t{}) {
    delete copy;
    g_sys_running.fetch_sub(1);
    xq_log_main().err("tm_sys_start: the thread could not be started");
  }
}

void tm_sys_delay_set(int32_t ms) { g_sys_delay_ms.store(ms < 0 ? 0 : ms); }

bool tm_sys_wait_idle(int32_t timeout_ms) {
  // Counted in sleeps, not on the clock of the seam, which a test may hold still.
  for (int32_t waited = 0; g_sys_running.load() != 0; waited += 5) {
    if (waited >= timeout_ms) return false;
    xq_sleep_ms(5);
  }
  return true;
}
