// The IEC 60870-5-101 station (element "iec101"): the station of tm_iec on a shared "port",
// whose channel it uses through the port's containers. For every connection of the port it
// makes one FT1.2 engine (xqtm_101), refusing at once while the data sets are busy.
#pragma once

#include <cstdint>
#include <string>

#include "iec60870/tm_iec.h"
#include "iec60870/xqtm_101.h"

class tm_iec101 : public tm_iec, public i_started, public xqKIT::xq_buf_parser_factory {
public:
  explicit tm_iec101(tm_ref* parent);
  ~tm_iec101() override;

  static const char* element_name() { return "iec101"; }
  const char* type_name() const override { return element_name(); }
  i_started* as_started() override { return this; }

  // The station attributes, then "m101", "kp", "e5", "bdir", "mbtin", "packrep" (3 when
  // missing), "clsp1", "clsp2", "log_d", "log_c", "log_r".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the station check, the FT1.2 ranges, the parent port (its link-address length
  // is taken over and its frame buffer raised to 265 bytes), "kp" against that length, the
  // attachment to the port, the log levels.
  void check(int phase, tm_buff* buff) override;

  // i_started: validity 0 without notice; the port starts the channel.
  void start() override;
  void stop() override;

  // xq_buf_parser_factory: an FT1.2 engine, or null while a data set is busy.
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;

  const iec_ft12_params& ft12_params() const { return ft12_; }

protected:
  bool default_transfer_on() const override { return true; }

private:
  iec_ft12_params ft12_;
  // The settings as read, until their range check.
  int32_t m101_read_ = 0;
  int32_t e5_read_ = 0;
  int32_t bdir_read_ = 0;
  int32_t packrep_read_ = 3;
  int32_t clsp1_read_ = 0;
  int32_t clsp2_read_ = 0;
  int32_t log_read_[3] = {};
};
