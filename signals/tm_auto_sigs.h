// The signals the server makes itself at every configuration load: 13 calendar signals that
// expose the local date and time to expressions, and the system signals that report the state
// of the server (archives, disk, processor load, redundancy, GPS, NTP).
//
// Above: the signal checks call tm_auto_make_signals once per load, before the configured
// signals are registered, and the loader marks the used ones after the check passes. The timer
// pass of the calculation cycle refreshes the calendar values (tm_auto_calendar_updates) and
// runs the _RESCON countdown while tm_auto_rescon_armed says so; archives, the NTP thread and
// the redundancy start write the other system signals by identifier like any signal.
//
// Ownership: all of them live in the buffer's owning list of server-made signals
// (tm_queue::system_sigs()), calendar signals first (indexes 0-12 in the order of
// tm_calendar_index), then the system signals (13 on, in the order of tm_system_index). Unit
// texts are the process-wide stored copies the host gives.
//
// Threads: making and marking run on the loading thread while the engine is stopped; the
// calendar update runs on the calculation thread (the only writer of current records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "signals/tm_sig.h"

class tm_buff;
class tm_queue;

// What the makers need from the configuration side (the signal checks and the loader give
// add_signal_variable, add_system_signal and intern_unit_text; tests give their own):
// - register_signal: enters a signal under its identifier (identifier map and expression
//   variables); may throw xq_exception_ref_init;
// - add_system: makes a tm_auto_sig (identifier, text, type code, unit) at an index of the
//   buffer's list of server-made signals, which owns it, and registers it;
// - unit_text: the stored copy of a unit text (null for an empty text).
struct tm_auto_host {
  void (*register_signal)(tm_buff& buff, tm_sig* sig);
  tm_auto_sig* (*add_system)(tm_buff& buff, size_t index, const std::string& ident,
                             const std::string& text, uint8_t kind, const std::string* unit);
  const std::string* (*unit_text)(const std::string& text);
};

// ---- Calendar signals ----------------------------------------------------------------------

enum tm_calendar_index : int {
  cal_YEAR, cal_MONTH, cal_DAY, cal_HOUR, cal_MIN, cal_SEC, cal_wDAY, cal_mSEC, cal_ISDST,
  cal_year, cal_MONTHDAY, cal_HOURMIN, cal_mSECmin,
  cal_count
};

// Identifier and text of calendar signal i (0 .. cal_count - 1).
const char* tm_calendar_ident(int i);
const char* tm_calendar_text(int i);
// The index of a calendar identifier, -1 for any other text.
int tm_calendar_index_of(const std::string& ident);

// The 13 calendar values of a wall-clock time (ms), from its local date parts: year, month,
// day, hour, minute, second, weekday (0 = Sunday), millisecond, daylight-saving flag,
// year - 2000, month x 256 + day, hour x 256 + minute, second x 1000 + millisecond. A time the
// C library cannot convert gives the values of all parts 0.
void tm_calendar_values(int64_t ms, double out[cal_count]);

// ---- System signals ------------------------------------------------------------------------

enum tm_system_index : int {
  sys_DB_DISK_FREE, sys_RESERVE, sys_RESCON, sys_DBTSsz, sys_DBTIsz, sys_DBTS, sys_DBTI,
  sys_CPU, sys_GPSD, sys_GPS, sys_SAT, sys_SAT_USE, sys_TUTS, sys_ntpST,
  sys_count
};

struct tm_system_sig_def {
  const char* ident;
  const char* text;
  uint8_t kind;       // type code: 1 measurement, 0 discrete
  const char* unit;   // empty: none
};
// The definition of system signal i (0 .. sys_count - 1).
const tm_system_sig_def& tm_system_def(int i);

// ---- Making and marking -------------------------------------------------------------------

// Creates the calendar signals (type 1, no unit, value -1.0 with the status of a new signal)
// and the system signals (value 0, status of a new signal, unit through the host) in the
// orders above through host.add_system. The first failing registration throws and ends the
// call (the signals made stay owned by the buffer).
void tm_auto_make_signals(tm_buff& buff, const tm_auto_host& host);

// Calendar signal i or system signal i of the buffer; null before they were made.
tm_auto_sig* tm_calendar_signal(tm_queue& buff, int i);
tm_auto_sig* tm_system_signal(tm_queue& buff, int i);

// After a successful load: every calendar signal that is used (a news link, or an expression
// that depends on it: tm_queue::used_signal) gets its used flag; the result is whether any has
// it, i.e. whether the timer pass must compute the calendar.
bool tm_auto_mark_used_calendar(tm_buff& buff);
// The same for _RESCON: when it is used its used flag is set, which arms its countdown.
bool tm_auto_mark_rescon(tm_buff& buff);
// Whether the calendar updates are on / the _RESCON countdown is armed for this buffer.
bool tm_auto_calendar_needed(tm_queue& buff);
bool tm_auto_rescon_armed(tm_queue& buff);

// Calendar step of the timer pass: for each used calendar signal whose current value differs
// from its value at now_ms, one update {value, status 0, time now_ms} is appended to out.
// Calculation thread.
void tm_auto_calendar_updates(tm_queue& buff, int64_t now_ms, tm_upd_list& out);
