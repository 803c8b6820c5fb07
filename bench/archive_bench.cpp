// The archives against raw SQLite in the same run:
// - archive_write/<ts|ti>: rows per second from an archive's write queue into its current file
//   ("ts/ts.sqlite", "ti/ti.sqlite") in its batches (append_queue, then the batch writer that
//   the archive thread runs every pass), against the raw C API inserting the same rows into the
//   same schema with the same pragmas (exclusive locking, write-ahead log, normal sync), one
//   prepared INSERT with bound values, one transaction per batch. The argument is the batch
//   size (a pass of 100 ms at 10 000 changes per second carries 1 000).
// - journal_query: one journal request for 1 000 rows over the current file and 10 attached
//   archive files of 1 000 000 rows each, against the same SQL run directly through the C API
//   on the same files (attached the same way, the same union view). The files are made once
//   (about 10 s); run the "ours" case before the baseline, which takes the view from it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archives/tm_dbti.h"
#include "archives/tm_dbts.h"
#include "bench/bench_install.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "signals/tm_buff.h"

namespace {

constexpr int kSignals = 1000;
constexpr int64_t kStart = 1798351200000LL;  // 2026-12-27 06:00 UTC

// The archived signals of a buffer: kSignals of the kind (type 0 or type 2).
struct signal_set {
  std::vector<std::unique_ptr<tm_sig>> sigs;
  signal_set(tm_buff& buff, int type) {
    for (int i = 0; i < kSignals; ++i) {
      auto s = std::make_unique<tm_sig>();
      s->ident = "S" + std::to_string(i);
      s->sigtp = static_cast<uint8_t>(type);
      s->sigpr = type == 2 ? 2 : 0;
      s->current = muDS{0.0, 0, 0, kStart};
      s->set_archive(new std::string());
      buff.add_signal(s.get());
      sigs.push_back(std::move(s));
    }
  }
};

// Row n of the stream both sides write: signal n % kSignals, one time stamp per pass over the
// signals, a value that changes with every row.
struct row {
  int64_t n;
  int index() const { return static_cast<int>(n % kSignals); }
  int64_t time() const { return kStart + 1 + n / kSignals; }
  double value(int type) const {
    return type == 0 ? static_cast<double>(n & 1) : static_cast<double>(n % 10000) * 0.25;
  }
  uint32_t status() const { return static_cast<uint32_t>(n & 0x10); }
};

template <class A>
void archive_write_ours(benchmark::State& state, int type) {
  const int batch = static_cast<int>(state.range(0));
  tm_bench::install inst;
  xqKIT::xq_dir_force(path_db_root());
  select_db_dir(0);
  tm_buff buff(nullptr, false, false);
  signal_set set(buff, type);
  try {
    A archive(&buff);
    {
      xqKIT::xq_cfg cfg(path_all_cfg());
      // Large files: the benchmark measures writing, not rotation.
      cfg.set_int(type == 0 ? "DB_FILE_SIZE" : "DBTI_FILE_SIZE", 2000);
      xqKIT::xq_mutex_guard g(archive.lock());
      archive.read_settings(cfg);
      if (archive.open_at_start() == 0) {
        state.SkipWithError("the archive did not open");
        return;
      }
    }
    row r{0};
    for (auto _ : state) {
      tm_upd_list list;
      for (int i = 0; i < batch; ++i, ++r.n) {
        tm_sig* s = set.sigs[r.index()].get();
        list.push_back(tUPD{s, muDS{r.value(type), r.status(), 0, r.time()}});
      }
      archive.append_queue(list);
      xqKIT::xq_mutex_guard g(archive.lock());
      archive.write_batch();
    }
    xqKIT::xq_mutex_guard g(archive.lock());
    // Every row handed over must be in the file (the snapshot of the new file and the run
    // events come on top).
    xqKIT::xqdb_select_sqlite q(&archive.database());
    q.open("SELECT count(*) FROM tMES WHERE fID > 0 AND fDT > " + std::to_string(kStart));
    if (q.eof() || q.get_int64(0) != r.n) state.SkipWithError("rows missing in the file");
    q.close();
    archive.close_database();
  } catch (const xqKIT::xqdb_exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// The raw side: the same file layout and schema made by the archive's own schema function, the
// archive's pragmas, rows of the same stream.
void archive_write_baseline(benchmark::State& state, int type) {
  const int batch = static_cast<int>(state.range(0));
  tm_bench::install inst;
  const std::string file = inst.dir.path() + "raw.sqlite";
  {
    xqKIT::xqdb_base_sqlite db;
    db.open(file);
    if (type == 0)
      tm_db_schema_events(db);
    else
      tm_db_schema_measures(db);
    db.exec("INSERT INTO tLOG VALUES(1," + std::to_string(kStart) + "," + std::to_string(kStart) +
            ",0)");
    db.close();
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* alive = nullptr;
  const char* insert = type == 0 ? "INSERT INTO tMES VALUES(?,?,?,?,0)"
                                 : "INSERT INTO tMES VALUES(?,?,?,?)";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db,
                   "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL; "
                   "PRAGMA synchronous = 1;",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, insert, -1, &ins, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "UPDATE tLOG SET fD2=? WHERE fNL=1", -1, &alive, nullptr) !=
          SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  row r{0};
  bool failed = false;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < batch; ++i, ++r.n) {
      sqlite3_bind_int(ins, 1, r.index() + 1);
      sqlite3_bind_int64(ins, 2, r.time());
      sqlite3_bind_double(ins, 3, r.value(type));
      sqlite3_bind_int(ins, 4, static_cast<int>(r.status()));
      if (sqlite3_step(ins) != SQLITE_DONE) failed = true;
      sqlite3_reset(ins);
    }
    // The archive marks its run alive in every batch; so does the raw side.
    sqlite3_bind_int64(alive, 1, r.time());
    if (sqlite3_step(alive) != SQLITE_DONE) failed = true;
    sqlite3_reset(alive);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) failed = true;
    if (failed) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(alive);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * batch);
}

