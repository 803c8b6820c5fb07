// The archive file set shared by the events and the measurements archive: the SQL side
// (tm_dbi: locks, state, run records, pending selects, the write queue) and the file side
// (tm_db: the current file and its older archive files, opening and checking, schema version
// and upgrade, rotation, attachment behind union views, deletion by count and on a full disk).
//
// File names: the current file is prefix + ".sqlite" ("ts.sqlite", "ti.sqlite"); an older file
// is prefix + local time "%y%m%d%H%M%S" + reason ("arh", "err", "old") + optional "_long" +
// ".sqlite". A rotation never reuses a name and never makes a name that sorts before an existing
// file of the archive (the time is stepped forward a second at a time), so the order of names
// is the order of creation even when the clock was set back.
//
// Threads and locks: every use of the connection, every opening, rotation, deletion and copy
// runs under the archive lock (a recursive xq_mutex). The queue lock guards only the queue.
// The archive lock is taken before the calculation lock of the signal buffer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_thread_registry.h"
#include "foundation/xqdb_sqlite.h"
#include "signals/tm_archive.h"

namespace xqKIT {
class xq_cfg;
}

// A request for stored values as text rows (the plain-text data server): one row per value,
// short name + "," + value + state field + "," + time text + "\r\n".
struct tm_crq_request {
  std::string out;                 // the rows are appended here
  tm_sig* sig = nullptr;
  int64_t from = 0;                // ms since 1970
  int64_t to = 0;
  std::string time_format;         // strftime text, "%V" for the milliseconds
  int max_length = 0;              // the out text's length at which the rows stop
  std::string short_name;
  long zone_offset = 0;            // seconds west of UTC
  uint8_t local_time = 0;          // 1: local time instead of the zone offset
};

// The state field of a status word in text rows: "," + n ("%u"), n from the blocked (0x10),
// invalid (0x80) and substituted (0x20) bits. Also written for current values.
std::string crq_state_text(uint32_t status);

// The SQL side of an archive.
class tm_dbi : public i_archive {
public:
  // kind 0: events ("ts"), 1: measurements ("ti"). buff may be null (no signal buffer: the
  // state and disk-free signals are then only kept).
  tm_dbi(tm_buff* buff, int kind);
  ~tm_dbi() override;
  tm_dbi(const tm_dbi&) = delete;
  tm_dbi& operator=(const tm_dbi&) = delete;

  // The signal buffer (null when there is none).
  tm_buff* buffer() const { return buff_; }
  // The connection of the current file.
  virtual xqKIT::xqdb_base_sqlite& database() = 0;

  // ---- i_archive: parts of later slices answer a safe "nothing" ----------------------------
  // Overridden by tm_db (the files and the archive thread); here it leaves the archive stopped.
  void start(xqKIT::xq_cfg& all_cfg) override;
  bool is_stopped() override;
  void set_stopped() override;
  void append_queue(tm_upd_list& list) override;
  void set_sig_disk_free(tm_sig* sig) override { sig_disk_free_ = sig; }
  void set_sig_state(tm_sig* sig) override { sig_state_ = sig; }
  void set_sig_size(tm_sig* sig) override { sig_size_ = sig; }
  // ---- Value queries over vLIST (tm_db_values.cpp); each holds the archive lock ------------
  // The engine's names for the two point reads: value_before and value_after.
  int read_range(tm_range_request& req) override;
  int last_value(tm_sig* sig, int64_t ms, muDS& out) override { return value_before(sig, ms, out); }
  int first_value(tm_sig* sig, int64_t ms, muDS& out) override { return value_after(sig, ms, out); }
  // The newest stored value at or before ms (after: the oldest at or after); 1 when found.
  virtual int value_before(tm_sig* sig, int64_t ms, muDS& out);
  virtual int value_after(tm_sig* sig, int64_t ms, muDS& out);
  // The stored values as text rows; 1 when it stopped at the maximum length, 0 when all rows
  // were written.
  int crq_rows(tm_crq_request& req);

  // ---- Log writers: the prefix "SQL (" + prefix + "): " and the text ----------------------
  void log_err(const std::string& text);
  void log_war(const std::string& text);
  void log_mes(const std::string& text);
  const std::string& log_prefix() const { return log_prefix_; }
  xqKIT::xq_log& log() { return log_; }

