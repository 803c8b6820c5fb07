// The web commands that reach beyond the web server's files, over a real "tm_send" websocket
// client: the signal engine's text query, limits, "sys.cfg" and program backup over a small
// signal buffer; logout and password changes over the session table and the users store; the
// application's restart and database reset through a stand-in that records them; ntpq and the
// system script as stubs that record their words (what the shell gave them); the database
// location; the disturbance folder's cleaner; the diagnostic archive's failure answer; and the
// rights every one of them needs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/tm_dir_cleaner.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_process.h"
#include "foundation/xq_time.h"
#include "signals/tm_buff.h"
#include "signals/tm_engine.h"
#include "signals/tm_sig.h"
#include "testkit/test_env.h"
#include "web/tests/send_kit.h"
#include "web/tests/ws_fixture.h"
#include "web/tm_sys_start.h"
#include "web/tm_ws_cmd.h"
#include "web/tm_ws_send.h"
#include "web/tm_ws_sessions.h"

namespace {

using namespace tm_web_test;

const std::string k_no_rights = "ERR - Для выполнения нет прав.";
const std::string k_no_answer = "<no answer>";

// The text query of the test buffer: a layout for "M", nothing for anything else.
class layout_query : public i_text_query {
public:
  std::string answer(tm_buff&, const std::string& text) override {
    return text == "M" ? "layout of M: \"a\" + 1" : std::string();
  }
};

// A cleaner of a folder (every file; no group, so its passes run in the caller), handed to the
// holder of the disturbance folder's cleaner while it lives.
struct held_cleaner {
  dir_cleaner cleaner;
  held_cleaner(const std::string& folder, int32_t size_limit, int32_t count_limit) {
    dir_cleaner::t_settings settings;
    settings.size_limit = size_limit;
    settings.count_limit = count_limit;
    settings.folder = folder;
    settings.mask = "*";
    cleaner.configure(settings);
    dis_cleaner_set(&cleaner);
  }
  ~held_cleaner() { dis_cleaner_set(nullptr); }
  held_cleaner(const held_cleaner&) = delete;
  held_cleaner& operator=(const held_cleaner&) = delete;
};

class cmd_system : public web_server {
protected:
  // The signals outlive the buffer.
  tm_sig limited;  // "S" with a limit table (its six limit-value signals belong to the buffer)
  tm_sig plain;    // "M"
  layout_query query;
  std::unique_ptr<tm_buff> buff;
  restart_stub owner;
  tm_ws_send_handlers previous;
  std::string stubs;  // the stubs' folder: a blank and a quote in its name

  void SetUp() override {
    web_server::SetUp();
    // The kit's users, and users with one right each.
    xqKIT::xq_file_write_str(
        path_users_xml(),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n"
        "<user a=\"1\" n=\"admin\"></user>\r\n"
        "<user a=\"1\" n=\"oper\" g=\"clients\"></user>\r\n"
        "<user a=\"1\" n=\"lim2\" g=\"g2\"></user>\r\n"
        "<user a=\"1\" n=\"boss13\" g=\"g13\"></user>\r\n"
        "<group n=\"admin\"></group>\r\n<group n=\"clients\" r=\"22\"></group>\r\n"
        "<group n=\"g2\" r=\"2\"></group>\r\n<group n=\"g13\" r=\"13\"></group>\r\n</MAIN>",
        false);
    tm_users_buff::instance().load(false);
    stubs = inst.dir.file("stub dir 'q'/");
    tm_sys_delay_set(0);
    // The command handler as the web server's dispatcher of the commands calls this unit: the
    // word, then this unit first, then everything else (here only "UNKNOWN").
    previous = tm_ws_send_get_handlers();
    tm_ws_send_handlers h;
    h.cmd = [](tm_ws_protocol_SEND& c) {
      std::string word;
      if (!c.next_field(word)) {
        c.reply("ERR - not found par");
        return;
      }
      if (!web_system_command(c, word)) c.reply("UNKNOWN");
    };
    tm_ws_send_set_handlers(h);
  }
  void TearDown() override {
    web_server::TearDown();
    EXPECT_TRUE(tm_sys_wait_idle(20000));
    tm_sys_delay_set(1000);
    tm_ws_send_set_handlers(previous);
    buff.reset();
  }

