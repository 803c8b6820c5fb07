/*
 * Runs a channel's line over a serial port. Attributes are read into one parameter block, check
 * phase 1 validates them and creates the transport, and start() completes the block with the
 * factory and the optional blocker before handing it over. A restart goes straight to the
 * transport, which is how a bridge session takes and returns the port.
 */
#include "channels/tm_com.h"

#include "signals/tm_buff.h"
#include "core/tm_registry.h"

using namespace xqKIT;

namespace {
const component_registration register_com(tm_com::element_name(), &tm_make_component<tm_com>);
}  // namespace

tm_com::tm_com(tm_ref* parent) : tm_canal(parent) {}

tm_com::~tm_com() {
  if (transport_) transport_->stop();
}

void tm_com::read(xq_xml_attrs& attrs) {
  tm_canal::read(attrs);
  if (!is_ref_element(attrs)) return;
  params_.device = attrs.get_str("cfn");
  params_.speed = attrs.get_int("cbod");
  params_.data_bits = attrs.get_int("cbit");
  params_.parity = attrs.get_int("cpar");
  params_.stop_bits = attrs.get_int("cstop");
  params_.rts = attrs.get_int("crts") != 0 ? 1 : 0;
  params_.dtr = attrs.get_int("cdtr") != 0 ? 1 : 0;
  params_.dump_level = attrs.get_int("log_to");
  params_.start_pause = attrs.get_int("startpause");
  params_.quiet_count = attrs.get_int("hush");
}

void tm_com::check(int phase, tm_buff* buff) {
  tm_canal::check(phase, buff);
  if (phase != 1) return;
  check_par_set(params_.device, "cfn");
  check_par_int(params_.speed, 10, 10000000, "cbod");
  check_par_int(params_.data_bits, 5, 8, "cbit");
  check_par_int(params_.parity, 0, 4, "cpar");
  check_par_int(params_.stop_bits, 0, 2, "cstop");
  check_par_int(params_.dump_level, 0, 3, "log_to");
  params_.channel = this;
  tm_reset_owned(transport_, new xq_com(buff->thread_group()));
  check_par_int(params_.start_pause, 0, 600, "startpause");
  check_par_int(params_.quiet_count, 0, 60, "hush");
}

void tm_com::restart_link() {
  if (transport_) transport_->restart();
}

void tm_com::start(xq_buf_parser_factory* factory) {
  reset_ok(false);
  // This has to precede the transport's start: it yields the factory the port will use, which is
  // the channel itself when a bridge is attached.
  params_.factory = start_bridge(factory);
  // The stored parameter itself is overwritten and start() does not reload the attribute, so a
  // later start with the flag set still finds 0.
  if (buff() == nullptr || buff()->start_pause == 0) params_.start_pause = 0;
  if (has_varlock()) params_.blocker = this;
  if (transport_) transport_->start(params_);
}

void tm_com::stop() {
  // The reverse of start(), where the bridge comes up before the line.
  if (transport_) transport_->stop();
  stop_bridge();
}
