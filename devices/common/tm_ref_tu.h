// The command reference (TU) of a device register: one output that a command signal drives, with
// the signal that shows its state. Device classes derive their command registers from it; the
// device turns each command value into the output's new state with transform.
//
// Output types ("otp"): 0 plain, 1 and 2 the "on" and "off" outputs of a two-output command (one
// of each per command signal), 3 switched on by any command, 4 to 6 outputs of a command group
// ("ogr" 1..255: constant on, the value, the inverted value), which react to the command signals
// of every member of their group (types 0 to 3 with a group other than 0). The devices give the
// two output times ("otm", "otb") their meaning.
//
// Threads: read and check run on the loading thread; transform is called by the device's thread
// and touches nothing but the reference's own type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/tm_ref.h"
#include "devices/common/tm_reg_tables.h"

class tm_sig;

class tm_ref_tu : public tm_ref {
public:
  explicit tm_ref_tu(tm_ref* parent);

  // The base attributes, then (element "ref" only) "ocmd", "osig", "otm" and "otb" (seconds,
  // kept as milliseconds truncated), "otp" and "ogr".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The base check, then phase 1: "otp" 0..6; "otm" 1..60000 ms (0..60000 for a plain output),
  // "otb" 0..60000 ms, both kept as nanoseconds afterwards; the feedback signal ("osig" bound as
  // this component's own, or the system signal "_TUTS" when "osig" is empty); for types 0 to 3
  // "ogr" 0..255 and the command signal ("ocmd", not marked used), entered into its group's
  // command set when the group is not 0, and types 1 and 2 into the "on" or "off" table
  // ("refCheckTuON" / "refCheckTuOFF" on the reference already there); for types 4 to 6 no
  // command signal ("refCheckTuCOM" when "ocmd" is set), "ogr" 1..255 and one output per type and
  // group ("refCheckTuGR" on the earlier one). Phase 2: the other output of a two-output command
  // must exist ("refCheckTuOFFno" / "refCheckTuONno"), a group output's group must have members
  // ("refCheckTuGRsig"), and the group of a member must have an output ("refCheckTuGRno").
  //
  // "otp" and "ogr" are range-checked on the whole number given, before they are kept as bytes:
  // "otp" 257 is refused rather than taken for an "on" output.
  void check(int phase, tm_buff* buff) override;

  // The state to drive the output to for a command (command_on: the command value is not 0;
  // any non-zero argument counts as 1): the value itself, its inversion or always 1, by type.
  int transform(int command_on) const;

  const std::string& cmd_name() const { return ocmd_; }
  const std::string& feedback_name() const { return osig_; }
  // The command signal; null for the group outputs (types 4 to 6) and before the check.
  tm_sig* cmd_sig() const { return cmd_; }
  // The feedback signal ("osig" or "_TUTS"); null before the check.
  tm_sig* feedback_sig() const { return feedback_; }
  // The output times: milliseconds after read, nanoseconds after check phase 1.
  int64_t otm() const { return otm_; }
  int64_t otb() const { return otb_; }
  uint8_t otp() const { return otp_; }
  uint8_t ogr() const { return ogr_; }

private:
  enum class transform_kind : uint8_t { identity, inversion, constant_on };

  // A range check of a 64-bit value through check_par_int (the value held inside int's range on
  // the side it lies, so the outcome does not change).
  void check_range64(int64_t value, int min, int max, const char* key);
  std::string sig_text(const char* message_key, const std::string& key) const;
  std::string group_text(const char* message_key) const;

  std::string ocmd_;
  std::string osig_;
  tm_sig* cmd_ = nullptr;
  tm_sig* feedback_ = nullptr;
  int64_t otm_ = 0;
  int64_t otb_ = 0;
  uint8_t otp_ = 0;
  uint8_t ogr_ = 0;
  int otp_given_ = 0;  // the attributes' integers before they are cut to bytes
  int ogr_given_ = 0;
  transform_kind transform_ = transform_kind::identity;
  std::shared_ptr<tm_reg_tables> tables_;
};