  // The buffer and the server over it and the application stand-in.
  void start_server() {
    tm_buff_links links;
    links.text_query = &query;
    buff.reset(new tm_buff(nullptr, false, false, links));
    limited.ident = "S";
    limited.sigtp = 2;
    limited.sigpr = 1;
    limited.set_limits(new tm_sig_limits());
    const double lims[6] = {100.0, 95.0, 80.0, 20.0, 10.0, 0.0};
    for (int i = 0; i < 6; ++i) limited.limits()->lim[i] = lims[i];
    buff->add_signal(&limited);
    for (int level = 0; level < 6; ++level) {
      auto* v = new tm_auto_sig_range(std::string(limit_value_suffix(level)) + "S", "", &limited,
                                      level);
      buff->limit_value_sigs().push_back(v);
      buff->add_signal(v);
    }
    plain.ident = "M";
    buff->add_signal(&plain);
    start_with(buff.get(), &owner);
  }

  // The answer of one "send" "cmd" frame of the user (k_no_answer when the server closed
  // without one).
  std::string ask(const std::string& user, const std::string& payload, ws_result* all = nullptr) {
    const ws_result r = ws_client("tm_send", {send_frame(session_of(user), "send", payload)});
    if (all != nullptr) *all = r;
    EXPECT_TRUE(r.closed) << r.raw;
    return r.frames.empty() ? k_no_answer : r.frames.front().text;
  }

  // The updates the engine's input queue holds (the engine does not run), as "ident=value".
  std::vector<std::string> queued() {
    tm_upd_list work;
    buff->take_input(work);
    std::vector<std::string> out;
    for (const tUPD& u : work) out.push_back(u.sig->ident + "=" + std::to_string(u.val.value));
    return out;
  }

  // Files of the temporary folder whose names start with prefix.
  std::vector<std::string> temp_files(const std::string& prefix) {
    std::vector<std::string> out;
    const std::string listing = run("ls -A " + sh_quote(path_temp_dir())).out;
    size_t at = 0;
    while (at < listing.size()) {
      size_t end = listing.find('\n', at);
      if (end == std::string::npos) end = listing.size();
      const std::string name = listing.substr(at, end - at);
      if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
      at = end + 1;
    }
    return out;
  }

  // The parameters "dbdev" and "dbpart" (before the server starts: the map is read unlocked).
  void db_params(const std::string& json_members) {
    inst.write("pars_replace.json", "{\"files\": {" + json_members + "}}");
    std::string report;
    load_parameter_file("pars_replace", report);
  }
};

// ---- Signal engine ---------------------------------------------------------------------------

TEST_F(cmd_system, text_query_limits_and_backup) {
  start_server();
  struct row {
    const char* user;
    std::string payload;
    std::string answer;
    std::vector<std::string> queued;  // what reached the engine's input queue
  };
  const std::vector<row> rows = {
      {"oper", "cmd#exp#", "ERR - not found expr", {}},
      {"oper", "cmd#exp#M", "layout of M: \"a\" + 1", {}},
      {"oper", "cmd#exp#S", "ERR - not found expr", {}},
      {"oper", "cmd#lim#", "ERR - not found lim", {}},
      {"oper", "cmd#lim#get#S",
       "_maxv_S=100\r\n_AMv_S=95\r\n_WMv_S=80\r\n_wmv_S=20\r\n_amv_S=10\r\n_minv_S=0\r\n", {}},
      {"oper", "cmd#lim#get#M", "", {}},
      // Limit values are signals: without the right to set values nothing is queued.
      {"oper", "cmd#lim#set#_AMv_S=96", k_no_rights, {}},
      {"lim2", "cmd#lim#set#_AMv_S=96;;_WMv_S=81;;_maxv_S=100", "OK",
       {"_AMv_S=96.000000", "_WMv_S=81.000000"}},
      {"admin", "cmd#lim#set#_amv_S=11", "OK", {"_amv_S=11.000000"}},
      // A text naming a signal without limits sets nothing and is not "OK"; its refusal is not
      // the text of a missing field.
      {"admin", "cmd#lim#set#_AMv_S=97;;_AMv_M=1", "ERR - не удалось установить уставки", {}},
      {"oper", "cmd#BACKserver#", "", {}},
      {"oper", "cmd#loc#", "UNKNOWN", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.payload);
    EXPECT_EQ(ask(r.user, r.payload), counted_text(r.answer));
    EXPECT_EQ(queued(), r.queued);
  }
}

TEST_F(cmd_system, sysconf_reloads_the_time_settings) {
  start_server();
  xqKIT::xq_cfg cfg(path_sys_cfg());
  cfg.set_int("SYS_TIMESYNC_SOURCE", 1);
  ASSERT_EQ(cfg.save(), 1);
  const int32_t before = buff->engine().time_source();
  EXPECT_EQ(ask("oper", "cmd#sysconf#"), counted_text(k_no_rights));
  EXPECT_EQ(buff->engine().time_source(), before);
  EXPECT_EQ(ask("admin", "cmd#sysconf#"), counted_text("OK"));
  EXPECT_EQ(buff->engine().time_source(), 1);
}

// ---- Sessions and passwords ------------------------------------------------------------------

// Never an answer: a refusal for another user's live session would tell a live id from an
// unknown one.
TEST_F(cmd_system, logout_ends_own_sessions_and_others_only_with_right_13) {
  start_server();
  tm_ws_sessions& sessions = tm_ws_sessions::instance();
  struct row {
    const char* caller;
    const char* owner;  // of the session named
    bool ended;
  };
  const std::vector<row> rows = {
      {"oper", "oper", true},
      {"oper", "admin", false},
      {"lim2", "oper", false},
      {"boss13", "oper", true},
      {"admin", "lim2", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.caller) + " ends a session of " + r.owner);
    const std::string target = session_of(r.owner);
    EXPECT_EQ(ask(r.caller, "cmd#logout#" + target), k_no_answer);
    EXPECT_EQ(sessions.contains(target), !r.ended);
  }
  // An id that names no session ends nothing and answers the same nothing.
  EXPECT_EQ(ask("oper", "cmd#logout#no-such-session"), k_no_answer);
  EXPECT_EQ(ask("lim2", "cmd#logout#"), k_no_answer);
}

