// The IEC 60870-5 station components ("iec104", "iec101", "iec103"): one configured station
// link each. A station fixes the field lengths of the application layer, owns the station log and
// the link layer, and carries at most one input data set and one output data set, which attach
// themselves through i_protocol_iec. For every connection it makes one protocol engine and hands
// it its parameter blocks; the engine reports the link state through the station's xqtm_OK part.
//
// Threads: read, check and the attach operations run on the loading thread; start and stop on
// the signal buffer's start and stop; the parser factories on channel or port threads (they only
// read the parameter blocks); kick on the calculation thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/tm_interfaces.h"
#include "core/tm_ref_ok.h"
#include "foundation/xq_log.h"
#include "iec60870/iec_types.h"

// The application-layer block of a station as the type query as_iec_params hands it out.
class tm_iec_params : public iec_asdu_params {
public:
  // The station log when it is open (the station's "log" is not 0), else null: the data sets
  // write their warnings only there.
  xqKIT::xq_log* open_log() const {
    return log != nullptr && !log->file_name().empty() ? log : nullptr;
  }
};

// What the data sets of a station ask of it.
class i_protocol_iec {
public:
  virtual ~i_protocol_iec() = default;
  // Stores the input data set; a second one fails with "refCheckOne" ("iecIn").
  virtual void attach_in(xqtm_iec_in* in) = 0;
  // Stores the output data set; a second one fails with "refCheckOne" ("iecOut").
  virtual void attach_out(xqtm_iec_out* out) = 0;
  // "_" + the station's "var_ok" name; the data sets append their own letter.
  virtual std::string data_set_name() = 0;
};

class tm_iec : public tm_ref_ok, public i_protocol_iec {
public:
  explicit tm_iec(tm_ref* parent);
  ~tm_iec() override;

  tm_iec_params* as_iec_params() override { return &params_; }
  i_protocol_iec* as_protocol_iec() override { return this; }
  tm_iec* as_iec() override { return this; }

  // The tm_ref_ok attributes, then "asdu_numlen", "asdu_prlen", "asdu_addrlen", "log" and
  // "log_sz" (its leading number, and the days after a word "backup").
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The tm_ref_ok check; phase 1: the field lengths and "log", then with a log its size and
  // the opening of the station log.
  void check(int phase, tm_buff* buff) override;

  // Tracked while an input data set is attached.
  int track_ok(bool ok) override;
  // Unless the buffer stops: every value of the input data set becomes invalid.
  void kick() override;

  void attach_in(xqtm_iec_in* in) override;
  void attach_out(xqtm_iec_out* out) override;
  std::string data_set_name() override;

  const iec_asdu_params& asdu_params() const { return params_; }
  xqKIT::xq_log& station_log() { return log_; }
  int32_t log_size_kb() const { return log_sz_; }
  int32_t log_days() const { return log_days_; }
  uint8_t log_mode() const { return log_mode_; }

protected:
  // Whether attach_out also makes new clients start with data transfer active.
  virtual bool default_transfer_on() const = 0;
  // The lengths as read, until their range check.
  int32_t numlen_read_ = 0;
  int32_t prlen_read_ = 0;
  int32_t addrlen_read_ = 0;
  tm_iec_params params_;

private:
  xqKIT::xq_log log_;
  int32_t log_sz_ = 0;
  int32_t log_days_ = 0;
  int32_t log_read_ = 0;
  uint8_t log_mode_ = 0;
};
