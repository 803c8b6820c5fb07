// The Modbus client component (element "MBclient") and the elements under it: read blocks
// ("MBfnRead", "MBstructR", "MBmodTU") with their registers ("MBRegR", "MBparR", "MBts2",
// "MBtu2"), write blocks ("MBfnWrite") with their registers ("MBRegW") and command registers
// ("MBRegTU").
//
// The check builds the request blocks the client engine polls (xqtm_mb.h), one value holder per
// register (a component state value that also names the register's signal) and the links to the
// signals the component follows: enable and address signals of blocks (two subscribers of their
// own), command signals, output commands and write-block signals (the component itself). The
// port makes one engine per connection through create_parser; the engine calls the destination
// operations on the connection's thread.
//
// Threads and locks: configuration data (blocks, keys, links, register records) is written only
// by the check and read afterwards. A port may run several engines of one client at once (one per
// connection: a polling and a listening one, or a new connection whose engine starts before the
// old one is deleted). The engines take turns through blocks_enter / blocks_leave, which hold
// blocks_mutex_ (recursive) around an engine's construction, every process and its destruction;
// the destination operations that touch blocks or holders take it too. It is the outermost lock
// of the client: it is taken before the buffer's news, calculation and input locks and before
// mutex_, never while one of them is held. kick does not take it (it walks the register records,
// not the block maps), so a kick never waits for a poll.
// The engines are counted (under blocks_mutex_): the first to start subscribes the component
// (enable, address and command news), the last to stop unsubscribes it.
// Value holders and the command state (timers, delayed commands, writes awaiting their answer)
// change on the channel threads (on_values, fill_writes, on_write_done, mb_start) and on the
// calculation thread (kick); every such change runs under mutex_ (the component mutex of
// tm_mb_base). The updates are collected into lists under it and handed to the signal buffer
// after it is released, so no buffer lock is ever taken while mutex_ is held, with one
// exception: a status reference with a hold reads its signal under the calculation lock (and
// takes the register pair lock) from inside get_value. Nothing takes mutex_ while holding a
// buffer lock other than the signal buffer's start-stop lock (around start and stop of
// tm_mb_base), so these nestings cannot deadlock. The order is: blocks_mutex_, then mutex_, then
// the calculation lock of a status reference; the start-stop lock only surrounds mutex_. The block
// fields the engine reads (lock, skip, start, keys) are written only under blocks_mutex_
// (update_locks, update_addresses, mb_start, the start-up read under the calculation lock as
// well); log lines about them are written after the calculation lock is released.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tm_ref.h"
#include "devices/common/tm_aperture.h"
#include "devices/common/tm_ref_ts2.h"
#include "devices/common/tm_ref_tu.h"
#include "devices/modbus/tm_mb_base.h"

class tm_mb_master;
class tm_mb_ts2;
class tm_mb_tu2;

// The client seen by its child elements and the engine.
class tm_mb_master_base : public tm_mb_base, public xqtm_mb_destination {
 public:
  explicit tm_mb_master_base(tm_ref* parent) : tm_mb_base(parent) {}
  tm_mb_master_base* as_mb_master_base() override { return this; }
};

// ---- Blocks --------------------------------------------------------------------------------

// What every block element has: a function code, an optional enable signal ("varactive") and an
// optional address signal ("mbaddrsig"), and the request block the client made for it.
class tm_mb_func : public tm_ref {
 public:
  explicit tm_mb_func(tm_ref* parent) : tm_ref(parent) {}
  // "mbfn", "varactive", "mbaddrsig".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The function code, a blank, then the tm_ref display name.
  std::string display_name() override;

  int function() const { return mbfn_; }
  xqtm_mb_block* block() const { return block_; }

 protected:
  // The client above the block ("refCheckParentTp" naming "MBclient" otherwise).
  tm_mb_master* require_master();
  // Phase 1 of the read blocks: "mbfn" 1..127, the block made by the client with the type, the
  // enable and address signals checked and linked to it.
  void make_read_block(tm_buff* buff, int type, int mbgr, int bit_word, int word_address);