TEST_F(cmd_system, setpass_answers_after_its_hold) {
  start_server();
  tm_users_buff& users = tm_users_buff::instance();
  const std::string fresh = client_hash("fresh", "oper");
  // A wrong old password: refused, held back the refusal delay.
  ws_result r;
  EXPECT_EQ(ask("oper", "cmd#setpass##old=" + client_hash("wrong", "oper") + "\noper=" + fresh, &r),
            counted_text("Cтарый пароль неверный."));
  ASSERT_FALSE(r.frames.empty());
  EXPECT_GE(r.frames.front().seconds, 0.9);
  std::string hash;
  EXPECT_EQ(users.check_plain_password("oper", "fresh", hash), 0);
  // Another user's password without right 13: the store's message is the answer.
  EXPECT_EQ(ask("oper", "cmd#setpass##old=" + client_hash("pw_oper", "oper") + "\nadmin=" +
                            client_hash("x", "admin")),
            counted_text("Для выполнения нет прав."));
  // The own password with the right old one.
  EXPECT_EQ(ask("oper", "cmd#setpass##old=" + client_hash("pw_oper", "oper") + "\noper=" + fresh, &r),
            counted_text("OK"));
  ASSERT_FALSE(r.frames.empty());
  EXPECT_GE(r.frames.front().seconds, 0.45);
  EXPECT_EQ(users.check_plain_password("oper", "fresh", hash), 1);
}

// ---- Application and web server ----------------------------------------------------------------

TEST_F(cmd_system, reboot_and_dbdel_reach_the_application) {
  start_server();
  struct row {
    const char* user;
    const char* payload;
    std::string answer;
    int restarts;
    int db_resets;
  };
  const std::vector<row> rows = {
      {"oper", "cmd#reboot#", k_no_rights, 0, 0},
      {"admin", "cmd#reboot#", k_no_answer, 1, 0},
      {"oper", "cmd#dbdel#", k_no_rights, 1, 0},
      {"admin", "cmd#dbdel#", "OK", 2, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.user) + " " + r.payload);
    const std::string a = ask(r.user, r.payload);
    EXPECT_EQ(a, r.answer == k_no_answer ? k_no_answer : counted_text(r.answer));
    EXPECT_EQ(owner.restarts.load(), r.restarts);
    EXPECT_EQ(owner.db_resets.load(), r.db_resets);
  }
  EXPECT_EQ(owner.ends.load(), 0);
}

