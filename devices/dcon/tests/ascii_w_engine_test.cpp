// The ASCII measurement device's engine without the server: driven pass by pass as a port's
// channel thread drives it, with answers written out by hand (each check sum worked out in the
// comment beside it), a clock the test moves, a link-state recorder and a destination that
// records the readings it is handed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/dcon/xqtm_ascii.h"
#include "foundation/xq_log.h"
#include "testkit/temp_dir.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/text_tools.h"

namespace {

// Answers. The check sum is the 8-bit sum of every character before it:
// ">12.5": 3E+31+32+2E+35 = 104 -> "04".
const char* const k_answer_12_5 = ">12.504\r";
// ">13.5": 3E+31+33+2E+35 = 105 -> "05".
const char* const k_answer_13_5 = ">13.505\r";
// ">-3.25": 3E+2D+33+2E+32+35 = 133 -> "33".
const char* const k_answer_minus = ">-3.2533\r";
// ">12.0": 3E+31+32+2E+30 = FF -> "FF"; sent in lower case it must fail.
const char* const k_answer_lower = ">12.0ff\r";
const char* const k_answer_upper = ">12.0FF\r";

// The link state as the component would store it: every report recorded.
struct link_recorder : xqKIT::xqtm_OK {
  void set_ok(bool ok) override {
    calls.push_back(ok);
    state = ok;
  }
  bool is_ok() override { return state; }
  std::vector<bool> calls;
  bool state = false;
};

// One channel (number 0), and every reading the engine hands over.
struct destination : xqtm_ascii_destination {
  destination() { channels[0].reset(new xqtm_ascii_channel()); }
  xqtm_ascii_values& values() override { return channels; }
  void on_value() override { readings.push_back(channels.begin()->second->reading); }
  double reading() { return channels.begin()->second->reading; }
  xqtm_ascii_values channels;
  std::vector<double> readings;
};

struct ascii_engine : ::testing::Test {
  ascii_engine() { log.open(dir.file("port.log"), 10000000, 0); }
  ~ascii_engine() override { log.close(); }

  xqtm_ascii_params params(int kp = 1, int log_rr = 0, int mbtin = 0) {
    xqtm_ascii_params p;
    p.kp = kp;
    p.link = &link;
    p.log = &log;
    p.log_rr = log_rr;
    p.mbtin = mbtin;
    return p;
  }
  // The bytes of the pending request, then the transport's sent().
  static std::string take_request(xqtm_ascii& e) {
    const std::string out(reinterpret_cast<const char*>(e.send_buf()),
                          static_cast<size_t>(e.send_len()));
    e.sent();
    return out;
  }
  // Bytes arriving: stored at recv_buf as a transport stores them (never beyond recv_space).
  static int feed(xqtm_ascii& e, const std::string& bytes) {
    EXPECT_LE(static_cast<int>(bytes.size()), e.recv_space());
    std::memcpy(e.recv_buf(), bytes.data(), bytes.size());
    return e.process(static_cast<int>(bytes.size()));
  }
  // One whole exchange: the request goes out, then the answer (or a silent wait when empty).
  // The result of the answer's pass.
  int exchange(xqtm_ascii& e, const std::string& answer) {
    EXPECT_EQ(e.process(0), xqKIT::xq_pass_continue);
    EXPECT_EQ(take_request(e), "#0184\r");
    if (answer.empty()) return e.process(0);
    return feed(e, answer);
  }
  std::string log_text() { return tm_test::read_file(log.file_name()); }

