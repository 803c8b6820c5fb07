// The Granit controlled station (element "Granit") with its group elements ("GranitTSs",
// "GranitTIs", "GranitTUs") and their items ("GranitTS", "GranitTI", "GranitTU"), each item
// bound to one signal.
//
// The station sits under a "port" as a passive, non-listening child; the protocol engine
// (granit_engine.h) runs on the port's channel thread and answers the control station from the
// block images (granit_blocks.h). TS and TI items take positions in the image of their group's
// АФБ; the station's value thread follows their signals and writes changes into the images. TU
// items turn the control station's commands into values of their signals.
//
// Threads and locks: read and check run on the loading thread and build the images, the maps and
// the links; they do not change afterwards. The value thread holds mutex_ while it handles one
// batch of news (taking the news and handing the state updates over, with the buffer's news and
// input locks inside it); the engine holds the same mutex_ while it reads or changes the images
// and group flags, so an answer never carries a half-written image. The command path (channel
// thread) touches only the TU records and hands its updates over without mutex_. start and stop
// take mutex_ for the stop flag only; reset_ok is called after it is released. handle_mutex_ is
// a leaf guarding the one connection handle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/tm_interfaces.h"
#include "core/tm_ref_ok.h"
#include "devices/common/tm_aperture.h"
#include "devices/granit/granit_blocks.h"
#include "devices/granit/granit_engine.h"
#include "foundation/xq_buf_parser.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "signals/tm_sig.h"

class tm_granit;

// What the three group elements share: the АФБ ("grafb") and the station above them.
class tm_granit_VLs : public tm_ref {
 public:
  explicit tm_granit_VLs(tm_ref* parent) : tm_ref(parent) {}
  // "grafb" (element "ref" only).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: "grafb" 0..15 and the station as the container (folders are transparent).
  void check(int phase, tm_buff* buff) override;
  int afb() const { return grafb_; }
  tm_granit* station() const { return station_; }

 private:
  int32_t grafb_ = 0;
  tm_granit* station_ = nullptr;
};

class tm_granit_TSs : public tm_granit_VLs {
 public:
  explicit tm_granit_TSs(tm_ref* parent) : tm_granit_VLs(parent) {}
  static const char* element_name() { return "GranitTSs"; }
  const char* type_name() const override { return element_name(); }
  tm_granit_TSs* as_granit_TSs() override { return this; }
  // The group check, then the 16-byte TS image of the АФБ.
  void check(int phase, tm_buff* buff) override;
};

class tm_granit_TIs : public tm_granit_VLs {
 public:
  explicit tm_granit_TIs(tm_ref* parent) : tm_granit_VLs(parent) {}
  static const char* element_name() { return "GranitTIs"; }
  const char* type_name() const override { return element_name(); }
  tm_granit_TIs* as_granit_TIs() override { return this; }
  // The group attributes, then "grex".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The group check, "grex" 0..1, then the TI image of the АФБ (32 bytes, 64 extended).
  void check(int phase, tm_buff* buff) override;
  bool extended() const { return grex_ != 0; }

 private:
  int32_t grex_ = 0;
};

class tm_granit_TUs : public tm_granit_VLs {
 public:
  explicit tm_granit_TUs(tm_ref* parent) : tm_granit_VLs(parent) {}
  static const char* element_name() { return "GranitTUs"; }
  const char* type_name() const override { return element_name(); }
  tm_granit_TUs* as_granit_TUs() override { return this; }
  // The group attributes, then "grblok" and "grgr".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The group check, "grblok" 1..2, "grgr" 1..16.
  void check(int phase, tm_buff* buff) override;
  int block() const { return grblok_; }
  int group() const { return grgr_; }
  // The next object number of the group's items: 1, 2, ... in configuration order.
  int next_object() { return ++objects_; }

 private:
  int32_t grblok_ = 0;
  int32_t grgr_ = 0;
  int objects_ = 0;
};

// What the items share: their signal ("sig").
class tm_granit_vl : public tm_ref {
 public:
  explicit tm_granit_vl(tm_ref* parent) : tm_ref(parent) {}
  // "sig" (element "ref" only).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The signal name, a blank, then the tm_ref display name.
  std::string display_name() override;

 protected:
  std::string sig_name_;
};

class tm_granit_ts : public tm_granit_vl {
 public:
  explicit tm_granit_ts(tm_ref* parent) : tm_granit_vl(parent) {}
  static const char* element_name() { return "GranitTS"; }
  const char* type_name() const override { return element_name(); }
  // Phase 1: the container "GranitTSs", the signal, the next position of the АФБ.
  void check(int phase, tm_buff* buff) override;
};

