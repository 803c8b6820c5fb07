// The tables a signal buffer keeps for the register references of its device components while a
// configuration is checked, and the command groups it keeps for the devices afterwards.
//
// During the check pass the status references enter the first halves of double-point pairs
// (pair table), the command references the "on" and "off" outputs of two-output commands and the
// outputs and command signals of command groups. end_register_checks pairs the status inputs and
// empties the tables that only the check pass needs; the two group tables stay for the devices,
// which subscribe to a group's command signals and drive its outputs.
//
// Ownership: the tables name references and signals without owning them (the buffer owns both).
// One tables object belongs to one buffer; every status and command reference that used it holds
// a share of it, so it lives as long as the buffer's references do (they die with the buffer) and
// a later buffer never sees the entries of an earlier one.
//
// Threads: filled and emptied on the loading thread; the group tables are read without a lock by
// the device threads once the load is over (they no longer change). reg_tables_of takes a
// process-wide lock of its own, alone and briefly; it is no lock of the signal buffer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

class tm_buff;
class tm_sig;
class tm_ref_ts2;
class tm_ref_tu;

// Signals in identifier order, so that the pairing meets the table's entries (and its first
// failure) in the same order on every load.
struct tm_sig_ident_less {
  bool operator()(const tm_sig* a, const tm_sig* b) const;
};

// Signal -> the first half ("ict" 1) of the double-point pair on that signal.
using tm_ts2_pair_table = std::map<tm_sig*, tm_ref_ts2*, tm_sig_ident_less>;
// Command signal -> the command reference of one output of a two-output command.
using tm_tu_output_table = std::map<tm_sig*, tm_ref_tu*, tm_sig_ident_less>;

class tm_reg_tables {
public:
  // Adds the command signal to the group's set (each signal is held once); the group's entry is
  // made when missing.
  void add_group_command(uint8_t group, tm_sig* sig);
  // The command signals of a group's members; null when the group has none.
  const std::set<tm_sig*, tm_sig_ident_less>* group_commands(uint8_t group) const;
  // The group outputs of a group (at most one per output type, in check order); null when the
  // group has none.
  const std::vector<tm_ref_tu*>* group_outputs(uint8_t group) const;

  // Check pass only (emptied by end_register_checks).
  tm_ts2_pair_table pairs;
  tm_tu_output_table on_outputs;   // "otp" 1
  tm_tu_output_table off_outputs;  // "otp" 2

  // Kept for the devices.
  std::map<uint8_t, std::set<tm_sig*, tm_sig_ident_less>> group_signals;
  std::map<uint8_t, std::vector<tm_ref_tu*>> group_output_table;
};

// The tables of the buffer: the object the buffer's references share, or a new empty one when no
// reference holds one (never null).
std::shared_ptr<tm_reg_tables> reg_tables_of(const tm_buff* buff);

// The buffer's add_group_command, for devices that hold only the buffer.
void add_group_command(tm_buff* buff, uint8_t group, tm_sig* sig);

// The end of the register checks, registered with the loader as the pass after the component
// checks, so every load runs it once after check phase 2 of all components: bind_ts2_pairs over
// the buffer's pair table, then the "on" and "off" tables are emptied. A pairing error (xq_exception_ref_init) leaves the three tables empty as well: their
// references may be deleted with the failed configuration.
void end_register_checks(tm_buff* buff);
