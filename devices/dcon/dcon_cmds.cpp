// The prepared command and reply texts of a DCON module (see dcon_cmds.h).
#include "devices/dcon/dcon_cmds.h"

namespace tm_dcon {

namespace {

// lead + the address as two hexadecimal digits + rest.
std::string addressed(char lead, uint8_t address, std::string_view rest = {}) {
  std::string s(1, lead);
  s += hex_byte(address);
  s += rest;
  return s;
}

}  // namespace

std::string t_dcon_cmds::frame_text(std::string_view text) const {
  std::string s = reply_text(text, checksum_ != 0);
  if (framed_) s += cr;
  return s;
}

std::string t_dcon_cmds::reply(std::string_view text) const {
  return reply_text(text, checksum_ != 0);
}

void t_dcon_cmds::build(uint8_t address, uint8_t reply_address, uint8_t wdt_tenths,
                        unsigned points, bool checksum, bool framed) {
  address_ = address;
  reply_address_ = reply_address;
  wdt_tenths_ = wdt_tenths;
  data_digits_ = digits_for(points);
  if (data_digits_ > max_data_digits) data_digits_ = max_data_digits;
  checksum_ = checksum ? 1 : 0;
  framed_ = framed ? 1 : 0;

  reply_data_ = reply(">");
  reply_ok_ = reply(addressed('!', reply_address));
  reply_error_ = reply(addressed('?', reply_address));
  cmd_read_ = frame_text(addressed('@', address));
  cmd_name_ = frame_text(addressed('$', address, "M"));
  scratch_.clear();
}

const std::string& t_dcon_cmds::put_template(std::string_view tmpl) {
  std::string text(tmpl);
  if (text.size() >= 3) hex_byte_write(&text[1], address_);
  scratch_ = frame_text(text);
  return scratch_;
}

const std::string& t_dcon_cmds::cmd_set_config(const config_answer& answer, uint8_t itpm) {
  // The template "%00NNTTCCFF" with its fields filled, then the address put in.
  return put_template(config_command_text(0, answer, itpm));
}

const std::string& t_dcon_cmds::cmd_set_channel_type(unsigned channel, uint8_t type) {
  return put_template(channel_type_command_text(0, channel, type));
}

void t_dcon_cmds_ti::build(uint8_t address, uint8_t reply_address, uint8_t wdt_tenths,
                           unsigned points, bool checksum, bool framed) {
  t_dcon_cmds::build(address, reply_address, wdt_tenths, points, checksum, framed);
  cmd_read_ = frame_text(addressed('#', address));
}

void t_dcon_cmds_tu::build(uint8_t address, uint8_t reply_address, uint8_t wdt_tenths,
                           unsigned points, bool checksum, bool framed) {
  t_dcon_cmds::build(address, reply_address, wdt_tenths, points, checksum, framed);
  const std::string tt = hex_byte(wdt_tenths);
  cmd_wdt_status_ = frame_text(addressed('~', address, "0"));
  cmd_wdt_clear_ = frame_text(addressed('~', address, "1"));
  cmd_wdt_set_ = frame_text(addressed('~', address, "31" + tt));
  cmd_wdt_read_ = frame_text(addressed('~', address, "2"));
  cmd_host_ok_ = frame_text("~**");
  cmd_safe_set_ = frame_text(addressed('~', address, "5S"));
  cmd_safe_read_ = frame_text(addressed('~', address, "4S"));
  cmd_power_set_ = frame_text(addressed('~', address, "5P"));
  cmd_power_read_ = frame_text(addressed('~', address, "4P"));
  reply_wdt_ = reply(addressed('!', reply_address, "1" + tt));

  // No power-on value applied yet: n zeros in the command; the module reports at least four
  // digits (set_power_on keeps that width).
  const unsigned n = data_digits_;
  cmd_power_value_ = frame_text(addressed('@', address, std::string(n, '0')));
  reply_power_on_ = reply(addressed('!', reply_address, std::string(n < 4 ? 4 : n, '0')));
  cmd_output_ = frame_text(addressed('@', address, std::string(n, '0')));
}

void t_dcon_cmds_tu::set_output(uint32_t bits) {
  // In place: "@AA", n digits, the check sum when set, CR (the layout build made).
  const size_t n = data_digits_;
  const size_t want = 3 + n + (checksum_ ? 2 : 0) + (framed_ ? 1 : 0);
  if (cmd_output_.size() != want) {
    cmd_output_ = frame_text(addressed('@', address_, hex_digits(bits, data_digits_)));
    return;
  }
  for (size_t i = 0; i < n; ++i) cmd_output_[3 + n - 1 - i] = hex_digit(bits >> (4 * i));
  if (checksum_) {
    hex_byte_write(&cmd_output_[3 + n], sum8(std::string_view(cmd_output_).substr(0, 3 + n)));
  }
}

void t_dcon_cmds_tu::set_power_on(uint32_t value) {
  const unsigned n = data_digits_;
  const std::string data = hex_digits(value, n);
  cmd_power_value_ = frame_text(addressed('@', address_, data));
  // The module reports its power-on value with at least four digits whatever its width (the
  // reply build expects before any value is applied). Padding the applied value the same way
  // keeps the reply comparable: with n < 4 digits it would never match again, and every cycle
  // would rewrite the module's power-on and safe values.
  const std::string padded = n < 4 ? std::string(4 - n, '0') + data : data;
  reply_power_on_ = reply(addressed('!', reply_address_, padded));
}

}  // namespace tm_dcon
