// The command sub-protocol "tm_send": every browser action that is not live data. A connection
// carries one framed command (session id "*" word "$" length "#" payload): "send" with "get"
// (read a configuration file), "post" (write one) or "cmd" (the web commands), "file" (upload
// into the temporary folder), "log" (a log's tail, then its lines live), and "test", "apply",
// "backupdb". The answer is written and the connection closes, except for the upload and the
// live log, which hold it open until they end.
//
// Threads: run() and the handlers run on the "tm_send" worker under the base mutex. line() and
// closed() of a live log view run on whatever thread writes or closes that log, under the log's
// lock. progress() runs on the worker only (a backup on a thread of its own leaves its figures
// for the connection's step, which passes them on). The connection mutex guards input, output
// and status (and the progress counter); nothing here writes a log or attaches to one while
// holding it. The "log" live view does not take the connection mutex at all: line() and closed()
// only take the view lock (a leaf lock, under which nothing else is taken) and the worker moves
// what they left into the output, so a thread that logs while it holds this connection's mutex
// can never deadlock with a writer of the viewed log. The one viewer that does take it, inside
// the log's lock, is the check log's viewer of "test" and "apply" (web/tm_ws_conf.cpp): only the
// check writes that log, on this connection's worker, and it never holds this connection's mutex
// while it does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/xq_log.h"
#include "foundation/xqdb_sqlite.h"
#include "web/tm_ws.h"

class tm_ws_protocol_SEND;

// The handlers of commands that other parts of the server provide. Each is called on the
// worker with the connection, the request holding the whole payload and the parse position at
// the payload's first unread byte; it answers (reply or answer_raw) and closes, or goes on with
// continue_with. Each runs once per connection. An empty handler answers
// "ERR - not supported " and the word.
struct tm_ws_send_handlers {
  using handler = std::function<void(tm_ws_protocol_SEND&)>;
  handler cmd;       // "send" with a field starting "cmd": position behind that field
  handler test;      // "test": the configuration to test is the payload
  handler apply;     // "apply"
  // "backupdb": target disk and folder. The backup runs on a thread of its own that never
  // touches the connection: it leaves its lines and progress figures for a step
  // (continue_with) that moves them into the output on the worker, and the connection's deletion
  // (its client left, or the server stops) stops the backup and waits until it no longer uses
  // the signal buffer.
  handler backupdb;
  // "post" of "conf.xml" (right 9 checked already): writes the payload as a new numbered copy
  // of the configuration copies folder and replies "OK" or "ERR".
  handler post_conf;
};
// Replaces the handlers of every connection from now on.
void tm_ws_send_set_handlers(const tm_ws_send_handlers& handlers);
tm_ws_send_handlers tm_ws_send_get_handlers();

class tm_ws_protocol_SEND : public tm_ws_protocol,
                            public xqKIT::i_log_view,
                            public xqKIT::i_backupdb_progress {
public:
  // The longest payload of any command but "file"; a longer announcement closes at once.
  static constexpr int64_t k_max_payload = 16 * 1024 * 1024;
  // The longest tail a live log sends, and the most characters of live lines its output may
  // hold waiting (besides the tail, while that is being sent).
  static constexpr int64_t k_max_log_tail = 1024000;
  // What an upload leaves free in the temporary folder.
  static constexpr uint64_t k_upload_reserve = 1024 * 1024;
  // Rights of the commands.
  static constexpr int k_right_read_config = 21;
  static constexpr int k_right_users = 12;
  static constexpr int k_right_upload = 15;

  tm_ws_protocol_SEND(tm_ws_base* base, const std::string& name);
  ~tm_ws_protocol_SEND() override;

  void run() override;
  void set_session(const std::string& id) override;

  // i_log_view: a piece written to the viewed log; the viewed log closes.
  void line(const std::string& text) override;
  void closed() override;
  // i_backupdb_progress: "%%%" percentage "#" is added to the output (worker thread only).
  void progress(int remaining, int total) override;

  // ---- For the handlers of tm_ws_send_handlers (worker thread only) ------------------------
  // The request: the bytes gathered so far, cut to the payload's end once it is complete.
  std::string request;
  // The announced payload length.
  int64_t length = 0;
  const std::string& session_id() const { return session_; }
  // The next "#"-ended field of the payload from the parse position (which moves behind it);
  // false when no "#" follows, or when the field holds a NUL byte (fields are words, names and
  // numbers; the position then stays).
  bool next_field(std::string& field);
  // The rest of the payload: everything behind the last field read (empty at its end).
  std::string rest();
  // The output gets text as it is (no count); the connection closes after it when close.
  void answer_raw(const std::string& text, bool close);
  // Sets the status under the connection mutex.
  void set_status(int value);
  // From now on every round calls step instead of this class's handler; the connection stays
  // open after the handler that called this returns.
  void continue_with(std::function<void(tm_ws_protocol_SEND&)> step);
  // The progress counter of an archive backup: the files already copied and the number of files
  // of the whole backup, kept apart (any number of files; nothing wraps).
  void set_progress_counter(int64_t done, int64_t count);
  // True while the connection views a log.
  bool viewing();

private:
  using handler = void (tm_ws_protocol_SEND::*)();
  void on_command();
  void on_receive();
  void on_drain();
  void on_idle();
  void on_done();

  void dispatch_send();
  void get_config_file();
  void save_config_file();
  void start_upload(const struct tm_send_frame& frame);
  void start_log();
  void unsupported(const std::string& word);
  // With the right, the payload from the parse position to its end becomes the file (synced;
  // missing folders created when make_dirs); the reply is "OK" or "ERR". 0 without the right,
  // 1 written, -1 not written.
  int save_to(const std::string& path, int right, bool make_dirs);
  // After "users.xml" or "users.cfg" was written: the store reloads, and the users whose entry
  // changed are notified to the data connections and lose their sessions.
  void users_file_written();
  void notify(const std::string& tag, const std::string& text);
  // Moves what the live view left into the output; applies its overflow and its close.
  void take_view();

  // Removes an upload's part file unless it became the file.
  void drop_part();

  handler current_;
  // An upload is received into part_ ("<name>.part") and renamed to upload_ once complete, so
  // that a broken upload never leaves a partial file under the final name.
  std::string upload_;
  std::string part_;
  // The bytes and characters of the tail a live log sent first: the output may hold them on top
  // of the live lines' bound until the tail has gone.
  size_t tail_bytes_ = 0;
  size_t tail_chars_ = 0;
  std::function<void(tm_ws_protocol_SEND&)> step_;
  std::string session_;
  // The backup progress counter (connection mutex).
  int64_t progress_done_ = 0;
  int64_t progress_count_ = 0;

  // The live view (view_lock_ is a leaf lock).
  std::mutex view_lock_;
  std::string view_pending_;
  bool view_attached_ = false;
  bool view_closed_ = false;
  bool view_overflow_ = false;
};
using tm_ws_base_SEND = tm_ws_base_of<tm_ws_protocol_SEND>;
