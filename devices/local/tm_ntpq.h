// The NTP peer status source (element "ntpqTest") and its values ("ntpqVal"). The component runs
// "ntpq -p" once per period, reads the peer table it prints and puts chosen columns of chosen
// peers into signals. A value names its peer by the remote name or by the reference identifier
// (both share one map of peer keys) and a column by its header name, or "o" for the tally code.
//
// The tool is run through the tool-path seam (xq_tool::ntpq) with its output redirected into a
// fresh scratch file of path_temp_dir(), made exclusively for that run and removed after it was
// read; at most ntpq_read_limit bytes of it are read.
//
// Threads and locks: read and check run on the loading thread. The component thread ("NTPQ:" +
// the "var_ok" name, in the signal buffer's component thread group) runs the tool, parses and
// hands the values over; its rounds pause through xq_pause_ms. The stop flag is guarded by the
// thread group's lock, taken by start and stop (the buffer's start and stop) and by the thread
// alone, never across a blocking call. The values and the peer map belong to the thread once it
// runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/tm_interfaces.h"
#include "core/tm_ref_ok.h"
#include "devices/local/tm_source_thread.h"
#include "devices/local/ntpq_table.h"
#include "foundation/xq_log.h"
#include "signals/tm_sig.h"

class tm_ntpq;

// One value: a peer key, a column and the output signal. The dig's current value is the last
// value taken; it starts as 0, invalid.
class tm_ntpq_val : public tm_ref {
 public:
  explicit tm_ntpq_val(tm_ref* parent) : tm_ref(parent) {}
  static const char* element_name() { return "ntpqVal"; }
  const char* type_name() const override { return element_name(); }

  // "ntpq_remote", "refid", "ntpq_col", "sig".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: "set only remote or only refid" when both are given; the key ("ntpq_remote", else
  // "refid", then required), "ntpq_col" required, the "ntpqTest" above (folders are transparent),
  // the signal as one this element writes; then the component registers it.
  void check(int phase, tm_buff* buff) override;
  // "refid", a blank, "sig", a blank and the ordinary display name.
  std::string display_name() override;

  const std::string& key() const { return key_; }
  const std::string& column() const { return col_; }
  tm_dig& dig() { return dig_; }

 private:
  std::string remote_;
  std::string refid_;
  std::string col_;
  std::string sig_name_;
  std::string key_;  // after the check: the remote name when given, else the refid
  tm_dig dig_;
};

class tm_ntpq : public tm_ref_ok, public i_started, private tm_source_thread {
 public:
  // Bytes of the tool's output read at most.
  static constexpr int ntpq_read_limit = 4096;

  explicit tm_ntpq(tm_ref* parent) : tm_ref_ok(parent) {}
  ~tm_ntpq() override;

  static const char* element_name() { return "ntpqTest"; }
  const char* type_name() const override { return element_name(); }
  tm_ntpq* as_ntpq() override { return this; }
  i_started* as_started() override { return this; }

  // The tm_ref_ok attributes, then "ntpq_per", "log", "log_sz".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: "ntpq_per" 10..6000 (kept in nanoseconds), "log" 0..2, "log_sz" 1..1000; the own
  // log is opened when "log" is not 0.
  void check(int phase, tm_buff* buff) override;

  // i_started: start runs the thread when the stop flag is set; stop sets the flag (the thread
  // ends within one round of 1 s).
  void start() override;
  void stop() override;

  // From a value's check: false when its key already has a value for the same column; else the
  // value joins the map, its dig is named and (with a buffer) registered.
  bool add_value(tm_ntpq_val* val, tm_buff* buff);

  // One query: the tool, its output, the values and the validity (the thread's work of one
  // period; public so that a test may run it once).
  void query();
  // The values of a table: every update is appended to pack with the time now; the number of
  // peer lines the table holds.
  size_t apply_table(const tm_local::ntpq_table& table, int64_t now, tm_upd_pack& pack);

  int64_t period_ns() const { return period_ns_; }
  const std::string& thread_name() const { return thread_name_; }

 private:
  void thread_body() override;
  bool thread_finished() override;
  bool running();
  void log_mes(const std::string& text);
  void log_err(const std::string& text);
  // Sets a value element's value: a value after an invalid one is always taken, else only a
  // changed one.
  static void take(tm_ntpq_val* val, double v, int64_t now, tm_upd_pack& pack);

  int32_t ntpq_per_ = 0;
  int64_t period_ns_ = 0;
  int32_t log_mode_ = 0;
  int32_t log_sz_ = 0;
  xqKIT::xq_log log_;
  bool log_on_ = false;
  std::string thread_name_;

  // Peer key -> column -> value element (owned by the tree).
  std::map<std::string, std::map<std::string, tm_ntpq_val*>> values_;
};
