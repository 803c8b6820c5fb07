// One open TCP connection of a server or client transport (xq_tcp.h): it drives the connection's
// parser with the shared connection loop (xq_connection_loop.h), plain or over TLS, sends large
// answers in pieces, and at the end parks the socket in the connection cache (when its transport
// stops or restarts with connection hold on) or closes it.
//
// Above: xq_tcp_server gives every accepted socket a connection on a thread of its own;
// xq_tcp_client runs its connection in its own thread. Below: the socket, and for TLS an
// i_tcp_stream made by the transport's i_tcp_tls (the OpenSSL layer of xq_tls.h).
// Ownership: the connection owns its socket (until it is parked) and its TLS stream, and takes
// the parser over (deleted at the end when the parser's owned_by_channel answers true). The
// transport is borrowed and must outlive the connection.
// Threads: everything runs on the connection's thread; the transport's flags are read under the
// transport's mutex. Messages go to the parser's dump_log (none when it is null).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/xq_connection_loop.h"

namespace xqKIT {

class xq_log;
class xq_tcp;
class xq_tcp_canal;

// Messages of one transport thread or connection: the log (may be null: nothing is written),
// the prefix P of its lines, and the holder of the last text logged once, so that a repeated
// identical failure is written only once until the text changes.
class xq_tcp_note {
public:
  enum class t_level { mes, war, err };

  xq_tcp_note() = default;
  xq_tcp_note(xq_log* log, std::string prefix) : log_(log), prefix_(std::move(prefix)) {}

  void set_log(xq_log* log) { log_ = log; }
  xq_log* log() const { return log_; }
  void set_prefix(const std::string& prefix) { prefix_ = prefix; }
  const std::string& prefix() const { return prefix_; }

  // Writes the text as it is (callers add the prefix where the line carries it).
  void say(t_level level, const std::string& text);
  // The same, but only when the text differs from the last text logged once.
  void say_once(t_level level, const std::string& text);
  // prefix + text.
  void mes(const std::string& text) { say(t_level::mes, prefix_ + text); }
  void war(const std::string& text) { say(t_level::war, prefix_ + text); }
  void err(const std::string& text) { say(t_level::err, prefix_ + text); }
  void mes_once(const std::string& text) { say_once(t_level::mes, prefix_ + text); }
  void war_once(const std::string& text) { say_once(t_level::war, prefix_ + text); }
  void err_once(const std::string& text) { say_once(t_level::err, prefix_ + text); }

private:
  xq_log* log_ = nullptr;
  std::string prefix_;
  std::string last_;
};

// The byte stream of a secured connection, as the connection drives it (made by i_tcp_tls).
class i_tcp_stream {
public:
  // Results of write besides a positive count.
  static constexpr int write_failed = -1;      // the stream is broken (already logged)
  static constexpr int write_want_read = -2;   // retry the same bytes once the socket is readable
  static constexpr int write_want_write = -3;  // retry the same bytes once it is writable

  virtual ~i_tcp_stream() = default;
  // Decoded bytes wait inside the stream: the next read needs no input from the socket.
  virtual bool buffered() = 0;
  // As i_connection_io::read; the stream logs its own failures.
  virtual int read(uint8_t* buf, int len) = 0;
  // Writes at most len bytes (len >= 1): the count or one of the results above.
  virtual int write(const uint8_t* buf, int len) = 0;
  // Orderly end before the socket closes (nothing after a failure of the stream).
  virtual void finish() = 0;
};

// TLS settings as the transports use them: they secure one connected socket.
class i_tcp_tls {
public:
  virtual ~i_tcp_tls() = default;
  // Sets up TLS on the connection's socket and runs the handshake (the server side accepts, the
  // client side connects), checking canal.must_end while it waits. Null when the set-up or the
  // handshake failed or was interrupted (logged); the caller owns the stream.
  virtual i_tcp_stream* tls_open(xq_tcp_canal& canal) = 0;
};

class xq_tcp_canal : public i_connection_io {
public:
  // Pieces of a send: one write call carries at most this much, and each waits at most
  // send_wait_ms for the socket to take it.
  static constexpr int send_piece = 4096;
  static constexpr int send_wait_ms = 10000;

