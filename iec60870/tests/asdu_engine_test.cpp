// The receive side of the application layer engine: header and address coding in every
// length combination, the monitored types with and without time tags as handed to the input
// data set, the time of received elements, the refusal of malformed ASDUs (never reading past
// the given end), the log texts, and initialisation and destruction.
//
// Frames are written by hand from the protocol standard (104: cause 2 octets, common address 2,
// object address 3) and fed through the receive area as the 104 layer would; the reception time
// is 2024-01-02 03:05:00.000 UTC.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/xq_exception.h"
#include "foundation/xq_time.h"
#include "iec60870/tests/engine_rig.h"

using namespace engine_rig;

namespace {

// The time carried by the tag bytes 2E 16 04 03 02 01 18 used throughout the tests. The first two
// bytes are milliseconds within the minute, low byte first: 0x162E = 5678, so second 5 and 678 ms.
// Then come minute 4, hour 3, day 2, month 1 and year 0x18 = 24. It lies 54.322 s before the
// reception, so it is not cut back to the reception time.
int64_t tag_time() { return xqKIT::xq_ms_build(2024, 1, 2, 3, 4, 5, 678); }

// Both roles on common address 1: values go to the input data set, commands and system ASDUs
// reach the output data set.
void both_roles(rig& r) {
  // Both tables must be filled before start(): a role without a table is dropped at
  // initialisation, and an empty call list would then prove nothing about refused ASDUs.
  r.poll(1);
  r.serve(1);
  r.params.accept_sync = 1;
}

// Multi-byte fields arrive low byte first. In the third row the cause is the single byte 03, 34 12
// gives common address 0x1234 = 4660, and 56 34 12 gives object address 0x123456. A wrong length
// for one field shifts everything after it, so the address and value checks catch it too.
TEST(asdu_engine, header_fields_are_read_in_their_configured_lengths) {
  struct row {
    uint16_t cause_len, ca_len, ioa_len;
    std::string asdu;
    uint16_t ca;
    uint32_t ioa;
    // Only the middle of the expected line. The loop puts the direction prefix in front and the
    // decoded element behind it.
    std::string header_log;
  };
  const std::vector<row> rows = {
      // 2-byte cause, 1-byte common address: cause bytes 3-4, common address byte 5.
      {2, 1, 2, "01 01 03 05 07 0A 00 01", 7, 10, "<1> SQ=0,ОБ=1,ASDU=7,ПР=3(СПОРАДИЧЕСКИ)"},
      {1, 1, 1, "01 01 14 07 2A 01", 7, 42, "<1> SQ=0,ОБ=1,ASDU=7,ПР=20(ответ на опрос станции)"},
      {1, 2, 3, "01 01 03 34 12 56 34 12 01", 0x1234, 0x123456,
       "<1> SQ=0,ОБ=1,ASDU=4660,ПР=3(СПОРАДИЧЕСКИ)"},
      // The originator in the second cause byte is not part of the cause.
      {2, 2, 3, "01 01 03 05 01 00 64 00 00 01", 1, 100, "<1> SQ=0,ОБ=1,ASDU=1,ПР=3(СПОРАДИЧЕСКИ)"},
      // Only the low 8 or 16 bits of a 1- or 2-byte object address exist.
      {2, 2, 2, "01 01 03 00 01 00 FF FF 01", 1, 0xFFFF, "<1> SQ=0,ОБ=1,ASDU=1,ПР=3(СПОРАДИЧЕСКИ)"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.asdu);
    rig r;
    r.params.cause_len = c.cause_len;
    r.params.asdu_len = c.ca_len;
    r.params.ioa_len = c.ioa_len;
    // The polled station has to match the common address of the row, which differs between rows.
    r.poll(c.ca);
    r.start().feed_asdu(c.asdu);
    // ASSERT rather than EXPECT, because the next lines index the first call. A failure leaves the
    // whole test, so later rows are not run.
    ASSERT_EQ(r.in.calls.size(), 1u);
    EXPECT_EQ(r.in.calls[0].kind, 1);
    EXPECT_EQ(r.in.calls[0].asdu, c.ca);
    ASSERT_EQ(r.in.calls[0].items.size(), 1u);
    EXPECT_EQ(r.in.calls[0].items[0].ioa, c.ioa);
    EXPECT_EQ(r.in.calls[0].items[0].value.value, 1.0);
    EXPECT_EQ(r.last_line(), " | MES | --> " + c.header_log + " [" + std::to_string(c.ioa) +
                                 ": 1 q00]");
  }
}

TEST(asdu_engine, spontaneous_time_tagged_single_point_is_handed_over_with_its_time) {
  rig r;
  r.poll(1);
  // 68 starts the frame and 15 counts the 21 bytes that follow: four control octets, then the ASDU
  // from 1E (type 30) on. Cause 03 00, common address 01 00 and object address 64 00 00 = 100
  // precede the value byte 01 and the seven-byte tag.
  r.start().feed_apdu("68 15 02 00 00 00 1E 01 03 00 01 00 64 00 00 01 2E 16 04 03 02 01 18");
  ASSERT_EQ(r.in.calls.size(), 1u);
  EXPECT_EQ(r.in.calls[0].kind, 1);
  EXPECT_EQ(r.in.calls[0].asdu, 1);
  ASSERT_EQ(r.in.calls[0].items.size(), 1u);
  const iec_value_item& v = r.in.calls[0].items[0];
  EXPECT_EQ(v.ioa, 100u);
  EXPECT_EQ(v.value.value, 1.0);
  EXPECT_EQ(v.value.status, 0u);
  EXPECT_EQ(v.value.time, tag_time());
  EXPECT_EQ(r.last_line(),
            " | MES | --> <30> SQ=0,ОБ=1,ASDU=1,ПР=3(СПОРАДИЧЕСКИ) [100: 1 q00 CP56=2024.01.02 "
            "03:04:05.678]");
}

// Types that differ only in their time tag must report the same kind: 1, 2 and 30 give kind 1,
// while 13, 14 and 36 give kind 6. Each row therefore varies the value, the quality and the tag
// for one type identifier.
TEST(asdu_engine, every_monitored_type_decodes_value_status_and_time) {
  struct row {
    std::string apdu;
    int kind;
    // Raw numbers as handed over, without scaling: the normalised value 00 40 becomes 16384, not
    // 0.5. A step position is a signed 7-bit number, so 7F is -1 and 40 is -64. In 85 the top bit
    // is the transient flag, which shows up in neither value nor status, leaving 5.
    double value;
    // Mostly the quality bits, with reserved ones masked out: quality 0E gives 0. Double point
    // states 0 and 3 add 0x02, so 43 becomes value 1 with status 0x42. For counters the sequence
    // number is shifted left by 17, the adjusted flag becomes 0x10000, carry 0x01 and invalid
    // 0x80: E5 gives 0xA0000 + 0x10000 + 0x01 + 0x80 = 0xB0081.
    uint32_t status;
    int tag;  // 0 none, 3 CP24Time2a, 7 CP56Time2a
  };
  const std::vector<row> rows = {
      {"68 0E 00 00 00 00 01 01 03 00 01 00 0A 00 00 31", 1, 1.0, 0x30, 0},
      {"68 11 00 00 00 00 02 01 03 00 01 00 0A 00 00 80 2E 16 04", 1, 0.0, 0x80, 3},
      {"68 15 00 00 00 00 1E 01 03 00 01 00 0A 00 00 01 2E 16 04 03 02 01 18", 1, 1.0, 0, 7},
      {"68 0E 00 00 00 00 03 01 03 00 01 00 0A 00 00 02", 2, 1.0, 0, 0},
      {"68 0E 00 00 00 00 03 01 03 00 01 00 0A 00 00 21", 2, 0.0, 0x20, 0},
      {"68 11 00 00 00 00 04 01 03 00 01 00 0A 00 00 43 2E 16 04", 2, 1.0, 0x42, 3},
      {"68 15 00 00 00 00 1F 01 03 00 01 00 0A 00 00 00 2E 16 04 03 02 01 18", 2, 0.0, 0x02, 7},
      {"68 0F 00 00 00 00 05 01 03 00 01 00 0A 00 00 7F 00", 3, -1.0, 0, 0},
      {"68 12 00 00 00 00 06 01 03 00 01 00 0A 00 00 85 01 2E 16 04", 3, 5.0, 0x01, 3},
      {"68 16 00 00 00 00 20 01 03 00 01 00 0A 00 00 40 80 2E 16 04 03 02 01 18", 3, -64.0, 0x80,
       7},
      {"68 10 00 00 00 00 09 01 03 00 01 00 0A 00 00 00 40 00", 4, 16384.0, 0, 0},
      {"68 13 00 00 00 00 0A 01 03 00 01 00 0A 00 00 FF FF 10 2E 16 04", 4, -1.0, 0x10, 3},
      {"68 17 00 00 00 00 22 01 03 00 01 00 0A 00 00 00 80 0E 2E 16 04 03 02 01 18", 4, -32768.0,
       0, 7},
      {"68 10 00 00 00 00 0B 01 03 00 01 00 0A 00 00 E8 03 00", 5, 1000.0, 0, 0},
      {"68 13 00 00 00 00 0C 01 03 00 01 00 0A 00 00 18 FC 00 2E 16 04", 5, -1000.0, 0, 3},
      {"68 17 00 00 00 00 23 01 03 00 01 00 0A 00 00 39 30 21 2E 16 04 03 02 01 18", 5, 12345.0,
       0x21, 7},
      {"68 12 00 00 00 00 0D 01 03 00 01 00 0A 00 00 00 00 C0 3F 00", 6, 1.5, 0, 0},
      {"68 15 00 00 00 00 0E 01 03 00 01 00 0A 00 00 00 00 10 C0 40 2E 16 04", 6, -2.25, 0x40, 3},
      {"68 19 00 00 00 00 24 01 03 00 01 00 0A 00 00 00 00 C8 42 00 2E 16 04 03 02 01 18", 6,
       100.0, 0, 7},
      {"68 12 00 00 00 00 0F 01 03 00 01 00 0A 00 00 40 E2 01 00 E5", 7, 123456.0, 0xB0081, 0},
      {"68 15 00 00 00 00 10 01 03 00 01 00 0A 00 00 FF FF FF FF 03 2E 16 04", 7, -1.0, 0x60000,
       3},
      {"68 19 00 00 00 00 25 01 03 00 01 00 0A 00 00 07 00 00 00 20 2E 16 04 03 02 01 18", 7, 7.0,
       0x01, 7},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.apdu);
    rig r;
    r.poll(1);
    r.start().feed_apdu(c.apdu);
    ASSERT_EQ(r.in.calls.size(), 1u);
    EXPECT_EQ(r.in.calls[0].kind, c.kind);
    ASSERT_EQ(r.in.calls[0].items.size(), 1u);
    const iec_value_item& v = r.in.calls[0].items[0];
    EXPECT_EQ(v.ioa, 10u);
    EXPECT_EQ(v.value.value, c.value);
    EXPECT_EQ(v.value.status, c.status);
    // An element without a tag takes the reception time. A CP24 tag holds only minutes and
    // milliseconds, so the hour and date are completed from the reception, and both tag forms lead
    // to the same instant.
    EXPECT_EQ(v.value.time, c.tag != 0 ? tag_time() : start_wall());
    const std::string tail = c.tag == 3   ? " CP24=04:05.678]"
                             : c.tag == 7 ? " CP56=2024.01.02 03:04:05.678]"
                                          : "]";
    const std::string line = r.last_line();
    // Guards the subtraction below: with a line shorter than the tail the unsigned difference
    // would wrap, and substr would throw instead of reporting a readable failure.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  }
}

// An ignored tag must still be stepped over. If its seven bytes were not skipped, the second
// element would start inside the first tag and its address 101, value and status would come out
// wrong, which is why each frame carries two elements.
TEST(asdu_engine, ignored_time_tags_give_the_reception_time_and_the_next_element_still_decodes) {
  // Two elements each: ON at 03:04:05.678 and OFF at 03:04:59.000; floats 1.5 and -2.25 (NT).
  const std::string points =
      "68 20 00 00 00 00 1E 02 03 00 01 00 64 00 00 01 2E 16 04 03 02 01 18 65 00 00 00 78 E6 04 "
      "03 02 01 18";
  // The same two points sent by common address 2, which has no entry in the poll table. Its values
  // are still expected in the input data set.
  const std::string points_ca2 =
      "68 20 00 00 00 00 1E 02 03 00 02 00 64 00 00 01 2E 16 04 03 02 01 18 65 00 00 00 78 E6 04 "
      "03 02 01 18";
  const std::string floats =
      "68 28 00 00 00 00 24 02 03 00 01 00 64 00 00 00 00 C0 3F 00 2E 16 04 03 02 01 18 65 00 00 "
      "00 00 10 C0 40 78 E6 04 03 02 01 18";
  struct row {
    std::string apdu;
    // The bits select by kind of value: bit 0 covers the points and bit 1 the floats. Mask 2
    // therefore leaves the tags of the points in force, and mask 1 those of the floats.
    uint8_t mask;  // of the station with common address 1
    bool reception;
    double first, second;
    uint32_t second_status;
  };
  const std::vector<row> rows = {
      {points, 0, false, 1.0, 0.0, 0},        {points, 1, true, 1.0, 0.0, 0},
      {points, 2, false, 1.0, 0.0, 0},        {points, 3, true, 1.0, 0.0, 0},
      {floats, 1, false, 1.5, -2.25, 0x40},   {floats, 2, true, 1.5, -2.25, 0x40},
      // A station that is not polled never has its tags ignored.
      {points_ca2, 3, false, 1.0, 0.0, 0},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.apdu + " mask " + std::to_string(c.mask));
    rig r;
    // poll() gives access to the station entry it adds, so the mask applies to that station and
    // not to the engine as a whole.
    r.poll(1).ignore_time = c.mask;
    r.start().feed_apdu(c.apdu);
    ASSERT_EQ(r.in.calls.size(), 1u);
    const std::vector<iec_value_item>& items = r.in.calls[0].items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].ioa, 100u);
    EXPECT_EQ(items[1].ioa, 101u);
    EXPECT_EQ(items[0].value.value, c.first);
    EXPECT_EQ(items[1].value.value, c.second);
    EXPECT_EQ(items[1].value.status, c.second_status);
    EXPECT_EQ(items[0].value.time, c.reception ? start_wall() : tag_time());
    EXPECT_EQ(items[1].value.time,
              c.reception ? start_wall() : xqKIT::xq_ms_build(2024, 1, 2, 3, 4, 59, 0));
  }
}

