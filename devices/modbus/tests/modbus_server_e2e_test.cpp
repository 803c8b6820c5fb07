// "MBsvr" end to end against real Modbus masters: a conf.xml with a "port", its channel
// ("canalTCP" as a server on a free loopback port, or "canalSerial" on one end of a socat
// pseudo-terminal pair) and the server with its register groups is loaded into a signal buffer
// of a temporary installation and started in work mode. The masters are pymodbus's clients
// (TCP, RTU, ASCII) and the libmodbus master of peers/ (TCP, RTU), driven over their command
// lines (peers/mb_master.h), and mbpoll, run once per request; a raw TCP client sends frames
// written out by hand. The tests set signals and read them back as registers through the
// masters, write registers and wait for the signals, and check the exception answers of the
// address spaces, the largest frames, unit addresses, the validity of the server with eight
// masters at once, TCP framing through the channel and the closing of an idle connection.
//
// The server runs with "mbb2" 1 and "mbb4" 1 (high byte first, high register first: the order
// standard masters use) and "mbc4" 1 (counts of 32-bit types count registers). Masters address
// registers as on the wire, from 0.
//
// Every wait is bounded and ends at the event it waits for. The one test that reads a clock
// measures how long an idle connection stays open, with a lower bound of three quarters of the
// configured time-out and a generous upper one; nothing measures speed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/tm_config_load.h"
#include "devices/modbus/tests/peers/mb_master.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_process.h"
#include "signals/tm_buff.h"
#include "signals/tm_locks.h"
#include "signals/tm_saved_vals.h"
#include "signals/tm_sig.h"
#include "signals/tm_stored.h"
#include "testkit/channel_fixture.h"
#include "testkit/device_e2e.h"
#include "testkit/hex.h"
#include "testkit/installation.h"
#include "testkit/tcp_peer.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/udp_peer.h"
#include "testkit/wait.h"

using namespace tm_test;

namespace {

constexpr int k_wait_ms = 20000;

bool mbpoll_available() { return access("/usr/bin/mbpoll", X_OK) == 0; }

// ---- Configurations ---------------------------------------------------------------------------

std::string ireg(const std::string& sig) {
  return "   <ref tp=\"MBireg\" a=\"1\" sig=\"" + sig + "\"/>\n";
}

std::string oreg(const std::string& sig, const std::string& osig = "") {
  return "   <ref tp=\"MBoreg\" a=\"1\" sig=\"" + sig + "\"" +
         (osig.empty() ? "" : " osig=\"" + osig + "\"") + "/>\n";
}

std::string group(const char* tp, int mbrt, int mbfirst, const std::string& regs,
                  const std::string& more = "") {
  return std::string("  <ref tp=\"") + tp + "\" a=\"1\" mbrt=\"" + std::to_string(mbrt) +
         "\" mbfirst=\"" + std::to_string(mbfirst) + "\"" + (more.empty() ? "" : " " + more) +
         ">\n" + regs + "  </ref>\n";
}

// The whole configuration: the signals (the port, channel and server states plain, the others
// measured), the port with its channel element and the server with its keys and groups.
std::string conf_xml(const std::vector<std::string>& sigs, const std::string& channel,
                     const std::string& server_keys, const std::string& groups) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"20\">\n";
  s += conf_signal("PORT", false) + conf_signal("CH", false) + conf_signal("LINK", false);
  for (const std::string& n : sigs) s += conf_signal(n, true);
  s += "</ref>\n<ref tp=\"port\" a=\"1\" var_ok=\"PORT\" log_sz=\"100\" kpsz=\"1\" "
       "morecon=\"2\">\n" +
       channel +
       " <ref tp=\"MBsvr\" a=\"1\" var_ok=\"LINK\" kp=\"1\" mbb2=\"1\" mbb4=\"1\" mbc4=\"1\" "
       "log=\"1\" log_sz=\"5000\" log_dd=\"3\" " +
       server_keys + ">\n" + groups + " </ref>\n</ref>\n</REFs>\n";
  return s;
}


// The server keys of a transport ("tcp", "rtu", "ascii") with the idle time-out and the
// address spaces.
std::string server_keys(const std::string& transport, int mbtout = 60, int space = 0) {
  const char* mbtp = transport == "tcp" ? "2" : transport == "rtu" ? "0" : "1";
  return std::string("mbtp=\"") + mbtp + "\" mbtout=\"" + std::to_string(mbtout) +
         "\" mbspace1=\"" + std::to_string(space) + "\"";
}

// ---- mbpoll -------------------------------------------------------------------------------------

// mbpoll run once per request, answering the command lines of mb_master (reads "r1".."r4",
// writes "w5", "w6", "w15", "w16") with the same answer lines. mbpoll writes one value with
// function 5 or 6 and several with 15 or 16; its table "-t 0" is coils, 1 discrete inputs,
// 3 input registers and 4 holding registers.
class mbpoll_master {
 public:
  // where: the TCP port on 127.0.0.1 or the serial device.
  mbpoll_master(const std::string& transport, const std::string& where) {
    if (transport == "tcp") {
      base_ = "exec /usr/bin/mbpoll -m tcp -p " + where + " -a 1 -0 -1 -o 2";
      target_ = "127.0.0.1";
    } else {
      base_ = "exec /usr/bin/mbpoll -m rtu -b 115200 -P none -a 1 -0 -1 -o 2";
      target_ = xqKIT::xq_shell_quote(where);
    }
  }

