// The 1-wire sensors ("W1GPIO"): one thread per component waits until the kernel's 1-wire
// folder lists a bus master, then reads every sensor's "w1_slave" file once per period and puts
// the raw readings into the sensors' signals ("W1GPIOvl": a device folder and a signal).
//
// The kernel folder is xq_sys_root_path(xq_sys_root::w1) ("/sys/bus/w1/devices/"); the listing
// is made by the tool "ls" into a fresh scratch file of path_temp_dir(), removed after reading.
//
// Threads and locks: read and check run on the loading thread. start and stop run on the signal
// buffer's start and stop; the stop flag is guarded by the lock of the buffer's component thread
// group and nothing else is taken under it. The component thread does all reading and hands its
// updates to the buffer in one call per round (input locks, taken by the buffer).
//
// Ownership: the signal buffer owns the component and its sensor elements; the component names
// its sensors (map by device folder), each sensor owns its state record.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/tm_ref_ok.h"
#include "devices/local/tm_source_thread.h"
#include "foundation/xq_log.h"
#include "signals/tm_sig.h"

class tm_w1gpio;

// One sensor: the device folder "w1id" under the 1-wire folder and the signal "sig" it feeds.
class tm_w1gpio_val : public tm_ref {
public:
  explicit tm_w1gpio_val(tm_ref* parent);

  static const char* element_name() { return "W1GPIOvl"; }
  const char* type_name() const override { return element_name(); }
  // The base attributes, then (element "ref" only) "w1id" and "sig".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The base check; phase 1: "w1id" required and a single folder name (no "/", not "." or
  // ".."), the container a "W1GPIO", "sig" bound as this element's own signal, then the entry
  // in the component's map (a repeated "w1id" is refused) and the state record registered.
  void check(int phase, tm_buff* buff) override;
  // "sig", a blank, the ordinary display name.
  std::string display_name() override;

  const std::string& w1id() const { return w1id_; }
  tm_dig& dig() { return dig_; }
  // Failed readings in a row, 0..6 (component thread).
  int failures = 0;

private:
  std::string w1id_;
  std::string sig_name_;
  tm_dig dig_;
};

class tm_w1gpio : public tm_ref_ok, public i_started, private tm_source_thread {
public:
  explicit tm_w1gpio(tm_ref* parent);
  ~tm_w1gpio() override;

  static const char* element_name() { return "W1GPIO"; }
  const char* type_name() const override { return element_name(); }
  tm_w1gpio* as_w1gpio() override { return this; }
  i_started* as_started() override { return this; }
  // The validity attributes, then (element "ref" only) "runper", "log" and "log_sz".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The validity check; phase 1: "runper" 1..6000 s, "log" 0..2, "log_sz" 1..1000 kB, the log
  // opened when "log" is not 0.
  void check(int phase, tm_buff* buff) override;

  // Under the group lock: a stopped component clears its stop flag and starts its thread. While
  // the thread of the previous run has not ended yet (a start right after a stop), no second one
  // is started: that thread sees the flag cleared and goes on, or runs again from its start when
  // it had already left its rounds.
  void start() override;
  // Under the group lock: the stop flag is set; the thread ends after its current pause.
  void stop() override;

  // Sensor registration (check phase 1 of a sensor): the element's state record gets its
  // identifier, is cleared and registered. A folder name entered already raises on the sensor.
  void add_sensor(tm_w1gpio_val* sensor, tm_buff* buff);

private:
  void thread_body() override;
  bool thread_finished() override;
  bool running();
  // The listing of the 1-wire folder (until it shows a bus master).
  void look_for_master(const std::string& root);
  // One sensor's reading into the pack (nothing when the reading is unchanged).
  void read_sensor(const std::string& root, tm_w1gpio_val& sensor, tm_upd_pack& pack);
  void log_mes(const std::string& text);
  void log_err(const std::string& text);

  std::map<std::string, tm_w1gpio_val*> sensors_;  // by "w1id": also the reading order
  int32_t runper_ = 0;
  int64_t period_ns_ = 0;
  int32_t log_mode_ = 0;
  int32_t log_sz_ = 0;
  xqKIT::xq_log log_;
  bool log_on_ = false;
  bool master_seen_ = false;   // component thread
};