// A later tag is cut back to the reception time, an earlier one is kept to the millisecond. 10 27
// is 10000 ms, which with minute 5 makes 03:05:10 and is replaced by 03:05:00. 5F EA is 59999 ms
// in minute 4 and stays 03:04:59.999. The CP24 minute 0x19 = 25 is read as 03:25 and cut back, not
// moved to 02:25.
TEST(asdu_engine, a_time_tag_is_never_later_than_the_reception) {
  struct row {
    std::string apdu;
    int64_t expected;
  };
  const std::vector<row> rows = {
      // 10 s in the future.
      {"68 15 00 00 00 00 1E 01 03 00 01 00 64 00 00 01 10 27 05 03 02 01 18", start_wall()},
      // 1 ms before the reception.
      {"68 15 00 00 00 00 1E 01 03 00 01 00 64 00 00 01 5F EA 04 03 02 01 18", start_wall() - 1},
      // A CP24 tag 20 minutes ahead stays in the hour, hence in the future.
      {"68 11 00 00 00 00 02 01 03 00 01 00 64 00 00 01 00 00 19", start_wall()},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.apdu);
    rig r;
    r.poll(1);
    r.start().feed_apdu(c.apdu);
    ASSERT_EQ(r.in.calls.size(), 1u);
    ASSERT_EQ(r.in.calls[0].items.size(), 1u);
    EXPECT_EQ(r.in.calls[0].items[0].value.time, c.expected);
  }
}

