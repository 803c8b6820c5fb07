// Fuzz target of the DCON answer decoders: any bytes, taken as one answer without its CR, go
// through the reply matching, both check-sum checks and the data, configuration and analog
// decoders, with and without the check sum, for every number of data digits. The answer is
// copied into a heap block of exactly its size, so a read past it is a sanitizer error. The first
// byte chooses the digits, the check-sum flag and the module address used for the prepared
// texts; decoded results are checked against what the answer can hold.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "devices/dcon/dcon_cmds.h"
#include "devices/dcon/dcon_coding.h"

using namespace tm_dcon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t head = data[0];
  const bool checksum = (head & 0x80) != 0;
  const unsigned digits[] = {1, 2, 4, 8};
  const unsigned n = digits[head & 3];
  const uint8_t address = static_cast<uint8_t>((head >> 2) & 0x1F);

  const size_t len = size - 1;
  std::unique_ptr<char[]> block(new char[len == 0 ? 1 : len]);
  if (len > 0) std::memcpy(block.get(), data + 1, len);
  const std::string_view answer(block.get(), len);

  // Replies prepared for this module.
  t_dcon_cmds_tu tu;
  tu.build(address, address, 50, n == 1 ? 4 : n * 4, checksum, true);
  tu.set_output(static_cast<uint32_t>(len) * 0x9E3779B9u);
  if (tu.cmd_output().size() != 4 + n + (checksum ? 2u : 0u)) __builtin_trap();
  (void)reply_matches(answer, tu.reply_ok());
  (void)reply_matches(answer, tu.reply_error());
  (void)reply_matches(answer, tu.reply_wdt());
  (void)reply_matches(answer, tu.reply_power_on());

  {
    std::string_view a = answer;
    const answer_fault f = check_data_checksum(a, n, checksum);
    if (a.size() > answer.size() || a.data() != answer.data()) __builtin_trap();
    if (f != answer_fault::none && a.size() != answer.size()) __builtin_trap();
  }
  {
    std::string_view a = answer;
    const answer_fault f = check_whole_checksum(a, checksum);
    if (f == answer_fault::none && checksum && a.size() + 2 != answer.size()) __builtin_trap();
    if (f != answer_fault::none && a.size() != answer.size()) __builtin_trap();
  }
  {
    uint32_t word = 0;
    if (decode_data_answer(answer, n, checksum, word) == answer_fault::none) {
      if (n < 8 && word >> (4 * n) != 0) __builtin_trap();
      if (answer.size() != 1 + n + (checksum ? 2u : 0u)) __builtin_trap();
    }
  }
  {
    config_answer c;
    if (decode_config_answer(answer, checksum, c) == answer_fault::none) {
      if (answer.size() != 9 + (checksum ? 2u : 0u)) __builtin_trap();
      const std::string text = config_command_text(address, c, head);
      if (text.size() != 11 || (std::stoul(text.substr(9, 2), nullptr, 16) & 0x83) != 0x80) {
        __builtin_trap();
      }
    }
  }
  {
    double values[max_analog_values];
    for (double& v : values) v = 7.0;
    size_t count = 99;
    const answer_fault f = decode_analog_answer(answer, checksum, values, count);
    if (f == answer_fault::none) {
      if (count > max_analog_values) __builtin_trap();
      for (size_t i = 0; i < count; ++i) {
        if (std::isnan(values[i])) __builtin_trap();
      }
      for (size_t i = count; i < max_analog_values; ++i) {
        if (values[i] != 7.0) __builtin_trap();
      }
    } else {
      if (count != 99) __builtin_trap();
      for (double v : values) {
        if (v != 7.0) __builtin_trap();
      }
    }
  }
  return 0;
}
