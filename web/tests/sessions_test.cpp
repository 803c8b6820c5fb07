// The web session table on a sandboxed installation and the test clock: time-outs and their
// boundary, renewal and expiry, refused ids, the sweep (also against a request that renews a
// collected session), close and close_user, the file "sess" (content, owner-only mode, atomic
// replacement, a failed save), loading it back, the form and randomness of ids, the user of an
// id, log lines without ids, and the session's local file (also for hostile ids).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_digest.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_log.h"
#include "testkit/installation.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "web/tm_ws_sessions.h"

using tm_test::put_file;
using tm_test::read_file;

namespace {

constexpr int64_t k_minute = int64_t{60} * 1000000000;
constexpr int64_t k_t0 = int64_t{5000} * 1000000000;  // the test clock's tick at the start

bool is_lower_hex(const std::string& s) {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Sixteen bytes 0, 1, ..., 15: a source the test knows.
bool counting_source(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return true;
}
bool failing_source(uint8_t*, size_t) { return false; }

// Installs a random source for the scope.
class random_scope {
public:
  explicit random_scope(tm_ws_random_source s) : previous_(tm_ws_random_source_use(s)) {}
  ~random_scope() { tm_ws_random_source_use(previous_); }
  random_scope(const random_scope&) = delete;
  random_scope& operator=(const random_scope&) = delete;

private:
  tm_ws_random_source previous_;
};

class sessions : public ::testing::Test {
protected:
  tm_test::test_clock clock{1767000000000, k_t0};
  tm_test::installation inst;
  tm_test::main_log_file main_log{inst.dir.file("main.log")};
  tm_ws_sessions table;

  std::string open(const std::string& user) { return table.open(user, "hash", "10.0.0.5:51234"); }
  std::string sess() { return read_file(path_sess_file()); }
  std::string users_log() { return read_file(path_users_log()); }
  void at(int64_t tick) { clock.set_tick(tick); }
};

TEST_F(sessions, set_timeout_takes_minutes_with_a_floor_of_five) {
  EXPECT_EQ(table.timeout_ns(), 5 * k_minute);
  EXPECT_EQ(table.last_sweep(), k_t0 - 5 * k_minute);
  struct row {
    int32_t minutes;
    int64_t expected;
  };
  const std::vector<row> rows = {
      {1, 5 * k_minute},   {0, 5 * k_minute},  {-7, 5 * k_minute},
      {5, 5 * k_minute},   {6, 6 * k_minute},  {120, 120 * k_minute},
      {INT32_MAX, int64_t{tm_ws_sessions::max_timeout_minutes} * k_minute},
  };
  for (const row& r : rows) {
    table.set_timeout(r.minutes);
    EXPECT_EQ(table.timeout_ns(), r.expected) << r.minutes;
  }
}

// A session used exactly one time-out ago is still valid; one nanosecond more is not.
TEST_F(sessions, touch_is_valid_up_to_the_time_out_and_not_a_nanosecond_longer) {
  struct row {
    int32_t minutes;
    int64_t idle;
    int expected;
  };
  const std::vector<row> rows = {
      {1, 0, 1},
      {1, 5 * k_minute, 1},
      {1, 5 * k_minute + 1, 0},
      {7, 7 * k_minute, 1},
      {7, 7 * k_minute + 1, 0},
  };
  for (const row& r : rows) {
    table.set_timeout(r.minutes);
    at(k_t0);
    const std::string id = open("op");
    at(k_t0 + r.idle);
    EXPECT_EQ(table.touch(id), r.expected) << r.minutes << " min, idle " << r.idle;
    EXPECT_EQ(table.contains(id), r.expected == 1);
    table.close(id, "logout");
  }
  EXPECT_EQ(table.touch("op_00000000000000000000000000000000"), 0);
}

TEST_F(sessions, touch_renews_the_session) {
  table.set_timeout(1);
  const std::string id = open("op");
  for (int i = 1; i <= 4; ++i) {
    at(k_t0 + i * 5 * k_minute);
    ASSERT_EQ(table.touch(id), 1) << i;
  }
  at(k_t0 + 4 * 5 * k_minute + 5 * k_minute + 1);
  EXPECT_EQ(table.touch(id), 0);
}

// An expired touch ends the session (log line, local file) but leaves "sess" as it was.
TEST_F(sessions, an_expired_touch_ends_the_session_without_saving) {
  const std::string id = open("op");
  const std::string before = sess();
  ASSERT_EQ(before, id + "\r\n");
  const std::string local = path_local_dir() + tm_ws_session_file_name(id);
  put_file(local, "x");
  at(k_t0 + 5 * k_minute + 1);
  EXPECT_EQ(table.touch(id), 0);
  EXPECT_FALSE(table.contains(id));
  EXPECT_EQ(table.touch(id), 0);
  EXPECT_EQ(sess(), before);
  EXPECT_FALSE(xqKIT::xq_file_exists(local));
  EXPECT_NE(users_log().find(" | MES | выход " + tm_ws_session_digest(id) + " - timeout"),
            std::string::npos)
      << users_log();
}

TEST_F(sessions, refused_once_answers_once_per_id_until_the_sweep_forgets_it) {
  EXPECT_EQ(table.refused_once("a_1"), 1);
  EXPECT_EQ(table.refused_once("a_1"), 0);
  EXPECT_EQ(table.refused_once("b_2"), 1);
  table.sweep(k_t0 + 5 * k_minute);  // exactly one time-out old: still remembered
  EXPECT_EQ(table.refused_once("a_1"), 0);
  table.sweep(k_t0 + 5 * k_minute + 1);
  EXPECT_EQ(table.refused_once("a_1"), 1);
  EXPECT_EQ(table.refused_once("b_2"), 1);
}

TEST_F(sessions, refused_once_renewal_keeps_an_id_past_one_time_out) {
  EXPECT_EQ(table.refused_once("a_1"), 1);
  at(k_t0 + 3 * k_minute);
  EXPECT_EQ(table.refused_once("a_1"), 0);
  table.sweep(k_t0 + 6 * k_minute);  // 6 min after the first refusal, 3 after the last
  EXPECT_EQ(table.refused_once("a_1"), 0);
  table.sweep(k_t0 + 8 * k_minute + 1);
  EXPECT_EQ(table.refused_once("a_1"), 1);
}

// A flood of made-up ids fills the register only up to its bound; ids already in it still
// answer 0, and the sweep makes room again.
TEST_F(sessions, refused_ids_are_bounded) {
  for (size_t i = 0; i < tm_ws_sessions::max_refused; ++i)
    ASSERT_EQ(table.refused_once("x_" + std::to_string(i)), 1) << i;
  EXPECT_EQ(table.refused_once("one_more"), 0);
  EXPECT_EQ(table.refused_once("x_0"), 0);
  table.sweep(k_t0 + 5 * k_minute + 1);
  EXPECT_EQ(table.refused_once("one_more"), 1);
  // A text far longer than any id is not kept (nor logged).
  EXPECT_EQ(table.refused_once(std::string(100000, 'x')), 0);
  EXPECT_EQ(table.refused_once(std::string(100000, 'x')), 0);
}

TEST_F(sessions, sweep_ends_idle_sessions_and_saves_only_when_it_collected_one) {
  const std::string old_id = open("old");
  at(k_t0 + 3 * k_minute);
  const std::string new_id = open("new");

  // Nothing is idle long enough: "sess" is not written.
  put_file(path_sess_file(), "marker");
  table.sweep(k_t0 + 5 * k_minute);
  EXPECT_EQ(table.last_sweep(), k_t0 + 5 * k_minute);
  EXPECT_EQ(sess(), "marker");
  EXPECT_TRUE(table.contains(old_id));

  table.sweep(k_t0 + 5 * k_minute + 1);
  EXPECT_EQ(table.last_sweep(), k_t0 + 5 * k_minute + 1);
  EXPECT_FALSE(table.contains(old_id));
  EXPECT_TRUE(table.contains(new_id));
  EXPECT_EQ(sess(), new_id + "\r\n");
  EXPECT_NE(users_log().find("выход " + tm_ws_session_digest(old_id) + " - timeout"),
            std::string::npos);
}

// Ends the second collected session's rival: when the first one's end is logged, a request
// renews every session it names (on the same thread, as the table's lock is recursive).
class renew_on_logout : public xqKIT::i_log_view {
public:
  renew_on_logout(tm_ws_sessions& table, std::vector<std::string> ids)
      : table_(table), ids_(std::move(ids)) {}
  void line(const std::string& text) override {
    if (done_ || text.find("выход") == std::string::npos) return;
    done_ = true;
    for (const std::string& id : ids_) table_.touch(id);
  }
  void closed() override {}

private:
  tm_ws_sessions& table_;
  std::vector<std::string> ids_;
  bool done_ = false;
};

TEST_F(sessions, sweep_keeps_a_session_renewed_after_it_was_collected) {
  const std::string a = open("a");
  const std::string b = open("b");
  at(k_t0 + k_minute);  // the requests in the middle of the sweep come at this time
  renew_on_logout view(table, {a, b});
  ASSERT_TRUE(xqKIT::xq_log_view_attach(path_users_log(), &view));
  table.sweep(k_t0 + 6 * k_minute);  // both idle for 6 minutes when collected
  xqKIT::xq_log_view_detach(path_users_log(), &view);
  const std::vector<std::string> left = table.ids();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0] == a || left[0] == b);
  EXPECT_EQ(sess(), left[0] + "\r\n");
}

