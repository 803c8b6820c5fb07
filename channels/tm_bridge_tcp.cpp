/*
 * Carries raw bytes between one TCP peer and a channel's line through a shared two-area buffer.
 * The TCP side fills area A and drains area B, the line side does the reverse, and a non-zero
 * count stops the writer until the reader's sent() clears it. The bridge component admits a peer,
 * marks itself active and restarts the channel's line, whose transport then asks the channel for a
 * parser and is lent the line side. When the TCP side stops, the channel's callback ends the
 * session and restarts the line for the protocol.
 */
#include "channels/tm_bridge_tcp.h"

#include "signals/tm_buff.h"
#include "channels/tm_canal.h"
#include "core/tm_helpers.h"
#include "core/tm_registry.h"
#include "foundation/xq_tcp.h"
#include "foundation/xq_tls.h"

using namespace xqKIT;

namespace {
const component_registration register_bridge(tm_bridge_tcp::element_name(),
                                             &tm_make_component<tm_bridge_tcp>);
}  // namespace

// ---- Line side of the pipe ---------------------------------------------------------------------
uint8_t* xq_buf_transfer_2::recv_buf() {
  // Area B starts at offset 1024, so with 10 bytes gathered the next input lands at offset 1034
  // and the block stays contiguous.
  return owner_->area_ + xq_buf_transfer_1::area_size + collected_;
}

int xq_buf_transfer_2::recv_space() {
  xq_mutex_guard guard(owner_->lock_);
  // New input would overwrite a block the peer has not received yet, so no room is offered until
  // the TCP side's sent() clears the count.
  if (owner_->count_b_ != 0) return 0;
  return xq_buf_transfer_1::area_size - collected_;
}

int xq_buf_transfer_2::process(int n) {
  if (n > 0) {
    // count_b_ stays 0 while bytes are gathered, so the TCP side does not see a half-finished
    // block.
    collected_ += n;
    return xq_pass_continue;
  }
  if (collected_ > 0) {
    const int block = collected_;
    {
      // Setting the count publishes the block. From then on recv_space() answers 0, which is why
      // collected_ can go back to 0 afterwards without new input landing on top of the block.
      xq_mutex_guard guard(owner_->lock_);
      owner_->count_b_ = block;
    }
    collected_ = 0;
    if (owner_->log_ != nullptr) owner_->log_->mes("SEND " + std::to_string(block));
  }
  return xq_pass_continue;
}

uint8_t* xq_buf_transfer_2::send_buf() { return owner_->area_; }

int xq_buf_transfer_2::send_len() {
  xq_mutex_guard guard(owner_->lock_);
  return owner_->count_a_;
}

void xq_buf_transfer_2::sent() {
  xq_mutex_guard guard(owner_->lock_);
  owner_->count_a_ = 0;
}

xq_log* xq_buf_transfer_2::dump_log() { return owner_->log_; }

void xq_buf_transfer_2::stopped() {
  // Bytes gathered but not handed over belong to the connection that ended; a later session
  // must not receive them.
  collected_ = 0;
  {
    xq_mutex_guard guard(owner_->lock_);
    owner_->count_b_ = 0;
    owner_->line_lent_ = false;
  }
  // Called after the lock is released, with line_lent_ already false, so the pipe is ready to be
  // lent again when the channel learns of the end.
  if (owner_->line_channel_ != nullptr) owner_->line_channel_->line_released();
}

// ---- TCP side of the pipe ----------------------------------------------------------------------
xq_buf_transfer_1::xq_buf_transfer_1(xq_buf_1_callback_delete* callback, tm_canal* line,
                                     int idle_s, int pass_ms)
    : line_(*this),
      callback_(callback),
      // Passes of pass_ms without traffic that make up idle_s seconds.
      idle_limit_(static_cast<int>((1000.0 / (pass_ms > 0 ? pass_ms : 1)) * idle_s)),
      pass_ms_(pass_ms),
      line_channel_(line) {}

uint8_t* xq_buf_transfer_1::recv_buf() { return area_; }

int xq_buf_transfer_1::recv_space() {
  xq_mutex_guard guard(lock_);
  return count_a_ == 0 ? area_size : 0;
}

int xq_buf_transfer_1::process(int n) {
  if (n > 0) {
    idle_passes_ = 0;
    xq_mutex_guard guard(lock_);
    // recv_space() offers room only while count_a_ is 0, so the count is set, not added to.
    count_a_ = n;
    return xq_pass_continue;
  }
  ++idle_passes_;
  // With tcpto 30 and brto 100 the limit is 1000 / 100 * 30 = 300 quiet passes in a row; a limit
  // of 0 keeps a quiet connection open.
  if (idle_limit_ != 0 && idle_passes_ >= idle_limit_) return xq_pass_end;
  return xq_pass_continue;
}

uint8_t* xq_buf_transfer_1::send_buf() { return area_ + area_size; }

int xq_buf_transfer_1::send_len() {
  int n;
  {
    xq_mutex_guard guard(lock_);
    n = count_b_;
  }
  // Output counts as traffic too: a peer that only listens is not dropped as idle while the line
  // keeps delivering blocks.
  if (n != 0) idle_passes_ = 0;
  return n;
}

void xq_buf_transfer_1::sent() {
  xq_mutex_guard guard(lock_);
  count_b_ = 0;
}

std::string xq_buf_transfer_1::name() {
  return callback_ != nullptr ? callback_->callback_name() : std::string();
}

