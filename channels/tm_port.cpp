#include "channels/tm_port.h"

#include <algorithm>

#include "signals/tm_buff.h"
#include "core/tm_helpers.h"
#include "core/tm_registry.h"
#include "foundation/xq_buf_containers.h"

using namespace xqKIT;

namespace {

const component_registration register_port(tm_port::element_name(), &tm_make_component<tm_port>);

// The containers of the port: the foundation's line sharing, plus the port's log and name, and
// on destruction the link state of the port and of the channel.
template <class Base>
class port_container : public Base {
public:
  template <class... Args>
  port_container(tm_port* port, i_canal* channel, Args&&... args)
      : Base(std::forward<Args>(args)...), port_(port), channel_(channel) {}
  // Leaves the port's list before the base deletes the children owned by the channel.
  ~port_container() override { port_->container_gone(this, channel_); }

  xq_log* dump_log() override { return port_->log(); }
  std::string name() override { return port_->name(); }

private:
  tm_port* port_;
  i_canal* channel_;
};

using xq_buf_passive_OK = port_container<xq_buf_passive>;
using xq_buf_active_OK = port_container<xq_buf_active>;
using xq_buf_listen_OK = port_container<xq_buf_listen>;

void release_parsers(std::vector<xq_buf_parser*>& parsers) {
  for (xq_buf_parser* p : parsers) {
    if (p->owned_by_channel()) delete p;
  }
  parsers.clear();
}

}  // namespace

tm_port::tm_port(tm_ref* parent) : tm_ref_ok(parent) {}

tm_port::~tm_port() { log_.close(); }

void tm_port::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  pper_ = attrs.get_int("pper");
  ppause_ = attrs.get_int("ppause");
  log_mode_ = attrs.get_int("log");
  log_sz_ = attrs.get_int("log_sz");
  // The byte settings are kept as read until their range check: cut to 8 bits first, 260
  // would pass as 4.
  kpsz_read_ = attrs.get_int("kpsz");
  morecon_read_ = attrs.get_int("morecon");
  plisten_read_ = attrs.get_int("plisten");
  plisten_ = static_cast<uint8_t>(plisten_read_);
  plistento_ = plisten_read_ != 0 ? attrs.get_int("plistento") : 5000;
}

void tm_port::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase == 1) {
    check_par_int(pper_, 0, 2000, "pper");
    check_par_int(ppause_, 0, 2000, "ppause");
    check_par_int(log_mode_, 0, 2, "log");
    check_par_int(log_sz_, 1, 10000, "log_sz");
    check_par_int(plisten_read_, 0, 2, "plisten");
    check_par_int(plistento_, 1000, 60000, "plistento");
    component_log_open(log_, var_ok(), log_mode_, log_sz_, buff);
    check_par_int(kpsz_read_, 0, 4, "kpsz");
    kpsz_ = static_cast<uint8_t>(kpsz_read_);
    check_par_int(morecon_read_, 0, 2, "morecon");
    morecon_ = static_cast<uint8_t>(morecon_read_);
  } else if (phase == 2) {
    if (channels_.empty()) raise_error_text("Нет каналов");
    if (children_.empty()) children_.push_back(&xq_buf_stub_factory::instance());
    if (active_ != 0) {
      if (buf1_size_ >= 1) buf1_.assign(static_cast<size_t>(buf1_size_), 0);
      if (buf2_size_ > 0) buf2_.assign(static_cast<size_t>(buf2_size_), 0);
    }
  }
}

void tm_port::set_ok(bool ok) {
  if (ok || live_containers() == 0) tm_ref_ok::set_ok(ok);
}

void tm_port::start() {
  reset_ok(false);
  for (i_canal* channel : channels_) channel->start(this);
}

void tm_port::stop() {
  for (i_canal* channel : channels_) channel->stop();
}

void tm_port::attach_canal(i_canal* canal) { channels_.push_back(canal); }

void tm_port::attach(tm_ref* child, bool active, int address, xq_buf_parser_factory* factory,
                     bool can_listen) {
  (void)address;
  tm_ref* failing = child != nullptr ? child : this;
  if (!mode_set_) {
    mode_set_ = true;
    active_ = active ? 1 : 0;
  } else if ((active_ != 0) != active) {
    failing->raise_error_text("Недопустимо сочетание активного и пассивного протоколов.");
  }
  if (plisten_ != 0 && !can_listen) {
    failing->raise_error_text("Все компоненты должны уметь работать в режиме прослушивания.");
  }
  children_.push_back(factory);
}

