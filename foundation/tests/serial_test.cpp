// Serial port transport against a real peer: a socat pseudo-terminal pair in the test's folder,
// one end driven by xq_com, the other by the test. Covered: the line settings and speeds the
// port applies, the exchange through the connection loop and its traffic dump, the 3-second
// reopening after an end (on a stubbed monotonic clock), restart, stop, the blocker, the start
// pause, the quiet phase, a refused parser, a missing device logged once, and a port thread that
// cannot be created.
//
// Under qemu user emulation (TM_UNDER_QEMU set) the termios2 ioctls are not translated, so the
// test of speeds set by value is skipped there; everything else runs.
#include "foundation/xq_serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "testkit/text_tools.h"
#include "testkit/wait.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_time.h"

using namespace xqKIT;

namespace tm_test {
int serial_speed_probe(int fd, bool& by_value);
}

namespace {

// ---- Line settings without a port ----------------------------------------------------------

TEST(com_line_setup, data_parity_and_stop_bits_table) {
  struct row {
    int data_bits, parity, stop_bits;
    tcflag_t size, parity_bits, stop;
    bool checked;
  };
  const row rows[] = {
      {8, 0, 0, CS8, 0, 0, false},
      {7, 1, 0, CS7, PARENB | PARODD, 0, true},
      {7, 2, 2, CS7, PARENB, CSTOPB, true},
      {6, 3, 1, CS6, PARENB | PARODD | CMSPAR, CSTOPB, true},
      {5, 4, 0, CS5, PARENB | CMSPAR, 0, true},
      {9, 7, 2, CS8, 0, CSTOPB, false},
      {4, -1, 0, CS8, 0, 0, false},
  };
  for (const row& r : rows) {
    // Start from every bit set, so that the settings must clear what they do not want.
    struct termios tio;
    std::memset(&tio, 0xFF, sizeof tio);
    xq_com_line_setup(tio, r.data_bits, r.parity, r.stop_bits);
    SCOPED_TRACE(std::to_string(r.data_bits) + "/" + std::to_string(r.parity) + "/" +
                 std::to_string(r.stop_bits));
    EXPECT_EQ(r.size, tio.c_cflag & CSIZE);
    EXPECT_EQ(r.parity_bits, tio.c_cflag & (PARENB | PARODD | CMSPAR));
    EXPECT_EQ(r.stop, tio.c_cflag & CSTOPB);
    EXPECT_EQ(r.checked, (tio.c_iflag & INPCK) != 0);
  }
}

TEST(com_line_setup, raw_mode_and_read_timing) {
  struct termios tio;
  std::memset(&tio, 0xFF, sizeof tio);
  xq_com_line_setup(tio, 8, 0, 0);
  EXPECT_EQ(0u, tio.c_cflag & CRTSCTS);
  EXPECT_EQ(static_cast<tcflag_t>(CREAD | CLOCAL), tio.c_cflag & (CREAD | CLOCAL));
  EXPECT_EQ(0u, tio.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                               IXON | IXOFF | IXANY | IMAXBEL));
  EXPECT_EQ(0u, tio.c_oflag & OPOST);
  EXPECT_EQ(0u, tio.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL));
  for (int slot : {VINTR, VQUIT, VERASE, VKILL, VEOF, VEOL, VEOL2}) {
    if (slot != VMIN && slot != VTIME) {
      EXPECT_EQ(0, tio.c_cc[slot]) << slot;
    }
  }
  EXPECT_EQ(0, tio.c_cc[VMIN]);
  EXPECT_EQ(1, tio.c_cc[VTIME]);
  // The speed bits are not the line settings' business.
  struct termios speed;
  std::memset(&speed, 0, sizeof speed);
  cfsetospeed(&speed, B57600);
  const tcflag_t before = speed.c_cflag & CBAUD;
  xq_com_line_setup(speed, 8, 0, 0);
  EXPECT_EQ(before, speed.c_cflag & CBAUD);
}

