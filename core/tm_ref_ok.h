// The validity part of every component that has a link or work of its own: the attribute
// "var_ok" names a signal that shows whether the component is in order (1.0) or not (0.0), and a
// state record "_" + "var_ok" registered with the signal buffer carries the same value to the
// web interface. Protocol engines and devices report the link state through the xqtm_OK
// interface; tracked components are kicked by the signal engine when they stay failed.
//
// Threads: read and check run on the loading thread. set_ok, is_ok and reset_ok are called from
// any thread; the stored validity is guarded by the lock of the signal buffer's component thread
// group. set_ok releases that lock before it takes the lost-link lock and then the input locks,
// one after the other. publish_ok (calculation thread) takes the calculation lock and the thread
// group's lock one after the other, never together.
#pragma once

#include <string>

#include "core/tm_interfaces.h"
#include "core/tm_ref.h"
#include "signals/tm_sig.h"

class tm_ref_ok : public tm_ref, public xqKIT::xqtm_OK, public i_validity {
public:
  explicit tm_ref_ok(tm_ref* parent);

  // The tm_ref attributes, then "var_ok" (only for an element "ref").
  void read(xqKIT::xq_xml_attrs& attrs) override;
  tm_ref_ok* as_ref_ok() override { return this; }
  // The base check; phase 1: "var_ok" is required and bound as this component's own signal
  // (check_sig_own), the state record "_" + name is registered with the buffer (an identifier
  // over 100 characters fails there) and the signal starts valid (0x80 cleared in its current
  // and pending records); phase 2: the state false goes to the validity tracking and the
  // component joins the buffer's validity components.
  void check(int phase, tm_buff* buff) override;
  // The validity signal's name, a blank, then the tm_ref display name.
  std::string display_name() override;

  // ---- The signal engine's validity operations (i_validity) ------------------------------
  // Non-zero: the signal engine keeps the component in its lost-link map while it is failed and
  // kicks it once per failure. 0 here: not tracked.
  int track_ok(bool ok) override;
  // Called by the timer pass for a component failed for "tbaddev" seconds; nothing here.
  // Implementations first read the buffer's stopping flag and do nothing while it stops.
  void kick() override;
  // When the validity changes and the buffer is not stopping: stores it with the time now,
  // tells the validity tracking, and queues {validity signal, record} into the input queue and
  // {state record, record} into the state input list. Before the check pass (no buffer yet)
  // only the stored value changes.
  void set_ok(bool ok) override;
  // The stored validity.
  bool is_ok() override;

  // ---- Plain operations --------------------------------------------------------------------
  // Stores v with status 0, keeping the time; nothing is queued and nothing tracked. Channels,
  // ports and protocols call it with false when they start.
  void reset_ok(bool v);
  // Once, by the calculation thread after its start-up cycles: when the validity signal's
  // pending value differs from the stored validity, the state record's time becomes now and
  // {validity signal, record} goes to the input queue.
  void publish_ok() override;

  const std::string& var_ok() const { return var_ok_; }
  const tm_dig& state() const { return state_; }
  tm_buff* buff() const { return buff_; }

protected:
  // The buffer's stopping flag, read under its thread group's lock (false without a buffer).
  // kick implementations start with it.
  bool buffer_stopping();

private:
  std::string var_ok_;
  tm_dig state_;
  tm_buff* buff_ = nullptr;
};