void ts_ours(benchmark::State& s) { archive_write_ours<tm_dbts>(s, 0); }
void ts_baseline(benchmark::State& s) { archive_write_baseline(s, 0); }
void ti_ours(benchmark::State& s) { archive_write_ours<tm_dbti>(s, 2); }
void ti_baseline(benchmark::State& s) { archive_write_baseline(s, 2); }

// ---- Journal query over attached files --------------------------------------------------

constexpr int kFiles = 10;
constexpr int kRowsPerFile = 1000000;
constexpr const char* kJournal = "1;1000;;;;;;;;";

// The installation with the ten older files of 1 000 000 rows each (1 000 signals, 1 000 times
// each), made once for both sides; the view text the archive builds, kept for the raw side.
struct journal_world {
  tm_bench::install inst;
  std::vector<std::string> files;  // oldest first
  std::string view_sql;
  std::string query_sql;
  bool ok = false;

  journal_world() {
    xqKIT::xq_dir_force(path_db_root());
    select_db_dir(0);
    const std::string dir = xqKIT::xq_path_part(path_ts_sqlite(), xqKIT::ppDIR);
    xqKIT::xq_dir_force(dir);
    for (int f = 0; f < kFiles; ++f) {
      char name[64];
      std::snprintf(name, sizeof name, "ts26010100%02d00arh.sqlite", f);
      files.push_back(dir + name);
      if (!make_file(files.back(), f)) return;
    }
    ok = true;
  }

