// The web server of the browser interface: one HTTP and websocket server on one port (built on
// libwebsockets). It serves the web client's files over HTTP, logs users in over the
// websocket sub-protocol "tm_login", and carries the sub-protocols "tm_data", "tm_ti",
// "tm_list" and "tm_send", each with a worker thread of its own that runs the protocol logic of
// all its connections.
//
// Nothing writes a log while it holds a connection mutex: a live view of a log appends each line
// to its viewer connection's output under that connection's mutex, inside the log's own lock.
//
// Threads: the server thread owns the library context; every library callback runs on it and
// only moves bytes between the library and the connection buffers. The workers fill the output
// buffers; the writeable event empties them. Lock order: base mutex, then connection mutex.
// A worker holds its base mutex over a whole round, and a round runs handlers that may take
// minutes, so the server thread never takes a base mutex: a connection that opens or closes only
// goes through the base's queue lock (a leaf lock, under which nothing else is taken), and the
// worker takes new connections in and deletes closed ones at the start of its next round.
// The pending list has a lock of its own, taken alone. start and stop are serialised by a
// start/stop mutex of their own (recursive) held over the whole of each; nothing sleeps on the
// server thread for a refusal delay: a refused login's reply waits in the pending list until it
// is due.
//
// Ownership: the application owns its tm_ws; the bases own their connections; tm_ws owns the
// bases and the pending records (and deletes the temporary files of kind-0 records).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <libwebsockets.h>

#include "core/tm_interfaces.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "web/tm_ws_text.h"

namespace xqKIT {
class xq_thread_registry;
}

class tm_buff;
class tm_ws;
class tm_ws_base;

// Growable text that gives memory back after a burst.
class tm_ws_buffer {
public:
  static constexpr size_t k_min_capacity = 256;
  explicit tm_ws_buffer(int countdown_reload);
  // Remembers the length used as high-water mark when larger, then empties the text (the
  // capacity stays).
  void clear();
  // Called before a handler appends: every countdown_reload calls, moves the text into a string
  // reserved to the high-water mark when the capacity is above the minimum and the mark below
  // it; then halves the mark.
  void shrink_step();
  std::string text;

private:
  size_t high_water_ = 0;
  int countdown_;
  int reload_;
};

// A record of the pending list: kind 1 a login reply waiting to be written (not before
// due_ms), kind 0 the path of a temporary file served over HTTP (deleted with the record).
// Connections know their record by its serial (never reused), not by its address.
struct tm_ws_pending {
  uint64_t serial = 0;
  std::string text;
  int kind = 0;
  int64_t created_ms = 0;
  int64_t due_ms = 0;
};

// What the library keeps for an HTTP or login connection (zeroed by the library): the serial
// of its pending record (0: none) and, for a login, the fragments of its message so far.
struct tm_ws_pending_slot {
  uint64_t serial;
  std::string* gathered;
};

// One websocket connection of a data sub-protocol.
class tm_ws_protocol {
public:
  // The most bytes a connection may have received and not yet consumed; past it the connection
  // closes at once and its input is dropped.
  static constexpr size_t k_max_input = 1024 * 1024;
  // From this much input not yet consumed the server stops reading the connection's socket
  // until the worker has taken at least half of it (flow control, so an upload sent faster than
  // it is written waits instead of running into k_max_input).
  static constexpr size_t k_input_pause = 256 * 1024;

  tm_ws_protocol(tm_ws_base* base, const std::string& name);
  virtual ~tm_ws_protocol();
  tm_ws_protocol(const tm_ws_protocol&) = delete;
  tm_ws_protocol& operator=(const tm_ws_protocol&) = delete;

  // One worker step: the connection without a handler drops its input, clears its output and
  // closes.
  virtual void run();
  virtual void set_session(const std::string& id);

  // The first-message check on the text gathered so far: 0 waits for more input or (status
  // -1) refuses; 1 when the session is open (user and parse position set). Called without the
  // connection mutex (it logs, and may end an expired session, which logs too).
  int check_session(const std::string& request);
  // The output becomes the UTF-8 character count of text, "#" and text.
  void reply(const std::string& text);
  // 1 when the user has the right; else the refusal is the reply and 0.
  int check_right(int right);

