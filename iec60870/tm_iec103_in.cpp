/*
 * Lets 103 objects and commands use the maps and value paths of the plain data set by packing FUN,
 * INF and a third byte into one integer that takes the place of the object address. The readers
 * build that integer at once, before any range is tested. A key that does not fit leaves a flag
 * bit in it, and check in phase 1 turns the bit into an error that names the key.
 */
#include "iec60870/tm_iec103_in.h"

#include "core/tm_registry.h"
#include "iec60870/iec_coding103.h"

using namespace xqKIT;

namespace {
const component_registration reg_iec_in103("iecIn103", &tm_make_component<tm_iec103_in>);
const component_registration reg_asdu_in103("asduIn103", &tm_make_component<tm_asdu103_in>);
const component_registration reg_obj_in103("objIn103", &tm_make_component<tm_reg103_in>);
const component_registration reg_cmd_send103("cmdSend103", &tm_make_component<tm_tu103_out>);
}  // namespace

// ---- iecIn103, asduIn103 ------------------------------------------------------------------------

tm_iec103_in::tm_iec103_in(tm_ref* parent) : tm_iec_in(parent) {}

tm_asdu103_in::tm_asdu103_in(tm_ref* parent) : tm_asdu_in(parent) {}

void tm_asdu103_in::read(xq_xml_attrs& attrs) {
  tm_asdu_in::read(attrs);
  if (!is_ref_element(attrs)) return;
  // Has to follow the base reader, so that a value read there cannot win.
  in70_read_ = 1;
}

// ---- FUN and INF --------------------------------------------------------------------------------

void tm_fun_inf103::read(xq_xml_attrs& attrs) {
  fun_ = attrs.get_int("fun103");
  inf_ = attrs.get_int("inf103");
}

// FUN 128, INF 1 and a third byte of 2 give 128 × 65536 + 1 × 256 + 2 = 8388866.
uint32_t tm_fun_inf103::packed(int32_t third) const { return iec103_addr(fun_, inf_, third); }

// Each flag bit of the packed address is reported as its key out of 0..255.
void tm_fun_inf103::check(tm_ref& element, uint32_t addr, int32_t mea) const {
  if ((addr & iec103_flag_fun) != 0) element.check_par_int(fun_, 0, 255, "fun103");
  if ((addr & iec103_flag_inf) != 0) element.check_par_int(inf_, 0, 255, "inf103");
  if ((addr & iec103_flag_third) != 0) element.check_par_int(mea, 0, 255, "mea103");
}

std::string tm_fun_inf103::prefix() const {
  return std::to_string(fun_) + " " + std::to_string(inf_) + " ";
}

// ---- objIn103 -----------------------------------------------------------------------------------

tm_reg103_in::tm_reg103_in(tm_ref* parent) : tm_reg_in(parent) {}

void tm_reg103_in::read(xq_xml_attrs& attrs) {
  tm_reg_in::read(attrs);
  if (!is_ref_element(attrs)) return;
  const int kind = attrs.get_int("tpi103");
  fun_inf_.read(attrs);
  mea_read_ = attrs.get_int("mea103");
  set_type(kind);
  // MEA enters the address only from kind 3 up. For kinds 1 and 2 the third byte is 0, so a stray
  // "mea103" is neither tested nor shown. A kind above 4 packs it too, until check refuses the
  // kind.
  set_addr(static_cast<int>(fun_inf_.packed(kind >= 3 ? mea_read_ : 0)));
}

void tm_reg103_in::check(int phase, tm_buff* buff) {
  tm_reg_in::check(phase, buff);
  if (phase != 1) return;
  check_par_int(tpi(), 1, 4, "tpi103");
  fun_inf_.check(*this, static_cast<uint32_t>(addr()), mea_read_);
}

std::string tm_reg103_in::display_name() {
  std::string text = fun_inf_.prefix();
  // With FUN 128, INF 1 and MEA 2 the text in front of the name is "128 1 2 "; for kinds 1 and 2
  // it is "128 1 ".
  if (tpi() >= 3) text += std::to_string(mea_read_) + " ";
  return text + tm_ref::display_name();
}

// ---- cmdSend103 ---------------------------------------------------------------------------------

tm_tu103_out::tm_tu103_out(tm_ref* parent) : tm_tu_out(parent) {}

void tm_tu103_out::read(xq_xml_attrs& attrs) {
  // Only the common reader: "se", "tudt", "tutp" and "retsig" keep their initial values.
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  fun_inf_.read(attrs);
  set_command(2, static_cast<int>(fun_inf_.packed(255)), attrs.get_str("sig"));
}

void tm_tu103_out::check(int phase, tm_buff* buff) {
  tm_tu_out::check(phase, buff);
  if (phase != 1) return;
  // 0 fills the place of MEA, since the third byte of a command is the constant 255 and not a key
  // of the element.
  fun_inf_.check(*this, static_cast<uint32_t>(addr()), 0);
}

std::string tm_tu103_out::display_name() { return fun_inf_.prefix() + tm_ref::display_name(); }
