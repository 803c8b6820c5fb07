// The Modbus server component (element "MBsvr") with its register groups ("MBiREGs" input
// registers, "MBoREGs" output registers) and their registers ("MBireg", "MBoreg").
//
// The check builds the register map (mb_regmap.h): every register gets its address in
// configuration order (the group's first address, then one step further each), its key in the
// address space of "mbspace1", a value holder (a component state value linked to the signal the
// register shows) and a news link of that signal. An output register with "osig" shows that
// signal and sends what masters write into its "sig" signal instead. The port makes one server
// engine per connection (or opened serial line) through create_parser; the engines call the
// source operations (check_write, write_values, read_values) on their connection threads.
//
// Threads and locks: the map's layout, the records and the links are written by the check only.
// The component thread (started by start while registers exist) takes the component mutex
// (mutex_ of tm_mb_base) every 100 ms and, under it, takes the news of the shown signals and
// hands the holder updates to the signal buffer. The source operations run on the channel
// threads: read_values under the same mutex; check_write under a lock of its own that guards the
// map's cache of write ranges (a leaf: nothing is taken under it); write_values plans the write
// on the map's fixed layout and asks the buffer whether command values may be executed (the
// calculation lock) before it takes the mutex, then stores the values and hands the updates over
// (the input locks) while holding it: the mutex is always taken first, and the buffer never calls
// back into the component while it holds one of its own locks. The connection count of set_ok
// has a lock of its own (count_mutex_), held while the validity is set from it so that the
// validity follows the last change of the count; nothing but the validity's own locks is taken
// under it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devices/modbus/mb_regmap.h"
#include "devices/modbus/tm_mb_base.h"
#include "devices/modbus/xqtm_mb_server.h"
#include "signals/tm_sig.h"

class tm_mb_slave;

// What both register groups have: the value type of their registers ("mbrt"), the first address
// ("mbfirst") and the address step ("mbgr" 2: step 2, 4: step 1), and the address counter the
// registers take their addresses from.
class tm_mb_REGs : public tm_ref {
 public:
  explicit tm_mb_REGs(tm_ref* parent) : tm_ref(parent) {}
  // "mbrt", "mbfirst", "mbgr" (4 when missing).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: "mbrt" 1..6, "mbgr" 2 or 4, the server above (folders are transparent); the
  // counter starts at "mbfirst".
  void check(int phase, tm_buff* buff) override;
  // The address counter, a blank, then the tm_ref display name.
  std::string display_name() override;

  int type() const { return mbrt_; }
  int step() const { return step_; }
  // The address the next register takes.
  int64_t counter() const { return counter_; }
  void advance() { counter_ += step_; }
  tm_mb_slave* server() const { return server_; }

 private:
  int32_t mbrt_ = 0;
  int32_t mbfirst_ = 0;
  int32_t mbgr_ = 4;
  int step_ = 1;
  int64_t counter_ = 0;
  tm_mb_slave* server_ = nullptr;
};

class tm_mb_iREGs : public tm_mb_REGs {
 public:
  explicit tm_mb_iREGs(tm_ref* parent) : tm_mb_REGs(parent) {}
  static const char* element_name() { return "MBiREGs"; }
  const char* type_name() const override { return element_name(); }
  tm_mb_iREGs* as_mb_iREGs() override { return this; }
};

class tm_mb_oREGs : public tm_mb_REGs {
 public:
  explicit tm_mb_oREGs(tm_ref* parent) : tm_mb_REGs(parent) {}
  static const char* element_name() { return "MBoREGs"; }
  const char* type_name() const override { return element_name(); }
  tm_mb_oREGs* as_mb_oREGs() override { return this; }
};

// An input register: shows its signal; masters may write it only where an address space lets
// them reach it and the signal is one the server may write (see tm_mb_slave::check).
class tm_mb_ireg : public tm_mb_reg {
 public:
  explicit tm_mb_ireg(tm_ref* parent) : tm_mb_reg(parent) {}
  static const char* element_name() { return "MBireg"; }
  const char* type_name() const override { return element_name(); }
  // Phase 1: "sig" names a signal, the parent "MBiREGs", the register added to the map.
  void check(int phase, tm_buff* buff) override;
};