  // With the right: the request from the parse position on becomes the whole file (synced);
  // the reply is "OK" or "ERR"; 1 when written.
  int save_payload(const std::string& path, int right);
  // With the right: payload replaces the file whole (a crash leaves the old or the new file,
  // never an empty one), keeping the old file's permissions (0644 for a new file); the reply is
  // "OK" or "ERR". 1 written, 0 without the right (the refusal is the reply), -1 not written.
  int save_text(const std::string& path, int right, const std::string& payload);
  // The file from offset to its end (a negative offset is read from the request: the decimal
  // field up to the next "#"), taken as CP1251 where it is not UTF-8, becomes the output
  // (character count, "#", text) and the connection closes after it. 0 when it cannot be read.
  int send_file(const std::string& path, int64_t offset);

  // Under the connection mutex: bytes received (dropped when the input buffer is gone). Input
  // above k_max_input closes the connection (status -2), drops the input and is logged once.
  void received(const char* data, size_t len);
  // Under the connection mutex: the bytes received and not yet consumed (0 without input).
  size_t input_size();

  xqKIT::xq_mutex mutex;                 // guards input, output, status
  std::unique_ptr<tm_ws_buffer> input;   // countdown 1; null once a handler dropped it
  tm_ws_buffer output{100};
  std::atomic<bool> rx_paused{false};  // reading stopped by flow control (server thread)
  int status = 0;  // 0 running, -1 close after the output, -2 close now, drop the output
  // Set by the server thread when the socket has closed: the worker runs the connection no more
  // and deletes it at the start of its next round. Nothing is sent from it any more; until its
  // deletion a live log view or a backup's progress target may still append to its output
  // (harmless), and its destructor detaches them as for any connection.
  std::atomic<bool> gone{false};
  size_t parse_pos = 0;
  std::string user;
  std::string name;  // sub-protocol ":" peer address ":" peer port " :"
  tm_ws_base* base;
};

// A connection whose protocol logic waits after the session check: the first message is
// checked and nothing else is done.
class tm_ws_protocol_session : public tm_ws_protocol {
public:
  using tm_ws_protocol::tm_ws_protocol;
  void run() override;
};

// One sub-protocol: its connections and its worker thread.
//
// The worker holds the base mutex over each round (every connection's run(), whose handlers may
// take minutes). The server thread never waits for that: add_connection and remove_connection
// take only the queue lock, a leaf lock. A new connection waits in the arrival queue and a closed
// one (marked gone) in the removal queue until the worker's next round, which takes arrivals
// into the set and deletes the removed connections first, under the base mutex and never during
// a run(). A base without a worker (no thread group: connections driven by hand) deletes a
// removed connection at once.
class tm_ws_base {
public:
  static constexpr int64_t k_idle_end_ms = 120000;
  tm_ws_base(tm_ws* owner, const std::string& name, xqKIT::xq_log* log,
             xqKIT::xq_thread_registry* group);
  // Deletes every connection, queued ones included. No worker may be alive any more.
  virtual ~tm_ws_base();
  tm_ws_base(const tm_ws_base&) = delete;
  tm_ws_base& operator=(const tm_ws_base&) = delete;

  // True while a worker thread runs (from its start until its last step); never waits for a
  // round.
  bool worker_alive();

  virtual tm_ws_protocol* create_connection(const std::string& name);

  // Makes a connection and queues it for the worker, starting the worker when it is not
  // running (also when the last one is just ending after its idle time); null when none could be
  // made. Never waits for a round.
  tm_ws_protocol* add_connection(const std::string& name);
  // The socket of the connection has closed: it is marked gone and queued for deletion by the
  // worker (at once without a worker). The caller uses the pointer no more. Never waits for a
  // round.
  void remove_connection(tm_ws_protocol* connection);
  void request_stop();
  // Wakes the worker for a round now (any thread; the connection mutex may be held).
  void kick();
  // True from a worker's start until it stops (stop, or its idle end); never waits for a round.
  bool worker_running();
  // Calls fn on every connection not deleted yet (gone ones waiting for their deletion and ones
  // still queued included), under the base mutex, so it waits for a round that is running; the
  // connection mutex is fn's to take. For tests and tools, not for the server thread.
  void for_each_connection(const std::function<void(tm_ws_protocol&)>& fn);