// The web server's own restart is safe here: it restarts the test's server on the same port.
TEST_F(cmd_system, restart_restarts_the_web_server) {
  start_server();
  auto starts = [&] {
    const std::string log = web_log();
    int n = 0;
    for (size_t at = log.find(" СТАРТ "); at != std::string::npos; at = log.find(" СТАРТ ", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return starts() == 1; }));
  EXPECT_EQ(ask("oper", "cmd#restart#"), counted_text(k_no_rights));
  EXPECT_EQ(ask("admin", "cmd#restart#"), k_no_answer);
  EXPECT_TRUE(wait_until([&] { return starts() == 2; }, 30000)) << web_log();
  EXPECT_NE(web_log().find("Изменение конфигурации."), std::string::npos);
  ASSERT_TRUE(listening());
  EXPECT_EQ(ask("oper", "cmd#BACKserver#"), counted_text(""));
  EXPECT_EQ(owner.restarts.load(), 0);  // the application itself goes on
}

// ---- System tools and scripts ----------------------------------------------------------------

TEST_F(cmd_system, ntpq_answers_its_output_and_removes_the_capture) {
  start_server();
  const std::string output = "     remote  refid  st\n*10.0.0.1  .GPS.  1\n";
  tool_stub ntpq(xqKIT::xq_tool::ntpq, stubs, "ntpq", output);
  EXPECT_EQ(ask("oper", "cmd#ntpq#"), counted_text(k_no_rights));
  EXPECT_TRUE(ntpq.calls().empty());
  EXPECT_EQ(ask("admin", "cmd#ntpq#"), counted_text(output));
  EXPECT_EQ(ntpq.calls(), (std::vector<std::vector<std::string>>{{"-p"}}));
  EXPECT_TRUE(temp_files("systest").empty());
}

// An output beyond 10000 bytes is cut there; a letter the cut goes through is left out, so the
// answer stays UTF-8 (and its character count right).
TEST_F(cmd_system, ntpq_output_is_cut_at_10000_bytes_between_characters) {
  start_server();
  std::string kept;
  for (int i = 0; i < 4999; ++i) kept += "Ж";  // 9998 bytes
  kept += "x";                                  // byte 9999
  tool_stub ntpq(xqKIT::xq_tool::ntpq, stubs, "ntpq", kept + "Ж" + std::string(500, 'y'));
  ws_result r;
  ask("admin", "cmd#ntpq#", &r);
  std::string answer;
  for (const frame& f : r.frames) answer += f.text;
  EXPECT_EQ(answer.size(), counted_text(kept).size());
  EXPECT_TRUE(answer == counted_text(kept)) << answer.substr(0, 20) << " ... "
                                            << answer.substr(answer.size() > 20 ? answer.size() - 20 : 0);
  EXPECT_TRUE(temp_files("systest").empty());
}

// The capture exists, owner-only, before the tool writes into it: the tool sees its standard
// output going into a file of mode 600.
TEST_F(cmd_system, ntpq_capture_is_made_owner_only_before_the_tool_runs) {
  start_server();
  script_stub ntpq(xqKIT::xq_tool::ntpq, stubs, "ntpq",
                   "stat -L -c 'mode %a' /proc/self/fd/1\necho \"args $*\"\n");
  EXPECT_EQ(ask("admin", "cmd#ntpq#"), counted_text("mode 600\nargs -p\n"));
  EXPECT_TRUE(temp_files("systest").empty());
}

// A file already under the capture's name (here a link to a file elsewhere) is neither written
// through nor removed: the capture takes another name.
TEST_F(cmd_system, ntpq_capture_never_uses_an_existing_name) {
  tm_test::test_clock clock(1700000000000);
  clock.set_tick_follows_wall(true);
  start_server();
  const std::string victim = inst.dir.file("victim.txt");
  ASSERT_EQ(xqKIT::xq_file_write_str(victim, "VICTIM", false), 1);
  const std::string name = "systest" + xqKIT::dt_frm("%H%M%S%V", 1700000000000) + ".log";
  ASSERT_EQ(symlink(victim.c_str(), (path_temp_dir() + name).c_str()), 0);
  tool_stub ntpq(xqKIT::xq_tool::ntpq, stubs, "ntpq", "peers\n");
  EXPECT_EQ(ask("admin", "cmd#ntpq#"), counted_text("peers\n"));
  EXPECT_EQ(read_file(victim), "VICTIM");
  EXPECT_EQ(temp_files("systest"), std::vector<std::string>{name});
}

