// Information elements of the application layer: the element bytes of every monitored kind and
// command kind read and written, their log texts, the system elements and parameters of measured
// value, the type tables, and the quantising the output data set relies on. Element bytes are
// written out by hand from the element layouts (little-endian fields, quality bits in place).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "iec60870/iec_coding.h"
#include "testkit/hex.h"

namespace {

using bytes = std::vector<uint8_t>;

const double nan_v = std::numeric_limits<double>::quiet_NaN();
const double inf_v = std::numeric_limits<double>::infinity();

// Equal values, NaN counting as equal to NaN (never as equal to a number).
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b;
}

// Writes through the encoder into a buffer filled with 0xAA, checks that nothing beyond size
// bytes was touched, and gives the written bytes as hex.
template <typename Write>
std::string written(int size, Write write) {
  bytes buf(16, 0xAA);
  write(buf.data());
  for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i)
    EXPECT_EQ(buf[i], 0xAA) << "byte " << i << " written beyond the element";
  return tm_test::to_hex(buf.data(), static_cast<size_t>(size));
}

// ---- Type tables ------------------------------------------------------------------------------

TEST(iec_elements, type_identifications_kinds_tag_lengths_and_sizes) {
  struct row {
    int type;
    int monitored_kind;
    int tag_len;
    int command_kind;
  };
  const std::vector<row> rows = {
      {1, 1, 0, 0},   {2, 1, 3, 0},   {30, 1, 7, 0},  {3, 2, 0, 0},   {4, 2, 3, 0},
      {31, 2, 7, 0},  {5, 3, 0, 0},   {6, 3, 3, 0},   {32, 3, 7, 0},  {9, 4, 0, 0},
      {10, 4, 3, 0},  {34, 4, 7, 0},  {11, 5, 0, 0},  {12, 5, 3, 0},  {35, 5, 7, 0},
      {13, 6, 0, 0},  {14, 6, 3, 0},  {36, 6, 7, 0},  {15, 7, 0, 0},  {16, 7, 3, 0},
      {37, 7, 7, 0},  {45, 0, 0, 1},  {58, 0, 7, 1},  {46, 0, 0, 2},  {59, 0, 7, 2},
      {47, 0, 0, 3},  {48, 0, 0, 4},  {49, 0, 0, 5},  {50, 0, 0, 6},  {103, 0, 7, 0},
  };
  // Every type not in the table (bitstrings 7, 8, 33, commands 51 and 60..64, type 143 with
  // its own layout, ...) has no kind and no time tag.
  for (int type = 0; type < 256; ++type) {
    row expected{type, 0, 0, 0};
    for (const row& r : rows)
      if (r.type == type) expected = r;
    const uint8_t t = static_cast<uint8_t>(type);
    EXPECT_EQ(iec_monitored_kind(t), expected.monitored_kind) << "type " << type;
    EXPECT_EQ(iec_tag_length(t), expected.tag_len) << "type " << type;
    EXPECT_EQ(iec_command_kind(t), expected.command_kind) << "type " << type;
  }
  // Back from kind and tag length to the type sent.
  for (const row& r : rows) {
    if (r.monitored_kind) {
      EXPECT_EQ(iec_monitored_type(r.monitored_kind, r.tag_len), r.type) << "type " << r.type;
    }
    if (r.command_kind && r.tag_len == 0) {
      EXPECT_EQ(iec_command_type(r.command_kind, false), r.type) << "type " << r.type;
    }
  }
  EXPECT_EQ(iec_command_type(1, true), 58);
  EXPECT_EQ(iec_command_type(2, true), 59);
  // Only single and double commands have a time-tagged form here.
  for (int kind = 3; kind <= 6; ++kind) EXPECT_EQ(iec_command_type(kind, true), 44 + kind);
  for (int kind : {-1, 0, 7, 8}) {
    EXPECT_EQ(iec_command_type(kind, false), 0) << kind;
    EXPECT_EQ(iec_command_type(kind, true), 0) << kind;
  }
  for (int kind : {-1, 0, 8})
    for (int tag : {0, 3, 7}) EXPECT_EQ(iec_monitored_type(kind, tag), 0) << kind << "/" << tag;
  for (int kind = 1; kind <= 7; ++kind)
    for (int tag : {-1, 1, 2, 4, 5, 6, 8}) EXPECT_EQ(iec_monitored_type(kind, tag), 0) << kind;

  struct size_row {
    int kind;
    int element;
    int command;
  };
  const std::vector<size_row> sizes = {
      {-1, 0, 0}, {0, 0, 0}, {1, 1, 1}, {2, 1, 1}, {3, 2, 1},
      {4, 3, 3},  {5, 3, 3}, {6, 5, 5}, {7, 5, 0}, {8, 0, 0},
  };
  for (const size_row& s : sizes) {
    EXPECT_EQ(iec_element_size(s.kind), s.element) << "kind " << s.kind;
    EXPECT_EQ(iec_command_size(s.kind), s.command) << "kind " << s.kind;
  }
  for (int type = 0; type < 256; ++type) {
    const int expected = type == 110 || type == 111 ? 3 : type == 112 ? 5 : 0;
    EXPECT_EQ(iec_parameter_size(static_cast<uint8_t>(type)), expected) << "type " << type;
  }
}

