// The elements under an input data set ("iecIn"): "asduIn", one common address of the remote
// station with its polling settings; "objIn", a received information object whose values go
// into a signal; "cmdSend", a command signal whose changes become commands to the remote station.
//
// An "asduIn" is also the engine's polling descriptor of its address (xqtm_ASDU_par::in_asdu):
// a copy of it goes into the station's input ASDU table during the check.
//
// Threads: read and check on the loading thread; afterwards the input data set reads the record
// maps and the command lists from the connection's thread (they no longer change).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "iec60870/iec_types.h"
#include "iec60870/tm_asdu.h"

class tm_asdu_in;

// What the ASDU elements of an input data set ask of it during their checks.
class i_asdu_in_set {
public:
  virtual ~i_asdu_in_set() = default;
  // Files the ASDU under its common address; an address already filed is refused with
  // "Уже есть ASDU с адресом " + address.
  virtual void add_asdu(uint16_t asdu_addr, tm_asdu_in* asdu) = 0;
  // The first part of the names of the records: the station's data-set name and "I".
  virtual std::string name_prefix() = 0;
};

class tm_asdu_in : public tm_asdu, private xqtm_ASDU_par::in_asdu {
public:
  explicit tm_asdu_in(tm_ref* parent);

  tm_asdu_in* as_asdu_in() override { return this; }
  const char* type_name() const override { return "asduIn"; }
  // tm_asdu's attributes, then "in_t100" (minutes, fractions allowed), "in_t101" (minutes,
  // default -2), "in_itm", "per0" and "in_70".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the common part, the address not yet in the station's input ASDU table, the
  // ranges, the table entry, the filing with the data set and "per0". Phase 2: the records are
  // named and registered with the buffer.
  void check(int phase, tm_buff* buff) override;

  // Before an object or command record is filed: unless the station is an IEC 103 one, the
  // address lies in 1 .. the largest address of the station's address length ("refCheckParInt"
  // for "addr"), and neither map holds it yet ("Уже есть объект информации с адресом " +
  // address). Both are raised on this ASDU.
  void register_object_addr(int object_addr);
  // The object addresses of the commands, in the order they were filed.
  const std::vector<int>& command_addrs() const { return command_addrs_; }
  void add_command_addr(int object_addr) { command_addrs_.push_back(object_addr); }

  // The polling settings as the station's table receives them.
  const xqtm_ASDU_par::in_asdu& polling() const { return *this; }

protected:
  // The attributes as read, until their checks (variants adjust them after reading).
  double t100_read_ = 0.0;  // minutes as configured
  int32_t t101_read_ = -2;
  int32_t itm_read_ = 0;
  int32_t per0_read_ = 0;
  int32_t in70_read_ = 0;

private:
  std::vector<int> command_addrs_;
};

// An information object received from the remote station.
class tm_reg_in : public tm_reg {
public:
  explicit tm_reg_in(tm_ref* parent);
  const char* type_name() const override { return "objIn"; }
  // Phase 1: "tpi", the container, "sig" (this element's own, not shared), the container must
  // be an "asduIn", the address and the record.
  void check(int phase, tm_buff* buff) override;
};

// A command signal sent to the remote station.
class tm_tu_out : public tm_tu {
public:
  explicit tm_tu_out(tm_ref* parent);
  const char* type_name() const override { return "cmdSend"; }
  // tm_tu's attributes, then "retsig" and "tutp".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: "tpc", the container, "sig" (may be shared), the container must be an "asduIn",
  // "tutp", the address and the record; with "retsig" the return signal is bound and paired
  // with the command signal in the data set (the first pair of a command signal wins).
  void check(int phase, tm_buff* buff) override;

  const std::string& retsig() const { return retsig_; }
  uint8_t tutp() const { return tutp_; }

private:
  std::string retsig_;
  int32_t tutp_read_ = 0;
  uint8_t tutp_ = 0;
};