// Every word of "setsys" reaches the script as it was sent: quotes, "$(...)" and ";" are no
// shell syntax; blanks separate the words.
TEST_F(cmd_system, setsys_words_reach_the_script_unchanged) {
  start_server();
  tool_stub script(xqKIT::xq_tool::sys_script, stubs, "tm_sys.sh");
  const std::string mark = inst.dir.file("mark");
  const std::string args =
      "it's \"q\" $(touch${IFS}" + mark + ") ;echo${IFS}x `id` a|b&&c  end";
  EXPECT_EQ(ask("oper", "cmd#setsys#" + args), counted_text(k_no_rights));
  EXPECT_EQ(ask("admin", "cmd#setsys#" + args), k_no_answer);
  ASSERT_TRUE(tm_sys_wait_idle(20000));
  const std::vector<std::vector<std::string>> expected = {
      {"it's", "\"q\"", "$(touch${IFS}" + mark + ")", ";echo${IFS}x", "`id`", "a|b&&c", "end"}};
  EXPECT_EQ(script.calls(), expected);
  EXPECT_FALSE(xqKIT::xq_file_exists(mark));
}

// A NUL byte would end a word for the shell: such arguments never reach the script, and the
// refusal is logged.
TEST_F(cmd_system, setsys_refuses_a_nul_byte) {
  start_server();
  tool_stub script(xqKIT::xq_tool::sys_script, stubs, "tm_sys.sh");
  EXPECT_EQ(ask("admin", "cmd#setsys#" + std::string("REBOOT\0 NOW", 11)), k_no_answer);
  EXPECT_EQ(ask("admin", "cmd#setsys#" + std::string("\0", 1)), k_no_answer);
  ASSERT_TRUE(tm_sys_wait_idle(20000));
  EXPECT_TRUE(script.calls().empty());
  EXPECT_TRUE(wait_until([&] {
    return web_log().find(" | WAR | setsys refused: a NUL byte in the arguments of admin") !=
           std::string::npos;
  })) << web_log();
  // The same command without the byte runs.
  EXPECT_EQ(ask("admin", "cmd#setsys#REBOOT NOW"), k_no_answer);
  ASSERT_TRUE(tm_sys_wait_idle(20000));
  EXPECT_EQ(script.calls(), (std::vector<std::vector<std::string>>{{"REBOOT", "NOW"}}));
}

// ---- Database location -----------------------------------------------------------------------

TEST_F(cmd_system, dbpartget_answers_json_strings) {
  db_params("\"dbdev\": \"/dev/s\\\"d\\\\a\\t1\", \"dbpart\": \"p\\\"1</x>\"");
  start_server();
  const std::string expected = "{\"dev\":\"/dev/s\\\"d\\\\a\\t1\",\"part\":\"p\\\"1</x>\"}";
  EXPECT_EQ(ask("viewer", "cmd#dbpartget#"), counted_text(expected));
  EXPECT_TRUE(valid_json(expected));
}

TEST_F(cmd_system, dbpartget_without_parameters_answers_empty_strings) {
  start_server();
  EXPECT_EQ(ask("oper", "cmd#dbpartget#"), counted_text("{\"dev\":\"\",\"part\":\"\"}"));
}

