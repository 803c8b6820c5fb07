// The input data set "iecIn": it turns its station into a controlling station that polls or
// listens to a controlled station.
//
// Received values (xqtm_iec_in::values) become updates of the signals of the "objIn" records; a
// change of the command signal of a "cmdSend" becomes a command to the remote station, handed to
// the engine one at a time through xqtm_iec_in::next_command. The data set is a news subscriber
// of its command signals: their changes wait in its news list until the engine asks. With a
// return signal ("retsig") the command is repeated, one repetition per call, while the return
// signal disagrees; a command is repeated at most max_repeats times for one change of its command
// signal, then left alone (with a warning in the station log) until the command signal changes
// again.
//
// Threads and locks: read and check on the loading thread; start on the buffer's start thread;
// values, take, release and next_command on the connection's thread (one engine at a time, by
// the busy flag under a process-wide lock); invalidate on the calculation thread (the station's
// kick). The object records' current values are guarded by the values lock of the data set; the
// command records and the scan state by the buffer's news lock, taken by next_command, which
// takes the calculation lock inside it only to compare a command signal with its return signal.
// The signal engine is called with none of them held.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/xq_mutex.h"
#include "iec60870/iec_types.h"
#include "iec60870/tm_asdu_in.h"
#include "signals/tm_component.h"

// Value modes of a command record ("tutp").
namespace iec_tutp {
constexpr uint8_t value = 0;     // the signal's value
constexpr uint8_t non_zero = 1;  // only non-zero values
constexpr uint8_t zero_as_one = 2;  // only zero values, sent as 1
constexpr uint8_t always_one = 3;
constexpr uint8_t always_zero = 4;
}  // namespace iec_tutp

class i_protocol_iec;

// The value a command of the value mode sends for a command-signal value; false: the mode sends
// nothing for it.
bool iec_tutp_value(uint8_t mode, double value, double& sent);

class tm_iec_in : public tm_ref, public i_asdu_in_set, public xqtm_iec_in, public i_started {
public:
  // Repetitions of one command for one change of its command signal while its return signal
  // disagrees.
  static constexpr uint8_t max_repeats = 3;

  // One command of a command signal (the value of the command multimap).
  struct cmd_entry {
    int addr = 0;
    tm_aperture* record = nullptr;
    uint16_t asdu = 0;
    uint8_t repeats = 0;  // repetitions since the last change of the command signal
    uint8_t sent = 0;     // served for the news item at the front
    uint8_t given_up = 0; // repetitions exhausted, warning written
  };

  explicit tm_iec_in(tm_ref* parent);
  ~tm_iec_in() override;

  i_asdu_in_set* as_asdu_in_set() override { return this; }
  i_started* as_started() override { return this; }
  tm_iec_in* as_iec_in() override { return this; }
  const char* type_name() const override { return "iecIn"; }

  // tm_ref's attributes, then "in_t103", "zonet", "dayl" and "tret" (ms, default 1000).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: under an IEC station, attached to it as its input data set, the station's clock
  // settings; "tret" for the element "iecIn". Phase 2: at least one "asduIn"; the subscription to
  // the command signals.
  void check(int phase, tm_buff* buff) override;

  // i_asdu_in_set
  void add_asdu(uint16_t asdu_addr, tm_asdu_in* asdu) override;
  std::string name_prefix() override;

  // xqtm_iec_in
  void values(int kind, uint16_t asdu, iec_value_list& items) override;
  bool take() override;
  void release() override;
  int next_command(iec_cmd_item& cmd) override;
  void invalidate() override;

  // i_started: pending changes of the command signals are dropped, the command pause starts.
  void start() override;
  void stop() override {}

  // Pairs the command signal with its return signal unless it has one already.
  void add_return_pair(tm_sig* command, tm_sig* ret);

  // For the tests and the web view: the tables as the checks left them.
  const std::map<uint16_t, tm_asdu_in*>& asdus() const { return asdus_; }
  const std::multimap<tm_sig*, cmd_entry>& commands() const { return cmds_; }
  const std::map<tm_sig*, tm_sig*>& return_pairs() const { return rets_; }
  int64_t tret_ns() const { return tret_; }

private:
  // The news subscriber identity of the data set.
  const void* sub() const { return static_cast<const void*>(this); }
  // The command for the record with the value; the time tag is now.
  void fill_command(const cmd_entry& e, double value, iec_cmd_item& cmd);
  // The walk of the news list; 1 when a command was filled, 0 when an item was refused, -1 when
  // no command item waits. The caller holds the news lock.
  int serve_news(iec_cmd_item& cmd, tm_dig_list& digs);
  // The scan of the return signals; the caller holds the news lock. A pair that gives up
  // leaves its log line in warning.
  bool scan_returns(iec_cmd_item& cmd, tm_dig_list& digs, std::string& warning);

  std::map<uint16_t, tm_asdu_in*> asdus_;
  tm_buff* buff_ = nullptr;
  tm_iec_params* params_ = nullptr;
  i_protocol_iec* station_ = nullptr;
  std::multimap<tm_sig*, cmd_entry> cmds_;
  std::map<tm_sig*, tm_sig*> rets_;
  std::map<tm_sig*, tm_sig*>::iterator scan_pos_;
  int64_t last_ = 0;  // monotonic ns of the last command or scan start
  int64_t tret_ = 1000;
  uint8_t busy_ = 0;

  int32_t t103_read_ = 0;
  int32_t zonet_read_ = 0;
  int32_t dayl_read_ = 0;
  int32_t tret_read_ = 1000;
  xqKIT::xq_mutex values_lock_;
};
