// The command and reply texts of one DCON module, prepared once with its address when the
// configuration is checked: t_dcon_cmds holds what every module kind uses (the data, OK and error
// replies, the read command and the name command, a scratch buffer for the template commands),
// t_dcon_cmds_ts / t_dcon_cmds_ti the discrete and analog input kinds, t_dcon_cmds_tu the
// discrete output kind with its watchdog, power-on, safe-value and output commands.
//
// Commands are framed (check sum when "icrc" is set, then CR) and their sizes are the lengths to
// send; replies carry the check sum but no CR. During polling only the data digits and the check
// sum of the output and power-on texts are rebuilt (set_output, set_power_on).
//
// Owned by the module's protocol engine and used only on the port's channel thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "devices/dcon/dcon_coding.h"

namespace tm_dcon {

class t_dcon_cmds {
 public:
  virtual ~t_dcon_cmds() = default;

  // Prepares every text: address goes into the commands, reply_address into the replies (both as
  // two upper-case hexadecimal digits), wdt_tenths is the host watchdog time in tenths of a second
  // (used by the output kind), points the module's number of points (sets the number of data
  // digits), checksum the "icrc" flag, framed whether commands end with CR (always for these
  // modules). May be called again; it rebuilds everything.
  virtual void build(uint8_t address, uint8_t reply_address, uint8_t wdt_tenths, unsigned points,
                     bool checksum, bool framed);

  // Replies for comparison (check sum appended when set, no CR).
  const std::string& reply_data() const { return reply_data_; }    // ">"
  const std::string& reply_ok() const { return reply_ok_; }        // "!AA"
  const std::string& reply_error() const { return reply_error_; }  // "?AA"

  // Framed commands.
  const std::string& cmd_read() const { return cmd_read_; }  // "@AA" (analog kind: "#AA")
  const std::string& cmd_name() const { return cmd_name_; }  // "$AAM"

  // The scratch buffer: the last template command put in, framed.
  const std::string& scratch() const { return scratch_; }

  // Copies the template, puts the address over its second and third characters and frames it
  // into the scratch buffer (a template shorter than 3 characters is framed as it is).
  const std::string& put_template(std::string_view tmpl);
  // "~AA3000": host watchdog off.
  const std::string& cmd_host_wdt_off() { return put_template("~AA3000"); }
  // "$AA2": read the configuration (from the template "$002").
  const std::string& cmd_read_config() { return put_template("$002"); }
  // "%AANNTTCCFF" from a configuration answer (see config_command_text), from the template
  // "%00NNTTCCFF".
  const std::string& cmd_set_config(const config_answer& answer, uint8_t itpm);
  // "$AA7CiRrr": type code of channel i.
  const std::string& cmd_set_channel_type(unsigned channel, uint8_t type);

  uint8_t address() const { return address_; }
  uint8_t reply_address() const { return reply_address_; }
  uint8_t data_digits() const { return data_digits_; }  // n
  uint8_t checksum() const { return checksum_; }
  uint8_t framed() const { return framed_; }

  // frame / reply_text with this set's flags.
  std::string frame_text(std::string_view text) const;
  std::string reply(std::string_view text) const;

 protected:
  // The number of data digits of the kind for the number of points.
  virtual uint8_t digits_for(unsigned points) const {
    return static_cast<uint8_t>(2 * (points / 8));
  }

  std::string reply_data_, reply_ok_, reply_error_;
  std::string cmd_read_, cmd_name_;
  std::string scratch_;
  uint8_t address_ = 0;
  uint8_t reply_address_ = 0;
  uint8_t wdt_tenths_ = 0;
  uint8_t data_digits_ = 0;
  uint8_t checksum_ = 0;
  uint8_t framed_ = 1;
};

// Discrete input module: n = 2 × (points ÷ 8).
class t_dcon_cmds_ts : public t_dcon_cmds {};

// Analog input module: n = 0, the read command is "#AA".
class t_dcon_cmds_ti : public t_dcon_cmds {
 public:
  void build(uint8_t address, uint8_t reply_address, uint8_t wdt_tenths, unsigned points,
             bool checksum, bool framed) override;

 protected:
  uint8_t digits_for(unsigned) const override { return 0; }
};

// Discrete output module: n = 1 for 4 points, else 2 × (points ÷ 8).
class t_dcon_cmds_tu : public t_dcon_cmds {
 public:
  void build(uint8_t address, uint8_t reply_address, uint8_t wdt_tenths, unsigned points,
             bool checksum, bool framed) override;

  // Framed commands.
  const std::string& cmd_read_wdt_status() const { return cmd_wdt_status_; }  // "~AA0"
  const std::string& cmd_clear_wdt_status() const { return cmd_wdt_clear_; }  // "~AA1"
  const std::string& cmd_set_wdt() const { return cmd_wdt_set_; }             // "~AA31TT"
  const std::string& cmd_read_wdt() const { return cmd_wdt_read_; }           // "~AA2"
  const std::string& cmd_host_ok() const { return cmd_host_ok_; }             // "~**"
  const std::string& cmd_set_safe() const { return cmd_safe_set_; }           // "~AA5S"
  const std::string& cmd_read_safe() const { return cmd_safe_read_; }         // "~AA4S"
  const std::string& cmd_set_power_on() const { return cmd_power_set_; }      // "~AA5P"
  const std::string& cmd_read_power_on() const { return cmd_power_read_; }    // "~AA4P"
  const std::string& cmd_power_on_value() const { return cmd_power_value_; }  // "@AA" + data
  const std::string& cmd_output() const { return cmd_output_; }               // "@AA" + data

  // Replies.
  const std::string& reply_wdt() const { return reply_wdt_; }            // "!AA1TT"
  const std::string& reply_power_on() const { return reply_power_on_; }  // "!AA" + data

  // Rebuilds the output command "@AA" + data with the low 4 n bits of bits.
  void set_output(uint32_t bits);
  // Rebuilds the power-on command "@AA" + data (n digits) and the expected power-on reply
  // "!AA" + data with value; the reply's data is padded with leading zeros to at least four
  // digits, the width the module answers with and the width build gives it.
  void set_power_on(uint32_t value);

 protected:
  uint8_t digits_for(unsigned points) const override {
    return points == 4 ? 1 : static_cast<uint8_t>(2 * (points / 8));
  }

  std::string cmd_wdt_status_, cmd_wdt_clear_, cmd_wdt_set_, cmd_wdt_read_, cmd_host_ok_;
  std::string cmd_safe_set_, cmd_safe_read_, cmd_power_set_, cmd_power_read_;
  std::string cmd_power_value_, cmd_output_;
  std::string reply_wdt_, reply_power_on_;
};

}  // namespace tm_dcon
