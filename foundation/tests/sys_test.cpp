// Platform wrappers: file search by depth, count and pattern; the program path; threads and
// liveness; error texts; disk space; socket peers on loopback.
#include "foundation/xq_sys.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "foundation/xq_file.h"

using namespace xqKIT;

namespace {

// Checks the platform wrappers against the real system: temporary folders, threads, a forked
// child, loopback sockets and a pipe. The search tests share a fixture that builds a small file
// tree before each test, and they compare results with paths derived from its temporary folder.
// The other tests stand alone and set up what they need themselves. Several give an output
// variable a marker value before the call, so that a result left untouched, replaced or appended
// to can be told apart.
class file_find : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(xq_dir_force(dir.file("sub/deeper")));
    // Two databases and a text file lie at level 1, one database at level 2 and one at level 3, so
    // "*.sqlite" matches 2, 3 or 4 files as the depth grows.
    for (const char* f : {"a.sqlite", "c.sqlite", "note.txt", "sub/b.sqlite", "sub/deeper/d.sqlite"})
      ASSERT_EQ(xq_file_write_str(dir.file(f), "x", false), 1);
  }
  xq_file_find_pars pars(int depth, int count, const char* pattern = "*.sqlite") {
    xq_file_find_pars p;
    p.max_depth = depth;
    p.max_count = count;
    p.folder = dir.path();
    p.pattern = pattern;
    return p;
  }
  // The folder path without its last character, because the expected names add their own "/".
  std::string base() const {
    std::string b = dir.path();
    b.pop_back();
    return b;
  }
  tm_test::temp_dir dir;
};

// Depth 1 is the folder itself. Depth 3 with "*" gives exactly the five files, so the folders sub
// and deeper are not counted.
TEST_F(file_find, depth_limits_the_levels_searched) {
  std::set<std::string> found;
  xq_file_find(found, pars(1, 100));
  EXPECT_EQ(found, (std::set<std::string>{base() + "/a.sqlite", base() + "/c.sqlite"}));
  found.clear();
  xq_file_find(found, pars(2, 100));
  EXPECT_EQ(found.size(), 3u);
  EXPECT_EQ(found.count(base() + "/sub/b.sqlite"), 1u);
  found.clear();
  xq_file_find(found, pars(3, 100, "*"));
  EXPECT_EQ(found.size(), 5u);
}

TEST_F(file_find, count_stops_the_walk_zero_acting_as_one) {
  for (int count : {1, 0}) {
    std::set<std::string> found;
    xq_file_find(found, pars(3, count));
    EXPECT_EQ(found.size(), 1u) << count;
    std::vector<std::string> list;
    xq_file_find_list(list, pars(3, count));
    EXPECT_EQ(list.size(), 1u) << count;
  }
}

TEST_F(file_find, links_to_files_are_listed_folders_never) {
  ASSERT_EQ(symlink(dir.file("a.sqlite").c_str(), dir.file("link.sqlite").c_str()), 0);
  // This link and the real folder below both match the pattern, so only their being folders can
  // keep them out of the result.
  ASSERT_EQ(symlink(dir.file("sub").c_str(), dir.file("dirlink.sqlite").c_str()), 0);
  ASSERT_TRUE(xq_dir_force(dir.file("folder.sqlite")));
  std::set<std::string> found;
  xq_file_find(found, pars(1, 100));
  EXPECT_EQ(found, (std::set<std::string>{base() + "/a.sqlite", base() + "/c.sqlite",
                                          base() + "/link.sqlite"}));
}

TEST_F(file_find, list_variant_appends_and_missing_folder_finds_nothing) {
  std::vector<std::string> list = {"kept"};
  xq_file_find_list(list, pars(1, 100, "*.txt"));
  EXPECT_EQ(list, (std::vector<std::string>{"kept", base() + "/note.txt"}));
  std::set<std::string> found;
  xq_file_find_pars p = pars(1, 100);
  p.folder = dir.file("absent");
  xq_file_find(found, p);
  EXPECT_TRUE(found.empty());
}

