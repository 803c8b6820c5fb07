// Two installations of the built server talk IEC 60870-5-104 to each other and to a scripted
// control centre on loopback: a controlled station (A, "iecOut") and a controlling station
// (B, "iecIn"). Each program runs in the console of its own sandbox and stops at ENTER; what it
// kept is read from the signal file it writes at the stop. Every exchange of the scripted centre
// is also read by tshark's 104 dissector: frame kinds and causes, and no malformed frame.
//
// The centre is iec104_centre.py: one connection, a line per frame ("sent"/"recv" with the hex).
// Frames are written out by hand; only the two sequence numbers of an I-frame are filled in
// from the frames counted so far. All waits are bounded and wait for events (log lines, frames).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/console_fixture.h"
#include "app/tests/process_fixture.h"
#include "testkit/hex.h"
#include "testkit/tcp_peer.h"
#include "testkit/test_tools.h"
#include "testkit/wire_check.h"

namespace {

using tm_test::console_run;
using tm_test::program_sandbox;
using tm_test::component_log;
using tm_test::fresh_port;
using tm_test::prepare;
using tm_test::wait_log;

const std::string k_server = TM_SERVER_BIN;
const std::string k_centre = std::string(TM_IEC_PEERS_DIR) + "/iec104_centre.py";

// One saved signal: value, status and time (ms since 1970) as the stop wrote them.
struct saved_sig {
  bool found = false;
  double value = 0;
  long long status = 0;
  long long time = 0;
};

saved_sig saved(const program_sandbox& box, const std::string& var) {
  saved_sig s;
  std::istringstream rows(
      tm_test::sqlite_cli(box.root() + "sigs/sigs.sqlite", "SELECT fVR, fVL, fST, fDT FROM tSIG"));
  std::string row;
  while (std::getline(rows, row)) {
    if (row.compare(0, var.size() + 1, var + "|") != 0) continue;
    double v = 0;
    long long st = 0;
    long long t = 0;
    if (std::sscanf(row.c_str() + var.size() + 1, "%lf|%lld|%lld", &v, &st, &t) == 3) {
      s.found = true;
      s.value = v;
      s.status = st;
      s.time = t;
    }
  }
  return s;
}

// ---- The scripted control centre --------------------------------------------------------------

struct frame_line {
  bool sent;  // sent by the centre (to the station)
  std::vector<uint8_t> data;
};

// A CP56Time2a time tag as one number that orders tags (years 2000..2127).
long long cp56_key(const uint8_t* t) {
  const long long ms = t[0] | (t[1] << 8);
  const long long minute = t[2] & 0x3F;
  const long long hour = t[3] & 0x1F;
  const long long day = t[4] & 0x1F;
  const long long month = t[5] & 0x0F;
  const long long year = t[6] & 0x7F;
  return ((((year * 16 + month) * 32 + day) * 24 + hour) * 60 + minute) * 60000 + ms;
}

class centre {
public:
  explicit centre(int port)
      : port_(port), proc_("exec python3 '" + k_centre + "' 127.0.0.1 " + std::to_string(port)) {}

  bool up() { return proc_.wait_output("up 127.0.0.1", 15000); }

  // Sends the bytes as they are (U- and S-frames).
  bool send(const std::string& hex_text) {
    const std::string text = tm_test::to_hex(tm_test::hex(hex_text));
    proc_.write("send " + text + "\n");
    return wait_line("sent " + text);
  }

  // Sends an I-frame with the ASDU: N(S) counts the I-frames sent, N(R) those received.
  bool send_i(const std::string& asdu_hex) {
    const std::vector<uint8_t> asdu = tm_test::hex(asdu_hex);
    const unsigned ns = static_cast<unsigned>(sent_i_) * 2U;
    const unsigned nr = static_cast<unsigned>(received_i().size()) * 2U;
    char apci[32];
    std::snprintf(apci, sizeof apci, "68 %02X %02X %02X %02X %02X ",
                  static_cast<unsigned>(asdu.size() + 4), ns & 0xFFU, (ns >> 8) & 0xFFU, nr & 0xFFU,
                  (nr >> 8) & 0xFFU);
    ++sent_i_;
    return send(apci + asdu_hex);
  }