  tm_test::test_clock clock{1700000000000, 5000000000};
  tm_test::temp_dir dir;
  xqKIT::xq_log log;
  link_recorder link;
  destination dest;
};

// The request is built once from the address's low byte: "#" + two digits + their sum + CR.
TEST_F(ascii_engine, request_of_the_address) {
  struct request_case {
    int kp;
    const char* request;
  };
  // "#01": 23+30+31 = 84; "#0A": 23+30+41 = 94; "#FF": 23+46+46 = AF.
  const request_case cases[] = {{1, "#0184\r"}, {10, "#0A94\r"}, {255, "#FFAF\r"}};
  for (const request_case& c : cases) {
    xqtm_ascii e(params(c.kp), dest);
    EXPECT_EQ(e.request(), c.request);
    EXPECT_EQ(e.process(0), xqKIT::xq_pass_continue);
    EXPECT_EQ(take_request(e), c.request);
  }
}

// A valid answer hands the reading over, brings the link up and ends the device's turn; the
// next pass sends the next request.
TEST_F(ascii_engine, valid_answer_gives_the_reading) {
  xqtm_ascii e(params(), dest);
  EXPECT_TRUE(link.calls.empty());  // creating the engine reports nothing
  EXPECT_EQ(exchange(e, k_answer_12_5), xqKIT::xq_pass_unchanged);
  EXPECT_EQ(dest.readings, std::vector<double>({12.5}));
  EXPECT_EQ(link.calls, std::vector<bool>({true}));
  EXPECT_EQ(e.failures(), 0);
  EXPECT_EQ(exchange(e, k_answer_minus), xqKIT::xq_pass_unchanged);
  EXPECT_EQ(dest.readings, std::vector<double>({12.5, -3.25}));
  EXPECT_EQ(link.calls, std::vector<bool>({true}));  // reported on the change only
}

// The number after ">" is read inside the answer, as far as it goes; no number gives 0.0.
TEST_F(ascii_engine, readings_of_answer_texts) {
  struct reading_case {
    const char* answer;
    double reading;
  };
  const reading_case cases[] = {
      {">3E\r", 0.0},        // ">": 3E
      {">abc64\r", 0.0},     // ">abc": 3E+61+62+63 = 164
      {">1e307\r", 1000.0},  // ">1e3": 3E+31+65+33 = 107
      {">+7A0\r", 7.0},      // ">+7": 3E+2B+37 = A0
      {">12.5x7C\r", 12.5},  // ">12.5x": 104+78 = 17C; the text after the number is ignored
  };
  xqtm_ascii e(params(), dest);
  for (const reading_case& c : cases) {
    SCOPED_TRACE(c.answer);
    dest.readings.clear();
    EXPECT_EQ(exchange(e, c.answer), xqKIT::xq_pass_unchanged);
    EXPECT_EQ(dest.readings, std::vector<double>({c.reading}));
  }
}

// The check-sum digits follow the number without a separator: a reader that ran on past the
// number's end would take ">12.5" + "04" for 12.504.
TEST_F(ascii_engine, the_number_ends_before_the_check_sum) {
  xqtm_ascii e(params(), dest);
  EXPECT_EQ(exchange(e, k_answer_12_5), xqKIT::xq_pass_unchanged);
  EXPECT_EQ(dest.readings, std::vector<double>({12.5}));
  // ">7": 3E+37 = 75.
  EXPECT_EQ(exchange(e, ">775\r"), xqKIT::xq_pass_unchanged);
  EXPECT_EQ(dest.readings, std::vector<double>({12.5, 7.0}));
}

// A lent receive area exactly as long as the answer: the answer that fills it to the last byte
// (whole, or in two pieces) is taken, not dropped as an area filled without CR, and nothing is
// written past the area (no end mark after the received bytes): the guard bytes after it, as
// the port's neighbouring memory, stay as they were.
TEST_F(ascii_engine, an_answer_that_fills_the_area_exactly) {
  constexpr uint8_t guard = 0xA5;
  const std::string answer = k_answer_12_5;
  const int area = static_cast<int>(answer.size());
  std::vector<uint8_t> rx(static_cast<size_t>(area) + 4, guard);
  std::vector<uint8_t> tx(16, guard);
  xqtm_ascii e(params(1, 1), dest);
  ASSERT_EQ(e.set_frame_extras(rx.data(), area, tx.data(), 6), 1);
  EXPECT_EQ(exchange(e, answer), xqKIT::xq_pass_unchanged);
  EXPECT_EQ(e.process(0), xqKIT::xq_pass_continue);
  EXPECT_EQ(take_request(e), "#0184\r");
  EXPECT_EQ(feed(e, answer.substr(0, 5)), xqKIT::xq_pass_continue);
  EXPECT_EQ(e.recv_space(), 3);
  EXPECT_EQ(feed(e, answer.substr(5)), xqKIT::xq_pass_unchanged);
  EXPECT_EQ(dest.readings, std::vector<double>({12.5, 12.5}));
  EXPECT_EQ(e.failures(), 0);
  for (size_t i = static_cast<size_t>(area); i < rx.size(); ++i) EXPECT_EQ(rx[i], guard) << i;
  for (size_t i = 6; i < tx.size(); ++i) EXPECT_EQ(tx[i], guard) << i;
  EXPECT_EQ(log_text().find("сброс буфера приема"), std::string::npos) << log_text();
}

// Check-sum digits are upper case; any other pair, or a wrong sum, fails the exchange with
// "ошибка CRC" and hands nothing over.
TEST_F(ascii_engine, checksum_failures) {
  xqtm_ascii e(params(1, 1), dest);
  ASSERT_EQ(exchange(e, k_answer_upper), xqKIT::xq_pass_unchanged);
  ASSERT_EQ(dest.readings, std::vector<double>({12.0}));
  const char* const bad[] = {k_answer_lower, ">12.505\r", ">12.5G4\r", ">12.5 4\r"};
  for (const char* answer : bad) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(exchange(e, answer), xqKIT::xq_pass_unchanged);  // link still up: one failure
    EXPECT_EQ(dest.readings.size(), 1u);
  }
  EXPECT_EQ(e.failures(), 4);
  const std::string text = log_text();
  EXPECT_EQ(tm_test::count_of(text, " | ERR | ошибка CRC"), 4u) << text;
}