TEST(com_device_path, bare_name_lies_in_dev) {
  EXPECT_EQ("/dev/ttyS1", xq_com_device_path("ttyS1"));
  EXPECT_EQ("/dev/ttyUSB0", xq_com_device_path("/dev/ttyUSB0"));
  EXPECT_EQ("serial/by-id/x", xq_com_device_path("serial/by-id/x"));
}

// ---- A port on a pseudo-terminal pair --------------------------------------------------------

using tm_test::wait_for;

// What the test wants the parsers to do and what they saw, shared with the port thread.
struct script {
  xq_mutex lock;
  int result = xq_pass_continue;  // process result for every pass
  std::string answer;             // sent in reply to every input
  std::string received;           // every byte process was given
  int passes = 0;                 // process calls
  int stopped = 0;                // stopped calls
  int deleted = 0;                // parsers destroyed
  int refusals = 0;               // create_parser calls to answer with null
  int created = 0;                // parsers made
  std::vector<std::string> peers;

  template <class F>
  auto with(F f) {
    xq_mutex_guard guard(lock);
    return f();
  }
};

class script_parser : public xq_buf_parser {
public:
  explicit script_parser(script& s) : s_(s) {}
  ~script_parser() override {
    s_.with([&] { return ++s_.deleted; });
  }
  uint8_t* recv_buf() override { return in_; }
  int recv_space() override { return static_cast<int>(sizeof in_); }
  int process(int n) override {
    xq_mutex_guard guard(s_.lock);
    ++s_.passes;
    if (n > 0) {
      s_.received.append(reinterpret_cast<char*>(in_), static_cast<size_t>(n));
      out_ = s_.answer;
    }
    return s_.result;
  }
  uint8_t* send_buf() override { return reinterpret_cast<uint8_t*>(&out_[0]); }
  int send_len() override { return static_cast<int>(out_.size()); }
  void sent() override { out_.clear(); }
  int timeout_ms() override { return 10; }
  void stopped() override {
    s_.with([&] { return ++s_.stopped; });
  }

private:
  script& s_;
  uint8_t in_[64];
  std::string out_;
};

class script_factory : public xq_buf_parser_factory {
public:
  script_factory(script& s, xq_log& log) : s_(s), log_(log) {}
  xq_buf_parser* create_parser(i_canal*, const std::string& peer) override {
    xq_mutex_guard guard(s_.lock);
    s_.peers.push_back(peer);
    if (s_.refusals > 0) {
      --s_.refusals;
      return nullptr;
    }
    ++s_.created;
    return new script_parser(s_);
  }
  xq_log* log() override { return &log_; }
  std::string name() override { return "com1"; }

private:
  script& s_;
  xq_log& log_;
};

class test_blocker : public xq_buff_lock {
public:
  bool is_locked() override { return locked.load(); }
  std::string lock_text() override { return "[lk]"; }
  std::atomic<bool> locked{false};
};

bool under_qemu() {
  const char* v = std::getenv("TM_UNDER_QEMU");
  return v != nullptr && *v != 0 && std::strcmp(v, "0") != 0;
}

class com_port : public ::testing::Test {
protected:
  void SetUp() override {
    previous_ = xq_clock_use(&clock_);
    ASSERT_TRUE(log_.open(dir_.file("com.log"), 1 << 20, 0));
    ASSERT_EQ(pty_.start(dir_.path()), "");
    params_.factory = &factory_;
    params_.device = dir_.file("a");
    params_.speed = 9600;
    params_.data_bits = 8;
  }

  void TearDown() override {
    if (com_) {
      com_->stop();
      EXPECT_TRUE(wait_for([&] { return registry_.members().empty(); }))
          << "port thread did not end";
      com_.reset();
    }
    pty_.stop();
    log_.close();
    if (previous_ != &clock_) xq_clock_use(previous_);
  }

  // Starts the port and waits until its thread is listed (so that stop and the registry see it).
  void start() {
    com_.reset(new xq_com(registry_));
    com_->start(params_);
    ASSERT_TRUE(wait_for([&] { return !registry_.members().empty(); }));
  }