// ---- Monitored information --------------------------------------------------------------------

// Received element bytes: the value and status handed over, and the bytes the same record gives
// when it is sent back (reserved bits and the transient bit are not carried).
TEST(iec_elements, monitored_elements_decode_and_encode_back) {
  struct row {
    int kind;
    const char* element;
    double value;
    uint32_t status;
    const char* sent_back;
  };
  const std::vector<row> rows = {
      // SIQ: bit 0 the state, the quality bits kept, bits 1-3 reserved.
      {1, "00", 0.0, 0x00, "00"},
      {1, "01", 1.0, 0x00, "01"},
      {1, "F1", 1.0, 0xF0, "F1"},
      {1, "0E", 0.0, 0x00, "00"},
      {1, "81", 1.0, 0x80, "81"},
      // DIQ: DPI 1 off, 2 on; 0 (intermediate) and 3 (indeterminate) flagged with 0x02.
      {2, "00", 0.0, 0x02, "00"},
      {2, "01", 0.0, 0x00, "01"},
      {2, "02", 1.0, 0x00, "02"},
      {2, "03", 1.0, 0x02, "03"},
      {2, "93", 1.0, 0x92, "93"},
      {2, "0D", 0.0, 0x00, "01"},
      // VTI 7-bit two's complement, transient bit dropped; QDS reserved bits dropped.
      {3, "7F 00", -1.0, 0x00, "7F 00"},
      {3, "BF 00", 63.0, 0x00, "3F 00"},
      {3, "40 00", -64.0, 0x00, "40 00"},
      {3, "C0 81", -64.0, 0x81, "40 81"},
      {3, "05 0E", 5.0, 0x00, "05 00"},
      {3, "3F F1", 63.0, 0xF1, "3F F1"},
      // Normalised: the raw integer, not scaled to -1..1.
      {4, "00 40 00", 16384.0, 0x00, "00 40 00"},
      {4, "FF 7F 00", 32767.0, 0x00, "FF 7F 00"},
      {4, "00 80 81", -32768.0, 0x81, "00 80 81"},
      {4, "FF FF 10", -1.0, 0x10, "FF FF 10"},
      {4, "34 12 FE", 4660.0, 0xF0, "34 12 F0"},
      {5, "18 FC 00", -1000.0, 0x00, "18 FC 00"},
      {5, "E8 03 40", 1000.0, 0x40, "E8 03 40"},
      // IEEE 754 single, little-endian.
      {6, "00 00 48 41 00", 12.5, 0x00, "00 00 48 41 00"},
      {6, "00 00 80 BF 80", -1.0, 0x80, "00 00 80 BF 80"},
      {6, "00 00 80 7F 01", inf_v, 0x01, "00 00 80 7F 01"},
      {6, "00 00 80 FF 20", -inf_v, 0x20, "00 00 80 FF 20"},
      {6, "CD CC CC 3D 0E", static_cast<double>(0.1f), 0x00, "CD CC CC 3D 00"},
      {6, "01 00 00 00 00", static_cast<double>(std::numeric_limits<float>::denorm_min()), 0x00,
       "01 00 00 00 00"},
      {6, "FF FF 7F 7F 00", static_cast<double>(FLT_MAX), 0x00, "FF FF 7F 7F 00"},
      // Integrated totals: counter, then IV, CA, CY and the sequence number.
      {7, "01 00 00 00 E5", 1.0, 0x80 | 0x01 | 0x10000 | (5u << 17), "01 00 00 00 E5"},
      {7, "FF FF FF FF 1F", -1.0, 31u << 17, "FF FF FF FF 1F"},
      {7, "00 00 00 80 20", -2147483648.0, 0x01, "00 00 00 80 20"},
      {7, "FF FF FF 7F 40", 2147483647.0, 0x10000, "FF FF FF 7F 40"},
      {7, "78 56 34 12 80", 305419896.0, 0x80, "78 56 34 12 80"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.kind) + ": " + r.element);
    const bytes element = tm_test::hex(r.element);
    ASSERT_EQ(element.size(), static_cast<size_t>(iec_element_size(r.kind)));
    muDS v;
    v.reserved = 7;
    v.time = 123456789;
    iec_decode_monitored(r.kind, element.data(), v);
    EXPECT_TRUE(same(v.value, r.value)) << v.value;
    EXPECT_EQ(v.status, r.status);
    EXPECT_EQ(v.reserved, 7u);
    EXPECT_EQ(v.time, 123456789);
    EXPECT_EQ(written(iec_element_size(r.kind),
                      [&](uint8_t* out) { iec_encode_monitored(r.kind, v, out); }),
              r.sent_back);
  }
}