  int32_t mbfn_ = 0;
  std::string varactive_;
  std::string mbaddrsig_;
  xqtm_mb_block* block_ = nullptr;
};

class tm_mb_func_read : public tm_mb_func {
 public:
  explicit tm_mb_func_read(tm_ref* parent) : tm_mb_func(parent) {}
  static const char* element_name() { return "MBfnRead"; }
  const char* type_name() const override { return element_name(); }
  tm_mb_func_read* as_mb_func_read() override { return this; }
  // The block attributes, then "mbrt", "mbgr" (2 when missing) and "mbword" (absent when missing).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the client above, "mbrt" 1..6, "mbfn" 1..127, "mbgr" 2 or 4 for 32-bit types, the
  // request block and its signals.
  void check(int phase, tm_buff* buff) override;

 private:
  int32_t mbrt_ = 0;
  int32_t mbgr_ = 2;
  std::optional<int32_t> mbword_;
};

class tm_mb_struct_read : public tm_mb_func {
 public:
  explicit tm_mb_struct_read(tm_ref* parent) : tm_mb_func(parent) {}
  static const char* element_name() { return "MBstructR"; }
  const char* type_name() const override { return element_name(); }
  tm_mb_struct_read* as_mb_struct_read() override { return this; }
  // Phase 1: the client above, "mbfn" 1..127, a block of type 0 and its signals.
  void check(int phase, tm_buff* buff) override;
};

// A read block of coils (function 1, type 1) whose registers are outputs ("MBtu2").
class tm_mb_mod_tu : public tm_ref {
 public:
  explicit tm_mb_mod_tu(tm_ref* parent) : tm_ref(parent) {}
  static const char* element_name() { return "MBmodTU"; }
  const char* type_name() const override { return element_name(); }
  tm_mb_mod_tu* as_mb_mod_tu() override { return this; }
  // Phase 1: the client above, the block.
  void check(int phase, tm_buff* buff) override;
  // "1 " and the tm_ref display name.
  std::string display_name() override;
  xqtm_mb_block* block() const { return block_; }

 private:
  xqtm_mb_block* block_ = nullptr;
};

// A run of registers written from signals, on change ("mbspor") and/or periodically ("cycl").
class tm_mb_func_write : public tm_mb_func {
 public:
  explicit tm_mb_func_write(tm_ref* parent) : tm_mb_func(parent) {}
  static const char* element_name() { return "MBfnWrite"; }
  const char* type_name() const override { return element_name(); }
  tm_mb_func_write* as_mb_func_write() override { return this; }
  // The block attributes, then "mbrt", "mbfirst", "mbgr" (4 when missing), "cycl", "mbspor".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the client above, "mbrt" 1..6, "mbfn" 1..127, "mbgr" 2 or 4, "cycl" -1..7200 (a
  // negative period needs "mbspor"); the client records the block.
  void check(int phase, tm_buff* buff) override;

  int type() const { return mbrt_; }
  uint16_t first() const { return static_cast<uint16_t>(mbfirst_); }
  int step() const { return mbgr_ == 2 ? 2 : 1; }
  int32_t period_s() const { return cycl_; }
  bool on_change() const { return mbspor_ != 0; }
  // The client's record of the block (tm_mb_master), set by the check.
  void* record = nullptr;

 private:
  int32_t mbrt_ = 0;
  int32_t mbfirst_ = 0;
  int32_t mbgr_ = 4;
  int32_t cycl_ = 0;
  int32_t mbspor_ = 0;
};

// ---- Registers -----------------------------------------------------------------------------

// A register of a read block: "mbn", the dead band "mbf" and "apperc".
class tm_mb_reg_func : public tm_mb_reg {
 public:
  explicit tm_mb_reg_func(tm_ref* parent) : tm_mb_reg(parent) {}
  void read(xqKIT::xq_xml_attrs& attrs) override;