  std::string ask(const std::string& command) {
    std::vector<std::string> words;
    for (size_t at = 0; at < command.size();) {
      const size_t end = command.find(' ', at);
      words.push_back(command.substr(at, end == std::string::npos ? end : end - at));
      at = end == std::string::npos ? command.size() : end + 1;
    }
    if (words.size() < 3 || words[0].size() < 2) return "error usage";
    const std::string& verb = words[0];
    std::string args;
    if (verb[0] == 'r' && words.size() == 3) {
      static const char* const tables[] = {"", "0", "1", "4", "3"};
      const int fc = verb[1] - '0';
      if (fc < 1 || fc > 4) return "error usage";
      args = std::string(" -t ") + tables[fc] + " -r " + words[1] + " -c " + words[2] + " " +
             target_;
    } else if (verb == "w5" || verb == "w15" || verb == "w6" || verb == "w16") {
      args = std::string(" -t ") + (verb == "w5" || verb == "w15" ? "0" : "4") + " -r " +
             words[1] + " " + target_;
      for (size_t i = 2; i < words.size(); ++i) args += " " + words[i];
    } else {
      return "error usage";
    }
    last_output_ = command_output(base_ + args + " 2>&1");
    return answer_of(last_output_);
  }
  const std::string& last_output() const { return last_output_; }

 private:
  // "values ..." from the lines "[address]: <tab>value", "ok" from "Written N references",
  // "exception N" from libmodbus's texts of the exception codes, else "error <output>".
  static std::string answer_of(const std::string& out) {
    std::string values;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      at = end + 1;
      const size_t close = line.find("]:");
      if (line.empty() || line[0] != '[' || close == std::string::npos) continue;
      const size_t digits = line.find_first_not_of(" \t", close + 2);
      if (digits == std::string::npos) continue;
      const size_t stop = line.find_first_not_of("0123456789", digits);
      if (stop == digits) continue;
      values += " " + line.substr(digits, stop == std::string::npos ? stop : stop - digits);
    }
    if (!values.empty()) return "values" + values;
    if (out.find("Written ") != std::string::npos) return "ok";
    static const char* const codes[] = {"", "Illegal function", "Illegal data address",
                                        "Illegal data value"};
    for (int c = 1; c <= 3; ++c)
      if (out.find(codes[c]) != std::string::npos) return "exception " + std::to_string(c);
    return "error " + out;
  }

  std::string base_;
  std::string target_;
  std::string last_output_;
};

// ---- The fixture --------------------------------------------------------------------------------

class mb_svr_e2e : public device_e2e {
 protected:
  // The masters go first: the buffer then stops with no connection left.
  ~mb_svr_e2e() override { masters.clear(); }

  // The configuration on a TCP server channel of a free port; waits until it listens (a
  // connection that sends nothing and closes again).
  void run_tcp(const std::vector<std::string>& sigs, const std::string& keys,
               const std::string& groups) {
    port = free_port();
    ASSERT_NO_FATAL_FAILURE(run(conf_xml(sigs, conf_tcp_channel(port, true), keys, groups)));
    const int fd = connect_to(port, 10000);
    ASSERT_GE(fd, 0) << "the server does not listen" << diag();
    close(fd);
  }
  // The configuration on the end "a" of a pty pair; masters open the end "b".
  void run_serial(const std::vector<std::string>& sigs, const std::string& keys,
                  const std::string& groups) {
    ASSERT_EQ(pty.start(inst.dir.path()), "");
    ASSERT_NO_FATAL_FAILURE(run(conf_xml(sigs, conf_serial_channel(inst.dir.file("a")), keys, groups)));
  }
  std::string master_end() const { return inst.dir.file("b"); }

  // A new master of kind "pymodbus" or "libmodbus" on the TCP port or the pty's end "b".
  mb_master& start_master(const std::string& kind, const std::string& transport, int unit = 1) {
    masters.emplace_back(new mb_master);
    const std::string where = transport == "tcp" ? std::to_string(port) : master_end();
    const std::string failed = masters.back()->start(kind, transport, where, unit);
    EXPECT_EQ(failed, "") << diag();
    return *masters.back();
  }

  bool wait_link(double state, int ms = k_wait_ms) { return wait_state("LINK", state, ms); }
  // Asks until the answer is the expected one (the server follows its signals every 100 ms);
  // the last answer.
  template <class M>
  std::string ask_until(M& master, const std::string& command, const std::string& expected,
                        int ms = k_wait_ms) {
    std::string got;
    wait_until(
        [&] {
          got = master.ask(command);
          return got == expected;
        },
        ms, 20);
    return got;
  }
  // The server's own log.
  std::string server_log() { return read_file(path_log_file("LINK", false)); }
  // What a failure shows: the end of the server's log and the masters' output.
  std::string diag() {
    const size_t keep = 4000;
    std::string s = "\n--- server log (end):\n" + log_end("LINK", keep);
    for (size_t i = 0; i < masters.size(); ++i) {
      const std::string out = masters[i]->output();
      s += "\n--- master " + std::to_string(i) + ":\n" +
           (out.size() > keep ? out.substr(out.size() - keep) : out);
    }
    return s;
  }

  int port = 0;
  std::vector<std::unique_ptr<mb_master>> masters;
};

