// The archive backup to a folder target over "tm_send" ("backupdb" with a target starting with
// "/"), from the request to the final "OK!#", against `cp` of the same archive files into a
// folder of the same file system. Both copy the current events and measurements files of a
// running archive pair, each padded to 24 MB; the backup goes through SQLite's online backup of
// the open files (1000 pages a step, a pause between steps, the archives' locks held meanwhile)
// and streams its "MES"/"%%%" lines, cp copies the bytes. The counters are bytes per second of
// archive files copied; the ratio printed at the end is time of ours / time of cp.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <random>
#include <string>

#include "archives/tm_archive_factory.h"
#include "bench/bench_raw_ws.h"
#include "bench/bench_web_server.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_process.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xqdb_sqlite.h"
#include "signals/tm_buff.h"
#include "testkit/installation.h"
#include "testkit/wait.h"
#include "web/tm_ws.h"
#include "web/tm_ws_send.h"
#include "web/tm_ws_sessions.h"
#include "web/tm_ws_update.h"

namespace {

constexpr int k_io_ms = 60000;  // the longest wait for any one read
constexpr int k_pad_mb = 24;    // what each archive file is padded to

// Fills the file with a table of random blobs up to about mb megabytes.
bool pad_file(const std::string& path, int mb) {
  try {
    xqKIT::xqdb_base_sqlite db;
    db.open(path);
    db.exec("CREATE TABLE IF NOT EXISTS bench_pad(x BLOB);");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(mb * 256) + ") INSERT INTO bench_pad SELECT randomblob(4000) FROM n;");
    db.close();
  } catch (const std::exception&) {
    return false;
  }
  return xqKIT::xq_file_size(path) >= mb * 1000000;
}

std::string quoted_files(const std::list<std::string>& files) {
  std::string out;
  for (const std::string& f : files) out += " " + xqKIT::xq_shell_quote(f);
  return out;
}

// An installation with a running archive pair whose files are padded, and with server, the web
// server over it with the backup as the "backupdb" handler and a session of "admin".
class backup_world {
public:
  explicit backup_world(bool server) {
    {
      xqKIT::xq_cfg cfg(path_all_cfg());
      cfg.set_int("DB_FILE_SIZE", 200);
      cfg.set_int("DBTI_FILE_SIZE", 200);
      cfg.save();
    }
    xqKIT::xq_dir_force(path_db_root());
    // First start: the files are made; padded while no archive holds them; then the pair runs
    // over the padded files.
    start_buffer();
    if (!buff) return;
    buff->stop();
    buff.reset();
    if (!pad_file(path_ts_sqlite(), k_pad_mb) || !pad_file(path_ti_sqlite(), k_pad_mb)) return;
    start_buffer();
    if (!buff) return;
    buff->list_ts_archive_files(files);
    buff->list_ti_archive_files(files);
    for (const std::string& f : files) bytes += xqKIT::xq_file_size(f);
    target = inst.dir.path() + "backup_out/";
    if (!server) {
      ok = true;
      return;
    }
    tm_bench::load_admin_user();
    tm_ws_send_handlers handlers;
    handlers.backupdb = &tm_ws_backup_archives;
    tm_ws_send_set_handlers(handlers);
    if (!web.start(buff.get(), group)) return;
    session = tm_ws_sessions::instance().open("admin", "h", "bench");
    ok = true;
  }
  ~backup_world() {
    if (web.ws) {
      web.stop();
      tm_ws_send_set_handlers(tm_ws_send_handlers());
    }
    tm_ws_backup_wait_idle(60000);
    if (buff) buff->stop();
    buff.reset();
  }

  void clear_target() { xqKIT::xq_run_shell("rm -rf " + xqKIT::xq_shell_quote(target)); }

  // One backup over a new connection: true when it ended with "OK!#".
  bool backup_once() {
    const std::string frame =
        session + "*backupdb$" + std::to_string(target.size()) + "#" + target;
    return tm_bench::send_command_until(web.port, frame, "OK!#", "ERR", random, k_io_ms);
  }

  // The same files with cp.
  bool cp_once() {
    int status = -1;
    return xqKIT::xq_run_shell("mkdir -p " + xqKIT::xq_shell_quote(target) + " && cp" +
                                   quoted_files(files) + " " + xqKIT::xq_shell_quote(target),
                               &status) == 0 &&
           status == 0;
  }

  tm_test::installation inst;
  xqKIT::xq_thread_registry group{50};
  tm_archive_factory factory;
  std::unique_ptr<tm_buff> buff;
  tm_bench::web_server web;
  std::list<std::string> files;
  int64_t bytes = 0;
  std::string target;
  std::mt19937 random{12345};
  std::string session;
  bool ok = false;

private:
  void start_buffer() {
    tm_buff_links links;
    links.archives = &factory;
    buff.reset(new tm_buff(nullptr, false, false, links));
    buff->start(0);
    if (!tm_test::wait_until([&] {
          return buff->events_archive() != nullptr && buff->measures_archive() != nullptr &&
                 xqKIT::xq_file_exists(path_ts_sqlite()) && xqKIT::xq_file_exists(path_ti_sqlite());
        })) {
      buff->stop();
      buff.reset();
    }
  }
};

void run(benchmark::State& state, bool ours) {
  backup_world w(ours);
  if (!w.ok) {
    state.SkipWithError("the archives or the web server are not ready");
    return;
  }
  int64_t failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.clear_target();
    state.ResumeTiming();
    if (!(ours ? w.backup_once() : w.cp_once())) ++failed;
  }
  state.SetBytesProcessed(state.iterations() * w.bytes);
  state.counters["files"] = static_cast<double>(w.files.size());
  state.counters["MB"] = static_cast<double>(w.bytes) / 1e6;
  if (failed > 0) state.SkipWithError(ours ? "a backup did not end with OK!#" : "cp failed");
}

void backup_ours(benchmark::State& state) { run(state, true); }
void backup_baseline(benchmark::State& state) { run(state, false); }

}  // namespace

BENCHMARK(backup_ours)->Name("backup_folder/ours")->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(backup_baseline)->Name("backup_folder/baseline")->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MinTime(3.0);
