// The kit's waits, text probes and datagram peer: a wait is bounded however the test clock
// stands, the lines of a real log come without their time stamps, and the peer answers, keeps
// silent and points the NTP seam at itself only while it lives.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/text_tools.h"
#include "testkit/udp_peer.h"
#include "testkit/wait.h"
#include "testkit/wire_check.h"
#include "foundation/xq_log.h"
#include "foundation/xq_process.h"

namespace {

using bytes = std::vector<uint8_t>;

// The deadline is counted in pauses: with the test clock standing still a condition that never
// holds still ends the wait, after the bound's worth of asking and once more at the end.
TEST(wait_until, never_holding_condition_ends_after_the_bound) {
  tm_test::test_clock still(1700000000000, 0);
  int asked = 0;
  EXPECT_FALSE(tm_test::wait_until([&] { return ++asked < 0; }, 20, 5));
  EXPECT_EQ(asked, 5);
  asked = 0;
  EXPECT_FALSE(tm_test::wait_until([&] { return ++asked < 0; }, 3, 0));  // step below 1: 1 ms
  EXPECT_EQ(asked, 4);
}

TEST(wait_until, ends_as_soon_as_the_condition_holds) {
  int asked = 0;
  EXPECT_TRUE(tm_test::wait_until([&] { return ++asked == 3; }));
  EXPECT_EQ(asked, 3);
  asked = 0;
  EXPECT_FALSE(tm_test::wait_for([&] { return ++asked == 2; }, 0));  // a zero bound asks once
  EXPECT_EQ(asked, 1);
}

TEST(count_of, counts_overlapping_occurrences) {
  struct row {
    const char* text;
    const char* part;
    size_t n;
  };
  const row rows[] = {{"aaaa", "aa", 3}, {"ab ab", "ab", 2}, {"", "a", 0}, {"abc", "abcd", 0},
                      {"СТОП СТОП", "СТОП", 2}};
  for (const row& r : rows) EXPECT_EQ(tm_test::count_of(r.text, r.part), r.n) << r.text;
}

// The lines a real log writes, so that a change of its line format shows here first.
TEST(log_lines, lines_of_a_log_without_time_stamps) {
  tm_test::temp_dir dir;
  {
    xqKIT::xq_log log;
    ASSERT_TRUE(log.open(dir.file("t.log"), 100000, 0));
    log.mes("first");
    log.err("second");
    log.close();
  }
  EXPECT_EQ(tm_test::log_lines(dir.file("t.log")),
            (std::vector<std::string>{" | MES | first", " | ERR | second"}));
  EXPECT_TRUE(tm_test::log_lines(dir.file("missing.log")).empty());
  tm_test::put_file(dir.file("odd.log"), "no line feed first");
  EXPECT_NONFATAL_FAILURE(tm_test::log_lines(dir.file("odd.log")), "odd.log at 0");
}

TEST(test_files, script_is_executable_and_descriptors_are_counted) {
  tm_test::temp_dir dir;
  tm_test::write_script(dir.file("s.sh"), "exit 3\n");
  int status = -1;
  const int fds = tm_test::open_descriptors();
  ASSERT_GT(fds, 0);
  EXPECT_EQ(xqKIT::xq_run_shell("'" + dir.file("s.sh") + "'", &status), 0);
  EXPECT_EQ(status, 3);
  const int fd = ::open(dir.file("s.sh").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tm_test::open_descriptors(), fds + 1);
  ::close(fd);
  EXPECT_EQ(tm_test::open_descriptors(), fds);
}

// One datagram to the peer and its answer (empty when none came within ms).
bytes ask(uint16_t port, const bytes& request, int ms = 500) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bytes answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) == 1) {
      uint8_t buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) answer.assign(buf, buf + n);
    }
  }
  ::close(fd);
  return answer;
}

TEST(udp_peer, answers_each_datagram_and_keeps_what_it_received) {
  tm_test::udp_peer peer([](const bytes& req) { return bytes(req.rbegin(), req.rend()); });
  ASSERT_TRUE(peer.ready());
  EXPECT_EQ(ask(peer.port(), {1, 2, 3}, 5000), (bytes{3, 2, 1}));
  EXPECT_EQ(ask(peer.port(), {9}, 5000), (bytes{9}));
  EXPECT_EQ(peer.received(), (std::vector<bytes>{{1, 2, 3}, {9}}));
  EXPECT_EQ(peer.first_request(), (bytes{1, 2, 3}));
}

TEST(udp_peer, silent_peer_receives_but_never_answers) {
  tm_test::udp_peer peer;
  ASSERT_TRUE(peer.ready());
  EXPECT_EQ(ask(peer.port(), {7, 7}, 100), bytes());
  EXPECT_EQ(peer.first_request(), (bytes{7, 7}));
  EXPECT_EQ(peer.count(), 1);
}

TEST(ntp_peer, seam_points_at_the_peer_while_it_lives) {
  {
    tm_test::ntp_peer peer(tm_test::ntp_peer::leap_answer(2));
    ASSERT_TRUE(peer.ready());
    EXPECT_EQ(xqKIT::xq_ntp_port(), peer.port());
    int state = 0;
    EXPECT_TRUE(xqKIT::xq_ntp_sync_state(state));
    EXPECT_EQ(state, 3);
  }
  EXPECT_EQ(xqKIT::xq_ntp_port(), 123);
}

}  // namespace

// The wire check reads each frame with its direction and shows faults: a frame cut short of its
// length byte is not taken for a good one.
TEST(wire_check, frames_read_by_tshark_with_direction_and_faults) {
  if (!tm_test::tshark_available()) GTEST_SKIP() << "tshark is not installed";
  const std::vector<tm_test::wire_frame> frames = {
      {true, tm_test::hex("68 04 07 00 00 00")},
      {false, tm_test::hex("68 04 0B 00 00 00")},
      {false, tm_test::hex("68 0E 00 00 00 00 01 01 03 00 01 00 64 00 00 01")},
      {true, tm_test::hex("68 0E 00 00 00 00 01 01 03 00")},
  };
  const std::vector<std::string> lines = tm_test::tshark_lines(frames, "iec60870_104");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "<- U (STARTDT act)");
  EXPECT_EQ(lines[1], "-> U (STARTDT con)");
  EXPECT_EQ(lines[2], "-> I (0,0) ASDU=1 M_SP_NA_1 Spont   IOA=100");
  EXPECT_FALSE(tm_test::tshark_fault(lines[2]));
  EXPECT_TRUE(tm_test::tshark_fault(lines[3])) << lines[3];
}