 protected:
  // Phase 1 of both register kinds: "sig" bound as the register's own signal, "mbn" 0..65535.
  tm_sig* check_common(tm_buff* buff);
  int32_t mbn_ = 0;
  double mbf_ = 0.0;
  int32_t apperc_ = 0;
};

class tm_mb_reg_read : public tm_mb_reg_func {
 public:
  explicit tm_mb_reg_read(tm_ref* parent) : tm_mb_reg_func(parent) {}
  static const char* element_name() { return "MBRegR"; }
  const char* type_name() const override { return element_name(); }
  // The register attributes, then "su".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the signal, "mbn", the parent "MBfnRead", the entry and its holder.
  void check(int phase, tm_buff* buff) override;

 private:
  int32_t su_ = 0;
};

class tm_mb_par_read : public tm_mb_reg_func {
 public:
  explicit tm_mb_par_read(tm_ref* parent) : tm_mb_reg_func(parent) {}
  static const char* element_name() { return "MBparR"; }
  const char* type_name() const override { return element_name(); }
  // The register attributes, then "mbpt", "mbi", "mbpp".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the signal, "mbn", the parent ("MBstructR", or an element under the client),
  // "mbpt" 1..11, "mbi", "mbpp" 0..6, the entry and its holder.
  void check(int phase, tm_buff* buff) override;

 private:
  int32_t mbpt_ = 0;
  int32_t mbi_ = 0;
  int32_t mbpp_ = 0;
};

// A register of a write block.
class tm_mb_reg_write : public tm_mb_reg {
 public:
  explicit tm_mb_reg_write(tm_ref* parent) : tm_mb_reg(parent) {}
  static const char* element_name() { return "MBRegW"; }
  const char* type_name() const override { return element_name(); }
  // Phase 1: the parent "MBfnWrite", the signal, the register's address, its holder and links.
  void check(int phase, tm_buff* buff) override;
};

// A command register: a write of one register or coil whenever its command signal gets a value.
class tm_MBTU : public tm_ref {
 public:
  explicit tm_MBTU(tm_ref* parent) : tm_ref(parent) {}
  static const char* element_name() { return "MBRegTU"; }
  const char* type_name() const override { return element_name(); }
  // "sig", "mbrt", "mbfn", "mbn", "mbto", "mbtu", "mbvl" (absent when missing).
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the ranges, the command signal, the client above, the holder and the links.
  void check(int phase, tm_buff* buff) override;
  // The signal name, a blank, then the tm_ref display name.
  std::string display_name() override;

  int type() const { return mbrt_; }
  int function() const { return mbfn_; }
  uint16_t address() const { return static_cast<uint16_t>(mbn_); }
  int64_t delay_ns() const { return mbto_ns_; }
  int trigger() const { return mbtu_; }
  const std::optional<double>& fixed_value() const { return mbvl_; }

 private:
  std::string sig_name_;
  int32_t mbrt_ = 0;
  int32_t mbfn_ = 0;
  int32_t mbn_ = 0;
  int32_t mbto_ = 0;
  int64_t mbto_ns_ = 0;
  int32_t mbtu_ = 0;
  std::optional<double> mbvl_;
};

// A discrete input of a read block.
class tm_mb_ts2 : public tm_ref_ts2 {
 public:
  explicit tm_mb_ts2(tm_ref* parent) : tm_ref_ts2(parent) {}
  static const char* element_name() { return "MBts2"; }
  const char* type_name() const override { return element_name(); }
  // The status reference attributes, then "mbn".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The status reference check; phase 1: the parent "MBfnRead", the entry and its holder.
  void check(int phase, tm_buff* buff) override;
  // The port that carries the client.
  tm_ref* owner_context() override;
  // "mbn", a blank, then the tm_ref display name.
  std::string display_name() override;

 private:
  int32_t mbn_ = 0;
  tm_mb_master* master_ = nullptr;
};