  const std::string name;
  tm_ws* owner;
  xqKIT::xq_log* log;
  xqKIT::xq_mutex mutex;  // guards connections_; held by the worker over a round

private:
  static void* worker_entry(void* arg);
  void worker();
  // Under the base mutex: takes the queued arrivals into connections_ and deletes the queued
  // removals. True when the worker numbered worker (0: not a worker) is to stop.
  bool take_queued(uint64_t worker);

  std::set<tm_ws_protocol*> connections_;  // base mutex
  xqKIT::xq_thread_registry* group_;
  std::mutex queue_lock_;                   // leaf lock: the queues and the worker's state
  std::vector<tm_ws_protocol*> arrived_;    // queue_lock_: made, not yet in connections_
  std::vector<tm_ws_protocol*> removed_;    // queue_lock_: gone, not yet deleted
  int stopped_ = 1;                         // queue_lock_: no worker is to run rounds
  int alive_ = 0;                           // queue_lock_: workers started and not finished
  uint64_t starts_ = 0;   // queue_lock_: workers started; the one numbered so runs rounds
  uint64_t entered_ = 0;  // queue_lock_: workers that have entered (each takes its number)
  std::mutex kick_lock_;  // taken alone
  std::condition_variable kick_cv_;
  bool kicked_ = false;  // kick_lock_
};

// The base of a sub-protocol whose connections are of class Connection.
template <class Connection>
class tm_ws_base_of : public tm_ws_base {
public:
  using tm_ws_base::tm_ws_base;
  tm_ws_protocol* create_connection(const std::string& n) override { return new Connection(this, n); }
};

// The web server.
class tm_ws {
public:
  static constexpr int64_t k_pending_life_ms = 600000;
  // The most refused logins waiting for their delayed answer at once; a further refusal is
  // closed at once without an answer.
  static constexpr size_t k_max_refusals = 20;
  // How long stop waits for the server thread and the workers to end.
  static constexpr int k_stop_wait_ms = 90000;
  // The most texts waiting per tag and data connection.
  static constexpr size_t k_max_notifications = 100;

  // Neither the buffer, the group nor the application is owned; all outlive the object.
  tm_ws(tm_buff* buff, xqKIT::xq_thread_registry* group, i_restart* application);
  virtual ~tm_ws();
  tm_ws(const tm_ws&) = delete;
  tm_ws& operator=(const tm_ws&) = delete;

  // Reads the settings and starts the server thread; a running server is left as it is.
  virtual void start();
  // Stops the server thread and the workers; a stopped server is left as it is. Every
  // connection is deleted before it returns (a backup a connection watches is abandoned and
  // waited for then), except when a worker does not end within k_stop_wait_ms: its base and
  // connections are then kept as they are, a handler of theirs may still use the buffer, and
  // the error line of the web log says so.
  virtual void stop();
  bool started();
  // Stops and starts the server on a thread of its own (a configuration change); the
  // destructor waits for every such thread first.
  void restart_async();

  // The users store was reloaded: every session of a user named in changed (joined by ",", as
  // tm_users_buff::reload_changed gives it) ends.
  static void users_changed(const std::string& changed);

  // ---- Notifications of the data connections -------------------------------------------------
  // Tells the signal engine that a configuration file was saved (tag "(CFG)" and file text),
  // then appends the text to the tag's list of every data connection (a list holds at most
  // k_max_notifications texts, the oldest giving way).
  void notify(const std::string& tag, const std::string& text);
  // A data connection enters the map with no notification (at construction) and leaves it (at
  // destruction).
  void notify_add(const void* connection);
  void notify_remove(const void* connection);
  // The oldest text of every tag of the connection, each taken out of its list, in tag order.
  std::vector<std::pair<std::string, std::string>> notify_take(const void* connection);

