// "iec101" and "iec103" stations on a real "port" over a serial channel ("canalSerial") on a
// socat pseudo-terminal pair. The test plays the other station on the far end of the pair:
// it reads what our station sends and writes the answers, frame by frame, with bounded waits.
//
// Every frame here is written out by hand from the FT1.2 rules (fixed frame 10 C A CS 16,
// variable frame 68 L L 68 C A ASDU CS 16, checksum = 8-bit sum from C to the last user byte)
// with link address 1 in one octet unless a case says otherwise, common address and cause one
// octet, object address two octets. Each exchange is also handed to tshark's reading.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testkit/channel_fixture.h"
#include "channels/tm_com.h"
#include "iec60870/tests/engine_rig.h"
#include "iec60870/tm_iec101.h"
#include "iec60870/tm_iec103.h"
#include "testkit/hex.h"
#include "testkit/test_tools.h"
#include "testkit/text_tools.h"
#include "testkit/wait.h"
#include "testkit/wire_check.h"

using namespace tm_test;

namespace {

// Link control frames of station 1 (one-octet link address).
const char k_status[] = "10 49 01 4A 16";     // request status of link
const char k_status_ok[] = "10 0B 01 0C 16";  // status of link
const char k_reset[] = "10 40 01 41 16";      // reset of remote link
const char k_ack[] = "10 00 01 01 16";        // ACK
const char k_no_data[] = "10 09 01 0A 16";    // NACK: requested data not available
const char k_no_data_acd[] = "10 29 01 2A 16";  // the same with ACD: class 1 data waiting
// Class requests: FCV with FCB 1 and FCB 0.
const char k_class2_fcb1[] = "10 7B 01 7C 16";
const char k_class2_fcb0[] = "10 5B 01 5C 16";
const char k_class1_fcb1[] = "10 7A 01 7B 16";
const char k_class1_fcb0[] = "10 5A 01 5B 16";
// Measured value, scaled (type 11), spontaneous, common address 1, object 100, value 0x1234,
// as user data FC 8 of the polled station.
const char k_scaled_answer[] = "68 0B 0B 68 08 01 0B 01 03 01 64 00 34 12 00 C3 16";
// End of initialisation of common address 1 as user data FC 8.
const char k_eoi_answer[] = "68 09 09 68 08 01 46 01 04 01 00 00 00 55 16";
// Single command on, object 5, execute, as user data with confirmation (FC 3), FCB 1.
const char k_command_fcb1[] = "68 09 09 68 73 01 2D 01 06 01 05 00 01 AF 16";
// Its activation confirmation (cause 7) as user data FC 8.
const char k_command_con[] = "68 09 09 68 08 01 2D 01 07 01 05 00 01 45 16";

struct serial_station : channel_fixture {
  void SetUp() override { ASSERT_EQ(pty.start(inst.dir.path()), ""); }
  void TearDown() override {
    finish();  // the engines end before the data set doubles of this fixture go
    pty.stop();
  }

  // A port (kpsz and more attributes) with a serial line on the pseudo-terminal at the speed
  // and parity given, and a station of type T on it (with its log as text).
  template <class T>
  T* station_on_line(const attr_list& port_attrs, const attr_list& line_attrs,
                     const attr_list& station_attrs) {
    // Every round of a table gets names (and so a log) of its own.
    const std::string n = std::to_string(++round);
    name = "st" + n;
    port = make_port(port_attrs, "vp" + n);
    add_sig("vs" + n);
    attr_list line = {{"var_ok", "vs" + n}, {"cfn", inst.dir.file("a")}, {"cbit", "8"}};
    line.insert(line.end(), line_attrs.begin(), line_attrs.end());
    make<tm_com>(port, line);
    add_sig(name);
    attr_list all = {{"var_ok", name},     {"asdu_numlen", "1"}, {"asdu_prlen", "1"},
                     {"asdu_addrlen", "2"}, {"kp", "1"},          {"log", "1"},
                     {"log_sz", "1000"},    {"log_d", "2"},       {"log_c", "2"},
                     {"log_r", "2"}};
    for (const auto& kv : station_attrs) {
      bool replaced = false;
      for (auto& have : all) {
        if (have.first == kv.first) {
          have.second = kv.second;
          replaced = true;
        }
      }
      if (!replaced) all.push_back(kv);
    }
    return make<T>(port, all);
  }
  // The polled station's data set: common address 1 without interrogations of its own and
  // without clock synchronisation.
  void poll_with(tm_iec* s) {
    s->attach_in(&in);
    xqtm_ASDU_par::in_asdu& st = s->as_iec_params()->in_asdus[1];
    st.gi_period = -2;
    st.ci_period = -2;
    s->as_iec_params()->sync_period = 0;
  }
  // The served data set: common address 1 (end of initialisation pending).
  void serve_with(tm_iec* s) {
    s->attach_out(&out);
    s->as_iec_params()->out_asdus[1];
  }
  void run() {
    ASSERT_EQ(check_error(), "");
    start_all();
  }

