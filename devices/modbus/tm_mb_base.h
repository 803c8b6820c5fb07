// What the Modbus client ("MBclient") and server ("MBsvr") components share: the transport, the
// unit address, the byte orders, the own log and the attachment to the shared "port" they sit
// under, and the engine parameter block they hand to every parser they make.
//
// Threads: read and check run on the loading thread. start and stop run on the signal buffer's
// start and stop, while the buffer holds its start-stop lock; the stopped flag they keep is
// guarded by the component mutex, which the derived components also take around every change of
// their value holders (see tm_mb_master.h). The mutex is a leaf here: start resets the link state
// (reset_ok, the thread group's lock) only after releasing it.
// params() is read by create_parser on transport threads once the check is over (it no longer
// changes then).
#pragma once

#include <cstdint>
#include <string>

#include "core/tm_interfaces.h"
#include "core/tm_ref_ok.h"
#include "devices/modbus/xqtm_mb.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"

class tm_mb_base : public tm_ref_ok, public i_started, public xqKIT::xq_buf_parser_factory {
 public:
  explicit tm_mb_base(tm_ref* parent);
  ~tm_mb_base() override;

  i_started* as_started() override { return this; }

  // The tm_ref_ok attributes, then "mbtp", "kp", "mbb2", "mbb4", "mbc4", "log", "log_sz" and
  // "log_dd" (element "ref" only).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The tm_ref_ok check, then phase 1: the ranges, the own log (no traffic dump with ASCII), the
  // parent "port", the unit address (a port "kpsz" other than 1 is warned about in the server log
  // and one byte used anyway), the attachment to the port (a client as an active child, a server
  // as a passive one; both can listen) and the port's work areas: 560 bytes each for a client,
  // 280 for a server, doubled for ASCII.
  void check(int phase, tm_buff* buff) override;

  // i_started: a stopped component resets its link state to 0 and runs again; stop sets the
  // stopped flag.
  void start() override;
  void stop() override;

  // xq_buf_parser_factory
  xqKIT::xq_log* log() override;
  std::string name() override { return var_ok(); }

  const xqtm_mb_params& params() const { return params_; }
  int transport() const { return mbtp_; }
  bool stopped();

 protected:
  // True for the server element: a passive child with the smaller work areas.
  virtual bool is_server() const { return false; }

  xqtm_mb_params params_;
  xqKIT::xq_log log_;
  // Guards the stopped flag and, in the derived components, every value holder.
  xqKIT::xq_mutex mutex_;
  bool stopped_ = true;

 private:
  int32_t mbtp_ = 0;
  int32_t kp_ = 0;
  int32_t mbb2_ = 0;
  int32_t mbb4_ = 0;
  int32_t mbc4_ = 0;
  int32_t log_mode_ = 0;
  int32_t log_sz_ = 0;
  int32_t log_dd_ = 0;
};

// What a register element of the client and of the server has: the signal it names ("sig").
class tm_mb_reg : public tm_ref {
 public:
  explicit tm_mb_reg(tm_ref* parent) : tm_ref(parent) {}
  // "sig".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The signal name, a blank, then the tm_ref display name.
  std::string display_name() override;
  const std::string& sig_name() const { return sig_name_; }

 protected:
  std::string sig_name_;
};