// An answer in pieces: each piece without CR waits a character gap for the rest; a gap that
// ends inside the answer goes on waiting; the CR completes it.
TEST_F(ascii_engine, answers_in_pieces) {
  xqtm_ascii e(params(), dest);
  e.set_speed(9600);
  EXPECT_EQ(e.process(0), xqKIT::xq_pass_continue);
  take_request(e);
  const std::string answer = k_answer_12_5;
  for (size_t i = 0; i + 1 < answer.size(); ++i) {
    EXPECT_EQ(feed(e, answer.substr(i, 1)), xqKIT::xq_pass_continue) << i;
    EXPECT_EQ(e.timeout_ms(), 40);
    if (i == 3) {
      EXPECT_EQ(e.process(0), xqKIT::xq_pass_continue);  // a gap inside the answer
    }
  }
  EXPECT_TRUE(dest.readings.empty());
  EXPECT_EQ(feed(e, "\r"), xqKIT::xq_pass_unchanged);
  EXPECT_EQ(dest.readings, std::vector<double>({12.5}));
  // Two pieces, the second with the CR.
  EXPECT_EQ(e.process(0), xqKIT::xq_pass_continue);
  take_request(e);
  EXPECT_EQ(feed(e, ">13"), xqKIT::xq_pass_continue);
  EXPECT_EQ(feed(e, ".505\r"), xqKIT::xq_pass_unchanged);
  EXPECT_EQ(dest.readings, std::vector<double>({12.5, 13.5}));
}

// The answer wait is the request's length in character times (20 ms) plus "mbtin"; the line
// speed sets the wait to 20 ms and the character gap to 40 ms whatever it is.
TEST_F(ascii_engine, wait_times) {
  struct wait_case {
    int mbtin;
    int wait;
  };
  for (const wait_case& c : {wait_case{0, 120}, wait_case{100, 220}, wait_case{2000, 2120}}) {
    xqtm_ascii e(params(1, 0, c.mbtin), dest);
    EXPECT_EQ(e.timeout_ms(), 100);
    for (int speed : {1200, 115200}) {
      e.set_speed(speed);
      EXPECT_EQ(e.timeout_ms(), 20);
    }
    EXPECT_EQ(e.process(0), xqKIT::xq_pass_continue);
    EXPECT_EQ(take_request(e), "#0184\r");
    EXPECT_EQ(e.timeout_ms(), c.wait) << c.mbtin;
    EXPECT_EQ(feed(e, ">1"), xqKIT::xq_pass_continue);
    EXPECT_EQ(e.timeout_ms(), 40);
  }
}