// ---- Every master: values as registers, writes into signals ------------------------------------

// Input registers: A, B, C (uint16) from 10, a float F at 20 (a register pair), a bit DI at
// 30; output registers: W (0), T written through the register 1 that shows S, W2 and W3 (2,
// 3), a float FW at 40 and an int32 IW at 42 (register pairs), and the coils CO0..CO2 from 100.
const std::vector<std::string> k_sigs = {"A",  "B",  "C",  "F",  "DI", "W",   "T",   "S",
                                         "W2", "W3", "FW", "IW", "CO0", "CO1", "CO2"};
const std::string k_groups =
    group("MBiREGs", 3, 10, ireg("A") + ireg("B") + ireg("C")) +
    group("MBiREGs", 6, 20, ireg("F"), "mbgr=\"2\"") + group("MBiREGs", 1, 30, ireg("DI")) +
    group("MBoREGs", 3, 0, oreg("W") + oreg("T", "S") + oreg("W2") + oreg("W3")) +
    group("MBoREGs", 6, 40, oreg("FW"), "mbgr=\"2\"") +
    group("MBoREGs", 4, 42, oreg("IW"), "mbgr=\"2\"") +
    group("MBoREGs", 1, 100, oreg("CO0") + oreg("CO1") + oreg("CO2"));

struct master_case {
  const char* kind;  // "pymodbus", "libmodbus" or "mbpoll"
  const char* transport;
};

class mb_svr_masters : public mb_svr_e2e, public ::testing::WithParamInterface<master_case> {
 protected:
  // The master of a case: mbpoll, or one of the master programs.
  struct either {
    std::unique_ptr<mbpoll_master> poll;
    mb_master* prog = nullptr;
    std::string ask(const std::string& command) {
      return poll ? poll->ask(command) : prog->ask(command);
    }
    bool is_program() const { return prog != nullptr; }
  };

  // The configuration on the case's transport, then its master.
  void run_case(const master_case& c, const std::vector<std::string>& sigs,
                const std::string& groups, either& master) {
    const std::string transport = c.transport;
    if (transport == "tcp") {
      ASSERT_NO_FATAL_FAILURE(run_tcp(sigs, server_keys("tcp"), groups));
    } else {
      ASSERT_NO_FATAL_FAILURE(run_serial(sigs, server_keys(transport), groups));
    }
    if (std::string(c.kind) == "mbpoll") {
      master.poll.reset(
          new mbpoll_master(transport, transport == "tcp" ? std::to_string(port) : master_end()));
    } else {
      master.prog = &start_master(c.kind, transport);
      ASSERT_TRUE(master.prog->running());
    }
  }
  // diag() with what mbpoll printed last.
  std::string said(const either& master) {
    return (master.poll ? "\n--- mbpoll:\n" + master.poll->last_output() : "") + diag();
  }

  // The reason the case cannot run here, or "".
  static std::string missing(const master_case& c) {
    const std::string kind = c.kind;
    if (std::string(c.transport) != "tcp" && !socat_available()) return "socat is missing";
    if (kind == "pymodbus" && !pymodbus_master_available()) return "python3-pymodbus is missing";
    if (kind == "libmodbus" && libmodbus_master_path().empty())
      return "the libmodbus master was not built";
    if (kind == "mbpoll" && !mbpoll_available()) return "mbpoll is missing";
    return "";
  }
};

