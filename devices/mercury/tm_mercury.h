// The Mercury electricity meter (element "Mercury") with its value elements: instantaneous values
// ("MerTI"), load-profile values ("MerProf") and energies ("MerEn"), each bound to one signal
// ("isig") and carrying a state record (tm_dig) of its own.
//
// The meter sits under a "port" as an active child for its device address; the port asks it for
// one protocol engine (xqtm_mercury.h) per opened channel. The component collects what its
// children need into the engine's parameter block and receives the decoded values back through
// xqtm_mercury_destination, turning them into updates of the children's signals and state
// records for the signal buffer.
//
// Threads and locks: read and check run on the loading thread; the lists, maps and tables built
// there never change afterwards and are read without a lock. The destination operations run on
// the channel threads (one per open connection of the port), kick on the signal engine's
// calculation thread. mutex_ is a leaf lock over the current records of all value elements'
// state records: the update lists are built under it and handed to the buffer after it is
// released, so no buffer lock is ever taken while it is held. handover_mutex_ orders the
// hand-overs: it is held from the start of building a list until the buffer took it, so the
// buffer receives the lists in the order the records changed (an invalidation overtaken by the
// value that followed it would leave the signal invalid while the record says valid, and equal
// values would then never repair it). It is taken before mutex_ and before any buffer lock, and
// never by a thread that holds a buffer lock. The signals' current records are read under the
// buffer's calculation lock, never together with mutex_.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/tm_ref_ok.h"
#include "devices/common/tm_ref_ti.h"
#include "devices/mercury/xqtm_mercury.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "signals/tm_sig.h"

class tm_mercury;

// An instantaneous value: the quantity "meri" (0..50) of the meter's request table.
class tm_mercury_ti_reg : public tm_ref_ti {
 public:
  explicit tm_mercury_ti_reg(tm_ref* parent) : tm_ref_ti(parent) {}
  static const char* element_name() { return "MerTI"; }
  const char* type_name() const override { return element_name(); }
  // The tm_ref_ti attributes, then "meri".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the base check (binding "isig"), the Mercury container, "meri" 0..50 and the
  // registration with the meter.
  void check(int phase, tm_buff* buff) override;
  // A blank, then the tm_ref display name.
  std::string display_name() override;

  int meri() const { return meri_; }
  tm_dig& dig() { return dig_; }

 private:
  int32_t meri_ = 0;
  tm_dig dig_;
};

// What load-profile values and energies share: the channel, energy kind and tariff packed into
// one key byte (bits 6-7 channel, bits 4-5 kind, bits 1-3 tariff).
class tm_mercury_mem : public tm_ref_ti0 {
 public:
  explicit tm_mercury_mem(tm_ref* parent) : tm_ref_ti0(parent) {}
  // The tm_ref_ti0 attributes, then "mercan".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // A blank, then the tm_ref display name.
  std::string display_name() override;

  int channel() const { return (key_ >> 6) & 0x3; }
  int kind() const { return (key_ >> 4) & 0x3; }
  int tariff() const { return (key_ >> 1) & 0x7; }
  uint8_t key() const { return key_; }
  tm_dig& dig() { return dig_; }

 protected:
  // Phase 1: the base check, the Mercury container and the range of "mercan"; the meter, null
  // in other phases.
  tm_mercury* check_meter(int phase, tm_buff* buff);
  // Packs the values read (channel, kind, tariff modulo 4, 4, 8).
  void pack(int channel, int kind, int tariff);

  int32_t mercan_ = 0;

 private:
  uint8_t key_ = 0;
  tm_dig dig_;
};

// A load-profile value of one channel.
class tm_mercury_prof : public tm_mercury_mem {
 public:
  explicit tm_mercury_prof(tm_ref* parent) : tm_mercury_mem(parent) {}
  static const char* element_name() { return "MerProf"; }
  const char* type_name() const override { return element_name(); }
  // Phase 1: the common check, flag 0x8 on "isig" and the registration with the meter.
  void check(int phase, tm_buff* buff) override;
};

