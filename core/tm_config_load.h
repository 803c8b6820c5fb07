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
// The second half of this header is the seam to the passes that the folders above the framework
// register: the loader calls them at the steps of load_config below and relies only on what is
// written here.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/xq_mutex.h"

namespace xqKIT {
class xq_log;
}

class tm_buff;

// ---- The load (tm_config_load.cpp) -------------------------------------------------------

// The process-wide recursive lock of every configuration load, created on first use.
xqKIT::xq_mutex& config_mutex();

// The whole load, under config_mutex():
//  1. (the pause tables of the expression engine belong to the buffer: nothing to create);
//  2. define_expr_functions for the buffer's engine in check_mode (the buffer's present
//     cycle period standing for calct);
//  3. the six built-in limit classes (tm_queue::make_limit_classes) when the buffer has none;
//  4. load_conf_xml; 0 ends the load with 0;
//  5. the passes registered to run before the component checks (below: the signal checks);
//     false ends the load with 0;
//  6. init_objects; 0 ends the load with 0;
//  7. enable_used_calendar_signals;
//  8. arm_rescon_if_used;
//  9. the table of signal sources is discarded (tm_queue::clear_sources) and the buffer's lists
//     give back the room they grew beyond their size (tm_queue::compact_tables);
// 10. the web-client description text is closed (tm_queue::close_client_json);
// 11. tm_buff::load_clients (its result is ignored);
// 12. the result of step 6.
// Between steps 4 and 5 the constant "_calct" takes the "calct" of the document's first "SIGS".
// from_file: source is a path (empty: path_conf_xml()); otherwise source is the document text.
// 1 when the configuration is loaded and initialised, 0 when it failed (reason in the log).
int load_config(tm_buff& buff, const std::string& source, bool check_mode, bool from_file);
// The check of a configuration before it is applied: the source (as for load_config) loaded
// into a private buffer in check mode that is never started, so no component thread, port or
// archive comes to life; its messages and what the load throws go to log. 1 when it loaded and
// initialised, else 0.
int check_config(xqKIT::xq_log& log, const std::string& source, bool from_file);

// Parses the document into components of the buffer (element "ref" -> registry, plug-in type
// table, aliases). Logs "Load configuration <path>" for a file; a missing file, malformed XML
// ("XML parser: " + the reader's text), a refused "ver", an unknown type or a throwing read
// give an error line and 0. 1 on success.
int load_conf_xml(tm_buff& buff, const std::string& source, bool from_file);

// Phase 1 then phase 2 of every active component's check, in list order; the startable
// components are collected in phase 1; then, when no check failed, the passes registered to run
// after the component checks (the two-point pairs of device registers); the raw-data warning and
// the line "Total initialization errors N". 1 when no error, 0 otherwise (also for an empty
// tree).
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

// ---- Passes of the layers above the framework --------------------------------------------
// A load runs passes that belong to the folders above the component framework: the signal checks
// of the signal components before any component is checked, the pairing of device registers
// after both check phases. Each such folder registers its passes once, at static initialisation,
// exactly as component types register their element names (so every program that links the
// folder's objects has them); the loader names none of them. Passes of one kind run in the
// order of their order numbers (registration order for equal numbers is not defined).
//
// Before the component checks (step 5 of load_config): false ends the load with 0; what a pass
// throws passes through load_config. The pass writes its own lines into the buffer's log.
using tm_check_pass = bool (*)(tm_buff& buff, bool check_mode);
// After both check phases passed (in init_objects, before the raw-data warning and the line
// "Total initialization errors N"): a configuration error it raises (xq_exception_ref_init) is
// logged and the load still succeeds, because the components passed their own checks.
using tm_after_check_pass = void (*)(tm_buff& buff);

class load_pass_registration {
public:
  load_pass_registration(int order, tm_check_pass before_component_checks);
  load_pass_registration(int order, tm_after_check_pass after_component_checks);
};

// The log a load writes into: the buffer's, or the main log when the buffer has none.
xqKIT::xq_log& load_log(tm_buff& buff);

// After init_objects succeeded (steps 7 and 8): every calendar signal that is used (a
// subscriber, or an expression depending on it: tm_queue::used_signal) is marked used and the
// calendar updates of the calculation cycle are switched on; when "_RESCON" is used its
// periodic update is armed.
void enable_used_calendar_signals(tm_buff& buff);
void arm_rescon_if_used(tm_buff& buff);