// An output: a coil of an "MBmodTU" driven by a command reference.
class tm_mb_tu2 : public tm_ref_tu {
 public:
  explicit tm_mb_tu2(tm_ref* parent) : tm_ref_tu(parent) {}
  static const char* element_name() { return "MBtu2"; }
  const char* type_name() const override { return element_name(); }
  // The command reference attributes, then "mbn".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The command reference check; phase 1: the parent "MBmodTU", the entry and its holder;
  // phase 2: the command signal (or the group's signals) linked to the output.
  void check(int phase, tm_buff* buff) override;
  // "mbn", a blank, then the tm_ref display name.
  std::string display_name() override;
  uint16_t address() const { return static_cast<uint16_t>(mbn_); }

 private:
  int32_t mbn_ = 0;
  tm_mb_master* master_ = nullptr;
  uint32_t slot_ = 0;
};

// ---- The client ----------------------------------------------------------------------------

class tm_mb_master : public tm_mb_master_base {
 public:
  explicit tm_mb_master(tm_ref* parent);
  ~tm_mb_master() override;

  static const char* element_name() { return "MBclient"; }
  const char* type_name() const override { return element_name(); }
  tm_mb_master* as_mb_master() override { return this; }

  // The base attributes, then "mbtin" and "mbpause".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The base check; phase 1 adds "mbtin" 0..2000 and "mbpause" 0..200. Phase 2: the
  // no-commands flag, the warning of a client without read blocks, the spans of the read
  // blocks and the sizes of the write blocks.
  void check(int phase, tm_buff* buff) override;

  // Kept in the link-down map while the link is down; kick invalidates every value once.
  int track_ok(bool ok) override;
  void kick() override;

  // Every holder of every read block gets status 0x80 and the time now; their signals (but the
  // second halves of status pairs) and the holders are handed to the buffer in one call.
  void invalidate(int flag);

  // xq_buf_parser_factory: the client engine of the transport, or null.
  xqKIT::xq_buf_parser* create_parser(xqKIT::i_canal* channel, const std::string& peer) override;

  // xqtm_mb_destination
  const std::vector<xqtm_mb_block*>& blocks() override { return block_list_; }
  void on_values(xqtm_mb_block& block, int64_t time_ms) override;
  void fill_writes(xqtm_mb_write_queue& queue, bool cycle_done) override;
  int update_addresses() override;
  void on_exception(xqtm_mb_block* block, int code) override;
  void update_locks() override;
  void on_write_done(const xqtm_mb_write& item, xqtm_mb_write_result result) override;
  // The first engine to start subscribes the component, reads the enable and address signals
  // and takes the current values of the write-block signals (holders only: commands and outputs
  // act on values that arrive while a connection exists); every start marks the on-change write
  // blocks for writing. The last engine to stop unsubscribes.
  void mb_start() override;
  void mb_stop() override;
  // The engines' turn: blocks_mutex_.
  void blocks_enter() override;
  void blocks_leave() override;

  // ---- For the child elements' checks ------------------------------------------------------
  // A new request block, polled in the order made.
  xqtm_mb_block* add_block(uint8_t function, uint8_t type);
  // The block made last, or null.
  xqtm_mb_block* last_block() const { return block_list_.empty() ? nullptr : block_list_.back(); }
  void link_enable(tm_sig* sig, xqtm_mb_block* block);
  void link_address(tm_sig* sig, xqtm_mb_block* block);
  // Adds the register entry under key (raising the repeat errors on child) with a new holder on
  // sig, registered as a state value; answers the register's slot.
  uint32_t add_register(tm_ref* child, tm_buff* buff, xqtm_mb_block& block, uint16_t key,
                        const xqtm_mb_entry& entry, tm_sig* sig, double dead_band, bool relative,
                        tm_ref_ts2* ts2, tm_mb_tu2* tu);
  // Phase 2 of an output: its command signals.
  void link_output(tm_buff* buff, uint32_t slot, tm_sig* sig);
  // A command register and its holder.
  void add_command(tm_buff* buff, tm_MBTU* reg, tm_sig* sig);
  // A write block and its registers.
  void add_write_block(tm_mb_func_write* block);
  void add_write_register(tm_buff* buff, tm_mb_func_write* block, tm_sig* sig);