// A NaN float is handed over as NaN and sent as a NaN again (its exact bits are the platform's).
TEST(iec_elements, a_nan_float_stays_nan_both_ways) {
  muDS v;
  iec_decode_monitored(6, tm_test::hex("00 00 C0 7F 80").data(), v);
  EXPECT_TRUE(std::isnan(v.value));
  EXPECT_EQ(v.status, 0x80u);
  bytes out(5, 0);
  muDS sent;
  sent.value = nan_v;
  sent.status = 0x10;
  iec_encode_monitored(6, sent, out.data());
  muDS back;
  iec_decode_monitored(6, out.data(), back);
  EXPECT_TRUE(std::isnan(back.value));
  EXPECT_EQ(out[3] & 0x7F, 0x7F);  // exponent all ones
  EXPECT_EQ(out[4], 0x10);
}

// Records of the output data set as they are sent, including values that do not fit their field:
// clamped, never wrapped, with OV where the QDS has one.
TEST(iec_elements, monitored_values_are_sent_clamped_never_wrapped) {
  struct row {
    int kind;
    double value;
    uint32_t status;
    const char* element;
  };
  const std::vector<row> rows = {
      {1, 1.0, 0x00, "01"},
      {1, 0.0, 0xFF, "F0"},
      {1, -3.5, 0x80, "81"},
      {2, 0.0, 0x00, "01"},
      {2, 1.0, 0x00, "02"},
      {2, 0.0, 0x02, "00"},
      {2, 5.0, 0x12, "13"},
      {2, 1.0, 0x81, "82"},  // OV is no DIQ bit
      {3, -1.0, 0x00, "7F 00"},
      {3, 2.7, 0x00, "02 00"},
      {3, -2.7, 0x00, "7E 00"},
      {3, 63.9, 0x00, "3F 00"},
      {3, -64.9, 0x00, "40 00"},
      {3, 64.0, 0x00, "3F 01"},
      {3, -65.0, 0x80, "40 81"},
      {3, 1000.0, 0x00, "3F 01"},
      {3, nan_v, 0x10, "00 11"},
      {3, inf_v, 0x00, "3F 01"},
      {3, -inf_v, 0x00, "40 01"},
      {3, 5.0, 0x0E, "05 00"},
      {4, 16384.0, 0x00, "00 40 00"},
      {4, 40000.0, 0x00, "FF 7F 01"},
      {4, 65536.0, 0x00, "FF 7F 01"},
      {4, -40000.0, 0x00, "00 80 01"},
      {4, 32767.9, 0x00, "FF 7F 00"},
      {4, -32768.9, 0x00, "00 80 00"},
      {4, nan_v, 0x00, "00 00 01"},
      {4, inf_v, 0x80, "FF 7F 81"},
      {4, 1e300, 0x00, "FF 7F 01"},
      {4, -1.0, 0x40, "FF FF 40"},
      {4, -0.5, 0x00, "00 00 00"},
      {5, -1000.0, 0x00, "18 FC 00"},
      {5, 100000.0, 0x20, "FF 7F 21"},
      {5, -1e10, 0x00, "00 80 01"},
      {5, 1000.0, 0xFF, "E8 03 F1"},
      {6, 12.5, 0x00, "00 00 48 41 00"},
      {6, -1.0, 0x81, "00 00 80 BF 81"},
      {6, 0.1, 0x00, "CD CC CC 3D 00"},
      {6, static_cast<double>(FLT_MAX), 0x00, "FF FF 7F 7F 00"},
      {6, 1e39, 0x00, "00 00 80 7F 00"},
      {6, -1e300, 0x00, "00 00 80 FF 00"},
      {6, inf_v, 0x00, "00 00 80 7F 00"},
      {6, 1e-50, 0x00, "00 00 00 00 00"},
      {6, 2.0, 0xFF, "00 00 00 40 F1"},
      {7, 1.0, 0x80 | 0x01 | 0x10000 | (5u << 17), "01 00 00 00 E5"},
      {7, 123.9, 0x00, "7B 00 00 00 00"},
      {7, -123.9, 0x00, "85 FF FF FF 00"},
      {7, 3e9, 0x00, "FF FF FF 7F 00"},
      {7, -3e9, 0x00, "00 00 00 80 00"},
      {7, nan_v, 0x00, "00 00 00 00 00"},
      {7, 65536.0, 0x7E, "00 00 01 00 00"},   // quality bits other than CY and IV not carried
      {7, 0.0, 0xFFC00000u, "00 00 00 00 00"},  // nor bits above the sequence number
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.kind) + ": " + std::to_string(r.value));
    muDS v;
    v.value = r.value;
    v.status = r.status;
    EXPECT_EQ(written(iec_element_size(r.kind),
                      [&](uint8_t* out) { iec_encode_monitored(r.kind, v, out); }),
              r.element);
  }
}

