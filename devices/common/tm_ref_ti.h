// The measurement references (TI) of device registers: a value that feeds a signal, and the same
// with an absolute dead band. Device classes derive their measurement registers from them; the
// device decides with the dead band whether a new value is worth reporting.
//
// Threads: read and check run on the loading thread; afterwards the fields are only read, by the
// device's thread.
#pragma once

#include <string>

#include "core/tm_ref.h"

class tm_sig;

class tm_ref_ti0 : public tm_ref {
public:
  explicit tm_ref_ti0(tm_ref* parent);

  // The base attributes, then (element "ref" only) "isig" (no other attribute stands in for it).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The base check; phase 1 binds "isig" as this component's own signal (check_sig_own).
  void check(int phase, tm_buff* buff) override;

  const std::string& sig_name() const { return sig_name_; }
  // Null before the check.
  tm_sig* sig() const { return sig_; }

private:
  std::string sig_name_;
  tm_sig* sig_ = nullptr;
};

class tm_ref_ti : public tm_ref_ti0 {
public:
  explicit tm_ref_ti(tm_ref* parent);

  // tm_ref_ti0's attributes, then "iif" as its absolute value.
  void read(xqKIT::xq_xml_attrs& attrs) override;

  // The dead band: a new value is reported only when |new - last reported| is at least this;
  // 0 reports every change.
  double dead_band() const { return iif_; }

private:
  double iif_ = 0.0;
};
