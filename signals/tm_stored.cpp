// The stored signal table: writing at stop, the restore at start, the memory copy.
#include "signals/tm_stored.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>

#include "signals/tm_buff.h"
#include "signals/tm_component.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_log.h"
#include "foundation/xq_str.h"
#include "foundation/xq_time.h"

using namespace xqKIT;
using namespace tm_status;

const char* const tm_sig_store_schema =
    "CREATE TABLE tSIG (fVR varchar NOT NULL, fTP integer NOT NULL, fDT integer NOT NULL, "
    "fVL double NOT NULL, fST integer NOT NULL, fFDT integer, fFVL double, fFST integer, "
    "fEXP varchar)";

namespace {

// Status bits a restored record takes from its row; the sticky bits stay the signal's own.
constexpr uint32_t restored_current_mask = 0x1FF03F3;
constexpr uint32_t restored_pending_mask = 0x1FF01F3;
// A restored value older than this starts the components' start pause.
constexpr int64_t fresh_age_s = 60;
constexpr int64_t one_day_ns = 86400LL * 1000000000LL;

// Whether a restore already ran in this process (the main node's start pause depends on it).
std::atomic<bool> restored_once{false};

xq_log& log_of(tm_buff& buff) { return buff.log() != nullptr ? *buff.log() : xq_log_main(); }

bool has_expressions(const tm_sig* s) {
  return s->expr_texts() != nullptr && !s->expr_texts()->empty();
}

int redundancy_mode(tm_buff& buff) {
  return buff.application != nullptr ? buff.application->reserve_mode() : 0;
}

// message key (default) + " - " + message key (default).
std::string phase_line(const char* key, const char* def, const char* what_key,
                       const char* what_def) {
  const xq_locmes& m = xq_svr_locmes();
  return m.text(key, def) + " - " + m.text(what_key, what_def);
}

// Forces a file's data onto the device; false with errno set when that fails.
bool sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// A database file with the journal files SQLite may keep beside it: a write-ahead log left
// by a crash must not be applied to a new file made at the same path later.
void remove_database_file(const std::string& path) {
  ::unlink(path.c_str());
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

// Sets up a new file: page size first (it cannot change once the write-ahead log is on), then
// journal, synchronisation, version and the table.
void create_store(xqdb_base_sqlite& db, const std::string& path, const tm_sig_store_link* link) {
  db.pragma_page_size(path);
  if (link == nullptr) {
    db.journal_off();
  } else if (link->wal) {
    db.journal_wal();
  } else {
    db.journal_delete();
    db.pragma("journal_size_limit", "409600");
  }
  db.synchronous_full();
  db.pragma_user_version(1);
  db.exec(tm_sig_store_schema);
}

// NORMAL loses no committed data on a power cut only with the write-ahead log; a file kept from
// an earlier run may still have another journal.
bool journal_is_wal(xqdb_base_sqlite& db) {
  xqdb_select_sqlite q(&db);
  q.open("PRAGMA journal_mode");
  return !q.eof() && q.get_string(0) == "wal";
}

void bind_record_value(xqdb_select_sqlite& q, int param, const tm_sig* s, const muDS& r) {
  q.bind_text(param, tm_stored_value_text(s->sigpr, r.value));
}

}  // namespace

std::string tm_stored_value_text(int decimals, double value) {
  // The web form without its cut at 48 characters: the file keeps every digit of a huge value
  // with decimals; a whole number beyond the 64-bit range saturates as there.
  return xq_decimal_text(value, decimals, xq_whole_range::saturate);
}

template <class Signals>
void write_sig_store(const Signals& signals, const std::string& path,
                     const std::set<tm_sig*>& excluded, const tm_sig_store_link* link) {
  xqdb_base_sqlite own;
  xqdb_base_sqlite& db = link != nullptr ? *link->db : own;

  bool existed = true;
  if (!db.is_open()) {
    existed = xq_file_exists(path) && xq_file_size(path) > 0;
    db.open(path);
    try {
      if (!existed) create_store(db, path, link);
      if (link != nullptr && link->sync_normal && journal_is_wal(db)) db.synchronous_normal();
    } catch (...) {
      // A file made here and left without its table would be taken for a finished one by the
      // next call on the open connection: it holds nothing yet, so it goes.
      db.close();
      if (!existed) remove_database_file(path);
      throw;
    }
  }

  db.exec("BEGIN");
  try {
    if (existed) {
      xqdb_select_sqlite del(&db);
      del.prepare("DELETE FROM tSIG WHERE fVR = ?1");
      for (const auto& kv : signals) {
        del.bind_text(1, kv.first);
        del.run();
      }
    }
    xqdb_select_sqlite ins(&db);
    ins.prepare(
        "INSERT INTO tSIG (fVR, fTP, fDT, fVL, fST, fFDT, fFVL, fFST, fEXP) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (const auto& kv : signals) {
      tm_sig* s = kv.second;
      if (s->current.time == 0 || excluded.count(s) != 0 || s->has_flag(sig_flag_cmd_driven)) {
        continue;
      }
      const bool expr = has_expressions(s);
      ins.bind_text(1, kv.first);
      ins.bind_int(2, s->sigtp);
      ins.bind_int64(3, s->current.time);
      bind_record_value(ins, 4, s, s->current);
      ins.bind_int64(5, s->current.status);
      if (expr || (s->current.status & _aHAND) != 0) {
        ins.bind_int64(6, s->pending.time);
        bind_record_value(ins, 7, s, s->pending);
        ins.bind_int64(8, s->pending.status);
      } else {
        ins.bind_null(6);
        ins.bind_null(7);
        ins.bind_null(8);
      }
      if (expr) {
        ins.bind_text(9, s->expression_text());
      } else {
        ins.bind_null(9);
      }
      ins.run();
    }
    db.exec("END");
  } catch (...) {
    // Leaves a kept connection outside any transaction, so its next write can begin anew.
    try {
      db.exec("ROLLBACK");
    } catch (const std::exception&) {
    }
    throw;
  }
  if (link == nullptr) db.close();
}

template void write_sig_store(const tm_sig_index& signals, const std::string& path,
                              const std::set<tm_sig*>& excluded, const tm_sig_store_link* link);
template void write_sig_store(const std::map<std::string, tm_sig*>& signals,
                              const std::string& path, const std::set<tm_sig*>& excluded,
                              const tm_sig_store_link* link);

// ---- tm_stored_table -------------------------------------------------------------------------

tm_stored_table::tm_stored_table(tm_buff& buff) : buff_(buff) {}

tm_stored_table::~tm_stored_table() = default;

void tm_stored_table::reset_first_restore() { restored_once = false; }

void tm_stored_table::set_db_settings(bool db_wal, bool db_normal) {
  db_wal_ = db_wal;
  db_normal_ = db_normal;
}

tm_sig_store_link tm_stored_table::mem_link() {
  // NORMAL is what "DB_NORMAL" asks for; it is only safe against a power loss together with
  // the write-ahead log, so without it the memory copy stays FULL.
  return tm_sig_store_link{&mem_, db_wal_, db_wal_ && db_normal_};
}

void tm_stored_table::restore(tm_sig_set& dirty, bool db_wal, bool db_normal) {
  set_db_settings(db_wal, db_normal);
  read_sig_store(dirty);
}

void tm_stored_table::write_all() { write_signals(); }

void tm_stored_table::write_kept(const std::map<std::string, tm_sig*>& keep,
                                 const std::set<tm_sig*>& released) {
  try {
    write_kept_values(keep, released);
    kept_error_.clear();
  } catch (const std::exception& e) {
    xq_str_set_if_changed(&log_of(buff_), kept_error_, std::string(e.what()));
  }
}

void tm_stored_table::write_signals() {
  xq_log& log = log_of(buff_);
  log.mes(phase_line(".start", "start", "queSigsWrite", "writing signals"));

  const std::string target = path_sigs_sqlite();
  const std::string fresh = path_sigs_create_sqlite();
  // A file left by an earlier stop that did not finish is never completed: start anew.
  if (xq_file_exists(fresh) && ::unlink(fresh.c_str()) != 0) {
    log.err(xq_svr_locmes().file_del_err(fresh));
  }

  std::set<tm_sig*> excluded;
  for (tm_auto_sig* s : buff_.system_sigs()) excluded.insert(s);
  write_sig_store(buff_.signals(), fresh, excluded, nullptr);

  // The old table is replaced only by a new one that is complete on the device; until the
  // rename succeeds both stay, so a failure never leaves the next start without a table.
  if (!sync_file(fresh)) {
    log.err(xq_svr_locmes().file_write_err(fresh));
  } else if (::rename(fresh.c_str(), target.c_str()) != 0) {
    log.err(xq_svr_locmes().file_rename_err(fresh, target));
  } else {
    xq_file_sync_folder(target);
  }

  log.mes(phase_line(".stop", "stop", "queSigsWrite", "writing signals"));
}

// The restore, with one wall-clock time now:
// 1. Every non-command signal with expressions is to be recomputed; on a standby also every
//    calendar and system signal.
// 2. The start pause: on at a standby, and at the first restore of the process on a main node;
//    later set when the values are missing or old.
// 3. Source: "sigs.sqlite"; when missing, the backup copied into its place, else the memory
//    copy. Each row then settles its signal's records (read_source).
// 4. The source is deleted once read (a source that could not be read stays); then the memory
//    copy is set up.
void tm_stored_table::read_sig_store(tm_sig_set& dirty) {
  xq_log& log = log_of(buff_);
  const xq_locmes& mes = xq_svr_locmes();
  const int64_t now = xq_time_ms();
  const int mode = redundancy_mode(buff_);

  for (const auto& kv : buff_.signals()) {
    tm_sig* s = kv.second;
    if (s->sigcmd == 0 && has_expressions(s)) dirty.insert(s);
  }
  if (mode == 2) {
    for (tm_auto_sig* s : buff_.system_sigs()) dirty.insert(s);
  }

  const bool first = !restored_once.exchange(true);
  buff_.start_pause = (mode == 2 || (mode == 1 && first)) ? 1 : 0;

  log.mes(phase_line(".start", "start", "queSigsRead", "reading signals"));

  const std::string main_path = path_sigs_sqlite();
  std::string source;
  if (xq_file_exists(main_path)) {
    source = main_path;
  } else {
    buff_.start_pause = 1;
    log.err(mes.file_find_err(main_path));
    const std::string back = path_sigs_back_sqlite();
    if (xq_file_exists(back) && xq_file_copy(back, main_path) == 1) {
      log.err("restored from " + back);
      source = main_path;
    } else {
      // A half-made copy would be read as the table at the next start.
      if (xq_file_exists(back)) ::unlink(main_path.c_str());
      const std::string mem_path = path_sigs_mem_sqlite();
      if (xq_file_exists(mem_path)) {
        source = mem_path;
        // The memory copy is read and deleted below; a connection kept on it from an earlier
        // start would go on writing into the deleted file, so it is reopened afterwards.
        mem_.close();
      }
    }
  }

  if (!source.empty()) {
    log.mes(source);
    const int64_t age_s = (now - xq_file_mtime(source) * 1000) / 1000;
    if (age_s > fresh_age_s) buff_.start_pause = 1;
    if (read_source(source, dirty, now, age_s)) remove_database_file(source);
  }

  log.mes(phase_line(".stop", "stop", "queSigsRead", "reading signals"));

  try {
    init_memory_copy();
  } catch (const std::exception& e) {
    log.err(e.what());
  }
}

// Reads the rows of one source; false when a database failure ended the reading (the rows read
// until then stay applied). A row settles its signal S:
// - skipped for an unknown identifier, a command signal, or a row used by a component (0x8)
//   while S is no longer used;
// - a time in the future is taken, with warnings;
// - current and pending records from the row (the pending one is the current one when the row
//   has none); the signal's sticky bits stay its own;
// - S with a time-out that the file's age exceeds is marked overdue for the first check;
// - the value stands when the type and the expression texts are unchanged (then S is
//   published and not recomputed); otherwise S starts invalid and the first cycle applies its
//   pending record or recomputes it.
bool tm_stored_table::read_source(const std::string& path, tm_sig_set& dirty, int64_t now_ms,
                                  int64_t age_s) {
  xq_log& log = log_of(buff_);
  try {
    xqdb_base_sqlite db;
    db.open(path);
    std::string version;
    if (db.user_version(&version) != 1) {
      log.err(xq_svr_locmes().text(".verErr", "Not supported version") + " " + version);
      return true;
    }
    xqdb_select_sqlite q(&db);
    q.open("SELECT * FROM tSIG");
    // The columns are known only while a row is current; a table without rows has nothing.
    if (q.eof()) return true;
    q.map_columns();
    const int c_vr = q.col_index("fVR"), c_tp = q.col_index("fTP"), c_dt = q.col_index("fDT");
    const int c_vl = q.col_index("fVL"), c_st = q.col_index("fST"), c_fdt = q.col_index("fFDT");
    const int c_fvl = q.col_index("fFVL"), c_fst = q.col_index("fFST");
    const int c_exp = q.col_index("fEXP");
    const std::string time_err = xq_svr_locstr().get("queSigsTmErr");

    for (; !q.eof(); q.next()) {
      tm_sig* s = buff_.find_sig(q.get_string(c_vr));
      if (s == nullptr || s->sigcmd != 0) continue;
      const uint32_t st = static_cast<uint32_t>(q.get_int64(c_st));
      if ((st & _aUSE) != 0 && (s->current.status & _aUSE) == 0) continue;

      const int64_t dt = q.get_int64(c_dt);
      if (dt > now_ms) {
        if (!dirty.contains(s)) {
          log.war(s->ident + " @FOR_CALC_erase_test2");
        } else {
          dirty.erase(s);
        }
        log.war(s->ident + " " + time_err + ": " + dt_frm("%Y.%m.%d %H:%M:%S", dt));
      }

      s->current.time = dt;
      s->current.value = q.get_double(c_vl);
      s->current.status = (s->current.status & st_sticky_mask) | (st & restored_current_mask);
      if (!q.is_null(c_fvl)) {
        s->pending.time = q.get_int64(c_fdt);
        s->pending.value = q.get_double(c_fvl);
        s->pending.status = (s->pending.status & st_sticky_mask) |
                            (static_cast<uint32_t>(q.get_int64(c_fst)) & restored_pending_mask);
      } else {
        copy_value_record(s->current, s->pending);
      }

      if (s->timeout_ns() > 0 && (s->current.status & _aOLD) == 0 &&
          s->timeout_ns() / 1000000000LL < age_s) {
        s->set_last_input_ns(xq_tick() - one_day_ns - 1);
      }

      const bool expr = has_expressions(s);
      const std::string stored_expr = q.is_null(c_exp) ? std::string() : q.get_string(c_exp);
      const bool same_expr = expr ? stored_expr == s->expression_text() : stored_expr.empty();
      if (q.get_int(c_tp) == s->sigtp && same_expr) {
        s->published = s->current;
        dirty.erase(s);
      } else {
        s->current.value = 0.0;
        s->current.status = _aBAD;
        s->current.time = 0;
        if (!expr) dirty.insert(s);
      }
    }
  } catch (const xqdb_exception& e) {
    log.err(e.what());
    return false;
  }
  return true;
}

void tm_stored_table::init_memory_copy() {
  const std::string path = path_sigs_mem_sqlite();
  log_of(buff_).mes("MEM: " + path);

  // In the temporary folder the write-ahead log is not wanted for the memory copy.
  const std::string db_dir = path_db_dir();
  if (db_in_temp() && path.compare(0, db_dir.size(), db_dir) == 0) db_wal_ = false;

  std::map<std::string, tm_sig*> kept;
  for (const auto& kv : buff_.signals()) {
    tm_sig* s = kv.second;
    if (s->has_flag(sig_flag_vlmem) || (s->current.status & _aBLOCK) != 0) kept.emplace(kv.first, s);
  }
  if (kept.empty()) return;
  const tm_sig_store_link link = mem_link();
  write_sig_store(kept, path, std::set<tm_sig*>(), &link);
}

void tm_stored_table::write_kept_values(const std::map<std::string, tm_sig*>& keep,
                                        const std::set<tm_sig*>& released) {
  // The path (whose folder is made at every call) matters only until the connection is open.
  const std::string path = mem_.is_open() ? mem_.file_name() : path_sigs_mem_sqlite();
  const tm_sig_store_link link = mem_link();
  write_sig_store(keep, path, released, &link);
}
