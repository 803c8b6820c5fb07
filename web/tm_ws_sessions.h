// The web session table: the one process-wide register of open browser sessions.
//
// A successful login opens a session; its id goes to the browser in the cookie "conf_sess" and
// comes back in front of every websocket request, which renews it (touch). A session that has
// not been used for one time-out ends: when a request finds it expired, or when the web
// server's periodic sweep collects it. Ids survive a restart of the process in the file "sess"
// (path_sess_file): every id followed by "\r\n", in id order; restored ids get a fresh time-out.
// The table also remembers, for one time-out, the ids it has refused, so that the web server
// logs a stale id once. Logins and logouts go to the log "users" (path_users_log, 20480 bytes).
//
// Ids: the user name, "_", and 32 lower-case hexadecimal digits of 128 bits from the system's
// secure random source. The user of a session is kept in its record, so a user name containing
// "_" is never confused with another user. Ids never reach a log in the clear: log lines carry
// tm_ws_session_digest(id).
//
// "sess" holds live credentials: it is written owner-only (0600), whole and atomically (a
// temporary file in the same folder, written, forced onto the device, renamed over the old one).
//
// Threads and locks: every operation may be called from any thread (the web server's thread,
// its workers and callbacks call concurrently). One recursive table lock guards both maps and
// is held while "sess" is written, a log line is written or a session's local file is deleted.
// The sweep collects under the lock, releases it, and then ends each collected session under the
// lock again. The table lock is taken before the lock of its log and never while holding
// another lock of the web server. Nothing here throws except open (no secure random source),
// a failing mutex and memory exhaustion; file failures are logged.
//
// Lifetime: instance() is built on first use and lives until the process ends (never destroyed,
// so threads still running at exit never meet a dead table). Tests build tables of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "web/tm_ws_text.h"

class tm_ws_sessions {
public:
  // The time-out of a new table (ns) and the shortest one set_timeout gives, in minutes.
  static constexpr int64_t default_timeout_ns = int64_t{300} * 1000000000;
  static constexpr int32_t min_timeout_minutes = 5;
  // The longest time-out in minutes (about 190 years), so that the time-out in nanoseconds
  // always fits 64 bits.
  static constexpr int32_t max_timeout_minutes = 100000000;
  // At most this many bytes of "sess" are read at start.
  static constexpr int load_limit = 10000;
  // At most this many refused ids are remembered at a time; a flood of made-up ids cannot grow
  // the table without bound. A further new id is not remembered and not to be logged (0).
  static constexpr size_t max_refused = 1024;

  // The process-wide table.
  static tm_ws_sessions& instance();

  // An empty table whose log is opened on path_users_log() now; last sweep = now - 300 s.
  tm_ws_sessions();
  ~tm_ws_sessions();
  tm_ws_sessions(const tm_ws_sessions&) = delete;
  tm_ws_sessions& operator=(const tm_ws_sessions&) = delete;

  // Time-out := max(minutes, 5) x 60 s (minutes above max_timeout_minutes taken as that).
  void set_timeout(int32_t minutes);
  int64_t timeout_ns() const;
  // The monotonic time (ns) of the last sweep; the web server sweeps when more than one
  // time-out has passed since.
  int64_t last_sweep() const;

  // Opens a session of user for the peer text ("address:port"): a new id (user, "_", 32 hex
  // digits of secure random bits), last use now; "sess" is saved and "ВХОД  " + digest + " - " +
  // peer is logged. The password hash is not used (the id no longer derives from it); it stays
  // in the interface for the login code. Throws xqKIT::xq_exception, after an error line in the
  // main log, when the secure random source fails; nothing is changed then.
  std::string open(const std::string& user, const std::string& hash, const std::string& peer);

  // 1 when the id is open and was used at most one time-out ago (its last use becomes now);
  // 0 for an unknown id, and 0 for an expired one, which then ends with the reason "timeout"
  // ("sess" is not saved: the next save or the next sweep writes it).
  int touch(const std::string& id);
  // The same on instance() (for callers that hold no table).
  static int touch_static(const std::string& id);
  // As touch, but the last use stays as it was: for connections that follow a session without
  // acting for it (an expired id ends with the reason "timeout").
  int is_open(const std::string& id);

  // 1 when the id is not among the refused ids (it is added with now): the caller logs it;
  // 0 when it is (its time is renewed) or when max_refused ids are already remembered.
  int refused_once(const std::string& id);

  // Ends the session when it is open, then saves "sess".
  void close(const std::string& id, const std::string& reason);
  // Ends every session of the user with the reason; "sess" is saved once, when any ended.
  void close_user(const std::string& user, const std::string& reason);

  // last sweep := now; sessions last used more than one time-out before now end with the
  // reason "timeout" and refused ids older than one time-out are forgotten; "sess" is saved when
  // a session was collected. A session renewed between collecting and ending stays open.
  void sweep(int64_t now);

  // Restores the ids of "sess" (at most load_limit bytes; split at "\r\n"): every non-empty id
  // not open yet is opened with last use now and the user before its last "_". A missing or
  // unreadable file restores nothing.
  void load();

  // The user of an open session into out; false (out unchanged) for an unknown id.
  bool user_of(const std::string& id, std::string& out) const;
  bool contains(const std::string& id) const;
  // The open ids in id order.
  std::vector<std::string> ids() const;

private:
  struct session {
    std::string user;
    int64_t last_use;  // monotonic, ns
  };

  // Removes the session, logs its end and deletes its local file; under the table lock.
  void end_locked(std::map<std::string, session>::iterator it, const std::string& reason);
  // Writes every id to "sess"; under the table lock. A failure goes to the main log.
  void save_locked();

  mutable xqKIT::xq_mutex lock_;
  std::map<std::string, session> sessions_;
  std::map<std::string, int64_t> refused_;  // id -> time of its last refusal (monotonic, ns)
  int64_t last_sweep_;
  int64_t timeout_ns_ = default_timeout_ns;
  xqKIT::xq_log log_;
};

// The user of a session id: the user kept for an open session of instance(), otherwise the
// text before the id's last "_" (empty when it has none).
std::string tm_ws_session_user(const std::string& id);

// tm_ws_session_digest (how logs name an id), tm_ws_session_file_name (the name of a session's
// file in the local folder, path_local_dir), tm_ws_session_id_user and tm_ws_sess_ids (the
// reading of "sess") are in web/tm_ws_text.h.

// The source of secure random bytes open uses: fills n bytes, false when it cannot. The default
// (null) reads getrandom(2), or /dev/urandom where that is missing. For tests; returns the
// previous source (null for the default). Not to be switched while sessions are opened.
using tm_ws_random_source = bool (*)(uint8_t* out, size_t n);
tm_ws_random_source tm_ws_random_source_use(tm_ws_random_source source);
