// The signal check of a configuration load: every signal identifier is entered into the
// buffer's identifier map and bound as a variable of its prototype parser, every expression is
// parsed into a parser kept for the calculation cycle, relative names are resolved, reserve
// signals, self-references and dependency cycles are refused, and the uses / used-by tables of
// the buffer are filled. Errors are counted per signal, so one load reports every bad signal.
//
// The unit registers check_signals with the loader as the pass before the component checks
// (tm_config_load.h), so every load of a program that links the signal components runs it.
//
// Ownership: the buffer owns every signal entered here (configured signals as components,
// server-made ones in its tables); the parser lists made here belong to their signals.
// Threads: the loading thread, under config_mutex(), while the engine of the buffer is stopped;
// nothing here takes a buffer lock. The evaluation state used by the trial evaluations is the
// buffer's own (tm_expr_engine), so a test load never disturbs a running buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/tm_config_load.h"

class tm_auto_sig;
class tm_sig;

// The whole check of every signal identifier and expression; true when no signal had an error.
// Writes its own lines ("Checking signals", "Total signals N", "Total signals errors N", the
// errors) into the buffer's log. Run by every load after the tree was read and before any
// component is checked; what it throws passes through load_config.
bool check_signals(tm_buff& buff, bool check_mode);
// Enters one signal into the identifier map and the prototype parser's variables; throws
// xq_exception_ref_init ("queSigMaxSz", "queSigVarUnErr", "queVarErr"). Used by the signal check
// and by the limit signals.
void add_signal_variable(tm_buff& buff, tm_sig* sig);

// Server-made signals: the configuration side of the system and limit signals (tm_auto_sigs.h,
// tm_limit_sigs.h), served with add_signal_variable, add_system_signal and intern_unit_text;
// limit values come from the process store of saved values (tm_vals_store). Called by
// check_signals:
// - the 13 calendar signals and the system signals, registered under their identifiers, once
//   per load before the configured signals (may throw xq_exception_ref_init);
void make_system_signals(tm_buff& buff);
// - the six limit-value and six limit-state signals of one active measurement signal with a
//   limit table, right after that signal was registered (may throw xq_exception_ref_init).
void make_limit_signals(tm_buff& buff, tm_sig& source);

// The signal of that identifier, or null. With mark, a found signal gets _aUSE in its current
// record (the configuration checks find the signals they refer to this way).
tm_sig* find_signal(tm_buff& buff, const std::string& ident, bool mark);

// Makes a server-made signal (ident, description text, kind = type code, unit: a stored unit
// text or null), keeps it at `index` of the buffer's system-signal table (the table grows with
// empty slots as needed; a signal already in that slot stays owned by the table, moved to its
// end) and enters it with add_signal_variable. The table owns the signal also when
// add_signal_variable throws (xq_exception_ref_init).
tm_auto_sig* add_system_signal(tm_buff& buff, size_t index, const std::string& ident,
                               const std::string& text, uint8_t kind, const std::string* unit);

// The dependency graph of one check: signal -> the signals its expressions use, each list in
// the order the edges were added. The check adds an edge only after the search for a cycle
// through it found none; edges into command signals are added without a search, so the graph
// may hold cycles through command signals, which the search survives.
//
// A check adds one edge per signal an expression uses, so the graph keeps its signals once, as
// dense node numbers found through a table of the signals' addresses (no identifier is hashed or
// compared), and the edges as one list threaded per node. A slot of that table holds the
// signal, its node and whether some edge leads to it, so that a look-up reads one place of
// memory. The signals are not owned.
class tm_dep_graph {
public:
  static constexpr uint32_t none = UINT32_MAX;

  // Room for that many signals, so that entering them never grows the address table.
  void reserve(size_t signals);
  void add_edge(const tm_sig* from, const tm_sig* to);
  // Asks the processor to fetch the signal's place of the address table ahead of a look-up that
  // follows soon (the table of a large configuration is far larger than the caches).
  void prefetch(const tm_sig* sig) const;
  // Whether some edge leads to the signal.
  bool has_edge_to(const tm_sig* to) const;

  // For the search: the node of a signal (none when it is no node), the identifier of a node,
  // the number of nodes, a node's first edge and an edge's target and next edge (none ends a
  // node's list).
  uint32_t node(const tm_sig* sig) const;
  const std::string& ident(uint32_t node) const;
  size_t node_count() const { return nodes_.size(); }
  uint32_t first_edge(uint32_t node) const { return nodes_[node].first; }
  uint32_t edge_to(uint32_t edge) const { return edges_[edge].to; }
  uint32_t next_edge(uint32_t edge) const { return edges_[edge].next; }

  // Marks of the searches, one word per node and kind: a node carries the stamp of the search
  // (or memo) that marked it, so a new search needs no clearing. Stamps come from next_stamp.
  uint32_t& entered_mark(uint32_t node) const { return nodes_[node].entered; }
  uint32_t& unreachable_mark(uint32_t node) const { return nodes_[node].unreachable; }
  uint32_t next_stamp() const { return ++stamp_; }

private:
  struct t_node {
    const tm_sig* sig;
    uint32_t first;                    // its first edge, or none
    uint32_t last;                     // its last edge, or none
    mutable uint32_t entered;          // the stamp of the search that reached it
    mutable uint32_t unreachable;      // the stamp of the memo that holds it
  };
  struct t_edge {
    uint32_t to;
    uint32_t next;
  };
  struct t_slot {
    const tm_sig* sig;  // null = free
    uint32_t node;
    uint32_t target;    // not 0: some edge leads to the signal
  };
  // The slot of the signal, entered when new; the table may grow first.
  size_t enter(const tm_sig* sig);
  size_t slot_of(const tm_sig* sig) const;
  void rehash(size_t slots);

  std::vector<t_node> nodes_;
  std::vector<t_slot> slots_;  // by the signal's address; a power of two, at most half full
  std::vector<t_edge> edges_;
  mutable uint32_t stamp_ = 0;
};

// What a series of searches for one start knows: the nodes from which start cannot be reached.
// It lives in the graph's marks under a stamp of its own, taken at its first search.
struct tm_cycle_memo {
  uint32_t stamp = 0;
};

// The longest chain text a cycle report carries (the rest is cut): 5000 bytes with the end.
constexpr size_t tm_cycle_chain_max = 4999;

// The cycle search from `current` back to `start`, following edges in their order, depth first.
// Finding start throws xq_exception_ref_init (flag 0) whose text is the chain from current to
// start: "current ==> ... ==> start" (cut to tm_cycle_chain_max bytes). Returns when start
// cannot be reached. The search keeps its path on the heap (chains of any length) and visits
// each signal once, so a graph with cycles elsewhere cannot make it run for ever. The chain
// names the signals by their identifiers.
// `done`, when given, holds the nodes from which start is known to be unreachable; the search
// skips them and adds the ones it finishes (valid while start stays the same).
void check_cycle(const tm_dep_graph& graph, const tm_sig* start, const tm_sig* current,
                 tm_cycle_memo* done = nullptr);

// Fills a message of the message table: the localised text of key (default def when the table
// lacks it, shown as xq_locmes shows a missing key), then, for each (placeholder, value) pair,
// the first occurrence of the placeholder in that text is replaced. Placeholders are found in
// the text before any value is inserted, so a value holding a placeholder's name (a token of an
// expression, say) is never filled a second time.
std::string tm_check_message(const char* key, const char* def,
                             const std::vector<std::pair<const char*, std::string>>& values);
