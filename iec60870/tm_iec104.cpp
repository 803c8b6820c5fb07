/*
 * Runs a 104 station over the channels attached to it. At start it hands itself to each channel as
 * the factory, and create_parser then builds the engine for a connection after waiting a bounded
 * time for the data sets. The engine's destructor clears the connected mark that create_parser
 * sets on the channel. Channels are held as plain pointers and not deleted here, and they have to
 * be attached before start to be started.
 */
#include "iec60870/tm_iec104.h"

#include <algorithm>

#include "core/tm_registry.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {
const component_registration register_iec104(tm_iec104::element_name(),
                                             &tm_make_component<tm_iec104>);
const protocol_name_registration module_iec104("iec104");

const char* const t_keys[4] = {"apdu_t0", "apdu_t1", "apdu_t2", "apdu_t3"};
const char* const log_keys[3] = {"log_i", "log_s", "log_u"};
}  // namespace

tm_APDU_OK::tm_APDU_OK(const iec_asdu_params& asdu_params, const iec_apdu_params& params,
                       i_canal* channel)
    : xqtm_APDU(asdu_params, params), channel_(channel) {}

tm_APDU_OK::~tm_APDU_OK() {
  if (channel_ != nullptr) channel_->set_connected(false);
}

tm_iec104::tm_iec104(tm_ref* parent) : tm_iec(parent) { apdu_.ok = this; }

tm_iec104::~tm_iec104() = default;

void tm_iec104::read(xq_xml_attrs& attrs) {
  tm_iec::read(attrs);
  if (!is_ref_element(attrs)) return;
  act_read_ = attrs.get_int("apdu_act");
  k_read_ = attrs.get_int("apdu_k");
  w_read_ = attrs.get_int("apdu_w");
  for (int i = 0; i < 4; ++i) t_read_[i] = attrs.get_int(t_keys[i]);
  for (int i = 0; i < 3; ++i) log_read_[i] = attrs.get_int(log_keys[i]);
  // A plain cast would turn 255 into -1, which is a valid mode. A number that does not fit becomes
  // 0 instead, and check refuses act_read_ in phase 1.
  apdu_.mode = static_cast<int8_t>(act_read_ < -128 || act_read_ > 127 ? 0 : act_read_);
  apdu_.k = static_cast<uint16_t>(k_read_);
  apdu_.w = static_cast<uint16_t>(w_read_);
  apdu_.t0 = t_read_[0];
  apdu_.t1 = t_read_[1];
  apdu_.t2 = t_read_[2];
  apdu_.t3 = t_read_[3];
  apdu_.log_i = static_cast<uint8_t>(log_read_[0]);
  apdu_.log_s = static_cast<uint8_t>(log_read_[1]);
  apdu_.log_u = static_cast<uint8_t>(log_read_[2]);
}

void tm_iec104::check(int phase, tm_buff* buff) {
  tm_iec::check(phase, buff);
  if (phase == 1) {
    check_par_int(act_read_, -1, 1, "apdu_act");
    check_par_int(k_read_, 1, 32767, "apdu_k");
    check_par_int(w_read_, 1, 32767, "apdu_w");
    for (int i = 0; i < 4; ++i) check_par_int(t_read_[i], 1, 255, t_keys[i]);
    // The signal engine waits at start-up at least as long as a connection needs to be seen
    // alive or dead.
    buff->raise_grace_time(t_read_[1]);
    buff->raise_grace_time(t_read_[3]);
    for (int i = 0; i < 3; ++i) check_par_int(log_read_[i], 0, 3, log_keys[i]);
  } else if (phase == 2) {
    if (channels_.empty()) raise_error_text("Нет каналов");
  }
}

void tm_iec104::set_ok(bool ok) {
  // The reported state is replaced, not combined: when one client's link drops while another still
  // transfers, the station stays valid. Without an output data set ok passes through unchanged.
  if (params_.out != nullptr) ok = params_.out->any_transfer();
  tm_iec::set_ok(ok);
}

void tm_iec104::start() {
  // The reset comes first, since a channel may bring up a connection as soon as it starts, and a
  // later reset would wipe the state that connection reported.
  reset_ok(false);
  for (i_canal* channel : channels_) channel->start(this);
}

void tm_iec104::stop() {
  for (i_canal* channel : channels_) channel->stop();
}

void tm_iec104::attach_canal(i_canal* canal) { channels_.push_back(canal); }

void tm_iec104::retry_pause() { xq_sleep_ms(100); }

xq_buf_parser* tm_iec104::create_parser(i_canal* channel, const std::string& peer) {
  if (std::find(channels_.begin(), channels_.end(), channel) == channels_.end()) return nullptr;
  // The channel already counts as connected during the wait, so the failure path below has to take
  // the mark back.
  channel->set_connected(true);
  bool ready = false;
  // The pause comes before the first try too, which gives an engine that is just ending time to
  // release the data sets. 20 rounds of 100 ms hold the calling thread for about 2 s at most.
  for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
    retry_pause();
    // A failed take leaves nothing to give back, so the round ends without a release.
    if (params_.in != nullptr && !params_.in->take()) continue;
    if (params_.out != nullptr && !params_.out->client_connect(peer)) {
      // The input data set taken in this round is given back for the next one.
      if (params_.in != nullptr) params_.in->release();
      continue;
    }
    ready = true;
  }
  if (!ready) {
    channel->set_connected(false);
    return nullptr;
  }
  // Several connections may be made at once: each engine gets its client name through a copy
  // of the block, the station's own block is only read here.
  iec_asdu_params block = params_;
  if (params_.out != nullptr) block.client = peer;
  return new tm_APDU_OK(block, apdu_, channel);
}

xq_log* tm_iec104::log() { return log_mode() != 0 ? &station_log() : nullptr; }

std::string tm_iec104::name() { return var_ok(); }
