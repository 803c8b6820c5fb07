// The long-term files of the measurements archive: the oldest short-term archive files are
// averaged, one row per signal and window, into "..arh_long" files (see tm_dbti.h).
//
// A compression never leaves a partial result under a name the archive attaches: the short
// file is moved to a temporary name of its own while it is read, the long file is built under
// another temporary name and takes its "_long" name only when complete. Any failure deletes
// the partial file and puts the short file back, so the next preparation tries again. Both
// temporary names end with the name of the file they came from, so that the leftovers of a
// process that died in the middle are put right at the next preparation.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "archives/tm_dbti.h"
#include "foundation/xq_file.h"
#include "foundation/xqdb.h"

using namespace xqKIT;

namespace {

const char* const kShortTag = "temp_short";
const char* const kLongTag = "temp_long";

std::atomic<unsigned> g_temp_counter{0};

int64_t plus_saturated(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

// The name of the file a temporary name came from: tag + "_" + pid + "_" + n + "_" + name.
std::string origin_of(const std::string& temp_name, const std::string& tag) {
  if (temp_name.compare(0, tag.size() + 1, tag + "_") != 0) return std::string();
  size_t at = tag.size() + 1;
  for (int part = 0; part < 2; ++part) {
    const size_t end = temp_name.find('_', at);
    if (end == std::string::npos || end == at) return std::string();
    for (size_t i = at; i < end; ++i)
      if (temp_name[i] < '0' || temp_name[i] > '9') return std::string();
    at = end + 1;
  }
  return temp_name.substr(at);
}

}  // namespace

std::string tm_dbti::long_name(const std::string& path) {
  return xq_path_part(path, ppDRIVE_DIR_NAME) + "_long" + xq_path_part(path, ppEXT);
}

std::string tm_dbti::temporary_name(const std::string& path, const std::string& tag) {
  const std::string dir = xq_path_part(path, ppDIR);
  const std::string name = xq_path_part(path, ppNAME_EXT);
  const std::string pid = std::to_string(static_cast<long long>(getpid()));
  for (;;) {
    const std::string candidate =
        dir + tag + "_" + pid + "_" + std::to_string(++g_temp_counter) + "_" + name;
    if (!xq_file_exists(candidate) && !xq_file_exists(candidate + "-wal") &&
        !xq_file_exists(candidate + "-journal"))
      return candidate;
  }
}

void tm_dbti::recover_compression_leftovers() {
  const std::string dir = xq_path_part(file_path_, ppDIR);
  std::set<std::string> found;
  find_files(dir, std::string(kLongTag) + "_*", found);
  for (const std::string& f : found) {
    const std::string origin = origin_of(xq_path_part(f, ppNAME_EXT), kLongTag);
    if (!origin.empty() && own_file_name(origin)) delete_file(f);
  }
  found.clear();
  find_files(dir, std::string(kShortTag) + "_*", found);
  for (const std::string& f : found) {
    const std::string origin = origin_of(xq_path_part(f, ppNAME_EXT), kShortTag);
    if (origin.empty() || !own_file_name(origin)) continue;
    const std::string back = dir + origin;
    if (xq_file_exists(long_name(back))) {
      // The long-term file was complete: only the removal of its source was left.
      delete_file(f);
    } else if (!xq_file_exists(back)) {
      move_with_logs(f, back);
    }
  }
}

void tm_dbti::compress_old_files() {
  recover_compression_leftovers();
  const std::string dir = xq_path_part(file_path_, ppDIR);
  std::set<std::string> found;
  find_files(dir, prefix_ + "*arh", found);
  // Oldest first, in the order the names were made.
  std::map<std::string, std::string> shorts;
  for (const std::string& f : found)
    if (f != file_path_ && own_file_name(xq_path_part(f, ppNAME_EXT))) shorts.emplace(order_key(f), f);
  int c = static_cast<int>(shorts.size()) - short_count_;
  bool changed = false;
  for (auto it = shorts.begin(); c >= 0 && it != shorts.end(); ++it, --c) {
    try {
      if (compress_file(it->second) != 0) changed = true;
    } catch (const xqdb_exception& e) {
      // Undone already; the file is tried again at the next preparation. The opening goes on:
      // one unreadable old file must not keep new values from being archived.
      log_err(e.message());
    }
  }
  if (changed) files_changed();
}

void tm_dbti::average_rows(xqdb_base_sqlite& db) {
  xqdb_select_sqlite insert(&db);
  insert.prepare("INSERT INTO tMES VALUES(?1,?2,?3,?4)");
  bool have = false;
  int64_t id = 0, time = 0, status = 0, window_end = 0;
  double value = 0;
  auto write = [&] {
    insert.bind_int64(1, id);
    insert.bind_int64(2, time);
    insert.bind_double(3, value);
    insert.bind_int64(4, status);
    insert.run();
  };
  xqdb_select_sqlite rows(&db);
  for (rows.open("SELECT fID, fDT, fVL, fST FROM dbs.tMES ORDER BY fID, fDT"); !rows.eof();
       rows.next()) {
    const int64_t rid = rows.get_int64(0);
    const int64_t rtime = rows.get_int64(1);
    const double rvalue = rows.get_double(2);
    const int64_t rstatus = rows.get_int64(3);
    if (have && rid == id && rtime <= window_end) {
      // Every later sample weighs as much as all earlier ones of the window together. Halving
      // each part first gives the same result and cannot overflow.
      time = rtime;
      value = value * 0.5 + rvalue * 0.5;
      status = status | rstatus | static_cast<int64_t>(st_averaged);
      continue;
    }
    if (have) write();
    have = true;
    id = rid;
    time = rtime;
    value = rvalue;
    status = rstatus;
    window_end = plus_saturated(rtime, period_avg_);
  }
  if (have) write();
}

int tm_dbti::compress_file(const std::string& path) {
  log_mes("сжатие краткосрочного архива ТИ в долгосрочный: " + path);
  const std::string long_path = long_name(path);
  const std::string source = temporary_name(path, kShortTag);
  if (move_with_logs(path, source) == 0) return 0;
  if (xq_file_exists(long_path)) delete_file(long_path);
  log_mes("создание долгосрочной: " + long_path);
  const std::string building = temporary_name(long_path, kLongTag);

  // Puts everything back as it was: the partial file goes, the short file returns.
  auto undo = [&] {
    delete_file(building);
    std::remove((building + "-journal").c_str());
    move_with_logs(source, path);
  };

  bool attached = false;
  bool in_transaction = false;
  xqdb_base_sqlite out;
  try {
    out.set_retry(busy_retries_, 10);
    out.open(building);
    create_schema(out);
    out.pragma_user_version(version_);
    {
      xqdb_select_sqlite attach(&out);
      attach.prepare("ATTACH DATABASE ? AS dbs");
      attach.bind_text(1, source);
      attach.run();
    }
    attached = true;
    log_mes(" - перенос справочников");
    std::vector<std::string> tables;
    {
      xqdb_select_sqlite q(&out);
      for (q.open("SELECT name FROM dbs.sqlite_master WHERE type='table' AND name<>'tMES'");
           !q.eof(); q.next())
        tables.push_back(q.get_string(0));
    }
    for (const std::string& t : tables)
      out.exec("INSERT INTO " + xqdb_quote_id(t) + " SELECT * FROM dbs." + xqdb_quote_id(t));
    log_mes(" - сжатие данных - старт");
    out.exec("BEGIN");
    in_transaction = true;
    average_rows(out);
    out.exec("END");
    in_transaction = false;
    log_mes(" - сжатие данных - стоп");
    out.exec("DETACH DATABASE dbs");
    attached = false;
    out.close();
  } catch (const xqdb_exception&) {
    if (in_transaction) {
      try {
        out.exec("ROLLBACK");
      } catch (const xqdb_exception&) {
      }
    }
    if (attached) {
      try {
        out.exec("DETACH DATABASE dbs");
      } catch (const xqdb_exception&) {
      }
    }
    try {
      out.close();
    } catch (const xqdb_exception&) {
    }
    undo();
    throw;
  }
  if (rename_file(building, long_path) == 0) {
    undo();
    return 0;
  }
  delete_file(source);
  return 1;
}