// An energy of one channel, kind and tariff.
class tm_mercury_en : public tm_mercury_mem {
 public:
  explicit tm_mercury_en(tm_ref* parent) : tm_mercury_mem(parent) {}
  static const char* element_name() { return "MerEn"; }
  const char* type_name() const override { return element_name(); }
  // The common attributes, then "mertar" and "mermas".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the common check, "mermas" 0..3, "mertar" 0..5 (kinds 0, 1) or 0..4 (kinds 2, 3)
  // and the registration with the meter.
  void check(int phase, tm_buff* buff) override;

 private:
  int32_t mertar_ = 0;
  int32_t mermas_ = 0;
};

class tm_mercury : public tm_ref_ok,
                   public xqKIT::xq_buf_parser_factory,
                   public xqtm_mercury_destination {
 public:
  explicit tm_mercury(tm_ref* parent);
  ~tm_mercury() override;

  static const char* element_name() { return "Mercury"; }
  const char* type_name() const override { return element_name(); }
  tm_mercury* as_mercury() override { return this; }

  // The tm_ref_ok attributes, then "kp", "mbtin", "log_dp", "merpwdl", "merpwd" (into the six
  // password bytes, never kept as text), "merpwdf", "merprof", "merdt" and "merdtp".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the tm_ref_ok check, the ranges, the parent "port", "kp" 0..253, the attachment to
  // the port (active, not listening) and its work areas of at least 128 bytes, the port's log.
  // Phase 2: no "MerProf" child turns the load profile off.
  void check(int phase, tm_buff* buff) override;

  // The server keeps the meter among its failed components while the link is down.
  int track_ok(bool ok) override;
  // Unless the buffer is stopping: invalidate_ti.
  void kick() override;

  // xq_buf_parser_factory: a new engine for the connection (deleted by the port's container).
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;
  xqKIT::xq_log* log() override { return port_log_; }
  std::string name() override { return "mercury"; }

  // xqtm_mercury_destination (channel threads). Only the record's fresh places with a finite
  // value are taken; the others leave their elements as they are. put_instant: a value makes an
  // invalid record valid, else it is dropped when equal to the record's value or within the
  // dead band ("iif"). put_profile, put_energy: every value is taken, with status 0x100 from the
  // first one on. Each hands its updates over in one call.
  void put_instant(const xqtm_mercury_record& record) override;
  void put_profile(const xqtm_mercury_record& record) override;
  void put_energy(const xqtm_mercury_record& record) override;
  int64_t archive_stamp() override;

  // Every "MerTI" whose signal is not invalid already: its state record invalid with the time
  // now and its unchanged value, all in one hand-over.
  void invalidate_ti();

  // ---- Registration, from the checks of the value elements (phase 1) ----
  void add_ti(tm_mercury_ti_reg* ti, tm_buff* buff);
  void add_prof(tm_mercury_prof* prof, tm_buff* buff);
  void add_en(tm_mercury_en* en, tm_buff* buff);

  // ---- Inspection ----
  // The parameter block each new engine gets.
  const xqtm_mercury_param& params() const { return params_; }
  // A copy of the state record's current value taken under mutex_.
  muDS dig_value(const tm_dig& dig);
  const std::vector<tm_mercury_ti_reg*>& ti_list() const { return ti_; }
  const std::vector<tm_mercury_prof*>& prof_list() const { return prof_; }
  const std::map<uint8_t, tm_mercury_en*>& en_map() const { return en_; }

 private:
  // Resets the state record (value 0, time 0, invalid), links it to sig, names it and registers
  // it with the buffer.
  void register_dig(tm_dig& dig, tm_sig* sig, const std::string& name, tm_buff* buff);

  int32_t kp_ = 0;
  int32_t mbtin_ = 0;
  int32_t log_dp_ = 0;
  int32_t merpwdl_ = 0;
  int32_t merprof_ = 0;
  int32_t merdt_ = 0;
  int32_t merdtp_ = 0;
  xqtm_mercury_param params_;
  xqKIT::xq_log* port_log_ = nullptr;

  std::vector<tm_mercury_ti_reg*> ti_;          // registration order = record places
  std::vector<tm_mercury_prof*> prof_;          // registration order = record places
  std::map<uint8_t, tm_mercury_en*> en_;        // key byte -> element

  xqKIT::xq_mutex handover_mutex_;  // the order of the hand-overs (see the file comment)
  xqKIT::xq_mutex mutex_;  // leaf: the current records of the value elements' state records
};
