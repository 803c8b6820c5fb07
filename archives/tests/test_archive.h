// A minimal archive kind for the tests of the file set: the schema and upgrade steps of the
// real events (kind 0) or measurements (kind 1) archive, a counter of snapshots, a rename that
// can be made to fail, and the start sequence of the files (settings, old files, limits, the
// checked opening).
#pragma once

#include <cerrno>
#include <string>

#include "archives/tm_db.h"
#include "foundation/xq_cfg.h"

namespace tm_test {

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
    delete_old_files(false);
    prepare_files();
    open_ = static_cast<uint8_t>(open_file(true));
    return open_;
  }

  int snapshots = 0;
  int changes = 0;
  int fail_renames = 0;
};

}  // namespace tm_test