TEST_F(sessions, close_ends_the_session_logs_the_reason_and_saves) {
  const std::string a = open("a");
  const std::string b = open("b");
  table.close(a, "logout");
  EXPECT_FALSE(table.contains(a));
  EXPECT_EQ(sess(), b + "\r\n");
  EXPECT_NE(users_log().find(" | MES | выход " + tm_ws_session_digest(a) + " - logout"),
            std::string::npos)
      << users_log();
  // An unknown id ends nothing but the file is written again.
  put_file(path_sess_file(), "marker");
  table.close("nobody_1", "logout");
  EXPECT_EQ(sess(), b + "\r\n");
  EXPECT_EQ(users_log().find(tm_ws_session_digest("nobody_1")), std::string::npos);
}

TEST_F(sessions, close_user_ends_every_session_of_that_user_only) {
  const std::string ivan1 = open("ivan");
  const std::string ivan2 = open("ivan");
  const std::string ivan_x = open("ivan_x");
  const std::string petr = open("petr");
  table.close_user("ivan", "removed");
  std::vector<std::string> expected = {ivan_x, petr};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(table.ids(), expected);
  EXPECT_EQ(sess(), expected[0] + "\r\n" + expected[1] + "\r\n");
  for (const std::string& id : {ivan1, ivan2})
    EXPECT_NE(users_log().find("выход " + tm_ws_session_digest(id) + " - removed"),
              std::string::npos);
  // No session of the user: "sess" is not written.
  put_file(path_sess_file(), "marker");
  table.close_user("nobody", "removed");
  EXPECT_EQ(sess(), "marker");
}

