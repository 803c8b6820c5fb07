/*
 * Builds the poll blocks and write requests of a Modbus client from its configured elements and
 * moves values between the device and the signal buffer. In phase 1 of check the elements add
 * their blocks, registers, commands and outputs to the master; in phase 2 outputs get their
 * command signals and the address spans are computed. While running, answers arrive through
 * on_values, and fill_writes turns signal news and timers into queued writes. The value holders
 * change under mutex_, and collected updates are handed to the buffer only after it is released.
 */
#include "devices/modbus/tm_mb_master.h"

#include <algorithm>
#include <cmath>

#include "channels/tm_port.h"
#include "core/tm_registry.h"
#include "devices/common/tm_reg_tables.h"
#include "devices/common/tm_unique_name.h"
#include "devices/modbus/mb_coding.h"
#include "foundation/xq_time.h"
#include "signals/tm_auto_sigs.h"
#include "signals/tm_buff.h"

using namespace xqKIT;

namespace {
const protocol_name_registration module_modbus("modbus");
// The registrations are namespace-scope objects, so their constructors run at static
// initialisation and pair an element name with the function that makes the component.
const component_registration reg_master(tm_mb_master::element_name(),
                                        &tm_make_component<tm_mb_master>);
const component_registration reg_fn_read(tm_mb_func_read::element_name(),
                                         &tm_make_component<tm_mb_func_read>);
const component_registration reg_struct(tm_mb_struct_read::element_name(),
                                        &tm_make_component<tm_mb_struct_read>);
const component_registration reg_mod_tu(tm_mb_mod_tu::element_name(),
                                        &tm_make_component<tm_mb_mod_tu>);
const component_registration reg_fn_write(tm_mb_func_write::element_name(),
                                          &tm_make_component<tm_mb_func_write>);
const component_registration reg_reg_read(tm_mb_reg_read::element_name(),
                                          &tm_make_component<tm_mb_reg_read>);
const component_registration reg_par_read(tm_mb_par_read::element_name(),
                                          &tm_make_component<tm_mb_par_read>);
const component_registration reg_reg_write(tm_mb_reg_write::element_name(),
                                           &tm_make_component<tm_mb_reg_write>);
const component_registration reg_tu(tm_MBTU::element_name(), &tm_make_component<tm_MBTU>);
const component_registration reg_ts2(tm_mb_ts2::element_name(), &tm_make_component<tm_mb_ts2>);
const component_registration reg_tu2(tm_mb_tu2::element_name(), &tm_make_component<tm_mb_tu2>);

constexpr int64_t ns_per_ms = 1000000;
constexpr int64_t ns_per_s = 1000000000;
// The most values one write request carries: 123 registers (the request's byte count is one
// byte and the frame must fit 256 bytes), 61 values of 32 bits (122 registers; 62 would need
// 124 with "mbc4" 1 and 248 bytes of data either way), 1968 coils.
constexpr int max_write_registers = 123;
constexpr int max_write_values32 = 61;
constexpr int max_write_coils = 1968;
// A read answer carries at most 125 registers (250 data bytes).
constexpr int max_read_bytes = 250;

// Either flag makes a record bad. apply_lock and apply_address both judge their signals by this.
bool bad_status(uint32_t status) { return (status & (tm_status::_aBAD | 0x02u)) != 0; }

// Whole numbers print without decimals: 70000.0 gives "70000", while 1.5 gives "1.500000". The
// limit of 1e15 keeps the cast to int64_t in range, and infinities fall through to the last line.
std::string number_text(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  return std::to_string(v);
}
}  // namespace

// ---- Records of the client --------------------------------------------------------------------

struct tm_mb_master::reg_record {
  // The record reported last, not the value read last: on_values leaves it alone when a new value
  // stays within the dead band.
  tm_aperture holder;
  uint8_t kind = mb_kind_reg;
  // Points to a block owned by block_store_ through its own allocation, so it stays valid while
  // more blocks are added.
  xqtm_mb_block* block = nullptr;
  tm_ref_ts2* ts2 = nullptr;
  tm_mb_tu2* tu = nullptr;
  bool changed = false;   // MBts2: a change was accepted before
  int64_t change_ms = 0;  // MBts2: the time of that change
  bool waiting = false;   // MBts2: the reference had no result yet
  int commanded = 0;      // MBtu2: the state written last
  bool pulse = false;     // MBtu2: the ON-pulse timer runs
  int64_t pulse_since = 0;
  bool off_delay = false;  // MBtu2: the OFF-delay timer runs
  int64_t off_since = 0;
};

struct tm_mb_master::cmd_record {
  // Stays bad until a write of this command has finished; on_write_done then fills it with the
  // record that was sent.
  tm_dig holder;
  tm_MBTU* reg = nullptr;
};

struct tm_mb_master::wreg_record {
  // The value the next request will carry. take_write_values stores news here, and write_block
  // reads it.
  tm_dig holder;
  wblock_record* block = nullptr;
  int calendar = -1;  // the index of the calendar signal it is bound to, -1 for another signal
};

struct tm_mb_master::wblock_record {
  tm_mb_func_write* ref = nullptr;
  std::vector<wreg_record*> regs;  // in address order
  // True once a register is bound to a calendar signal; write_block then refreshes those registers
  // before it sends.
  bool clock = false;
  bool periodic = false;
  // With a period of 0 the block is due at every finished poll cycle.
  int64_t period_ns = 0;
  int64_t last_ns = 0;
  // Asks fill_writes to send the block. News, an elapsed period or a further connection set it,
  // and write_block clears it, so several causes between two calls lead to one request.
  bool marked = false;
};

// ---- Blocks -----------------------------------------------------------------------------------

void tm_mb_func::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  mbfn_ = attrs.get_int("mbfn");
  varactive_ = attrs.get_str("varactive");
  mbaddrsig_ = attrs.get_str("mbaddrsig");
}

std::string tm_mb_func::display_name() {
  return std::to_string(mbfn_) + " " + tm_ref::display_name();
}

// Callers use the result without a null test, so the type check stands before the return.
tm_mb_master* tm_mb_func::require_master() {
  tm_mb_master* master = require_container()->as_mb_master();
  check_parent_type(master, tm_mb_master::element_name());
  return master;
}

// Adds the element's block to the master and links the optional enable and address signals. The
// master is not tested here, so require_master must have run before. The start is set only for a
// bit-word block, whose word address comes from the configuration; for the others prepare_spans
// takes it from the lowest register key.
void tm_mb_func::make_read_block(tm_buff* buff, int type, int mbgr, int bit_word,
                                 int word_address) {
  tm_mb_master* master = require_container()->as_mb_master();
  block_ = master->add_block(static_cast<uint8_t>(mbfn_), static_cast<uint8_t>(type));
  block_->step = static_cast<uint8_t>(mbgr);
  block_->bit_word = static_cast<uint8_t>(bit_word);
  if (bit_word != 0) block_->start = static_cast<uint16_t>(word_address);
  if (!varactive_.empty()) master->link_enable(check_sig(buff, varactive_, "varactive"), block_);
  if (!mbaddrsig_.empty()) master->link_address(check_sig(buff, mbaddrsig_, "mbaddrsig"), block_);
}