  // ---- State and run records ---------------------------------------------------------------
  int state() const { return state_; }
  void set_state(int s);
  bool is_open() const { return open_ != 0; }
  const std::string& kind_text() const { return kind_text_; }
  int kind() const { return kind_; }
  const std::string& run_number() const { return run_number_; }
  int64_t run_start() const { return run_start_; }
  // Appends this run's row to tLOG of the current file.
  void insert_run_record();
  // Marks the run alive (fD2 = now); with close also closed (fAC = 1), and the next run
  // starts now.
  void update_run_record(bool close);

  // ---- Keep-alive (the batch writers) -------------------------------------------------------
  // After a pass with an empty queue: counts the idle countdown down; at 0 or below reloads it
  // and runs "SELECT 1" through a temporary select (a failure raises as any database error).
  void idle_tick();
  // After a pass that wrote something: reloads the idle countdown.
  void reset_idle();

  // ---- Open selects (paged queries) ---------------------------------------------------------
  // Takes ownership of the select under the id (a select held there before is dropped).
  void keep_select(uint32_t id, xqKIT::xqdb_select* select);
  void drop_select(uint32_t id);
  void drop_selects();
  size_t select_count() const { return selects_.size(); }

  xqKIT::xq_mutex& lock() { return lock_; }
  xqKIT::xq_mutex& queue_lock() { return queue_lock_; }
  // Moves the whole queue into out (under the queue lock).
  void take_queue(tm_upd_list& out);

  // ---- Queue bound ----------------------------------------------------------------------------
  // The write queue holds at most this many records (about 24 MB of queue nodes on the
  // router). It fills only while the writer cannot write (a hung disk, a long recovery): a
  // record that would pass the bound is dropped and counted, and the archive thread logs the
  // count at its next pass; nothing is dropped silently.
  static constexpr size_t k_queue_limit = 500000;
  void set_queue_limit(size_t n);  // tests
  size_t queue_limit();
  // Records dropped at the bound since the start (under the queue lock).
  uint64_t dropped_records();
  // Logs the records dropped since the last report (ERR); called by the archive thread.
  void report_dropped();

protected:
  tm_buff* buff_;
  std::string kind_text_;
  int kind_;
  xqKIT::xq_mutex lock_;
  uint8_t open_ = 0;
  uint8_t log_constraint_ = 1;
  int64_t run_start_ = 0;         // wall clock, ms
  int64_t run_updated_ = 0;       // monotonic, ns
  std::string run_number_;
  int state_ = 2;
  int thread_pause_;              // ms
  int idle_countdown_ = 200;
  int idle_reload_ = 200;
  uint8_t report_in_temp_ = 0;
  std::string log_prefix_;
  xqKIT::xq_log log_;
  uint8_t stopped_ = 1;
  tm_sig* sig_disk_free_ = nullptr;
  tm_sig* sig_state_ = nullptr;
  tm_sig* sig_size_ = nullptr;
  int64_t size_checked_ = 0;      // monotonic, ns
  xqKIT::xq_mutex queue_lock_;
  tm_upd_list queue_;
  size_t queue_limit_ = k_queue_limit;  // under the queue lock
  uint64_t dropped_ = 0;                // under the queue lock
  uint64_t dropped_reported_ = 0;       // under the queue lock
  std::map<uint32_t, std::unique_ptr<xqKIT::xqdb_select>> selects_;
};

// The file side of an archive.
class tm_db : public tm_dbi {
public:
  // Reasons of a rotation, as they appear in the names.
  enum reason { reason_arh = 0, reason_err = 1, reason_old = 2 };

  // Builds the archive and fixes the process-wide page size when it is the first one; opens
  // the log "tm_db" + kind (100000 bytes, no day rotation). The paths are read from the path
  // services (the installation must be in place). The file is not opened here.
  tm_db(tm_buff* buff, int kind, int schema_version);
  ~tm_db() override;

  xqKIT::xqdb_base_sqlite& database() override { return db_; }

  // ---- Per-archive operations (the events and measurements archives fill them) ------------
  // Upgrades the file from the version; 1 upgraded in place, 2 upgraded and to be replaced by
  // a new file, 0 not possible.
  virtual int upgrade(xqKIT::xqdb_base_sqlite& db, int from, const std::string& path) = 0;
  virtual void prepare_files() { apply_limits(); }
  // Creates what is missing; 1 when the main table tMES was newly created.
  virtual int create_schema(xqKIT::xqdb_base_sqlite& db) = 0;
  virtual void sync_signals() {}
  virtual void add_run_events() {}
  virtual void write_snapshot() {}
  // The older files of this archive that may be attached, sorted by name.
  virtual void archive_files(std::set<std::string>& out);
  // Hands the free space in whole MB to the free-space signal when it moved by 1 MB or more
  // since the last report (only while that signal is set).
  virtual void report_disk_free(uint64_t bytes);
  virtual void write_batch() {}
  virtual void files_changed() {}
  virtual void apply_limits();
  virtual void read_settings(xqKIT::xq_cfg& cfg);