  // The far station writes a frame (hex); to_port: the frame goes to the controlled station
  // (the far end is the primary) or from it (the far end answers our primary).
  void send(const std::string& frame_hex, bool to_port) {
    const std::vector<uint8_t> b = hex(frame_hex);
    ASSERT_TRUE(pty.write_all(b));
    wire.push_back({to_port, b});
  }
  // What the station under test sends next, as many bytes as the expected frame has (within
  // a generous bound), compared with it; to_port as for send.
  void expect(const std::string& frame_hex, bool to_port) {
    const std::vector<uint8_t> bytes = pty.read_at_most(hex(frame_hex).size(), 10000);
    EXPECT_EQ(to_hex(bytes), frame_hex);
    wire.push_back({to_port, bytes});
  }
  // Drops whatever the far end holds now.
  void drain() {
    uint8_t buf[256];
    while (::read(pty.peer(), buf, sizeof buf) > 0) {
    }
  }
  // tshark's reading of the whole conversation: one line per frame, none with a fault, each
  // (when kind is set) read as a frame of the primary or of the secondary as its PRM says.
  // Returns the lines (none without tshark).
  std::vector<std::string> expect_tshark_reads(const std::string& dissector, bool kind = true) {
    if (!tshark_available()) return {};
    const std::vector<std::string> lines = tshark_lines(wire, dissector);
    EXPECT_EQ(lines.size(), wire.size());
    if (lines.size() != wire.size()) return lines;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_FALSE(tshark_fault(lines[i])) << i << ": " << lines[i];
      if (kind && wire[i].data.size() > 1) {
        // The primary's frames carry PRM, the secondary's do not.
        const bool prm = (wire[i].data[wire[i].data[0] == 0x10 ? 1 : 4] & 0x40) != 0;
        EXPECT_NE(lines[i].find(prm ? "Pri->Sec" : "Sec->Pri"), std::string::npos)
            << i << ": " << lines[i];
      }
    }
    return lines;
  }
  // How many of the lines hold all the parts.
  static size_t lines_with(const std::vector<std::string>& lines,
                           const std::vector<std::string>& parts) {
    size_t n = 0;
    for (const std::string& l : lines) {
      bool all = true;
      for (const std::string& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) ++n;
    }
    return n;
  }
  std::string station_log() { return log_text(name); }
  size_t count(const std::string& part) { return count_of(station_log(), part); }

  pty_pair pty;
  tm_port* port = nullptr;
  int round = 0;
  std::string name;  // of the station's validity signal and log
  std::vector<wire_frame> wire;
  engine_rig::fake_in in;
  engine_rig::fake_out out;
};

}  // namespace

// The speed and parity configured on the line are those of the device the port opened (read
// back from the device itself). A pseudo-terminal clears the parity-enable bit whatever is
// asked, so the parity shows in its kind and in the input parity check.
TEST_F(serial_station, line_runs_with_the_configured_speed_and_parity) {
  struct row {
    const char* speed;
    const char* parity;  // 0 none, 1 odd, 2 even
    speed_t baud;
    bool odd;
    bool check;
  };
  const std::vector<row> rows = {
      {"9600", "2", B9600, false, true},
      {"1200", "1", B1200, true, true},
      {"19200", "0", B19200, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.speed);
    station_on_line<tm_iec101>({{"kpsz", "1"}}, {{"cbod", r.speed}, {"cpar", r.parity}},
                               {{"mbtin", "5000"}});
    ASSERT_NO_FATAL_FAILURE(run());
    // The station is on the line once its first request arrives.
    expect(k_status, true);
    const int fd = ::open(pty.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(cfgetospeed(&t), r.baud);
    EXPECT_EQ(cfgetispeed(&t), r.baud);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, r.odd);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, r.check);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    finish();
    wire.clear();
    // Whatever the station sent after the status request belongs to this row only.
    drain();
  }
}

