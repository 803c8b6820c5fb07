// A minimal archive kind for the tests of the file set: the schema and upgrade steps of the
// real events (kind 0) or measurements (kind 1) archive, a counter of snapshots, a rename that
// can be made to fail, and the start sequence of the files (settings, old files, limits, the
// checked opening).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "archives/tm_db.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "testkit/installation.h"
#include "testkit/test_files.h"

namespace tm_test {

// 2026-12-27 06:00:00 UTC: rotation names "261227060000".
constexpr int64_t k_archive_now = 1798351200000LL;

// The names of the ".sqlite" files of the folder, sorted.
inline std::vector<std::string> archive_file_names(const std::string& dir) {
  std::vector<std::string> all, out;
  list_dir(dir, all);
  for (const std::string& n : all)
    if (n.size() > 7 && n.compare(n.size() - 7, 7, ".sqlite") == 0) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

// An installation whose persistent database folder is prepared, as the system's set-up does.
struct db_installation : installation {
  db_installation() { xqKIT::xq_dir_force(path_db_root()); }
};

class test_archive : public tm_db {
public:
  explicit test_archive(int kind) : tm_db(nullptr, kind, kind == 0 ? 5 : 6) {
    busy_retries_ = 3;  // a locked file fails fast in the tests
  }

  int upgrade(xqKIT::xqdb_base_sqlite& db, int from, const std::string& path) override {
    return kind_ == 0 ? upgrade_events(db, from, path) : upgrade_measures(db, from, path);
  }
  int create_schema(xqKIT::xqdb_base_sqlite& db) override {
    return kind_ == 0 ? tm_db_schema_events(db) : tm_db_schema_measures(db);
  }
  void write_snapshot() override { ++snapshots; }
  void files_changed() override { ++changes; }
  int sys_rename(const std::string& from, const std::string& to) override {
    if (fail_renames > 0) {
      --fail_renames;
      errno = EACCES;
      return -1;
    }
    return tm_db::sys_rename(from, to);
  }

  // The start sequence of the files: settings, old files, limits, the opening with check.
  int start_files(xqKIT::xq_cfg& cfg) {
    xqKIT::xq_mutex_guard g(lock_);
    read_settings(cfg);
    return open_at_start();
  }

  int snapshots = 0;
  int changes = 0;
  int fail_renames = 0;
};

}  // namespace tm_test