  // Acknowledges every I-frame received so far with an S-frame.
  bool ack() {
    const unsigned nr = static_cast<unsigned>(received_i().size()) * 2U;
    char s[32];
    std::snprintf(s, sizeof s, "68 04 01 00 %02X %02X", nr & 0xFFU, (nr >> 8) & 0xFFU);
    return send(s);
  }

  void close() {
    proc_.write("close\n");
    wait_line("closed");
    proc_.close_input();
    proc_.wait_exit(5000);
  }

  // Every frame line so far (whole lines only), in order.
  std::vector<frame_line> frames() {
    std::vector<frame_line> out;
    std::istringstream in(proc_.output());
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      if (line.compare(0, 5, "sent ") == 0) out.push_back({true, tm_test::hex(line.substr(5))});
      if (line.compare(0, 5, "recv ") == 0) out.push_back({false, tm_test::hex(line.substr(5))});
    }
    return out;
  }

  // The ASDUs of the I-frames received, in order.
  std::vector<std::vector<uint8_t>> received_i() {
    std::vector<std::vector<uint8_t>> out;
    for (const frame_line& f : frames()) {
      if (!f.sent && f.data.size() > 6 && (f.data[2] & 1) == 0) {
        out.emplace_back(f.data.begin() + 6, f.data.end());
      }
    }
    return out;
  }

  // Waits for a received I-frame whose ASDU starts with the bytes; its index, or -1.
  int wait_asdu(const std::string& prefix_hex, size_t from = 0, int ms = 15000) {
    const std::vector<uint8_t> prefix = tm_test::hex(prefix_hex);
    int found = -1;
    tm_test::wait_until(
        [&] {
          const auto asdus = received_i();
          for (size_t i = from; i < asdus.size(); ++i) {
            if (asdus[i].size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), asdus[i].begin())) {
              found = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        ms);
    return found;
  }

  bool wait_line(const std::string& text, int ms = 15000) { return proc_.wait_output(text, ms); }
  const std::string& output() { return proc_.output(); }

  // tshark's summary of every frame of the conversation.
  std::vector<std::string> tshark() {
    std::vector<tm_test::wire_frame> wire;
    for (const frame_line& f : frames()) wire.push_back({f.sent, f.data});
    return tm_test::tshark_lines(wire, "iec60870_104", port_);
  }

private:
  int port_;
  tm_test::child proc_;
  int sent_i_ = 0;
};

// Checks tshark's reading of a conversation: no faulty frame, one summary per frame, and the
// expected summaries (each a set of words that must stand in one line) in this order.
void check_wire(centre& c, const std::vector<std::vector<std::string>>& expected) {
  if (!tm_test::tshark_available()) return;
  const std::vector<std::string> lines = c.tshark();
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  EXPECT_EQ(lines.size(), c.frames().size()) << all;
  for (const std::string& l : lines) EXPECT_FALSE(tm_test::tshark_fault(l)) << l;
  size_t at = 0;
  for (const auto& words : expected) {
    bool matched = false;
    for (; at < lines.size() && !matched; ++at) {
      matched = true;
      for (const std::string& w : words)
        matched = matched && lines[at].find(w) != std::string::npos;
    }
    std::string want;
    for (const std::string& w : words) want += "[" + w + "] ";
    EXPECT_TRUE(matched) << "no line with " << want << "in order in\n" << all;
  }
}

// ---- Configurations -------------------------------------------------------------------------

const char* const k_station_keys =
    "asdu_numlen=\"2\" asdu_prlen=\"2\" asdu_addrlen=\"3\" apdu_k=\"12\" apdu_w=\"8\" "
    "apdu_t0=\"30\" apdu_t1=\"15\" apdu_t2=\"10\" apdu_t3=\"20\" log=\"1\" log_sz=\"200\" "
    "log_i=\"3\" log_s=\"3\" log_u=\"3\"";

// A signal of A: its name in the folder "A", its expression (empty: none) and whether it is a
// measurement with two decimals.
struct sig_def {
  std::string var;
  std::string exp;
  bool measured;
};

// The controlled station A: its signals, the iecOut keys, the asduOut keys and its objects.
std::string station_a(int port, const std::vector<sig_def>& sigs, const std::string& out_keys,
                      const std::string& asdu_keys, const std::string& objects) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      " <ref tp=\"SIGS\" a=\"1\" calct=\"100\">\n  <ref tp=\"vol\" a=\"1\" var=\"A\">\n"
      "   <ref tp=\"sig\" a=\"1\" var=\"IEC\"/>\n   <ref tp=\"sig\" a=\"1\" var=\"CH\"/>\n";
  for (const sig_def& sig : sigs) {
    s += "   <ref tp=\"sig\" a=\"1\" var=\"" + sig.var + "\"" +
         (sig.measured ? " sigtp=\"2\" sigpr=\"2\"" : "") +
         (sig.exp.empty() ? "/>\n" : "><exp>" + sig.exp + "</exp></ref>\n");
  }
  s += "  </ref>\n </ref>\n <ref tp=\"iec104\" a=\"1\" var_ok=\"A_IEC\" apdu_act=\"0\" " +
       std::string(k_station_keys) +
       ">\n  <ref tp=\"canalTCP\" a=\"1\" var_ok=\"A_CH\" svr=\"1\" " + "ip=\"127.0.0.1\" port=\"" +
       std::to_string(port) + "\"/>\n  <ref tp=\"iecOut\" a=\"1\" " + out_keys +
       ">\n   <ref tp=\"asduOut\" a=\"1\" asdu_addr=\"1\" " + asdu_keys + ">\n" + objects +
       "   </ref>\n  </ref>\n </ref>\n</REFs>\n";
  return s;
}