TEST(asdu_engine, a_count_mismatch_writes_the_line_then_the_error_and_hands_nothing_over) {
  rig r;
  r.poll(1);
  // Announces two objects but carries one: of the 10 bytes, 6 are header and 4 are one address
  // with its value. The whole ASDU is refused, including the complete first object.
  r.start().feed_asdu("01 02 03 00 01 00 0A 00 00 01");
  EXPECT_TRUE(r.in.calls.empty());
  const std::vector<std::string> lines = r.lines();
  // Earlier lines such as INIT may stand before these two, so the checks count from the end of the
  // log.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], " | MES | --> <1> SQ=0,ОБ=2,ASDU=1,ПР=3(СПОРАДИЧЕСКИ)");
  EXPECT_EQ(lines.back(),
            " | ERR | неверное количество объектов информации 1 (ожидается 2), проверьте длины: "
            "адрес ASDU, причины передачи, адреса объекта");
}

// Every malformed ASDU is dropped with an error line. Each one lies in the receive area followed
// by the bytes that would complete it: an engine that read past the given end would decode it.
TEST(asdu_engine, malformed_asdus_are_refused_without_reading_past_their_end) {
  // The first number is how many whole objects fit into the received bytes, the second is the
  // count announced in the header.
  const std::string count_text =
      "неверное количество объектов информации %d (ожидается %d), проверьте длины: адрес ASDU, "
      "причины передачи, адреса объекта";
  // The first number is the received length, the second the minimum. The minimum follows the
  // configured lengths: type, count, cause and common address make 2 + 2 + 2 = 6, or 4 with
  // one-byte fields. Type 143 also needs a 3-byte object address and a 7-byte tag, hence 16.
  const std::string short_text =
      "неверная длина ASDU %d (нужно не меньше %d), проверьте длины: адрес ASDU, причины "
      "передачи, адреса объекта";
  struct row {
    const char* what;
    uint16_t cause_len, ca_len;
    // The tail is placed in the receive area but lies outside the length passed to the engine.
    std::string asdu, tail;
    // Points to one of the two format strings above; a and b are its arguments in order.
    const std::string* text;
    int a, b;
  };
  const std::vector<row> rows = {
      {"objects run past the end", 2, 2, "01 02 03 00 01 00 0A 00 00 01", "0B 00 00 01",
       &count_text, 1, 2},
      {"SQ=1 values run past the end", 2, 2,
       "0D 83 03 00 01 00 0A 00 00 00 00 C0 3F 00 00 00 C0 3F 00", "00 00 C0 3F 00", &count_text,
       2, 3},
      {"SQ=1 first address cut", 2, 2, "01 81 03 00 01 00 0A 00", "00 01", &count_text, 0, 1},
      {"command without its element", 2, 2, "2D 01 06 00 01 00 D0 07 00", "81", &count_text, 0,
       1},
      {"clock synchronisation with a cut time", 2, 2, "67 01 06 00 01 00 00 00 00 2E 16 04",
       "03 02 01 18", &count_text, 0, 1},
      {"interrogation announcing two objects", 2, 2, "64 02 06 00 01 00 00 00 00 14",
       "00 00 00 14", &count_text, 1, 2},
      {"type 143 shorter than address and time tag", 2, 2, "8F 01 03 00 01 00 0A 00 00 01 00 00",
       "00 2E 16 04 03 02 01 18", &short_text, 12, 16},
      {"header cut", 2, 2, "01 01 03 00 01", "00 0A 00 00 01", &short_text, 5, 6},
      {"header cut, 1-byte fields", 1, 1, "01 01 03", "01 0A 00 00 01", &short_text, 3, 4},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    rig r;
    r.params.cause_len = c.cause_len;
    r.params.asdu_len = c.ca_len;
    both_roles(r);
    test_engine& e = r.start();
    const std::vector<uint8_t> asdu = tm_test::hex(c.asdu);
    std::vector<uint8_t> area = asdu;
    for (uint8_t b : tm_test::hex(c.tail)) area.push_back(b);
    // The last argument is the index of the last valid byte, not a length, so it is taken from the
    // ASDU alone and not from the longer area.
    e.feed(area, 0, static_cast<int>(asdu.size()) - 1);
    // All three destinations are checked, because the rows mix monitored values, a command, a
    // clock synchronisation and an interrogation.
    EXPECT_TRUE(r.in.calls.empty());
    EXPECT_TRUE(r.out.command_calls.empty());
    EXPECT_TRUE(r.out.clock_calls.empty());
    char text[512];
    std::snprintf(text, sizeof text, c.text->c_str(), c.a, c.b);
    EXPECT_EQ(r.last_line(), std::string(" | ERR | ") + text);
    // Nothing was queued for an answer: only the end of initialisation goes out.
    EXPECT_EQ(e.drain(6).size(), 1u);
  }
}