void tm_mb_func_read::read(xq_xml_attrs& attrs) {
  tm_mb_func::read(attrs);
  if (!is_ref_element(attrs)) return;
  mbrt_ = attrs.get_int("mbrt");
  mbgr_ = attrs.get_int_def("mbgr", 2);
  // Left empty when the attribute is missing, because 0 is a valid word address and could not
  // stand for "not given".
  if (attrs.has("mbword")) mbword_ = attrs.get_int("mbword");
}

void tm_mb_func_read::check(int phase, tm_buff* buff) {
  tm_mb_func::check(phase, buff);
  if (phase != 1) return;
  require_master();
  check_par_int(mbrt_, 1, 6, "mbrt");
  check_par_int(mbfn_, 1, 127, "mbfn");
  // The step is configurable only for types 4 to 6; the others get 2 below, whatever "mbgr" says.
  if (mbrt_ > 3) check_par_int_set(mbgr_, {2, 4}, "mbgr");
  // The bit-word form exists for type 1 only, and "mbword" is ignored with another type. Its low
  // 16 bits are used, so 65537 becomes 1.
  const bool bit_word = mbrt_ == 1 && mbword_.has_value();
  make_read_block(buff, mbrt_, mbrt_ > 3 ? mbgr_ : 2, bit_word ? 1 : 0,
                  bit_word ? (*mbword_ & 0xFFFF) : 0);
}

void tm_mb_struct_read::check(int phase, tm_buff* buff) {
  tm_mb_func::check(phase, buff);
  if (phase != 1) return;
  require_master();
  check_par_int(mbfn_, 1, 127, "mbfn");
  // Type 0 marks a structure block: the item type belongs to each entry ("mbpt") and not to the
  // block.
  make_read_block(buff, 0, 2, 0, 0);
}

void tm_mb_mod_tu::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  tm_mb_master* master = require_container()->as_mb_master();
  check_parent_type(master, tm_mb_master::element_name());
  // Function 1 reads coils. This block polls the real state of the outputs, which fill_writes
  // compares with the commanded one.
  block_ = master->add_block(1, 1);
}

std::string tm_mb_mod_tu::display_name() { return "1 " + tm_ref::display_name(); }

void tm_mb_func_write::read(xq_xml_attrs& attrs) {
  tm_mb_func::read(attrs);
  if (!is_ref_element(attrs)) return;
  mbrt_ = attrs.get_int("mbrt");
  mbfirst_ = attrs.get_int("mbfirst");
  mbgr_ = attrs.get_int_def("mbgr", 4);
  cycl_ = attrs.get_int("cycl");
  mbspor_ = attrs.get_int("mbspor");
}

void tm_mb_func_write::check(int phase, tm_buff* buff) {
  tm_mb_func::check(phase, buff);
  if (phase != 1) return;
  tm_mb_master* master = require_master();
  check_par_int(mbrt_, 1, 6, "mbrt");
  check_par_int(mbfn_, 1, 127, "mbfn");
  check_par_int_set(mbgr_, {2, 4}, "mbgr");
  check_par_int(cycl_, -1, 7200, "cycl");
  // Without a period and without writing on change nothing would ever trigger the block, so the
  // combination is refused.
  if (cycl_ < 0 && mbspor_ == 0) {
    std::string cycl = "cycl";
    std::string spor = "mbspor";
    type_text_with_display(cycl);
    type_text_with_display(spor);
    raise_error("Значение 'НЕТ' у двух параметров " + cycl + " и" + spor);
  }
  // Sets record, which the registers below this element need in their own check.
  master->add_write_block(this);
}

// ---- Registers --------------------------------------------------------------------------------

void tm_mb_reg_func::read(xq_xml_attrs& attrs) {
  tm_mb_reg::read(attrs);
  if (!is_ref_element(attrs)) return;
  mbn_ = attrs.get_int("mbn");
  mbf_ = attrs.get_double("mbf");
  apperc_ = attrs.get_int("apperc");
}

// Shared by the structure and plain read registers. The range check lets the callers cast the
// address to 16 bits without loss.
tm_sig* tm_mb_reg_func::check_common(tm_buff* buff) {
  tm_sig* sig = check_sig_own(buff, sig_name_, "sig");
  check_par_int(mbn_, 0, 65535, "mbn");
  return sig;
}

void tm_mb_reg_read::read(xq_xml_attrs& attrs) {
  tm_mb_reg_func::read(attrs);
  if (!is_ref_element(attrs)) return;
  su_ = attrs.get_int("su");
}

void tm_mb_reg_read::check(int phase, tm_buff* buff) {
  tm_mb_reg_func::check(phase, buff);
  if (phase != 1) return;
  tm_sig* sig = check_common(buff);
  tm_mb_func_read* fn = require_container()->as_mb_func_read();
  check_parent_type(fn, tm_mb_func_read::element_name());
  // The block is made by the parent's own phase 1, so the parent has to be checked before its
  // registers.
  check_parent_type(fn->block(), tm_mb_func_read::element_name());
  tm_mb_master* master = fn->require_container()->as_mb_master();
  xqtm_mb_entry entry;
  entry.kind = mb_kind_reg;
  entry.is_signed = tm_modbus::mb_reg_signed(su_, fn->block()->type);
  master->add_register(this, buff, *fn->block(), static_cast<uint16_t>(mbn_), entry, sig, mbf_,
                       apperc_ != 0, nullptr, nullptr);
}

void tm_mb_par_read::read(xq_xml_attrs& attrs) {
  tm_mb_reg_func::read(attrs);
  if (!is_ref_element(attrs)) return;
  mbpt_ = attrs.get_int("mbpt");
  mbi_ = attrs.get_int("mbi");
  mbpp_ = attrs.get_int("mbpp");
}

