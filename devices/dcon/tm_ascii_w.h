// The ASCII measurement device (element "devWxx"): one measured value read from a device on a
// shared serial line with a short ASCII request (xqtm_ascii.h) and written into the signal "sig"
// with a dead band "iif".
//
// The component sits directly under a "port" as an active, non-listening child; for every
// connection the port asks it for an engine, which the channel owns and deletes. The engine runs
// on the port's channel thread and calls on_value there; the signal buffer calls kick on its
// calculation thread once the validity has stayed 0 for "tbaddev".
//
// Threads and locks: read and check run on the loading thread and build the one channel record;
// it is not added to or removed afterwards. on_value (channel thread) and kick (calculation
// thread) change the same state object: mutex_ guards it. mutex_ is a leaf: the updates are
// copied under it and handed to the buffer after it is released, so no buffer lock is ever taken
// while it is held. handover_mutex_ keeps the hand-overs in the order the record changed: it is
// held from before the record is changed until the buffer took the updates, so a kick's invalid
// record never reaches the buffer after the valid reading that followed it (the signal would
// stay invalid while the state object says valid, and equal readings would never repair it). It
// is taken before mutex_ and before the buffer's input locks, and never by a thread holding a
// buffer lock (kick runs with none). The readings belong to the channel thread (the engine writes them and
// on_value reads them there).
#pragma once

#include <cstdint>
#include <string>

#include "core/tm_ref_ok.h"
#include "devices/dcon/xqtm_ascii.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_mutex.h"
#include "signals/tm_sig.h"

class tm_ascii_W : public tm_ref_ok,
                   public xqKIT::xq_buf_parser_factory,
                   public xqtm_ascii_destination {
public:
  // One channel: the reading and dead band the engine sees, and the state object linked to
  // "sig" that carries the value to the signal and the web interface.
  struct channel_record : xqtm_ascii_channel {
    tm_dig state;
  };

  explicit tm_ascii_W(tm_ref* parent);

  static const char* element_name() { return "devWxx"; }
  const char* type_name() const override { return element_name(); }

  // The tm_ref_ok attributes, then "kp", "mbtin", "log_rr", "sig" and "iif" (its absolute
  // value).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The tm_ref_ok check; phase 1: "log_rr" 0..1, "mbtin" 0..2000, the parent "port" (a warning
  // into the buffer's log when its "kpsz" is not 1, which this device ignores), "kp" 1..255,
  // the attachment as an active non-listening child, the port's areas raised to 100 bytes,
  // the port's log, "sig" bound as this component's own signal, and the state object of
  // channel 0 ("_" + var_ok + "_0", value 0.0, status 0x80, time 0) registered.
  void check(int phase, tm_buff* buff) override;

  // ---- Validity ----
  // 1: the component stays among the buffer's failed components while its validity is 0.
  int track_ok(bool ok) override;
  // Unless the buffer stops: the state object becomes invalid (status 0x80) with the time now
  // and is sent, so the next valid reading is sent whatever its value.
  void kick() override;

  // ---- xq_buf_parser_factory ----
  // A new engine with the parameter block and this component as its destination.
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;

  // ---- xqtm_ascii_destination (channel thread) ----
  xqtm_ascii_values& values() override { return values_; }
  // The first channel's reading: sent when the state object is not valid (never sent, or
  // kicked), else when it differs from the state object's value by at least the dead band (any
  // difference with a dead band 0). Sending stores it with the wall-clock time and status 0.
  void on_value() override;

  // ---- Inspection ----
  const xqtm_ascii_params& params() const { return params_; }
  double dead_band() const { return iif_; }
  // A copy of channel 0's state object's record, taken under mutex_ (zeros before the check).
  muDS state_value();
  // Channel 0's state object (null before the check).
  const tm_dig* state_object() const;

private:
  channel_record* first();
  // Under mutex_: the state object's record into the pack (signal and state updates).
  void pack_state(tm_upd_pack& pack);

  xqtm_ascii_params params_;
  int32_t kp_ = 0;
  int32_t log_rr_ = 0;
  int32_t mbtin_ = 0;
  std::string sig_name_;
  double iif_ = 0.0;
  xqtm_ascii_values values_;
  xqKIT::xq_mutex handover_mutex_;  // the order of the hand-overs (see the file comment)
  xqKIT::xq_mutex mutex_;
};
