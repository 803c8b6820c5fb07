// The router's GPIO lines ("irzGPIO") through the kernel's sysfs GPIO folders: inputs
// ("irzGPIOts") feed status signals through a debounce time, outputs ("irzGPIOtu") are driven by
// command signals with pulse and delayed switch-off times and report their read-back level in a
// feedback signal, and one further line ("gpiots") is held as an output at 1 while the
// component works. The line folders are built from xq_sys_root_path(xq_sys_root::gpio).
//
// A line's files are opened, read or written and closed at every access; a file is only ever
// opened as it exists (never created), and one that cannot be opened for writing is passed over.
// Directions, edges and the "gpiots" level are set again about every 10 seconds.
//
// Threads and locks: read and check run on the loading thread. One component thread polls every
// "sleep" ms and does all reading and writing; start and stop (the buffer's start and stop) take
// the component mutex, which guards the stop flag, whether the thread is alive, and the input
// state records (kick, on the calculation thread, marks them invalid and queues them). The only
// buffer lock taken while the mutex is held is the thread group's, inside the start of the
// thread. At thread start the calculation lock (command values read) and the news lock
// (news list made) are taken one after the other, never together, and no line file is written
// under either.
//
// Ownership: the signal buffer owns the component and its lines; each line owns its state
// record, the component names its lines.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/tm_ref_ok.h"
#include "devices/local/tm_source_thread.h"
#include "devices/common/tm_ref_ts2.h"
#include "devices/common/tm_ref_tu.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "signals/tm_sig.h"

class tm_iRZgpio;

// A line text as a line folder: "3" gives the folder "IO_3" of the GPIO folder, another relative
// text that folder's entry of its name, an absolute path stays. True with the folder (a trailing
// "/" added) when it exists; false with the answer "empty" or "not found:" + path.
bool gpio_line_folder(const std::string& text, std::string& out);

// The part inputs and outputs share: the line's folder and the state record whose current value
// is the line's last reported level.
class tm_iRZgpio_reg {
public:
  virtual ~tm_iRZgpio_reg() = default;
  const std::string& line() const { return line_; }
  tm_dig& dig() { return dig_; }

protected:
  // Resolves "inum" into the folder (raising on ref) and finds the component (the container,
  // which must be an "irzGPIO").
  tm_iRZgpio* bind_line(tm_ref& ref, const std::string& inum);
  // The state record named after the component and cleared, linked to sig.
  void init_dig(tm_iRZgpio& component, tm_sig* sig);

  std::string line_;
  tm_dig dig_;
};

class tm_iRZgpio_ts_reg : public tm_ref_ts2, public tm_iRZgpio_reg {
public:
  explicit tm_iRZgpio_ts_reg(tm_ref* parent);

  static const char* element_name() { return "irzGPIOts"; }
  const char* type_name() const override { return element_name(); }
  // The status reference attributes, then "inum".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The status reference check; phase 1: the container an "irzGPIO", "inum" resolved and not in
  // use, the input entered into the component and its state record registered.
  void check(int phase, tm_buff* buff) override;
  // The line folder, a blank, the ordinary display name.
  std::string display_name() override;
  tm_ref* owner_context() override;

  // Component thread: the last raw reading and its status, whether a report is pending and
  // whether the input was reported at all.
  int raw = 0;
  uint32_t raw_status = 0xFFFFFFFFu;
  bool queued = false;
  bool reported = false;

private:
  std::string inum_;
  tm_iRZgpio* component_ = nullptr;
};

class tm_iRZgpio_tu_reg : public tm_ref_tu, public tm_iRZgpio_reg {
public:
  explicit tm_iRZgpio_tu_reg(tm_ref* parent);

  static const char* element_name() { return "irzGPIOtu"; }
  const char* type_name() const override { return element_name(); }
  // The command reference attributes, then "inum".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The command reference check; phase 1: the container an "irzGPIO", "inum" resolved, the
  // state record's identifier; phase 2: the line not in use, the state record linked to the
  // feedback signal and registered, the output entered under its command signal (or every
  // signal of its group) with a news link for each.
  void check(int phase, tm_buff* buff) override;
  std::string display_name() override;

  // The level last read back (0 or 1), the command part's state.
  int state() const { return state_; }
  void set_state(int on) { state_ = on != 0 ? 1 : 0; }

  // Component thread: whether the read-back was reported at all.
  bool reported = false;

private:
  std::string inum_;
  tm_iRZgpio* component_ = nullptr;
  int state_ = 0;
};

class tm_iRZgpio : public tm_ref_ok, public i_started, private tm_source_thread {
public:
  explicit tm_iRZgpio(tm_ref* parent);
  ~tm_iRZgpio() override;

  static const char* element_name() { return "irzGPIO"; }
  const char* type_name() const override { return element_name(); }
  tm_iRZgpio* as_iRZgpio() override { return this; }
  i_started* as_started() override { return this; }
  // The validity attributes, then (element "ref" only) "sleep", "gpiots", "log" and "log_sz".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The validity check; phase 1: "sleep" 1..1000, "gpiots" resolved (empty: a warning in the
  // main log), "log" 0..2, "log_sz" 1..100, the log opened when "log" is not 0.
  void check(int phase, tm_buff* buff) override;

  // Under the mutex: a stopped component clears its stop flag and starts its thread. While the
  // thread of the previous run has not ended yet (a start right after a stop), no second one is
  // started: that thread sees the flag cleared and goes on, or runs again from its start when it
  // had already left its rounds.
  void start() override;
  // Under the mutex: the stop flag is set; the thread ends after its current round.
  void stop() override;

  int track_ok(bool ok) override;
  // Unless the buffer stops: every input's state record gets 0x80 and the time now, and goes
  // out with its status signal.
  void kick() override;

  // ---- For the lines' checks (loading thread) ----------------------------------------------
  // "file " + folder + " is already in use" on ref when the folder is taken; else taken now.
  void claim_line(tm_ref& ref, const std::string& folder);
  void add_input(tm_iRZgpio_ts_reg* input, tm_buff* buff);
  void add_output(tm_iRZgpio_tu_reg* output, tm_buff* buff);

  int32_t sleep_ms() const { return sleep_; }
  const std::string& gpiots_line() const { return gpiots_line_; }

private:
  void thread_body() override;
  bool thread_finished() override;
  bool running();
  // Directions and edges (and the "gpiots" level); forced: written whatever they read.
  void configure_lines(bool forced);
  void poll_inputs(tm_upd_pack& pack);
  void run_outputs();
  void log_mes(const std::string& text);

  std::vector<tm_iRZgpio_ts_reg*> inputs_;
  std::list<tm_iRZgpio_ts_reg*> queue_;  // inputs whose report waits for their status part
  std::vector<tm_iRZgpio_tu_reg*> outputs_;
  std::multimap<tm_sig*, tm_iRZgpio_tu_reg*> commands_;  // command signal -> output
  std::map<tm_iRZgpio_tu_reg*, int64_t> pulses_;         // output -> start (monotonic ns)
  std::map<tm_iRZgpio_tu_reg*, int64_t> off_delays_;     // output -> start (monotonic ns)
  std::set<std::string> lines_;                          // folders in use
  std::string gpiots_;
  std::string gpiots_line_;
  int32_t sleep_ = 0;
  int32_t log_mode_ = 0;
  int32_t log_sz_ = 0;
  xqKIT::xq_log log_;
  bool log_on_ = false;
  xqKIT::xq_mutex mutex_;  // also the lock of the thread's stop flag
};
