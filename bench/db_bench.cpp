// Rows per second written through the database layer in batched transactions, against the raw
// SQLite C API doing the same: one archive-like table (id, time, value, status; key on id and
// time), one prepared INSERT with bound values, a transaction per batch, the same pragmas, on a
// file in a fresh temporary folder. The argument is the batch size.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/xqdb_sqlite.h"

namespace {

constexpr const char* kTable =
    "CREATE TABLE tMES (fID integer NOT NULL, fDT integer NOT NULL, fVL double NOT NULL, "
    "fST integer NOT NULL, PRIMARY KEY( fID, fDT) )";
constexpr const char* kInsert = "INSERT INTO tMES VALUES(?, ?, ?, ?)";
constexpr const char* kPragmas = "PRAGMA journal_mode = WAL; PRAGMA synchronous = 1;";

// A folder under $TMPDIR (or /tmp) holding the benchmark's database, removed afterwards.
class bench_folder {
public:
  bench_folder() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/tm_db_bench.XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
  }
  ~bench_folder() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::remove((file() + suffix).c_str());
    }
    if (!path_.empty()) rmdir(path_.c_str());
  }
  bool ok() const { return !path_.empty(); }
  std::string file() const { return path_ + "/bench.sqlite"; }

private:
  std::string path_;
};

// Row values both sides write: 50 signals, one time stamp per pass over them.
struct row_source {
  int64_t n = 0;
  int id() const { return static_cast<int>(n % 50); }
  int64_t time() const { return 1700000000000LL + n / 50; }
  double value() const { return static_cast<double>(n % 1000) * 0.5; }
  int status() const { return static_cast<int>(n & 0xff); }
};

void insert_batch_ours(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  bench_folder folder;
  if (!folder.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  try {
    xqKIT::xqdb_base_sqlite db;
    db.open(folder.file());
    db.exec(kPragmas);
    db.exec(kTable);
    xqKIT::xqdb_select_sqlite ins(&db);
    ins.prepare(kInsert);
    row_source rows;
    for (auto _ : state) {
      db.exec("BEGIN");
      for (int i = 0; i < batch; ++i, ++rows.n) {
        ins.bind_int(1, rows.id());
        ins.bind_int64(2, rows.time());
        ins.bind_double(3, rows.value());
        ins.bind_int(4, rows.status());
        ins.run();
      }
      db.exec("COMMIT");
    }
  } catch (const xqKIT::xqdb_exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void insert_batch_baseline(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  bench_folder folder;
  if (!folder.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_open_v2(folder.file().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kTable, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, kInsert, -1, &ins, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  row_source rows;
  bool failed = false;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < batch; ++i, ++rows.n) {
      sqlite3_bind_int(ins, 1, rows.id());
      sqlite3_bind_int64(ins, 2, rows.time());
      sqlite3_bind_double(ins, 3, rows.value());
      sqlite3_bind_int(ins, 4, rows.status());
      if (sqlite3_step(ins) != SQLITE_DONE) failed = true;
      sqlite3_reset(ins);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) failed = true;
    if (failed) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  sqlite3_finalize(ins);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * batch);
}

}  // namespace

BENCHMARK(insert_batch_ours)->Name("insert_batch/ours")->Arg(100)->Arg(1000);
BENCHMARK(insert_batch_baseline)->Name("insert_batch/baseline")->Arg(100)->Arg(1000);