  // ---- Inspection ----------------------------------------------------------------------------
  bool no_commands() const { return no_commands_; }
  // The holder of a register slot (read registers and outputs).
  const tm_dig& holder(uint32_t slot) const;
  // The holders of the command registers and write registers, in check order.
  const tm_dig& command_holder(size_t i) const;
  const tm_dig& write_holder(size_t i) const;
  const void* enable_subscriber() const { return &enable_sub_; }
  const void* address_subscriber() const { return &address_sub_; }

 private:
  struct reg_record;
  struct cmd_record;
  struct wblock_record;
  struct wreg_record;
  struct pending_write {
    cmd_record* cmd;
    muDS record;
  };

  void fail_span(int function, long first, long last, int limit);
  void prepare_spans();
  void apply_lock(xqtm_mb_block& block, const muDS& value);
  // Moves or skips the block; the log lines of a change of the skip state join lines (written
  // by the caller once no buffer lock is held).
  void apply_address(size_t index, const muDS& value, std::vector<std::string>& lines);
  void log_skip(size_t index, bool skip, const std::string& why, std::vector<std::string>& lines);
  void write_lines(const std::vector<std::string>& lines);
  // The snapshot of the write-block signals at subscription: holders take the records, the
  // on-change blocks are marked and their holders published.
  void take_snapshot(tm_upd_list& snapshot);
  // A news value of a write-block signal: its holders take the record, the on-change blocks
  // are marked and their holders published (joined to digs). Under mutex_.
  void take_write_values(const tUPD& u, tm_dig_list& digs);
  // Output state changes, under mutex_.
  void output_write(xqtm_mb_write_queue& queue, reg_record& out, int state);
  uint32_t send_command(xqtm_mb_write_queue& queue, cmd_record& cmd, const muDS& record);
  void write_block(xqtm_mb_write_queue& queue, wblock_record& wb, tm_dig_list& digs);

  int32_t mbtin_ = 0;
  int32_t mbpause_ = 0;
  // The engines' turn; the outermost lock of the client (see the top of the file).
  xqKIT::xq_mutex blocks_mutex_;
  int engines_ = 0;  // live engines (mb_start minus mb_stop), under blocks_mutex_
  tm_buff* buff_ = nullptr;
  std::vector<std::unique_ptr<xqtm_mb_block>> block_store_;
  std::vector<xqtm_mb_block*> block_list_;
  std::vector<uint8_t> skip_logged_;  // per block: the skip state written to the log last
  std::vector<std::unique_ptr<reg_record>> regs_;
  std::multimap<tm_sig*, xqtm_mb_block*> enable_links_;
  std::multimap<tm_sig*, size_t> address_links_;
  char enable_sub_ = 0;   // the subscriber of the enable signals
  char address_sub_ = 0;  // the subscriber of the address signals

  // Commands.
  std::vector<std::unique_ptr<cmd_record>> cmds_;
  std::multimap<tm_sig*, cmd_record*> cmd_links_;
  struct delayed_cmd {
    cmd_record* cmd;
    muDS record;
    int64_t since_ns;
  };
  std::list<delayed_cmd> delayed_;
  std::map<uint32_t, pending_write> awaiting_;  // tag -> command written, answer not in yet
  uint32_t next_tag_ = 0;
  std::vector<std::unique_ptr<wblock_record>> wblocks_;
  std::vector<std::unique_ptr<wreg_record>> wregs_;
  std::multimap<tm_sig*, wreg_record*> wreg_links_;
  std::multimap<tm_sig*, reg_record*> output_links_;
  std::vector<reg_record*> outputs_;
  int output_counter_ = 0;
  std::vector<reg_record*> waiting_ts_;  // status references without a result yet
  bool no_commands_ = false;
};
