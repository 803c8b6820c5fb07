/*
 * Decides who gets a channel's line, the protocol or the attached bridge. With a bridge,
 * start_bridge() answers the channel itself as the factory, and create_parser() then chooses from
 * the bridge's active flag whenever the transport asks. A change of owner therefore takes effect
 * through restart_link(), which is called when a bridge session begins and when it ends. The
 * channel can also be blocked by a signal, whose updates is_locked() takes from the channel's news
 * list.
 */
#include "channels/tm_canal.h"

#include "channels/tm_bridge_tcp.h"
#include "core/tm_buff_access.h"
#include "core/tm_interfaces.h"

using namespace xqKIT;

tm_canal::tm_canal(tm_ref* parent) : tm_ref_ok(parent) {}

tm_canal::~tm_canal() = default;

void tm_canal::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  varlock_ = attrs.get_str("varlock");
}

void tm_canal::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase != 1) return;
  i_protocol* protocol = require_parent()->as_protocol();
  raise_wrong_parent(protocol, "protocol");
  protocol->attach_canal(this);
  if (has_varlock()) {
    lock_sig_ = check_sig(buff, varlock_, "varlock", false);
    tm_queue* queue = queue_of(buff);
    queue->add_news_list(this);
    queue->add_news_link(lock_sig_, this);
  }
}

void tm_canal::restart_link() {}

xq_tls_settings* tm_canal::tls_settings() { return nullptr; }

void tm_canal::set_connected(bool on) { set_ok(on); }

bool tm_canal::is_locked() {
  xq_mutex_guard guard(lock_mutex_);
  if (lock_sig_ == nullptr || buff() == nullptr) return lock_state_;
  tm_news_ptr news = queue_of(buff())->take_news(this);
  // No news means no change, so the earlier decision stands; it is false until an update has
  // arrived.
  if (!news || news->empty()) return lock_state_;
  // Only the newest entry counts: values 1 and then 0 taken together leave the channel unlocked,
  // and so does a last value of 1 that carries the _aBAD bit.
  const muDS& last = news->back().val;
  lock_state_ = last.value != 0.0 &&
                (last.status & (tm_status::_aBAD | tm_status::_aUNC)) == 0;
  return lock_state_;
}

std::string tm_canal::lock_text() { return " : " + var_ok() + " : " + varlock_; }

xq_buf_parser* tm_canal::create_parser(i_canal* channel, const std::string& peer) {
  if (bridge_ == nullptr) return nullptr;
  if (bridge_->active()) {
    xq_buf_parser* line = bridge_->lend_line();
    // The line's connection counts like a protocol connection until the line side stops, so
    // that a TCP server's connection count stays balanced across bridge sessions.
    if (line != nullptr) set_connected(true);
    return line;
  }
  xq_buf_parser_factory* protocol = bridge_->protocol_factory();
  return protocol != nullptr ? protocol->create_parser(channel, peer) : nullptr;
}

xq_log* tm_canal::log() {
  if (bridge_ == nullptr) return nullptr;
  if (bridge_->active()) return bridge_->log();
  xq_buf_parser_factory* protocol = bridge_->protocol_factory();
  return protocol != nullptr ? protocol->log() : nullptr;
}

std::string tm_canal::name() {
  xq_buf_parser_factory* protocol = bridge_ != nullptr ? bridge_->protocol_factory() : nullptr;
  return protocol != nullptr ? protocol->name() : std::string();
}

void tm_canal::on_deleted() {
  if (bridge_ == nullptr) return;
  bridge_->set_ok(false);
  // The session must end before the restart, or create_parser() would still see an active bridge
  // and not turn to the protocol.
  bridge_->end_session();
  // The line's connection of this session reports its own end (line_released) once the
  // restart has closed it; lowering the count here as well would count that end twice.
  restart_link();
}

std::string tm_canal::callback_name() {
  return bridge_ != nullptr ? bridge_->var_ok() : std::string();
}

void tm_canal::line_released() { set_connected(false); }

xq_buf_parser_factory* tm_canal::start_bridge(xq_buf_parser_factory* protocol) {
  // Without a bridge the transport talks to the protocol's factory directly, and this channel's
  // create_parser() is not involved.
  if (bridge_ == nullptr) return protocol;
  bridge_->start(protocol);
  return this;
}

void tm_canal::stop_bridge() {
  if (bridge_ != nullptr) bridge_->stop();
}