// Searches from several threads at once each get their own complete answer.
TEST_F(file_find, concurrent_searches_do_not_mix) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 30; ++k) {
        std::set<std::string> found;
        xq_file_find(found, pars(1 + i % 3, 100));
        // i % 3 picks depth 1, 2 or 3. For example, i = 5 searches to depth 3 and must find the 4
        // databases, as note.txt does not match.
        const size_t expected = i % 3 == 0 ? 2 : i % 3 == 1 ? 3 : 4;
        if (found.size() != expected) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(exe_path, points_at_this_program_and_can_be_replaced) {
  const std::string path = xq_exe_path();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(xq_file_exists(path));
  EXPECT_EQ(xq_path_part(path, ppNAME), "xqkit_tests");
  const std::string dir = xq_exe_dir();
  EXPECT_EQ(dir, xq_path_part(path, ppDRIVE_DIR));
  EXPECT_EQ(dir.back(), '/');
  // A long path is kept whole, never cut at a fixed buffer size.
  const std::string long_path = "/" + std::string(600, 'p') + "/tm_server";
  xq_exe_path_set(long_path);
  EXPECT_EQ(xq_exe_path(), long_path);
  // The replaced path is seen by the whole process, so the real one is put back for later tests.
  xq_exe_path_set(path);
  EXPECT_EQ(xq_exe_dir(), dir);
}

// Runs on the new thread and reads the name back from the kernel. The string behind arg belongs to
// the caller and must outlive this call.
void* set_flag_and_name(void* arg) {
  xq_thread_name_set("tm_worker_with_a_long_name");
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  static_cast<std::string*>(arg)->assign(name);
  return nullptr;
}

TEST(threads, start_runs_detached_and_names_itself) {
  std::string name;
  const pthread_t id = xq_thread_start(set_flag_and_name, &name);
  ASSERT_NE(id, pthread_t{});
  tm_test::wait_until([&] { return !name.empty(); }, 1000, 2);
  EXPECT_EQ(name, "tm_worker_with_");  // the kernel keeps 15 characters
}

TEST(processes, alive_and_wait) {
  // For kill(), pid 0 means the caller's own process group, so a bare signal 0 probe would succeed
  // here. The wrapper must still answer false.
  EXPECT_FALSE(xq_process_alive(0));
  EXPECT_TRUE(xq_process_alive(getpid()));
  const pid_t child = fork();
  if (child == 0) {
    // The sleep keeps the child running while the parent checks that it is alive.
    usleep(50000);
    // _exit skips the exit handlers and stream buffers copied from the test program by fork.
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(xq_process_alive(child));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);  // reaped: the id is gone
  EXPECT_EQ(xq_process_wait(child, 5), 0);
  EXPECT_FALSE(xq_process_alive(child));
}

TEST(errors, strerror_and_errno_texts) {
  // The number appears in hex and then in decimal: 22 is 16 in hex.
  EXPECT_EQ(xq_strerror(22), std::string(". strerror: 16 (22) ") + std::strerror(22));
  // rfind from position 0 tests the prefix only, since the system's text for an unknown number may
  // vary.
  EXPECT_EQ(xq_strerror(255).rfind(". strerror: ff (255) ", 0), 0u);
  errno = EACCES;
  EXPECT_EQ(xq_errno(), EACCES);
  std::string bt = "x";
  xq_backtrace(bt);
  EXPECT_EQ(bt, "xq_backtrace not supported");
}

TEST(disk, free_space_and_block_size) {
  tm_test::temp_dir dir;
  uint64_t free_bytes = 0, block = 0;
  EXPECT_EQ(xq_disk_free(dir.path(), free_bytes), 1);
  EXPECT_EQ(xq_disk_block_size(dir.path(), block), 1);
  EXPECT_GT(block, 0u);
  EXPECT_EQ(free_bytes % block, 0u);
  uint64_t untouched = 7;
  // A failed query returns 0 and leaves the caller's variable as it was.
  EXPECT_EQ(xq_disk_free(dir.file("absent/x"), untouched), 0);
  EXPECT_EQ(untouched, 7u);
}

TEST(sockets, peer_of_a_loopback_connection_and_of_an_unconnected_socket) {
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one, for connect
  // and the final comparison.
  addr.sin_port = 0;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(xq_socket_address(&addr), "127.0.0.1");
  EXPECT_EQ(xq_socket_address(nullptr), "");

  const int client = socket(AF_INET, SOCK_STREAM, 0);
  std::string text = "unchanged";
  int port = -5;
  EXPECT_FALSE(xq_socket_peer(client, text, port));
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(port, -5);

  // No accept is needed: the kernel completes the handshake for a listening socket by itself.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(xq_socket_peer(client, text, port));
  EXPECT_EQ(text, "127.0.0.1");
  // The wrapper gives the port in host byte order, while addr holds it in network order.
  EXPECT_EQ(port, ntohs(addr.sin_port));
  close(client);
  close(server);
}

TEST(sockets, poll_one_reports_readiness_and_the_events_seen) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  short revents = -1;
  // With a zero timeout and an empty pipe the call returns 0 at once and overwrites the -1 with 0.
  EXPECT_EQ(xq_poll_one(fds[0], POLLIN, 0, revents), 0);
  EXPECT_EQ(revents, 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(xq_poll_one(fds[0], POLLIN, 1000, revents), 1);
  EXPECT_EQ(revents, POLLIN);
  EXPECT_EQ(xq_poll_one(fds[1], POLLOUT, 0, revents), 1);
  EXPECT_EQ(revents, POLLOUT);
  close(fds[1]);
  char c;
  // The waiting byte must be read first, or POLLIN would be reported together with the hang-up.
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(xq_poll_one(fds[0], POLLIN, 1000, revents), 1);
  // POLLHUP arrives although only POLLIN was asked for, so callers must check the events seen and
  // not just the return value 1.
  EXPECT_EQ(revents, POLLHUP);
  close(fds[0]);
}

}  // namespace
