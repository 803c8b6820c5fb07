// What the two block-framed devices on a shared port ("PC6806", "MS1218C") share on their
// configuration side: the keys "kp", "mbtin" and "log_dp", and check phase 1's ranges, the
// parent port, the attachment to it (active, not listening) with the work areas they need and
// the port's log their engines write to.
//
// Threads: read and check run on the loading thread; the kept values are read-only afterwards.
#pragma once

#include <cstdint>

#include "core/tm_ref_ok.h"

namespace xqKIT {
class xq_buf_parser_factory;
class xq_log;
}  // namespace xqKIT
class tm_port;

class tm_block_device : public tm_ref_ok {
 public:
  explicit tm_block_device(tm_ref* parent) : tm_ref_ok(parent) {}

  // The tm_ref_ok attributes, then "kp", "mbtin" and "log_dp".
  void read(xqKIT::xq_xml_attrs& attrs) override;

 protected:
  // Check phase 1, after tm_ref_ok::check: "log_dp" 0..3 and "mbtin" 0..2000, the parent must be
  // a port, "kp" 1..65535; attaches the factory to the port for "kp" (active, not listening) with
  // work areas of at least work_area bytes each and keeps the port's log. The port.
  tm_port* check_on_port(xqKIT::xq_buf_parser_factory* factory, int32_t work_area);

  // The engine's settings these keys give.
  template <class Params>
  void fill_params(Params& params) {
    params.address = kp_;
    params.ok = this;
    params.log = port_log_;
    params.dump_level = log_dp_;
    params.timeout_ms = mbtin_;
  }

  int32_t kp_ = 0;
  int32_t mbtin_ = 0;
  int32_t log_dp_ = 0;
  xqKIT::xq_log* port_log_ = nullptr;  // the port's log (not owned; may be null)
};
