// The input data set of an IEC 60870-5-103 station and its elements: "iecIn103" and "asduIn103"
// are the data set and the polled common address of "iecIn" and "asduIn"; "objIn103" is a
// received object and "cmdSend103" a command, both addressed by function type (FUN) and
// information number (INF) instead of an information object address.
//
// The records of "objIn103" and "cmdSend103" go into the object and command maps of their ASDU
// element under the packed 103 address of iec103_addr (FUN × 65536 + INF × 256 + third byte):
// the third byte is the measurand index MEA for object kinds 3 and 4, 0 for kinds 1 and 2, and
// 255 for commands. The engine hands received values and takes commands with the same packing,
// and with the 103 kinds (1 double-point message, 2 float measurand, 3 and 4 measurands I and
// II) as the record kinds, so the data set of "iecIn" matches and stores them unchanged.
//
// Threads: as the classes they derive from (read and check on the loading thread).
#pragma once

#include <cstdint>
#include <string>

#include "iec60870/tm_asdu_in.h"
#include "iec60870/tm_iec_in.h"

class tm_iec103_in : public tm_iec_in {
public:
  explicit tm_iec103_in(tm_ref* parent);

  tm_iec103_in* as_iec103_in() override { return this; }
  // "tret" is read, but neither tested nor converted for this element.
  const char* type_name() const override { return "iecIn103"; }
};

class tm_asdu103_in : public tm_asdu_in {
public:
  explicit tm_asdu103_in(tm_ref* parent);

  tm_asdu103_in* as_asdu103_in() override { return this; }
  const char* type_name() const override { return "asduIn103"; }
  // The "asduIn" reader; "in_70" is then always 1 (a 103 device is polled only after its
  // initialisation).
  void read(xqKIT::xq_xml_attrs& attrs) override;
};

// The FUN and INF keys "objIn103" and "cmdSend103" share: read, packed, checked and shown the
// same way by both.
class tm_fun_inf103 {
public:
  // "fun103" and "inf103" of the element.
  void read(xqKIT::xq_xml_attrs& attrs);
  // The packed address with the given third byte (iec103_addr).
  uint32_t packed(int32_t third) const;
  // Phase 1 of the element: "refCheckParInt" 0..255 for "fun103", "inf103" or "mea103" (the
  // value mea) when the packed address addr carries its flag bit.
  void check(tm_ref& element, uint32_t addr, int32_t mea) const;
  // FUN and INF as "%d %d ".
  std::string prefix() const;

private:
  int32_t fun_ = 0;
  int32_t inf_ = 0;
};

// A received 103 object: "tpi103" 1..4 is its kind, "fun103", "inf103" and (kinds 3 and 4)
// "mea103" its address.
class tm_reg103_in : public tm_reg_in {
public:
  explicit tm_reg103_in(tm_ref* parent);

  const char* type_name() const override { return "objIn103"; }
  // The "objIn" reader, then the kind from "tpi103" and the packed address.
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the "objIn" check (no "tpi" test; no address range on an iec103 station), then
  // "tpi103" 1..4, and the FUN/INF/MEA check of tm_fun_inf103.
  void check(int phase, tm_buff* buff) override;
  // The FUN/INF prefix, MEA as "%d " for kinds 3 and above, then tm_ref's display name.
  std::string display_name() override;

private:
  tm_fun_inf103 fun_inf_;
  int32_t mea_read_ = 0;
};

// A 103 command: always a double command ("tpc" 2) at FUN × 65536 + INF × 256 + 255, without
// select, time tag, value mode or return signal.
class tm_tu103_out : public tm_tu_out {
public:
  explicit tm_tu103_out(tm_ref* parent);

  const char* type_name() const override { return "cmdSend103"; }
  // tm_ref's reader, "sig", "fun103" and "inf103" only.
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the "cmdSend" check, then the FUN and INF flag bits as for "objIn103".
  void check(int phase, tm_buff* buff) override;
  // The FUN/INF prefix, then tm_ref's display name.
  std::string display_name() override;

private:
  tm_fun_inf103 fun_inf_;
};
