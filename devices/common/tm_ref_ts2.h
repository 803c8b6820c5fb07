// The status reference (TS) of a device register: one discrete input that feeds a signal, alone
// or as one half of a double-point pair. Device classes derive their status registers from it and
// answer owner_context; the device's thread reports input changes through set_input and asks
// get_value whether, and with what, to update the signal.
//
// A pair is two references on one signal: the first half ("ict" 1) owns the signal, the second
// ("ict" 2) names it too. Both report the first half's input; the pair is uncertain (status
// 0x02) while the two inputs agree. With a hold time ("its") the intermediate state 00 is
// reported only after the hold has passed since the change, unless an input returns to 1 first
// or the signal is invalid; 11 is reported at once.
//
// Threads: read, check and the pairing run on the loading thread. set_input and get_value run on
// the thread of the reference's device. The two halves read each other's input bit; when their
// owner_context differs the bits are guarded by the process-wide pair lock, which is taken alone
// (nothing else is locked while it is held). get_value with a hold pending reads the signal's
// status under the buffer's calculation lock, taken alone before the pair lock: call it holding
// no buffer lock, or only the news lock (news before calculation is an allowed nesting).
//
// The input state is bit 0 of the reference's flags word. Before the check pass that bit is the
// inactive bit; an inactive reference is never checked nor paired, so for a checked reference the
// bit starts at 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/tm_ref.h"
#include "devices/common/tm_reg_tables.h"
#include "signals/tm_sig.h"
#include "foundation/xq_mutex.h"

// The lock of the pairs whose halves are updated by different threads (process-wide).
xqKIT::xq_mutex& tm_pair_lock();

class tm_ref_ts2 : public tm_ref {
public:
  explicit tm_ref_ts2(tm_ref* parent);

  // The base attributes, then (element "ref" only) "isig" (or "sig" when "isig" is empty or
  // missing), "its", "ito" and "ict".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The base check, then: phase 1 requires a container, checks "ito" 0..1000 and "ict" 0..2; a
  // second half checks "its" 0..60 and names the signal (check_sig, not marking it used); a single
  // status or first half binds it as its own (check_sig_own), a first half checks "its" 0..60 and
  // enters the pair table ("refCheckTsNR" on the first half already there); a single status has
  // no hold. The hold becomes -1000 x "its" ms. Phase 2, second half: finds its first half in the
  // pair table ("refCheckTsNRno" when there is none; "refCheckTsNZ" on the earlier second half
  // when the first half has one already) and the two become partners.
  void check(int phase, tm_buff* buff) override;

  // ---- Virtual operation added ---------------------------------------------------------------
  // The component whose thread updates this reference (the shared port, module group or GPIO
  // component above it). Two halves with the same answer are updated by one thread.
  virtual tm_ref* owner_context() = 0;

  // ---- Device thread ----------------------------------------------------------------------
  // Stores a new (debounced) input state (any non-zero bit counts as 1); answers the bit stored.
  // A half with a hold starts the hold when both inputs are now 0 and cancels it otherwise.
  int set_input(int bit);
  // Fills record.value with the state to report (1.0 or 0.0); a half of a pair also sets or clears
  // the uncertain bit 0x02 of record.status, a single status leaves the status alone. Answers 1
  // when the update is to be queued now, 0 when a hold is pending (ask again on the next pass).
  // The time of the record is the device's (the change time, as a rule).
  int get_value(muDS& record);
  // The input state stored last (bit 0 of the flags).
  int input() const { return static_cast<int>(flags() & 1u); }

  // The moment (ms since 1970) the raw input changed; written by the device before set_input. It
  // starts the hold.
  int64_t change_time() const { return change_time_; }
  void set_change_time(int64_t ms) { change_time_ = ms; }

  const std::string& sig_name() const { return sig_name_; }
  tm_sig* sig() const { return sig_; }
  tm_ref_ts2* partner() const { return partner_; }
  // The hold: "its" as read; after check phase 1 -1000 x "its" ms, positive while a report waits.
  int32_t hold() const { return its_; }
  // "ito", debounce time in ms.
  int32_t debounce_ms() const { return ito_; }
  // "ict": 0 single status, 1 first half, 2 second half.
  int32_t kind() const { return ict_; }
  // Whether the setter and getter take the pair lock (halves on different threads).
  bool pair_locked() const { return locked_; }

private:
  friend void bind_ts2_pairs(tm_ts2_pair_table& pairs);

  // The reported value: the own input (single status and first half) or the partner's.
  enum class source : uint8_t { single, own, partner };
  void bind_as(source from, bool locked);

  // The text of a message with "%sig_var%" = name (and the "isig" key's placeholders).
  static std::string sig_text(const char* message_key, const std::string& name);
  void store_bit(int bit) { set_flags((flags() & ~1u) | static_cast<uint32_t>(bit)); }
  bool signal_invalid() const;

  std::string sig_name_;
  tm_sig* sig_ = nullptr;
  tm_ref_ts2* partner_ = nullptr;
  int32_t its_ = 0;
  int32_t ito_ = 0;
  int64_t change_time_ = 0;
  int32_t ict_ = 0;
  source source_ = source::single;
  bool hold_ = false;    // hold setter and hold test
  bool locked_ = false;  // under the pair lock
  tm_buff* buff_ = nullptr;
  std::shared_ptr<tm_reg_tables> tables_;
};

// Pairs the first halves of the table with their second halves, in signal order: a first half
// without a second one raises "refCheckTsNZno" on it and ends the pairing there. Both halves get
// the getter of their half (own or partner input) and, when they have a hold, the hold setter and
// the hold test; halves whose owner_context differs take the pair lock. The table is emptied
// afterwards, also after an error.
void bind_ts2_pairs(tm_ts2_pair_table& pairs);