// Waits until the station of the program in the sandbox has started (and listens).
bool station_listens(const program_sandbox& box, const std::string& log_name) {
  return wait_log(box, log_name, "--- СТАРТ");
}

// The centre's opening: STARTDT act answered by STARTDT con.
void start_transfer(centre& c) {
  ASSERT_TRUE(c.up()) << c.output();
  ASSERT_TRUE(c.send("68 04 07 00 00 00"));
  ASSERT_TRUE(c.wait_line("recv 68 04 0B 00 00 00")) << c.output();
}

// ---- 1. The value road and the command road between two programs ------------------------------

// A serves a short float (100) and a single point (200) with CP56 time tags, also in the
// interrogation answer; B interrogates A, takes both into its own signals and, once its link
// is up, sends a single command (302) that A writes into a signal of its own. At the stop both
// save their signals: B holds A's values, valid, with the time A gave them.
TEST(iec_servers, value_and_command_travel_between_two_programs) {
  const int port = fresh_port();
  program_sandbox a(k_server);
  program_sandbox b(k_server);
  // A value that depends on the second counter: it is computed (and time-stamped) at every
  // second while its value stays 42.5.
  prepare(
      a, station_a(
             port,
             {{"VAL", "42.5 + 0 * _SEC", true}, {"SP", "_SEC &gt;= 0", false}, {"CMD2", "", false}},
             "sz_buff=\"1000\" old_t=\"10\" cp56=\"1\"",
             "spor=\"2\" wsend=\"1\" cycl=\"-1\" cyclt=\"1\"",
             "    <ref tp=\"objOut\" a=\"1\" tpi=\"6\" addr=\"100\" sig=\"A_VAL\"/>\n"
             "    <ref tp=\"objOut\" a=\"1\" tpi=\"1\" addr=\"200\" sig=\"A_SP\"/>\n"
             "    <ref tp=\"cmdRecv\" a=\"1\" tpc=\"1\" addr=\"302\" sig=\"A_CMD2\"/>\n"));
  prepare(b,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
          " <ref tp=\"SIGS\" a=\"1\" calct=\"100\">\n  <ref tp=\"vol\" a=\"1\" var=\"B\">\n"
          "   <ref tp=\"sig\" a=\"1\" var=\"VAL\" sigtp=\"2\" sigpr=\"2\"/>\n"
          "   <ref tp=\"sig\" a=\"1\" var=\"SP\"/>\n"
          "   <ref tp=\"sig\" a=\"1\" var=\"GO\"><exp>B_IEC</exp></ref>\n"
          "   <ref tp=\"sig\" a=\"1\" var=\"IEC\"/>\n   <ref tp=\"sig\" a=\"1\" var=\"CH\"/>\n"
          "  </ref>\n </ref>\n"
          " <ref tp=\"iec104\" a=\"1\" var_ok=\"B_IEC\" apdu_act=\"1\" " +
              std::string(k_station_keys) +
              ">\n  <ref tp=\"canalTCP\" a=\"1\" var_ok=\"B_CH\" ip=\"127.0.0.1\" port=\"" +
              std::to_string(port) +
              "\"/>\n  <ref tp=\"iecIn\" a=\"1\">\n"
              "   <ref tp=\"asduIn\" a=\"1\" asdu_addr=\"1\" in_t100=\"-1\">\n"
              "    <ref tp=\"objIn\" a=\"1\" tpi=\"6\" addr=\"100\" sig=\"B_VAL\"/>\n"
              "    <ref tp=\"objIn\" a=\"1\" tpi=\"1\" addr=\"200\" sig=\"B_SP\"/>\n"
              "    <ref tp=\"cmdSend\" a=\"1\" tpc=\"1\" addr=\"302\" sig=\"B_GO\"/>\n"
              "   </ref>\n  </ref>\n </ref>\n</REFs>\n");

  console_run run_a(a);
  ASSERT_TRUE(station_listens(a, "A_IEC")) << a.main_log();
  console_run run_b(b);
  // B's own record of the exchange: the end of the interrogation, and the end of the command.
  EXPECT_TRUE(wait_log(b, "B_IEC", "ПР=10(завершение активации) Опрос станции 20(общий)"))
      << component_log(b, "B_IEC") << b.main_log();
  EXPECT_TRUE(wait_log(b, "B_IEC", "ПР=10(завершение активации) CMD [302: 01"))
      << component_log(b, "B_IEC");
  EXPECT_EQ(run_b.stop(), 0) << run_b.output();
  EXPECT_EQ(run_a.stop(), 0) << run_a.output();

  const saved_sig b_val = saved(b, "B_VAL");
  const saved_sig b_sp = saved(b, "B_SP");
  const saved_sig b_ch = saved(b, "B_CH");
  const saved_sig a_val = saved(a, "A_VAL");
  ASSERT_TRUE(b_val.found && b_sp.found && b_ch.found && a_val.found)
      << tm_test::sqlite_cli(b.root() + "sigs/sigs.sqlite", "SELECT * FROM tSIG")
      << tm_test::sqlite_cli(a.root() + "sigs/sigs.sqlite", "SELECT * FROM tSIG");
  EXPECT_EQ(b_val.value, 42.5);
  EXPECT_EQ(b_val.status & 0x80, 0) << b_val.status;
  EXPECT_EQ(b_sp.value, 1.0);
  EXPECT_EQ(b_sp.status & 0x80, 0) << b_sp.status;
  // The time tags came from A: they precede B's connection (B never stamped them itself) and
  // do not lie after A's last computation of the value.
  EXPECT_LT(b_val.time, b_ch.time);
  EXPECT_LE(b_val.time, a_val.time);
  EXPECT_GT(b_val.time, a_val.time - 60000);
  EXPECT_LT(b_sp.time, b_ch.time);

  // The command of B's link signal reached A's signal.
  const saved_sig a_cmd = saved(a, "A_CMD2");
  ASSERT_TRUE(a_cmd.found);
  EXPECT_EQ(a_cmd.value, 1.0);
  EXPECT_EQ(a_cmd.status & 0x80, 0) << a_cmd.status;
}

