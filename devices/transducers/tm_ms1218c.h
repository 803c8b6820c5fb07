// The MS1218C temperature unit (element "MS1218C") with its sensor registers ("MS1218CRegT"),
// each binding one of the unit's eight sensors ("inum") to a measurement signal ("isig") with a
// dead band ("iif") and carrying a state record (tm_dig) of its own.
//
// The unit sits directly under a "port" as an active, non-listening child for its device
// address; the port asks it for one protocol engine (xqtm_ms1218c.h) per opened channel, which
// the channel owns and deletes. The engine hands the temperatures back through
// xqtm_ms1218c_destination; the component turns them into updates of the registers' signals and
// state records for the signal buffer.
//
// Threads and locks: read and check run on the loading thread; the sensor slots filled there
// never change afterwards and are read without a lock. The destination operations run on the
// channel thread, kick on the signal engine's calculation thread, and both change the same state
// records: mutex_ is a leaf lock over the state records' current values; the update lists are
// built under it and handed to the buffer after it is released, so no buffer lock is ever taken
// while it is held. handover_mutex_ keeps the hand-overs in the order the records changed: it is
// held from before a record changes until the buffer took the updates, so an invalidation never
// reaches the buffer after the valid reading that followed it (the signal would stay invalid
// while the record says valid, and equal readings would never repair it). It is taken before
// mutex_ and before any buffer lock, and never by a thread that holds a buffer lock. The signals'
// current records are read under the calculation lock, never together with mutex_.
#pragma once

#include <cstdint>
#include <string>

#include "core/tm_ref_ok.h"
#include "devices/transducers/tm_block_device.h"
#include "devices/common/tm_ref_ti.h"
#include "devices/transducers/xqtm_ms1218c.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "signals/tm_component.h"
#include "signals/tm_sig.h"

class tm_ms1218c;

// One sensor of the unit: "inum" 0..7.
class tm_ms1218c_ti_reg : public tm_ref_ti {
 public:
  explicit tm_ms1218c_ti_reg(tm_ref* parent) : tm_ref_ti(parent) {}
  static const char* element_name() { return "MS1218CRegT"; }
  const char* type_name() const override { return element_name(); }
  // The tm_ref_ti attributes, then "inum".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the base check (binding "isig"), the MS1218C container (folders are transparent;
  // "refCheckParentTp" when there is none), "inum" 0..7 and the registration with the unit.
  void check(int phase, tm_buff* buff) override;
  // "inum" in decimal, a blank, then the tm_ref display name.
  std::string display_name() override;

  int inum() const { return inum_; }
  tm_dig& dig() { return dig_; }
  const tm_dig& dig() const { return dig_; }

 private:
  int32_t inum_ = 0;
  tm_dig dig_;
};

namespace tm_ms1218c_faces {
// The component's threads part and the engine's destination both have operations start and
// stop; these two bases give each its own.
class started_face : public i_started {
 public:
  void start() override { on_started(); }
  void stop() override { on_stopped(); }

 protected:
  virtual void on_started() = 0;
  virtual void on_stopped() = 0;
};
class destination_face : public xqtm_ms1218c_destination {
 public:
  void start() override { on_engine_start(); }
  void stop() override { on_engine_stop(); }

 protected:
  virtual void on_engine_start() = 0;
  virtual void on_engine_stop() = 0;
};
}  // namespace tm_ms1218c_faces

class tm_ms1218c : public tm_block_device,
                   public xqKIT::xq_buf_parser_factory,
                   public tm_ms1218c_faces::destination_face,
                   public tm_ms1218c_faces::started_face {
 public:
  // The port's work areas are raised to at least this size each.
  static constexpr int32_t work_area = 256;

  explicit tm_ms1218c(tm_ref* parent);
  ~tm_ms1218c() override;

  static const char* element_name() { return "MS1218C"; }
  const char* type_name() const override { return element_name(); }
  tm_ms1218c* as_ms1218c() override { return this; }
  i_started* as_started() override { return this; }

  // Phase 1: the tm_ref_ok check, "log_dp" 0..3, "mbtin" 0..2000, the parent a "port", "kp"
  // 1..65535, the attachment to the port (active, not listening), its work areas of at least
  // 256 bytes each and the port's log.
  void check(int phase, tm_buff* buff) override;

  // ---- Validity ----
  // 1: the unit stays among the buffer's failed components while its link is down.
  int track_ok(bool ok) override;
  // Unless the buffer is stopping: invalidate.
  void kick() override;

  // ---- xq_buf_parser_factory ----
  // A new engine with the parameter block and this component as its destination (deleted by
  // the port's container).
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;
  xqKIT::xq_log* log() override { return port_log_; }
  std::string name() override { return "ms1218c"; }

  // ---- xqtm_ms1218c_destination (channel thread) ----
  // Every sensor with a changed flag (the flag cleared) and a register: the record's value with
  // status 0 when the valid mask has the sensor's bit, else 0x80, and the record's time, unless
  // it is valid like the state record and equal to its value or within the dead band ("iif",
  // when not 0). One hand-over of all updates.
  void put_values(xqtm_ms1218c_record& record) override;

  // Every register whose signal is not invalid already: its state record invalid with the time
  // now (read once) and its unchanged value, all in one hand-over.
  void invalidate();

  // ---- Registration (check phase 1 of "MS1218CRegT") ----
  // An occupied slot raises "регистр " + "inum" + " уже используется" on this component;
  // otherwise the slot, the sensor mask bit and the state record ("_" + var_ok + "_" + inum,
  // value 0, time 0, status 0x80, linked to the register's signal, registered).
  void add_sensor(tm_ms1218c_ti_reg* reg, tm_buff* buff);

  // ---- Inspection ----
  const xqtm_ms1218c_param& params() const { return params_; }
  tm_ms1218c_ti_reg* sensor(int inum) const {
    return inum >= 0 && inum < ms1218c::sensor_count ? sensors_[inum] : nullptr;
  }
  // A copy of the state record's current value taken under mutex_.
  muDS dig_value(const tm_dig& dig);

 protected:
  // i_started: the validity 0 without notice; stop does nothing.
  void on_started() override;
  void on_stopped() override {}
  // The engine's start and stop: the component subscribes to the buffer's news and
  // unsubscribes again.
  void on_engine_start() override;
  void on_engine_stop() override;

 private:
  xqtm_ms1218c_param params_;
  tm_ms1218c_ti_reg* sensors_[ms1218c::sensor_count] = {};

  xqKIT::xq_mutex handover_mutex_;  // the order of the hand-overs (see the file comment)
  xqKIT::xq_mutex mutex_;           // leaf: the state records' current values
};