// Finds the block in one of two ways. Under a structure element it is that element's block.
// Otherwise the master is looked up one level higher and its last block is taken, so the result
// then depends on the order in which blocks were added.
void tm_mb_par_read::check(int phase, tm_buff* buff) {
  tm_mb_reg_func::check(phase, buff);
  if (phase != 1) return;
  tm_sig* sig = check_common(buff);
  tm_ref* container = require_container();
  tm_mb_master* master = nullptr;
  xqtm_mb_block* block = nullptr;
  if (tm_mb_struct_read* s = container->as_mb_struct_read()) {
    block = s->block();
    if (s->parent() != nullptr && s->parent()->container() != nullptr)
      master = s->parent()->container()->as_mb_master();
  } else if (container->parent() != nullptr && container->parent()->container() != nullptr) {
    master = container->parent()->container()->as_mb_master();
    if (master != nullptr) block = master->last_block();
  }
  // A missing master counts as a missing block, so one check covers both pointers before they are
  // used below.
  check_parent_type(master != nullptr ? block : nullptr, tm_mb_struct_read::element_name());
  check_par_int(mbpt_, 1, 11, "mbpt");
  // The index range follows the item type: 0 to 15 for type 1, 0 or 1 for types 2 and 3. Types 4
  // to 11 have no index, so a configured 5 is replaced by 0 before it reaches the entry.
  if (mbpt_ == 1) {
    check_par_int(mbi_, 0, 15, "mbi");
  } else if (mbpt_ <= 3) {
    check_par_int(mbi_, 0, 1, "mbi");
  } else {
    mbi_ = 0;
  }
  check_par_int(mbpp_, 0, 6, "mbpp");
  xqtm_mb_entry entry;
  entry.kind = mb_kind_par;
  entry.item_type = static_cast<uint8_t>(mbpt_);
  entry.index = static_cast<uint8_t>(mbi_);
  entry.date_part = static_cast<uint8_t>(mbpp_);
  master->add_register(this, buff, *block, static_cast<uint16_t>(mbn_), entry, sig, mbf_,
                       apperc_ != 0, nullptr, nullptr);
}

void tm_mb_reg_write::check(int phase, tm_buff* buff) {
  tm_mb_reg::check(phase, buff);
  if (phase != 1) return;
  tm_mb_func_write* fn = require_container()->as_mb_func_write();
  check_parent_type(fn, tm_mb_func_write::element_name());
  // Filled by add_write_block in the parent's phase 1; the parent must be checked first here too.
  check_parent_type(fn->record, tm_mb_func_write::element_name());
  tm_sig* sig = check_sig(buff, sig_name_, "sig");
  tm_mb_master* master = fn->require_container()->as_mb_master();
  // No address is passed: it follows from the position of the register in its block, so the order
  // of the elements decides where each value is written.
  master->add_write_register(buff, fn, sig);
}

void tm_MBTU::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  sig_name_ = attrs.get_str("sig");
  mbrt_ = attrs.get_int("mbrt");
  mbfn_ = attrs.get_int("mbfn");
  mbn_ = attrs.get_int("mbn");
  mbto_ = attrs.get_int("mbto");
  mbtu_ = attrs.get_int("mbtu");
  // Empty means that the signal's own value is sent. A given 0 has to stay distinct from that, as
  // it is a usual fixed command value.
  if (attrs.has("mbvl")) mbvl_ = attrs.get_double("mbvl");
}

void tm_MBTU::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  check_par_int(mbrt_, 1, 6, "mbrt");
  check_par_int(mbfn_, 1, 127, "mbfn");
  check_par_int(mbto_, 0, 60000, "mbto");
  // Widened before the multiplication: 60000 ms are 60000000000 ns, which does not fit 32 bits.
  mbto_ns_ = int64_t{mbto_} * ns_per_ms;
  check_par_int(mbtu_, 0, 2, "mbtu");
  tm_sig* sig = check_sig(buff, sig_name_, "sig");
  tm_mb_master* master = require_container()->as_mb_master();
  check_parent_type(master, tm_mb_master::element_name());
  master->add_command(buff, this, sig);
}

std::string tm_MBTU::display_name() { return sig_name_ + " " + tm_ref::display_name(); }

void tm_mb_ts2::read(xq_xml_attrs& attrs) {
  tm_ref_ts2::read(attrs);
  if (!is_ref_element(attrs)) return;
  mbn_ = attrs.get_int("mbn");
}

void tm_mb_ts2::check(int phase, tm_buff* buff) {
  tm_ref_ts2::check(phase, buff);
  if (phase != 1) return;
  tm_mb_func_read* fn = require_container()->as_mb_func_read();
  check_parent_type(fn, tm_mb_func_read::element_name());
  check_parent_type(fn->block(), tm_mb_func_read::element_name());
  master_ = fn->require_container()->as_mb_master();
  xqtm_mb_entry entry;
  entry.kind = mb_kind_ts;
  // No dead band is given: a status changes by exact comparison and is filtered by its debounce
  // time in on_values.
  master_->add_register(this, buff, *fn->block(), static_cast<uint16_t>(mbn_), entry, sig(), 0.0,
                        false, this, nullptr);
}

// After phase 1 the master is known and its parent is returned at once. Before that the search
// climbs from the container to the nearest client element; without one the result is null.
tm_ref* tm_mb_ts2::owner_context() {
  if (master_ != nullptr) return master_->parent();
  tm_ref* c = container();
  while (c != nullptr && c->as_mb_master() == nullptr) c = c->parent();
  return c != nullptr ? c->parent() : nullptr;
}

std::string tm_mb_ts2::display_name() {
  // Shows the same 16 bits that check registers as the key: 65537 is shown as 1.
  return std::to_string(mbn_ & 0xFFFF) + " " + tm_ref::display_name();
}

void tm_mb_tu2::read(xq_xml_attrs& attrs) {
  tm_ref_tu::read(attrs);
  if (!is_ref_element(attrs)) return;
  mbn_ = attrs.get_int("mbn");
}

// Phase 1 registers the output's feedback and keeps its slot; phase 2 needs that slot to link the
// command signals.
void tm_mb_tu2::check(int phase, tm_buff* buff) {
  tm_ref_tu::check(phase, buff);
  if (phase == 1) {
    tm_mb_mod_tu* mod = require_container()->as_mb_mod_tu();
    check_parent_type(mod, tm_mb_mod_tu::element_name());
    check_parent_type(mod->block(), tm_mb_mod_tu::element_name());
    master_ = mod->require_container()->as_mb_master();
    xqtm_mb_entry entry;
    entry.kind = mb_kind_tu;
    slot_ = master_->add_register(this, buff, *mod->block(), address(), entry, feedback_sig(), 0.0,
                                  false, nullptr, this);
    return;
  }
  if (phase != 2 || master_ == nullptr) return;
  // An own command signal takes precedence; the signals of the group are linked only when there is
  // none.
  if (cmd_sig() != nullptr) {
    master_->link_output(buff, slot_, cmd_sig());
    return;
  }
  const auto* group = reg_tables_of(buff)->group_commands(ogr());
  if (group == nullptr) return;
  for (tm_sig* sig : *group) master_->link_output(buff, slot_, sig);
}

std::string tm_mb_tu2::display_name() {
  return std::to_string(mbn_ & 0xFFFF) + " " + tm_ref::display_name();
}

// ---- The client: configuration ------------------------------------------------------------------

tm_mb_master::tm_mb_master(tm_ref* parent) : tm_mb_master_base(parent) {}

