// Shell commands and files of the router (element "RunCMD") with its children: "RunCMDvl" runs a
// shell command when its trigger signal asks for it or on a timer, "RunFILEvl" reads a number
// from a text file into a signal, "RunRAWread" publishes a whole file on the raw-data bus under a
// channel name. A file element under a command element reads that command's output: only when
// the file exists, and the file is deleted once something was read from it. An empty or
// unreadable output is passed over for 100 rounds in a row (the command may still be writing it);
// an output that was read but holds no usable number (its first line longer than the read limit,
// a magnitude beyond a double) is reported at once.
//
// The command line is the administrator's shell text by design: "runcmd", " " and "runpars" when
// that is not empty, and " &" so that the shell starts it in the background (its output files
// come from its own redirections). Nothing taken from signals ever enters a command line.
//
// Times between runs ("runfreq" of a command element) and between file rounds ("runfreq" of the
// component) are measured on the monotonic clock, so setting the wall clock back or forward
// neither stops nor hurries the commands. At start, the age of a trigger signal's value (wall
// clock now minus its time) carries over as the time since the command's last run.
//
// Threads and locks: read and check run on the loading thread and register the children with the
// component; the registrations do not change afterwards. One component thread (in the signal
// buffer's group of component threads, named after "var_ok") does all reading, deciding and
// running in rounds of one second (paused through xq_pause_ms); the command and file records are
// its own while it runs. start (before the thread exists) and stop take the thread group's lock
// for the stop flag; start reads the trigger signals' current records under the calculation lock
// first and takes the thread group's lock after releasing it. Values reach the buffer only
// through its input lists.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/tm_ref_ok.h"
#include "devices/local/tm_source_thread.h"
#include "foundation/xq_log.h"
#include "signals/tm_component.h"
#include "signals/tm_sig.h"

class tm_runcmd;

// One command ("RunCMDvl").
class tm_runcmd_val : public tm_ref {
 public:
  // What a new trigger value leads to.
  enum class decision { none, record, run };

  explicit tm_runcmd_val(tm_ref* parent) : tm_ref(parent) {}
  static const char* element_name() { return "RunCMDvl"; }
  const char* type_name() const override { return element_name(); }
  tm_runcmd_val* as_runcmd_val() override { return this; }

  // "runcmd", "runpars", "sig", "runfreq" (seconds × 1000 truncated, negative 0), "runhide".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: "runhide" 0..1, "runcmd" required, the container "RunCMD", the trigger signal when
  // "sig" is not empty, a signal or a period required; then the registration with the component
  // and, with a signal, the state record and the news link of the signal to the component.
  void check(int phase, tm_buff* buff) override;
  // The signal name ("sig"), a blank, then the tm_ref display name.
  std::string display_name() override;

  // ---- The component thread's operations -------------------------------------------------
  // The decision on a new trigger value at monotonic time now_ns: with a period, a valid
  // non-zero value runs when at least the period has passed since the last run (the value is
  // taken, the last run becomes now); without one a valid non-zero value runs on a change from 0
  // (a command signal: on every such value); a valid zero value is recorded when the last value
  // taken was not 0. A value with 0x02 or 0x80 is never taken.
  decision decide(const muDS& value, int64_t now_ns);
  // The timer of an element without a signal: true (the last run becoming now) when at least
  // the period has passed since the last run.
  bool timer_due(int64_t now_ns);
  // The last run set to now_ns (the start of an element without a signal), or to the time the
  // value of the trigger signal is age_ms old (the start of a triggered element; a negative age,
  // a time in the future, leaves the last run as it is).
  void set_last_run(int64_t now_ns);
  void carry_age(int64_t now_ns, int64_t age_ms);
  // "runcmd", then " " + "runpars" when that is not empty, then " &".
  std::string command_line() const;

  tm_sig* trigger() const { return trigger_; }
  tm_dig& dig() { return dig_; }
  int64_t period_ms() const { return runfreq_ms_; }
  // The failed reads of the output files in a row (0..100).
  int& failures() { return failures_; }
  // The position among the component's command elements (configuration order).
  int index() const { return index_; }
  void set_index(int index) { index_ = index; }

 private:
  std::string runcmd_;
  std::string runpars_;
  std::string sig_name_;
  int64_t runfreq_ms_ = 0;
  int32_t runhide_ = 0;
  tm_sig* trigger_ = nullptr;
  tm_dig dig_;
  bool has_run_ = false;  // last_run_ns_ holds a time
  int64_t last_run_ns_ = 0;
  int failures_ = 0;
  int index_ = -1;
};

// What the file and raw-file elements share: "filevl", the component and the parent command.
class tm_runcmd_file_base : public tm_ref {
 public:
  explicit tm_runcmd_file_base(tm_ref* parent) : tm_ref(parent) {}
  // "filevl".
  void read(xqKIT::xq_xml_attrs& attrs) override;

  const std::string& path() const { return filevl_; }
  tm_runcmd_val* command() const { return command_; }

 protected:
  // The container: a "RunCMDvl" under a "RunCMD", or a "RunCMD"
  // ("refCheckParentTp" with "RunCMD" otherwise). The component.
  tm_runcmd* check_place();

  std::string filevl_;
  tm_runcmd_val* command_ = nullptr;
};

