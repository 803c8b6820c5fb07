// A parameter of measured values ("iecPar") that the controlling role loads into the station of
// its "asduIn": the engine sends it (type 110, 111 or 112) once or periodically. The element is
// the engine's record itself (xqtm_ASDU_par::in_par); its check files the record in the entry of
// its common address in the station's input ASDU table (in_asdu::pars), in check order.
//
// Ownership: the table entry only points at the record, which lives as long as the
// configuration. Threads: read and check on the loading thread; afterwards the engines read the
// record from their channel threads (it no longer changes).
#pragma once

#include <cstdint>
#include <string>

#include "core/tm_ref.h"
#include "iec60870/iec_types.h"

class tm_iecpar : public tm_ref, private xqtm_ASDU_par::in_par {
public:
  explicit tm_iecpar(tm_ref* parent);

  const char* type_name() const override { return "iecPar"; }
  // tm_ref's attributes, then "paraddr", "parval" (stored in single precision), "parper"
  // (seconds), and the bytes "partpi", "parqpm" and "per0" (low eight bits).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the effective container an "asduIn" ("refCheckParentTp") with a data set and a
  // station above it; its common address in the station's input ASDU table, else
  // "Неправильный адрес ASDU" + address; the record appended to that entry's list; then
  // "paraddr" 1 .. the largest object address of the station (reported as "addr"), "parper"
  // -1..86400 and not 0 ("refCheckParIf"), a positive one turned into nanoseconds, "partpi"
  // 110..112 and "per0" 0..2.
  void check(int phase, tm_buff* buff) override;
  // "paraddr" in decimal, a blank, tm_ref's display name.
  std::string display_name() override;

  // The engine's record as configured (the period in ns once checked).
  const xqtm_ASDU_par::in_par& record() const { return *this; }

private:
  int32_t paraddr_read_ = 0;
};
