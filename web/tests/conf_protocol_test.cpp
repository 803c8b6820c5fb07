// The configuration copies, "test" and "apply" over a real "tm_send" connection: the copies a
// "post" of conf.xml leaves in the copies folder, the check's messages streamed to the client,
// conf.xml and conf_back.xml after an apply, the restart the application is asked for, and the
// refusals (rights, a standby, a conf.xml that cannot be written).
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "core/tm_config_load.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "signals/tm_saved_vals.h"
#include "web/tm_users.h"
#include "web/tm_ws_conf.h"
#include "web/tm_ws_conf_text.h"
#include "web/tm_ws_send.h"
#include "web/tests/send_kit.h"

using namespace tm_web_test;

namespace {

// The kit's users and two with single rights: "tester" may test (8) but not apply (7),
// "applier" may do both.
const char* const k_users_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n"
    "<user a=\"1\" n=\"admin\"></user>\r\n"
    "<user a=\"1\" n=\"oper\" g=\"clients\"></user>\r\n"
    "<user a=\"1\" n=\"tester\" g=\"test\"></user>\r\n"
    "<user a=\"1\" n=\"applier\" g=\"apply\"></user>\r\n"
    "<user a=\"1\" n=\"saver\" g=\"save\"></user>\r\n"
    "<group n=\"admin\"></group>\r\n<group n=\"clients\" r=\"22\"></group>\r\n"
    "<group n=\"test\" r=\"8\"></group>\r\n<group n=\"apply\" r=\"7,8\"></group>\r\n"
    "<group n=\"save\" r=\"9\"></group>\r\n"
    "</MAIN>";

const std::string k_no_right = "ERR - Для выполнения нет прав.";

std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
         "<ref tp=\"SIGS\" a=\"1\" calct=\"100\">\n"
         "<ref tp=\"vol\" a=\"1\" var=\"V\" nm=\"Объём\">\n"
         "<ref tp=\"sig\" a=\"1\" var=\"A\" nm=\"Сигнал A\"/>\n" +
         body +
         "</ref>\n</ref>\n</REFs>\n";
}
// n signals, each with the expression: a configuration whose check takes long, or writes a lot.
std::string many_signals(int n, const std::string& expression) {
  std::string body;
  for (int i = 0; i < n; ++i)
    body += "<ref tp=\"sig\" a=\"1\" var=\"B" + std::to_string(i) + "\" nm=\"B\"><exp>" +
            expression + "</exp></ref>\n";
  return doc(body);
}
const std::string k_valid = doc("<ref tp=\"sig\" a=\"1\" var=\"B\" nm=\"B\"><exp>V_A + 1</exp></ref>\n");
const std::string k_broken = doc("<ref tp=\"sig\" a=\"1\" var=\"B\" nm=\"B\"><exp>V_A + * (</exp></ref>\n");

// Whether a TCP port of 127.0.0.1 can be bound (and listened on) now.
bool port_free(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  close(fd);
  return ok;
}

