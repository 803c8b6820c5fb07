// Automation: commands the server issues by itself when signals change. An "automate" element
// (tm_auto_calc) owns "automateCmd" children (tm_auto_cmd); each child says: when trigger
// signal "sig" changes (optionally only to a non-zero or only to a zero value), send a value to
// command signal "cmdsig", at once or after "cmdto" ms. The automate subscribes to every
// trigger, runs one thread that takes its news, keeps the delayed commands in a time-ordered
// queue, limits how many commands each command signal receives per second, and hands the
// commands to the signal buffer's input queue like any component does; whatever subscribes to
// the command signal carries the command out.
//
// Ownership: the signal buffer owns both kinds of component; the automate names its commands
// and signals without owning them. The pending queue and the per-second counts belong to the
// automate's thread (or, while it does not run, to the caller of prepare_passes / pass).
//
// Threads and locks: read and check run on the loading thread; the command table is read-only
// afterwards. start and stop run on the engine's start and stop; the stopped flag is guarded
// by the automate's own stop lock, which is never held while another lock is taken except for
// the thread group's internal lock of xq_thread_registry::start. The thread takes the buffer's
// news, calculation and input locks one at a time (never nested), and the thread group's lock
// through the validity operations of tm_ref_ok.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "core/tm_interfaces.h"
#include "core/tm_ref.h"
#include "core/tm_ref_ok.h"
#include "signals/tm_sig.h"
#include "foundation/xq_log.h"
#include "foundation/xq_log_filter.h"
#include "foundation/xq_mutex.h"

class tm_auto_calc;

// Element "automateCmd": one command rule of its parent automate.
class tm_auto_cmd : public tm_ref {
public:
  // Bit of the component flags: "cmdvl" holds a value (else the trigger's new value is sent).
  static constexpr uint32_t flag_fixed_value = 0x2;

  // "cmdtu" filters.
  static constexpr uint8_t on_every_update = 0;
  static constexpr uint8_t on_nonzero = 1;
  static constexpr uint8_t on_zero = 2;

  explicit tm_auto_cmd(tm_ref* parent);
  static const char* element_name() { return "automateCmd"; }

  // "sig", "cmdsig", "cmdto", "cmdtu", "cmdinc", "cmdvl" (absent or empty: no fixed value).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: both signals must exist ("refCheckSig" / "refCheckSigNo"), "cmdto" 0 .. 60000,
  // "cmdtu" 0 .. 2, the container must be an "automate" ("refCheckParentTp"); then the rule
  // is registered with the automate, which is subscribed to the trigger. Raises
  // xq_exception_ref_init.
  void check(int phase, tm_buff* buff) override;
  const char* type_name() const override { return element_name(); }

  // Whether an update of the trigger to value makes a command ("cmdtu").
  bool accepts(double value) const;
  // The value to send for a trigger update: "cmdvl" when set, else the update's value. Adding
  // the command signal's current value ("cmdinc") is the caller's part (it needs the lock).
  double command_value(double update_value) const;

  const std::string& trigger_name() const { return sig_name_; }
  const std::string& command_name() const { return cmdsig_name_; }
  tm_sig* trigger() const { return trigger_; }
  tm_sig* command_sig() const { return command_; }
  bool has_fixed_value() const { return (flags() & flag_fixed_value) != 0; }
  double fixed_value() const { return value_; }
  int64_t delay_ns() const { return delay_ns_; }
  int32_t delay_ms() const { return static_cast<int32_t>(delay_ns_ / 1000000); }
  uint8_t filter() const { return cmdtu_; }
  bool adds_current() const { return cmdinc_ != 0; }

private:
  std::string sig_name_;
  std::string cmdsig_name_;
  tm_sig* trigger_ = nullptr;
  tm_sig* command_ = nullptr;
  double value_ = 0.0;
  int64_t delay_ns_ = 0;
  // As read, so that the range checks see what was configured and not a value cut to a byte.
  int32_t cmdto_read_ = 0;
  int32_t cmdtu_read_ = 0;
  uint8_t cmdtu_ = 0;
  uint8_t cmdinc_ = 0;
};