  std::string log_text() { return tm_test::read_file(dir_.file("com.log")); }
  bool logged(const std::string& part) { return log_text().find(part) != std::string::npos; }
  bool wait_logged(const std::string& part) {
    return wait_for([&] { return logged(part); });
  }
  size_t count(const std::string& part) { return tm_test::count_of(log_text(), part); }

  void peer_write(const std::string& data) {
    ASSERT_EQ(static_cast<ssize_t>(data.size()), ::write(pty_.peer(), data.data(), data.size()));
  }

  int created() { return s_.with([&] { return s_.created; }); }

  tm_test::temp_dir dir_;
  // A monotonic clock that moves only when the test says so, the wall clock fixed; installed
  // from SetUp to TearDown, while the port's thread runs.
  tm_test::test_clock clock_{1700000000000LL, 1000000000000LL, false};
  i_clock* previous_ = &clock_;
  xq_log log_;
  tm_test::pty_pair pty_;
  script s_;
  script_factory factory_{s_, log_};
  xq_thread_registry registry_{10};
  xq_com_params params_;
  std::unique_ptr<xq_com> com_;
};

constexpr int64_t k_3s = 3000000000LL;

TEST_F(com_port, exchange_goes_through_parser_and_is_dumped) {
  params_.speed = 57600;
  params_.dump_level = 3;
  s_.answer = "pong";
  start();
  ASSERT_TRUE(wait_logged(" --- START ---"));
  peer_write("ping");
  EXPECT_EQ("pong", pty_.read(4));
  EXPECT_EQ("ping", s_.with([&] { return s_.received; }));

  const std::string p = ": com1 (" + dir_.file("a") + " 57600 8N1) : ";
  EXPECT_TRUE(logged(p + " --- START ---"));
  EXPECT_TRUE(wait_logged(" | MES | --> ping"));
  EXPECT_TRUE(logged(" | MES | --> 70 69 6E 67"));
  EXPECT_TRUE(logged(" | MES | <== pong"));
  EXPECT_TRUE(logged(" | MES | <== 70 6F 6E 67"));
  EXPECT_EQ(std::vector<std::string>{dir_.file("a")}, s_.with([&] { return s_.peers; }));
  const auto members = registry_.members();
  ASSERT_EQ(1u, members.size());
  EXPECT_EQ("com1:a", members.begin()->second);
  // The prefix starts with the port thread's id.
  EXPECT_TRUE(logged(std::to_string(members.begin()->first) + p));
}

TEST_F(com_port, open_configures_raw_line_at_standard_speed) {
  params_.speed = 57600;
  start();
  ASSERT_TRUE(wait_logged(" --- START ---"));
  const std::string settings = pty_.stty();
  for (const char* part : {"speed 57600 baud", "min = 0; time = 1;", "-icanon", "-isig",
                           "-echo ", "-opost", "-ixon", "-icrnl", "-crtscts", "clocal", "cread"}) {
    EXPECT_NE(std::string::npos, settings.find(part)) << part << "\n" << settings;
  }
}