  // sock: the connected socket (owned from here on); parser: taken over (null is allowed and
  // ends the connection at once); dump: the traffic dump level; restarts: the transport's
  // restart count read before the transport last looked at its restart flag, so a restart
  // requested while the connection was being set up still ends it.
  xq_tcp_canal(int sock, xq_tcp& transport, xq_buf_parser* parser, int32_t dump,
               uint32_t restarts);
  // Closes the socket when it is still held and frees the TLS stream; the parser is released by
  // run (a connection that never ran releases it here, without stopped).
  ~xq_tcp_canal() override;
  xq_tcp_canal(const xq_tcp_canal&) = delete;
  xq_tcp_canal& operator=(const xq_tcp_canal&) = delete;

  // Server side: makes a connection and runs it on a new thread of the transport's registry;
  // the thread names itself (xq_tcp_canal_thread_name), runs the connection, deletes it and
  // leaves the registry. The transport counts the connection as live until it has ended.
  // Whatever the connection throws (component code, such as the blocker asked during the TLS
  // handshake) ends it with an error line in the program's main log; the socket is closed.
  // False when the thread could not be created: the socket is closed and the parser released
  // at once (without stopped), and the connection no longer counts as live.
  static bool start_thread(int sock, xq_tcp& transport, xq_buf_parser* parser, int32_t dump,
                           uint32_t restarts);

  // Runs the connection on the calling thread until it ends: TLS set-up when the transport has
  // TLS settings, the connection loop, then park or close. Returns why it ended. Call once.
  xq_connection_end run();

  // ---- i_connection_io ----
  t_wait wait_readable(int timeout_ms) override;
  int read(uint8_t* buf, int len) override;
  bool write_all(const uint8_t* buf, int len) override;
  bool stop_requested() override;
  bool restart_requested() override;
  void ending(xq_buf_parser& parser, xq_connection_end why) override;

  // ---- For the TLS layer ----
  xq_tcp_note& note() { return note_; }
  int socket() const { return sock_; }
  bool server_side() const;
  // A stop or restart of the transport was requested, or its blocker reports locked.
  bool must_end();

private:
  static void* thread_main(void* self);
  // Sends one piece through the plain socket or the TLS stream; see write_all.
  bool write_plain(const uint8_t* buf, int len);
  bool write_tls(const uint8_t* buf, int len);
  // Waits at most send_wait_ms for the socket in the given direction, looking at the transport's
  // flags every 100 ms; false when the wait failed or expired, or when a stop or restart was
  // requested meanwhile (logged, with done of len bytes sent so far).
  bool wait_send(bool for_read, int done, int len);
  // The warning that a stop or restart cut the frame short.
  void report_cut(const char* call, int done, int len);
  void close_socket();

  int sock_;
  xq_buf_parser* parser_;  // until run hands it to the loop
  xq_tcp& transport_;
  int32_t dump_;
  uint32_t restarts_;  // the transport's restart count at the start
  xq_tcp_note note_;
  i_tcp_stream* tls_ = nullptr;  // owned by run while it runs; null for plain TCP
  std::string peer_address_;
  int peer_port_ = 0;
  bool broken_ = false;  // a frame was cut short: the stream must not be reused
  bool live_counted_ = false;
};

// Runs f, the body of a transport's own thread: what component code throws from it ends f with
// the error line prefix + "exception - " + its text in the program's main log, instead of
// ending the process. The forced unwinding of a cancelled thread passes through.
void xq_tcp_thread_guard(const std::string& prefix, const std::function<void()>& f);

// The thread name of a server connection (the kernel keeps 15 characters): name ":" address when
// that fits in 15; a name shorter than 14 characters followed by "~" and the last characters of
// the address, 15 in all, when it does not; a name of 14 or more characters alone.
std::string xq_tcp_canal_thread_name(const std::string& name, const std::string& address);

}  // namespace xqKIT
