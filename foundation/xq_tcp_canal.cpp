#include "foundation/xq_tcp_canal.h"

#include <cxxabi.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "foundation/xq_exception.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_sys.h"
#include "foundation/xq_tcp.h"
#include "foundation/xq_thread_registry.h"

namespace xqKIT {

namespace {

// The kernel keeps 15 characters of a thread name.
constexpr size_t k_thread_name_max = 15;
// A send waits for the socket in steps of this length, looking at the transport's flags.
constexpr int k_send_step_ms = 100;

// Calls of the parser outside the loop must not let an exception escape the connection thread.
template <class F>
bool parser_call(xq_tcp_note& note, F f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    note.err(std::string("exception - ") + e.what());
  } catch (...) {
    note.err("exception - unknown exception");
  }
  return false;
}

}  // namespace

// ---- xq_tcp_note --------------------------------------------------------------------------------
void xq_tcp_note::say(t_level level, const std::string& text) {
  if (log_ == nullptr) return;
  switch (level) {
    case t_level::mes:
      log_->mes(text);
      break;
    case t_level::war:
      log_->war(text);
      break;
    case t_level::err:
      log_->err(text);
      break;
  }
}

void xq_tcp_note::say_once(t_level level, const std::string& text) {
  if (log_ == nullptr) return;
  if (xq_str_set_if_changed(last_, text)) say(level, text);
}