// The names in a folder (no "." and "..").
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class conf_protocol : public web_server {
protected:
  void SetUp() override {
    web_server::SetUp();
    tm_vals_store_close();
    component_aliases_forget();
    put(path_loc_json("aliases"), "{}");
    put(path_users_xml(), k_users_xml);
    ASSERT_EQ(tm_users_buff::instance().load(false), 1);
    tm_ws_send_handlers h;
    h.test = [](tm_ws_protocol_SEND& c) { tm_ws_test_apply(c, 0); };
    h.apply = [](tm_ws_protocol_SEND& c) { tm_ws_test_apply(c, 1); };
    h.post_conf = [](tm_ws_protocol_SEND& c) { tm_ws_post_conf_copy(c); };
    tm_ws_send_set_handlers(h);
    put(path_conf_xml(), "RUNNING CONF");
    start_with(nullptr, &owner);
  }
  void TearDown() override {
    tm_ws_send_set_handlers(tm_ws_send_handlers());
    web_server::TearDown();
    tm_vals_store_close();
  }

  // One command on a connection of its own: the frames joined, as the client saw them until
  // the server closed.
  std::string streamed(const std::string& user, const std::string& word, const std::string& payload,
                       bool* closed = nullptr) {
    const ws_result r = ws_client("tm_send", {send_frame(session_of(user), word, payload)});
    if (closed != nullptr) *closed = r.closed;
    EXPECT_TRUE(r.closed) << word << "\n" << r.raw;
    std::string all;
    for (const frame& f : r.frames) all += f.text;
    return all;
  }
  std::string post_conf(const std::string& text) {
    return streamed("saver", "send", "post#conf.xml#" + text);
  }
  void place_copies(int from, int to) {
    for (int i = from; i <= to; ++i) put(path_confs_dir() + tm_conf_copy_name(i), "copy " + std::to_string(i));
  }
  std::vector<std::string> copies() {
    std::vector<std::string> list;
    tm_ws_list_conf_copies(list);
    return list;
  }
  void set_max_back(int n) {
    xqKIT::xq_cfg cfg(path_all_cfg());
    cfg.set_int("CONF_MAX_BACK", n);
    ASSERT_EQ(cfg.save(), 1);
  }
  // Everything in the volatile log folder that a check could have left.
  std::vector<std::string> check_logs() {
    std::vector<std::string> out;
    for (const std::string& n : names_in(path_logs_dir(true)))
      if (n.find("_test_") != std::string::npos) out.push_back(n);
    return out;
  }

  // A live client whose "test" of a large configuration (its check lasts) has begun: its first
  // frame has come. Null when it did not.
  std::unique_ptr<ws_live_peer> slow_test_begun(frame& first) {
    std::unique_ptr<ws_live_peer> p = live("tm_send");
    if (!p->wait_open()) return nullptr;
    p->send(send_frame(session_of("tester"), "test", many_signals(100000, "V_A + 1")));
    if (!p->next(first, 60000)) return nullptr;
    return p;
  }

  restart_stub owner;
};

// ---- Copies ---------------------------------------------------------------------------------

TEST_F(conf_protocol, listing_takes_the_matching_files_sorted_and_returns_the_folder) {
  put(path_confs_dir() + "000003conf.xml", "3");
  put(path_confs_dir() + "000001conf.xml", "1");
  put(path_confs_dir() + "000002conf.xml.tmp", "not a copy");
  put(path_confs_dir() + ".000009conf.xml", "hidden");
  xqKIT::xq_dir_force(path_confs_dir() + "000007conf.xml/");  // a folder is no copy
  put(path_confs_dir() + "sub/000008conf.xml", "not in this folder");
  std::vector<std::string> list = {"stale"};
  EXPECT_EQ(tm_ws_list_conf_copies(list), path_confs_dir());
  EXPECT_EQ(list, (std::vector<std::string>{path_confs_dir() + "000001conf.xml",
                                            path_confs_dir() + "000003conf.xml"}));
}

TEST_F(conf_protocol, post_after_ten_copies_removes_the_oldest_and_writes_number_11) {
  place_copies(1, 10);
  EXPECT_EQ(post_conf(k_valid), counted_text("OK"));
  const std::vector<std::string> list = copies();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front(), path_confs_dir() + "000002conf.xml");
  EXPECT_EQ(list.back(), path_confs_dir() + "000011conf.xml");
  EXPECT_EQ(tm_test::read_file(list.back()), k_valid);
  EXPECT_EQ(tm_test::read_file(path_conf_xml()), "RUNNING CONF");  // a copy, not the running file
}

TEST_F(conf_protocol, post_into_an_empty_folder_writes_copy_1_and_the_right_is_needed) {
  EXPECT_EQ(post_conf("first"), counted_text("OK"));
  EXPECT_EQ(copies(), std::vector<std::string>{path_confs_dir() + "000001conf.xml"});
  EXPECT_EQ(streamed("tester", "send", "post#conf.xml#second"), counted_text(k_no_right));
  EXPECT_EQ(copies().size(), 1u);
}

TEST_F(conf_protocol, conf_max_back_is_held_between_ten_and_a_hundred) {
  struct row {
    int max_back;
    int placed;
    size_t kept;
  };
  const std::vector<row> rows = {{3, 10, 10}, {500, 100, 100}, {20, 25, 20}, {500, 150, 100}};
  for (const row& r : rows) {
    for (const std::string& p : copies()) ::unlink(p.c_str());
    set_max_back(r.max_back);
    place_copies(1, r.placed);
    EXPECT_EQ(post_conf("text"), counted_text("OK")) << r.max_back;
    const std::vector<std::string> list = copies();
    EXPECT_EQ(list.size(), r.kept) << r.max_back << " " << r.placed;
    if (!list.empty()) {
      // One save removes at most a hundred: 150 copies with a bound of 100 keep 51 old ones.
      EXPECT_EQ(list.back(), path_confs_dir() + tm_conf_copy_name(r.placed + 1)) << r.max_back;
    }
  }
}