// Every cut of a valid ASDU is refused as a whole, while the rest of that ASDU still lies behind
// the cut in the receive area.
TEST(asdu_engine, every_cut_of_a_valid_asdu_is_refused_and_hands_nothing_over) {
  // Monitored values with and without SQ=1, followed by commands and system ASDUs. Each entry is
  // complete as written, so shortening it is the only cause of the refusal.
  const std::vector<std::string> asdus = {
      "1E 02 03 00 01 00 64 00 00 01 2E 16 04 03 02 01 18 65 00 00 00 78 E6 04 03 02 01 18",
      "0D 83 03 00 01 00 0A 00 00 00 00 C0 3F 00 00 00 C0 3F 00 00 00 C0 3F 00",
      "0F 01 03 00 01 00 0A 00 00 40 E2 01 00 E5",
      "2D 01 06 00 01 00 D0 07 00 01",
      "3A 01 06 00 01 00 D0 07 00 01 2E 16 04 03 02 01 18",
      "32 01 06 00 01 00 D0 07 00 00 00 C0 3F 00",
      "64 01 06 00 01 00 00 00 00 14",
      "65 01 06 00 01 00 00 00 00 05",
      "67 01 06 00 01 00 00 00 00 2E 16 04 03 02 01 18",
      "70 01 06 00 01 00 89 13 00 00 00 20 40 01",
  };
  for (const std::string& text : asdus) {
    const std::vector<uint8_t> asdu = tm_test::hex(text);
    // Runs from 0 to one byte short of the full length, so the complete ASDU is never fed.
    for (size_t cut = 0; cut < asdu.size(); ++cut) {
      SCOPED_TRACE(text + " cut to " + std::to_string(cut));
      rig r;
      both_roles(r);
      // A new engine for each cut, so that neither log lines nor queued answers from the previous
      // cut can satisfy the checks.
      test_engine& e = r.start();
      // The full byte string is passed and only the end index moves. For cut 0 the last index is
      // -1, an empty ASDU, which must also end in an error line and not in a read.
      e.feed(asdu, 0, static_cast<int>(cut) - 1);
      EXPECT_TRUE(r.in.calls.empty());
      EXPECT_TRUE(r.out.command_calls.empty());
      EXPECT_TRUE(r.out.clock_calls.empty());
      // Only the prefix is compared, since the error text and its numbers change with the position
      // of the cut.
      EXPECT_EQ(r.last_line().substr(0, 9), " | ERR | ");
      EXPECT_EQ(e.drain(6).size(), 1u);  // the end of initialisation alone
    }
  }
}