// ---- 2. General interrogation from a control centre ------------------------------------------

TEST(iec_servers, general_interrogation_answers_confirm_data_and_terminate) {
  const int port = fresh_port();
  program_sandbox a(k_server);
  prepare(a, station_a(port, {{"VAL", "42.5", true}, {"SP", "1", false}},
                       "sz_buff=\"100\" old_t=\"1\"", "spor=\"2\" cycl=\"-1\"",
                       "    <ref tp=\"objOut\" a=\"1\" tpi=\"6\" addr=\"100\" sig=\"A_VAL\"/>\n"
                       "    <ref tp=\"objOut\" a=\"1\" tpi=\"1\" addr=\"200\" sig=\"A_SP\"/>\n"));
  console_run run(a);
  ASSERT_TRUE(station_listens(a, "A_IEC")) << a.main_log();
  centre c(port);
  ASSERT_NO_FATAL_FAILURE(start_transfer(c));
  // C_IC_NA_1, cause 6 (activation), common address 1, object 0, QOI 20 (station).
  ASSERT_TRUE(c.send_i("64 01 06 00 01 00 00 00 00 14"));
  const int con = c.wait_asdu("64 01 07 00 01 00 00 00 00 14");
  const int term = c.wait_asdu("64 01 0A 00 01 00 00 00 00 14");
  ASSERT_GE(con, 0) << c.output();
  ASSERT_GT(term, con) << c.output();
  // Between them: the single point 200 = 1 (M_SP_NA_1) and the short float 100 = 42.5
  // (M_ME_NC_1, 42.5 = 0x422A0000, quality 0), both with cause 20.
  const int sp = c.wait_asdu("01 01 14 00 01 00 C8 00 00 01", static_cast<size_t>(con));
  const int fl = c.wait_asdu("0D 01 14 00 01 00 64 00 00 00 00 2A 42 00", static_cast<size_t>(con));
  EXPECT_GT(sp, con) << c.output();
  EXPECT_LT(sp, term) << c.output();
  EXPECT_GT(fl, con) << c.output();
  EXPECT_LT(fl, term) << c.output();
  EXPECT_TRUE(c.ack());
  c.close();
  EXPECT_EQ(run.stop(), 0) << run.output();
  check_wire(c, {{"U (STARTDT act)"},
                 {"U (STARTDT con)"},
                 {"C_IC_NA_1 Act "},
                 {"C_IC_NA_1 ActCon "},
                 {"Inrogen", "IOA=200"},
                 {"M_ME_NC_1 Inrogen", "IOA=100"},
                 {"C_IC_NA_1 ActTerm"},
                 {"S ("}});
}

