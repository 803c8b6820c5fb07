/*
 * Reads the shared settings, checks their ranges and attaches the device to its parent port;
 * derived classes then pass the results to their engine parameters through fill_params.
 */
#include "devices/transducers/tm_block_device.h"

#include "channels/tm_port.h"

using namespace xqKIT;

void tm_block_device::read(xq_xml_attrs& attrs) {
  tm_ref_ok::read(attrs);
  if (!is_ref_element(attrs)) return;
  kp_ = attrs.get_int("kp");
  mbtin_ = attrs.get_int("mbtin");
  log_dp_ = attrs.get_int("log_dp");
}

tm_port* tm_block_device::check_on_port(xq_buf_parser_factory* factory, int32_t work_area) {
  check_par_int(log_dp_, 0, 3, "log_dp");
  check_par_int(mbtin_, 0, 2000, "mbtin");
  tm_ref* parent = require_parent();
  tm_port* port = parent->as_port();
  check_parent_type(port, tm_port::element_name());
  check_par_int(kp_, 1, 65535, "kp");
  port->attach(this, true, kp_, factory, false);
  port->need_work_buffers(work_area, work_area);
  // Must precede fill_params, which copies this pointer into the engine's parameters.
  port_log_ = port->log();
  return port;
}