tm_mb_master::~tm_mb_master() = default;

void tm_mb_master::read(xq_xml_attrs& attrs) {
  tm_mb_master_base::read(attrs);
  if (!is_ref_element(attrs)) return;
  mbtin_ = attrs.get_int("mbtin");
  mbpause_ = attrs.get_int("mbpause");
}

void tm_mb_master::check(int phase, tm_buff* buff) {
  tm_mb_master_base::check(phase, buff);
  // Kept for the link functions and for the running part, which test it for null before they use
  // the buffer.
  buff_ = buff;
  if (phase == 1) {
    check_par_int(mbtin_, 0, 2000, "mbtin");
    check_par_int(mbpause_, 0, 200, "mbpause");
    params_.answer_timeout_ms = mbtin_;
    params_.request_pause_ms = mbpause_;
    return;
  }
  if (phase != 2) return;
  // Evaluated in phase 2, when the elements have registered in phase 1. When true, mb_start skips
  // the main subscription and fill_writes returns at once.
  no_commands_ = cmds_.empty() && wregs_.empty() && wblocks_.empty() && outputs_.empty();
  output_counter_ = 0;
  // A client without read blocks is only warned about, since it may still have writes to send.
  if (block_list_.empty() && buff != nullptr && buff->log() != nullptr) {
    buff->log()->war("Добавьте " + quoted_display_name(tm_mb_func_read::element_name()));
  }
  prepare_spans();
}

void tm_mb_master::fail_span(int function, long first, long last, int limit) {
  raise_error("В функции " + std::to_string(function) + " (адреса с " + std::to_string(first) +
              " по " + std::to_string(last) + ") диапазон адресов превышает " +
              std::to_string(limit));
}

// Computes the request range of each read block from its sorted keys and raises an error when one
// answer could not carry it. Keys 10, 12 and 15 give start 10 and count 6, so the unused addresses
// between them are read as well.
void tm_mb_master::prepare_spans() {
  for (xqtm_mb_block* b : block_list_) {
    if (b->registers.empty()) {
      raise_error("Добавьте в функцию " + std::to_string(b->function) + " регистры");
    }
    // Keys of a bit-word block count from 0 inside the configured address, so its span begins at 0
    // even when the lowest key is higher.
    const long first = b->bit_word != 0 ? 0 : b->registers.begin()->first;
    const long last = b->registers.rbegin()->first;
    // Types 4 to 6 take 4 bytes a value: 62 values fill 248 of the 250 data bytes, and 63 would
    // need 252.
    const int limit = (b->type >= 4 && b->type <= 6) ? 62 : 125;
    if (last - first + 1 > limit) fail_span(b->function, first, last, limit);
    // A structure item reaches past its key by its size: its last byte must still lie in the
    // 125 registers one answer carries.
    for (const auto& kv : b->registers) {
      if (kv.second.kind != mb_kind_par) continue;
      // Sizes below 2 are raised to 2, because a register is the smallest unit an answer carries.
      const long size =
          std::max<long>(2, static_cast<long>(tm_modbus::mb_item_size(kv.second.item_type)));
      // The end in bytes, counted from the first key. With first 100, a 4-byte item at key 224
      // ends at 124 * 2 + 4 = 252 and is refused; the error then names 225 as the last address.
      const long end = (kv.first - first) * 2 + size;
      if (end > max_read_bytes) fail_span(b->function, first, first + (end + 1) / 2 - 1, 125);
    }
    if (b->bit_word != 0) {
      b->bit_origin = static_cast<uint16_t>(first);
    } else {
      b->start = static_cast<uint16_t>(first);
    }
    long count = last - first + 1;
    // With step 2 a value covers two addresses, so the count is in values: keys 10, 12 and 14 give
    // (4 + 2) / 2 = 3.
    if (b->type >= 4 && b->type <= 6 && b->step == 2) count = (last - first + 2) / 2;
    b->count = static_cast<uint16_t>(count);
    b->expected = 0;
  }
  for (const auto& wb : wblocks_) {
    const long n = static_cast<long>(wb->regs.size());
    const int type = wb->ref->type();
    const int limit = type == 1   ? max_write_coils
                      : type <= 3 ? max_write_registers
                                  : max_write_values32;
    // An empty block passes, as n is 0; write_block later sends nothing for it.
    if (n > limit) {
      fail_span(wb->ref->function(), wb->ref->first(),
                static_cast<long>(wb->ref->first()) + (n - 1) * wb->ref->step(), limit);
    }
  }
}

xqtm_mb_block* tm_mb_master::add_block(uint8_t function, uint8_t type) {
  block_store_.emplace_back(new xqtm_mb_block());
  xqtm_mb_block* b = block_store_.back().get();
  b->function = function;
  b->type = type;
  block_list_.push_back(b);
  // Grows together with block_list_, so that one index serves both; link_address and log_skip
  // depend on it.
  skip_logged_.push_back(0);
  return b;
}

void tm_mb_master::link_enable(tm_sig* sig, xqtm_mb_block* block) {
  // A signal may enable several blocks. The separate subscription lets update_locks take this news
  // without touching the commands that fill_writes waits for.
  enable_links_.emplace(sig, block);
  if (buff_ != nullptr) buff_->add_news_link(sig, &enable_sub_);
}

void tm_mb_master::link_address(tm_sig* sig, xqtm_mb_block* block) {
  // The position is stored and not the pointer, because log_skip also needs it for skip_logged_.
  // The block must already be in block_list_.
  const auto it = std::find(block_list_.begin(), block_list_.end(), block);
  address_links_.emplace(sig, static_cast<size_t>(it - block_list_.begin()));
  if (buff_ != nullptr) buff_->add_news_link(sig, &address_sub_);
}

