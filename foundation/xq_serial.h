// The serial port transport: one RS-232/RS-485 line through a tty device, run for a serial
// channel component.
//
// An xq_com owns the port and one thread (started through the component's thread registry).
// The thread opens and configures the port, asks the component's parser factory for a parser and
// drives it with the shared connection loop (xq_connection_loop.h) until the parser ends the
// connection, a restart or stop is requested or the channel is blocked; then it closes the port
// and opens it again no sooner than 3 seconds (monotonic clock of xq_time.h) after the close.
// Failures are never thrown: each is written to the factory's log (English texts; a repeated
// identical text is written once) and followed by closing and reopening.
//
// Threads: start, stop and restart may be called from any thread; the xq_com mutex guards the
// two flags only. The factory, the blocker and the parser are called from the port thread only.
// Ownership: the parameter block is copied by start; the channel, factory, blocker and log are
// borrowed and must outlive the port thread. Destroying an xq_com neither stops its thread nor
// waits for it: the owner calls stop and then waits on the registry before destroying it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/xq_buf_parser.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_thread_registry.h"

struct termios;

namespace xqKIT {

// What a serial line runs with; copied by xq_com::start.
struct xq_com_params {
  i_canal* channel = nullptr;                 // passed to create_parser
  xq_buf_parser_factory* factory = nullptr;   // makes the parser of every opening
  std::string device;                         // a path, or a bare name that lies in "/dev/"
  int speed = 0;                              // bits per second
  int data_bits = 0;                          // 5 to 8 (others: 8)
  int parity = 0;                             // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int stop_bits = 0;                          // 0 one, 1 one and a half (two), 2 two
  uint8_t rts = 0;                            // raise RTS after opening
  uint8_t dtr = 0;                            // raise DTR after opening
  int dump_level = 0;                         // traffic dump flags (xq_log_filter), 0 none
  int start_pause = 0;                        // seconds before the first opening
  xq_buff_lock* blocker = nullptr;            // may block the channel; null: never blocked
  int quiet_count = 0;                        // passes x 10 of silence before parsing; 0 none
};

class xq_com {
public:
  // registry: the group the port thread joins (borrowed; outlives the thread). The transport
  // starts stopped.
  explicit xq_com(xq_thread_registry& registry);
  virtual ~xq_com();
  xq_com(const xq_com&) = delete;
  xq_com& operator=(const xq_com&) = delete;

  // When stopped: copies the block and starts the port thread. A running transport ignores the
  // call. A thread of an earlier run that has not yet seen its stop ends at its next check.
  // When the thread cannot be created (the process's thread or memory limit) the transport
  // stays stopped, so that a later start tries again, and an error line goes to the program's
  // main log.
  void start(const xq_com_params& params);
  // The thread closes the port and ends at its next check (within about 100 ms, or after the
  // parser's wait time during a connection).
  void stop();
  // The current connection ends, the port is closed and opened again 3 seconds later.
  void restart();

private:
  friend class xq_com_port;
  static void* thread_main(void* arg);

  xq_com_params params_;
  xq_thread_registry* registry_;
  xq_mutex mutex_;
  uint8_t stop_ = 1;
  uint8_t restart_ = 0;
  // Counts the starts, so that a thread of an earlier run sees that it is no longer wanted.
  uint32_t run_ = 0;
};

// Sets an arbitrary speed through the kernel's extended terminal attributes (termios2): the baud
// bits of the control flags are replaced by "speed given by value" and the input and output
// speeds set to speed. 0 on success; 1 when reading the attributes failed, 2 when writing them
// failed (errno tells why).
int xq_com_speed_set(int fd, int speed);

// The line settings of a serial channel applied to tio (the speed bits are left alone):
// character size 5, 6 or 7 bits, else 8; parity 1 odd, 2 even, 3 mark, 4 space, others none,
// with input parity checking exactly when a parity is used; stop-bit code 0 one, others two;
// no hardware flow control, receiver on, modem control lines ignored; raw input, output and
// local modes (no signals, non-canonical, no echo); the special characters cleared and reads
// returning after 0.1 s or one byte.
void xq_com_line_setup(struct termios& tio, int data_bits, int parity, int stop_bits);

// The path a device text is opened by: a text without a "/" gets "/dev/" in front.
std::string xq_com_device_path(const std::string& device);

}  // namespace xqKIT