// Our station polls: request status, reset of remote link, class polls with the FCB rule, user
// data in a variable frame, and answers it cannot use dropped so that the request goes out
// again with the same FCB.
TEST_F(serial_station, primary_brings_the_link_up_and_polls_by_the_fcb_rule) {
  tm_iec101* s = station_on_line<tm_iec101>({{"kpsz", "1"}}, {{"cbod", "9600"}, {"cpar", "2"}},
                                            {{"mbtin", "3000"}});
  poll_with(s);
  ASSERT_NO_FATAL_FAILURE(run());
  expect(k_status, true);
  send(k_status_ok, false);
  expect(k_reset, true);
  send(k_ack, false);
  ASSERT_TRUE(logged(name, "ACK - сброс выполнен"));
  EXPECT_TRUE(wait_for([&] { return s->is_ok(); }));
  // The first FCV frame after the reset carries FCB 1; every new exchange toggles it.
  expect(k_class2_fcb1, true);
  send(k_no_data, false);
  expect(k_class2_fcb0, true);
  send(k_no_data_acd, false);  // ACD: class 1 next
  expect(k_class1_fcb1, true);
  send(k_scaled_answer, false);
  expect(k_class2_fcb0, true);
  // A bad checksum and disagreeing length octets are dropped: the same request (same FCB)
  // goes out again at once.
  send("10 09 01 0B 16", false);
  expect(k_class2_fcb0, true);
  send("68 03 04 68 08 01 46 4F 16", false);
  expect(k_class2_fcb0, true);
  send(k_no_data, false);
  expect(k_class2_fcb1, true);
  EXPECT_EQ(count(" | ERR | ОШИБКА crc8 (0A <> 0B)"), 1u);
  EXPECT_EQ(count(" | ERR | ОШИБКА размера пакета (03 <> 04)"), 1u);
  EXPECT_EQ(count("9;КП=1; запрос статуса канала"), 1u);
  EXPECT_EQ(count("11;КП=1; канал ОК"), 1u);
  EXPECT_EQ(count("0;КП=1; сброс канала"), 1u);
  // The frames tshark reads: all but the one with disagreeing lengths, which it takes for a
  // fault as it should.
  std::vector<wire_frame> sound;
  for (const wire_frame& f : wire) {
    if (to_hex(f.data) != "68 03 04 68 08 01 46 4F 16") sound.push_back(f);
  }
  wire.swap(sound);
  const std::vector<std::string> lines = expect_tshark_reads("iec60870_101");
  if (!lines.empty()) {
    EXPECT_EQ(lines_with(lines, {"Sec->Pri", "ASDU=1 M_ME_NB_1 Spont", "IOA=100"}), 1u);
  }
  finish();
  ASSERT_EQ(in.calls.size(), 1u);
  EXPECT_EQ(in.calls[0].asdu, 1);
  ASSERT_EQ(in.calls[0].items.size(), 1u);
  EXPECT_EQ(in.calls[0].items[0].ioa, 100u);
}

// On a silent line the request goes out "packrep" more times byte for byte, then the link
// layer gives up: time-out and link reset. On the shared port that ends only this station's
// turn: the line stays open and the station starts over with the request status.
TEST_F(serial_station, primary_repeats_on_a_silent_line_then_resets_the_link) {
  tm_iec101* s = station_on_line<tm_iec101>({{"kpsz", "1"}}, {{"cbod", "9600"}},
                                            {{"packrep", "2"}, {"mbtin", "100"}});
  ASSERT_NO_FATAL_FAILURE(run());
  expect(k_status, true);
  expect(k_status, true);
  expect(k_status, true);
  ASSERT_TRUE(logged(name, "канальный уровень 1 - сброс по таймауту 225000000 (225 ms)"));
  // 9600 bit/s: response unit 15 ms, so 15 * 5 + 50 + 100 ms for the fixed frame.
  EXPECT_EQ(count("repeat 1"), 1u);
  EXPECT_EQ(count("repeat 2"), 1u);
  EXPECT_EQ(count("repeat 3"), 0u);
  EXPECT_FALSE(s->is_ok());
  expect(k_status, true);  // the link starts again from the beginning
  expect_tshark_reads("iec60870_101");
}

