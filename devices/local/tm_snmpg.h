// The SNMP get source (element "SNMPG") and its values ("SMTPGvl", spelled so). The component
// runs snmpget once per period with every configured object identifier in one call and puts the
// numbers it prints ("identifier = number" lines, the form "cmdpars" chooses) into signals.
//
// The tool is run through the tool-path seam (xq_tool::snmpget); every configured text on its
// command line is one quoted word ("cmdpars" split at blanks into words, "snmpver", "snmpcom",
// "snmpagent", each identifier). Its output goes into a fresh scratch file of path_temp_dir(),
// made exclusively for that run and removed after it was read; at most four times the command
// line's length is read. The community never reaches a log line: the logged command line leaves
// "-c" and the community out.
//
// Threads and locks: read and check run on the loading thread. The component thread ("SNMP:" +
// the "var_ok" name, in the signal buffer's component thread group) runs the tool, parses and
// hands the values over; its rounds pause through xq_pause_ms. The stop flag is guarded by the
// thread group's lock, taken by start and stop (the buffer's start and stop) and by the thread
// alone, never across a blocking call. The values belong to the thread once it runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/tm_ref_ok.h"
#include "devices/local/tm_source_thread.h"
#include "devices/local/snmp_output.h"
#include "foundation/xq_log.h"
#include "signals/tm_sig.h"

class tm_snmpg;

// One value: an object identifier as the tool prints it and the output signal. The dig's
// current value is the last value taken; it starts as 0, invalid.
class tm_snmpg_val : public tm_ref {
 public:
  explicit tm_snmpg_val(tm_ref* parent) : tm_ref(parent) {}
  static const char* element_name() { return "SMTPGvl"; }
  const char* type_name() const override { return element_name(); }

  // "snmpoid", "sig".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: "snmpoid" required, the "SNMPG" above (folders are transparent), the signal (it
  // may be written by others too); then the component registers it ("уже есть ... OID" for an
  // identifier it has).
  void check(int phase, tm_buff* buff) override;
  // "sig", a blank and the ordinary display name.
  std::string display_name() override;

  const std::string& oid() const { return oid_; }
  tm_dig& dig() { return dig_; }

 private:
  std::string oid_;
  std::string sig_name_;
  tm_dig dig_;
};

class tm_snmpg : public tm_ref_ok, public i_started, private tm_source_thread {
 public:
  // Values above this count load with a warning: the tool answers at most so many.
  static constexpr size_t snmp_value_warn = 16;

  explicit tm_snmpg(tm_ref* parent) : tm_ref_ok(parent) {}
  ~tm_snmpg() override;

  static const char* element_name() { return "SNMPG"; }
  const char* type_name() const override { return element_name(); }
  tm_snmpg* as_snmpg() override { return this; }
  i_started* as_started() override { return this; }

  // The tm_ref_ok attributes, then "runper", "snmpagent", "snmpver", "snmpcom", "cmdpars",
  // "log", "log_sz".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: "runper" 1..6000 (kept in nanoseconds), "snmpagent" required, "log" 0..2,
  // "log_sz" 1..1000, the own log when "log" is not 0. Phase 2: more than 16 values is a
  // warning in the server's main log.
  void check(int phase, tm_buff* buff) override;

  void start() override;
  void stop() override;

  // From a value's check: false when the identifier is there already; else the value joins the
  // map, its dig is named and (with a buffer) registered.
  bool add_value(tm_snmpg_val* val, tm_buff* buff);

  // The tool's arguments in command-line order; with_community false leaves "-c" and the
  // community out (the form every log line shows).
  std::vector<std::string> arguments(bool with_community) const;
  // One query: the tool, its output, the values and the validity (the thread's work of one
  // period; public so that a test may run it once).
  void query();
  // The values of the tool's output lines, appended to pack with the time now.
  void apply_lines(const std::vector<tm_local::snmp_line>& lines, int64_t now, tm_upd_pack& pack);

  int64_t period_ns() const { return period_ns_; }
  const std::string& thread_name() const { return thread_name_; }

 private:
  void thread_body() override;
  bool thread_finished() override;
  bool running();
  void log_mes(const std::string& text);
  void log_err(const std::string& text);

  int32_t runper_ = 0;
  int64_t period_ns_ = 0;
  std::string agent_;
  std::string version_;
  std::string community_;
  std::string cmdpars_;
  int32_t log_mode_ = 0;
  int32_t log_sz_ = 0;
  xqKIT::xq_log log_;
  bool log_on_ = false;
  std::string thread_name_;

  // Identifier -> value element (owned by the tree); its order is the command line's.
  std::map<std::string, tm_snmpg_val*> values_;
};