// ---- Thread guard -------------------------------------------------------------------------------
void xq_tcp_thread_guard(const std::string& prefix, const std::function<void()>& f) {
  std::string text;
  try {
    f();
    return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (const xq_exception_json& e) {
    text = e.message();
  } catch (const xq_exception_lua& e) {
    text = e.message();
  } catch (...) {
    text = "unknown exception";
  }
  xq_log_main().err(prefix + "exception - " + text);
}

// ---- Thread name --------------------------------------------------------------------------------
std::string xq_tcp_canal_thread_name(const std::string& name, const std::string& address) {
  std::string whole = name + ":" + address;
  if (whole.size() <= k_thread_name_max) return whole;
  if (name.size() < k_thread_name_max - 1) {
    const size_t tail = k_thread_name_max - name.size() - 1;
    return name + "~" + address.substr(address.size() > tail ? address.size() - tail : 0);
  }
  return name;
}

// ---- xq_tcp_canal -------------------------------------------------------------------------------
xq_tcp_canal::xq_tcp_canal(int sock, xq_tcp& transport, xq_buf_parser* parser, int32_t dump,
                           uint32_t restarts)
    : sock_(sock), parser_(parser), transport_(transport), dump_(dump), restarts_(restarts) {
  if (!xq_socket_peer(sock_, peer_address_, peer_port_)) peer_address_.clear();
}

xq_tcp_canal::~xq_tcp_canal() {
  close_socket();
  if (parser_ != nullptr) {
    bool owned = true;
    parser_call(note_, [&] { owned = parser_->owned_by_channel(); });
    if (owned) delete parser_;
    parser_ = nullptr;
  }
  if (live_counted_) transport_.connection_leave();
}

bool xq_tcp_canal::start_thread(int sock, xq_tcp& transport, xq_buf_parser* parser, int32_t dump,
                                uint32_t restarts) {
  auto* canal = new xq_tcp_canal(sock, transport, parser, dump, restarts);
  // Counted before the thread exists, so that a server waiting for its connections after a
  // restart cannot miss one that has not been scheduled yet.
  transport.connection_enter();
  canal->live_counted_ = true;
  if (transport.threads().start(&xq_tcp_canal::thread_main, canal)) return true;
  // No thread will ever run it: closing and releasing here also takes it off the live count,
  // which a server waiting for its connections after a restart would otherwise wait on for ever.
  delete canal;
  return false;
}

void* xq_tcp_canal::thread_main(void* self) {
  auto* canal = static_cast<xq_tcp_canal*>(self);
  xq_thread_registry& threads = canal->transport_.threads();
  {
    std::string name;
    if (canal->parser_ != nullptr)
      parser_call(canal->note_, [&] { name = canal->parser_->name(); });
    const std::string prefix = std::to_string(xq_gettid()) + ":" + name + " (tcp-canal " +
                               canal->peer_address_ + ":" + std::to_string(canal->peer_port_) +
                               ") : ";
    xq_tcp_thread_guard(prefix, [&] {
      threads.thread_enter(xq_tcp_canal_thread_name(name, canal->peer_address_));
      canal->run();
    });
    // Also after an exception: closes the socket, releases a parser the loop never took and
    // takes the connection off the live count.
    delete canal;
  }
  threads.thread_exit();
}

bool xq_tcp_canal::server_side() const {
  return !transport_.is_client();
}

bool xq_tcp_canal::stop_requested() {
  return transport_.stopped();
}

bool xq_tcp_canal::restart_requested() {
  // A restart counts from the moment this connection started: the flag itself is cleared by the
  // transport's own thread, which may happen before this connection looks at it.
  return !transport_.stopped() && transport_.end_requested(restarts_);
}

bool xq_tcp_canal::must_end() {
  if (transport_.end_requested(restarts_)) return true;
  xq_buff_lock* blocker = transport_.params().blocker;
  return blocker != nullptr && blocker->is_locked();
}

xq_connection_end xq_tcp_canal::run() {
  xq_buf_parser* parser = parser_;
  if (parser == nullptr) return xq_connection_end::no_parser;

  std::string name;
  xq_log* log = nullptr;
  parser_call(note_, [&] {
    name = parser->name();
    log = parser->dump_log();
  });
  note_.set_log(log);
  note_.set_prefix(std::to_string(xq_gettid()) + ":" + name + " (tcp-canal " + peer_address_ + ":" +
                   std::to_string(peer_port_) + ") : ");

  const xq_tcp_params& params = transport_.params();
  // The TLS stream lives for the whole run; the socket is closed (in ending) before it goes.
  xq_ptr<i_tcp_stream> stream(params.tls != nullptr ? params.tls->tls_open(*this) : nullptr);
  tls_ = stream.get();
  if (params.tls != nullptr && tls_ == nullptr) {
    // The connection never carried data: it ends like any other, closed.
    broken_ = true;
    ending(*parser, xq_connection_end::read_failed);
    parser_call(note_, [&] { parser->stopped(); });
    return xq_connection_end::read_failed;  // the destructor releases the parser
  }

  xq_connection_params loop;
  loop.end_test = xq_end_test::tcp;
  loop.log = log;
  loop.error_log = params.factory != nullptr ? params.factory->log() : nullptr;
  loop.prefix = note_.prefix();
  loop.dump_level = dump_;
  loop.blocker = params.blocker;
  loop.blocked_text = "заблокирован (canal)";
  parser_ = nullptr;  // the loop owns it from here on
  const xq_connection_end why = xq_connection_run(*this, parser, loop);
  tls_ = nullptr;
  return why;
}

i_connection_io::t_wait xq_tcp_canal::wait_readable(int timeout_ms) {
  // Bytes the TLS layer has decoded already are not visible to the socket.
  if (tls_ != nullptr && tls_->buffered()) return t_wait::input;
  short revents = 0;
  const int r = xq_poll_one(sock_, POLLIN, timeout_ms < 1 ? 0 : timeout_ms, revents);
  if (r < 0) {
    note_.err_once("ошибка recv select() - " + xq_strerror(errno));
    return t_wait::failed;
  }
  if (r == 0) return t_wait::idle;
  if ((revents & POLLNVAL) != 0) {
    note_.err_once("ошибка recv select() - " + xq_strerror(EBADF));
    return t_wait::failed;
  }
  // A hang-up or an error is read as input: the read reports the end or the failure.
  return t_wait::input;
}

int xq_tcp_canal::read(uint8_t* buf, int len) {
  if (tls_ != nullptr) return tls_->read(buf, len);
  ssize_t got;
  do {
    got = recv(sock_, buf, static_cast<size_t>(len), 0);
  } while (got < 0 && errno == EINTR);
  if (got > 0) return static_cast<int>(got);
  if (got == 0) {
    note_.mes_once("завершено удаленной стороной");
    return read_end;
  }
  // A readiness that vanished before the read (possible on a non-blocking socket) is no failure.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return read_again;
  note_.war_once("завершено с ошибкой - " + xq_strerror(errno));
  return read_failed;
}

bool xq_tcp_canal::wait_send(bool for_read, int done, int len) {
  for (int waited = 0;; waited += k_send_step_ms) {
    short revents = 0;
    const int r = xq_poll_one(sock_, for_read ? POLLIN : POLLOUT, k_send_step_ms, revents);
    if (r > 0) return true;
    if (r < 0) {
      note_.err_once("select(): send " + xq_strerror(errno));
      return false;
    }
    // A peer that takes nothing must not hold a stop up for the whole wait.
    if (transport_.end_requested(restarts_)) {
      report_cut(tls_ != nullptr ? "SSL_write: " : "send(): ", done, len);
      return false;
    }
    if (waited + k_send_step_ms >= send_wait_ms) {
      note_.err_once("select(): send: end by timeout send");
      return false;
    }
  }
}

void xq_tcp_canal::report_cut(const char* call, int done, int len) {
  note_.war(std::string(call) + "передача прервана остановкой, отправлено " + std::to_string(done) +
            " из " + std::to_string(len));
}

bool xq_tcp_canal::write_all(const uint8_t* buf, int len) {
  const bool ok = tls_ != nullptr ? write_tls(buf, len) : write_plain(buf, len);
  // Whatever part of the frame went out, the peer now holds a cut frame: this stream must end
  // and must not be handed to another parser.
  if (!ok) broken_ = true;
  return ok;
}

bool xq_tcp_canal::write_plain(const uint8_t* buf, int len) {
  int done = 0;
  bool partial = false;
  // The first send is tried at once; the socket is waited for only after it took less than a
  // piece: a link with room in its buffers costs one call per frame instead of a poll and a
  // send.
  bool wait_first = false;
  while (done < len) {
    if (wait_first && !wait_send(false, done, len)) return false;
    wait_first = true;
    const int rest = len - done;
    const int piece = rest < send_piece ? rest : send_piece;
    ssize_t r;
    do {
      r = send(sock_, buf + done, static_cast<size_t>(piece), MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      note_.err_once("send(): " + xq_strerror(errno));
      return false;
    }
    const int count = r > 0 ? static_cast<int>(r) : 0;
    if (count == rest) {
      if (partial) note_.war("send(): " + std::to_string(count) + "==" + std::to_string(rest));
      return true;
    }
    done += count;
    if (count == piece) {
      wait_first = false;
      continue;
    }
    // The socket took less than the piece: give the peer a moment, unless the transport ends.
    partial = true;
    note_.war("send(): " + std::to_string(count) + "!=" + std::to_string(rest));
    xq_sleep_ms(1);
    if (transport_.end_requested(restarts_)) {
      report_cut("send(): ", done, len);
      return false;
    }
  }
  return true;
}

bool xq_tcp_canal::write_tls(const uint8_t* buf, int len) {
  int done = 0;
  bool want_read = false;
  while (done < len) {
    if (!wait_send(want_read, done, len)) return false;
    const int rest = len - done;
    const int piece = rest < send_piece ? rest : send_piece;
    const int r = tls_->write(buf + done, piece);
    if (r == i_tcp_stream::write_failed) return false;
    if (r == rest) return true;
    if (r == piece) {
      done += r;
      want_read = false;
      continue;
    }
    // A short write or one the library wants retried (with the same bytes) once the socket is
    // ready in the direction it names.
    note_.war("SSL_write: " + std::to_string(r > 0 ? r : 0) + "!=" + std::to_string(rest));
    if (r > 0) done += r;
    want_read = r == i_tcp_stream::write_want_read;
    if (transport_.end_requested(restarts_)) {
      report_cut("SSL_write: ", done, len);
      return false;
    }
  }
  return true;
}

void xq_tcp_canal::ending(xq_buf_parser& parser, xq_connection_end why) {
  (void)why;
  const xq_tcp_params& params = transport_.params();
  // A TLS stream cannot be handed over: its keys and sequence numbers live in this connection's
  // TLS link, and a new handshake on a live stream would fail. Such connections are closed.
  const bool park = sock_ >= 0 && params.sock_hold != 0 && !broken_ && tls_ == nullptr &&
                    transport_.end_requested(restarts_);
  if (park) {
    xq_buf_parser::t_work_info* info = nullptr;
    parser_call(note_, [&] { info = parser.work_info(); });
    xq_tcp_sock_hold::insert(params.hold_key, sock_, info);
    sock_ = -1;
    note_.mes("соединение в кеш");
  } else {
    close_socket();
    note_.mes("завершение соединения");
  }
}

void xq_tcp_canal::close_socket() {
  if (sock_ < 0) return;
  if (tls_ != nullptr && !broken_) tls_->finish();
  close(sock_);
  sock_ = -1;
}

}  // namespace xqKIT