  // ---- File operations ----------------------------------------------------------------------
  // Opens the current file (with check: integrity once per path per process and the version).
  // 1 when open and usable. Errors of the database layer raise xqdb_exception.
  int open_file(bool check);
  // The files as a start finds them, under the archive lock and after read_settings: the
  // prefixes, old files deleted by count, the limits, the opening with check; the open flag.
  int open_at_start();
  // 1 when the file carries (or now got) the schema version, 0 when not usable, 2 when
  // upgraded and to be replaced by a new file.
  int check_version(xqKIT::xqdb_base_sqlite& db, const std::string& path);
  // Moves the current file aside under a new name with the reason and opens a new one.
  int rotate(int why);
  // After a failure of the database layer (code: the SQLite result code): a transient error
  // (busy, locked, disk full, I/O) closes and reopens the same file; any other error first
  // runs the integrity check, and only a file that fails it is rotated as "err". The result
  // is the open flag. Errors of the reopening raise as open_file's do.
  int recover_after_error(int code);
  int rename_file(const std::string& from, const std::string& to);
  // rename_file of a database file with the logs that belong to it: its "-wal" and "-journal"
  // go along and its "-shm" is removed, so that a new file under the old name never takes over
  // (or discards) pages of the moved one. 1 when the file itself was moved.
  int move_with_logs(const std::string& from, const std::string& to);
  // The system's rename (0 on success, errno set otherwise); a seam for tests.
  virtual int sys_rename(const std::string& from, const std::string& to);
  int delete_file(const std::string& path);
  // disk mode: delete the single oldest file other than the current one.
  void delete_old_files(bool disk_mode);
  void attach_archives();
  int check_archive_file(const std::string& path);
  // The regular files directly in folder whose names match mask + ".sqlite" (at most 10000).
  static void find_files(const std::string& folder, const std::string& mask,
                         std::set<std::string>& out);
  void close_database();

  // ---- Start and the archive thread (tm_db_thread.cpp) --------------------------------------
  // Only while stopped: settings, old files, limits, the checked opening (with the fall-back to
  // the temporary folder), the free space, then the archive thread. When no file opens the
  // archive stays closed without a thread. Errors of the database layer raise.
  void start(xqKIT::xq_cfg& all_cfg) override;
  // The body of the archive thread: passes until stopped (or until even the temporary folder
  // gives no file). Every exception of a pass is caught and logged. The owner sets the stopped
  // flag and waits for the thread's end (the thread group's wait, or thread_running) before it
  // deletes the archive: the thread calls the virtual batch writer of the derived kind.
  void run();
  // The start of a batch writer's pass: the whole queue into work. An empty queue counts an
  // idle pass (false); otherwise the idle countdown starts again (true).
  bool take_batch(tm_upd_list& work);
  // A batch writer's database error other than a duplicate row: logged, its code kept for the
  // recovery, state 0, the run marked alive and the transaction ended as far as the file still
  // allows (their own errors are logged); the rest of the batch is the caller's to drop.
  void fail_batch(const xqKIT::xqdb_exception& e);
  // Rotates the current file as "arh" when its page count reached the page limit; 1 when it
  // rotated.
  int check_size();
  // Deletes the oldest archive file when the free space is at most 2.5 file sizes; 0 when it
  // cleaned, 1 otherwise (also when the free space is unknown).
  int clean_disk();
  // The free bytes of the current file's file system; 0 (logged) when unknown.
  uint64_t disk_free();
  // The free-space helper (a seam for tests): 1 and the bytes, or 0 on failure.
  virtual int disk_space(const std::string& folder, uint64_t& bytes);
  // Whether the archive thread is between its start and its end.
  bool thread_running();
  // Sets the archive stopped and waits for the end of its thread. The destructor of every kind
  // calls it first: the thread calls the kind's own operations.
  void finish_thread();
  // The passes the archive thread completed (for waits of tests and diagnostics).
  uint64_t passes();
  // The name the thread registers under: "DB:" + the current file's name with extension.
  std::string thread_name() const;

  // ---- Check marker -------------------------------------------------------------------------
  void write_check_marker(const std::string& path);
  void remove_check_marker();
  void recover_check_marker();

  // ---- Backup ---------------------------------------------------------------------------------
  void list_files(std::list<std::string>& out) override;
  std::string copy_file(const std::string& source, const std::string& target,
                        xqKIT::i_backupdb_progress* progress) override;