// Adds one register to a block and returns its slot, the index in regs_ by which on_values finds
// the record again. A key that is already taken raises an error, except for structure bits and
// bytes: bits 0 and 3 may share key 20, but a second bit 3 may not.
uint32_t tm_mb_master::add_register(tm_ref* child, tm_buff* buff, xqtm_mb_block& block,
                                    uint16_t key, const xqtm_mb_entry& entry, tm_sig* sig,
                                    double dead_band, bool relative, tm_ref_ts2* ts2,
                                    tm_mb_tu2* tu) {
  const auto range = block.registers.equal_range(key);
  if (range.first != range.second) {
    // Bits and bytes of one structure register may share its key, each once.
    const auto shares = [](const xqtm_mb_entry& e) {
      return e.kind == mb_kind_par && e.item_type >= 1 && e.item_type <= 3;
    };
    bool all_share = shares(entry);
    for (auto it = range.first; it != range.second && all_share; ++it) {
      if (!shares(it->second)) all_share = false;
    }
    if (!all_share) child->raise_error("Регистр с адресом " + std::to_string(key) + " уже есть");
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.index == entry.index) {
        child->raise_error("Регистр с адресом " + std::to_string(key) + " и индексом " +
                           std::to_string(entry.index) + " уже есть");
      }
    }
  }
  std::unique_ptr<reg_record> rec(new reg_record());
  const double band = std::fabs(dead_band);
  // The sign carries the kind of dead band: 5 is absolute and -5 relative. A sign in the
  // configured value is dropped first, so it cannot change the kind.
  aperture_init(rec->holder, entry.kind, sig, relative ? -band : band);
  std::string ident = "_" + var_ok();
  // The parts keep equal keys of different functions apart. With the name "M", key 100 of function
  // 3 becomes "_M_i3_100" and that of a structure block "_M_100", each followed by the unique
  // suffix.
  if (block.type != 0) ident += "_i" + std::to_string(block.function);
  if (block.bit_word != 0) ident += "_" + std::to_string(block.start);
  ident += "_" + std::to_string(key) + unique_name_suffix();
  rec->holder.ident = ident;
  // Starts bad, so the first good value of a plain register differs in status and is reported even
  // if it is 0.
  rec->holder.current = muDS{0.0, tm_status::_aBAD, 0, xq_time_ms()};
  rec->kind = entry.kind;
  rec->block = &block;
  rec->ts2 = ts2;
  rec->tu = tu;
  xqtm_mb_entry e = entry;
  e.slot = static_cast<uint32_t>(regs_.size());
  block.registers.emplace(key, e);
  // The pointer stays valid after the move below, since only the ownership changes hands and not
  // the record's address.
  if (tu != nullptr) outputs_.push_back(rec.get());
  regs_.push_back(std::move(rec));
  if (buff != nullptr) buff->add_dig_item(&regs_.back()->holder);
  return e.slot;
}

void tm_mb_master::link_output(tm_buff* buff, uint32_t slot, tm_sig* sig) {
  // Many to many: a group command drives several outputs, and an output may listen to several
  // signals.
  output_links_.emplace(sig, regs_[slot].get());
  if (buff != nullptr) buff->add_news_link(sig, this);
}

void tm_mb_master::add_command(tm_buff* buff, tm_MBTU* reg, tm_sig* sig) {
  std::unique_ptr<cmd_record> rec(new cmd_record());
  rec->reg = reg;
  rec->holder.ident = "_" + var_ok() + "_" + std::to_string(reg->address()) + unique_name_suffix();
  rec->holder.current = muDS{0.0, tm_status::_aBAD, 0, xq_time_ms()};
  rec->holder.sig = sig;
  cmd_links_.emplace(sig, rec.get());
  cmds_.push_back(std::move(rec));
  if (buff != nullptr) {
    // Commands and outputs share this one subscription, so fill_writes receives the news of both
    // in a single list.
    buff->add_news_link(sig, this);
    buff->add_dig_item(&cmds_.back()->holder);
  }
}

void tm_mb_master::add_write_block(tm_mb_func_write* block) {
  std::unique_ptr<wblock_record> rec(new wblock_record());
  rec->ref = block;
  if (block->period_s() >= 0) {
    rec->periodic = true;
    // Widened before the multiplication, as even a few seconds in nanoseconds exceed 32 bits.
    rec->period_ns = int64_t{block->period_s()} * ns_per_s;
    // The first periodic write comes at the first cycle end.
    rec->last_ns = xq_tick() - rec->period_ns;
  }
  block->record = rec.get();
  wblocks_.push_back(std::move(rec));
}

void tm_mb_master::add_write_register(tm_buff* buff, tm_mb_func_write* block, tm_sig* sig) {
  wblock_record* wb = static_cast<wblock_record*>(block->record);
  std::unique_ptr<wreg_record> rec(new wreg_record());
  // Uses the number of registers added so far, so it must run before the push_back below. With
  // first 100 and step 2 the third register gets 104.
  const uint32_t address = block->first() + static_cast<uint32_t>(wb->regs.size()) *
                                                static_cast<uint32_t>(block->step());
  rec->holder.ident = "_" + var_ok() + "_i_" + std::to_string(address) + unique_name_suffix();
  // Unlike a read register this one starts good with value 0; take_snapshot replaces it by the
  // signal's current record at the first connection.
  rec->holder.current = muDS{0.0, 0, 0, xq_time_ms()};
  rec->holder.sig = sig;
  rec->block = wb;
  const int cal = tm_calendar_index_of(sig->ident);
  // A matching name is not enough: the signal must be the buffer's own calendar signal, else it
  // keeps delivering its own value.
  if (cal >= 0 && buff != nullptr && tm_calendar_signal(*buff, cal) == sig) {
    rec->calendar = cal;
    wb->clock = true;
  }
  // Tested before the emplace below. A signal that fills several registers is announced to the
  // buffer once, while wreg_links_ keeps every pair.
  const bool first_link = wreg_links_.find(sig) == wreg_links_.end();
  wreg_links_.emplace(sig, rec.get());
  wb->regs.push_back(rec.get());
  wregs_.push_back(std::move(rec));
  if (buff != nullptr) {
    if (first_link) buff->add_output(sig, this);
    buff->add_dig_item(&wregs_.back()->holder);
  }
}

// A slot out of range throws std::out_of_range. The references stay valid while the records live
// in the master.
const tm_dig& tm_mb_master::holder(uint32_t slot) const { return regs_.at(slot)->holder; }
const tm_dig& tm_mb_master::command_holder(size_t i) const { return cmds_.at(i)->holder; }
const tm_dig& tm_mb_master::write_holder(size_t i) const { return wregs_.at(i)->holder; }

// ---- The client: running ------------------------------------------------------------------------

int tm_mb_master::track_ok(bool ok) {
  (void)ok;
  return 1;
}

void tm_mb_master::kick() {
  if (buffer_stopping()) return;
  invalidate(0);
}

// Marks all read registers bad but keeps their last values, and reports them with one common time.
// As the status now differs, a plain register is reported again with its next good answer, even if
// the value is the same.
void tm_mb_master::invalidate(int flag) {
  (void)flag;
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    const int64_t now = xq_time_ms();
    // The register records, not the blocks' maps: the channel thread may be moving a block's
    // keys (update_addresses) while this runs on the calculation thread.
    for (const auto& r : regs_) {
      reg_record& rec = *r;
      rec.holder.current.status = tm_status::_aBAD;
      rec.holder.current.time = now;
      // For a status reference of kind 2 the signal is left alone, and only the holder goes out.
      const bool second_half = rec.ts2 != nullptr && rec.ts2->kind() == 2;
      if (!second_half && rec.holder.sig != nullptr)
        tupd_push(pack.upds, rec.holder.sig, rec.holder.current);
      tupd_push_holder(pack.digs, &rec.holder);
    }
  }
  if (buff_ != nullptr) buff_->put_updates(pack);
}

