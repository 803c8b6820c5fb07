// The disturbance-record settings of an IEC 60870-5-103 station: "dis103" (record name, nominal
// line frequency, separate disturbance log) inside the station's "asduIn103", with its analogue
// channels "dis103a" (found by channel number) and digital channels "dis103d" (found by
// FUN × 256 + INF). Each element is also the engine's record (xqtm_ASDU_par::t_dis, t_dischA,
// t_dischD); the station hands the t_dis to its engines (i_iec103_dis::dis_settings), which
// read it for the COMTRADE configuration files.
//
// Ownership: every element owns its texts; the channel maps of "dis103" only point at the
// records of its channel elements, which the buffer destroys with the configuration.
// Threads: read and check on the loading thread; the engines read the records afterwards from
// their channel threads (they no longer change).
#pragma once

#include <cstdint>
#include <string>

#include "core/tm_ref.h"
#include "iec60870/iec_types.h"

class tm_dis : public tm_ref, public xqtm_ASDU_par::t_dis {
public:
  explicit tm_dis(tm_ref* parent);

  tm_dis* as_dis() override { return this; }
  const char* type_name() const override { return "dis103"; }
  // tm_ref's attributes, then "dis_nm", "dis_lf" and "dis_log" (the two bytes: low eight bits).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the effective container; "dis_lf" 50 or 60 ("refCheckParIntSet"); "dis_log" 0..1;
  // the container an "asduIn103", its container an "iecIn103" and that one's parent an
  // "iec103" ("refCheckParentTp" on the lower element of each pair); the settings registered
  // with the station ("refCheckOne" for a second "dis103").
  void check(int phase, tm_buff* buff) override;
  // "dis_nm", a blank, tm_ref's display name.
  std::string display_name() override;

  // Channel filing by the channel elements; a taken number or FUN/INF is raised on this
  // element with "Уже есть '" + the channel's type display name + "' с " ...
  void add_analogue(xqtm_ASDU_par::t_dischA* channel, const std::string& channel_type);
  void add_digital(xqtm_ASDU_par::t_dischD* channel, const std::string& channel_type);
};

// An analogue channel: "dis_nn" 1..128, the texts "dis_id", "dis_ph", "dis_cc", "dis_uu" and the
// time skew "dis_skew".
class tm_dischA : public tm_ref, public xqtm_ASDU_par::t_dischA {
public:
  explicit tm_dischA(tm_ref* parent);

  const char* type_name() const override { return "dis103a"; }
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the text lengths, "dis_nn" 1..128, the effective container a "dis103", the
  // channel filed under its number.
  void check(int phase, tm_buff* buff) override;
  // "dis_nn" as "%d ", "dis_id", a blank, tm_ref's display name.
  std::string display_name() override;
};

// A digital channel: "dis_fun" and "dis_inf" (bytes), the texts "dis_id", "dis_ph", "dis_cc".
class tm_dischD : public tm_ref, public xqtm_ASDU_par::t_dischD {
public:
  explicit tm_dischD(tm_ref* parent);

  const char* type_name() const override { return "dis103d"; }
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the text lengths, the effective container a "dis103", the channel filed under
  // FUN × 256 + INF.
  void check(int phase, tm_buff* buff) override;
  // "dis_fun" and "dis_inf" as "%d:%d ", "dis_id", a blank, tm_ref's display name.
  std::string display_name() override;
};