void xq_buf_transfer_1::stopped() {
  {
    xq_mutex_guard guard(lock_);
    count_a_ = 0;
  }
  // The callback restarts the line, and the line side's stopped() takes the pipe lock, so that
  // lock must not be held here.
  if (callback_ != nullptr) callback_->on_deleted();
  idle_passes_ = 0;
}

void xq_buf_transfer_1::reset() {
  xq_mutex_guard guard(lock_);
  count_a_ = 0;
  count_b_ = 0;
}

xq_buf_parser* xq_buf_transfer_1::lend_line() {
  // One parser object cannot serve two connections at once (a TCP server channel may accept
  // several): the line side goes to one connection until it stops.
  xq_mutex_guard guard(lock_);
  if (line_lent_) return nullptr;
  line_lent_ = true;
  return &line_;
}

// ---- The bridge component ----------------------------------------------------------------------
tm_bridge_tcp::tm_bridge_tcp(tm_ref* parent) : tm_ref_ok(parent) {}

tm_bridge_tcp::~tm_bridge_tcp() {
  // The transport stops before the log closes because its connections write to that log through
  // log() and dump_log().
  if (transport_) transport_->stop();
  log_.close();
}

void tm_bridge_tcp::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  ip_ = attrs.get_str("ip");
  port_ = attrs.get_int("port");
  log_mode_ = attrs.get_int("log");
  log_sz_ = attrs.get_int("log_sz");
  tcpto_ = attrs.get_int("tcpto");
  server_ = attrs.get_int_def("svr", 1) != 0;
  brto_ = attrs.get_int_def("brto", 100);
}

void tm_bridge_tcp::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase != 1) return;
  tm_canal* channel = require_parent()->as_canal();
  raise_wrong_parent(channel, "Canal");
  if (channel->bridge() != nullptr) {
    channel->raise_error("Уже есть '" + component_display_name(element_name()) + "' для ", 0);
  }
  // From here on the channel routes its transport through this bridge, and the test above catches
  // a second bridge under the same channel.
  channel_ = channel;
  channel->set_bridge(this);
  check_par_int(port_, 1, 65535, "port");
  check_par_int(tcpto_, 0, 86400, "tcpto");
  check_par_int(brto_, 1, 3000, "brto");
  xq_thread_registry& threads = buff->thread_group();
  if (server_) {
    tm_reset_owned<xq_tcp>(transport_, new xq_tcp_server(threads));
  } else {
    tm_reset_owned<xq_tcp>(transport_, new xq_tcp_client(threads));
  }
  // The channel is passed twice, in two roles: as the callback told when the TCP side stops, and
  // as the line owner told when the line side stops.
  tm_reset_owned(parsers_, new xq_buf_transfer_1(channel, channel, tcpto_, brto_));
  check_par_int(log_mode_, 0, 2, "log");
  check_par_int(log_sz_, 1, 10000, "log_sz");
  if (component_log_open(log_, var_ok(), log_mode_, log_sz_, buff)) {
    parsers_->set_log(&log_);
  }
}

xq_buf_parser* tm_bridge_tcp::create_parser(i_canal* channel, const std::string& peer) {
  (void)channel;
  (void)peer;
  if (!parsers_ || channel_ == nullptr) return nullptr;
  {
    xq_mutex_guard guard(lock_);
    // Test and set happen under one lock, so of two peers arriving together one gets the pipe and
    // the other gets null.
    if (active_ != 0) return nullptr;
    active_ = 1;
  }
  set_ok(true);
  // The active flag must be set before this restart, since the channel's create_parser() reads it
  // to choose between the line side and the protocol's parser. The bridge's lock is already
  // released, because active() takes it again.
  channel_->restart_link();
  parsers_->reset();
  return parsers_.get();
}

xq_log* tm_bridge_tcp::log() { return log_mode_ != 0 ? &log_ : nullptr; }

std::string tm_bridge_tcp::name() { return var_ok(); }

void tm_bridge_tcp::start(xq_buf_parser_factory* protocol) {
  {
    // The protocol factory is stored before the transport starts, so it is in place when the first
    // session ends and the line goes back to the protocol. Clearing the flag means a new start
    // begins with the protocol owning the line.
    xq_mutex_guard guard(lock_);
    active_ = 0;
    protocol_ = protocol;
  }
  if (!transport_) return;
  xq_tcp_params params;
  params.canal = nullptr;
  params.address = ip_;
  params.port = port_;
  params.initializer = nullptr;
  params.factory = this;
  params.dump = 0;
  params.start_pause = 0;
  params.blocker = nullptr;
  params.sock_hold = 0;
  params.own_thread = 1;
  params.tls = tls_in_use();
  transport_->start(params);
}

void tm_bridge_tcp::stop() {
  {
    xq_mutex_guard guard(lock_);
    active_ = 0;
  }
  if (transport_) transport_->stop();
}

bool tm_bridge_tcp::active() {
  xq_mutex_guard guard(lock_);
  return active_ != 0;
}

xq_buf_parser_factory* tm_bridge_tcp::protocol_factory() {
  xq_mutex_guard guard(lock_);
  return protocol_;
}

void tm_bridge_tcp::end_session() {
  xq_mutex_guard guard(lock_);
  active_ = 0;
}

xq_buf_parser* tm_bridge_tcp::lend_line() {
  return parsers_ ? parsers_->lend_line() : nullptr;
}

xq_tls_settings* tm_bridge_tcp::tls_in_use() {
  // An "SSL" child of the bridge secures the bridge's own connections: configured encryption
  // must not be dropped silently. Without one the connections take the channel's settings.
  if (ssl != nullptr) return ssl;
  return channel_ != nullptr ? channel_->tls_settings() : nullptr;
}
