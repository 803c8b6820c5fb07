// The parser contract: the one interface between a transport (serial port, TCP connection, a port
// container) and a protocol engine, the factory a component hands to its channel, a parser base
// with heap buffers, the do-nothing stub parser and the interruptible flag wait.
//
// Above: the protocol engines of every subsystem derive from xq_buf_parser and the components
// implement xq_buf_parser_factory. Below: the transports drive parsers with the connection loop
// of xq_connection_loop.h. The small channel-side interfaces (i_canal, xq_buff_lock,
// xq_tcp_initializer, xq_buf_1_callback_delete) live here too, because the factory and the
// transports name them.
//
// Threads: a parser is driven by exactly one thread (its connection's) and needs no lock of its
// own. Factories are called from transport threads, possibly several at once. Buffers: the areas
// at recv_buf and send_buf belong to the parser and stay valid until its next call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/xq_mutex.h"
#include "foundation/xq_ptr.h"

namespace xqKIT {

class xq_log;
class xq_buf_parser_factory;

// A channel component as the protocol that owns it and the parsers it creates see it.
class i_canal {
public:
  virtual ~i_canal() = default;
  // Starts the channel's transport with this factory (not owned; must outlive the channel's run).
  virtual void start(xq_buf_parser_factory* factory) = 0;
  virtual void stop() = 0;
  // Link state reported by a parser or factory.
  virtual void set_connected(bool on) = 0;
  // Configured line speed in bits per second.
  virtual int bit_rate() = 0;
};

// A channel that can be blocked by a signal; the transports ask it before and during every
// connection. Called from transport threads.
class xq_buff_lock {
public:
  virtual ~xq_buff_lock() = default;
  virtual bool is_locked() = 0;
  // Text appended to the transport's name in its logs and cache key.
  virtual std::string lock_text() = 0;
};

// Asked by a TCP client transport before every connection attempt; false skips the attempt.
class xq_tcp_initializer {
public:
  virtual ~xq_tcp_initializer() = default;
  // log: the factory's log (may be null).
  virtual bool run_init(xq_log* log) = 0;
};

// Told when a parser lent to someone else (the TCP bridge) is deleted.
class xq_buf_1_callback_delete {
public:
  virtual ~xq_buf_1_callback_delete() = default;
  virtual void on_deleted() = 0;
  virtual std::string callback_name() = 0;
};

// The link state of a component as protocol engines, parser containers and devices report it.
// Called from connection and component threads.
class xqtm_OK {
public:
  virtual ~xqtm_OK() = default;
  virtual void set_ok(bool ok) = 0;
  virtual bool is_ok() = 0;
};

// Results of xq_buf_parser::process. The connection loop keeps a pending end count per
// connection, starting at xq_pass_continue; every result other than xq_pass_unchanged replaces
// it, and the connection ends after the pass that leaves it at xq_pass_end.
//
// The pass changes nothing: a pending end count stays as it is, so a pass that decides nothing
// (such as that of a child an active container skipped) does not cancel an end set before.
constexpr int xq_pass_unchanged = -2;
// The connection goes on; cancels a pending end.
constexpr int xq_pass_continue = -1;
// The connection ends after this pass. The pass's output is still sent first, so a parser can
// give its last answer and close in the same pass.
constexpr int xq_pass_end = 0;
// Any N > 0 is an end count: on TCP the connection ends after N further passes (the loop lowers
// the count after each), unless a later result other than xq_pass_unchanged replaces it, so a
// parser that has decided to close still runs a few passes first. The serial end test never
// lowers the count: there N > 0 goes on like xq_pass_continue.

// A protocol engine as a transport drives it; process answers one of the results above.
class xq_buf_parser {
public:
  // State a parser leaves with a socket parked in the connection cache. Whoever holds the object
  // owns it: the cache while parked, then the transport that takes the socket, which deletes it
  // right after take_work_info. Each engine checks kind before adopting (the IEC 60870-5-104
  // engine uses 1).
  class t_work_info {
  public:
    explicit t_work_info(int32_t kind_value = 0) : kind(kind_value) {}
    virtual ~t_work_info() = default;
    int32_t kind;
  };

  virtual ~xq_buf_parser() = default;