// The same requests through each master: the signals set here show as registers (16-bit, a
// float in two registers, a bit), and a read of part of a register pair or of the input
// registers with function 3 gets exception 2; functions 5, 6, 15 and 16 land in the signals
// (16-bit values, bits, a float and an int32 from register pairs); a register with "osig"
// sends what is written to its "sig" and keeps showing "osig".
TEST_P(mb_svr_masters, signals_show_as_registers_and_writes_land_in_signals) {
  const master_case& c = GetParam();
  const std::string why = missing(c);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string transport = c.transport;
  either master;
  ASSERT_NO_FATAL_FAILURE(run_case(c, k_sigs, k_groups, master));
  put("A", 1234);
  put("B", 0);
  put("C", 65535);
  put("F", -123.456);  // single C2 F6 E9 79
  put("DI", 1);
  put("S", 99);

  EXPECT_EQ(ask_until(master, "r4 10 3", "values 1234 0 65535"), "values 1234 0 65535")
      << said(master);
  EXPECT_EQ(ask_until(master, "r4 20 2", "values 49910 59769"), "values 49910 59769")
      << said(master);
  EXPECT_EQ(ask_until(master, "r2 30 1", "values 1"), "values 1") << said(master);
  // Half a float, or a float and a half: no whole registers.
  EXPECT_EQ(master.ask("r4 20 1"), "exception 2") << said(master);
  EXPECT_EQ(master.ask("r4 20 3"), "exception 2") << said(master);
  // mbpoll on TCP connects for each request and leaves again: no connection stays counted.
  EXPECT_TRUE(wait_link(!master.is_program() && transport == "tcp" ? 0 : 1)) << said(master);
  // Function 3 reads the output registers: nothing at 10.
  EXPECT_EQ(master.ask("r3 10 3"), "exception 2") << said(master);

  EXPECT_EQ(master.ask("w6 0 4321"), "ok") << said(master);
  EXPECT_TRUE(wait_value("W", 4321)) << said(master);
  EXPECT_EQ(master.ask("w16 2 7 65535"), "ok") << said(master);
  EXPECT_TRUE(wait_value("W2", 7)) << said(master);
  EXPECT_TRUE(wait_value("W3", 65535)) << said(master);
  // The register with "osig": the write goes to T, the register still shows S.
  EXPECT_EQ(master.ask("w6 1 55"), "ok") << said(master);
  EXPECT_TRUE(wait_value("T", 55)) << said(master);
  EXPECT_EQ(master.ask("r3 0 4"), "values 4321 99 7 65535") << said(master);
  EXPECT_EQ(current("S").value, 99.0);
  // 32-bit values from register pairs, high register first.
  EXPECT_EQ(master.ask("w16 40 16768 0"), "ok") << said(master);  // 41 80 00 00
  EXPECT_TRUE(wait_value("FW", 16.0)) << said(master);
  EXPECT_EQ(master.ask("w16 42 65535 65534"), "ok") << said(master);
  EXPECT_TRUE(wait_value("IW", -2)) << said(master);
  EXPECT_EQ(master.ask("r3 40 2"), "values 16768 0") << said(master);
  EXPECT_EQ(master.ask("r3 42 2"), "values 65535 65534") << said(master);
  // The two pairs are of different types: no read covers both.
  EXPECT_EQ(master.ask("r3 40 4"), "exception 2") << said(master);

  EXPECT_EQ(master.ask("w5 100 1"), "ok") << said(master);
  EXPECT_TRUE(wait_value("CO0", 1)) << said(master);
  EXPECT_EQ(master.ask("w15 101 1 1"), "ok") << said(master);
  EXPECT_TRUE(wait_value("CO1", 1)) << said(master);
  EXPECT_TRUE(wait_value("CO2", 1)) << said(master);
  EXPECT_EQ(master.ask("w5 101 0"), "ok") << said(master);
  EXPECT_TRUE(wait_value("CO1", 0)) << said(master);
  EXPECT_EQ(ask_until(master, "r1 100 3", "values 1 0 1"), "values 1 0 1") << said(master);
  EXPECT_EQ(current("CO0").value, 1.0);
}

// The largest requests and answers of each transport: 125 registers read (250 data bytes), 62
// floats read (124 registers), 123 registers and 61 floats written; then, for the master
// programs, reads and writes of 125 and 100 registers back to back.
TEST_P(mb_svr_masters, the_largest_frames_pass) {
  const master_case& c = GetParam();
  const std::string why = missing(c);
  if (!why.empty()) GTEST_SKIP() << why;
  std::vector<std::string> sigs;
  std::string regs;
  std::string floats;
  for (int i = 0; i < 125; ++i) {
    sigs.push_back("R" + std::to_string(i));
    regs += oreg(sigs.back());
  }
  for (int i = 0; i < 62; ++i) {
    sigs.push_back("F" + std::to_string(i));
    floats += oreg(sigs.back());
  }
  either master;
  ASSERT_NO_FATAL_FAILURE(run_case(
      c, sigs, group("MBoREGs", 3, 0, regs) + group("MBoREGs", 6, 200, floats, "mbgr=\"2\""),
      master));
  std::string registers = "values";
  for (int i = 0; i < 125; ++i) {
    put("R" + std::to_string(i), i + 1);
    registers += " " + std::to_string(i + 1);
  }
  std::string pairs = "values";
  for (int i = 0; i < 62; ++i) {
    put("F" + std::to_string(i), 1.5);
    pairs += " 16320 0";  // 3F C0 00 00
  }
  EXPECT_EQ(ask_until(master, "r3 0 125", registers), registers) << said(master);
  EXPECT_EQ(ask_until(master, "r3 200 124", pairs), pairs) << said(master);

  std::string write = "w16 0";
  for (int i = 0; i < 123; ++i) write += " " + std::to_string(500 + i);
  EXPECT_EQ(master.ask(write), "ok") << said(master);
  EXPECT_TRUE(wait_value("R0", 500)) << said(master);
  EXPECT_TRUE(wait_value("R122", 622)) << said(master);
  EXPECT_TRUE(wait_value("R123", 124)) << "beyond the write" << said(master);
  write = "w16 200";
  for (int i = 0; i < 61; ++i) write += " 16672 0";  // 41 20 00 00
  EXPECT_EQ(master.ask(write), "ok") << said(master);
  EXPECT_TRUE(wait_value("F0", 10.0)) << said(master);
  EXPECT_TRUE(wait_value("F60", 10.0)) << said(master);
  EXPECT_TRUE(wait_value("F61", 1.5)) << "beyond the write" << said(master);

  if (!master.is_program()) return;
  const std::string reads = master.ask("loop3 0 125 30");
  EXPECT_EQ(reads.compare(0, 8, "done 30 "), 0) << reads << said(master);
  const std::string writes = master.ask("loop16 0 100 30");
  EXPECT_EQ(writes.compare(0, 8, "done 30 "), 0) << writes << said(master);
  // The last write of the loop (request 29) put 29 + j into register j.
  EXPECT_TRUE(wait_value("R99", 128)) << said(master);
}

