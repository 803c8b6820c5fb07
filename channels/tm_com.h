// The serial channel (element "canalSerial"): a serial line of a protocol (tm_canal.h) run by
// the serial transport of the house library (xq_serial.h), with its speed, character format,
// modem lines, traffic dump, start pause and quiet phase from the attributes.
//
// Threads: read and check on the loading thread; start and stop from the owning protocol;
// set_connected, is_locked and the factory operations from the port thread. The transport is
// owned; its thread joins the signal buffer's component thread group, which the buffer waits
// for before the channel is destroyed.
#pragma once

#include "channels/tm_canal.h"
#include "foundation/xq_ptr.h"
#include "foundation/xq_serial.h"

class tm_com : public tm_canal {
public:
  explicit tm_com(tm_ref* parent);
  // Stops and deletes the transport.
  ~tm_com() override;

  static const char* element_name() { return "canalSerial"; }
  const char* type_name() const override { return element_name(); }
  tm_com* as_com() override { return this; }

  // The tm_canal attributes, then "cfn", "cbod", "cbit", "cpar", "cstop", "crts", "cdtr",
  // "log_to", "startpause", "hush".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // tm_canal's check; phase 1: "cfn" required; "cbod" 10..10000000, "cbit" 5..8, "cpar" 0..4,
  // "cstop" 0..2, "log_to" 0..3; the transport; "startpause" 0..600, "hush" 0..60.
  void check(int phase, tm_buff* buff) override;

  // The transport's restart: the port is closed and opened again.
  void restart_link() override;

  // i_canal: reset the validity without notice, start the bridge when attached, start the
  // transport. When the buffer's start-pause flag is clear the start pause becomes 0 for good.
  void start(xqKIT::xq_buf_parser_factory* factory) override;
  // The transport stops, then the bridge.
  void stop() override;
  // "cbod".
  int bit_rate() override { return params_.speed; }

  const xqKIT::xq_com_params& params() const { return params_; }

private:
  xqKIT::xq_com_params params_;
  xqKIT::xq_ptr<xqKIT::xq_com> transport_;
};
