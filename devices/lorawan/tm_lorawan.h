// The LoRaWAN end-device modem component (element "LoRaWANen") and its parameters
// ("LoRaWANenPAR"). The component sits under a shared "port" as an active protocol that cannot
// listen; it is the port's parser factory and the parser itself (lw_link): the modem asks, the
// component answers with frames packed from the values of its parameters' signals. Each
// parameter names a signal, its identifier in the payload and whether its value goes out on
// change (the four event queues of the link) or once per period (the periodic table).
//
// Threads and locks: read and check run on the loading thread. The component thread (started
// by start, in the signal buffer's component thread group) takes the news of the parameters'
// signals and, under the link mutex (lw_link::mutex()), stores each value as the parameter's
// last value and queues it; it reads the stop flag under the same mutex. The channel thread
// runs the parser: create_parser, process (which collects frames under the mutex and hands the
// sent values to the buffer after releasing it) and stopped. start and stop run on the buffer's
// start and stop and take only the mutex. No buffer lock is taken while the mutex is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/tm_ref_ok.h"
#include "devices/lorawan/lw_link.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log.h"
#include "signals/tm_component.h"
#include "signals/tm_sig.h"

class tm_LoRaWANen;

// One value sent to the modem: its signal, identifier, time flag, period and start flag. The
// dig's current value is the last value seen for the signal, its published value the last sent.
class tm_LoRaWANen_par : public tm_ref {
 public:
  explicit tm_LoRaWANen_par(tm_ref* parent) : tm_ref(parent) {}
  static const char* element_name() { return "LoRaWANenPAR"; }
  const char* type_name() const override { return element_name(); }

  // "sig", then "lwparid", "lwpartm", "lwper", "atstart" (integers, 0 when missing).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the signal, the component above (folders are transparent), "lwparid" by the
  // signal's kind and the component's identifier size, "lwper" 0..10080, then the component
  // registers the parameter (its uniqueness errors are raised on the component).
  void check(int phase, tm_buff* buff) override;

  tm_sig* sig() const { return sig_; }
  tm_lorawan::lw_param& link_param() { return param_; }
  tm_dig& dig() { return dig_; }
  int32_t lwparid() const { return lwparid_; }

 private:
  std::string sig_name_;
  int32_t lwparid_ = 0;
  int32_t lwpartm_ = 0;
  int32_t lwper_ = 0;
  int32_t atstart_ = 0;
  tm_sig* sig_ = nullptr;
  tm_dig dig_;
  tm_lorawan::lw_param param_;
};

class tm_LoRaWANen : public tm_ref_ok,
                     public i_started,
                     public xqKIT::xq_buf_parser_factory,
                     private tm_lorawan::lw_owner,
                     public tm_lorawan::lw_link {
 public:
  explicit tm_LoRaWANen(tm_ref* parent);
  ~tm_LoRaWANen() override;

  static const char* element_name() { return "LoRaWANen"; }
  const char* type_name() const override { return element_name(); }
  tm_LoRaWANen* as_LoRaWANen() override { return this; }
  i_started* as_started() override { return this; }

  // The tm_ref_ok attributes, then "TZ", "lwsrcid", "lwparidsz", "lwpllen" (32 when missing),
  // "workper" (the text times 1000, kept as microseconds: the pause is "workper" milliseconds),
  // "startpause", "log", "log_sz", "log_dd".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the ranges ("TZ" a whole number -12..14 when given, "lwpllen" 32..250, "workper"
  // 1..1000 ms, "startpause" 0..600, "log" 0..2, "log_sz" 1..10000, "log_dd" 0..3), the own
  // log, the parent "port" (attached as an active protocol that cannot listen), the news list
  // and the payload layout. Phase 2: "Parameters must to add" without parameters; the identifier sets
  // are emptied.
  void check(int phase, tm_buff* buff) override;

  // i_started: start runs the thread when it is not running; stop sets the stop flag (the
  // thread ends within 100 ms).
  void start() override;
  void stop() override;

  // xq_buf_parser_factory: the parser state starts anew and the component itself is the parser.
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;
  xqKIT::xq_log* log() override { return log_on_ ? &log_ : nullptr; }
  std::string name() override { return "LoRaWAN"; }

  // From a parameter's check: the uniqueness rules, then the parameter joins the list, the
  // signal map, the dig registry and the news links.
  void add_param(tm_LoRaWANen_par* par, tm_buff* buff);

  int id_size() const { return lwparidsz_ != 0 ? 2 : 1; }
  size_t param_count() const { return params_.size(); }
  // The pause between the thread's rounds in microseconds ("workper" x 1000).
  uint64_t pause_us() const { return workper_us_; }
  // Whether the thread is to run (under the mutex).
  bool running();

 private:
  static void* thread_entry(void* self);
  void thread_body();
  void log_line(const std::string& text);

  // lw_owner
  void lw_sent(const std::vector<tm_lorawan::lw_entry>& entries) override;
  void lw_set_ok(bool ok) override;

  std::string tz_;
  std::string lwsrcid_;
  int32_t lwparidsz_ = 0;
  int32_t lwpllen_ = 32;
  double workper_s_ = 0.0;
  uint64_t workper_us_ = 0;  // the pause between rounds, microseconds
  int32_t startpause_ = 0;
  int32_t log_mode_ = 0;
  int32_t log_sz_ = 0;
  int32_t log_dd_ = 0;

  xqKIT::xq_log log_;
  bool log_on_ = false;

  std::vector<tm_LoRaWANen_par*> params_;          // configuration order; owned by the tree
  std::vector<tm_lorawan::lw_param*> link_params_;  // the same, as the link sees them
  std::map<tm_sig*, tm_LoRaWANen_par*> by_sig_;
  std::set<int32_t> ids_discrete_;     // while checking
  std::set<int32_t> ids_measurement_;  // while checking
  uint8_t stop_flag_ = 1;              // under mutex()
};