INSTANTIATE_TEST_SUITE_P(peers, mb_svr_masters,
                         ::testing::Values(master_case{"pymodbus", "tcp"},
                                           master_case{"pymodbus", "rtu"},
                                           master_case{"pymodbus", "ascii"},
                                           master_case{"libmodbus", "tcp"},
                                           master_case{"libmodbus", "rtu"},
                                           master_case{"mbpoll", "tcp"},
                                           master_case{"mbpoll", "rtu"}),
                         [](const ::testing::TestParamInfo<master_case>& i) {
                           return std::string(i.param.kind) + "_" + i.param.transport;
                         });

// A master of another unit address gets no answer and leaves the validity 0; the right unit
// address is answered and reports the link (TCP: the unit identifier of the MBAP header).
class mb_svr_units : public mb_svr_e2e, public ::testing::WithParamInterface<const char*> {};

TEST_P(mb_svr_units, another_unit_address_gets_no_answer) {
  const std::string transport = GetParam();
  if (libmodbus_master_path().empty()) GTEST_SKIP() << "the libmodbus master was not built";
  if (transport != "tcp" && !socat_available()) GTEST_SKIP() << "socat is missing";
  const std::string groups = group("MBiREGs", 3, 10, ireg("A"));
  if (transport == "tcp") {
    ASSERT_NO_FATAL_FAILURE(run_tcp({"A"}, server_keys("tcp"), groups));
  } else {
    ASSERT_NO_FATAL_FAILURE(run_serial({"A"}, server_keys(transport), groups));
  }
  put("A", 7);
  mb_master& other = start_master("libmodbus", transport, 2);
  ASSERT_EQ(other.ask("timeout 500"), "ok");
  EXPECT_EQ(other.ask("r4 10 1").compare(0, 6, "error "), 0) << diag();
  EXPECT_EQ(current("LINK").value, 0.0) << diag();
  other.stop();
  mb_master& right = start_master("libmodbus", transport, 1);
  EXPECT_EQ(ask_until(right, "r4 10 1", "values 7"), "values 7") << diag();
  EXPECT_TRUE(wait_link(1)) << diag();
}

// Two servers on one serial line, units 1 and 2: each answers its own unit with its own
// registers and reports its own link.
TEST_F(mb_svr_e2e, two_servers_on_one_serial_line_answer_their_own_units) {
  if (libmodbus_master_path().empty()) GTEST_SKIP() << "the libmodbus master was not built";
  if (!socat_available()) GTEST_SKIP() << "socat is missing";
  ASSERT_EQ(pty.start(inst.dir.path()), "");
  std::string xml = conf_xml({"A", "B", "LINK2"}, conf_serial_channel(inst.dir.file("a")),
                             server_keys("rtu"), group("MBiREGs", 3, 10, ireg("A")));
  // The second server goes into the port, after the first.
  const std::string end = "</ref>\n</REFs>\n";
  ASSERT_EQ(xml.compare(xml.size() - end.size(), end.size(), end), 0);
  xml.resize(xml.size() - end.size());
  xml += " <ref tp=\"MBsvr\" a=\"1\" var_ok=\"LINK2\" kp=\"2\" mbb2=\"1\" log_sz=\"100\" " +
         server_keys("rtu") + ">\n" + group("MBiREGs", 3, 10, ireg("B")) + " </ref>\n" + end;
  ASSERT_NO_FATAL_FAILURE(run(xml));
  put("A", 5);
  put("B", 6);
  mb_master& first = start_master("libmodbus", "rtu", 1);
  EXPECT_EQ(ask_until(first, "r4 10 1", "values 5"), "values 5") << diag();
  EXPECT_TRUE(wait_link(1)) << diag();
  EXPECT_EQ(current("LINK2").value, 0.0) << "unit 2 was not asked yet";
  first.stop();
  mb_master& second = start_master("libmodbus", "rtu", 2);
  EXPECT_EQ(ask_until(second, "r4 10 1", "values 6"), "values 6") << diag();
  EXPECT_TRUE(wait_until([&] { return current("LINK2").value == 1.0; })) << diag();
}