TEST(iec_elements, monitored_log_texts) {
  struct row {
    int kind;
    uint32_t ioa;
    const char* element;
    const char* text;
  };
  const std::vector<row> rows = {
      {1, 100, "F1", " [100: 1 qF0"},
      {1, 1, "0E", " [1: 0 q00"},
      {2, 5, "93", " [5: 3 q90"},
      {2, 5, "02", " [5: 2 q00"},
      {2, 5, "0C", " [5: 0 q00"},
      {3, 7, "7F 81", " [7: -1 q81"},
      {3, 7, "BF 00", " [7: 63 q00"},
      {4, 1000, "00 40 00", " [1000: 16384 q00"},
      {4, 1000, "00 80 C1", " [1000: -32768 qC1"},
      {5, 16777215, "18 FC 10", " [16777215: -1000 q10"},
      {6, 3, "00 00 48 41 01", " [3: 12.5000 q01"},
      {6, 3, "CD CC CC BD 00", " [3: -0.1000 q00"},
      {7, 4, "01 00 00 00 E5", " [4: 1 qE5"},
      {7, 4, "00 00 00 80 1F", " [4: -2147483648 q1F"},
  };
  for (const row& r : rows) {
    std::string line = "<1>";
    iec_log_monitored(line, r.kind, r.ioa, tm_test::hex(r.element).data());
    EXPECT_EQ(line, std::string("<1>") + r.text) << r.kind << ": " << r.element;
  }
  std::string line = "<1>";
  iec_log_monitored(line, 8, 1, tm_test::hex("00 00 00 00 00").data());
  EXPECT_EQ(line, "<1>");
}

// ---- Commands ---------------------------------------------------------------------------------

