#include "iec60870/tm_dis103.h"

#include "core/tm_registry.h"
#include "iec60870/tm_iec103.h"
#include "iec60870/tm_iec103_in.h"

using namespace xqKIT;

namespace {
const component_registration reg_dis("dis103", &tm_make_component<tm_dis>);
const component_registration reg_dis_a("dis103a", &tm_make_component<tm_dischA>);
const component_registration reg_dis_d("dis103d", &tm_make_component<tm_dischD>);

// A byte field: the low eight bits of the integer attribute.
uint8_t byte_of(xq_xml_attrs& attrs, const char* key) {
  return static_cast<uint8_t>(attrs.get_int(key) & 0xFF);
}

// The texts every channel carries.
void read_channel_texts(xq_xml_attrs& attrs, xqtm_ASDU_par::t_disch& channel) {
  channel.id = attrs.get_str("dis_id");
  channel.phase = attrs.get_str("dis_ph");
  channel.ccbm = attrs.get_str("dis_cc");
}

void check_channel_texts(tm_ref& element, const xqtm_ASDU_par::t_disch& channel) {
  element.check_par_str_size(channel.ccbm, 0, 64, "dis_cc");
  element.check_par_str_size(channel.id, 0, 64, "dis_id");
  element.check_par_str_size(channel.phase, 0, 2, "dis_ph");
}

// The "dis103" a channel element lies in.
tm_dis* dis_of(tm_ref& channel) {
  tm_dis* dis = channel.require_container()->as_dis();
  channel.check_parent_type(dis, "dis103");
  return dis;
}
}  // namespace

// ---- dis103 -------------------------------------------------------------------------------------

tm_dis::tm_dis(tm_ref* parent) : tm_ref(parent) {}

void tm_dis::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  record_name = attrs.get_str("dis_nm");
  line_frequency = byte_of(attrs, "dis_lf");
  separate_log = byte_of(attrs, "dis_log");
}

void tm_dis::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  tm_ref* container = require_container();
  check_par_int_set(line_frequency, {50, 60}, "dis_lf");
  check_par_int(separate_log, 0, 1, "dis_log");
  tm_asdu103_in* asdu = container->as_asdu103_in();
  check_parent_type(asdu, "asduIn103");
  tm_iec103_in* in = asdu->require_container()->as_iec103_in();
  asdu->check_parent_type(in, "iecIn103");
  tm_iec103* station = in->require_parent()->as_iec103();
  in->check_parent_type(station, "iec103");
  station->register_dis(this);
}

std::string tm_dis::display_name() { return record_name + " " + tm_ref::display_name(); }

void tm_dis::add_analogue(xqtm_ASDU_par::t_dischA* channel, const std::string& channel_type) {
  if (analogue.emplace(channel->number, channel).second) return;
  raise_error("Уже есть '" + channel_type + "' с " + param_display_name("dis_nn") + " = " +
              std::to_string(channel->number));
}

void tm_dis::add_digital(xqtm_ASDU_par::t_dischD* channel, const std::string& channel_type) {
  const uint16_t key = static_cast<uint16_t>(channel->fun * 256 + channel->inf);
  if (digital.emplace(key, channel).second) return;
  raise_error("Уже есть '" + channel_type + "' с " + param_display_name("dis_fun") + " = " +
              std::to_string(channel->fun) + "и " + param_display_name("dis_inf") + " = " +
              std::to_string(channel->inf));
}

// ---- dis103a ------------------------------------------------------------------------------------

tm_dischA::tm_dischA(tm_ref* parent) : tm_ref(parent) {}

void tm_dischA::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  read_channel_texts(attrs, *this);
  units = attrs.get_str("dis_uu");
  skew = attrs.get_int("dis_skew");
  number = byte_of(attrs, "dis_nn");
}

void tm_dischA::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  check_channel_texts(*this, *this);
  check_par_str_size(units, 0, 32, "dis_uu");
  check_par_int(number, 1, 128, "dis_nn");
  dis_of(*this)->add_analogue(this, type_display_name());
}

std::string tm_dischA::display_name() {
  return std::to_string(number) + " " + id + " " + tm_ref::display_name();
}

// ---- dis103d ------------------------------------------------------------------------------------

tm_dischD::tm_dischD(tm_ref* parent) : tm_ref(parent) {}

void tm_dischD::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  read_channel_texts(attrs, *this);
  fun = byte_of(attrs, "dis_fun");
  inf = byte_of(attrs, "dis_inf");
}

void tm_dischD::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  check_channel_texts(*this, *this);
  dis_of(*this)->add_digital(this, type_display_name());
}

std::string tm_dischD::display_name() {
  return std::to_string(fun) + ":" + std::to_string(inf) + " " + id + " " +
         tm_ref::display_name();
}