  static bool make_file(const std::string& path, int f) {
    {
      xqKIT::xqdb_base_sqlite db;
      db.open(path);
      tm_db_schema_events(db);
      db.pragma_user_version(5);
      db.exec("INSERT INTO tLOG VALUES(1," + std::to_string(kStart) + "," +
              std::to_string(kStart) + ",1)");
      db.close();
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* sig = nullptr;
    sqlite3_stmt* mes = nullptr;
    bool good = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = 0; BEGIN",
                             nullptr, nullptr, nullptr) == SQLITE_OK &&
                sqlite3_prepare_v2(db, "INSERT INTO tSIG VALUES(?,?,0,1,?)", -1, &sig,
                                   nullptr) == SQLITE_OK &&
                sqlite3_prepare_v2(db, "INSERT INTO tMES VALUES(?,?,?,0,0)", -1, &mes, nullptr) ==
                    SQLITE_OK;
    for (int i = 0; good && i < kSignals; ++i) {
      const std::string ident = "S" + std::to_string(i);
      const std::string text = "Сигнал " + std::to_string(i);
      sqlite3_bind_int(sig, 1, i + 1);
      sqlite3_bind_text(sig, 2, ident.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(sig, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      good = sqlite3_step(sig) == SQLITE_DONE;
      sqlite3_reset(sig);
    }
    const int64_t base = kStart - int64_t(kFiles - f) * 10000000;
    for (int n = 0; good && n < kRowsPerFile; ++n) {
      sqlite3_bind_int(mes, 1, n % kSignals + 1);
      sqlite3_bind_int64(mes, 2, base + n);
      sqlite3_bind_double(mes, 3, n & 1);
      good = sqlite3_step(mes) == SQLITE_DONE;
      sqlite3_reset(mes);
    }
    good = good && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_finalize(sig);
    sqlite3_finalize(mes);
    sqlite3_close(db);
    return good;
  }
};

journal_world& world() {
  static journal_world w;
  return w;
}

void journal_ours(benchmark::State& state) {
  journal_world& w = world();
  if (!w.ok) {
    state.SkipWithError("the archive files could not be made");
    return;
  }
  tm_buff buff(nullptr, false, false);
  signal_set set(buff, 0);
  try {
    tm_dbts archive(&buff);
    {
      xqKIT::xq_cfg cfg(path_all_cfg());
      cfg.set_int("DB_FILE_COUNT", 20);
      xqKIT::xq_mutex_guard g(archive.lock());
      archive.read_settings(cfg);
      if (archive.open_at_start() == 0 || archive.attached_files().size() != kFiles) {
        state.SkipWithError("the archive did not open with its ten older files");
        return;
      }
      xqKIT::xqdb_select_sqlite q(&archive.database());
      q.open("SELECT sql FROM sqlite_temp_master WHERE name = 'vLIST'");
      // The temporary schema keeps the text without its TEMP word.
      if (!q.eof()) w.view_sql = q.get_string(0);
      if (w.view_sql.compare(0, 12, "CREATE VIEW ") == 0)
        w.view_sql.replace(0, 12, "CREATE TEMP VIEW ");
    }
    size_t lines = 0;
    for (auto _ : state) {
      std::string out;
      archive.journal_query(1, kJournal, out);
      lines = static_cast<size_t>(std::count(out.begin(), out.end(), '#'));
      benchmark::DoNotOptimize(out);
    }
    if (lines != 1000) state.SkipWithError("the journal did not answer 1000 lines");
    archive.list().drop_result(1);
    archive.set_stopped();
    xqKIT::xq_mutex_guard g(archive.lock());
    archive.close_database();
  } catch (const xqKIT::xqdb_exception& e) {
    state.SkipWithError(e.what());
  }
}

// The same SQL the journal runs, straight through the C API on the same files: the current
// file, the ten attached under the same aliases, the same view; every column of every row read.
void journal_baseline(benchmark::State& state) {
  journal_world& w = world();
  if (!w.ok || w.view_sql.empty()) {
    state.SkipWithError("run with the journal_query/ours case first");
    return;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_ts_sqlite().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    state.SkipWithError("cannot open the current file");
    return;
  }
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 125);
  bool good = true;
  for (int i = 0; good && i < kFiles; ++i) {
    char alias[16];
    std::snprintf(alias, sizeof alias, "arh%03d", i + 1);
    const std::string sql = "ATTACH DATABASE '" + w.files[kFiles - 1 - i] + "' AS " + alias;
    good = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  good = good && sqlite3_exec(db, w.view_sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  const char* query =
      "SELECT * FROM vLIST WHERE not(0<>(fST & 256)) ORDER BY fDT DESC LIMIT 1000";
  sqlite3_stmt* q = nullptr;
  good = good && sqlite3_prepare_v2(db, query, -1, &q, nullptr) == SQLITE_OK;
  if (!good) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  for (auto _ : state) {
    size_t bytes = 0;
    int rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      ++rows;
      for (int c = 0, n = sqlite3_column_count(q); c < n; ++c) {
        const unsigned char* t = sqlite3_column_text(q, c);
        if (t != nullptr) bytes += static_cast<size_t>(sqlite3_column_bytes(q, c));
      }
    }
    sqlite3_reset(q);
    benchmark::DoNotOptimize(bytes);
    if (rows != 1000) {
      state.SkipWithError("the query did not give 1000 rows");
      break;
    }
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
}

}  // namespace

BENCHMARK(ts_ours)->Name("archive_write/ts/ours")->Arg(1000)->MinTime(2.0);
BENCHMARK(ts_baseline)->Name("archive_write/ts/baseline")->Arg(1000)->MinTime(2.0);
BENCHMARK(ti_ours)->Name("archive_write/ti/ours")->Arg(1000)->MinTime(2.0);
BENCHMARK(ti_baseline)->Name("archive_write/ti/baseline")->Arg(1000)->MinTime(2.0);
BENCHMARK(journal_ours)->Name("journal_query/ours")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(journal_baseline)
    ->Name("journal_query/baseline")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