class tm_granit_ti : public tm_granit_vl {
 public:
  explicit tm_granit_ti(tm_ref* parent) : tm_granit_vl(parent) {}
  static const char* element_name() { return "GranitTI"; }
  const char* type_name() const override { return element_name(); }
  // The item attributes, then "mbf".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the container "GranitTIs", the signal, the next position of the АФБ with the dead
  // band |"mbf"|.
  void check(int phase, tm_buff* buff) override;

 private:
  double mbf_ = 0.0;
};

class tm_granit_tu : public tm_granit_vl {
 public:
  explicit tm_granit_tu(tm_ref* parent) : tm_granit_vl(parent) {}
  static const char* element_name() { return "GranitTU"; }
  const char* type_name() const override { return element_name(); }
  // Phase 1: the container "GranitTUs", the signal, the group's next object number.
  void check(int phase, tm_buff* buff) override;
};

class tm_granit : public tm_ref_ok,
                  public i_started,
                  public xqKIT::xq_buf_parser_factory,
                  private granit::station_owner {
 public:
  explicit tm_granit(tm_ref* parent);
  ~tm_granit() override;

  static const char* element_name() { return "Granit"; }
  const char* type_name() const override { return element_name(); }
  tm_granit* as_granit() override { return this; }
  i_started* as_started() override { return this; }

  // The tm_ref_ok attributes, then "kp", "log", "log_sz" and "log_dd".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The tm_ref_ok check; phase 1: the ranges, the own log, the parent "port", "kp" 1..128 and
  // the attachment to the port; phase 2: both current groups go to the first ones.
  void check(int phase, tm_buff* buff) override;

  // i_started: a stopped station resets its validity to 0 and starts its value thread in the
  // signal buffer's thread group; stop sets the stop flag (the thread ends within 100 ms).
  void start() override;
  void stop() override;

  // xq_buf_parser_factory: the handle of the station's engine for the connection (deleted by
  // the channel; the engine stays with the station); null while another connection holds one.
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;
  xqKIT::xq_log* log() override;
  std::string name() override { return "granit"; }

  // ---- For the checks of groups and items ----
  // The image of afb for kind; "АФБ " + afb + " уже есть" on the station when it has one.
  void add_block(int afb, granit::item_kind kind);
  // A TS or TI item of afb on sig with the dead band: its position, state object, signal link,
  // the 0 in its image and the news link; the limit error on the station when the block is full.
  void add_value(int afb, granit::item_kind kind, tm_sig* sig, double dead_band, tm_buff* buff);
  // A TU item of the group on sig with the next object number; the repeat error on the station.
  void add_command(tm_granit_TUs& group, tm_sig* sig, tm_buff* buff);

  // ---- Inspection ----
  granit::engine& engine() { return engine_; }
  xqKIT::xq_mutex& mutex() { return mutex_; }
  const granit::blocks& images() const { return blocks_; }
  // The state object of a TS or TI value key, or of a TU key; null when there is none.
  const tm_dig* value_state(uint32_t key) const;
  const tm_dig* command_state(uint32_t key) const;
  // Under mutex_: the news of the linked signals into the images (the value thread's pass).
  void follow();
  // Under mutex_: the current values of the linked signals into the images.
  void take_current();
  // The handle is gone (its connection ended).
  void handle_gone();

 private:
  struct value_record {
    tm_aperture state;
    granit::item_kind kind = granit::item_kind::ts;
  };
  struct command_record {
    tm_dig state;
    int afb = 0;
  };

  // station_owner
  void link(bool ok) override;
  bool command(int block, int group, int object, bool on, int& afb) override;

  static void* thread_entry(void* self);
  void thread_body();
  // Under mutex_: v for the signal sig into every value key linked to it; the state updates.
  void apply(tm_sig* sig, double v, tm_dig_list& digs);

  int32_t kp_ = 0;
  int32_t log_mode_ = 0;
  int32_t log_sz_ = 0;
  int32_t log_dd_ = 0;
  xqKIT::xq_log log_;
  bool log_open_ = false;
  xqKIT::xq_mutex mutex_;
  bool stopped_ = true;  // under mutex_
  granit::blocks blocks_;
  granit::engine engine_;
  std::map<uint32_t, std::unique_ptr<command_record>> commands_;  // TU key -> record
  std::map<uint32_t, std::unique_ptr<value_record>> values_;      // value key -> record
  std::multimap<tm_sig*, uint32_t> links_;                        // signal -> value keys
  xqKIT::xq_mutex handle_mutex_;
  bool handle_alive_ = false;  // under handle_mutex_
};