TEST_F(sessions, sess_holds_every_id_in_id_order_owner_only) {
  const mode_t old_mask = ::umask(0);
  put_file(path_sess_file(), "old\r\n");
  ASSERT_EQ(::chmod(path_sess_file().c_str(), 0644), 0);
  std::vector<std::string> ids;
  for (const char* user : {"zed", "adm", "m_q", "adm"}) ids.push_back(open(user));
  ::umask(old_mask);
  std::sort(ids.begin(), ids.end());
  std::string expected;
  for (const std::string& id : ids) expected += id + "\r\n";
  EXPECT_EQ(sess(), expected);
  struct stat st;
  ASSERT_EQ(::stat(path_sess_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The new content arrives by a rename: a second link to the old file still holds the old
// content whole, and no temporary file is left beside "sess".
TEST_F(sessions, sess_is_replaced_atomically) {
  const std::string a = open("a");
  const std::string link = path_sess_file() + "-before";
  ASSERT_EQ(::link(path_sess_file().c_str(), link.c_str()), 0);
  const std::string b = open("b");
  EXPECT_EQ(read_file(link), a + "\r\n");
  EXPECT_EQ(sess(), a + "\r\n" + b + "\r\n");
  std::vector<std::string> names;
  ASSERT_TRUE(tm_test::list_dir(xqKIT::xq_path_parent(path_sess_file()), names));
  for (const std::string& n : names)
    EXPECT_TRUE(n == "sess" || n.compare(0, 4, "sess") != 0 || n == "sess-before") << n;
}

TEST_F(sessions, a_failed_save_is_logged_and_leaves_the_table_as_it_is) {
  ASSERT_TRUE(xqKIT::xq_dir_force(path_sess_file() + "/inner"));  // "sess" is a busy folder
  const std::string id = open("op");
  EXPECT_TRUE(table.contains(id));
  EXPECT_EQ(table.touch(id), 1);
  EXPECT_NE(main_log.text().find(" | ERR | Не удалось сохранить файл " + path_sess_file()),
            std::string::npos)
      << main_log.text();
  std::vector<std::string> names;
  ASSERT_TRUE(tm_test::list_dir(xqKIT::xq_path_parent(path_sess_file()), names));
  for (const std::string& n : names) EXPECT_TRUE(n == "sess" || n.compare(0, 5, "sess.") != 0) << n;
}

TEST_F(sessions, load_restores_ids_with_the_user_before_the_last_underscore) {
  struct row {
    std::string file;
    std::vector<std::pair<std::string, std::string>> restored;  // id, user, in id order
  };
  const std::string h = "0123456789abcdef0123456789abcdef";
  const std::vector<row> rows = {
      {"admin_" + h + "\r\nadmin_x_" + h + "\r\n",
       {{"admin_" + h, "admin"}, {"admin_x_" + h, "admin_x"}}},
      {"b_2\r\nb_2\r\n\r\n\r\na_1", {{"a_1", "a"}, {"b_2", "b"}}},
      {"plain\r\n", {{"plain", ""}}},
      {"x_1\ny_2\r\n", {{"x_1\ny_2", "x_1\ny"}}},
      {"", {}},
  };
  for (const row& r : rows) {
    for (const std::string& id : table.ids()) table.close(id, "logout");
    put_file(path_sess_file(), r.file);
    table.load();
    std::vector<std::string> ids;
    for (const auto& p : r.restored) {
      ids.push_back(p.first);
      std::string user = "unset";
      EXPECT_TRUE(table.user_of(p.first, user)) << p.first;
      EXPECT_EQ(user, p.second) << p.first;
    }
    EXPECT_EQ(table.ids(), ids) << r.file;
  }
}

TEST_F(sessions, load_gives_restored_ids_a_fresh_time_out_and_keeps_open_ones) {
  const std::string open_id = open("op");  // last used at k_t0
  at(k_t0 + 4 * k_minute);
  put_file(path_sess_file(), open_id + "\r\nguest_" + std::string(32, 'a') + "\r\n");
  table.load();
  const std::string guest = "guest_" + std::string(32, 'a');
  at(k_t0 + 9 * k_minute);  // 5 minutes after the load, 9 after the login
  EXPECT_EQ(table.touch(guest), 1);
  EXPECT_EQ(table.touch(open_id), 0);
}

TEST_F(sessions, load_reads_at_most_ten_thousand_bytes) {
  // 300 lines of 40 bytes: exactly the first 250 lie within the limit.
  std::string file;
  std::vector<std::string> all;
  for (int i = 0; i < 300; ++i) {
    std::string id = "u_" + std::to_string(1000 + i);
    id += std::string(38 - id.size(), 'f');
    all.push_back(id);
    file += id + "\r\n";
  }
  put_file(path_sess_file(), file);
  table.load();
  const std::vector<std::string> first(all.begin(), all.begin() + 250);
  EXPECT_EQ(table.ids(), first);

  // A limit that falls inside an id restores the part before it (5 + 249 x 40 + 35 bytes).
  for (const std::string& id : table.ids()) table.close(id, "logout");
  put_file(path_sess_file(), "abc\r\n" + file);
  table.load();
  const std::vector<std::string> ids = table.ids();
  ASSERT_FALSE(ids.empty());
  EXPECT_TRUE(table.contains("abc"));
  EXPECT_TRUE(table.contains(all[248]));
  EXPECT_TRUE(table.contains(all[249].substr(0, 35)));
  EXPECT_FALSE(table.contains(all[249]));
}

TEST_F(sessions, load_without_a_readable_file_restores_nothing) {
  table.load();  // missing
  EXPECT_TRUE(table.ids().empty());
  ASSERT_TRUE(xqKIT::xq_dir_force(path_sess_file()));  // a folder in its place
  table.load();
  EXPECT_TRUE(table.ids().empty());
}

TEST_F(sessions, ids_are_the_user_and_128_random_bits) {
  const std::string a = table.open("op", "same hash", "p:1");
  const std::string b = table.open("op", "same hash", "p:1");  // same user, hash and time
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 3u + 32u) << id;
    EXPECT_EQ(id.substr(0, 3), "op_");
    EXPECT_TRUE(is_lower_hex(id.substr(3))) << id;
  }
  EXPECT_EQ(table.ids().size(), 2u);

  random_scope known(counting_source);
  EXPECT_EQ(table.open("op", "other hash", "p:1"), "op_000102030405060708090a0b0c0d0e0f");
}

TEST_F(sessions, open_fails_loudly_without_a_random_source) {
  random_scope none(failing_source);
  EXPECT_THROW(table.open("op", "hash", "p:1"), xqKIT::xq_exception);
  EXPECT_TRUE(table.ids().empty());
  EXPECT_FALSE(xqKIT::xq_file_exists(path_sess_file()));
  EXPECT_NE(main_log.text().find(" | ERR | "), std::string::npos);
  EXPECT_EQ(users_log().find("ВХОД"), std::string::npos);
}

TEST_F(sessions, the_user_of_a_session_is_the_whole_user_name) {
  const std::string id = open("admin_x");
  std::string user;
  ASSERT_TRUE(table.user_of(id, user));
  EXPECT_EQ(user, "admin_x");
  std::string untouched = "untouched";
  EXPECT_FALSE(table.user_of("admin_x_" + std::string(32, '0'), untouched));
  EXPECT_EQ(untouched, "untouched");

  // The process-wide table answers the kept user; unknown ids give the part before the last "_".
  tm_ws_sessions& shared = tm_ws_sessions::instance();
  const std::string shared_id = shared.open("ops_night", "hash", "p:1");
  EXPECT_EQ(tm_ws_session_user(shared_id), "ops_night");
  EXPECT_EQ(tm_ws_sessions::touch_static(shared_id), 1);
  shared.close(shared_id, "logout");
  EXPECT_EQ(tm_ws_sessions::touch_static(shared_id), 0);
  struct row {
    std::string id, user;
  };
  for (const row& r : std::vector<row>{{"admin_x_" + std::string(32, '0'), "admin_x"},
                                       {"admin_" + std::string(32, '0'), "admin"},
                                       {"nouser", ""},
                                       {"_abc", ""}}) {
    EXPECT_EQ(tm_ws_session_user(r.id), r.user) << r.id;
  }
}

TEST_F(sessions, log_lines_name_sessions_by_digest_only) {
  EXPECT_EQ(tm_ws_session_digest("abc"), "ba7816bf");  // SHA-256 of "abc" begins so
  const std::string a = open("op");
  const std::string b = open("op");
  table.close(a, "logout");
  at(k_t0 + 5 * k_minute + 1);
  EXPECT_EQ(table.touch(b), 0);
  const std::string c = open("op");
  table.sweep(k_t0 + 11 * k_minute);
  const std::string log = users_log();
  for (const std::string& id : {a, b, c}) {
    EXPECT_EQ(log.find(id.substr(3)), std::string::npos) << id;
    EXPECT_NE(log.find(" | MES | ВХОД  " + tm_ws_session_digest(id) + " - 10.0.0.5:51234"),
              std::string::npos)
        << log;
  }
  EXPECT_NE(log.find("выход " + tm_ws_session_digest(a) + " - logout"), std::string::npos);
  EXPECT_NE(log.find("выход " + tm_ws_session_digest(b) + " - timeout"), std::string::npos);
  EXPECT_NE(log.find("выход " + tm_ws_session_digest(c) + " - timeout"), std::string::npos);
}

TEST_F(sessions, ending_a_session_deletes_its_local_file_and_nothing_outside) {
  const std::string local = path_local_dir();
  const std::string id = open("op");
  put_file(local + tm_ws_session_file_name(id), "state");
  put_file(local + "other", "keep");
  table.close(id, "logout");
  EXPECT_FALSE(xqKIT::xq_file_exists(local + tm_ws_session_file_name(id)));
  EXPECT_EQ(read_file(local + "other"), "keep");

  // Hostile ids restored from "sess": their end never reaches outside the local folder, nor
  // the folder itself.
  put_file(xqKIT::xq_path_parent(local) + "victim", "keep");
  put_file(local + "-2E-2E-2Fvictim", "own");
  put_file(path_sess_file(), "../victim\r\n..\r\n.\r\n/\r\n");
  table.load();
  ASSERT_EQ(table.ids().size(), 4u);
  for (const std::string& hostile : table.ids()) table.close(hostile, "logout");
  EXPECT_EQ(read_file(xqKIT::xq_path_parent(local) + "victim"), "keep");
  EXPECT_FALSE(xqKIT::xq_file_exists(local + "-2E-2E-2Fvictim"));
  EXPECT_TRUE(xqKIT::xq_dir_exists(local));
  EXPECT_EQ(read_file(local + "other"), "keep");
}

// Logins, requests and logouts from several threads at once leave "sess" equal to the table.
TEST_F(sessions, concurrent_use_keeps_sess_equal_to_the_table) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string id = table.open("u" + std::to_string(t), "h", "p:1");
        table.touch(id);
        table.refused_once(id);
        if (i % 2 == 0) table.close(id, "logout");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  table.close("none", "logout");  // one last save after every thread is done
  std::string expected;
  for (const std::string& id : table.ids()) expected += id + "\r\n";
  EXPECT_EQ(table.ids().size(), 80u);
  EXPECT_EQ(sess(), expected);
}

}  // namespace