// One number read from a file ("RunFILEvl").
class tm_file_val : public tm_runcmd_file_base {
 public:
  explicit tm_file_val(tm_ref* parent) : tm_runcmd_file_base(parent) {}
  static const char* element_name() { return "RunFILEvl"; }
  const char* type_name() const override { return element_name(); }

  // "filevl", "sig", "mbf" (its absolute value), "filevltp".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: "filevl" required, "filevltp" 0..2, the place, the output signal (check_sig_own),
  // the registration with the component and the state record (0 with 0x80 at time 0).
  void check(int phase, tm_buff* buff) override;
  // The signal name, a blank, then the tm_ref display name.
  std::string display_name() override;

  tm_dig& dig() { return dig_; }
  double mbf() const { return mbf_; }
  int kind() const { return filevltp_; }

 private:
  std::string sig_name_;
  double mbf_ = 0.0;
  int32_t filevltp_ = 0;
  tm_dig dig_;
};

// One whole file published on the raw-data bus ("RunRAWread").
class tm_file_RAWread : public tm_runcmd_file_base {
 public:
  explicit tm_file_RAWread(tm_ref* parent) : tm_runcmd_file_base(parent) {}
  static const char* element_name() { return "RunRAWread"; }
  const char* type_name() const override { return element_name(); }

  // "filevl", "rawid".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: "filevl" and "rawid" required, the place, the registration with the component,
  // then the channel registered as published ("queAlready" for "rawid" when it already is).
  void check(int phase, tm_buff* buff) override;
  // "rawid", a blank, then the tm_ref display name.
  std::string display_name() override;

  const std::string& rawid() const { return rawid_; }

 private:
  std::string rawid_;
};

class tm_runcmd : public tm_ref_ok, public i_started, private tm_source_thread {
 public:
  // The bounds of the reads: the number of a file element, a raw file.
  static constexpr int k_number_limit = 20;
  static constexpr int k_raw_limit = 1048576;
  // Silent failed reads of a command's output in a row before one is reported.
  static constexpr int k_output_grace = 100;

  explicit tm_runcmd(tm_ref* parent);
  ~tm_runcmd() override;

  static const char* element_name() { return "RunCMD"; }
  const char* type_name() const override { return element_name(); }
  tm_runcmd* as_runcmd() override { return this; }
  i_started* as_started() override { return this; }

  // The tm_ref_ok attributes, then "runfreq" (seconds × 1000 truncated, negative 0), "log",
  // "log_sz".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The tm_ref_ok check; phase 1: the place at the root of the tree (folders are transparent),
  // "log" 0..2, "log_sz" 1..1000, the own log; phase 2: at least one child element.
  void check(int phase, tm_buff* buff) override;

  // i_started: a stopped component clears its stop flag, takes the trigger signals' current
  // values through the decisions without acting on them (the age of each value carrying over),
  // starts the timers and starts its thread; stop sets the stop flag (the thread ends after its
  // current pause).
  void start() override;
  void stop() override;

  // ---- Registration by the children's checks ----
  void add_command(tm_runcmd_val* command, tm_buff* buff);
  void add_file(tm_file_val* file);
  void add_raw(tm_file_RAWread* raw);

  // ---- One round of the thread (also driven by tests) ----
  // a. the file round when more than "runfreq" passed since the last one (always the first);
  // b. the news: the decisions of the commands of each updated signal, their state updates in
  //    one hand-over, the commands run; c. the timers; d. the validity when a file was read or a
  //    command run (or first is set): 1 when nothing failed, else 0.
  void round(bool first);

  // The news subscriber key of the component.
  const void* news_key() const { return static_cast<const void*>(this); }
  bool log_open() const { return log_open_; }

 private:
  void thread_body() override;
  bool thread_finished() override;
  bool stop_flag();

  // Each returns true when the element was read (not skipped); failed is set by a failure that
  // counts for the round.
  bool read_file(tm_file_val& file, tm_upd_pack& pack, bool& failed);
  bool read_raw(tm_file_RAWread& raw, bool& failed);
  // A failed read of file: silent within the parent's grace (false), else file_invalid and
  // true.
  bool file_failure(tm_file_val& file, int err, tm_upd_pack& pack);
  // A reported failure of file: the value 0 with 0x80 at now into pack, and the error line.
  void file_invalid(tm_file_val& file, int err, tm_upd_pack& pack);
  // Runs the command; false when the shell could not run it or reported a non-zero status.
  bool run(tm_runcmd_val& command);

  void log_mes(const std::string& text);
  void log_err(const std::string& text);

  double runfreq_s_ = 0.0;
  int64_t runfreq_ns_ = 0;
  int32_t log_mode_ = 0;
  int32_t log_sz_ = 0;
  xqKIT::xq_log log_;
  bool log_open_ = false;

  // Registrations, in configuration order.
  std::vector<tm_runcmd_val*> commands_;
  std::multimap<tm_sig*, tm_runcmd_val*> triggered_;  // trigger signal -> its commands
  std::vector<tm_runcmd_val*> timed_;                 // commands without a signal
  // Parent command index (-1: directly under the component) -> element, so that the file round
  // goes in the order of the parents with the elements under the component first.
  std::multimap<int, tm_file_val*> files_;
  std::multimap<int, tm_file_RAWread*> raws_;

  bool file_round_done_ = false;  // a file round happened since the thread started
  int64_t last_file_round_ns_ = 0;
};