INSTANTIATE_TEST_SUITE_P(transports, mb_svr_units, ::testing::Values("tcp", "rtu"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

// ---- The address spaces -------------------------------------------------------------------------

// Input registers A, B, C (uint16) at 10..12, a bit DI at 20, and at 60 and 61 the channel's
// validity CH (written by the channel) and the system signal "_YEAR", which no master may
// write; output registers W at 0 and a register at 1 that shows S and writes T, and a coil CO
// at 5. The signals hold A 11, B 12, C 13, DI 1, W 21, S 22, CO 1; the writes write what the
// registers hold, so that every read gives the same answer before and after them.
const std::vector<std::string> k_space_sigs = {"A", "B", "C", "DI", "W", "T", "S", "CO"};
const std::string k_space_groups =
    group("MBiREGs", 3, 10, ireg("A") + ireg("B") + ireg("C")) +
    group("MBiREGs", 1, 20, ireg("DI")) + group("MBiREGs", 3, 60, ireg("CH") + ireg("_YEAR")) +
    group("MBoREGs", 3, 0, oreg("W") + oreg("T", "S")) +
    group("MBoREGs", 1, 5, oreg("CO"));

struct space_case {
  int space;            // "mbspace1"
  const char* request;  // a command of the libmodbus master
  const char* answer;
};

const space_case k_space_cases[] = {
    // Separate spaces for input and output registers; functions 1 and 3 see the outputs, 2 and
    // 4 the inputs, every write the outputs.
    {0, "r4 10 3", "values 11 12 13"},
    {0, "r3 0 2", "values 21 22"},
    {0, "r1 5 1", "values 1"},
    {0, "r2 20 1", "values 1"},
    {0, "r3 10 3", "exception 2"},
    {0, "r4 0 2", "exception 2"},
    {0, "r2 5 1", "exception 2"},
    {0, "r1 20 1", "exception 2"},
    {0, "r3 0 3", "exception 2"},   // 2 is no register
    {0, "r4 10 4", "exception 2"},  // past the group's end
    {0, "r4 11 2", "values 12 13"},
    {0, "w6 0 21", "ok"},
    {0, "w16 0 21 22", "ok"},
    {0, "w5 5 1", "ok"},
    {0, "w15 5 1", "ok"},
    {0, "w6 10 11", "exception 2"},
    {0, "w16 0 21 22 0", "exception 2"},
    {0, "w5 20 1", "exception 2"},
    // One space: every function reaches every register (inputs may be written).
    {1, "r3 10 3", "values 11 12 13"},
    {1, "r4 10 3", "values 11 12 13"},
    {1, "r3 0 2", "values 21 22"},
    {1, "r4 0 2", "values 21 22"},
    {1, "r1 5 1", "values 1"},
    {1, "r2 5 1", "values 1"},
    {1, "r1 20 1", "values 1"},
    {1, "r2 20 1", "values 1"},
    {1, "r3 1 10", "exception 2"},
    {1, "w6 0 21", "ok"},
    {1, "w16 0 21 22", "ok"},
    {1, "w6 10 11", "ok"},
    {1, "w16 10 11 12 13", "ok"},
    {1, "w5 5 1", "ok"},
    {1, "w5 20 1", "ok"},
    {1, "w6 3 1", "exception 2"},
    {1, "w6 60 0", "exception 2"},
    {1, "w6 61 2000", "exception 2"},
    {1, "w16 60 0 2000", "exception 2"},
    // A space per function: coils, discrete inputs, holding and input registers apart.
    {2, "r1 5 1", "values 1"},
    {2, "r2 20 1", "values 1"},
    {2, "r3 0 2", "values 21 22"},
    {2, "r4 10 3", "values 11 12 13"},
    {2, "r3 10 3", "exception 2"},
    {2, "r4 0 2", "exception 2"},
    {2, "r1 20 1", "exception 2"},
    {2, "r2 5 1", "exception 2"},
    {2, "r3 5 1", "exception 2"},
    {2, "r1 0 1", "exception 2"},
    {2, "w6 0 21", "ok"},
    {2, "w16 0 21 22", "ok"},
    {2, "w5 5 1", "ok"},
    {2, "w15 5 1", "ok"},
    {2, "w6 10 11", "exception 2"},
    {2, "w5 0 1", "exception 2"},
    {2, "w6 5 1", "exception 2"},
    {2, "w15 20 1", "exception 2"},
};

class mb_svr_spaces : public mb_svr_e2e, public ::testing::WithParamInterface<int> {};

// The rows of the table for one "mbspace1", asked by the libmodbus master over TCP. A row that
// expects values is asked until the values came (the registers follow their signals).
TEST_P(mb_svr_spaces, requests_get_the_answers_of_the_address_space) {
  if (libmodbus_master_path().empty()) GTEST_SKIP() << "the libmodbus master was not built";
  const int space = GetParam();
  ASSERT_NO_FATAL_FAILURE(run_tcp(k_space_sigs, server_keys("tcp", 60, space), k_space_groups));
  const struct {
    const char* sig;
    double value;
  } values[] = {{"A", 11}, {"B", 12}, {"C", 13}, {"DI", 1}, {"W", 21}, {"S", 22}, {"CO", 1}};
  for (const auto& v : values) put(v.sig, v.value);
  mb_master& master = start_master("libmodbus", "tcp");
  ASSERT_TRUE(master.running());
  for (const space_case& c : k_space_cases) {
    if (c.space != space) continue;
    const std::string expected = c.answer;
    const std::string got = expected.compare(0, 7, "values ") == 0
                                ? ask_until(master, c.request, expected, 5000)
                                : master.ask(c.request);
    EXPECT_EQ(got, expected) << "mbspace1 " << space << ": " << c.request << diag();
  }
  // The writes of the table reached the signals (with the values they had).
  EXPECT_TRUE(wait_value("T", 22)) << diag();
  EXPECT_TRUE(wait_value("W", 21)) << diag();
  EXPECT_EQ(current("CH").value, 1.0) << "a refused write changed the channel's validity";
}

INSTANTIATE_TEST_SUITE_P(spaces, mb_svr_spaces, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return "mbspace1_" + std::to_string(i.param);
                         });

// ---- Eight masters at once ----------------------------------------------------------------------

// Four pymodbus and four libmodbus masters on TCP at once, each writing its own register (0..7,
// functions 6 and 16 in turn) and reading it back, all reading the same three input registers,
// then each reading all eight output registers 20 times back to back: every answer is right,
// every signal ends with the last value its master wrote. The validity is 1 while at least one
// master is connected, also after a connection that never asked came and went; it is 0 once the
// last master has left.
TEST_F(mb_svr_e2e, eight_tcp_masters_at_once_and_the_validity) {
  if (!pymodbus_master_available()) GTEST_SKIP() << "python3-pymodbus is missing";
  if (libmodbus_master_path().empty()) GTEST_SKIP() << "the libmodbus master was not built";
  constexpr int k_masters = 8;
  constexpr int k_rounds = 25;
  std::vector<std::string> sigs = {"A", "B", "C"};
  std::string outputs;
  for (int i = 0; i < k_masters; ++i) {
    sigs.push_back("W" + std::to_string(i));
    outputs += oreg("W" + std::to_string(i));
  }
  ASSERT_NO_FATAL_FAILURE(run_tcp(sigs, server_keys("tcp"),
                                  group("MBiREGs", 3, 10, ireg("A") + ireg("B") + ireg("C")) +
                                      group("MBoREGs", 3, 0, outputs)));
  put("A", 111);
  put("B", 222);
  put("C", 333);
  EXPECT_EQ(current("LINK").value, 0.0) << "no master has asked yet";

  for (int i = 0; i < k_masters; ++i) {
    mb_master& m = start_master(i % 2 == 0 ? "pymodbus" : "libmodbus", "tcp");
    ASSERT_TRUE(m.running());
  }
  ASSERT_EQ(ask_until(*masters[0], "r4 10 3", "values 111 222 333"), "values 111 222 333")
      << diag();
  EXPECT_TRUE(wait_link(1)) << diag();

  // Every master's rounds go out at once; each master answers its lines in order.
  auto value_of = [](int master, int round) { return 1000 * (master + 1) + round; };
  for (int i = 0; i < k_masters; ++i) {
    for (int k = 0; k < k_rounds; ++k) {
      masters[i]->send(mb_master::write_cmd(k % 2 == 0 ? 6 : 16, i, {value_of(i, k)}));
      masters[i]->send(mb_master::read_cmd(3, i, 1));
      masters[i]->send(mb_master::read_cmd(4, 10, 3));
    }
    // Then reads back to back, as the benchmark runs them.
    masters[i]->send("loop3 0 8 20");
  }
  for (int i = 0; i < k_masters; ++i) {
    for (int k = 0; k < k_rounds; ++k) {
      const std::string wrote = masters[i]->answer();
      EXPECT_EQ(wrote, "ok") << "master " << i << " round " << k << diag();
      // The register shows the master's own last write, or one of its earlier ones while the
      // news of those is still on its way back; never a value of another master.
      const std::string back = masters[i]->answer();
      bool own = false;
      for (int j = 0; j <= k && !own; ++j)
        own = back == "values " + std::to_string(value_of(i, j));
      EXPECT_TRUE(own) << "master " << i << " round " << k << ": " << back << diag();
      EXPECT_EQ(masters[i]->answer(), "values 111 222 333")
          << "master " << i << " round " << k << diag();
    }
    const std::string loop = masters[i]->answer();
    EXPECT_EQ(loop.compare(0, 8, "done 20 "), 0) << "master " << i << ": " << loop << diag();
  }
  std::string all = "values";
  for (int i = 0; i < k_masters; ++i) {
    EXPECT_TRUE(wait_value("W" + std::to_string(i), value_of(i, k_rounds - 1))) << diag();
    all += " " + std::to_string(value_of(i, k_rounds - 1));
  }
  EXPECT_EQ(ask_until(*masters[3], "r3 0 8", all), all) << diag();

  // A connection that never asks comes and goes: it was never counted.
  const int idle = connect_to(port);
  ASSERT_GE(idle, 0);
  close(idle);
  for (int i = 0; i + 1 < k_masters; ++i) EXPECT_TRUE(masters[i]->quit()) << i << diag();
  // The last master keeps the validity up (a connection is taken off as its channel thread
  // sees it closed, at once on loopback).
  pause_ms(300);
  EXPECT_EQ(current("LINK").value, 1.0) << diag();
  EXPECT_EQ(masters.back()->ask("r4 10 3"), "values 111 222 333") << diag();
  EXPECT_TRUE(masters.back()->quit()) << diag();
  EXPECT_TRUE(wait_link(0)) << diag();
}

// ---- The idle time-out --------------------------------------------------------------------------

// One MBAP request, function 4 from 10 for 3 registers (transaction 0x1234 or 0x1235).
std::string fc4_request(uint8_t transaction_low) {
  const uint8_t b[] = {0x12, transaction_low, 0x00, 0x00, 0x00, 0x06,
                       0x01, 0x04,            0x00, 0x0A, 0x00, 0x03};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}
// The answer: the request's transaction and protocol ids, length 9, unit 1, function 4, byte
// count 6, the registers 1, 2 and 3 high byte first.
std::string fc4_answer(uint8_t transaction_low) {
  const uint8_t b[] = {0x12, transaction_low, 0x00, 0x00, 0x00, 0x09, 0x01, 0x04, 0x06,
                       0x00, 0x01,            0x00, 0x02, 0x00, 0x03};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// A raw TCP client of the server; the input registers A, B, C from 10.
class mb_svr_raw : public mb_svr_e2e {
 protected:
  void run_raw(int mbtout) {
    ASSERT_NO_FATAL_FAILURE(run_tcp({"A", "B", "C"}, server_keys("tcp", mbtout),
                                    group("MBiREGs", 3, 10, ireg("A") + ireg("B") + ireg("C"))));
  }
  // Sets A, B, C to 1, 2, 3 and waits until a request gets them (each try is a connection of
  // its own).
  void set_registers_1_2_3() {
    put("A", 1);
    put("B", 2);
    put("C", 3);
    ASSERT_TRUE(wait_until([&] {
      const int fd = connect_to(port);
      const bool sent = send_text(fd, fc4_request(0x33));
      const bool right = sent && recv_text(fd, 15) == fc4_answer(0x33);
      close(fd);
      return right;
    })) << diag();
  }
};

// "mbtout" 2: the server closes a connection that got no answer for 2 s, counted from the last
// answer: a second request after about one second moves the end on. The connection of a raw
// client is closed no earlier than 1.5 s after the second answer and within a generous bound.
TEST_F(mb_svr_raw, an_idle_connection_is_closed_after_mbtout) {
  ASSERT_NO_FATAL_FAILURE(run_raw(2));
  ASSERT_NO_FATAL_FAILURE(set_registers_1_2_3());

  using steady = std::chrono::steady_clock;
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_text(fd, fc4_request(0x34)));
  ASSERT_EQ(recv_text(fd, 15), fc4_answer(0x34)) << diag();
  EXPECT_TRUE(wait_link(1)) << diag();
  pause_ms(1000);
  ASSERT_TRUE(send_text(fd, fc4_request(0x35)));
  ASSERT_EQ(recv_text(fd, 15), fc4_answer(0x35)) << "closed before its time-out" << diag();
  const steady::time_point answered = steady::now();
  const bool closed = peer_closed(fd, 20000);
  const auto open_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - answered).count();
  close(fd);
  EXPECT_TRUE(closed) << diag();
  EXPECT_GE(open_ms, 1500) << diag();
  EXPECT_TRUE(wait_link(0)) << diag();
}

