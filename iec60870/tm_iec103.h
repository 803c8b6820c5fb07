// The IEC 60870-5-103 station (element "iec103"): an iec101 station with the field lengths of
// that companion standard (one-byte common address and cause, two-byte object address) that
// hands itself to its engines as their disturbance interface, which selects the 103 variant.
// The disturbance-record settings of its "dis103" element register with it.
#pragma once

#include <string>

#include "iec60870/tm_iec101.h"

// Whether an "iec103" station runs (set by its start, cleared by its stop): the server then keeps
// the disturbance folder's cleaner. Any thread may ask.
bool iec103_station_active();
void iec103_station_active_set(bool on);

class tm_iec103 : public tm_iec101, public xqtm_ASDU_par::i_iec103_dis {
public:
  explicit tm_iec103(tm_ref* parent);
  ~tm_iec103() override;

  static const char* element_name() { return "iec103"; }
  const char* type_name() const override { return element_name(); }
  tm_iec103* as_iec103() override { return this; }

  // The iec101 reader, then the lengths are 1, 1 and 2 whatever was read.
  void read(xqKIT::xq_xml_attrs& attrs) override;

  // i_started: as iec101, and the process-wide flag iec103_station_active is set / cleared.
  void start() override;
  void stop() override;

  // ---- The disturbance interface ------------------------------------------------------------
  // The disturbance folder ("dis" under the database folder, created when missing).
  std::string dis_folder() override;
  // One pass of the server's disturbance-folder cleaner, reached through the process-wide
  // holder of foundation/tm_dir_cleaner.h (nothing without one).
  void dis_clean() override;
  // The registered disturbance settings, or null.
  xqtm_ASDU_par::t_dis* dis_settings() const override { return dis_; }
  // Registration by the "dis103" element; a second one fails with "refCheckOne" ("dis103").
  void register_dis(xqtm_ASDU_par::t_dis* dis);

private:
  xqtm_ASDU_par::t_dis* dis_ = nullptr;
};