  // Where the transport stores the bytes it reads.
  virtual uint8_t* recv_buf() = 0;
  // Free bytes at recv_buf; below 1 the transport reads nothing this pass (and sleeps the wait
  // time before calling process(0)).
  virtual int recv_space() = 0;
  // n new bytes lie at recv_buf; n = 0: the wait ended without input (the only time tick).
  // Answers xq_pass_unchanged, xq_pass_continue, xq_pass_end or an end count N > 0.
  virtual int process(int n) = 0;
  // The bytes to send and their number (0: nothing). Valid until sent or the next process.
  virtual uint8_t* send_buf() = 0;
  virtual int send_len() = 0;
  // The transport wrote, or failed to write, the send area: drop the pending output.
  virtual void sent() = 0;
  // Only when the transport dumps its traffic: copy holds a copy of the len bytes of the send
  // area about to be dumped (before sent); the parser may overwrite bytes that must never reach
  // a log (a password). The send area itself is untouched. The default changes nothing.
  virtual void mask_dump(uint8_t* copy, int len) {
    (void)copy;
    (void)len;
  }
  // The log for a TCP connection's messages and traffic dump; null: the connection logs nothing.
  // Not owned by the caller.
  virtual xq_log* dump_log() { return nullptr; }
  // Name for a TCP connection's log prefix and thread name.
  virtual std::string name() { return std::string(); }
  // Two work areas lent by a shared port (not owned); 1 when the parser uses them.
  virtual int set_frame_extras(uint8_t* buf1, int len1, uint8_t* buf2, int len2) {
    (void)buf1;
    (void)len1;
    (void)buf2;
    (void)len2;
    return 0;
  }
  // Line speed in bits per second; parsers derive character gaps and time-outs from it.
  virtual void set_speed(int bits_per_second) { (void)bits_per_second; }
  // How long to wait for input before the next pass, in ms; below 1 polls.
  virtual int timeout_ms() = 0;
  // True: the transport (or the container) deletes the parser when the connection ends.
  // Components that are themselves parsers answer false.
  virtual bool owned_by_channel() { return true; }
  // The connection ended; called once, before the parser is released.
  virtual void stopped() {}
  // Mode chosen by a shared port for this connection: 0 active, 1 and 2 listen.
  virtual void set_listen_mode(int mode) { (void)mode; }
  // Line state handed over by the previous child of an active container, before process.
  virtual void set_line_state(int state) { (void)state; }
  // Line state this parser leaves after its process.
  virtual int line_state() { return 0; }
  // An active container gives this parser the line only while this is not below the line state.
  virtual int line_level() { return 0; }
  // Asked when the transport is to stop the connection: true lets it end now; false asks for more
  // passes to close in the protocol's own way (the IEC 60870-5-104 engine sends STOPDT act
  // first). The loop asks again after each further pass and grants a bounded number of them.
  virtual bool may_stop() { return true; }
  // State to park with the socket in the connection cache, or null; the caller owns the result.
  virtual t_work_info* work_info() { return nullptr; }
  // A new parser on a socket taken from the cache adopts the state (the caller keeps and deletes
  // the object); 0 refuses it and the socket is closed.
  virtual int take_work_info(t_work_info& info) {
    (void)info;
    return 1;
  }
};

// What a component hands to its channel: it makes a parser for every connection.
class xq_buf_parser_factory {
public:
  // channel: the channel component (not owned); peer: the peer's IPv4 address for an accepted
  // TCP connection, the configured address list for a TCP client, the device path for a serial
  // port. Returns a new parser (see owned_by_channel for who deletes it) or null to refuse.
  virtual xq_buf_parser* create_parser(i_canal* channel, const std::string& peer) = 0;
  // The component's own log (not owned) for messages before any parser exists; may be null.
  virtual xq_log* log() { return nullptr; }
  virtual std::string name() { return std::string(); }
  virtual ~xq_buf_parser_factory() = default;
};

// Parser base with heap buffers: a receive area of the size given (plus one spare byte, so a
// derived parser may terminate text in place) and a send area the derived parser fills through
// send_alloc or send_set. recv_space is always the full size: a derived parser consumes all
// input in each process. process returns xq_pass_end and timeout_ms 0 (poll) unless overridden.
class xq_buf_parser_dyn : public xq_buf_parser {
public:
  // size below 0 is taken as 0.
  explicit xq_buf_parser_dyn(int size);
  ~xq_buf_parser_dyn() override;

  uint8_t* recv_buf() override;
  int recv_space() override;
  int process(int n) override;
  // Null when nothing is pending.
  uint8_t* send_buf() override;
  int send_len() override;
  // Frees the send area and sets the length to 0.
  void sent() override;
  int timeout_ms() override;

protected:
  // Replaces the pending send area by len uninitialised bytes and returns them (null for len
  // below 1, which leaves nothing pending).
  uint8_t* send_alloc(int len);
  // Replaces the pending send area by a copy of len bytes.
  void send_set(const uint8_t* data, int len);

  xq_buff<uint8_t> recv_data_;
  int recv_size_;
  std::vector<uint8_t> send_data_;
  int send_length_;
};

// The do-nothing parser: one 32-byte area serves to receive and to send; it reads and drops
// whatever arrives, never sends and never ends the connection (process answers xq_pass_continue),
// waking every 100 ms.
class xq_buf_stub : public xq_buf_parser {
public:
  xq_buf_stub();
  uint8_t* recv_buf() override;
  int recv_space() override;
  int process(int n) override;
  uint8_t* send_buf() override;
  int send_len() override;
  void sent() override;
  int timeout_ms() override;

private:
  uint8_t area_[32];
};

// Makes a new xq_buf_stub (owned by the channel) for every connection; no log, empty name.
// A shared port without protocol children uses the process-wide instance.
class xq_buf_stub_factory : public xq_buf_parser_factory {
public:
  xq_buf_parser* create_parser(i_canal* channel, const std::string& peer) override;
  // The process-wide instance; lives until the process exits. Safe from any thread.
  static xq_buf_stub_factory& instance();
};

// Waits for a flag byte read under mutex: returns 0 at once when seconds is 0 or less;
// otherwise sleeps step_ms (below 1 taken as 1), then returns 0 once more than seconds passed
// since the call (monotonic clock of xq_time.h), else returns the flag when it is not 0, and
// repeats. The transports pass their stop flag, their start pause and 100 ms.
uint8_t xq_wait_flag(xq_mutex& mutex, const uint8_t& flag, int seconds, int step_ms);

// Sleeps ms milliseconds (nothing for 0 or less), resuming after signals.
void xq_sleep_ms(int ms);

}  // namespace xqKIT