xq_buf_parser* tm_mb_master::create_parser(i_canal* channel, const std::string& peer) {
  (void)channel;
  (void)peer;
  return xqtm_mb_make_client(transport(), params_, *this);
}

// Takes over the values of one answered block: plain and structure registers pass the dead band,
// status references the debounce time, output feedback an exact comparison. A time of 0 means now.
// A register without a reportable change keeps its old holder.
void tm_mb_master::on_values(xqtm_mb_block& block, int64_t time_ms) {
  xqtm_mb_turn turn(*this);
  tm_upd_pack pack;
  {
    xq_mutex_guard g(mutex_);
    const int64_t time = time_ms != 0 ? time_ms : xq_time_ms();
    // Status references that held their report back are asked again.
    for (auto it = waiting_ts_.begin(); it != waiting_ts_.end();) {
      reg_record& rec = **it;
      muDS out = rec.holder.current;
      // A result of 0 means that the reference still has nothing to report; it then stays in the
      // list until the next answer, whichever block that belongs to.
      if (rec.ts2->get_value(out) != 0) {
        tupd_push(pack.upds, rec.ts2->sig(), out);
        rec.waiting = false;
        it = waiting_ts_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& kv : block.registers) {
      reg_record& rec = *regs_[kv.second.slot];
      tm_aperture& h = rec.holder;
      const double v = kv.second.value;
      if (rec.kind == mb_kind_reg || rec.kind == mb_kind_par) {
        // An infinity or NaN is stored as 0 with bad status, so that it does not reach signals or
        // later comparisons.
        const bool finite = std::isfinite(v);
        const double value = finite ? v : 0.0;
        const uint32_t status = finite ? 0u : tm_status::_aBAD;
        // The dead band counts only between records of equal status. As the holder is not updated
        // here, slow drift adds up: with an absolute band of 1 and 10.0 reported, 10.6 is passed
        // over, but 11.2 is reported.
        if (status == h.current.status && aperture_within(h, h.current.value, value)) continue;
        h.current = muDS{value, status, 0, time};
        if (h.sig != nullptr) tupd_push(pack.upds, h.sig, h.current);
        tupd_push_holder(pack.digs, &h);
        continue;
      }
      if (h.current.status == 0 && v == h.current.value) continue;
      if (rec.kind == mb_kind_ts) {
        // The holder keeps the old state here, so a lasting change is seen again at the next poll.
        // With 100 ms and a change accepted at 1000, a reversal at 1050 is ignored; if it still
        // stands at 1100 it is accepted, and if it has gone back it leaves no trace.
        if (rec.changed && time - rec.change_ms < rec.ts2->debounce_ms()) continue;
        h.current = muDS{v, 0, 0, time};
        rec.changed = true;
        rec.change_ms = time;
        rec.ts2->set_change_time(time);
        rec.ts2->set_input(v != 0.0 ? 1 : 0);
        muDS out = h.current;
        if (rec.ts2->get_value(out) != 0) {
          // waiting is true exactly while the record is in waiting_ts_, so the find succeeds and a
          // record is never listed twice.
          if (rec.waiting) {
            rec.waiting = false;
            waiting_ts_.erase(std::find(waiting_ts_.begin(), waiting_ts_.end(), &rec));
          }
          tupd_push(pack.upds, rec.ts2->sig(), out);
        } else if (!rec.waiting) {
          rec.waiting = true;
          waiting_ts_.push_back(&rec);
        }
        // The holder is published at once, even when the signal's report is still held back.
        tupd_push_holder(pack.digs, &h);
        continue;
      }
      h.current = muDS{v, 0, 0, time};
      if (h.sig != nullptr) tupd_push(pack.upds, h.sig, h.current);
      tupd_push_holder(pack.digs, &h);
    }
  }
  if (buff_ != nullptr) buff_->put_updates(pack);
}

void tm_mb_master::on_exception(xqtm_mb_block* block, int code) {
  (void)block;
  (void)code;
}

// A bad enable signal locks the block just as a 0 does; polling needs a good value other than 0.
void tm_mb_master::apply_lock(xqtm_mb_block& block, const muDS& value) {
  block.lock = (value.value == 0.0 || bad_status(value.status)) ? 1 : 0;
}

// Adds a line only when the block changes between skipped and polled: many bad addresses in a row
// give one line, and so does the return to a valid one. The state is kept even without a log.
void tm_mb_master::log_skip(size_t index, bool skip, const std::string& why,
                            std::vector<std::string>& lines) {
  const uint8_t state = skip ? 1 : 0;
  if (skip_logged_[index] == state) return;
  skip_logged_[index] = state;
  if (params_.log == nullptr) return;
  const xqtm_mb_block& b = *block_list_[index];
  if (skip) {
    lines.push_back("Функция " + std::to_string(b.function) + ": опрос пропущен, " + why);
  } else {
    lines.push_back("Функция " + std::to_string(b.function) + ": опрос с адреса " +
                    std::to_string(b.bit_word != 0 ? b.bit_origin : b.start));
  }
}

void tm_mb_master::write_lines(const std::vector<std::string>& lines) {
  if (params_.log == nullptr) return;
  for (const std::string& line : lines) params_.log->war(line);
}

// Moves a block to the address given by its signal and keeps the distances between its registers.
// With start 100 and keys 100, 102 and 105, the value 200 gives keys 200, 202 and 205. An unusable
// address only marks the block as skipped and leaves the keys as they are.
void tm_mb_master::apply_address(size_t index, const muDS& value,
                                 std::vector<std::string>& lines) {
  xqtm_mb_block& b = *block_list_[index];
  if (bad_status(value.status)) {
    b.skip = 1;
    log_skip(index, true, "адрес недостоверен", lines);
    return;
  }
  if (!std::isfinite(value.value)) {
    b.skip = 1;
    log_skip(index, true, "адрес не число", lines);
    return;
  }
  const double origin_now = b.bit_word != 0 ? b.bit_origin : b.start;
  // Fractions are cut off: 200.9 means 200.
  const double target = std::trunc(value.value);
  const double diff = target - origin_now;
  const double lowest = b.registers.empty() ? origin_now : b.registers.begin()->first;
  const double highest = b.registers.empty() ? origin_now : b.registers.rbegin()->first;
  // The moved keys are tested along with the target, before the narrowing casts below: with keys
  // 100 to 105, target 65533 would put the last one at 65538, so it is refused.
  if (target < 0.0 || target > 65535.0 || lowest + diff < 0.0 || highest + diff > 65535.0) {
    b.skip = 1;
    log_skip(index, true, "адрес " + number_text(value.value) + " вне 0..65535", lines);
    return;
  }
  b.skip = 0;
  const long shift = static_cast<long>(diff);
  if (shift != 0) {
    // Map keys cannot be changed in place, so the map is rebuilt. A multimap keeps structure bits
    // and bytes that share a key.
    std::multimap<uint16_t, xqtm_mb_entry> moved;
    for (const auto& kv : b.registers) {
      moved.emplace(static_cast<uint16_t>(kv.first + shift), kv.second);
    }
    b.registers.swap(moved);
    // A bit-word block keeps its word address in start; only the origin of its keys moves.
    if (b.bit_word != 0) {
      b.bit_origin = static_cast<uint16_t>(target);
    } else {
      b.start = static_cast<uint16_t>(target);
    }
  }
  b.expected = 0;
  log_skip(index, false, std::string(), lines);
}

void tm_mb_master::update_locks() {
  xqtm_mb_turn turn(*this);
  if (buff_ == nullptr || enable_links_.empty()) return;
  tm_news_ptr news = buff_->take_news(&enable_sub_);
  if (news.get() == nullptr) return;
  // Applied in list order, so the last record of a signal decides.
  for (const tUPD& u : *news) {
    const auto range = enable_links_.equal_range(u.sig);
    for (auto it = range.first; it != range.second; ++it) apply_lock(*it->second, u.val);
  }
}

// Returns 1 when address news was taken, even if no block moved or one is now skipped, and 0 when
// there was none.
int tm_mb_master::update_addresses() {
  xqtm_mb_turn turn(*this);
  if (buff_ == nullptr || address_links_.empty()) return 0;
  tm_news_ptr news = buff_->take_news(&address_sub_);
  if (news.get() == nullptr) return 0;
  std::vector<std::string> lines;
  for (const tUPD& u : *news) {
    const auto range = address_links_.equal_range(u.sig);
    for (auto it = range.first; it != range.second; ++it) apply_address(it->second, u.val, lines);
  }
  write_lines(lines);
  return 1;
}

// Stays locked after the return, so each call must be paired with blocks_leave.
void tm_mb_master::blocks_enter() { blocks_mutex_.lock(); }

void tm_mb_master::blocks_leave() { blocks_mutex_.unlock(); }

// Called for each connection. The first one subscribes and loads the current values of the enable,
// address and write signals; later ones only mark the on-change write blocks. mb_stop undoes the
// subscriptions when the last connection ends.
void tm_mb_master::mb_start() {
  xqtm_mb_turn turn(*this);
  if (buff_ == nullptr) return;
  if (engines_++ != 0) {
    // Another connection while the subscriptions stand: its on-change write blocks go out with
    // the values the holders have (news still pending reach them first, in fill_writes).
    xq_mutex_guard g(mutex_);
    for (const auto& wb : wblocks_) {
      if (wb->ref->on_change() && !wb->regs.empty()) wb->marked = true;
    }
    return;
  }
  // Subscribing comes before the current values are read below: a change in between then arrives
  // as news, while in the other order it would be lost.
  if (!enable_links_.empty()) buff_->subscribe(&enable_sub_);
  if (!address_links_.empty()) buff_->subscribe(&address_sub_);
  std::vector<std::string> lines;
  if (!enable_links_.empty() || !address_links_.empty()) {
    // The signals' current records are read under the calculation lock, so that no calculation
    // changes them halfway.
    tm_lock_guard c(buff_->calc_mutex(), tm_lock::calc);
    for (const auto& kv : enable_links_) apply_lock(*kv.second, kv.first->current);
    for (const auto& kv : address_links_) apply_address(kv.second, kv.first->current, lines);
  }
  // Written after the calculation lock is released, so that log output does not hold up the
  // calculation.
  write_lines(lines);
  if (no_commands_) return;
  // The subscription hands the current records of the write-block signals as news; they are
  // taken here at once, under the same news lock, so that no command or output sees them.
  tm_upd_list snapshot;
  {
    tm_lock_guard n(buff_->news_mutex(), tm_lock::news);
    buff_->subscribe(this);
    tm_upd_list* pending = buff_->news_list_locked(this);
    if (pending != nullptr) snapshot.swap(*pending);
  }
  // Only write registers take these records, so old values trigger no command. On-change blocks
  // are marked on the way and go out with the first fill_writes.
  take_snapshot(snapshot);
}

void tm_mb_master::take_snapshot(tm_upd_list& snapshot) {
  tm_dig_list digs;
  {
    xq_mutex_guard g(mutex_);
    for (const tUPD& u : snapshot) take_write_values(u, digs);
  }
  buff_->put_dig_values(digs);
}

void tm_mb_master::mb_stop() {
  xqtm_mb_turn turn(*this);
  // A stop without a matching start is ignored, so the count cannot fall below 0.
  if (buff_ == nullptr || engines_ == 0) return;
  if (--engines_ != 0) return;
  buff_->unsubscribe(&enable_sub_);
  buff_->unsubscribe(&address_sub_);
  buff_->unsubscribe(this);
}

// ---- Writes -----------------------------------------------------------------------------------

void tm_mb_master::output_write(xqtm_mb_write_queue& queue, reg_record& out, int state) {
  xqtm_mb_write item;
  item.values.push_back(state != 0 ? 1.0 : 0.0);
  item.address = out.tu->address();
  item.type = 1;
  // Function 5 writes a single coil, the counterpart of the block that tm_mb_mod_tu polls with
  // function 1.
  item.function = 5;
  item.saturate = false;
  queue.push_back(std::move(item));
  // Set when the write is queued, not when it is confirmed. A lost write shows up as a difference
  // from the polled state, and fill_writes repeats it.
  out.commanded = state != 0 ? 1 : 0;
}

uint32_t tm_mb_master::send_command(xqtm_mb_write_queue& queue, cmd_record& cmd,
                                    const muDS& record) {
  // On wrap-around 0 is passed over, because on_write_done takes a tag of 0 as "no command".
  if (++next_tag_ == 0) ++next_tag_;
  xqtm_mb_write item;
  item.values.push_back(record.value);
  item.address = cmd.reg->address();
  item.type = static_cast<uint8_t>(cmd.reg->type());
  item.function = static_cast<uint8_t>(cmd.reg->function());
  item.saturate = false;
  item.tag = next_tag_;
  // Keeps the record until the outcome is known; on_write_done looks it up by the tag.
  awaiting_[next_tag_] = pending_write{&cmd, record};
  queue.push_back(std::move(item));
  return next_tag_;
}

// Queues one request with all values of the block, changed or not, since the registers go out as
// one run of addresses. The caller holds mutex_.
void tm_mb_master::write_block(xqtm_mb_write_queue& queue, wblock_record& wb, tm_dig_list& digs) {
  wb.marked = false;
  // A block without registers has nothing to write (a request with no values is malformed).
  if (wb.regs.empty()) return;
  xqtm_mb_write item;
  item.address = wb.ref->first();
  item.type = static_cast<uint8_t>(wb.ref->type());
  item.function = static_cast<uint8_t>(wb.ref->function());
  item.saturate = true;
  double calendar[cal_count];
  if (wb.clock) {
    const int64_t now = xq_time_ms();
    // One time is used for all calendar registers, so the parts of a date written together belong
    // to the same moment.
    tm_calendar_values(now, calendar);
    for (wreg_record* r : wb.regs) {
      if (r->calendar < 0) continue;
      r->holder.current = muDS{calendar[r->calendar], 0, 0, now};
    }
  }
  for (wreg_record* r : wb.regs) item.values.push_back(r->holder.current.value);
  queue.push_back(std::move(item));
  // On-change blocks published their holders in take_write_values when the news came; the others
  // do so here, when the value is really sent.
  if (!wb.ref->on_change()) {
    for (wreg_record* r : wb.regs) tupd_push_holder(digs, &r->holder);
  }
}

// Stores a news record in each register bound to its signal. In a purely periodic block it waits
// there silently, and a later record overwrites it before the next write. The caller holds mutex_.
void tm_mb_master::take_write_values(const tUPD& u, tm_dig_list& digs) {
  const auto range = wreg_links_.equal_range(u.sig);
  for (auto it = range.first; it != range.second; ++it) {
    wreg_record& r = *it->second;
    copy_value_record(u.val, r.holder.current);
    if (r.block->ref->on_change()) {
      r.block->marked = true;
      tupd_push_holder(digs, &r.holder);
    }
  }
}

// Collects what is due into the queue: outputs first, then delayed commands, new commands and
// write blocks. News is stored in the write registers before marked blocks are sent, so they carry
// the latest values.
void tm_mb_master::fill_writes(xqtm_mb_write_queue& queue, bool cycle_done) {
  xqtm_mb_turn turn(*this);
  if (no_commands_ || buff_ == nullptr) return;
  tm_news_ptr news = buff_->take_news(this);
  tm_dig_list digs;
  {
    xq_mutex_guard g(mutex_);
    const int64_t now = xq_tick();
    if (!outputs_.empty()) {
      // At every sixth call the polled coil is compared with the state commanded last and written
      // again on a difference, which restores outputs after a lost write or a device restart.
      if (++output_counter_ >= 6) {
        output_counter_ = 0;
        for (reg_record* out : outputs_) {
          if (out->holder.current.value != static_cast<double>(out->commanded))
            output_write(queue, *out, out->commanded);
        }
      }
      for (reg_record* out : outputs_) {
        // The ON pulse is over, so the coil is switched off without a command.
        if (out->pulse && now - out->pulse_since >= out->tu->otm()) {
          out->pulse = false;
          output_write(queue, *out, 0);
        }
        if (out->off_delay && now - out->off_since >= out->tu->otb()) {
          out->off_delay = false;
          output_write(queue, *out, 0);
        }
      }
      if (news.get() != nullptr) {
        for (const tUPD& u : *news) {
          const auto range = output_links_.equal_range(u.sig);
          for (auto it = range.first; it != range.second; ++it) {
            reg_record& out = *it->second;
            if (out.tu->transform(u.val.value != 0.0 ? 1 : 0) != 0) {
              output_write(queue, out, 1);
              // A new ON cancels a running OFF delay, which would otherwise switch the output off
              // again.
              out.off_delay = false;
              // Another ON during a pulse starts its time afresh.
              if (out.tu->otm() != 0) {
                out.pulse = true;
                out.pulse_since = now;
              }
            } else {
              // An OFF with a pulse time is written at once and ends the pulse. With an OFF delay
              // a timer is started, and OFF goes out when it expires. With neither, the last line
              // writes it immediately.
              if (out.tu->otm() != 0) {
                output_write(queue, out, 0);
                out.pulse = false;
              }
              if (out.tu->otb() != 0) {
                out.off_delay = true;
                out.off_since = now;
              }
              if (out.tu->otm() == 0 && out.tu->otb() == 0) output_write(queue, out, 0);
            }
          }
        }
      }
    }
    // Runs before the new commands are added, so a command delayed in this call is first tested in
    // the next one.
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (now - it->since_ns >= it->cmd->reg->delay_ns()) {
        send_command(queue, *it->cmd, it->record);
        it = delayed_.erase(it);
      } else {
        ++it;
      }
    }
    if (news.get() != nullptr) {
      for (const tUPD& u : *news) {
        const auto range = cmd_links_.equal_range(u.sig);
        for (auto it = range.first; it != range.second; ++it) {
          cmd_record& cmd = *it->second;
          const int trigger = cmd.reg->trigger();
          // Trigger 1 lets only values other than 0 through, trigger 2 only 0, and trigger 0 both.
          if ((trigger == 1 && u.val.value == 0.0) || (trigger == 2 && u.val.value != 0.0))
            continue;
          muDS record = u.val;
          // Replaced after the trigger test, which must judge the signal's own value and not the
          // fixed one.
          if (cmd.reg->fixed_value().has_value()) record.value = *cmd.reg->fixed_value();
          if (cmd.reg->delay_ns() == 0) {
            send_command(queue, cmd, record);
          } else {
            // Each news record waits on its own: two changes during one delay give two writes in
            // their order.
            delayed_.push_back(delayed_cmd{&cmd, record, now});
          }
        }
      }
      for (const tUPD& u : *news) take_write_values(u, digs);
    }
    if (cycle_done) {
      for (const auto& wb : wblocks_) {
        // Periods are checked only at a cycle end, and the next one counts from the actual write.
        // With 10 s and cycles of 3 s the writes come 12 s apart, and missed periods are not made
        // up.
        if (!wb->periodic || now - wb->last_ns < wb->period_ns) continue;
        wb->marked = true;
        wb->last_ns = now;
      }
    }
    for (const auto& wb : wblocks_) {
      if (wb->marked) write_block(queue, *wb, digs);
    }
  }
  buff_->put_dig_values(digs);
}

// Only commands carry a tag, so the outcome of outputs and write blocks is not recorded here. A
// tag no longer in awaiting_ is ignored.
void tm_mb_master::on_write_done(const xqtm_mb_write& item, xqtm_mb_write_result result) {
  if (item.tag == 0) return;
  xqtm_mb_turn turn(*this);
  tm_dig_list digs;
  {
    xq_mutex_guard g(mutex_);
    const auto it = awaiting_.find(item.tag);
    if (it == awaiting_.end()) return;
    // The news record of the command (its value replaced by "mbvl" when given), marked invalid
    // when the device refused the write or it was lost.
    tm_dig& h = it->second.cmd->holder;
    copy_value_record(it->second.record, h.current);
    // Added with OR, so the status bits that came with the signal are kept.
    if (result != xqtm_mb_write_result::confirmed) h.current.status |= tm_status::_aBAD;
    awaiting_.erase(it);
    tupd_push_holder(digs, &h);
  }
  if (buff_ != nullptr) buff_->put_dig_values(digs);
}
