// TCP transports of the house library: the listening server, the connecting client, their
// parameter block and the process-wide cache of parked connections.
//
// Above: the channel components, the TCP bridge and the redundancy link create a transport and
// start it with a parameter block naming their parser factory. Below: every open connection is
// an xq_tcp_canal (xq_tcp_canal.h) that drives one parser with the shared connection loop, plain
// or over TLS (the TLS settings object comes from xq_tls.h, built where OpenSSL is).
// A server listens on its own thread and runs every accepted connection on a thread of its own;
// a client connects to one address of its list after the other, on its own thread for ever or
// once in the caller's thread. With connection hold on, connections still open when their
// transport stops or restarts are parked in xq_tcp_sock_hold under the transport's key, and the
// next transport with that key takes them over (so a peer does not see the link drop across a
// configuration restart).
//
// Ownership: start copies the parameter block; the channel, factory, initializer, blocker and
// TLS settings it points to are not owned and must outlive the transport's threads. Destroying a
// transport does not wait for its threads: its owner stops it and waits on the thread registry.
// Threads and locks: start, stop and restart may be called from any thread. The transport's
// xq_mutex guards its flags and counters only and is never held while blocking; the cache has
// its own xq_mutex, taken alone. Nothing here throws; failures go to the factory's log. What
// component code (factory, blocker, initializer) throws on a transport's own thread ends that
// thread with an error line in the program's main log instead of ending the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/xq_buf_parser.h"
#include "foundation/xq_mutex.h"

namespace xqKIT {

class xq_log;
class xq_thread_registry;
class i_tcp_tls;

// Parameter block of a transport, copied by start.
struct xq_tcp_params {
  i_canal* canal = nullptr;  // passed to create_parser; may be null
  std::string address;       // server: one IPv4 address, empty = all;
                             // client: comma-separated IPv4 addresses
  int32_t port = 0;
  xq_tcp_initializer* initializer = nullptr;  // client: asked before every attempt
  xq_buf_parser_factory* factory = nullptr;   // required
  int32_t dump = 0;                           // traffic dump level (xq_log_filter)
  int32_t start_pause = 0;                    // seconds before the first listen or connect
  xq_buff_lock* blocker = nullptr;
  std::string hold_key;      // replaced by start (xq_tcp_hold_key)
  int32_t sock_hold = 0;     // 0 close, 1 park and take back, 2 park, close
  uint8_t own_thread = 1;    // client: 1 own thread, 0 one attempt in caller
  i_tcp_tls* tls = nullptr;  // null: plain TCP
};

// Base of both transports.
class xq_tcp {
public:
  // threads: the group every thread of this transport joins (not owned).
  explicit xq_tcp(xq_thread_registry& threads);
  virtual ~xq_tcp();
  xq_tcp(const xq_tcp&) = delete;
  xq_tcp& operator=(const xq_tcp&) = delete;

  // When stopped: clears the stop flag, copies the block, sets its hold key, then starts the
  // transport's thread (a client without own_thread runs one connection attempt in the calling
  // thread and returns when it has ended). When running already: nothing. A block without a
  // factory is refused (nothing starts). A stopped transport is started again only after the
  // threads of its previous run have ended (the owner waits on the registry), because they read
  // the block. When the transport's thread cannot be created (the process's thread or memory
  // limit), the transport stays stopped, so that a later start tries again, and an error line
  // goes to the program's main log.
  virtual void start(const xq_tcp_params& params);
  // Sets the stop flag: the threads end at their next check, parking or closing their
  // connections.
  virtual void stop();
  virtual bool is_client() const = 0;
  // The current connections end at their next check (parked or closed as on a stop); a server
  // then listens again once they have ended, a client connects again; both first take back what
  // those connections parked under their key, as at a start.
  void restart();

  // ---- For the transport's own threads and connections ----
  // The block as start copied it (stable while the transport runs).
  const xq_tcp_params& params() const { return params_; }
  xq_thread_registry& threads() { return threads_; }
  xq_mutex& mutex() { return mutex_; }
  bool stopped() const;
  // The restart count; a connection remembers it at its start.
  uint32_t restart_count() const;
  // True when a stop was requested or a restart after the given restart count.
  bool end_requested(uint32_t since) const;
  // Bookkeeping of live connections (a server waits for them after a restart).
  void connection_enter();
  void connection_leave();
  int32_t connections() const;

protected:
  // Runs the transport after start has accepted the block (outside the mutex). False when its
  // thread could not be created (nothing runs).
  virtual bool launch() = 0;
  // Reads and clears the restart flag under the mutex; true when it was set.
  bool take_restart_flag();

  xq_tcp_params params_;
  mutable xq_mutex mutex_;
  xq_thread_registry& threads_;
  uint8_t stop_flag_ = 1;  // set while not running
  uint8_t restart_flag_ = 0;
  uint32_t restarts_ = 0;  // every restart() counts one
  int32_t live_ = 0;       // connections running now
};

// Listens on the block's address and port; every accepted connection runs on its own thread.
class xq_tcp_server : public xq_tcp {
public:
  explicit xq_tcp_server(xq_thread_registry& threads);
  bool is_client() const override { return false; }

protected:
  bool launch() override;

private:
  static void* thread_main(void* self);
  void listen_thread();
};

// Connects to the block's addresses in turn and runs the connection; reconnects for ever with
// own_thread, else makes one attempt in the calling thread. A cached connection it has taken but
// not used when its loop ends (stopped first, a single attempt that went no further, component
// code that threw) is parked again under its key with hold 1, else closed.
class xq_tcp_client : public xq_tcp {
public:
  explicit xq_tcp_client(xq_thread_registry& threads);
  bool is_client() const override { return true; }

protected:
  bool launch() override;

private:
  static void* thread_main(void* self);
  void connect_loop();
};

// The name a transport uses in its messages and its key: the factory's name followed by the
// blocker's lock_text when there is a blocker.
std::string xq_tcp_name(const xq_tcp_params& params);
// The key of a transport in the connection cache: name ":" address text ":" port.
std::string xq_tcp_hold_key(const xq_tcp_params& params);

// The process-wide cache of parked connections: key -> socket and the parked parser's state,
// several entries per key in the order they were parked. Every operation takes the cache's own
// lock, from any thread.
class xq_tcp_sock_hold {
public:
  struct t_entry {
    int sock = -1;                               // below 0: no entry
    xq_buf_parser::t_work_info* info = nullptr;  // owned by whoever holds the entry
  };

  // Parks the socket (and takes ownership of info, which may be null) after the entries already
  // parked under the key.
  static void insert(const std::string& key, int sock, xq_buf_parser::t_work_info* info);
  // Removes and returns the oldest entry of the key; the caller owns its socket and info.
  // {-1, null} when the key has none.
  static t_entry take(const std::string& key);
  // Closes every parked socket, deletes every state, empties the cache. Called when the signal
  // buffer stops in working mode and when a standby switches to waiting.
  static void clear();

private:
  xq_tcp_sock_hold() = default;
  ~xq_tcp_sock_hold();
  static xq_tcp_sock_hold& instance();
  void clear_all();

  xq_mutex lock_;
  std::multimap<std::string, t_entry> entries_;
};

}  // namespace xqKIT
