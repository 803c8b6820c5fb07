// The elements under an output data set ("iecOut"): "asduOut", one served common address with
// its transmission settings; "objOut", an information object whose signal is sent; "cmdRecv", a
// command object through which a control centre writes into a signal.
//
// An "asduOut" is also the engine's descriptor of the address (xqtm_ASDU_par::out_asdu): a copy
// of it goes into the station's output ASDU table, and the engine hands its identity back when
// it asks for the cyclic data of that one ASDU.
//
// Threads: read and check on the loading thread; afterwards the output data set reads the
// settings and the record maps from its own thread and the connections' threads (they no
// longer change).
#pragma once

#include <cstdint>
#include <string>

#include "iec60870/iec_types.h"
#include "iec60870/tm_asdu.h"

class tm_asdu_out;

// What the children of an output data set ask of it during their checks.
class i_asdu_out_set {
public:
  virtual ~i_asdu_out_set() = default;
  // Files the ASDU under its common address (several may share one).
  virtual void add_asdu(uint16_t asdu_addr, tm_asdu_out* asdu) = 0;
  // Before an object or command record is filed: the object address must fit the station's
  // address length ("refCheckParInt" for "addr") and must not be taken yet by any ASDU of that
  // common address.
  virtual void add_object(uint16_t asdu_addr, int object_addr) = 0;
  // The first part of the names of the records: the station's data-set name and "O".
  virtual std::string name_prefix() = 0;
};

class tm_asdu_out : public tm_asdu, public xqtm_ASDU_par::out_asdu {
public:
  explicit tm_asdu_out(tm_ref* parent);

  tm_asdu_out* as_asdu_out() override { return this; }
  const char* type_name() const override { return "asduOut"; }
  // tm_asdu's attributes, then "cycl", "sq", "spor", "wsend" and "cyclt".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the common part, the entry in the station's output ASDU table, the ranges and the
  // filing with the data set. Phase 2: the records are named and registered with the buffer.
  void check(int phase, tm_buff* buff) override;

  // 0: no spontaneous transmission; 1 without, 2 with time tag.
  uint8_t spor() const { return spor_; }
  // Which changes are kept for absent clients: 0 none, 1 single (and double) points, 2 all.
  uint8_t wsend() const { return wsend_; }
  uint8_t sq() const { return sq_; }
  uint8_t cyclt() const { return cyclt_; }
  // The identity the engine hands back for this ASDU.
  const void* identity_key() const { return static_cast<const void*>(this); }

private:
  int32_t cycl_read_ = 0;
  int32_t sq_read_ = 0;
  int32_t spor_read_ = 0;
  int32_t wsend_read_ = 0;
  int32_t cyclt_read_ = 0;
  uint8_t sq_ = 0;
  uint8_t spor_ = 0;
  uint8_t wsend_ = 0;
  uint8_t cyclt_ = 0;
};

// An information object of an output ASDU.
class tm_reg_out : public tm_reg {
public:
  explicit tm_reg_out(tm_ref* parent);
  const char* type_name() const override { return "objOut"; }
  // Phase 1: "tpi", the container, "sig" (shared signals allowed), the address and the record.
  void check(int phase, tm_buff* buff) override;
};

// A command object of an output ASDU: received commands are written into its signal.
class tm_tu_in : public tm_tu {
public:
  explicit tm_tu_in(tm_ref* parent);
  const char* type_name() const override { return "cmdRecv"; }
  // Phase 1: "tpc", the container, "sig" (own, not a system signal), the address and the record.
  void check(int phase, tm_buff* buff) override;
};