TEST_F(conf_protocol, a_copy_that_cannot_be_written_answers_err_and_is_logged) {
  place_copies(1, 2);
  // A folder in the place of the next copy: the rename cannot replace it.
  xqKIT::xq_dir_force(path_confs_dir() + "000003conf.xml.d/");
  ASSERT_EQ(::rename((path_confs_dir() + "000003conf.xml.d").c_str(),
                     (path_confs_dir() + "000003conf.xml").c_str()), 0);
  put(path_confs_dir() + "000003conf.xml/keep", "k");
  // The folder is listed out, so the next number is 3 again and the write meets the folder.
  EXPECT_EQ(post_conf("text"), counted_text("ERR"));
  EXPECT_NE(main_log.text().find("Не удалось сохранить файл " + path_confs_dir() + "000003conf.xml"),
            std::string::npos)
      << main_log.text();
}

// ---- Test -----------------------------------------------------------------------------------

TEST_F(conf_protocol, test_of_a_valid_configuration_streams_the_check_and_ends_ok) {
  const std::string out = streamed("tester", "test", k_valid);
  EXPECT_NE(out.find("Total initialization errors 0"), std::string::npos) << out;
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.substr(out.size() - 3), "OK.") << out;
  EXPECT_NE(out.find(" | MES | OK."), std::string::npos) << out;
  EXPECT_EQ(tm_test::read_file(path_conf_xml()), "RUNNING CONF");
  EXPECT_FALSE(xqKIT::xq_file_exists(path_conf_back_xml()));
  EXPECT_EQ(owner.restarts.load(), 0);
  // The check log lived only while the check ran.
  EXPECT_TRUE(check_logs().empty());
}

TEST_F(conf_protocol, test_of_a_broken_expression_ends_with_the_initialisation_error) {
  const std::string out = streamed("admin", "test", k_broken);
  const std::string end = "Ошибка инициализации.";
  ASSERT_GE(out.size(), end.size()) << out;
  EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
  // The expression's own error comes before the final line.
  EXPECT_NE(out.find(" | ERR | "), out.rfind(" | ERR | ")) << out;
  EXPECT_EQ(out.find("OK."), std::string::npos);
  EXPECT_NE(main_log.text().find(" | ERR | Ошибка инициализации."), std::string::npos);
  EXPECT_EQ(tm_test::read_file(path_conf_xml()), "RUNNING CONF");
  EXPECT_TRUE(check_logs().empty());
}

TEST_F(conf_protocol, test_and_apply_need_their_rights) {
  struct row {
    const char* user;
    const char* word;
  };
  for (const row& r : std::vector<row>{{"oper", "test"}, {"oper", "apply"}, {"tester", "apply"}}) {
    EXPECT_EQ(streamed(r.user, r.word, k_valid), counted_text(k_no_right)) << r.user << " " << r.word;
  }
  EXPECT_EQ(tm_test::read_file(path_conf_xml()), "RUNNING CONF");
  EXPECT_EQ(owner.restarts.load(), 0);
  EXPECT_TRUE(check_logs().empty());
}