// A command record as sent, its log text, and the record a receiver reads back from those bytes.
TEST(iec_elements, commands_encode_log_and_decode) {
  struct row {
    int kind;
    uint8_t select;
    double value;
    const char* element;
    double received;
    const char* text;
  };
  const std::vector<row> rows = {
      {1, 0, 1.0, "01", 1.0, " CMD [9: 01•••ON-EXECUTION•••"},
      {1, 1, 1.0, "81", 1.0, " CMD [9: 81•••ON-select•••"},
      {1, 0, 0.0, "00", 0.0, " CMD [9: 00•••OFF-EXECUTION•••"},
      {1, 1, -2.5, "81", 1.0, " CMD [9: 81•••ON-select•••"},
      {2, 0, 0.0, "01", 0.0, " CMD [9: 01•••OFF-EXECUTION•••"},
      {2, 1, 1.0, "82", 1.0, " CMD [9: 82•••ON-select•••"},
      {2, 0, 7.0, "02", 1.0, " CMD [9: 02•••ON-EXECUTION•••"},
      {3, 1, 0.0, "81", 0.0, " CMD step ctrl [9: 81•••bottom-select•••"},
      {3, 0, 1.0, "02", 1.0, " CMD step ctrl [9: 02•••top-EXECUTION•••"},
      {4, 0, 16384.0, "00 40 00", 16384.0, " CMD set point N [9: 16384•••EXECUTION•••"},
      {4, 1, -1.0, "FF FF 80", -1.0, " CMD set point N [9: -1•••select•••"},
      // Set points beyond the 16-bit range go out clamped (commands have no OV bit).
      {4, 0, 40000.0, "FF 7F 00", 32767.0, " CMD set point N [9: 32767•••EXECUTION•••"},
      {4, 0, -1e9, "00 80 00", -32768.0, " CMD set point N [9: -32768•••EXECUTION•••"},
      {4, 1, nan_v, "00 00 80", 0.0, " CMD set point N [9: 0•••select•••"},
      {5, 1, -1000.0, "18 FC 80", -1000.0, " CMD set point M [9: -1000•••select•••"},
      {5, 0, 12.9, "0C 00 00", 12.0, " CMD set point M [9: 12•••EXECUTION•••"},
      {5, 0, -inf_v, "00 80 00", -32768.0, " CMD set point M [9: -32768•••EXECUTION•••"},
      {6, 0, 12.5, "00 00 48 41 00", 12.5, " CMD set point F [9: 12.5•••EXECUTION•••"},
      {6, 1, -1.0, "00 00 80 BF 80", -1.0, " CMD set point F [9: -1•••select•••"},
      {6, 0, 0.1, "CD CC CC 3D 00", static_cast<double>(0.1f),
       " CMD set point F [9: 0.1•••EXECUTION•••"},
      {6, 0, 1e40, "00 00 80 7F 00", inf_v, " CMD set point F [9: inf•••EXECUTION•••"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.kind) + ": " + r.element);
    iec_cmd_item cmd;
    cmd.kind = static_cast<uint8_t>(r.kind);
    cmd.select = r.select;
    cmd.value = r.value;
    cmd.ioa = 9;
    const int size = iec_command_size(r.kind);
    EXPECT_EQ(written(size, [&](uint8_t* out) { iec_encode_command(cmd, out); }), r.element);

    const bytes element = tm_test::hex(r.element);
    ASSERT_EQ(element.size(), static_cast<size_t>(size));
    std::string line = "<45>";
    iec_log_command(line, r.kind, 9, element.data());
    EXPECT_EQ(line, std::string("<45>") + r.text);

    iec_cmd_item in;
    in.kind = static_cast<uint8_t>(r.kind);
    in.select = r.select ? 0 : 1;  // the element's S/E decides, whatever was there
    in.value = 99.0;
    iec_decode_command(element.data(), in);
    EXPECT_TRUE(same(in.value, r.received)) << in.value;
    EXPECT_EQ(in.select, r.select);
  }
}

// Received commands from other stations carry qualifier bits (QU, QL) and codes this system
// never sends; they are read by their state bits alone.
TEST(iec_elements, received_commands_with_qualifier_bits) {
  struct row {
    int kind;
    const char* element;
    double value;
    uint8_t select;
    const char* text;
  };
  const std::vector<row> rows = {
      {1, "FD", 1.0, 1, " CMD [300: FD•••ON-select•••"},
      {1, "7C", 0.0, 0, " CMD [300: 7C•••OFF-EXECUTION•••"},
      {2, "7E", 1.0, 0, " CMD [300: 7E•••ON-EXECUTION•••"},
      {2, "03", 1.0, 0, " CMD [300: 03•••ON-EXECUTION•••"},
      {2, "80", 0.0, 1, " CMD [300: 80•••OFF-select•••"},
      {3, "FD", 0.0, 1, " CMD step ctrl [300: FD•••bottom-select•••"},
      {4, "E8 03 7F", 1000.0, 0, " CMD set point N [300: 1000•••EXECUTION•••"},
      {5, "E8 03 FF", 1000.0, 1, " CMD set point M [300: 1000•••select•••"},
      {6, "00 00 20 C1 7F", -10.0, 0, " CMD set point F [300: -10•••EXECUTION•••"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.kind) + ": " + r.element);
    const bytes element = tm_test::hex(r.element);
    iec_cmd_item in;
    in.kind = static_cast<uint8_t>(r.kind);
    iec_decode_command(element.data(), in);
    EXPECT_EQ(in.value, r.value);
    EXPECT_EQ(in.select, r.select);
    std::string line;
    iec_log_command(line, r.kind, 300, element.data());
    EXPECT_EQ(line, r.text);
  }
  // A record without a command kind is left as it is; no log text for an unknown kind.
  iec_cmd_item none;
  none.value = 5.0;
  none.select = 1;
  iec_decode_command(tm_test::hex("00 00 00 00 00").data(), none);
  EXPECT_EQ(none.value, 5.0);
  EXPECT_EQ(none.select, 1);
  std::string line = "x";
  iec_log_command(line, 7, 1, tm_test::hex("00 00 00 00 00").data());
  EXPECT_EQ(line, "x");
}

