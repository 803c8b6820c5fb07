// A writer process for the power-cut tests of the archive file set. It places an installation
// in the folder given on its command line (as the archive tests do), opens the events archive
// of a minimal kind with the start sequence of the files (settings from "all.cfg" there, old
// files, limits, the checked opening) and then writes batches of rows into tMES, one
// transaction per batch, until it is killed. After every commit it prints the key (fDT) of the
// last row of the batch on a line of its own and flushes, so the parent knows which rows must
// survive.
//
// Usage: tm_archive_power_writer FOLDER FIRST_KEY [options]
//   FOLDER     the installation folder, ending with "/"
//   FIRST_KEY  the fDT of the first row written; the rows are FIRST_KEY, FIRST_KEY + 1, ...
//   --rows N          rows per batch (default 20)
//   --rotate N        rotate the current file as "arh" after every N batches (default 0: never)
//   --batches N       end normally after N committed batches (default 0: never)
//   --full-after N    after N committed batches the file may grow no more (a page limit of the
//                     connection), so the next batches fail with SQLITE_FULL
//   --full-tries N    failed batches before the limit is lifted by reopening the file (default 3)
// A failed batch prints "FULL" (disk full) and its rows are written again by the next batch. Any
// other failure is written to the standard error and ends the program with code 2.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archives/tm_db.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_sys.h"
#include "foundation/xqdb_sqlite.h"

namespace {

// The events kind with a batch writer of test rows.
class power_archive : public tm_db {
public:
  power_archive() : tm_db(nullptr, 0, 5) {}

  int upgrade(xqKIT::xqdb_base_sqlite& db, int from, const std::string& path) override {
    return upgrade_events(db, from, path);
  }
  int create_schema(xqKIT::xqdb_base_sqlite& db) override { return tm_db_schema_events(db); }

  // The start sequence of the files, as the archive's start runs it.
  int start_files(xqKIT::xq_cfg& cfg) {
    xqKIT::xq_mutex_guard g(lock_);
    read_settings(cfg);
    return open_at_start();
  }

  // One batch of rows next_key .. next_key + rows - 1 in one transaction; a failure rolls the
  // transaction back and raises.
  void write_batch() override {
    xqKIT::xq_mutex_guard g(lock_);
    db_.exec("BEGIN");
    try {
      xqKIT::xqdb_select_sqlite q(&db_);
      q.prepare("INSERT INTO tMES VALUES(1,?,?,0,0)");
      for (int i = 0; i < rows; ++i) {
        q.bind_int64(1, next_key + i);
        q.bind_double(2, static_cast<double>(i));
        q.run();
      }
      q.close();
      db_.exec("COMMIT");
    } catch (const xqKIT::xqdb_exception&) {
      try {
        db_.exec("ROLLBACK");
      } catch (const xqKIT::xqdb_exception&) {
        // SQLite may have rolled the transaction back already
      }
      throw;
    }
    next_key += rows;
  }

  // The file may grow no more on this connection: the page limit is its current size.
  void freeze_size() {
    xqKIT::xq_mutex_guard g(lock_);
    xqKIT::xqdb_select_sqlite q(&db_);
    q.open("PRAGMA page_count;");
    const int pages = q.eof() ? 1 : q.get_int(0);
    q.close();
    db_.exec("PRAGMA max_page_count = " + std::to_string(pages) + ";");
  }

  int rows = 20;
  int64_t next_key = 0;
};

// Places the installation in folder (ending with "/") as the test kit's installation does: the
// program in bin/, every group of paths moved into the folder.
bool place_installation(const std::string& folder) {
  const std::string bin = folder + "bin/";
  xqKIT::xq_dir_force(bin);
  xqKIT::xq_exe_path_set(bin + "tm_server");
  paths_reset();
  if (!xqKIT::xq_file_exists(bin + "pars_default.json")) {
    std::fprintf(stderr, "no pars_default.json in %s\n", bin.c_str());
    return false;
  }
  std::string report;
  load_parameters(report);
  xqKIT::xq_dir_force(path_db_root());
  return true;
}

int64_t number(const char* text) { return std::strtoll(text, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER FIRST_KEY [options]\n", argv[0]);
    return 1;
  }
  const std::string folder = argv[1];
  int64_t rotate_every = 0, batches = 0, full_after = -1, full_tries = 3;
  int rows = 20;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string o = argv[i];
    const int64_t v = number(argv[i + 1]);
    if (o == "--rows")
      rows = static_cast<int>(v);
    else if (o == "--rotate")
      rotate_every = v;
    else if (o == "--batches")
      batches = v;
    else if (o == "--full-after")
      full_after = v;
    else if (o == "--full-tries")
      full_tries = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", o.c_str());
      return 1;
    }
  }
  if (!place_installation(folder)) return 1;
  try {
    power_archive a;
    a.rows = rows;
    a.next_key = number(argv[2]);
    xqKIT::xq_cfg cfg(folder + "all.cfg");
    if (a.start_files(cfg) != 1) {
      std::fprintf(stderr, "the archive did not open\n");
      return 2;
    }
    int64_t done = 0, failed = 0;
    for (;;) {
      if (done == full_after && failed == 0) a.freeze_size();
      try {
        a.write_batch();
      } catch (const xqKIT::xqdb_exception& e) {
        if (e.code() != 13) throw;  // SQLITE_FULL
        std::printf("FULL\n");
        std::fflush(stdout);
        if (++failed >= full_tries) {
          // The limit goes with the connection: the reopening lifts it.
          if (a.recover_after_error(13) != 1) {
            std::fprintf(stderr, "the archive did not reopen\n");
            return 2;
          }
          full_after = -1;
        }
        continue;
      }
      ++done;
      std::printf("%lld\n", static_cast<long long>(a.next_key - 1));
      std::fflush(stdout);
      if (batches > 0 && done >= batches) break;
      if (rotate_every > 0 && done % rotate_every == 0 && a.rotate(tm_db::reason_arh) != 1) {
        std::fprintf(stderr, "the rotation did not reopen the file\n");
        return 2;
      }
    }
    a.update_run_record(true);
    a.close_database();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  return 0;
}
