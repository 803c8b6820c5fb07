// The connection loop: how every transport (the serial port, one TCP connection, plain or TLS)
// drives its parser from the moment a link is up until it ends. One implementation serves all
// transports; they plug in their descriptor through i_connection_io (wait, read, write, stop and
// restart queries, a sleep) and choose the end test of their kind.
//
// Each pass:
//   1. serial only: a stop or restart request ends the connection (xq_end_test::serial);
//   2. a blocker that reports locked ends it (message prefix + blocked_text);
//   3. t = timeout_ms; wait_readable(t): failed ends, idle gives n = 0;
//   4. input: s = recv_space; s < 1: sleep t (none for t < 1), n = 0; else read at most s bytes
//      into recv_buf: end of stream or failure ends, "again" restarts the pass without
//      processing; the bytes are dumped with the received mark "-->";
//   5. serial only, while the quiet phase lasts (quiet_count x 10 passes without input): a pass
//      without input counts down and sleeps 100 ms, except the pass that reaches 0, which goes
//      on to 6; a pass with input logs the warning "data in the receive buffer after start",
//      sleeps 500 ms and starts the count again; bytes read in the phase are never processed;
//   6. r = process(n); r other than xq_pass_unchanged becomes the pending end count R (R starts
//      at xq_pass_continue);
//   7. L = send_len; L > 0: dump with the sent mark "<==", write_all, then sent whether or not
//      the write succeeded; a failed write (or a null send area) ends the connection;
//   8. end test: R = xq_pass_end ends. TCP: a positive R is lowered by one, then a stop or
//      restart request ends. Serial: a restart request ends (a stop is seen at step 1 of the
//      next pass).
// Whenever the loop sees a stop request it first asks the parser's may_stop: a refusal buys one
// more pass (the parser closes in its own way, e.g. sends STOPDT act), at most 20 such passes.
// At the end: io.ending (a TCP connection parks or closes its socket there), the parser's
// stopped, then the parser is deleted when its owned_by_channel answered true.
//
// Parser failures never escape: an exception thrown by any call of the parser (std::exception,
// the house exceptions or anything else) is logged as an error in error_log and ends the
// connection like any other end.
//
// Threads: xq_connection_run runs on the connection's own thread and calls io and the parser
// only from it. Ownership: the loop takes the parser over (see above); io, the logs and the
// blocker are borrowed for the call.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/xq_buf_parser.h"

namespace xqKIT {

class xq_log;

// Why a connection ended.
enum class xq_connection_end {
  no_parser,     // called with a null parser
  blocked,       // the blocker reported locked
  stop,          // a stop request
  restart,       // a restart request
  wait_failed,   // wait_readable failed
  read_end,      // end of stream
  read_failed,   // the read failed
  write_failed,  // write_all returned false
  parser_end,    // the pending end count reached 0
  parser_error,  // the parser threw
};

// Which end test the loop runs after each pass (step 8 above).
enum class xq_end_test { tcp, serial };

// The transport as the loop sees it. Every operation writes its own messages (the loop does not
// know the transport's prefix texts or its logged-once holders).
class i_connection_io {
public:
  enum class t_wait {
    input,   // the descriptor is readable
    idle,    // the wait ended without input (also readiness not meant for this descriptor)
    failed,  // the wait itself failed: the connection ends
  };
  // Results of read besides a positive count.
  static constexpr int read_end = 0;      // end of stream
  static constexpr int read_failed = -1;  // failure
  static constexpr int read_again = -2;   // nothing usable yet (TLS wants to read or write)

  virtual ~i_connection_io() = default;
  // Waits until input can be read, at most timeout_ms as the parser gave it; the transport maps
  // values below 1 to its poll (the serial port waits 1 ms, a TCP connection 1 microsecond).
  virtual t_wait wait_readable(int timeout_ms) = 0;
  // Reads at most len bytes (len >= 1) into buf: the count, or read_end, read_failed, read_again.
  virtual int read(uint8_t* buf, int len) = 0;
  // Writes all len bytes (len >= 1). False unless every byte went out: a failed or short write,
  // an expired wait for writability, or a stop or restart request that cut the send short.
  virtual bool write_all(const uint8_t* buf, int len) = 0;
  // The transport's stop and restart flags, read under its lock.
  virtual bool stop_requested() = 0;
  virtual bool restart_requested() = 0;
  // Sleeps ms milliseconds; tests replace it.
  virtual void sleep_ms(int ms) { xq_sleep_ms(ms); }
  // Called once after the last pass, before the parser's stopped (the parser is still alive):
  // a TCP connection parks its socket with the parser's work_info here, or closes it.
  virtual void ending(xq_buf_parser& parser, xq_connection_end why) {
    (void)parser;
    (void)why;
  }
};

struct xq_connection_params {
  xq_end_test end_test = xq_end_test::tcp;
  // Log of the connection's own messages and of the traffic dump (not owned; may be null): the
  // parser's dump_log on TCP, the factory's log on the serial port.
  xq_log* log = nullptr;
  // The factory's log, for the failures of the parser (not owned). Null: the program's main log.
  xq_log* error_log = nullptr;
  // Put in front of every message the loop writes.
  std::string prefix;
  // Traffic dump flags (bit 0 hexadecimal, bit 1 text); applies only with a log.
  int dump_level = 0;
  // Consulted at every pass; null: never blocked (not owned).
  xq_buff_lock* blocker = nullptr;
  // Message (after the prefix) when the blocker ends the connection: "blocked 3" on the serial
  // port, "заблокирован (canal)" on TCP.
  std::string blocked_text;
  // Serial quiet phase in units of 10 passes without input; 0 = none.
  int quiet_count = 0;
};

// Runs the loop above until the connection ends and says why. The parser is taken over: deleted
// at the end when its owned_by_channel answered true at the start, else left to its component;
// a null parser returns no_parser at once without calling io.
xq_connection_end xq_connection_run(i_connection_io& io, xq_buf_parser* parser,
                                    const xq_connection_params& params);

// Short English name of an end reason, for logs and tests ("stop", "parser_end", ...).
const char* xq_connection_end_name(xq_connection_end why);

}  // namespace xqKIT