TEST_F(cmd_system, dbpart_without_the_device) {
  const std::string device = inst.dir.file("no_such_disk");
  db_params("\"dbdev\": \"" + device + "\"");
  const std::string root = path_db_root();
  ASSERT_EQ(run("rm -rf " + sh_quote(root)).code, 0);
  start_server();
  tool_stub script(xqKIT::xq_tool::sys_script, stubs, "tm_sys.sh");
  ASSERT_FALSE(xqKIT::xq_dir_exists(root));
  struct row {
    const char* user;
    const char* payload;
    std::string answer;
    bool make_root;  // the persistent database folder is made before the row
  };
  const std::vector<row> rows = {
      {"oper", "cmd#dbpart#test", k_no_rights, false},
      {"admin", "cmd#dbpart#test", "NO", false},
      {"admin", "cmd#dbpart#mount", "ERR - not found drive " + device, false},
      {"admin", "cmd#dbpart#", "ERR - not found drive " + device, false},
      {"admin", "cmd#dbpart#test", "OK", true},
      // The message table of the test has no text of its own for the key.
      {"admin", "cmd#dbpart#mount",
       "ERR - <wsDBuse>: disk DB is used, because exists folder: " + root, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.payload);
    if (r.make_root) {
      ASSERT_TRUE(xqKIT::xq_dir_force(root));
    }
    EXPECT_EQ(ask(r.user, r.payload), counted_text(r.answer));
  }
  ASSERT_TRUE(tm_sys_wait_idle(20000));
  EXPECT_TRUE(script.calls().empty());
}

TEST_F(cmd_system, dbpart_with_the_device_runs_the_script) {
  const std::string device = inst.dir.file("disk1");
  ASSERT_EQ(xqKIT::xq_file_write_str(device, "", false), 1);
  db_params("\"dbdev\": \"" + device + "\", \"dbpart\": \"p1\"");
  ASSERT_EQ(run("rm -rf " + sh_quote(path_db_root())).code, 0);
  start_server();
  tool_stub script(xqKIT::xq_tool::sys_script, stubs, "tm_sys.sh");
  EXPECT_EQ(ask("admin", "cmd#dbpart#mount"), counted_text("OK"));
  ASSERT_TRUE(tm_sys_wait_idle(20000));
  EXPECT_EQ(script.calls(), (std::vector<std::vector<std::string>>{{"DBPART", "DBMOUNT"}}));
}

// ---- Update, disturbance folder, diagnostic archive --------------------------------------------

TEST_F(cmd_system, update_needs_right_15_and_a_name) {
  start_server();
  EXPECT_EQ(ask("oper", "cmd#update#tm_vrox_RUT9XX_15801.tar.gz"), counted_text(k_no_rights));
  EXPECT_EQ(ask("admin", "cmd#update#"), counted_text("ERR - not found file name"));
}

TEST_F(cmd_system, confdis_gives_the_limits_to_the_held_cleaner) {
  start_server();
  xqKIT::xq_cfg cfg(path_all_cfg());
  cfg.set_int("DIS_FILE_COUNT", 20);
  cfg.set_int("DIS_DIR_SIZE", 3);
  ASSERT_EQ(cfg.save(), 1);
  // Without a cleaner (no 103 station runs) the limits are read all the same.
  EXPECT_EQ(ask("admin", "cmd#confdis#"), counted_text("OK"));

  const std::string folder = inst.dir.file("dis_clean/");
  ASSERT_TRUE(xqKIT::xq_dir_force(folder));
  held_cleaner held(folder, 1000, 10);
  const dir_cleaner& cleaner = held.cleaner;

  EXPECT_EQ(ask("oper", "cmd#confdis#"), counted_text(k_no_rights));
  EXPECT_EQ(cleaner.count_limit(), 10);
  EXPECT_EQ(ask("admin", "cmd#confdis#"), counted_text("OK"));
  EXPECT_EQ(cleaner.count_limit(), 40);
  EXPECT_EQ(cleaner.size_limit(), 3 * 1048576);
}

// Settings that cannot be read are not the defaults: the cleaner keeps its limits (lower
// defaults would delete records the installation keeps), the file is not written, and the
// answer names it.
TEST_F(cmd_system, confdis_with_unreadable_settings_keeps_the_limits) {
  start_server();
  const std::string folder = inst.dir.file("dis_clean/");
  ASSERT_TRUE(xqKIT::xq_dir_force(folder));
  // More records than the default limit of 200 files, fewer than the cleaner's 400.
  for (int i = 0; i < 210; ++i) put(folder + "r" + std::to_string(1000 + i), "R");
  held_cleaner held(folder, 1000000000, 400);
  const dir_cleaner& cleaner = held.cleaner;
  // A folder where the file belongs: it exists and reads nothing.
  const std::string all = path_all_cfg();
  ASSERT_EQ(run("rm -f " + sh_quote(all)).code, 0);
  ASSERT_TRUE(xqKIT::xq_mkdir(all));
  const std::string refusal =
      "ERR - " + xqKIT::xq_svr_locmes().text(".FileReadErr", "could not read file") + ": " + all;
  EXPECT_EQ(ask("admin", "cmd#confdis#"), counted_text(refusal));
  EXPECT_EQ(cleaner.count_limit(), 400);
  EXPECT_EQ(cleaner.size_limit(), 1000000000);
  EXPECT_FALSE(cleaner.running());
  EXPECT_EQ(run("ls " + sh_quote(folder) + " | wc -l").out, "210\n");
  EXPECT_TRUE(xqKIT::xq_dir_exists(all));
  EXPECT_TRUE(wait_until([&] {
    return web_log().find(" | WAR | disturbance folder limits kept: could not read " + all) !=
           std::string::npos;
  })) << web_log();
}

