/*
 * Carries a protocol's connections over a TCP server or client transport, chosen in check phase 1.
 * start passes the transport a parameter block that names this channel as both canal and
 * initializer, and the validity then follows the calls of set_connected. For a client, run_init
 * opens a second, short connection whose parser sends the stored lines one by one. The transport
 * exists only after check, so the other methods test it before use.
 */
#include "channels/tm_tcp.h"

#include "signals/tm_buff.h"
#include "core/tm_registry.h"
#include "foundation/xq_str.h"
#include "foundation/xq_tcp.h"
#include "foundation/xq_tls.h"

using namespace xqKIT;

namespace {
const component_registration register_tcp(tm_tcp::element_name(), &tm_make_component<tm_tcp>);

// A peer that keeps talking must not hold a line back for ever.
constexpr int k_answers_per_line = 10;
}  // namespace

// ---- Initialisation connection -----------------------------------------------------------------
int tm_tcp_init::process(int n) {
  // Input after a line only restarts the wait: answers 1 to 9 return here, while the 10th makes 10
  // < 10 false and moves on just as a quiet pass does.
  if (n > 0 && ++answers_ < k_answers_per_line) return xq_pass_continue;
  answers_ = 0;
  if (lines_ == nullptr || position_ >= lines_->size()) return xq_pass_end;
  line_ = (*lines_)[position_++];
  return xq_pass_continue;
}

uint8_t* tm_tcp_init::send_buf() {
  return reinterpret_cast<uint8_t*>(line_.empty() ? nullptr : &line_[0]);
}

xq_buf_parser* tm_tcp::t_for_init::create_parser(i_canal* channel, const std::string& peer) {
  (void)channel;
  (void)peer;
  return new tm_tcp_init(&lines, line_log);
}

// ---- The channel -------------------------------------------------------------------------------
tm_tcp::tm_tcp(tm_ref* parent) : tm_canal(parent) {}

tm_tcp::~tm_tcp() {
  if (transport_) transport_->stop();
}

void tm_tcp::read(xq_xml_attrs& attrs) {
  tm_canal::read(attrs);
  if (!is_ref_element(attrs)) return;
  server_ = attrs.get_int("svr") != 0;
  ip_ = attrs.get_str("ip");
  port_ = attrs.get_int("port");
  bitr_ = attrs.get_int("bitr");
  log_to_ = attrs.get_int("log_to");
  iport_ = attrs.get_int("iport");
  startpause_ = attrs.get_int("startpause");
  sockhold_ = attrs.get_int("sockhold");
}

void tm_tcp::read_text(xq_xml_attrs& element) {
  if (element.name != "icmd" || element.text.empty()) return;
  xq_split_any(element.text, init_.lines, "\r\n");
}

void tm_tcp::check(int phase, tm_buff* buff) {
  tm_canal::check(phase, buff);
  if (phase != 1) return;
  if (!server_) check_par_set(ip_, "ip");
  check_par_int(port_, 1, 65535, "port");
  check_par_int(log_to_, 0, 3, "log_to");
  if (server_) {
    tm_reset_owned<xq_tcp>(transport_, new xq_tcp_server(buff->thread_group()));
  } else {
    tm_reset_owned<xq_tcp>(transport_, new xq_tcp_client(buff->thread_group()));
    // 0 stays allowed here: run_init takes it as no initialisation connection.
    if (iport_ != 0) check_par_int(iport_, 1, 65535, "iport");
  }
  check_par_int(startpause_, 0, 600, "startpause");
  check_par_int(sockhold_, 0, 2, "sockhold");
}

void tm_tcp::restart_link() {
  if (transport_) transport_->restart();
}

xq_tls_settings* tm_tcp::tls_settings() { return ssl; }

void tm_tcp::set_connected(bool on) {
  if (!server_) {
    set_ok(on);
    return;
  }
  // Connection threads report at once; the count and the validity set from it change together.
  xq_mutex_guard guard(count_lock_);
  // Two connections up give 2; when one ends, 1 keeps the channel valid, and the second end gives
  // 0. Each true therefore needs exactly one matching false.
  connections_ += on ? 1 : -1;
  set_ok(connections_ > 0);
}

int32_t tm_tcp::connections() {
  xq_mutex_guard guard(count_lock_);
  return connections_;
}

void tm_tcp::start(xq_buf_parser_factory* factory) {
  // Must precede the transport's start, or it could wipe out the validity of a connection already
  // made.
  reset_ok(false);
  xq_tcp_params params;
  params.canal = this;
  params.address = ip_;
  params.port = port_;
  params.initializer = this;
  params.factory = start_bridge(factory);
  params.dump = log_to_;
  params.start_pause = buff() != nullptr && buff()->start_pause != 0 ? startpause_ : 0;
  params.blocker = has_varlock() ? this : nullptr;
  params.sock_hold = sockhold_;
  params.own_thread = 1;
  params.tls = ssl;
  if (transport_) transport_->start(params);
}

void tm_tcp::stop() {
  // The transport goes first because its connections use the factory that start_bridge returned.
  if (transport_) transport_->stop();
  stop_bridge();
}

bool tm_tcp::run_init(xq_log* log) {
  if (server_ || init_.lines.empty() || iport_ == 0 || buff() == nullptr) return true;
  init_.line_log = log;
  xq_tcp_params params;
  // Without a canal this connection cannot touch the channel's validity, and without an
  // initializer it cannot ask for run_init again.
  params.canal = nullptr;
  params.address = ip_;
  params.port = iport_;
  params.initializer = nullptr;
  params.factory = &init_;
  params.dump = 3;
  params.start_pause = 0;
  params.blocker = nullptr;
  params.sock_hold = sockhold_;
  // Without an own thread the client makes one attempt here and returns when it has ended.
  params.own_thread = 0;
  params.tls = ssl;
  xq_tcp_client client(buff()->thread_group());
  client.start(params);
  return true;
}