// The link address has as many octets as the port's "kpsz" says; frames of another station
// on the shared line are ignored; with "e5" the single character stands for ACK and for "no
// data".
TEST_F(serial_station, primary_link_address_length_and_single_character) {
  struct row {
    const char* kpsz;
    const char* kp;
    const char* e5;
    std::vector<std::pair<bool, std::string>> talk;  // true: from our station
  };
  const std::vector<row> rows = {
      {"2", "258", "0",
       {{true, "10 49 02 01 4C 16"},
        {false, "10 0B 01 02 0E 16"},  // station 0x0201 answers: not ours
        {false, "10 0B 02 01 0E 16"},
        {true, "10 40 02 01 43 16"},
        {false, "10 00 02 01 03 16"},
        {true, "10 7B 02 01 7E 16"},
        {false, "10 09 02 01 0C 16"},
        {true, "10 5B 02 01 5E 16"}}},
      {"1", "1", "229",
       {{true, k_status},
        {false, k_status_ok},
        {true, k_reset},
        {false, "E5"},
        {true, k_class2_fcb1},
        {false, "E5"},
        {true, k_class2_fcb0}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.kpsz);
    tm_iec101* s = station_on_line<tm_iec101>({{"kpsz", r.kpsz}}, {{"cbod", "9600"}},
                                              {{"kp", r.kp}, {"e5", r.e5}, {"mbtin", "3000"}});
    ASSERT_NO_FATAL_FAILURE(run());
    for (const auto& step : r.talk) {
      if (step.first) {
        expect(step.second, true);
      } else {
        send(step.second, false);
      }
    }
    EXPECT_TRUE(s->is_ok());
    EXPECT_EQ(count(" | ERR | "), 0u);
    if (std::string(r.e5) != "0") {
      EXPECT_EQ(count("E5 - ACK - сброс выполнен"), 1u);
      EXPECT_EQ(count("E5  - NACK - нет данных"), 1u);
    }
    // tshark's 101 reading knows one-octet link addresses only: with two octets it leaves
    // most frames undecoded, so only the absence of faults is asked of it then; the two
    // address octets and the checksum are in the hand-written frames above.
    expect_tshark_reads("iec60870_101", std::string(r.kpsz) == "1");
    finish();
    wire.clear();
    drain();
  }
}

// Our station is polled: status, reset and class requests are answered, a repeated FCB gets
// the same answer again and its ASDU goes to the data set once; with "e5" the single
// character answers where a plain acknowledgement or "no data" would go.
TEST_F(serial_station, secondary_answers_requests_and_repeats_for_a_repeated_fcb) {
  struct row {
    const char* e5;
    const char* ack;
    const char* no_data;
    // The pseudo-terminal refuses a parity setting while it still holds the same one from the
    // line before (tcsetattr: EINVAL), so the rows differ in parity.
    const char* parity;
  };
  for (const row& r :
       std::vector<row>{{"0", k_ack, k_no_data, "2"}, {"229", "E5", "E5", "0"}}) {
    SCOPED_TRACE(r.e5);
    tm_iec101* s =
        station_on_line<tm_iec101>({{"kpsz", "1"}}, {{"cbod", "9600"}, {"cpar", r.parity}},
                                   {{"m101", "2"}, {"e5", r.e5}, {"mbtin", "5000"}});
    serve_with(s);
    ASSERT_NO_FATAL_FAILURE(run());
    ASSERT_TRUE(wait_for([&] { return port->is_ok(); }));
    send(k_status, true);
    expect(k_status_ok, false);
    send(k_reset, true);
    expect(r.ack, false);
    send(k_class1_fcb1, true);
    expect(k_eoi_answer, false);
    send(k_class1_fcb1, true);  // the answer was lost: the same FCB again
    expect(k_eoi_answer, false);
    send(k_class2_fcb0, true);
    expect(r.no_data, false);
    send(k_command_fcb1, true);
    expect(r.ack, false);
    send(k_command_fcb1, true);  // repeated: acknowledged again, executed once
    expect(r.ack, false);
    send(k_class1_fcb0, true);
    expect(k_command_con, false);
    EXPECT_TRUE(s->is_ok());
    EXPECT_EQ(count(" | WAR | повтор FCB - необходим ПОВТОР ПАКЕТА"), 2u);
    const std::vector<std::string> lines = expect_tshark_reads("iec60870_101");
    if (!lines.empty()) {
      EXPECT_EQ(lines_with(lines, {"Sec->Pri", "ASDU=1 M_EI_NA_1 Init"}), 2u);
      EXPECT_EQ(lines_with(lines, {"Pri->Sec", "ASDU=1 C_SC_NA_1 Act ", "IOA=5"}), 2u);
      EXPECT_EQ(lines_with(lines, {"Sec->Pri", "ASDU=1 C_SC_NA_1 ActCon", "IOA=5"}), 1u);
    }
    finish();
    ASSERT_EQ(out.command_calls.size(), 1u);
    EXPECT_EQ(out.command_calls[0].item.ioa, 5u);
    out.command_calls.clear();
    wire.clear();
    drain();
  }
}

// A request with a bad checksum or disagreeing length octets gets no answer: the next sound
// request is the first one answered.
TEST_F(serial_station, secondary_drops_bad_frames_silently) {
  station_on_line<tm_iec101>({{"kpsz", "1"}}, {{"cbod", "9600"}},
                             {{"m101", "2"}, {"mbtin", "5000"}});
  ASSERT_NO_FATAL_FAILURE(run());
  ASSERT_TRUE(wait_for([&] { return port->is_ok(); }));
  send("10 49 01 4B 16", true);
  ASSERT_TRUE(logged(name, "ОШИБКА crc8 (4A <> 4B)"));
  send("68 09 0A 68 73 01 2D 01 06 01 05 00 01 AF 16", true);
  ASSERT_TRUE(logged(name, "ОШИБКА размера пакета (09 <> 0A)"));
  send(k_status, true);
  expect(k_status_ok, false);
  send(k_reset, true);
  expect(k_ack, false);
  // tshark reads the sound frames; the one with disagreeing lengths is left out.
  wire.erase(wire.begin() + 1);
  expect_tshark_reads("iec60870_101");
}

// An iec103 station starts with the reset of remote link, its first class poll carries FCB 1,
// and it reads user data with its own field lengths (common address and cause one octet,
// object address FUN INF) whatever the attributes say: the spontaneous double-point message
// (type 1, cause 1, FUN 160 INF 16, DPI 2 "on") lands at FUN 160 INF 16 of common address 1
// only when the frame is read with those lengths.
TEST_F(serial_station, iec103_primary_resets_and_polls_with_its_own_field_lengths) {
  tm_iec103* s = station_on_line<tm_iec103>(
      {{"kpsz", "1"}}, {{"cbod", "9600"}, {"cpar", "2"}},
      {{"asdu_numlen", "2"}, {"asdu_prlen", "2"}, {"asdu_addrlen", "3"}, {"mbtin", "3000"}});
  poll_with(s);
  ASSERT_NO_FATAL_FAILURE(run());
  expect(k_reset, true);
  send("10 20 01 21 16", false);  // ACK with ACD: class 1 data waiting
  expect(k_class1_fcb1, true);
  send("68 0E 0E 68 08 01 01 81 01 01 A0 10 02 F8 76 14 0A 00 CB 16", false);
  expect(k_class2_fcb0, true);
  send(k_no_data, false);
  expect(k_class2_fcb1, true);
  EXPECT_TRUE(s->is_ok());
  EXPECT_EQ(count("--- 1 СТАРТ 103 --------------------------"), 1u);
  EXPECT_EQ(count(" | ERR | "), 0u);
  // tshark's 103 summary shows no ASDU line: only the link layer (direction, no fault) is
  // checked for every frame.
  expect_tshark_reads("iec60870_5_103");
  finish();
  ASSERT_EQ(in.calls.size(), 1u);
  EXPECT_EQ(in.calls[0].kind, 1);
  EXPECT_EQ(in.calls[0].asdu, 1);
  ASSERT_EQ(in.calls[0].items.size(), 1u);
  EXPECT_EQ(in.calls[0].items[0].ioa, 160u * 65536 + 16 * 256);
  EXPECT_EQ(in.calls[0].items[0].value.value, 1.0);
}