// ---- System information -----------------------------------------------------------------------

TEST(iec_elements, system_information_log_texts) {
  struct row {
    int type;
    uint8_t qualifier;
    const char* text;
  };
  const std::vector<row> rows = {
      {70, 0x00, " Конец инициализации ПРИ=0(местное включение питания)"},
      {70, 0x81,
       " Конец инициализации ПРИ=1(местный ручной возврат в исходное состояние"
       "-инициализация после изменения местных параметров)"},
      {70, 0x02, " Конец инициализации ПРИ=2(удаленный возврат в исходное состояние)"},
      {70, 0xFF,
       " Конец инициализации ПРИ=127(резерв для специального применения (частный диапазон)"
       "-инициализация после изменения местных параметров)"},
      {100, 20, " Опрос станции 20(общий)"},
      {100, 36, " Опрос станции 36(опрос группы 16)"},
      {101, 0x05, "общий запрос счетчиков (считывание)"},
      {101, 0xC1, "запрос счетчика группы 1 (сброс)"},
      {101, 0x44, "запрос счетчика группы 4 (фиксация)"},
  };
  for (const row& r : rows) {
    std::string line = "<>";
    if (r.type == 70) iec_log_end_of_init(line, r.qualifier);
    if (r.type == 100) iec_log_interrogation(line, r.qualifier);
    if (r.type == 101) iec_log_counter_interrogation(line, r.qualifier);
    EXPECT_EQ(line, std::string("<>") + r.text) << r.type << "/" << int(r.qualifier);
  }
}

TEST(iec_elements, parameters_of_measured_value) {
  struct row {
    uint8_t type;
    float value;
    uint8_t qpm;
    const char* element;
    const char* text;  // logged with object address 10
  };
  const std::vector<row> rows = {
      {110, 1000.0f, 0x01, "E8 03 01", " [10: 1000 q01]"},
      {110, 0.75f, 0x41, "00 00 41", " [10: 0 q41]"},  // normalised: the raw integer
      {111, -1.9f, 0x42, "FF FF 42", " [10: -1 q42]"},
      // Thresholds beyond the 16-bit field are sent clamped, not wrapped.
      {111, 40000.0f, 0x00, "FF 7F 00", " [10: 32767 q00]"},
      {110, -1e10f, 0x00, "00 80 00", " [10: -32768 q00]"},
      {110, std::numeric_limits<float>::quiet_NaN(), 0x00, "00 00 00", " [10: 0 q00]"},
      {112, 12.5f, 0x03, "00 00 48 41 03", " [10: 12 q03]"},
      {112, -2.75f, 0x02, "00 00 30 C0 02", " [10: -2 q02]"},
      // The log's integer of a float beyond the 32-bit range is clamped.
      {112, -std::numeric_limits<float>::infinity(), 0x00, "00 00 80 FF 00",
       " [10: -2147483648 q00]"},
      {112, 1e20f, 0x01, "EC 78 AD 60 01", " [10: 2147483647 q01]"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.type) + ": " + r.element);
    EXPECT_EQ(written(iec_parameter_size(r.type),
                      [&](uint8_t* out) { iec_encode_parameter(r.type, r.value, r.qpm, out); }),
              r.element);
    std::string line = "<>";
    iec_log_parameter(line, r.type, 10, tm_test::hex(r.element).data());
    EXPECT_EQ(line, std::string("<>") + r.text);
  }
  // A NaN float received in a type 112 is logged as 0; other types write and log nothing.
  std::string line;
  iec_log_parameter(line, 112, 10, tm_test::hex("00 00 C0 7F 00").data());
  EXPECT_EQ(line, " [10: 0 q00]");
  line.clear();
  iec_log_parameter(line, 113, 10, tm_test::hex("00 00 00 00 00").data());
  EXPECT_EQ(line, "");
  EXPECT_EQ(written(0, [](uint8_t* out) { iec_encode_parameter(109, 1.0f, 1, out); }), "");
}