// "mbtout" 60 on the shifted clock: the connection stays while the time-out has not passed and
// is closed once the clock has moved past it.
TEST_F(mb_svr_raw, an_idle_connection_outlives_a_shorter_pause_and_goes_after_mbtout) {
  ASSERT_NO_FATAL_FAILURE(run_raw(60));
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_text(fd, fc4_request(0x36)));
  ASSERT_EQ(recv_text(fd, 15).substr(0, 9), fc4_answer(0x36).substr(0, 9)) << diag();
  clock.offset_ms += 50000;
  EXPECT_FALSE(peer_closed(fd, 500)) << "closed 50 s after the answer" << diag();
  clock.offset_ms += 11000;
  EXPECT_TRUE(peer_closed(fd, 10000)) << diag();
  close(fd);
  EXPECT_TRUE(wait_link(0)) << diag();
}

// ---- TCP framing through the channel --------------------------------------------------------

struct framing_case {
  const char* what;
  std::vector<const char*> pieces;  // sent one after the other, with a pause between them
  const char* answer;               // "" for none
};

const char k_fc4_answer_41[] = "00 41 00 00 00 09 01 04 06 00 01 00 02 00 03";

const framing_case k_framing_cases[] = {
    {"a request cut inside the header", {"00 41 00 00 00", "06 01 04 00 0A 00 03"},
     k_fc4_answer_41},
    {"a request cut after eight bytes", {"00 41 00 00 00 06 01 04", "00 0A 00 03"},
     k_fc4_answer_41},
    {"a request a byte at a time",
     {"00", "41", "00", "00", "00", "06", "01", "04", "00", "0A", "00", "03"},
     k_fc4_answer_41},
    {"two requests in one segment",
     {"00 42 00 00 00 06 01 04 00 0A 00 03 00 43 00 00 00 06 01 04 00 0A 00 03"}, ""},
    {"a protocol id other than 0", {"00 44 00 01 00 06 01 04 00 0A 00 03"}, ""},
    {"an MBAP length above 254", {"00 45 00 00 00 FF 01 04 00 0A 00 03"}, ""},
    {"another unit identifier", {"00 46 00 00 00 06 02 04 00 0A 00 03"}, ""},
};