TEST(asdu_engine, an_asdu_ending_beyond_the_receive_area_throws) {
  rig r;
  r.poll(1);
  test_engine& e = r.start();
  try {
    // The area holds 300 bytes, so 299 is the last valid index and 300 the first one outside. The
    // check has to come before any decoding.
    e.process_asdu(0, 300);
    ADD_FAILURE() << "no exception";
  } catch (const xqKIT::xq_exception& x) {
    EXPECT_EQ(std::string(x.what()), "переполнение буфера _CON ( [last=300] > [szCON=300]");
  }
  // The last byte of the area is still inside: an ASDU ending there is decoded.
  std::vector<uint8_t> area(300, 0);
  const std::vector<uint8_t> asdu = tm_test::hex("01 01 03 00 01 00 0A 00 00 01");
  // The ten bytes fill positions 290 to 299, which also shows that decoding may start in the
  // middle of the area. The same engine is used again, so the exception above must leave it able
  // to work.
  for (size_t i = 0; i < asdu.size(); ++i) area[290 + i] = asdu[i];
  e.feed(area, 290, 299);
  EXPECT_EQ(r.in.calls.size(), 1u);
}

// Such an ASDU is well formed, so it gets a message line and not an error line. The header is
// still decoded for the log, but no elements are listed.
TEST(asdu_engine, types_not_handled_are_logged_not_supported_and_give_no_values) {
  const std::vector<std::string> rows = {
      // Bitstring of 32 bits with CP56Time2a (33) and without (7).
      "68 19 00 00 00 00 21 01 03 00 01 00 0A 00 00 01 00 00 00 00 2E 16 04 03 02 01 18",
      "68 12 00 00 00 00 07 01 03 00 01 00 0A 00 00 01 00 00 00 00",
  };
  for (const std::string& apdu : rows) {
    SCOPED_TRACE(apdu);
    rig r;
    r.poll(1);
    r.start().feed_apdu(apdu);
    EXPECT_TRUE(r.in.calls.empty());
    // The type identifier is byte 6 of the frame, after the start byte, the length byte and the
    // four control octets.
    const int type = tm_test::hex(apdu)[6];
    EXPECT_EQ(r.last_line(), " | MES | --> <" + std::to_string(type) +
                                 "> SQ=0,ОБ=1,ASDU=1,ПР=3(СПОРАДИЧЕСКИ) NOT SUPPORT");
  }
}