// Element "automate": the thread that turns trigger news into commands.
class tm_auto_calc : public tm_ref_ok, public i_started {
public:
  explicit tm_auto_calc(tm_ref* parent);
  ~tm_auto_calc() override;
  static const char* element_name() { return "automate"; }

  // The tm_ref_ok attributes, then "workper" (ms, kept in microseconds), "autmax",
  // "startpause", "log", "log_sz".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  tm_auto_calc* as_auto_calc() override { return this; }
  i_started* as_started() override { return this; }
  // The tm_ref_ok check; phase 1: "workper" 1.0 .. 1000.0 ms, "autmax" 1 .. 100, "startpause"
  // 0 .. 600, "log" 0 .. 2, "log_sz" 1 .. 10000; with "log" set the own log is opened (named
  // after "var_ok", "log_sz" x 1000 bytes) with its traffic filter; the news list is created.
  void check(int phase, tm_buff* buff) override;
  const char* type_name() const override { return element_name(); }

  // i_started. start: when stopped, clears the flag and starts the thread in the buffer's
  // component thread group. stop: sets the flag; the thread ends at its next look (within one
  // "workper", or 100 ms of its start pause), dropping its pending commands.
  void start() override;
  void stop() override;

  // From the check of a child: the rule fires on news of trigger (rules of one trigger in the
  // order they were registered).
  void add_command(tm_sig* trigger, tm_auto_cmd* command);
  size_t command_count() const { return commands_.size(); }
  // The key of the automate's news list and news links.
  const void* news_key() const { return static_cast<const void*>(this); }

  // ---- The thread's work, in pieces (also driven by tests while the thread does not run) ----
  // Before the first pass: the log texts of the passes are looked up, the pending queue and
  // the per-second counts are emptied.
  void prepare_passes();
  // One pass: the news are turned into commands (immediate ones into the batch, delayed ones
  // into the pending queue), the due pending commands join the batch, and the batch goes to
  // the input queue with the wall-clock time now. Commands refused by the per-second limit
  // are logged ("atCmdMax"); a refused immediate command is dropped, a refused due command
  // stays pending and goes out in a later second.
  void pass();
  // Delayed commands waiting (the thread's state: asked only while the thread does not run).
  size_t pending_count() const { return pending_.size(); }

  int32_t workper_us() const { return workper_us_; }
  int32_t autmax() const { return autmax_; }
  xqKIT::xq_log& own_log() { return log_; }

private:
  // A delayed command waiting for its time.
  struct t_pending {
    tm_sig* sig;          // the command signal
    muDS value;           // what is sent
    int64_t due_ns;       // monotonic
    tm_auto_cmd* cmd;     // the rule that made it
    bool refused = false; // refused once by the per-second limit (logged once)
  };

  static void* thread_entry(void* self);
  void thread_body();
  bool stopped();
  // The monotonic time of this pass, read once; a new whole second empties the counts.
  int64_t pass_clock(bool& read, int64_t& now_ns);
  // The per-second limit: whether one more command may go to sig now (counted when it may).
  bool allow(tm_sig* sig);
  void make_command(tm_auto_cmd* cmd, const muDS& update, int64_t now_ns, tm_upd_list& batch);
  // Log texts.
  std::string value_text(tm_sig* sig, double value) const;
  std::string command_text(const tm_auto_cmd* cmd, bool with_trigger) const;
  void log_line(const std::string& text);

  xqKIT::xq_log log_;
  xqKIT::xq_log_filter log_filter_;
  bool log_on_ = false;

  xqKIT::xq_mutex stop_lock_;
  uint8_t stopped_ = 1;  // stop lock

  // Load-time table: trigger -> rules, in registration order for one trigger.
  std::multimap<tm_sig*, tm_auto_cmd*> commands_;

  // Thread state.
  std::list<t_pending> pending_;  // ascending due time; equal times in the order made
  std::map<tm_sig*, int32_t> counts_;  // commands per command signal in the current second
  int64_t second_ = INT64_MIN;         // the whole monotonic second the counts belong to
  std::string text_cancel_;
  std::string text_cmd_;
  std::string text_pause_;

  double workper_ms_ = 0.0;
  int32_t workper_us_ = 0;
  int32_t autmax_ = 0;
  int32_t startpause_ = 0;
  int32_t log_mode_ = 0;
  int32_t log_sz_ = 0;
};