// The check loads in check mode: a listening channel of the tested configuration opens no port
// and no component log, and nothing of it is left after the check.
TEST_F(conf_protocol, a_tested_listening_channel_opens_no_port_and_no_component_log) {
  const int p = tm_test::free_port();
  ASSERT_TRUE(port_free(p));
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REFs ver=\"5\">\n"
      "<ref tp=\"SIGS\" a=\"1\" calct=\"100\">\n<ref tp=\"vol\" a=\"1\" var=\"V\" nm=\"V\">\n"
      "<ref tp=\"sig\" a=\"1\" var=\"LINK\" nm=\"Связь\"/>\n"
      "<ref tp=\"sig\" a=\"1\" var=\"CH\" nm=\"Канал\"/>\n</ref>\n</ref>\n"
      "<ref tp=\"port\" a=\"1\" var_ok=\"V_LINK\" nm=\"Порт\" log=\"1\" log_sz=\"100\">\n"
      "<ref tp=\"canalTCP\" a=\"1\" var_ok=\"V_CH\" svr=\"1\" ip=\"127.0.0.1\" port=\"" +
      std::to_string(p) + "\"/>\n</ref>\n</REFs>\n";
  const std::vector<std::string> logs_before = names_in(path_logs_dir(false));
  const std::vector<std::string> volatile_before = names_in(path_logs_dir(true));
  // The port is tried all the time the command runs, and once more after it.
  std::atomic<bool> running{true};
  std::atomic<int> tries{0};
  std::atomic<int> held{0};
  std::thread prober([&] {
    while (running.load()) {
      if (!port_free(p)) ++held;
      ++tries;
      usleep(2000);
    }
  });
  const std::string out = streamed("tester", "test", text);
  running = false;
  prober.join();
  ASSERT_GE(out.size(), 3u);
  ASSERT_EQ(out.substr(out.size() - 3), "OK.") << out;
  EXPECT_GT(tries.load(), 0);
  EXPECT_EQ(held.load(), 0) << "the tested channel held its port during the check";
  EXPECT_TRUE(port_free(p)) << "the tested channel holds its port";
  EXPECT_EQ(names_in(path_logs_dir(false)), logs_before);
  EXPECT_EQ(names_in(path_logs_dir(true)), volatile_before);
}

// ---- Apply ----------------------------------------------------------------------------------

TEST_F(conf_protocol, apply_writes_conf_and_its_copy_keeps_the_mode_and_restarts_once) {
  ASSERT_EQ(chmod(path_conf_xml().c_str(), 0640), 0);
  const std::string out = streamed("applier", "apply", k_valid);
  const std::string apply_text = xqKIT::xq_svr_locmes().text("confApply", "Configuration apply");
  EXPECT_NE(out.find(" | MES | OK."), std::string::npos) << out;
  EXPECT_NE(out.find(" | MES | " + apply_text), std::string::npos) << out;
  EXPECT_EQ(tm_test::read_file(path_conf_xml()), k_valid);
  EXPECT_EQ(tm_test::read_file(path_conf_back_xml()), k_valid);
  struct stat st;
  ASSERT_EQ(stat(path_conf_xml().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(owner.restarts.load(), 1);
  // No temporary file of the replacement stays beside conf.xml.
  for (const std::string& n : names_in(conf_xml_dir())) {
    const bool beside = n.compare(0, 8, "conf.xml") == 0 || n.compare(0, 13, "conf_back.xml") == 0;
    EXPECT_TRUE(!beside || n == "conf.xml" || n == "conf_back.xml") << n;
  }
  EXPECT_NE(main_log.text().find(" | MES | " + apply_text), std::string::npos);
  EXPECT_TRUE(check_logs().empty());
}

TEST_F(conf_protocol, apply_of_a_broken_configuration_writes_nothing) {
  const std::string out = streamed("applier", "apply", k_broken);
  EXPECT_NE(out.find("Ошибка инициализации."), std::string::npos) << out;
  EXPECT_EQ(tm_test::read_file(path_conf_xml()), "RUNNING CONF");
  EXPECT_FALSE(xqKIT::xq_file_exists(path_conf_back_xml()));
  EXPECT_EQ(owner.restarts.load(), 0);
}

TEST_F(conf_protocol, a_standby_refuses_the_apply_with_its_text) {
  owner.standby = true;
  owner.refusal = "резервный узел";
  const std::string out = streamed("applier", "apply", k_valid);
  const std::string refused =
      xqKIT::xq_svr_locmes().text("confApplyErr", "Failed to apply") + ": резервный узел.";
  EXPECT_NE(out.find(" | ERR | " + refused), std::string::npos) << out;
  EXPECT_NE(main_log.text().find(" | ERR | " + refused), std::string::npos);
  EXPECT_EQ(tm_test::read_file(path_conf_xml()), "RUNNING CONF");
  EXPECT_FALSE(xqKIT::xq_file_exists(path_conf_back_xml()));
  EXPECT_EQ(owner.restarts.load(), 0);
}

// conf.xml that cannot be replaced (a folder stands in its place): the running configuration
// stays and the application is not restarted, since a restart would run the old one anyway.
TEST_F(conf_protocol, a_failed_conf_write_keeps_the_running_file_and_does_not_restart) {
  ASSERT_EQ(::unlink(path_conf_xml().c_str()), 0);
  xqKIT::xq_dir_force(path_conf_xml() + "/");
  put(path_conf_xml() + "/inside", "KEPT");
  put(path_conf_back_xml(), "OLD BACK");
  const std::string out = streamed("applier", "apply", k_valid);
  EXPECT_NE(out.find(" | MES | OK."), std::string::npos) << out;
  EXPECT_NE(out.rfind(" | ERR | "), std::string::npos) << out;
  EXPECT_NE(out.find(path_conf_xml(), out.rfind(" | ERR | ")), std::string::npos) << out;
  EXPECT_TRUE(xqKIT::xq_dir_exists(path_conf_xml()));
  EXPECT_EQ(tm_test::read_file(path_conf_xml() + "/inside"), "KEPT");
  EXPECT_EQ(tm_test::read_file(path_conf_back_xml()), "OLD BACK");
  EXPECT_EQ(owner.restarts.load(), 0);
}

// ---- Streaming ------------------------------------------------------------------------------

// The check's lines reach the client while the check still runs: the first frame comes while
// the check log is still there (it is deleted when the check ends), and before the final "OK.".
TEST_F(conf_protocol, the_lines_of_a_test_reach_the_client_before_the_check_ends) {
  frame first;
  const std::unique_ptr<ws_live_peer> p = slow_test_begun(first);
  ASSERT_TRUE(p);
  const std::vector<std::string> logs_at_first = check_logs();
  EXPECT_NE(first.text.find("Checking signals"), std::string::npos) << first.text;
  EXPECT_EQ(first.text.find(" | MES | OK."), std::string::npos) << first.text;
  EXPECT_EQ(logs_at_first.size(), 1u) << "the first line came after the check had ended";
  std::string all = first.text;
  frame f;
  while (p->next(f, 60000)) all += f.text;
  EXPECT_TRUE(p->closed());
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.substr(all.size() - 3), "OK.") << all.substr(all.size() > 300 ? all.size() - 300 : 0);
  EXPECT_TRUE(check_logs().empty());
}

// The client goes while its check runs: the check ends, its log file goes, the connection is
// deleted afterwards, and the server goes on serving.
TEST_F(conf_protocol, a_client_that_closes_during_a_check_leaves_no_file) {
  {
    frame first;
    const std::unique_ptr<ws_live_peer> p = slow_test_begun(first);
    ASSERT_TRUE(p);
  }  // the client closes here
  ASSERT_TRUE(wait_until([&] { return connections("tm_send").empty(); }));
  EXPECT_TRUE(check_logs().empty());
  const std::string out = streamed("tester", "test", k_valid);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.substr(out.size() - 3), "OK.") << out;
  EXPECT_TRUE(check_logs().empty());
}