// The cause is the low six bits of its byte. 47 is 0x40 + 7: the negative bit adds its text
// directly behind that of cause 7. In the count byte 82 the top bit is SQ and the rest the number
// of objects, here 2.
TEST(asdu_engine, header_log_shows_cause_texts_negative_confirmations_and_sequences) {
  struct row {
    std::string apdu;
    std::string line;
  };
  const std::vector<row> rows = {
      {"68 0E 00 00 00 00 01 01 32 00 01 00 0A 00 00 01",
       "<1> SQ=0,ОБ=1,ASDU=1,ПР=50(частный диапазон) [10: 1 q00]"},
      {"68 0E 00 00 00 00 64 01 47 00 01 00 00 00 00 14",
       "<100> SQ=0,ОБ=1,ASDU=1,ПР=7(подтверждение активации)отрицательное подтверждение Опрос "
       "станции 20(общий)"},
      {"68 0F 00 00 00 00 01 82 14 00 01 00 0A 00 00 01 00",
       "<1> SQ=1,ОБ=2,ASDU=1,ПР=20(ответ на опрос станции) [10: 1 q00] [11: 0 q00]"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.apdu);
    rig r;
    r.poll(1);
    r.start().feed_apdu(c.apdu);
    EXPECT_EQ(r.last_line(), " | MES | --> " + c.line);
  }
}

