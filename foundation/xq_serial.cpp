#include "foundation/xq_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/xq_connection_loop.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_ptr.h"
#include "foundation/xq_str.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_time.h"

namespace xqKIT {

namespace {

// A closed port is opened again only this long after the close (or the failed open), so that a
// device that keeps failing is not hammered and a peer sees the line drop.
constexpr int64_t k_reopen_ns = 3000000000LL;
// The pause between two passes of the port loop that do nothing else.
constexpr int k_pass_ms = 100;
// After the factory refused to make a parser.
constexpr int k_parser_retry_ms = 1000;
// The start pause checks the stop flag this often.
constexpr int k_pause_step_ms = 100;
// The warning about a wakeup not meant for the port is written the first time and then once
// in this many.
constexpr unsigned k_stray_every = 601;

// The speeds that have a code of their own in the terminal attributes; all others go through
// xq_com_speed_set.
bool standard_speed(int speed, speed_t& code) {
  static const struct {
    int speed;
    speed_t code;
  } table[] = {
      {50, B50},       {75, B75},       {110, B110},     {134, B134},     {150, B150},
      {200, B200},     {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},
      {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
      {57600, B57600}, {115200, B115200},
  };
  for (const auto& row : table) {
    if (row.speed == speed) {
      code = row.code;
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- Line settings ---------------------------------------------------------------------------

void xq_com_line_setup(struct termios& tio, int data_bits, int parity, int stop_bits) {
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  switch (data_bits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
  }

  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
  switch (parity) {
    case 1: tio.c_cflag |= PARENB | PARODD; break;
    case 2: tio.c_cflag |= PARENB; break;
    case 3: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;  // stick parity at 1: mark
    case 4: tio.c_cflag |= PARENB | CMSPAR; break;           // stick parity at 0: space
    default: break;
  }
  if ((tio.c_cflag & PARENB) != 0) {
    tio.c_iflag |= INPCK;
  } else {
    tio.c_iflag &= ~static_cast<tcflag_t>(INPCK);
  }

  if (stop_bits == 0) {
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  } else {
    tio.c_cflag |= CSTOPB;
  }

  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  tio.c_cflag |= CREAD | CLOCAL;
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         IUCLC | IXON | IXOFF | IXANY | IMAXBEL);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL);

  // Some architectures share slots between the canonical characters and VMIN/VTIME: the
  // characters are cleared first so the read settings win.
  tio.c_cc[VINTR] = 0;
  tio.c_cc[VQUIT] = 0;
  tio.c_cc[VERASE] = 0;
  tio.c_cc[VKILL] = 0;
  tio.c_cc[VEOF] = 0;
  tio.c_cc[VEOL] = 0;
  tio.c_cc[VEOL2] = 0;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 1;
}

std::string xq_com_device_path(const std::string& device) {
  return device.find('/') == std::string::npos ? "/dev/" + device : device;
}

// ---- The port thread -------------------------------------------------------------------------

// One run of the port thread: its copy of the parameters, its log prefix and the one holder of
// the last message, shared by the port loop and the connection's descriptor calls.
class xq_com_port : public i_connection_io {
public:
  xq_com_port(xq_com& com, const xq_com_params& params, uint32_t run)
      : com_(com), params_(params), run_(run) {}
  ~xq_com_port() override { close_port(false); }

  void run();

  // i_connection_io
  t_wait wait_readable(int timeout_ms) override;
  int read(uint8_t* buf, int len) override;
  bool write_all(const uint8_t* buf, int len) override;
  bool stop_requested() override;
  bool restart_requested() override;

private:
  enum class t_kind { err, war, mes };

  // Writes prefix + text when it differs from the last text written this way.
  void once(t_kind kind, const std::string& text);
  void write(t_kind kind, const std::string& text);
  std::string sys_error(const std::string& text) const { return text + xq_strerror(xq_errno()); }

  // Closes the port when open; with logging, the outcome is written and the time remembered.
  void close_port(bool logging);
  bool configure();
  void raise_lines();
  // Asks the factory until it gives a parser; null when the pass must end first.
  xq_buf_parser* make_parser();
  void connection(xq_buf_parser* parser);

  xq_com& com_;
  const xq_com_params params_;
  const uint32_t run_;
  xq_log* log_ = nullptr;
  std::string prefix_;
  std::string device_;
  std::string last_;
  int fd_ = -1;
  bool closed_before_ = false;
  int64_t closed_at_ = 0;
  unsigned stray_ = 0;
};

void xq_com_port::write(t_kind kind, const std::string& text) {
  if (log_ == nullptr) return;
  switch (kind) {
    case t_kind::err: log_->err(text); break;
    case t_kind::war: log_->war(text); break;
    case t_kind::mes: log_->mes(text); break;
  }
}

void xq_com_port::once(t_kind kind, const std::string& text) {
  if (log_ == nullptr) return;
  if (xq_str_set_if_changed(last_, prefix_ + text)) write(kind, last_);
}

bool xq_com_port::stop_requested() {
  xq_mutex_guard guard(com_.mutex_);
  return com_.stop_ != 0 || com_.run_ != run_;
}

bool xq_com_port::restart_requested() {
  xq_mutex_guard guard(com_.mutex_);
  return com_.restart_ != 0;
}

void xq_com_port::run() {
  xq_buf_parser_factory* factory = params_.factory;
  std::string name = factory != nullptr ? factory->name() : std::string();
  if (params_.blocker != nullptr) name += params_.blocker->lock_text();
  log_ = factory != nullptr ? factory->log() : nullptr;
  com_.registry_->thread_enter(name + ":" + xq_path_part(params_.device, ppNAME_EXT));
  prefix_ = xq_int_to_str(xq_gettid()) + ": " + name + " (" + params_.device + " " +
            xq_com_params_text(params_.speed, params_.data_bits, params_.parity,
                               params_.stop_bits) +
            ") : ";

  if (params_.start_pause > 0) {
    write(t_kind::mes, prefix_ + "start-pause " + xq_int_to_str(params_.start_pause) + " sec");
    if (xq_wait_flag(com_.mutex_, com_.stop_, params_.start_pause, k_pause_step_ms) != 0) return;
  }
  device_ = xq_com_device_path(params_.device);

  for (;;) {
    {
      xq_mutex_guard guard(com_.mutex_);
      if (com_.stop_ != 0 || com_.run_ != run_) break;
      com_.restart_ = 0;
    }
    if (params_.blocker != nullptr && params_.blocker->is_locked()) {
      once(t_kind::mes, "blocked 1");
      xq_sleep_ms(k_pass_ms);
      continue;
    }
    if (fd_ >= 0) {
      xq_sleep_ms(k_pass_ms);
      close_port(true);
    }
    if (closed_before_ && xq_tick() - closed_at_ <= k_reopen_ns) {
      xq_sleep_ms(k_pass_ms);
      continue;
    }

    fd_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      once(t_kind::err, sys_error("error open()"));
      closed_before_ = true;
      closed_at_ = xq_tick();
      continue;
    }
    // A failed step leaves the port open: the next pass closes it and waits before reopening.
    if (!configure()) continue;
    raise_lines();
    once(t_kind::mes, " --- START ---");

    xq_buf_parser* parser = make_parser();
    if (parser == nullptr) continue;
    connection(parser);
  }
  close_port(false);
}

void xq_com_port::close_port(bool logging) {
  if (fd_ < 0) return;
  const int rc = ::close(fd_);
  const int code = xq_errno();
  fd_ = -1;
  if (!logging) return;
  closed_before_ = true;
  closed_at_ = xq_tick();
  if (rc != 0) {
    once(t_kind::err, "error close()" + xq_strerror(code));
  } else {
    once(t_kind::war, "close");
  }
}

bool xq_com_port::configure() {
  if (tcflush(fd_, TCIOFLUSH) != 0) {
    once(t_kind::err, sys_error("error tcflush()"));
    return false;
  }
  struct termios tio;
  if (tcgetattr(fd_, &tio) != 0) {
    once(t_kind::err, sys_error("error tcgetattr()"));
    return false;
  }
  speed_t code;
  const bool standard = standard_speed(params_.speed, code);
  if (standard) {
    if (cfsetispeed(&tio, code) != 0) {
      once(t_kind::err, sys_error("error cfsetispeed()"));
      return false;
    }
    if (cfsetospeed(&tio, code) != 0) {
      once(t_kind::err, sys_error("error cfsetospeed()"));
      return false;
    }
  }
  xq_com_line_setup(tio, params_.data_bits, params_.parity, params_.stop_bits);
  if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
    once(t_kind::err, sys_error("error tcsetattr() - "));
    return false;
  }
  if (!standard) {
    const int rc = xq_com_speed_set(fd_, params_.speed);
    if (rc != 0) {
      once(t_kind::err, sys_error(std::string("error xq_com_speed_set - ") +
                                  (rc == 1 ? "GET" : "SET")));
      return false;
    }
  }
  return true;
}

// A line that cannot be raised (a pseudo-terminal has none) is reported and the port used anyway.
void xq_com_port::raise_lines() {
  if (params_.dtr != 0) {
    int bits = TIOCM_DTR;
    if (ioctl(fd_, TIOCMBIS, &bits) != 0) once(t_kind::err, sys_error("error set DTR - "));
  }
  if (params_.rts != 0) {
    int bits = TIOCM_RTS;
    if (ioctl(fd_, TIOCMBIS, &bits) != 0) once(t_kind::err, sys_error("error set RTS - "));
  }
}

xq_buf_parser* xq_com_port::make_parser() {
  for (;;) {
    if (stop_requested() || restart_requested()) return nullptr;
    if (params_.blocker != nullptr && params_.blocker->is_locked()) {
      write(t_kind::mes, prefix_ + "blocked 2");
      return nullptr;
    }
    xq_buf_parser* parser = nullptr;
    // A factory that throws is treated like one that refuses: the port retries later.
    try {
      if (params_.factory != nullptr) parser = params_.factory->create_parser(params_.channel, device_);
    } catch (const std::exception& e) {
      once(t_kind::err, std::string("create_parser: exception - ") + e.what());
    } catch (...) {
      once(t_kind::err, "create_parser: exception");
    }
    if (parser != nullptr) return parser;
    once(t_kind::err, "failure to create a new buffer parser");
    xq_sleep_ms(k_parser_retry_ms);
  }
}

void xq_com_port::connection(xq_buf_parser* parser) {
  xq_connection_params loop;
  loop.end_test = xq_end_test::serial;
  loop.log = log_;
  loop.error_log = log_;
  loop.prefix = prefix_;
  loop.dump_level = params_.dump_level;
  loop.blocker = params_.blocker;
  loop.blocked_text = "blocked 3";
  loop.quiet_count = params_.quiet_count;
  xq_connection_run(*this, parser, loop);
  once(t_kind::mes, "--- STOP ---");
}

i_connection_io::t_wait xq_com_port::wait_readable(int timeout_ms) {
  const int wait_ms = timeout_ms < 1 ? 1 : timeout_ms;
  const int64_t start = xq_tick();
  struct pollfd p;
  p.fd = fd_;
  p.events = POLLIN;
  p.revents = 0;
  const int r = poll(&p, 1, wait_ms);
  if (r < 0) {
    // A signal that interrupted the wait is no failure of the port.
    if (xq_errno() == EINTR) return t_wait::idle;
    once(t_kind::err, sys_error("error read select() - "));
    return t_wait::failed;
  }
  if (r == 0) return t_wait::idle;
  // A hang-up or error condition counts as readable: the read then reports it.
  if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) return t_wait::input;
  if ((p.revents & POLLNVAL) != 0) {
    once(t_kind::err, "error read select() - " + xq_strerror(EBADF));
    return t_wait::failed;
  }
  if (stray_++ % k_stray_every == 0) {
    int64_t left_us = (static_cast<int64_t>(wait_ms) * 1000000LL - (xq_tick() - start)) / 1000;
    if (left_us < 0) left_us = 0;
    char text[80];
    std::snprintf(text, sizeof text, "r=%d,tv_sec=%d,tv_usec=%d", r,
                  static_cast<int>(left_us / 1000000), static_cast<int>(left_us % 1000000));
    write(t_kind::war, text);
  }
  return t_wait::idle;
}

int xq_com_port::read(uint8_t* buf, int len) {
  const ssize_t got = ::read(fd_, buf, static_cast<size_t>(len));
  if (got == 0) {
    once(t_kind::mes, "end file");
    return read_end;
  }
  if (got < 0) {
    once(t_kind::err, sys_error("error read() - "));
    return read_failed;
  }
  return static_cast<int>(got);
}

bool xq_com_port::write_all(const uint8_t* buf, int len) {
  const ssize_t put = ::write(fd_, buf, static_cast<size_t>(len));
  if (put < 0) {
    once(t_kind::err, sys_error("error write() - "));
    return false;
  }
  if (put < len) {
    once(t_kind::err, "response write error");
    return false;
  }
  return true;
}

// ---- xq_com ----------------------------------------------------------------------------------

namespace {
struct port_start {
  xq_com* com;
  xq_com_params params;
  uint32_t run;
};
}  // namespace

xq_com::xq_com(xq_thread_registry& registry) : registry_(&registry) {}

xq_com::~xq_com() = default;

void xq_com::start(const xq_com_params& params) {
  {
    xq_mutex_guard guard(mutex_);
    if (stop_ == 0) return;
    stop_ = 0;
    params_ = params;
    ++run_;
    auto* run = new port_start{this, params_, run_};
    if (registry_->start(&xq_com::thread_main, run)) return;
    // Nothing runs the port: it counts as stopped again, or every later start would be ignored
    // as if it were running.
    delete run;
    stop_ = 1;
  }
  xq_log_main().err("serial port " + params.device + ": error creating the port thread");
}

void xq_com::stop() {
  xq_mutex_guard guard(mutex_);
  stop_ = 1;
}

void xq_com::restart() {
  xq_mutex_guard guard(mutex_);
  restart_ = 1;
}

void* xq_com::thread_main(void* arg) {
  xq_thread_registry* registry;
  {
    xq_ptr<port_start> start(static_cast<port_start*>(arg));
    registry = start->com->registry_;
    xq_com_port port(*start->com, start->params, start->run);
    // Component code called from here (factory, blocker) must never end the process: an
    // exception ends this port's thread with a line in the main log.
    try {
      port.run();
    } catch (const std::exception& e) {
      xq_log_main().err(std::string("serial port thread: exception - ") + e.what());
    } catch (...) {
      xq_log_main().err("serial port thread: exception");
    }
  }
  // Everything of the run is released before the thread leaves the group: the owner may
  // destroy the transport as soon as the registry no longer lists the thread.
  registry->thread_exit();
}

}  // namespace xqKIT