TEST_F(com_port, speed_outside_table_is_set_by_value) {
  if (under_qemu()) {
    GTEST_SKIP() << "qemu user mode does not translate the termios2 ioctls (TCGETS2/TCSETS2)";
  }
  struct row {
    int speed;
    bool by_value;
  };
  for (const row r : {row{230400, true}, row{57600, false}, row{250000, true}}) {
    SCOPED_TRACE(r.speed);
    params_.speed = r.speed;
    start();
    ASSERT_TRUE(wait_logged(" " + std::to_string(r.speed) + " 8N1) :  --- START ---"));
    const int fd = ::open(dir_.file("a").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    bool by_value = !r.by_value;
    EXPECT_EQ(r.speed, tm_test::serial_speed_probe(fd, by_value));
    EXPECT_EQ(r.by_value, by_value);
    ::close(fd);
    com_->stop();
    ASSERT_TRUE(wait_for([&] { return registry_.members().empty(); }));
  }
}

TEST_F(com_port, lines_that_cannot_be_raised_are_reported_and_port_used) {
  params_.dtr = 1;
  params_.rts = 1;
  s_.answer = "ok";
  start();
  ASSERT_TRUE(wait_logged(" --- START ---"));
  EXPECT_TRUE(logged(" | ERR | "));
  EXPECT_TRUE(logged("error set DTR - . strerror: "));
  EXPECT_TRUE(logged("error set RTS - . strerror: "));
  peer_write("?");
  EXPECT_EQ("ok", pty_.read(2));
}

TEST_F(com_port, parser_end_closes_port_and_reopens_after_3_seconds) {
  s_.result = xq_pass_end;
  start();
  ASSERT_TRUE(wait_logged("--- STOP ---"));
  ASSERT_TRUE(wait_logged(" | WAR | "));
  EXPECT_TRUE(logged(") : close"));
  EXPECT_EQ(1, s_.with([&] { return s_.stopped; }));
  EXPECT_TRUE(wait_for([&] { return s_.with([&] { return s_.deleted; }) == 1; }));

  // The clock stands still: however many passes run, the port stays closed.
  usleep(250000);
  EXPECT_EQ(1, created());
  clock_.advance_tick(k_3s);  // exactly 3 s is not yet more than 3 s
  usleep(250000);
  EXPECT_EQ(1, created());
  clock_.advance_tick(1);
  EXPECT_TRUE(wait_for([&] { return created() == 2; }));
  EXPECT_EQ(2, count(" --- START ---"));
}

TEST_F(com_port, positive_result_does_not_end_serial_connection) {
  s_.result = 3;
  start();
  ASSERT_TRUE(wait_for([&] { return s_.with([&] { return s_.passes; }) >= 20; }));
  EXPECT_FALSE(logged("--- STOP ---"));
  EXPECT_EQ(1, created());
}

TEST_F(com_port, restart_ends_connection_and_reopens) {
  start();
  ASSERT_TRUE(wait_logged(" --- START ---"));
  // The port logs START before it asks for a parser: only a made parser has a connection to end.
  ASSERT_TRUE(wait_for([&] { return created() == 1; }));
  com_->restart();
  ASSERT_TRUE(wait_logged("--- STOP ---"));
  ASSERT_TRUE(wait_logged(") : close"));
  EXPECT_EQ(1, s_.with([&] { return s_.stopped; }));
  clock_.advance_tick(k_3s + 1);
  ASSERT_TRUE(wait_for([&] { return created() == 2; }));
  // The flag was cleared at the new opening: the new connection keeps running.
  const int passes = s_.with([&] { return s_.passes; });
  EXPECT_TRUE(wait_for([&] { return s_.with([&] { return s_.passes; }) > passes + 10; }));
  EXPECT_EQ(1, count("--- STOP ---"));
}

TEST_F(com_port, stop_ends_connection_and_thread) {
  start();
  ASSERT_TRUE(wait_logged(" --- START ---"));
  // The port logs START before it asks for a parser: only a made parser has a connection to end.
  ASSERT_TRUE(wait_for([&] { return created() == 1; }));
  com_->stop();
  ASSERT_TRUE(wait_for([&] { return registry_.members().empty(); }));
  EXPECT_TRUE(logged("--- STOP ---"));
  EXPECT_EQ(1, s_.with([&] { return s_.stopped; }));
  EXPECT_EQ(1, s_.with([&] { return s_.deleted; }));
  // A stopped transport can be started again.
  com_->start(params_);
  ASSERT_TRUE(wait_for([&] { return !registry_.members().empty(); }));
  clock_.advance_tick(k_3s + 1);
  EXPECT_TRUE(wait_for([&] { return created() == 2; }));
}

TEST_F(com_port, blocker_holds_line_and_ends_connection) {
  test_blocker blocker;
  blocker.locked = true;
  params_.blocker = &blocker;
  start();
  EXPECT_EQ("com1[lk]:a", registry_.members().begin()->second);
  ASSERT_TRUE(wait_logged("com1[lk] (" + dir_.file("a") + " 9600 8N1) : blocked 1"));
  usleep(300000);
  EXPECT_EQ(1, count("blocked 1"));
  EXPECT_EQ(0, created());

  blocker.locked = false;
  ASSERT_TRUE(wait_for([&] { return created() == 1; }));
  blocker.locked = true;
  ASSERT_TRUE(wait_logged(") : blocked 3"));
  ASSERT_TRUE(wait_logged("--- STOP ---"));
  EXPECT_EQ(1, s_.with([&] { return s_.stopped; }));
}

TEST_F(com_port, thread_not_created_stays_stopped_and_later_start_runs) {
  tm_test::main_log_file main(dir_.file("main.log"));
  ASSERT_TRUE(main.ok());
  com_.reset(new xq_com(registry_));
  registry_.fail_next_starts(1);
  com_->start(params_);
  registry_.wait(0, 5000);  // nothing is starting or running
  EXPECT_NE(main.text().find("serial port " + params_.device + ": error creating the port thread"),
            std::string::npos)
      << main.text();
  com_->start(params_);
  ASSERT_TRUE(wait_for([&] { return !registry_.members().empty(); }));
  EXPECT_TRUE(wait_logged(" --- START ---"));
}

TEST_F(com_port, start_pause_delays_opening) {
  params_.start_pause = 2;
  start();
  ASSERT_TRUE(wait_logged(") : start-pause 2 sec"));
  usleep(250000);
  EXPECT_EQ(0, created());
  clock_.advance_tick(2000000001LL);
  EXPECT_TRUE(wait_for([&] { return created() == 1; }));
}

TEST_F(com_port, stop_during_start_pause_ends_thread_unopened) {
  params_.start_pause = 5;
  start();
  ASSERT_TRUE(wait_logged("start-pause 5 sec"));
  com_->stop();
  ASSERT_TRUE(wait_for([&] { return registry_.members().empty(); }));
  EXPECT_EQ(0, created());
  EXPECT_FALSE(logged("START"));
}

TEST_F(com_port, input_in_quiet_phase_is_never_parsed) {
  params_.quiet_count = 1;
  start();
  ASSERT_TRUE(wait_logged(" --- START ---"));
  peer_write("early");
  ASSERT_TRUE(wait_logged(" | WAR | data in the receive buffer after start"));
  EXPECT_EQ(0, s_.with([&] { return s_.passes; }));
  EXPECT_EQ("", s_.with([&] { return s_.received; }));
}

TEST_F(com_port, refused_parser_is_logged_once_and_asked_again) {
  s_.refusals = 1;
  start();
  ASSERT_TRUE(wait_logged(") : failure to create a new buffer parser"));
  ASSERT_TRUE(wait_for([&] { return created() == 1; }));
  EXPECT_EQ(1, count("failure to create a new buffer parser"));
  EXPECT_EQ(2u, s_.with([&] { return s_.peers.size(); }));
}

TEST_F(com_port, missing_device_is_retried_and_logged_once) {
  params_.device = "ttyTM_missing";
  start();
  EXPECT_EQ("com1:ttyTM_missing", registry_.members().begin()->second);
  ASSERT_TRUE(wait_logged("(ttyTM_missing 9600 8N1) : error open(). strerror: 2 (2) "));
  for (int i = 0; i < 2; ++i) {
    clock_.advance_tick(k_3s + 1);
    usleep(150000);
  }
  EXPECT_EQ(1, count("error open()"));
  EXPECT_EQ(0, created());
}

// A device that appears later is opened at the first retry after the 3 seconds.
TEST_F(com_port, device_appearing_later_is_opened_on_retry) {
  params_.device = dir_.file("later");
  start();
  ASSERT_TRUE(wait_logged("error open()"));
  ASSERT_EQ(0, symlink(dir_.file("a").c_str(), dir_.file("later").c_str()));
  usleep(150000);
  EXPECT_EQ(0, created());
  clock_.advance_tick(k_3s + 1);
  EXPECT_TRUE(wait_for([&] { return created() == 1; }));
}

}  // namespace