// With SQ=1 only the first object address is transmitted; the engine derives the others by adding
// one per element, so 10 is followed by 11.
TEST(asdu_engine, a_sequence_of_points_gets_consecutive_addresses) {
  rig r;
  r.poll(1);
  r.start().feed_apdu("68 0F 00 00 00 00 01 82 14 00 01 00 0A 00 00 01 00");
  ASSERT_EQ(r.in.calls.size(), 1u);
  const std::vector<iec_value_item>& items = r.in.calls[0].items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].ioa, 10u);
  EXPECT_EQ(items[0].value.value, 1.0);
  EXPECT_EQ(items[1].ioa, 11u);
  EXPECT_EQ(items[1].value.value, 0.0);
}

// Unlike the other tagged types, a single tag closes the ASDU. The engine has to take the last
// seven bytes as the tag first and divide what lies between the object address and the tag into
// three-byte elements: 12 bytes give four, and 13 also give four.
TEST(asdu_engine, type_143_values_share_the_time_tag_at_the_end) {
  // 84 means SQ=1 with four elements, starting at object address 10. Each is a signed 16-bit
  // value, low byte first, and a quality byte: 00 80 81 is -32768 with status 0x81. The trailing
  // space keeps the appended tag a separate byte.
  const std::string values = "8F 84 03 00 01 00 0A 00 00 01 00 00 02 00 10 FF 7F 00 00 80 81 ";
  struct row {
    // In the first row hour 1 and day 5 disagree with the expected time on purpose: with year byte
    // 0 they must be disregarded, and the result is 03:04:05.678 on day 2.
    std::string tag;  // with any bytes between the last value and the tag
    int64_t time;
    std::string log_tail;
  };
  const std::vector<row> rows = {
      // Year byte 0: only milliseconds and minute count, completed from the reception time.
      {"2E 16 04 01 05 01 00", tag_time(), " CP24->CP56=2024.01.02 03:04:05.678"},
      {"2E 16 04 01 02 01 18", xqKIT::xq_ms_build(2024, 1, 2, 1, 4, 5, 678),
       " CP56=2024.01.02 01:04:05.678"},
      // A stray byte is no element: only whole elements before the tag are values.
      {"05 2E 16 04 01 02 01 18", xqKIT::xq_ms_build(2024, 1, 2, 1, 4, 5, 678),
       " CP56=2024.01.02 01:04:05.678"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.tag);
    rig r;
    r.poll(1);
    r.start().feed_asdu(values + c.tag);
    ASSERT_EQ(r.in.calls.size(), 1u);
    EXPECT_EQ(r.in.calls[0].kind, 4);
    const std::vector<iec_value_item>& items = r.in.calls[0].items;
    ASSERT_EQ(items.size(), 4u);
    const double value[4] = {1.0, 2.0, 32767.0, -32768.0};
    const uint32_t status[4] = {0, 0x10, 0, 0x81};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(items[i].ioa, 10u + i);
      EXPECT_EQ(items[i].value.value, value[i]);
      EXPECT_EQ(items[i].value.status, status[i]);
      // Every element receives the shared time, not only the last one before the tag.
      EXPECT_EQ(items[i].value.time, c.time);
    }
    EXPECT_EQ(r.last_line(),
              " | MES | --> <143> SQ=1,ОБ=4,ASDU=1,ПР=3(СПОРАДИЧЕСКИ) [10: 1 q00] [11: 2 q10] "
              "[12: 32767 q00] [13: -32768 q81]" +
                  c.log_tail);
  }
}