  // A new record: its serial (never 0). 0 when it is a refusal (kind 1 with a delay) and
  // k_max_refusals refusals wait already (logged once per burst).
  uint64_t add_pending(int kind, const std::string& text, int64_t delay_ms = 0);
  void remove_pending(uint64_t serial);
  // A copy of the record with that serial; false when there is none.
  bool find_pending(uint64_t serial, tm_ws_pending& record);
  // Removes the record with that serial (0: none) and every record older than
  // k_pending_life_ms.
  void sweep_pending(uint64_t serial);
  size_t pending_count();

  tm_ws_base* base_of(const std::string& name);

  // A worker left output waiting: the server thread is woken to ask for the writeable events
  // at once (any thread; several calls before the server thread runs give one wake).
  void wake_writers();

  // The settings start used (for tests and the log).
  int port() const { return port_; }
  bool tls() const { return tls_; }
  const std::string& cache_headers() const { return cache_headers_; }
  xqKIT::xq_log& log() { return log_; }
  tm_buff* buff() { return buff_; }
  i_restart* owner() { return owner_; }

private:
  static void* server_entry(void* arg);
  void server_thread();
  bool stop_seen();
  void copy_brand_files();
  void read_settings();

  tm_buff* buff_;
  xqKIT::xq_thread_registry* group_;
  i_restart* owner_;
  xqKIT::xq_log log_;
  std::string address_;
  int port_ = 8081;
  bool tls_ = false;
  int lws_mask_ = 3;
  std::map<std::string, std::unique_ptr<tm_ws_base>> bases_;
  std::unique_ptr<tm_ws_base> unnamed_;
  int stop_flag_ = 1;
  int running_ = 0;
  xqKIT::xq_mutex start_stop_lock_;  // held over the whole of start and of stop
  std::mutex restarts_lock_;
  std::condition_variable restarts_done_;
  int restarts_ = 0;  // restart threads still running
  std::vector<std::unique_ptr<tm_ws_base>> kept_bases_;  // left by a stop that timed out
  lws_context* context_ = nullptr;  // under the group mutex, for waking the service
  xqKIT::xq_mutex restart_lock_;
  xqKIT::xq_mutex pending_lock_;
  std::list<std::unique_ptr<tm_ws_pending>> pending_;
  uint64_t next_serial_ = 1;  // pending_lock_
  bool refusals_full_logged_ = false;  // pending_lock_
  std::string cache_headers_;
  std::atomic<int> write_wanted_{0};  // set by wake_writers, taken by the server thread
  xqKIT::xq_mutex notify_lock_;
  std::map<const void*, std::map<std::string, std::list<std::string>>> notifications_;
};

// The longest login message gathered from its fragments; a longer one is closed unanswered.
constexpr size_t k_ws_max_login_message = 8192;

// Writes the command to the log and runs it through the shell: its exit status (0..255), or -1
// with error ("call system" followed by xq_strerror's text of the failure, ". strerror: ...")
// when no shell could be run.
int tm_ws_run_command(const std::string& command, xqKIT::xq_log& log, std::string& error);

// A seam for tests that run the whole application in their own process: every server started
// afterwards listens on this address and port instead of "HTTP_ADDR" and "HTTP_PORT" (which
// stay as they are in "all.cfg"), so that no test binds the default port on every interface.
// An empty address ends the override.
void tm_ws_listen_override(const std::string& address, int port);

// The web log of the running object (null when none).
xqKIT::xq_log* tm_ws_log();

// The frame cutting, character count and loggable request texts are in web/tm_ws_text.h.

// Library callbacks.
int tm_ws_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
int tm_ws_http_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
int tm_ws_login_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
void tm_ws_lws_log(int level, const char* line);

// Helpers of the HTTP side (the pure ones, cookies, URLs, MIME types, script strings and page
// names, are in web/tm_ws_text.h).
void tm_ws_utf8_name_fallback(const std::string& path);
// Opens a session of user for the connection's peer ("address:port"); its id. Throws as
// tm_ws_sessions::open does.
std::string tm_ws_new_session(lws* wsi, const std::string& user, const std::string& hash);
// The peer of a connection as address and port.
std::string tm_ws_peer(lws* wsi, int* port);