// ---- Quantising -------------------------------------------------------------------------------

TEST(iec_elements, quantising_gives_the_value_as_carried) {
  struct row {
    bool command;
    int kind;
    double value;
    double expected;
  };
  const std::vector<row> rows = {
      {false, 1, 0.0, 0.0},        {false, 1, -0.5, 1.0},        {false, 2, 2.0, 1.0},
      {false, 2, 0.0, 0.0},        {false, 3, -1.5, -1.0},       {false, 3, 63.99, 63.0},
      {false, 3, 64.0, 63.0},      {false, 3, -100.0, -64.0},    {false, 3, nan_v, 0.0},
      {false, 4, 16384.7, 16384.0}, {false, 4, 40000.0, 32767.0}, {false, 4, -40000.0, -32768.0},
      {false, 4, -inf_v, -32768.0}, {false, 5, nan_v, 0.0},      {false, 5, -12.9, -12.0},
      {false, 6, 0.1, static_cast<double>(0.1f)},                {false, 6, 1e39, inf_v},
      {false, 6, -1e39, -inf_v},   {false, 6, nan_v, nan_v},     {false, 6, 1e-50, 0.0},
      {false, 7, 3e9, 2147483647.0}, {false, 7, -1e300, -2147483648.0}, {false, 7, nan_v, 0.0},
      {false, 7, 123.9, 123.0},    {false, 7, -123.9, -123.0},   {false, 0, 5.5, 5.5},
      {false, 8, 40000.5, 40000.5}, {false, 0, nan_v, nan_v},
      {true, 1, 3.0, 1.0},         {true, 1, 0.0, 0.0},          {true, 2, -1.0, 1.0},
      {true, 3, 0.0, 0.0},         {true, 3, 0.1, 1.0},          {true, 4, 40000.0, 32767.0},
      {true, 4, nan_v, 0.0},       {true, 5, -1e10, -32768.0},   {true, 5, 12.9, 12.0},
      {true, 6, 0.1, static_cast<double>(0.1f)},                 {true, 6, 1e39, inf_v},
      {true, 7, 40000.5, 40000.5}, {true, 0, 1.5, 1.5},
  };
  for (const row& r : rows) {
    const double q = r.command ? iec_quantise_command(r.value, r.kind)
                               : iec_quantise_value(r.value, r.kind);
    EXPECT_TRUE(same(q, r.expected))
        << (r.command ? "command " : "value ") << r.kind << ": " << r.value << " -> " << q;
  }
}

// What the output data set keeps is exactly what a receiver reads from the sent bytes, for
// every kind and across the edges of every field.
TEST(iec_elements, quantised_values_equal_the_values_read_back) {
  const std::vector<double> values = {
      0.0,     -0.0,    0.4,     1.0,      -1.0,    2.7,     -2.7,   63.0,  63.5,  64.0,
      -64.0,   -64.5,   -65.0,   16384.0,  32767.5, 32768.0, -32768.0, -32769.0, 1e10, -1e10,
      3e9,     -3e9,    2147483647.9, 0.1, 1e39,    -1e39,   1e-50,  nan_v, inf_v, -inf_v,
  };
  for (double value : values) {
    for (int kind = 1; kind <= 7; ++kind) {
      muDS sent;
      sent.value = value;
      bytes element(5, 0);
      iec_encode_monitored(kind, sent, element.data());
      muDS back;
      iec_decode_monitored(kind, element.data(), back);
      EXPECT_TRUE(same(back.value, iec_quantise_value(value, kind)))
          << "kind " << kind << ": " << value << " read back as " << back.value;
    }
    for (int kind = 1; kind <= 6; ++kind) {
      iec_cmd_item cmd;
      cmd.kind = static_cast<uint8_t>(kind);
      cmd.value = value;
      bytes element(5, 0);
      iec_encode_command(cmd, element.data());
      iec_cmd_item back;
      back.kind = cmd.kind;
      iec_decode_command(element.data(), back);
      EXPECT_TRUE(same(back.value, iec_quantise_command(value, kind)))
          << "command kind " << kind << ": " << value << " read back as " << back.value;
    }
  }
}

}  // namespace