// An output register: without "osig" it shows and receives "sig"; with "osig" it shows "osig"
// and what masters write goes to "sig". The written signal is the server's own (not a system
// signal, not bound by another component).
class tm_mb_oreg : public tm_mb_reg {
 public:
  explicit tm_mb_oreg(tm_ref* parent) : tm_mb_reg(parent) {}
  static const char* element_name() { return "MBoreg"; }
  const char* type_name() const override { return element_name(); }
  // The register attributes, then "osig".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the signals ("osig" named, "sig" owned), the parent "MBoREGs", the register added.
  void check(int phase, tm_buff* buff) override;

 private:
  std::string osig_name_;
};

class tm_mb_slave : public tm_mb_base, public xqtm_mb_source {
 public:
  explicit tm_mb_slave(tm_ref* parent);
  ~tm_mb_slave() override;

  static const char* element_name() { return "MBsvr"; }
  const char* type_name() const override { return element_name(); }
  tm_mb_slave* as_mb_slave() override { return this; }

  // The base attributes, then "mbtout" and "mbspace1".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The base check; phase 1: "mbtout" 1..10000, "mbspace1" 0..2, the empty register map and the
  // component's news list. Phase 2: an input register may be written only when its signal is
  // not a system signal and no component other than this server's own registers writes it.
  void check(int phase, tm_buff* buff) override;

  // i_started: a stopped server resets its validity to 0 and, while it has registers, runs
  // again with its thread; stop sets the stopped flag (the thread ends within 100 ms).
  void start() override;
  void stop() override;

  // xq_buf_parser_factory: the server engine of the transport, or null.
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;

  // The engines' link reports: true adds a connection, false removes one (when there is one);
  // the validity is 1 while at least one connection is counted.
  void set_ok(bool ok) override;

  // xqtm_mb_source
  int check_write(int function, int address, int count) override;
  // Refuses with 2 when the registers are not there, with 3 (nothing written) when a written
  // command signal refuses its value (tm_queue::check_command).
  int write_values(int function, int address, int count, const double* values) override;
  int read_values(int function, int& type, int address, int count, double* values) override;

  // ---- For the registers' checks -----------------------------------------------------------
  // Adds reg at the group's next address (raising the address and repeat errors on reg): its
  // holder on shown, registered as a state value, shown linked to the component's news and,
  // for an output register with "osig", target as its write target.
  void add_register(tm_mb_reg* reg, tm_buff* buff, tm_mb_REGs& group, bool output, tm_sig* shown,
                    tm_sig* target);

  // ---- Inspection ----------------------------------------------------------------------------
  size_t register_count() const { return records_.size(); }
  // The holder of the register added i-th, its key and whether masters may write it.
  const tm_dig& holder(size_t i) const;
  uint32_t key(size_t i) const;
  bool writable(size_t i);
  int connections();
  int64_t idle_timeout_s() const { return params_.idle_timeout; }

 protected:
  bool is_server() const override { return true; }

 private:
  struct reg_record {
    tm_dig holder;
    uint32_t key = 0;
    uint8_t type = 0;
    bool output = false;
    tm_sig* shown = nullptr;
    tm_sig* target = nullptr;  // the write target of an output register with "osig"
  };

  static void* thread_entry(void* self);
  void thread_body();
  // Under mutex_: the news of the shown signals into the registers and holders.
  void follow();

  int32_t mbtout_ = 0;
  int32_t mbspace1_ = 0;
  std::unique_ptr<tm_modbus::mb_regmap> map_;
  std::vector<std::unique_ptr<reg_record>> records_;  // by slot, in configuration order
  std::multimap<tm_sig*, uint32_t> links_;            // shown signal -> slots
  std::set<const i_buff_component*> own_registers_;   // output registers, for the write rule
  xqKIT::xq_mutex cache_mutex_;  // the map's cache of write ranges found valid
  xqKIT::xq_mutex count_mutex_;
  int32_t connections_ = 0;  // under count_mutex_
};