// Requests through the TCP channel in pieces are gathered until the MBAP length is complete;
// frames the server drops (two requests at once, a foreign protocol id or unit, a length no
// request can have) get no answer and leave the connection serving the next request.
TEST_F(mb_svr_raw, requests_in_pieces_are_gathered_and_dropped_frames_leave_the_line_usable) {
  ASSERT_NO_FATAL_FAILURE(run_raw(60));
  ASSERT_NO_FATAL_FAILURE(set_registers_1_2_3());
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  for (const framing_case& c : k_framing_cases) {
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) pause_ms(150);  // more than the server's wait between reads
      const std::vector<uint8_t> piece = hex(c.pieces[i]);
      ASSERT_TRUE(send_text(fd, std::string(piece.begin(), piece.end()))) << c.what;
    }
    const std::vector<uint8_t> expected = hex(c.answer);
    if (expected.empty()) {
      EXPECT_EQ(to_hex(recv_text(fd, 1, 300)), "") << c.what << diag();
      pause_ms(150);
    } else {
      EXPECT_EQ(to_hex(recv_text(fd, expected.size())), to_hex(expected)) << c.what << diag();
    }
    // The next request is answered.
    ASSERT_TRUE(send_text(fd, fc4_request(0x50))) << c.what;
    EXPECT_EQ(to_hex(recv_text(fd, 15)), to_hex(fc4_answer(0x50))) << "after " << c.what << diag();
  }
  close(fd);
}

}  // namespace
