/*
 * Reads and checks the settings shared by the Modbus client and server components and ties the
 * component to the port it sits under. read stores the raw attributes, and phase 1 of check
 * validates them, copies them into params_ for the parsers and attaches to the port. start and
 * stop only switch a flag that stopped reports under mutex_.
 */
#include "devices/modbus/tm_mb_base.h"

#include "channels/tm_port.h"
#include "core/tm_helpers.h"
#include "core/tm_registry.h"
#include "devices/common/tm_port_warnings.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

tm_mb_base::tm_mb_base(tm_ref* parent) : tm_ref_ok(parent) { params_.link = this; }

tm_mb_base::~tm_mb_base() { log_.close(); }

void tm_mb_base::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  mbtp_ = attrs.get_int("mbtp");
  kp_ = attrs.get_int("kp");
  mbb2_ = attrs.get_int("mbb2");
  mbb4_ = attrs.get_int("mbb4");
  mbc4_ = attrs.get_int("mbc4");
  log_mode_ = attrs.get_int("log");
  log_sz_ = attrs.get_int("log_sz");
  log_dd_ = attrs.get_int("log_dd");
}

void tm_mb_base::check(int phase, tm_buff* buff) {
  tm_ref_ok::check(phase, buff);
  if (phase != 1) return;
  check_par_int(mbtp_, 0, 2, "mbtp");
  check_par_int(mbb2_, 0, 1, "mbb2");
  check_par_int(mbb4_, 0, 3, "mbb4");
  check_par_int(mbc4_, 0, 1, "mbc4");
  check_par_int(log_mode_, 0, 2, "log");
  check_par_int(log_sz_, 1, 10000, "log_sz");
  check_par_int(log_dd_, 0, 3, "log_dd");
  // The range checks above come first, so narrowing to one byte loses nothing.
  params_.mbb2 = static_cast<uint8_t>(mbb2_);
  params_.mbb4 = static_cast<uint8_t>(mbb4_);
  params_.mbc4 = static_cast<uint8_t>(mbc4_);
  params_.dump_level = static_cast<uint8_t>(log_dd_);
  params_.address_size = 1;
  params_.link = this;
  if (log_mode_ != 0) {
    // ASCII traffic is not dumped: its frames are text already.
    if (mbtp_ == mb_transport_ascii) params_.dump_level = 0;
    if (component_log_open(log_, var_ok(), log_mode_, log_sz_, buff, 0)) params_.log = &log_;
  }
  tm_port* port = parent() != nullptr ? parent()->as_port() : nullptr;
  // The port is used without a null test from here on, so this check has to precede address_size
  // and attach.
  check_parent_type(port, tm_port::element_name());
  warn_address_size_ignored(*this, port->address_size(), buff);
  check_par_int(kp_, 0, 255, "kp");
  params_.unit = kp_;
  port->attach(this, !is_server(), kp_, this, true);
  // ASCII mode sends each byte as two hexadecimal characters, hence the doubling: an ASCII client
  // asks for two areas of 1120 bytes.
  int32_t area = is_server() ? 280 : 560;
  if (mbtp_ == mb_transport_ascii) area *= 2;
  port->need_work_buffers(area, area);
}

void tm_mb_base::start() {
  {
    xq_mutex_guard g(mutex_);
    // A repeated start leaves here, so the link state of a running component is not reset.
    if (!stopped_) return;
    stopped_ = false;
  }
  // The link state is reset after mutex_ is released: reset_ok takes the thread group's lock,
  // which is never taken under the component mutex.
  reset_ok(false);
}

void tm_mb_base::stop() {
  xq_mutex_guard g(mutex_);
  stopped_ = true;
}

bool tm_mb_base::stopped() {
  xq_mutex_guard g(mutex_);
  return stopped_;
}

xq_log* tm_mb_base::log() { return params_.log; }

void tm_mb_reg::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  sig_name_ = attrs.get_str("sig");
}

std::string tm_mb_reg::display_name() { return sig_name_ + " " + tm_ref::display_name(); }