  // ---- Names ----------------------------------------------------------------------------------
  // Whether the file name (without folder) is the current file or an archive, "err", "old" or
  // long-term file of this archive: prefix + [12 digits] + reason + ["_long"] + ".sqlite".
  bool own_file_name(const std::string& name) const;
  // The sort key of an own file: its name's time stamp (12 digits) followed by the name, the
  // current file first; files without a valid time in their name (such as "tserr.sqlite" or
  // a stamp that is no date) take their modification time instead.
  std::string order_key(const std::string& path) const;
  // The name a rotation at now with the reason gets (see the header comment).
  std::string rotation_name(int why) const;

  // ---- Settings and state read by the other parts --------------------------------------------
  const std::string& file_path() const { return file_path_; }
  const std::string& prefix() const { return prefix_; }
  int file_size_kb() const { return file_size_; }
  int file_count() const { return file_count_; }
  int short_count() const { return short_count_; }
  int period_avg_ms() const { return period_avg_; }
  bool wal() const { return wal_ != 0; }
  bool normal_sync() const { return normal_ != 0; }
  int page_limit() const { return page_limit_; }
  int schema_version() const { return version_; }
  const std::vector<std::string>& attached_aliases() const { return aliases_; }
  const std::vector<std::string>& attached_files() const { return attached_; }

  // The process-wide page size (fixed by the first archive built).
  static int page_size();
  // The paths checked for integrity in this process.
  static bool integrity_checked(const std::string& path);

protected:
  // Version steps shared by the kinds: set user_version and log it.
  void set_version(xqKIT::xqdb_base_sqlite& db, int n, const std::string& path);
  // The upgrade steps of the events archive (to 5) and of the measurements archive (to 6).
  int upgrade_events(xqKIT::xqdb_base_sqlite& db, int from, const std::string& path);
  int upgrade_measures(xqKIT::xqdb_base_sqlite& db, int from, const std::string& path);
  // Runs "PRAGMA integrity_check;" on the connection: 1 "ok", 0 damaged (text in *text),
  // -1 no answer.
  static int integrity(xqKIT::xqdb_base_sqlite& db, std::string* text);
  // Whether an alias's file has the object (logs "Ненайден ..." when not).
  bool check_attached_object(const std::string& alias, const std::string& name,
                             const std::string& type);

  std::string file_path_;
  int file_size_ = 10 * 1024;       // KB
  int file_count_ = 10;
  int short_count_ = 5;
  int period_avg_ = 60000;          // ms
  int64_t run_period_ = 3600LL * 1000000000LL;  // ns
  int64_t size_period_ = 60LL * 1000000000LL;   // ns
  uint8_t wal_ = 1;
  uint8_t normal_ = 1;
  xqKIT::xqdb_base_sqlite db_;
  std::string prefix_;
  int page_limit_ = 0;
  int version_;
  double disk_free_reported_ = 0;
  int busy_retries_ = 500;          // busy retries of the connection (10 ms pause)
  std::vector<std::string> aliases_;   // attached aliases in alias order
  std::vector<std::string> attached_;  // their files

  // The archive thread (tm_db_thread.cpp).
  static void* thread_entry(void* self);
  // One step of a pass with every exception caught and logged; a database error also sets
  // the state 0 and keeps its code for the recovery. True when the step ran through.
  template <class F>
  bool guarded(const char* step, F&& body);
  // Step 4 of a pass: recovery after a failure; false when the thread must end.
  bool recover(int& failures);
  xqKIT::xq_thread_registry& threads();
  // The group of the thread when there is no signal buffer.
  xqKIT::xq_thread_registry own_threads_{100};
  uint8_t running_ = 0;          // under the archive lock
  uint64_t passes_ = 0;          // under the archive lock
  int last_error_code_ = 1;      // SQLite code of the last database error of the thread
  uint8_t batch_failed_ = 0;     // fail_batch ran since the opening's snapshot began
};

// The schema of the two real kinds, callable by any kind (tables created only when missing).
// 1 when tMES was newly created.
int tm_db_schema_events(xqKIT::xqdb_base_sqlite& db);
int tm_db_schema_measures(xqKIT::xqdb_base_sqlite& db);
// The common tables tLOG and tSIG.
void tm_db_schema_common(xqKIT::xqdb_base_sqlite& db);
// The select of vMES of each kind and of vMESdt.
extern const char* const tm_db_vmes_events;
extern const char* const tm_db_vmes_measures;
extern const char* const tm_db_vmesdt;
