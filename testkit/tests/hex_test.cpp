// The hex byte texts of the test tables: what a well-formed text gives, that every malformed one
// is refused with its position, and that bytes printed for a failure read back as themselves.
#include "testkit/hex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

TEST(hex_text, well_formed_texts_give_their_bytes) {
  struct row {
    const char* text;
    bytes expected;
  };
  const row rows[] = {
      {"68 04 07 00 00 00", {0x68, 0x04, 0x07, 0x00, 0x00, 0x00}},
      {"680407", {0x68, 0x04, 0x07}},
      {"6804 07", {0x68, 0x04, 0x07}},
      {"ab CD eF", {0xAB, 0xCD, 0xEF}},
      {" \t68\r\n04\n", {0x68, 0x04}},
      {"00ff7F80", {0x00, 0xFF, 0x7F, 0x80}},
      {"", {}},
      {"  \n ", {}},
  };
  for (const row& r : rows) EXPECT_EQ(tm_test::hex(r.text), r.expected) << '"' << r.text << '"';
}

// A malformed text throws, and the message names the text and where it went wrong, so that the
// failing test points at the faulty table row.
TEST(hex_text, malformed_texts_throw_with_their_position) {
  struct row {
    const char* text;
    const char* where;
  };
  const row rows[] = {
      {"6", "position 0"},          // a lone digit at the end
      {"68 0", "position 3"},       // the last byte cut short
      {"6 8", "position 0"},        // a blank inside a byte
      {"68 04 7 00", "position 6"}, // a one-digit byte between two others
      {"G0", "position 0"},         // not a hex digit
      {"6G", "position 1"},
      {"68,04", "position 2"},      // separators other than white space
      {"0x68", "position 1"},       // no C prefix
      {"68 04 -", "position 6"},
  };
  for (const row& r : rows) {
    try {
      const bytes got = tm_test::hex(r.text);
      ADD_FAILURE() << '"' << r.text << "\" was taken as " << tm_test::to_hex(got);
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(std::string("\"") + r.text + "\""), std::string::npos) << what;
      EXPECT_NE(what.find(r.where), std::string::npos) << what;
    }
  }
}

TEST(hex_text, bytes_print_as_upper_case_pairs) {
  const bytes frame = {0x00, 0x0A, 0xFF, 0x10, 0x7F, 0x80};
  EXPECT_EQ(tm_test::to_hex(frame), "00 0A FF 10 7F 80");
  EXPECT_EQ(tm_test::to_hex(frame.data(), 2), "00 0A");
  EXPECT_EQ(tm_test::to_hex(frame.data(), 0), "");
  EXPECT_EQ(tm_test::to_hex(bytes()), "");
  // Bytes held in a std::string: the top half must not print as negative characters.
  EXPECT_EQ(tm_test::to_hex(std::string("\x00\x7F\x80\xFE", 4)), "00 7F 80 FE");
  EXPECT_EQ(tm_test::to_hex(std::string()), "");
}

TEST(hex_text, every_byte_survives_the_round_trip) {
  bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  const std::string text = tm_test::to_hex(all);
  EXPECT_EQ(text.size(), 256u * 3 - 1);
  EXPECT_EQ(tm_test::hex(text), all);
  // Any spelling of the same bytes prints the one canonical way.
  EXPECT_EQ(tm_test::to_hex(tm_test::hex("0a0B 0c\n0D")), "0A 0B 0C 0D");
}

}  // namespace