// ---- 3. Select and execute from a control centre ----------------------------------------------

// The command object 300 needs a select; its signal is also served as the single point 301,
// whose change then comes spontaneously with its time tag.
TEST(iec_servers, select_then_execute_changes_the_served_point) {
  const int port = fresh_port();
  program_sandbox a(k_server);
  prepare(a, station_a(port, {{"CMD", "", false}}, "sz_buff=\"100\" old_t=\"1\" cp56=\"1\"",
                       "spor=\"2\" cycl=\"-1\"",
                       "    <ref tp=\"objOut\" a=\"1\" tpi=\"1\" addr=\"301\" sig=\"A_CMD\"/>\n"
                       "    <ref tp=\"cmdRecv\" a=\"1\" tpc=\"1\" addr=\"300\" sig=\"A_CMD\" "
                       "se=\"1\"/>\n"));
  console_run run(a);
  ASSERT_TRUE(station_listens(a, "A_IEC")) << a.main_log();
  centre c(port);
  ASSERT_NO_FATAL_FAILURE(start_transfer(c));
  // An execute without a select is refused: C_SC_NA_1 act-con with the negative bit (0x47).
  ASSERT_TRUE(c.send_i("2D 01 06 00 01 00 2C 01 00 01"));
  EXPECT_GE(c.wait_asdu("2D 01 47 00 01 00 2C 01 00 01"), 0) << c.output();
  // Select (S/E = 1) of "on": confirmed.
  ASSERT_TRUE(c.send_i("2D 01 06 00 01 00 2C 01 00 81"));
  EXPECT_GE(c.wait_asdu("2D 01 07 00 01 00 2C 01 00 81"), 0) << c.output();
  // Execute: confirmed, then terminated.
  const size_t before_execute = c.received_i().size();
  ASSERT_TRUE(c.send_i("2D 01 06 00 01 00 2C 01 00 01"));
  const int con = c.wait_asdu("2D 01 07 00 01 00 2C 01 00 01", before_execute);
  EXPECT_GE(con, 0) << c.output();
  // The served point 301 = 1 arrives spontaneously (M_SP_TB_1, cause 3).
  const int spont = c.wait_asdu("1E 01 03 00 01 00 2D 01 00 01", before_execute);
  EXPECT_GE(spont, 0) << c.output();
  const int term = c.wait_asdu("2D 01 0A 00 01 00 2C 01 00 01", before_execute, 3000);
  // The refused execute and the select changed nothing: the point came only after the execute.
  const int early = c.wait_asdu("1E 01 03 00 01 00 2D 01 00", 0, 0);
  EXPECT_GE(early, static_cast<int>(before_execute)) << c.output();
  // The execute used up the selection: a second execute is refused.
  const size_t before_second = c.received_i().size();
  ASSERT_TRUE(c.send_i("2D 01 06 00 01 00 2C 01 00 01"));
  EXPECT_GE(c.wait_asdu("2D 01 47 00 01 00 2C 01 00 01", before_second), 0) << c.output();
  EXPECT_TRUE(c.ack());
  c.close();
  EXPECT_EQ(run.stop(), 0) << run.output();
  std::vector<std::vector<std::string>> wire = {{"U (STARTDT con)"},
                                                {"C_SC_NA_1 Act ", "IOA=300"},
                                                {"C_SC_NA_1 ActCon_NEGA", "IOA=300"},
                                                {"C_SC_NA_1 Act ", "IOA=300"},
                                                {"C_SC_NA_1 ActCon ", "IOA=300"},
                                                {"C_SC_NA_1 Act ", "IOA=300"},
                                                {"C_SC_NA_1 ActCon ", "IOA=300"}};
  if (term >= 0) wire.push_back({"C_SC_NA_1 ActTerm", "IOA=300"});
  wire.push_back({"C_SC_NA_1 ActCon_NEGA", "IOA=300"});
  check_wire(c, wire);
  check_wire(c, {{"M_SP_TB_1 Spont", "IOA=301"}});
  const saved_sig cmd = saved(a, "A_CMD");
  ASSERT_TRUE(cmd.found);
  EXPECT_EQ(cmd.value, 1.0);
}