// Until the first valid answer the validity stays 0, however long the device keeps silent: a
// failed turn clears the request-sent flag, so every turn sends a request of its own and no
// pass is ever taken for an answer to a request never sent.
TEST_F(ascii_engine, no_validity_before_the_first_valid_answer) {
  xqtm_ascii e(params(), dest);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(exchange(e, ""), xqKIT::xq_pass_end);
    EXPECT_FALSE(e.request_sent());
  }
  // Answers that are no valid answer do not count either.
  EXPECT_EQ(exchange(e, k_answer_lower), xqKIT::xq_pass_end);
  EXPECT_EQ(exchange(e, ">1\r"), xqKIT::xq_pass_end);  // three bytes
  EXPECT_TRUE(link.calls.empty());
  EXPECT_FALSE(e.link());
  EXPECT_EQ(exchange(e, k_answer_12_5), xqKIT::xq_pass_unchanged);
  EXPECT_EQ(link.calls, std::vector<bool>({true}));
}

// Eight requests in a row without a valid answer take the link down (the readings go to 0.0);
// the count then stays near 8 and only a valid answer brings the link back.
TEST_F(ascii_engine, eight_failures_in_a_row_take_the_link_down) {
  xqtm_ascii e(params(), dest);
  ASSERT_EQ(exchange(e, k_answer_12_5), xqKIT::xq_pass_unchanged);
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(exchange(e, ""), xqKIT::xq_pass_unchanged) << i;
    EXPECT_EQ(e.failures(), i);
  }
  EXPECT_EQ(link.calls, std::vector<bool>({true}));
  EXPECT_EQ(dest.reading(), 12.5);
  EXPECT_EQ(exchange(e, ""), xqKIT::xq_pass_end);
  EXPECT_EQ(link.calls, std::vector<bool>({true, false}));
  EXPECT_EQ(dest.reading(), 0.0);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(exchange(e, i % 2 == 0 ? "" : k_answer_lower), xqKIT::xq_pass_end);
    EXPECT_FALSE(e.request_sent());
    EXPECT_LE(e.failures(), 8);
  }
  EXPECT_EQ(link.calls, std::vector<bool>({true, false}));
  EXPECT_EQ(exchange(e, k_answer_13_5), xqKIT::xq_pass_unchanged);
  EXPECT_EQ(link.calls, std::vector<bool>({true, false, true}));
  EXPECT_EQ(e.failures(), 0);
}

// A device that answers, but never validly within the request's bound (the wait computed when
// the request went out + 2 s on the monotonic clock), cannot keep the line: past the bound the
// request counts as unanswered and the next request goes out. Only the monotonic clock moves in
// the wait; the wall clock jumps an hour ahead once (a clock correction) and then stands still,
// so a bound kept on the wall clock would either end at the jump or never.
TEST_F(ascii_engine, endless_answers_end_at_the_bound) {
  struct chatter {
    const char* name;
    std::vector<std::string> pieces;  // sent again and again
    // Waits that end without input in between (only where the area keeps bytes: a wait
    // without input over an empty area is a plain unanswered request).
    bool idle_passes;
  };
  const chatter cases[] = {
      {"not beginning with >", {"xx12.504\r"}, false},
      {"garbage", {"\x01\x02\x03\x04\xff"}, true},
      {"no CR", {">12.5"}, true},
  };
  for (const chatter& c : cases) {
    SCOPED_TRACE(c.name);
    link.calls.clear();
    xqtm_ascii e(params(1, 0, 100), dest);
    ASSERT_EQ(exchange(e, k_answer_12_5), xqKIT::xq_pass_unchanged);
    ASSERT_EQ(e.process(0), xqKIT::xq_pass_continue);
    take_request(e);  // the bound: 220 + 2000 ms from now
    int result = xqKIT::xq_pass_continue;
    int steps = 0;
    for (; steps < 1000 && result == xqKIT::xq_pass_continue; ++steps) {
      for (const std::string& p : c.pieces) {
        if (static_cast<int>(p.size()) > e.recv_space()) {
          result = e.process(0);
        } else {
          result = feed(e, p);
        }
        if (result != xqKIT::xq_pass_continue) break;
        // A wait ending without input now and then, as the transport's gap wait does.
        if (c.idle_passes && steps % 3 == 0) result = e.process(0);
        if (result != xqKIT::xq_pass_continue) break;
      }
      if (result == xqKIT::xq_pass_continue) {
        clock.advance_tick(100 * 1000000);
        if (steps == 0) clock.advance_wall_ms(3600 * 1000);
      }
    }
    EXPECT_EQ(result, xqKIT::xq_pass_unchanged);  // one failure: the link stays up
    // 22 steps of 100 ms reach 2200 ms, still within the bound; the 23rd passes it.
    EXPECT_GE(steps, 23);
    EXPECT_LE(steps, 24);
    EXPECT_FALSE(e.request_sent());
    EXPECT_EQ(e.failures(), 1);
    EXPECT_EQ(e.process(0), xqKIT::xq_pass_continue);
    EXPECT_EQ(take_request(e), "#0184\r");
    EXPECT_EQ(dest.readings.back(), 12.5);
  }
}

