// The IEC 60870-5-104 station (element "iec104"): the station of tm_iec over its own TCP
// channels ("canalTCP" children). Every accepted connection gets one 104 control-layer engine
// (tm_APDU_OK) once the data sets are free for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "iec60870/tm_iec.h"
#include "iec60870/xqtm_apdu.h"

// The engine of one 104 connection: it tells its channel that the connection is gone when it is
// deleted (before the engine releases the data sets).
class tm_APDU_OK : public xqtm_APDU {
public:
  tm_APDU_OK(const iec_asdu_params& asdu_params, const iec_apdu_params& params,
             xqKIT::i_canal* channel);
  ~tm_APDU_OK() override;
  xqKIT::i_canal* channel() const { return channel_; }

private:
  xqKIT::i_canal* channel_;
};

class tm_iec104 : public tm_iec,
                  public i_started,
                  public i_protocol,
                  public xqKIT::xq_buf_parser_factory {
public:
  explicit tm_iec104(tm_ref* parent);
  ~tm_iec104() override;

  static const char* element_name() { return "iec104"; }
  const char* type_name() const override { return element_name(); }
  i_protocol* as_protocol() override { return this; }
  i_started* as_started() override { return this; }

  // The station attributes, then "apdu_act", "apdu_k", "apdu_w", "apdu_t0".."apdu_t3",
  // "log_i", "log_s", "log_u".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the station check, the control-layer ranges, the start-up grace time raised to
  // t1 and t3, the log levels. Phase 2: "Нет каналов" without a channel.
  void check(int phase, tm_buff* buff) override;

  // With an output data set the state shown is whether some client has data transfer started.
  void set_ok(bool ok) override;

  // i_started: validity 0 without notice, then every channel in order with this factory.
  void start() override;
  void stop() override;

  // i_protocol
  void attach_canal(xqKIT::i_canal* canal) override;

  // xq_buf_parser_factory: an engine for a connection of one of the station's channels, or null
  // for another channel or when the data sets stay busy for 20 tries 100 ms apart.
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;
  // The station log while "log" is not 0, else null.
  xqKIT::xq_log* log() override;
  std::string name() override;

  const iec_apdu_params& apdu_params() const { return apdu_; }
  const std::vector<xqKIT::i_canal*>& channels() const { return channels_; }

protected:
  bool default_transfer_on() const override { return act_read_ == -1; }
  // The pause before each try of create_parser (100 ms); tests shorten it.
  virtual void retry_pause();

private:
  iec_apdu_params apdu_;
  std::vector<xqKIT::i_canal*> channels_;
  // The settings as read, until their range check.
  int32_t act_read_ = 0;
  int32_t k_read_ = 0;
  int32_t w_read_ = 0;
  int32_t t_read_[4] = {};
  int32_t log_read_[3] = {};
};
