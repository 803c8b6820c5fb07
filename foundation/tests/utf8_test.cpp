// Tests of the UTF-8 and Windows-1251 helpers. The code-page table below was produced once with
// `iconv -f CP1251 -t UTF-8`, byte by byte, and is kept as literal data so that the tests need
// no converter at run time (the big-endian target has none).
#include "foundation/xq_utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace xqKIT;

namespace {

// UTF-8 form of every Windows-1251 byte; 0x00 cannot stand in a C text, and 0x98 has no
// character (iconv refuses it).
const char* const k_cp1251_utf8[256] = {
    "", "\x01", "\x02", "\x03", "\x04", "\x05", "\x06", "\x07",  // 0x00
    "\x08", "\x09", "\x0a", "\x0b", "\x0c", "\x0d", "\x0e", "\x0f",  // 0x08
    "\x10", "\x11", "\x12", "\x13", "\x14", "\x15", "\x16", "\x17",  // 0x10
    "\x18", "\x19", "\x1a", "\x1b", "\x1c", "\x1d", "\x1e", "\x1f",  // 0x18
    "\x20", "\x21", "\x22", "\x23", "\x24", "\x25", "\x26", "\x27",  // 0x20
    "\x28", "\x29", "\x2a", "\x2b", "\x2c", "\x2d", "\x2e", "\x2f",  // 0x28
    "\x30", "\x31", "\x32", "\x33", "\x34", "\x35", "\x36", "\x37",  // 0x30
    "\x38", "\x39", "\x3a", "\x3b", "\x3c", "\x3d", "\x3e", "\x3f",  // 0x38
    "\x40", "\x41", "\x42", "\x43", "\x44", "\x45", "\x46", "\x47",  // 0x40
    "\x48", "\x49", "\x4a", "\x4b", "\x4c", "\x4d", "\x4e", "\x4f",  // 0x48
    "\x50", "\x51", "\x52", "\x53", "\x54", "\x55", "\x56", "\x57",  // 0x50
    "\x58", "\x59", "\x5a", "\x5b", "\x5c", "\x5d", "\x5e", "\x5f",  // 0x58
    "\x60", "\x61", "\x62", "\x63", "\x64", "\x65", "\x66", "\x67",  // 0x60
    "\x68", "\x69", "\x6a", "\x6b", "\x6c", "\x6d", "\x6e", "\x6f",  // 0x68
    "\x70", "\x71", "\x72", "\x73", "\x74", "\x75", "\x76", "\x77",  // 0x70
    "\x78", "\x79", "\x7a", "\x7b", "\x7c", "\x7d", "\x7e", "\x7f",  // 0x78
    "\xd0\x82", "\xd0\x83", "\xe2\x80\x9a", "\xd1\x93",  // 0x80
    "\xe2\x80\x9e", "\xe2\x80\xa6", "\xe2\x80\xa0", "\xe2\x80\xa1",  // 0x84
    "\xe2\x82\xac", "\xe2\x80\xb0", "\xd0\x89", "\xe2\x80\xb9",  // 0x88
    "\xd0\x8a", "\xd0\x8c", "\xd0\x8b", "\xd0\x8f",  // 0x8C
    "\xd1\x92", "\xe2\x80\x98", "\xe2\x80\x99", "\xe2\x80\x9c",  // 0x90
    "\xe2\x80\x9d", "\xe2\x80\xa2", "\xe2\x80\x93", "\xe2\x80\x94",  // 0x94
    "", "\xe2\x84\xa2", "\xd1\x99", "\xe2\x80\xba",  // 0x98
    "\xd1\x9a", "\xd1\x9c", "\xd1\x9b", "\xd1\x9f",  // 0x9C
    "\xc2\xa0", "\xd0\x8e", "\xd1\x9e", "\xd0\x88",  // 0xA0
    "\xc2\xa4", "\xd2\x90", "\xc2\xa6", "\xc2\xa7",  // 0xA4
    "\xd0\x81", "\xc2\xa9", "\xd0\x84", "\xc2\xab",  // 0xA8
    "\xc2\xac", "\xc2\xad", "\xc2\xae", "\xd0\x87",  // 0xAC
    "\xc2\xb0", "\xc2\xb1", "\xd0\x86", "\xd1\x96",  // 0xB0
    "\xd2\x91", "\xc2\xb5", "\xc2\xb6", "\xc2\xb7",  // 0xB4
    "\xd1\x91", "\xe2\x84\x96", "\xd1\x94", "\xc2\xbb",  // 0xB8
    "\xd1\x98", "\xd0\x85", "\xd1\x95", "\xd1\x97",  // 0xBC
    "\xd0\x90", "\xd0\x91", "\xd0\x92", "\xd0\x93",  // 0xC0
    "\xd0\x94", "\xd0\x95", "\xd0\x96", "\xd0\x97",  // 0xC4
    "\xd0\x98", "\xd0\x99", "\xd0\x9a", "\xd0\x9b",  // 0xC8
    "\xd0\x9c", "\xd0\x9d", "\xd0\x9e", "\xd0\x9f",  // 0xCC
    "\xd0\xa0", "\xd0\xa1", "\xd0\xa2", "\xd0\xa3",  // 0xD0
    "\xd0\xa4", "\xd0\xa5", "\xd0\xa6", "\xd0\xa7",  // 0xD4
    "\xd0\xa8", "\xd0\xa9", "\xd0\xaa", "\xd0\xab",  // 0xD8
    "\xd0\xac", "\xd0\xad", "\xd0\xae", "\xd0\xaf",  // 0xDC
    "\xd0\xb0", "\xd0\xb1", "\xd0\xb2", "\xd0\xb3",  // 0xE0
    "\xd0\xb4", "\xd0\xb5", "\xd0\xb6", "\xd0\xb7",  // 0xE4
    "\xd0\xb8", "\xd0\xb9", "\xd0\xba", "\xd0\xbb",  // 0xE8
    "\xd0\xbc", "\xd0\xbd", "\xd0\xbe", "\xd0\xbf",  // 0xEC
    "\xd1\x80", "\xd1\x81", "\xd1\x82", "\xd1\x83",  // 0xF0
    "\xd1\x84", "\xd1\x85", "\xd1\x86", "\xd1\x87",  // 0xF4
    "\xd1\x88", "\xd1\x89", "\xd1\x8a", "\xd1\x8b",  // 0xF8
    "\xd1\x8c", "\xd1\x8d", "\xd1\x8e", "\xd1\x8f",  // 0xFC
};

std::string to_utf8(const std::string& src, int size) {
  std::vector<char> buf(static_cast<size_t>(size) + 8, 'X');
  const int n = xq_cp1251_to_utf8(src.c_str(), buf.data(), size);
  EXPECT_EQ(buf[static_cast<size_t>(n)], 0);
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string to_cp1251(const std::string& src) {
  std::vector<char> buf(src.size() + 1, 'X');
  const int n = xq_utf8_to_cp1251(src.c_str(), buf.data());
  EXPECT_EQ(buf[static_cast<size_t>(n)], 0);
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

TEST(cp1251_to_utf8, every_byte_matches_the_published_code_page) {
  for (int b = 1; b < 256; ++b) {
    const std::string src(1, static_cast<char>(b));
    EXPECT_EQ(to_utf8(src, 16), k_cp1251_utf8[b]) << "byte " << b;
  }
}

TEST(cp1251_to_utf8, whole_page_in_one_text_converts_in_order) {
  std::string src;
  std::string expected;
  for (int b = 1; b < 256; ++b) {
    src += static_cast<char>(b);
    expected += k_cp1251_utf8[b];
  }
  EXPECT_EQ(to_utf8(src, 1024), expected);
}

TEST(cp1251_to_utf8, stops_while_a_character_and_the_zero_still_fit) {
  struct row {
    const char* src;
    int size;
    const char* expected;
  };
  const row rows[] = {
      {"abcdef", 5, "ab"},                          // written < size - 3 before each character
      {"\xC0\xC1\xC2", 5, "\xD0\x90"},              // А, then 2 bytes written: stop
      {"\xC0\xC1\xC2", 6, "\xD0\x90\xD0\x91"},      // А Б
      {"\x88\x88", 6, "\xE2\x82\xAC"},              // € needs three bytes
      {"\xC0", 4, "\xD0\x90"},                      // smallest room that takes a character
      {"\xC0", 3, ""},
      {"a\x98" "b", 16, "ab"},                      // the undefined byte is dropped
  };
  for (const row& r : rows) EXPECT_EQ(to_utf8(r.src, r.size), r.expected) << r.src;
  char one = 'X';
  EXPECT_EQ(xq_cp1251_to_utf8("abc", &one, 1), 0);
  EXPECT_EQ(one, 0);
}

TEST(codepage_to_utf8, long_text_of_three_byte_characters_is_not_cut) {
  const std::string src(100, '\x97');  // em dash, three bytes each in UTF-8
  std::string result = "old";
  codepage_to_utf8(src, result);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "\xE2\x80\x94";
  EXPECT_EQ(result, expected);
  codepage_to_utf8("", result);
  EXPECT_EQ(result, "");
}

TEST(utf8_to_cp1251, every_character_of_the_page_converts_back) {
  for (int b = 1; b < 256; ++b) {
    if (b == 0x98) continue;
    EXPECT_EQ(to_cp1251(k_cp1251_utf8[b]), std::string(1, static_cast<char>(b))) << "byte " << b;
  }
}

TEST(utf8_to_cp1251, characters_outside_the_page_and_stray_bytes_are_dropped) {
  struct row {
    const char* src;
    const char* expected;
  };
  const row rows[] = {
      {"\xD0\x90", "\xC0"},                        // А
      {"\xD1\x8F", "\xFF"},                        // я
      {"\xD0\x81", "\xA8"},                        // Ё
      {"\xD1\x91", "\xB8"},                        // ё
      {"\xD1\x96", "\xB3"},                        // Ukrainian і
      {"a\xC3\xA9z", "az"},                        // é is not in the page
      {"a\xF0\x9F\x98\x80z", "az"},                // four-byte character
      {"a\x80z", "az"},                            // stray continuation byte
      {"a\xD0z", "az"},                            // lead byte without its continuation
      {"\xE2\x82\xAC 5", "\x88 5"},                // €
      {"\xD0\x9C\xD0\xB8\xD1\x80", "\xCC\xE8\xF0"},  // Мир
  };
  for (const row& r : rows) EXPECT_EQ(to_cp1251(r.src), r.expected) << r.src;
}

TEST(utf8_valid, accepts_only_well_formed_text_without_control_characters) {
  struct row {
    const char* text;
    int expected;
  };
  const row rows[] = {
      {"", 1},
      {"plain text ~\x7F", 1},
      {"\t\r\n", 1},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", 1},  // Привет
      {"\xE2\x82\xAC", 1},
      {"\xEF\xBF\xBF", 1},
      {"\xF0\x90\x80\x80", 1},
      {"\xF4\x8F\xBF\xBF", 1},                  // U+10FFFF
      {"\xC0\xAF", 0},                          // overlong
      {"\xE0\x80\xAF", 0},                      // overlong
      {"\xED\xA0\x80", 0},                      // surrogate
      {"\xF4\x90\x80\x80", 0},                  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0},
      {"\x01", 0},
      {"a\x1B", 0},
      {"\x80", 0},
      {"abc\xD0", 0},                           // cut short
      {"\xE2\x82", 0},
  };
  for (const row& r : rows) {
    EXPECT_EQ(xq_utf8_valid(r.text), r.expected) << r.text;
    EXPECT_EQ(xq_is_utf8(r.text), r.expected) << r.text;
  }
  EXPECT_EQ(xq_utf8_valid(nullptr), 0);
  EXPECT_EQ(xq_is_utf8(nullptr), 0);
}

TEST(utf8_length, counts_characters_by_lead_bytes) {
  struct row {
    const char* text;
    int expected;
  };
  const row rows[] = {
      {"", 0},
      {"abc", 3},
      {"\xD0\x9C\xD0\xB8\xD1\x80!", 4},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", 2},
      {"a\x80", -1},        // continuation byte in lead position
      {"a\xF8\x80", -1},
      {"ab\xD0", -1},       // cut short by the end: never read past it
      {"\xF0\x9F\x98", -1},
  };
  for (const row& r : rows) EXPECT_EQ(xq_utf8_length(r.text), r.expected) << r.text;
  EXPECT_EQ(xq_utf8_length(nullptr), -1);
}

TEST(utf8_next, stops_behind_the_lead_byte_of_the_first_malformed_sequence) {
  struct row {
    const char* text;
    int expected;  // offset of the returned position
  };
  const row rows[] = {
      {"", 0},
      {"abc", 3},
      {"\xD0\x9C\xD0\xB8", 4},
      {"ab\x80" "cd", 3},
      {"a\xD0" "b", 2},           // missing continuation byte
      {"\xD0\x90\xE2\x82", 3},    // cut short by the end
      {"x\xFF", 2},
  };
  for (const row& r : rows) EXPECT_EQ(xq_utf8_next(r.text) - r.text, r.expected) << r.text;
  EXPECT_EQ(xq_utf8_next(nullptr), nullptr);
}

TEST(utf8_repair, single_cp1251_letters_anywhere_become_utf8) {
  struct row {
    const char* text;
    const char* expected;
  };
  const row rows[] = {
      {"\xC0" "bc\xC1" "d\xC2", "\xD0\x90" "bc\xD0\x91" "d\xD0\x92"},  // А first, Б, В last
      {"\xC0", "\xD0\x90"},
      {"abc", "abc"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},       // already UTF-8
      // UTF-8 "Мир " followed by the same word in Windows-1251.
      {"\xD0\x9C\xD0\xB8\xD1\x80 \xCC\xE8\xF0", "\xD0\x9C\xD0\xB8\xD1\x80 \xD0\x9C\xD0\xB8\xD1\x80"},
      // «АББА» in Windows-1251: "А»" has the shape of an overlong two-byte sequence.
      {"\xAB\xC0\xC1\xC1\xC0\xBB", "\xC2\xAB\xD0\x90\xD0\x91\xD0\x91\xD0\x90\xC2\xBB"},
      {"\xED\xA0\x80", "\xD0\xBD\xC2\xA0\xD0\x82"},                     // н, no-break space, Ђ
  };
  for (const row& r : rows) {
    std::string result = ">";
    xq_utf8_repair(r.text, result);
    EXPECT_EQ(result, std::string(">") + r.expected) << r.text;
    EXPECT_EQ(xq_utf8_valid(result.c_str()), 1) << r.text;
  }
  std::string result = "kept";
  xq_utf8_repair(nullptr, result);
  EXPECT_EQ(result, "kept");
}