// An area filled without CR drops its bytes and makes room: an answer that follows is read from
// the start of the area, not appended to the dropped bytes.
TEST_F(ascii_engine, a_full_area_drops_its_bytes) {
  std::vector<uint8_t> rx(16, 0);
  std::vector<uint8_t> tx(16, 0);
  xqtm_ascii e(params(1, 1), dest);
  ASSERT_EQ(e.set_frame_extras(rx.data(), 16, tx.data(), 16), 1);
  EXPECT_EQ(e.process(0), xqKIT::xq_pass_continue);
  take_request(e);
  EXPECT_EQ(feed(e, ">123456789012345"), xqKIT::xq_pass_continue);
  EXPECT_EQ(e.recv_space(), 16);
  EXPECT_EQ(feed(e, k_answer_12_5), xqKIT::xq_pass_unchanged);
  EXPECT_EQ(dest.readings, std::vector<double>({12.5}));
  EXPECT_NE(log_text().find(" | WAR | сброс буфера приема"), std::string::npos) << log_text();
}

// Areas too small for the request or the answer are refused; the engine keeps its own.
TEST_F(ascii_engine, small_lent_areas_are_refused) {
  std::vector<uint8_t> rx(8, 0);
  std::vector<uint8_t> tx(8, 0);
  xqtm_ascii e(params(), dest);
  EXPECT_EQ(e.set_frame_extras(rx.data(), 8, tx.data(), 5), 0);
  EXPECT_EQ(e.set_frame_extras(rx.data(), 7, tx.data(), 8), 0);
  EXPECT_EQ(e.set_frame_extras(nullptr, 8, tx.data(), 8), 0);
  EXPECT_EQ(e.recv_space(), xqtm_ascii::own_area_size);
  EXPECT_EQ(exchange(e, k_answer_12_5), xqKIT::xq_pass_unchanged);
}

// An answer not beginning with ">" is dropped with "сброс буфера приема" and the wait goes on
// within the same request: the right answer after it is taken.
TEST_F(ascii_engine, a_foreign_answer_is_dropped_and_the_wait_goes_on) {
  xqtm_ascii e(params(1, 1), dest);
  EXPECT_EQ(e.process(0), xqKIT::xq_pass_continue);
  take_request(e);
  EXPECT_EQ(feed(e, "!0112\r"), xqKIT::xq_pass_continue);
  EXPECT_TRUE(e.request_sent());
  EXPECT_EQ(feed(e, k_answer_12_5), xqKIT::xq_pass_unchanged);
  EXPECT_EQ(dest.readings, std::vector<double>({12.5}));
  EXPECT_EQ(e.failures(), 0);
}

// With "log_rr" 1 the request and answer lines and the warnings go into the port's log; with 0
// nothing does.
TEST_F(ascii_engine, dump_lines) {
  {
    xqtm_ascii e(params(1, 0), dest);
    exchange(e, k_answer_lower);
    exchange(e, "!0112\r");
  }
  EXPECT_EQ(log_text(), "");
  {
    xqtm_ascii e(params(1, 1), dest);
    exchange(e, k_answer_12_5);
    exchange(e, "x\x01yz\r");
  }
  const std::string text = log_text();
  EXPECT_NE(text.find(" | MES | <== #0184\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" | MES | --> >12.504\n"), std::string::npos) << text;
  // Control bytes show as bullets.
  EXPECT_NE(text.find(" | MES | --> x\xE2\x80\xA2yz\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" | WAR | сброс буфера приема"), std::string::npos) << text;
}

// Deleting the engine reports the link down.
TEST_F(ascii_engine, deleting_the_engine_reports_the_link_down) {
  {
    xqtm_ascii e(params(), dest);
    ASSERT_EQ(exchange(e, k_answer_12_5), xqKIT::xq_pass_unchanged);
  }
  EXPECT_EQ(link.calls, std::vector<bool>({true, false}));
}

}  // namespace
