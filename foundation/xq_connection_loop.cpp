#include "foundation/xq_connection_loop.h"

#include <cxxabi.h>

#include <exception>
#include <vector>

#include "foundation/xq_exception.h"
#include "foundation/xq_log.h"
#include "foundation/xq_log_filter.h"

namespace xqKIT {

namespace {

// Sleeps of the serial quiet phase: between silent passes, and after input arrived too early.
constexpr int k_quiet_step_ms = 100;
constexpr int k_quiet_restart_ms = 500;
// Passes a parser may still run after it first refused a stop request (see may_stop).
constexpr int k_stop_grace_passes = 20;

// The text of whatever a parser threw. Forced unwinding (thread cancellation) is rethrown: it
// must reach the thread's end.
std::string failure_text() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const xq_exception_json& e) {
    return e.message();
  } catch (const xq_exception_lua& e) {
    return e.message();
  } catch (...) {
    return "unknown exception";
  }
}

class loop {
public:
  loop(i_connection_io& io, xq_buf_parser* parser, const xq_connection_params& params)
      : io_(io), parser_(parser), params_(params) {
    dumping_ = params.log != nullptr && params.dump_level > 0;
    if (dumping_) {
      dump_.set(params.log, -1, 0);
      dump_.set_kind(-1);
    }
    quiet_ = params.end_test == xq_end_test::serial && params.quiet_count > 0
                 ? params.quiet_count * 10
                 : 0;
  }

  // One pass; true when the connection ends, with the reason in why_.
  bool pass() {
    if (params_.end_test == xq_end_test::serial) {
      if (stop_agreed()) return end(xq_connection_end::stop);
      if (io_.restart_requested()) return end(xq_connection_end::restart);
    }
    if (params_.blocker != nullptr && params_.blocker->is_locked()) {
      message(params_.blocked_text);
      return end(xq_connection_end::blocked);
    }

    const int t = parser_->timeout_ms();
    int n = 0;
    switch (io_.wait_readable(t)) {
      case i_connection_io::t_wait::failed:
        return end(xq_connection_end::wait_failed);
      case i_connection_io::t_wait::idle:
        break;
      case i_connection_io::t_wait::input: {
        const int s = parser_->recv_space();
        if (s < 1) {
          // The input waits in the descriptor; the parser still gets its time tick.
          if (t > 0) io_.sleep_ms(t);
          break;
        }
        uint8_t* buf = parser_->recv_buf();
        const int got = io_.read(buf, s);
        if (got == i_connection_io::read_again) return false;
        if (got == i_connection_io::read_end) return end(xq_connection_end::read_end);
        if (got < 0) return end(xq_connection_end::read_failed);
        n = got > s ? s : got;
        if (dumping_) dump_.dump(params_.dump_level, 1, buf, n);
        break;
      }
    }

    if (quiet_ > 0) {
      if (n == 0) {
        --quiet_;
        if (quiet_ > 0) {
          io_.sleep_ms(k_quiet_step_ms);
          return false;
        }
      } else {
        if (params_.log != nullptr) params_.log->war("data in the receive buffer after start");
        io_.sleep_ms(k_quiet_restart_ms);
        quiet_ = params_.quiet_count * 10;
        return false;
      }
    }

    const int r = parser_->process(n);
    if (r != xq_pass_unchanged) pending_ = r;

    const int len = parser_->send_len();
    if (len > 0) {
      const uint8_t* out = parser_->send_buf();
      if (dumping_) {
        // The parser masks what must not reach the log in a copy; the bytes sent stay as they are.
        dump_copy_.assign(out, out + len);
        parser_->mask_dump(dump_copy_.data(), len);
        dump_.dump(params_.dump_level, 0, dump_copy_.data(), len);
      }
      const bool ok = out != nullptr && io_.write_all(out, len);
      parser_->sent();
      if (!ok) return end(xq_connection_end::write_failed);
    }

    if (pending_ == xq_pass_end) return end(xq_connection_end::parser_end);
    if (params_.end_test == xq_end_test::tcp) {
      if (pending_ > 0) --pending_;
      if (stop_agreed()) return end(xq_connection_end::stop);
      if (io_.restart_requested()) return end(xq_connection_end::restart);
    } else if (io_.restart_requested()) {
      return end(xq_connection_end::restart);
    }
    return false;
  }

  void failure(const std::string& text) {
    xq_log* log = params_.error_log != nullptr ? params_.error_log : &xq_log_main();
    log->err(params_.prefix + "exception - " + text);
  }

  xq_connection_end why() const { return why_; }

private:
  // A stop was requested and the parser lets the connection end (or has used up its passes).
  bool stop_agreed() {
    if (!io_.stop_requested()) return false;
    if (stop_grace_ == 0 || parser_->may_stop()) return true;
    --stop_grace_;
    return false;
  }

  bool end(xq_connection_end why) {
    why_ = why;
    return true;
  }

  void message(const std::string& text) {
    if (params_.log != nullptr) params_.log->mes(params_.prefix + text);
  }

  i_connection_io& io_;
  xq_buf_parser* parser_;
  const xq_connection_params& params_;
  xq_log_filter dump_;
  bool dumping_ = false;
  std::vector<uint8_t> dump_copy_;  // the sent bytes as dumped (masked by the parser)
  int quiet_ = 0;
  int stop_grace_ = k_stop_grace_passes;
  // The pending end count: xq_pass_continue, xq_pass_end or passes left (see xq_buf_parser.h).
  int pending_ = xq_pass_continue;
  xq_connection_end why_ = xq_connection_end::parser_end;
};

}  // namespace

xq_connection_end xq_connection_run(i_connection_io& io, xq_buf_parser* parser,
                                    const xq_connection_params& params) {
  if (parser == nullptr) return xq_connection_end::no_parser;
  loop run(io, parser, params);

  bool owned = true;
  try {
    owned = parser->owned_by_channel();
  } catch (...) {
    run.failure(failure_text());
  }
  xq_ptr<xq_buf_parser> hold(parser, owned);

  xq_connection_end why;
  try {
    while (!run.pass()) {
    }
    why = run.why();
  } catch (...) {
    run.failure(failure_text());
    why = xq_connection_end::parser_error;
  }

  io.ending(*parser, why);
  try {
    parser->stopped();
  } catch (...) {
    run.failure(failure_text());
  }
  return why;
}

const char* xq_connection_end_name(xq_connection_end why) {
  switch (why) {
    case xq_connection_end::no_parser: return "no_parser";
    case xq_connection_end::blocked: return "blocked";
    case xq_connection_end::stop: return "stop";
    case xq_connection_end::restart: return "restart";
    case xq_connection_end::wait_failed: return "wait_failed";
    case xq_connection_end::read_end: return "read_end";
    case xq_connection_end::read_failed: return "read_failed";
    case xq_connection_end::write_failed: return "write_failed";
    case xq_connection_end::parser_end: return "parser_end";
    case xq_connection_end::parser_error: return "parser_error";
  }
  return "?";
}

}  // namespace xqKIT