void tm_port::need_work_buffers(int32_t size1, int32_t size2) {
  buf1_size_ = std::max(buf1_size_, size1);
  buf2_size_ = std::max(buf2_size_, size2);
}

bool tm_port::collect_parsers(i_canal* channel, const std::string& peer, int bit_rate,
                              std::vector<xq_buf_parser*>& parsers) {
  for (xq_buf_parser_factory* child : children_) {
    xq_buf_parser* parser = child->create_parser(channel, peer);
    if (parser == nullptr) {
      release_parsers(parsers);
      return false;
    }
    parsers.push_back(parser);
    parser->set_speed(bit_rate);
    // All children of an active or listening port share the same two buffers.
    if (active_ != 0 && (!buf1_.empty() || !buf2_.empty())) {
      parser->set_frame_extras(buf1_.empty() ? nullptr : buf1_.data(), buf1_size_,
                               buf2_.empty() ? nullptr : buf2_.data(), buf2_size_);
    }
  }
  return true;
}

xq_buf_parser* tm_port::create_parser(i_canal* channel, const std::string& peer) {
  if (std::find(channels_.begin(), channels_.end(), channel) == channels_.end()) return nullptr;
  channel->set_connected(true);
  const int bit_rate = channel->bit_rate();
  // One connection at a time unless "morecon" is 2 (0 and 1 alike). The slot is taken under
  // the container lock before the children are asked and held until the container is listed,
  // so that two channels opening at once cannot both find the port free.
  const bool single = morecon_ < 2;
  slot_reservation slot(*this);
  std::vector<xq_buf_parser*> parsers;
  bool complete = false;
  for (int attempt = 0; attempt < 20 && !complete; ++attempt) {
    retry_pause();
    if (single && !slot.take()) continue;
    complete = collect_parsers(channel, peer, bit_rate, parsers);
    if (!complete) slot.give_back();
  }
  if (!complete) {
    channel->set_connected(false);
    return nullptr;
  }
  xq_buf_parser* container;
  if (active_ == 0) {
    container = new xq_buf_passive_OK(this, channel, buf1_size_ > 0 ? buf1_size_ : 1024, parsers);
  } else {
    int mode = plisten_;
    if (plisten_ == 2) {
      // Connections of a port with "morecon" 2 may arrive together.
      xq_mutex_guard guard(containers_lock_);
      mode = toggle_ != 0 ? 2 : 0;
      toggle_ = toggle_ != 0 ? 0 : 1;
    }
    for (xq_buf_parser* p : parsers) p->set_listen_mode(mode);
    if (mode == 0) {
      container = new xq_buf_active_OK(this, channel, parsers, pper_, ppause_);
    } else {
      container = new xq_buf_listen_OK(this, channel, parsers, plistento_);
    }
  }
  {
    // The list and the validity change together, so that a container ending on another
    // connection thread meanwhile cannot leave the port reported failed beside a live one.
    xq_mutex_guard guard(containers_lock_);
    containers_.push_back(container);
    slot.listed();
    set_ok(true);
  }
  return container;
}

tm_port::slot_reservation::~slot_reservation() { give_back(); }

bool tm_port::slot_reservation::take() {
  xq_mutex_guard guard(port_.containers_lock_);
  if (held_) return true;
  if (port_.slot_taken_ || !port_.containers_.empty()) return false;
  port_.slot_taken_ = true;
  held_ = true;
  return true;
}

void tm_port::slot_reservation::give_back() {
  xq_mutex_guard guard(port_.containers_lock_);
  if (!held_) return;
  port_.slot_taken_ = false;
  held_ = false;
}

xq_log* tm_port::log() { return log_mode_ != 0 ? &log_ : nullptr; }

std::string tm_port::name() { return var_ok(); }

int tm_port::live_containers() {
  xq_mutex_guard guard(containers_lock_);
  return static_cast<int>(containers_.size());
}

void tm_port::container_gone(xq_buf_parser* container, i_canal* channel) {
  {
    xq_mutex_guard guard(containers_lock_);
    containers_.erase(std::remove(containers_.begin(), containers_.end(), container),
                      containers_.end());
    set_ok(false);
  }
  channel->set_connected(false);
}

void tm_port::retry_pause() { xq_sleep_ms(100); }