// ---- 4. Deferred transmission -------------------------------------------------------------

struct data_item {
  int type;
  long long time;
};

// The items of the data frames (types 30 and 36, spontaneous) from the ASDU index on.
std::vector<data_item> spontaneous_items(const std::vector<std::vector<uint8_t>>& asdus,
                                         size_t from) {
  std::vector<data_item> items;
  for (size_t i = from; i < asdus.size(); ++i) {
    const std::vector<uint8_t>& a = asdus[i];
    if (a.size() < 6 || a[2] != 3 || (a[0] != 30 && a[0] != 36) || (a[1] & 0x80) != 0) continue;
    const size_t item_size = a[0] == 30 ? 3 + 1 + 7 : 3 + 5 + 7;
    const size_t count = a[1] & 0x7F;
    for (size_t k = 0; k < count && 6 + (k + 1) * item_size <= a.size(); ++k) {
      items.push_back({a[0], cp56_key(&a[6 + (k + 1) * item_size - 7])});
    }
  }
  return items;
}

// A centre that went away gets, when it comes back from the same address within "old_t", the
// changes queued meanwhile: single points before short floats, each type in arrival order.
TEST(iec_servers, absent_centre_receives_queued_changes_lowest_type_first) {
  const int port = fresh_port();
  program_sandbox a(k_server);
  prepare(a,
          station_a(port, {{"SEC", "_SEC", true}, {"ODD", "_SEC % 2", false}},
                    "sz_buff=\"1000\" old_t=\"1\" cp56=\"1\"", "spor=\"2\" wsend=\"2\" cycl=\"-1\"",
                    "    <ref tp=\"objOut\" a=\"1\" tpi=\"6\" addr=\"100\" sig=\"A_SEC\"/>\n"
                    "    <ref tp=\"objOut\" a=\"1\" tpi=\"1\" addr=\"200\" sig=\"A_ODD\"/>\n"));
  console_run run(a);
  ASSERT_TRUE(station_listens(a, "A_IEC")) << a.main_log();
  {
    centre first(port);
    ASSERT_NO_FATAL_FAILURE(start_transfer(first));
    EXPECT_GE(first.wait_asdu("1E 01 03 00 01 00 C8 00 00"), 0) << first.output();
    first.close();
    check_wire(first, {{"U (STARTDT con)"}, {"M_SP_TB_1 Spont", "IOA=200"}});
  }
  ASSERT_TRUE(wait_log(a, "A_IEC", "завершено удаленной стороной")) << component_log(a, "A_IEC");
  // Changes come every second while the centre is away.
  tm_test::pause_ms(3500);
  centre second(port);
  ASSERT_NO_FATAL_FAILURE(start_transfer(second));
  // Enough items for two runs: the single points and then the floats of the backlog.
  std::vector<data_item> items;
  tm_test::wait_until(
      [&] {
        items = spontaneous_items(second.received_i(), 0);
        int floats = 0;
        for (const data_item& d : items) floats += d.type == 36 ? 1 : 0;
        return floats >= 3;
      },
      15000);
  EXPECT_TRUE(second.ack());
  second.close();
  EXPECT_EQ(run.stop(), 0) << run.output();

  std::string seen;
  for (const data_item& d : items)
    seen += std::to_string(d.type) + "@" + std::to_string(d.time) + " ";
  // The backlog: a run of single points, then a run of floats.
  size_t sp_end = 0;
  while (sp_end < items.size() && items[sp_end].type == 30) ++sp_end;
  size_t fl_end = sp_end;
  while (fl_end < items.size() && items[fl_end].type == 36) ++fl_end;
  ASSERT_GE(sp_end, 2U) << seen;
  ASSERT_GE(fl_end - sp_end, 2U) << seen;
  for (size_t i = 1; i < sp_end; ++i) EXPECT_LT(items[i - 1].time, items[i].time) << seen;
  for (size_t i = sp_end + 1; i < fl_end; ++i) EXPECT_LT(items[i - 1].time, items[i].time) << seen;
  // Sorted by type, not by arrival: the first queued float is older than the last single
  // point handed over before it.
  EXPECT_LT(items[sp_end].time, items[sp_end - 1].time) << seen;
  // Several objects in one frame show as "IOA[n]=first,...".
  check_wire(second,
             {{"U (STARTDT con)"}, {"M_SP_TB_1 Spont", "=200"}, {"M_ME_TF_1 Spont", "=100"}});
}

