// Loading a configuration: conf.xml (a file, or a text held in memory) becomes the component
// tree of a new signal buffer, the signal expressions are checked, the server-made signals are
// created, every component runs its two check phases, and the buffer is left ready to start.
//
// The application's start loads "conf.xml" (or "conf_back.xml") in normal mode; the web
// interface's configuration test loads the submitted text into a temporary buffer in check mode.
// Every load holds config_mutex() from its first step to its last, so loads never overlap; the
// expression layout of the web client takes the same lock while it uses the prototype parser.
//
// Ownership: the buffer owns every component the load creates (also after a failed load; they
// die with the buffer). Failures are written into the buffer's log (the main log when the
// buffer has none) and answered with 0; an exception other than xq_exception_ref_init thrown by
// a component's check, or by a pass of another unit, passes through to the caller.
//
// Threads: the loading thread alone touches the buffer while it is loaded.
//
// The second half of this header is the seam to the passes that other units implement: the
// loader calls them in the order of load_config below and relies only on what is written here.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/xq_mutex.h"

namespace xqKIT {
class xq_log;
}

class tm_buff;
class tm_sig;

// ---- The load (tm_config_load.cpp) -------------------------------------------------------

// The process-wide recursive lock of every configuration load, created on first use.
xqKIT::xq_mutex& config_mutex();

// The whole load, under config_mutex():
//  1. (the pause tables of the expression engine belong to the buffer: nothing to create);
//  2. define_expr_functions for the buffer's engine in check_mode (the buffer's present
//     cycle period standing for calct);
//  3. the six built-in limit classes (tm_queue::make_limit_classes) when the buffer has none;
//  4. load_conf_xml; 0 ends the load with 0;
//  5. check_signals (buff, check_mode); false ends the load with 0;
//  6. init_objects; 0 ends the load with 0;
//  7. enable_used_calendar_signals;
//  8. arm_rescon_if_used;
//  9. the table of signal sources is discarded (tm_queue::clear_sources);
// 10. the web-client description text is closed (tm_queue::close_client_json);
// 11. tm_buff::load_clients (its result is ignored);
// 12. the result of step 6.
// Between steps 4 and 5 the constant "_calct" takes the "calct" of the document's first "SIGS".
// from_file: source is a path (empty: path_conf_xml()); otherwise source is the document text.
// 1 when the configuration is loaded and initialised, 0 when it failed (reason in the log).
int load_config(tm_buff& buff, const std::string& source, bool check_mode, bool from_file);

// Parses the document into components of the buffer (element "ref" -> registry, plug-in type
// table, aliases). Logs "Load configuration <path>" for a file; a missing file, malformed XML
// ("XML parser: " + the reader's text), a refused "ver", an unknown type or a throwing read
// give an error line and 0. 1 on success.
int load_conf_xml(tm_buff& buff, const std::string& source, bool from_file);

// Phase 1 then phase 2 of every active component's check, in list order; the startable
// components are collected in phase 1; then the two-point pairs, the raw-data warning and the
// line "Total initialization errors N". 1 when no error, 0 otherwise (also for an empty tree).
int init_objects(tm_buff& buff);

// Reads the alias file ("aliases" through path_loc_json) into the registry. Throws xq_exception
// with the path for a missing, unreadable or empty file, with the path, "\njson: ", the
// position and the message for malformed JSON.
void load_component_aliases();
// Whether the aliases were loaded in this process; tests place a new installation and forget
// them with the second call.
bool component_aliases_loaded();
void component_aliases_forget();

// The thread supervision log "tm_threads": process-wide, created closed on first use (the
// application opens it).
xqKIT::xq_log& tm_threads_log();
// One message line into it: the calling thread's kernel thread id as "%6d ", then the text.
void thread_log_line(const std::string& text);

// The stored copy of a unit text, for the units of configured and server-made signals: every
// distinct text is kept once, for the life of the process (signals of any buffer point at it,
// whether or not an element "SIGS" was read before them). Null for an empty text. Any thread;
// guarded by a lock of its own.
const std::string* intern_unit_text(const std::string& text);

// ---- Passes of other units, called by the load -------------------------------------------

// Signal checks (server core, signal checks unit). The whole check of every signal identifier
// and expression; true when no signal had an error. Writes its own lines ("Checking signals",
// "Total signals N", "Total signals errors N", the errors) into the buffer's log. Called once,
// as step 5, after the tree was read and before any component is checked; what it throws
// passes through load_config.
bool check_signals(tm_buff& buff, bool check_mode);
// Enters one signal into the identifier map and the prototype parser's variables (signal
// checks unit); throws xq_exception_ref_init ("queSigMaxSz", "queSigVarUnErr", "queVarErr").
// Used by the signal check and by the limit signals.
void add_signal_variable(tm_buff& buff, tm_sig* sig);

// Server-made signals: the loader's side of the system and limit signals unit (tm_auto_sigs.h,
// tm_limit_sigs.h), which it serves with add_signal_variable, add_system_signal and
// intern_unit_text; limit values come from the process store of saved values
// (tm_vals_store). The first two are called by check_signals, not by the loader:
// - the 13 calendar signals and the system signals, registered under their identifiers, once
//   per load before the configured signals (may throw xq_exception_ref_init);
void make_system_signals(tm_buff& buff);
// - the six limit-value and six limit-state signals of one active measurement signal with a
//   limit table, right after that signal was registered (may throw xq_exception_ref_init).
void make_limit_signals(tm_buff& buff, tm_sig& source);
// After init_objects succeeded (steps 7 and 8): every calendar signal that is used (a
// subscriber, or an expression depending on it: tm_queue::used_signal) is marked used and the
// calendar updates of the calculation cycle are switched on; when "_RESCON" is used its
// periodic update is armed.
void enable_used_calendar_signals(tm_buff& buff);
void arm_rescon_if_used(tm_buff& buff);

// Register references: end_register_checks (tm_reg_tables.h) pairs the two-point status
// references after both check phases and empties the check-pass tables; a pairing error
// (xq_exception_ref_init) is logged and the pass still succeeds.