TEST(asdu_engine, initialisation_logs_init_and_drops_roles_without_a_table) {
  rig r;
  // The data sets are attached by hand, without poll() or serve(), so both roles have a data set
  // but no table of stations.
  r.params.in = &r.in;
  r.params.out = &r.out;
  r.params.client = "centre";
  test_engine& e = r.start();
  EXPECT_EQ(r.lines(), std::vector<std::string>{" | MES | INIT"});
  // Both data sets are given back during initialisation already, before the engine is destroyed.
  EXPECT_EQ(r.in.releases, 1);
  EXPECT_EQ(r.out.leaves, 1);
  EXPECT_EQ(r.out.last_client, "centre");
  // Neither role is played: no poll, no end of initialisation, no spontaneous request.
  EXPECT_TRUE(e.drain(5).empty());
  EXPECT_EQ(r.in.asks, 0);
  EXPECT_EQ(r.out.spontaneous_calls, 0);
  r.engine.reset();
  // The counters stay at 1 after destruction: a data set given up at initialisation must not be
  // released or left a second time.
  EXPECT_EQ(r.in.releases, 1);
  EXPECT_EQ(r.out.leaves, 1);
}

TEST(asdu_engine, destruction_releases_the_input_and_leaves_the_output_data_set) {
  rig r;
  r.poll(1);
  r.serve(1);
  r.start();
  // While both roles are in use nothing may be released, so the counts of 1 below come from the
  // destruction alone.
  EXPECT_EQ(r.in.releases, 0);
  EXPECT_EQ(r.out.leaves, 0);
  r.engine.reset();
  EXPECT_EQ(r.in.releases, 1);
  EXPECT_EQ(r.out.leaves, 1);
  EXPECT_EQ(r.out.last_client, "centre");
}

// The end of initialisation must go out once per initialisation. The second drain expects exactly
// the same bytes, so a sequence that carried on from its earlier state would fail here.
TEST(asdu_engine, a_new_initialisation_starts_the_station_sequence_again) {
  rig r;
  r.serve(1);
  test_engine& e = r.start();
  // Type 0x46 = 70, end of initialisation, with cause 4, common address 1 and object address 0.
  const std::string eoi = "68 0E 00 00 00 00 46 01 04 00 01 00 00 00 00 00";
  EXPECT_EQ(e.drain(3), std::vector<std::string>{eoi});
  e.init();
  EXPECT_EQ(r.last_line(), " | MES | INIT");
  EXPECT_EQ(e.drain(3), std::vector<std::string>{eoi});
}

TEST(asdu_engine, parser_operations_of_the_base) {
  rig r;
  r.poll(1);
  test_engine& e = r.start();
  EXPECT_EQ(e.recv_space(), 300);
  // With 120 of the 300 bytes filled, 180 remain, and the next received byte belongs at offset
  // 120.
  e.set_recv_fill(120);
  EXPECT_EQ(e.recv_space(), 180);
  EXPECT_EQ(e.recv_buf(), e.recv_area() + 120);
  EXPECT_EQ(e.send_len(), 0);
  EXPECT_EQ(e.dump_log(), &r.log);
  EXPECT_EQ(e.name(), "");
  EXPECT_EQ(e.timeout_ms(), 1);
  struct row {
    int speed;
    int delay;
  };
  // 12000 * (15 + 2 + 2 + 3) / speed, whole milliseconds; no speed keeps the last delay.
  for (const row& c : std::vector<row>{{9600, 27}, {1200, 220}, {0, 220}, {115200, 2}}) {
    // All rows share one engine and their order matters: speed 0 must leave the 220 ms computed
    // for 1200 just before. The division drops the fraction: 264000 / 9600 = 27.5 gives 27, and
    // 264000 / 115200 = 2.29 gives 2.
    e.set_speed(c.speed);
    EXPECT_EQ(e.transmission_delay_ms(), c.delay) << c.speed;
  }
}

}  // namespace