// ---- 5. Clock synchronisation with another time source -----------------------------------

// "dtget" 1 lets A take clock synchronisation, but its installation takes the time from NTP:
// A must not set the clock, so no positive confirmation comes, and A keeps serving.
TEST(iec_servers, clock_synchronisation_is_not_applied_with_another_time_source) {
  const int port = fresh_port();
  program_sandbox a(k_server);
  prepare(a, station_a(port, {{"SP", "1", false}}, "sz_buff=\"100\" old_t=\"1\" dtget=\"1\"",
                       "spor=\"2\" cycl=\"-1\"",
                       "    <ref tp=\"objOut\" a=\"1\" tpi=\"1\" addr=\"200\" sig=\"A_SP\"/>\n"));
  console_run run(a);
  ASSERT_TRUE(station_listens(a, "A_IEC")) << a.main_log();
  // The installation's time source was read and is not the IEC protocol (else stop here: the
  // program would try to set the real clock).
  ASSERT_NE(a.main_log().find("source of time - NTP GPS."), std::string::npos) << a.main_log();
  centre c(port);
  ASSERT_NO_FATAL_FAILURE(start_transfer(c));
  // C_CS_NA_1 act, object 0, 2026-01-01 00:00:00.000.
  ASSERT_TRUE(c.send_i("67 01 06 00 01 00 00 00 00 00 00 00 00 01 01 1A"));
  // An interrogation after it: its end shows that A has handled the clock frame and runs on.
  ASSERT_TRUE(c.send_i("64 01 06 00 01 00 00 00 00 14"));
  EXPECT_GE(c.wait_asdu("64 01 0A 00 01 00 00 00 00 14"), 0) << c.output();
  for (const auto& asdu : c.received_i()) {
    if (asdu.size() > 2 && asdu[0] == 0x67) {
      EXPECT_NE(asdu[2], 0x07) << tm_test::to_hex(asdu);
    }
  }
  EXPECT_TRUE(c.ack());
  c.close();
  EXPECT_EQ(run.stop(), 0) << run.output();
  check_wire(c, {{"C_CS_NA_1 Act "}, {"C_IC_NA_1 ActCon"}, {"C_IC_NA_1 ActTerm"}});
}

}  // namespace