// A client that reads nothing while the check writes more than a live log may keep waiting:
// the connection is dropped (status -2) and no further line is appended.
TEST_F(conf_protocol, a_check_that_writes_more_than_the_bound_drops_the_connection) {
  xqKIT::xq_log web_log;
  ASSERT_TRUE(web_log.open(inst.dir.file("hand.log"), 1000000, 0));
  tm_ws_base_SEND base(nullptr, "tm_send", &web_log, nullptr);
  auto* c = static_cast<tm_ws_protocol_SEND*>(base.add_connection("tm_send:hand:1 :"));
  ASSERT_NE(c, nullptr);
  // Some 1.4 MB of error lines, and nothing takes the output.
  const std::string frame_text = send_frame(session_of("tester"), "test", many_signals(6000, "V_A + * ("));
  ASSERT_LT(frame_text.size(), tm_ws_protocol::k_max_input);
  c->received(frame_text.data(), frame_text.size());
  c->run();
  {
    xqKIT::xq_mutex_guard g(c->mutex);
    EXPECT_EQ(c->status, -2);
    EXPECT_LE(c->output.text.size(), static_cast<size_t>(tm_ws_protocol_SEND::k_max_log_tail));
    EXPECT_GT(c->output.text.size(), 500000u);
    EXPECT_EQ(c->output.text.find("Ошибка инициализации."), std::string::npos);
  }
  // The check itself ran to its end.
  EXPECT_NE(main_log.text().find(" | ERR | Ошибка инициализации."), std::string::npos);
  EXPECT_TRUE(check_logs().empty());
  base.remove_connection(c);
  web_log.close();
}

}  // namespace