TEST_F(cmd_system, logarh_failure_names_the_log) {
  start_server();
  // No folder of archived logs can be made: a file stands where it belongs.
  std::string folder = path_logarh_dir();
  ASSERT_EQ(run("rm -rf " + sh_quote(folder)).code, 0);
  xqKIT::xq_path_strip_sep(folder);
  ASSERT_EQ(xqKIT::xq_file_write_str(folder, "not a folder", false), 1);
  tool_stub dmesg(xqKIT::xq_tool::dmesg, stubs, "dmesg", "kernel\n");
  EXPECT_EQ(ask("oper", "cmd#logarh#"), counted_text(k_no_rights));
  EXPECT_EQ(ask("admin", "cmd#logarh#"),
            counted_text("ERR - Не удалось создать архив лог-фалов. Подробности в logarh.log"));
}

// The web server's own command handler hands these words to this unit first, and the others to
// its file commands.
TEST_F(cmd_system, through_the_web_command_handler) {
  tm_ws_send_set_handlers(tm_ws_command_handlers());
  start_server();
  struct row {
    const char* user;
    const char* payload;
    std::string answer;
  };
  const std::vector<row> rows = {
      {"oper", "cmd#exp#M", "layout of M: \"a\" + 1"},
      {"oper", "cmd#lim#get#S",
       "_maxv_S=100\r\n_AMv_S=95\r\n_WMv_S=80\r\n_wmv_S=20\r\n_amv_S=10\r\n_minv_S=0\r\n"},
      {"oper", "cmd#lim#set#_AMv_S=1", k_no_rights},
      {"oper", "cmd#dbpartget#", "{\"dev\":\"\",\"part\":\"\"}"},
      {"admin", "cmd#update#", "ERR - not found file name"},
      {"oper", "cmd#nothing#", "ERR - UNKNOWN cmd nothing"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.payload);
    EXPECT_EQ(ask(r.user, r.payload), counted_text(r.answer));
  }
  EXPECT_EQ(ask("admin", "cmd#dbdel#"), counted_text("OK"));
  EXPECT_EQ(owner.db_resets.load(), 1);
  EXPECT_EQ(owner.restarts.load(), 1);
}

// Every command that needs a right refuses a user without it, and nothing happens.
TEST_F(cmd_system, rights_refusals) {
  start_server();
  tool_stub script(xqKIT::xq_tool::sys_script, stubs, "tm_sys.sh");
  tool_stub ntpq(xqKIT::xq_tool::ntpq, stubs, "ntpq", "x");
  const std::vector<std::string> payloads = {
      "cmd#sysconf#",   "cmd#setsys#REBOOT", "cmd#ntpq#",    "cmd#reboot#",
      "cmd#restart#",   "cmd#update#pkg",    "cmd#dbpart#test", "cmd#logarh#",
      "cmd#dbdel#",     "cmd#confdis#",      "cmd#lim#set#_AMv_S=1",
  };
  for (const std::string& p : payloads) {
    SCOPED_TRACE(p);
    EXPECT_EQ(ask("oper", p), counted_text(k_no_rights));
  }
  ASSERT_TRUE(tm_sys_wait_idle(20000));
  EXPECT_TRUE(script.calls().empty());
  EXPECT_TRUE(ntpq.calls().empty());
  EXPECT_EQ(owner.restarts.load(), 0);
  EXPECT_EQ(owner.db_resets.load(), 0);
  EXPECT_TRUE(queued().empty());
}

}  // namespace
