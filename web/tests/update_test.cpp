// The program update and the archive backup over a real "tm_send" websocket client: the update's
// name, version and integrity refusals (the package deleted, never a file outside the temporary
// folder), the accepted package with its log lines and the words the update script gets (names
// with quotes, blanks, "$(...)" and ";" arrive unchanged) once the application has ended, the
// exit seam instead of the process's end, and nothing run when the application does not end.
// The backup copies the real archive files of a signal buffer into a folder, or onto the disk of
// a label through stubs of findfs, mount and umount that record their words (nothing is really
// mounted: the stubs stand for the disk by moving files), and unmounts also when a later step
// fails.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archives/tm_archive_factory.h"
#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_process.h"
#include "signals/tm_buff.h"
#include "testkit/test_tools.h"
#include "web/tests/send_kit.h"
#include "web/tests/ws_fixture.h"
#include "web/tm_ws_send.h"
#include "web/tm_ws_update.h"
#include "web/tm_ws_update_text.h"

namespace {

using namespace tm_web_test;
using xqKIT::xq_tool;

const std::string k_no_right = "ERR - Для выполнения нет прав.";
// A user name that a shell would take apart, with a backslash that must not reach a folder name.
const std::string k_odd_user = "o'k $(touch pwned);x\\..";

const char* const k_users_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n"
    "<user a=\"1\" n=\"admin\"></user>\r\n"
    "<user a=\"1\" n=\"oper\" g=\"clients\"></user>\r\n"
    "<user a=\"1\" n=\"uploader\" g=\"up\"></user>\r\n"
    "<user a=\"1\" n=\"keeper\" g=\"keep\"></user>\r\n"
    "<user a=\"1\" n=\"o'k $(touch pwned);x\\..\" g=\"up\"></user>\r\n"
    "<group n=\"admin\"></group>\r\n<group n=\"clients\" r=\"22\"></group>\r\n"
    "<group n=\"up\" r=\"15\"></group>\r\n<group n=\"keep\" r=\"19\"></group>\r\n"
    "</MAIN>";

// What the exit seam saw.
std::atomic<int> g_exit_calls{0};
std::atomic<int> g_exit_code{-1};
std::mutex g_exit_lock;
std::string g_exit_thread;

void record_exit(int code) {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  {
    std::lock_guard<std::mutex> guard(g_exit_lock);
    g_exit_thread = name;
  }
  g_exit_code.store(code);
  g_exit_calls.fetch_add(1);
}

// The application stand-in that also notes how many script calls had happened when it was
// asked to end.
class ordered_owner : public restart_stub {
public:
  int end_application() override {
    if (script != nullptr) calls_at_end.store(static_cast<int>(script->calls().size()));
    return restart_stub::end_application();
  }
  const tool_stub* script = nullptr;
  std::atomic<int> calls_at_end{-1};
};

// The text of the "update" command field as the web command handler hands it on.
void update_command(tm_ws_protocol_SEND& c) {
  std::string word;
  if (!c.next_field(word) || word != "update") {
    c.reply("ERR - test handler");
    return;
  }
  tm_ws_update(c, c.request.substr(c.parse_pos));
}

// The pieces of a backup answer: the texts ended by "#".
std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t hash = text.find('#', at);
    if (hash == std::string::npos) break;
    out.push_back(text.substr(at, hash - at));
    at = hash + 1;
  }
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

// The "MES" lines and the final piece of a backup answer; the progress figures between must
// not go down and reach at least the share of the files done by each file's end.
struct backup_answer {
  std::vector<std::string> lines;
  std::string last;
  bool figures_ok = true;
  int last_figure = -1;
};
backup_answer read_backup(const std::string& text, size_t files) {
  backup_answer a;
  int figure = -1;
  for (const std::string& p : pieces_of(text)) {
    if (p.compare(0, 3, "%%%") == 0) {
      const int v = std::stoi(p.substr(3));
      if (v < figure || v > 100) a.figures_ok = false;
      figure = v;
      continue;
    }
    if (p.compare(0, 4, "MES ") == 0) {
      // the file before this one was copied whole
      if (!a.lines.empty() && files > 0 &&
          figure < static_cast<int>(a.lines.size() * 100 / files))
        a.figures_ok = false;
      a.lines.push_back(p);
      continue;
    }
    a.last = p;
  }
  a.last_figure = figure;
  return a;
}

class update_backup : public web_server {
protected:
  ordered_owner owner;
  tm_archive_factory factory;
  std::unique_ptr<tm_buff> buff;
  std::string stubs;
  // The disk tools' stubs, newest last (the newest of a tool is the one that runs). They outlive
  // the test body, so that a backup still running never reaches the real tools.
  std::vector<std::unique_ptr<tool_stub>> disk_tools;

  // A stub of a disk tool for the rest of the test, in place of the one before it.
  tool_stub& disk_tool(xq_tool tool, const std::string& name, const std::string& output = "",
                       int status = 0) {
    disk_tools.emplace_back(new tool_stub(tool, stubs, name, output, status));
    return *disk_tools.back();
  }

  // Stubs of a disk that findfs finds (it prints findfs_output) and that mounts and unmounts.
  struct disk_stubs {
    tool_stub& findfs;
    tool_stub& mount;
    tool_stub& umount;
  };
  disk_stubs found_disk(const std::string& findfs_output = "/dev/sdz9\n", int findfs_status = 0) {
    return {disk_tool(xq_tool::findfs, "findfs", findfs_output, findfs_status),
            disk_tool(xq_tool::mount, "mount"), disk_tool(xq_tool::umount, "umount")};
  }

  void SetUp() override {
    web_server::SetUp();
    put(path_users_xml(), k_users_xml);
    ASSERT_EQ(tm_users_buff::instance().load(false), 1);
    stubs = inst.dir.file("stubs/");
    tm_ws_send_handlers h;
    h.cmd = &update_command;
    h.backupdb = &tm_ws_backup_archives;
    tm_ws_send_set_handlers(h);
    tm_ws_update_delay_set(0);
    tm_ws_update_exit_set(&record_exit);
    // Whatever a test forgets, findfs, mount and umount never run for real: they fail.
    disk_tool(xq_tool::findfs, "findfs_fails", "", 1);
    disk_tool(xq_tool::mount, "mount_fails", "", 1);
    disk_tool(xq_tool::umount, "umount_fails", "", 1);
    g_exit_calls.store(0);
    g_exit_code.store(-1);
    std::lock_guard<std::mutex> guard(g_exit_lock);
    g_exit_thread.clear();
  }
  void TearDown() override {
    const bool updates_idle = tm_ws_update_wait_idle(30000);
    const bool backups_idle = tm_ws_backup_wait_idle(60000);
    EXPECT_TRUE(updates_idle);
    EXPECT_TRUE(backups_idle);
    tm_ws_send_set_handlers(tm_ws_send_handlers());
    // An update thread that is still there would end the test program through the real exit:
    // the recording one stays installed then.
    if (updates_idle) tm_ws_update_exit_set(nullptr);
    tm_ws_update_delay_set(1000);
    tm_ws_backup_copy_pause_set(0);
    web_server::TearDown();
    if (buff) buff->stop();
    buff.reset();
    if (backups_idle) {
      while (!disk_tools.empty()) disk_tools.pop_back();
    } else {
      // A backup still running keeps the stubs (their files go with the test's folder, and then
      // no tool can run at all), never the real tools.
      for (std::unique_ptr<tool_stub>& t : disk_tools) t.release();
      disk_tools.clear();
    }
  }

  // The server over a buffer whose archives run (their files exist), or over none.
  void start_archives() {
    xqKIT::xq_dir_force(path_db_root());
    tm_buff_links links;
    links.archives = &factory;
    buff.reset(new tm_buff(nullptr, false, false, links));
    buff->start(0);
    ASSERT_TRUE(wait_until([&] {
      return buff->events_archive() != nullptr && buff->measures_archive() != nullptr &&
             xqKIT::xq_file_exists(path_ts_sqlite()) && xqKIT::xq_file_exists(path_ti_sqlite());
    }));
    start_with(buff.get(), &owner);
  }

  // Every frame of one command joined, until the server closed.
  std::string command(const std::string& user, const std::string& word, const std::string& payload) {
    const ws_result r = ws_client("tm_send", {send_frame(session_of(user), word, payload)});
    EXPECT_TRUE(r.closed) << word << " " << payload << "\n" << r.raw;
    std::string all;
    for (const frame& f : r.frames) all += f.text;
    return all;
  }
  std::string update(const std::string& user, const std::string& name) {
    return command(user, "send", "cmd#update#" + name);
  }

  // A real package in the temporary folder under the name.
  void make_package(const std::string& name) {
    const std::string src = inst.dir.file("pkgsrc/");
    put(src + "tm_update.txt", "new program");
    const std::string made = inst.dir.file("made.tar.gz");
    ASSERT_EQ(run("tar czf " + sh_quote(made) + " -C " + sh_quote(src) + " tm_update.txt").code, 0);
    ASSERT_EQ(::rename(made.c_str(), (path_temp_dir() + name).c_str()), 0);
  }

  std::string update_log() { return read_file(path_log_file("tm_update", false)); }
  std::string main_text() { return read_file(inst.dir.file("main.log")); }
};

// ---- Update ----------------------------------------------------------------------------------

TEST_F(update_backup, refused_names_and_versions_delete_the_package) {
  start_with(nullptr, &owner);
  tool_stub script(xq_tool::update_script, stubs, "tm_update.sh");
  struct row {
    std::string name;
    std::string answer;
  };
  const std::vector<row> rows = {
      {"tm_vrox_RUT9XX_15800.tar.gz",
       "ERR - Версия обновления должна быть больше 15801. Загружен файл: "
       "tm_vrox_RUT9XX_15800.tar.gz"},
      {"tm_vrox_RUT9XX_15801_new.zip",
       "ERR - Файл обновления должен иметь имя: tm_vrox_RUT9XX_15801.tar.gz или "
       "tm_vrox_RUT9XX_15801_new.tar.gz. Загружен файл: tm_vrox_RUT9XX_15801_new.zip"},
      {"update.tar.gz",
       "ERR - Файл обновления должен иметь имя: tm_vrox_RUT9XX_15801.tar.gz или "
       "tm_vrox_RUT9XX_15801.tar.gz. Загружен файл: update.tar.gz"},
  };
  for (const row& r : rows) {
    put(path_temp_dir() + r.name, "package");
    EXPECT_EQ(update("uploader", r.name), counted_text(r.answer)) << r.name;
    EXPECT_FALSE(xqKIT::xq_file_exists(path_temp_dir() + r.name)) << r.name;
    EXPECT_TRUE(has(update_log(), " | ERR | " + r.answer)) << update_log();
    EXPECT_TRUE(has(update_log(), " | MES | загрузка файла " + r.name));
  }
  // a name that climbs out of the temporary folder is refused and deletes nothing
  const std::string outside = inst.dir.file("keep.tar.gz");
  put(outside, "not the package's");
  const std::string climbing = "../../keep.tar.gz";
  EXPECT_EQ(update("uploader", climbing),
            counted_text(tm_update_name_error(15801, "", climbing)));
  EXPECT_TRUE(xqKIT::xq_file_exists(outside));
  EXPECT_TRUE(script.calls().empty());
  EXPECT_EQ(owner.ends.load(), 0);
}

// A name with line ends and other control characters reaches the update log with "?" in their
// place: it cannot write lines of its own there. The answer names the file as it came.
TEST_F(update_backup, a_crafted_name_cannot_add_lines_to_the_update_log) {
  start_with(nullptr, &owner);
  const std::string name = "x\n26.12.27 10:00:00.000 | MES | остановка тм-сервера\r\x7f\x01.zip";
  const std::string answer = tm_update_name_error(15801, "", name);
  EXPECT_EQ(update("uploader", name), counted_text(answer));
  const std::string log = update_log();
  const std::string shown = "x?26.12.27 10:00:00.000 | MES | остановка тм-сервера???.zip";
  EXPECT_TRUE(has(log, " | MES | загрузка файла " + shown)) << log;
  EXPECT_TRUE(has(log, " | ERR | " + tm_update_log_text(answer))) << log;
  EXPECT_FALSE(has(log, "\n26.12.27 10:00:00.000")) << log;
  EXPECT_FALSE(has(log, "\r")) << log;
}

TEST_F(update_backup, the_update_needs_right_15) {
  start_with(nullptr, &owner);
  tool_stub script(xq_tool::update_script, stubs, "tm_update.sh");
  const std::string name = "tm_vrox_RUT9XX_15801.tar.gz";
  make_package(name);
  EXPECT_EQ(update("oper", name), counted_text(k_no_right));
  EXPECT_TRUE(xqKIT::xq_file_exists(path_temp_dir() + name));
  EXPECT_FALSE(has(update_log(), "обновление программы"));
  EXPECT_TRUE(tm_ws_update_wait_idle(5000));
  EXPECT_TRUE(script.calls().empty());
  EXPECT_EQ(owner.ends.load(), 0);
}

TEST_F(update_backup, a_broken_package_is_refused_with_the_gzip_message) {
  start_with(nullptr, &owner);
  tool_stub script(xq_tool::update_script, stubs, "tm_update.sh");
  const std::string name = "tm_vrox_RUT9XX_15801.tar.gz";
  put(path_temp_dir() + name, "this is no gzip stream");
  const std::string got = update("uploader", name);
  const std::string text = got.substr(got.find('#') + 1);
  EXPECT_EQ(got, counted_text(text));
  const std::string head = "Ошибка: gzip: ";
  const std::string tail = ". Загружен файл: " + name;
  EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
  EXPECT_TRUE(has(text, "not in gzip format")) << text;
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_FALSE(xqKIT::xq_file_exists(path_temp_dir() + name));
  EXPECT_FALSE(xqKIT::xq_file_exists(path_temp_dir() + "tm_vrox_RUT9XX_15801.tar.test"));
  const std::string log = update_log();
  EXPECT_TRUE(has(log, " | MES | проверка файла " + path_temp_dir() + name)) << log;
  EXPECT_TRUE(has(log, " | ERR | " + text)) << log;
  EXPECT_TRUE(script.calls().empty());
}

TEST_F(update_backup, an_accepted_package_runs_the_script_once_the_application_has_ended) {
  start_with(nullptr, &owner);
  tool_stub script(xq_tool::update_script, stubs, "tm_update.sh");
  owner.script = &script;
  owner.end_result.store(1);
  const std::string name = "tm_vrox_RUT9XX_15801q'x $(touch pwned);y.tar.gz";
  make_package(name);
  const std::string package = path_temp_dir() + name;

  EXPECT_EQ(update(k_odd_user, name), counted_text("OK"));
  ASSERT_TRUE(wait_until([] { return g_exit_calls.load() == 1; }));
  EXPECT_TRUE(tm_ws_update_wait_idle(5000));
  EXPECT_EQ(g_exit_code.load(), 0);
  {
    std::lock_guard<std::mutex> guard(g_exit_lock);
    EXPECT_EQ(g_exit_thread, "TM_UPDATE");
  }
  EXPECT_EQ(owner.ends.load(), 1);
  EXPECT_EQ(owner.calls_at_end.load(), 0);  // the script ran only after the application ended

  const auto calls = script.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string>& w = calls[0];
  ASSERT_EQ(w.size(), 4u);
  // the replaced files go to tm_olds beside the program folder, a folder of the time and the
  // user's name made a plain file name
  const std::string olds = inst.dir.path() + "tm_olds/";
  const std::string user_part = "_o'k $(touch pwned);x_../";
  ASSERT_EQ(w[0].compare(0, olds.size(), olds), 0) << w[0];
  ASSERT_EQ(w[0].size(), olds.size() + 13 + user_part.size()) << w[0];
  EXPECT_EQ(w[0].substr(olds.size() + 13), user_part);
  const std::string stamp = w[0].substr(olds.size(), 13);
  for (size_t i = 0; i < stamp.size(); ++i)
    EXPECT_TRUE(i == 6 ? stamp[i] == '_' : (stamp[i] >= '0' && stamp[i] <= '9')) << stamp;
  EXPECT_EQ(w[1], package);
  EXPECT_EQ(w[2], path_program_dir());
  EXPECT_EQ(w[3], path_temp_dir());
  EXPECT_FALSE(xqKIT::xq_file_exists(package));
  EXPECT_FALSE(xqKIT::xq_file_exists("pwned"));

  const std::string log = update_log();
  const std::string command = xqKIT::xq_tool_command(xq_tool::update_script, w) + " >> " +
                              xqKIT::xq_shell_quote(path_log_file("tm_update", false)) + " 2>&1";
  for (const std::string& line :
       {std::string("обновление программы"), "загрузка файла " + name, "проверка файла " + package,
        "команда обновления: " + command, std::string("остановка тм-сервера\r\n")})
    EXPECT_TRUE(has(log, " | MES | " + line)) << line << "\n" << log;
}

TEST_F(update_backup, an_application_that_does_not_end_leaves_the_program_alone) {
  start_with(nullptr, &owner);
  tool_stub script(xq_tool::update_script, stubs, "tm_update.sh");
  owner.end_result.store(0);
  const std::string name = "tm_vrox_RUT9XX_15802.tar.gz";
  make_package(name);
  EXPECT_EQ(update("admin", name), counted_text("OK"));
  ASSERT_TRUE(wait_until([&] { return owner.ends.load() == 1; }));
  EXPECT_TRUE(tm_ws_update_wait_idle(5000));
  EXPECT_FALSE(xqKIT::xq_file_exists(path_temp_dir() + name));
  EXPECT_TRUE(script.calls().empty());
  EXPECT_EQ(g_exit_calls.load(), 0);
}

// ---- Backup ----------------------------------------------------------------------------------

TEST_F(update_backup, a_folder_target_copies_every_archive_file_without_a_disk) {
  start_archives();
  const disk_stubs tools = found_disk();
  ASSERT_EQ(tm_backup_kept_path(path_ts_sqlite()), "tm_db/ts/ts.sqlite");
  const std::string target = inst.dir.path() + "save/day one";
  const backup_answer a = read_backup(command("keeper", "backupdb", target), 2);
  EXPECT_EQ(a.lines, (std::vector<std::string>{"MES 1. tm_db/ts/ts.sqlite", "MES 2. tm_db/ti/ti.sqlite"}));
  EXPECT_EQ(a.last, "OK!");
  EXPECT_TRUE(a.figures_ok);
  EXPECT_EQ(a.last_figure, 100);
  // the archives let go of their files, so that the command-line reader may open them
  ws->stop();
  buff->stop();
  for (const std::string kept : {"tm_db/ts/ts.sqlite", "tm_db/ti/ti.sqlite"}) {
    const std::string copy = target + "/" + kept;
    const std::string source = path_db_root() + kept.substr(6);
    ASSERT_TRUE(xqKIT::xq_file_exists(copy)) << copy;
    EXPECT_EQ(tm_test::sqlite_cli(copy, "PRAGMA integrity_check;"), "ok\n");
    const std::string tables = "SELECT name FROM sqlite_master ORDER BY name;";
    EXPECT_EQ(tm_test::sqlite_cli(copy, tables), tm_test::sqlite_cli(source, tables)) << kept;
    EXPECT_FALSE(tm_test::sqlite_cli(copy, tables).empty());
  }
  EXPECT_TRUE(tools.findfs.calls().empty());
  EXPECT_TRUE(tools.mount.calls().empty());
  EXPECT_TRUE(tools.umount.calls().empty());
}

TEST_F(update_backup, a_label_target_mounts_copies_and_unmounts_with_quoted_words) {
  start_archives();
  const std::string device = "/dev/odd 'dev' $(touch pwned);z";
  const std::string label = "my 'disk' $(touch pwned);y";
  const std::string point = path_temp_dir() + "backup";
  const std::string disk = inst.dir.file("disk/");
  xqKIT::xq_dir_force(disk);
  const disk_stubs tools = found_disk(device + "\r\n");
  // The files written into the mount point were on the disk: unmounting takes them along.
  tool_stub_add_action(tools.umount, "mv " + sh_quote(point) + "/* " + sh_quote(disk));

  const backup_answer a = read_backup(command("keeper", "backupdb", label + "/arch"), 2);
  EXPECT_EQ(a.lines, (std::vector<std::string>{"MES 1. tm_db/ts/ts.sqlite", "MES 2. tm_db/ti/ti.sqlite"}));
  EXPECT_EQ(a.last, "OK!") << main_text();
  EXPECT_TRUE(a.figures_ok);
  EXPECT_EQ(tools.findfs.calls(), (std::vector<std::vector<std::string>>{{"LABEL=" + label}}));
  EXPECT_EQ(tools.mount.calls(), (std::vector<std::vector<std::string>>{{device, point}}));
  EXPECT_EQ(tools.umount.calls(), (std::vector<std::vector<std::string>>{{device}}));
  EXPECT_TRUE(xqKIT::xq_file_exists(disk + "arch/tm_db/ts/ts.sqlite"));
  EXPECT_TRUE(xqKIT::xq_file_exists(disk + "arch/tm_db/ti/ti.sqlite"));
  EXPECT_FALSE(xqKIT::xq_file_exists(point));
  EXPECT_FALSE(xqKIT::xq_file_exists("pwned"));
  std::vector<std::string> names;
  tm_test::list_dir(path_temp_dir(), names);
  for (const std::string& n : names) EXPECT_NE(n.compare(0, 5, "fnres"), 0) << n;
}

TEST_F(update_backup, a_disk_that_is_not_found_is_never_mounted) {
  start_archives();
  const disk_stubs tools = found_disk("", 3);
  const std::string expected = "ERR - не удалось найти диск 'USB 1': status=3#";
  EXPECT_EQ(command("keeper", "backupdb", "USB 1/arch"), expected);
  EXPECT_EQ(tools.findfs.calls(), (std::vector<std::vector<std::string>>{{"LABEL=USB 1"}}));
  EXPECT_TRUE(tools.mount.calls().empty());
  EXPECT_TRUE(tools.umount.calls().empty());
  EXPECT_TRUE(has(main_text(), " | ERR | не удалось найти диск 'USB 1': status=3")) << main_text();

  // found, but the mount fails: no umount, no folder left behind
  disk_tool(xq_tool::findfs, "findfs2", "/dev/sdz9\n");
  tool_stub& failing = disk_tool(xq_tool::mount, "mount2", "", 32);
  EXPECT_EQ(command("keeper", "backupdb", "USB"), "ERR - не удалось монтировать диск 'USB': status=32#");
  EXPECT_EQ(failing.calls(), (std::vector<std::vector<std::string>>{{"/dev/sdz9", path_temp_dir() + "backup"}}));
  EXPECT_TRUE(tools.umount.calls().empty());
  EXPECT_FALSE(xqKIT::xq_file_exists(path_temp_dir() + "backup"));
}

TEST_F(update_backup, a_failure_after_the_mount_still_unmounts_and_removes_the_mount_point) {
  start_archives();
  const std::string point = path_temp_dir() + "backup";
  const disk_stubs tools = found_disk();
  // The disk holds a file where the target folder should be; it goes with the unmount.
  tool_stub_add_action(tools.mount, ": > \"$2/arch\"");
  tool_stub_add_action(tools.umount, "rm -f " + sh_quote(point + "/arch"));

  const std::string got = command("keeper", "backupdb", "USB/arch");
  const std::string head = "ERR - не удалось создать директорию " + point + "/arch/";
  EXPECT_EQ(got.compare(0, head.size(), head), 0) << got;
  EXPECT_EQ(got.back(), '#');
  EXPECT_FALSE(has(got, "MES "));
  EXPECT_EQ(tools.umount.calls(), (std::vector<std::vector<std::string>>{{"/dev/sdz9"}}));
  EXPECT_FALSE(xqKIT::xq_file_exists(point));
  EXPECT_TRUE(has(main_text(), " | ERR | не удалось создать директорию " + point + "/arch/"));
}

// The client goes while the disk is being mounted: the backup copies nothing more, and the disk
// is unmounted all the same; nothing reaches the deleted connection.
TEST_F(update_backup, a_backup_whose_client_left_stops_and_unmounts) {
  start_archives();
  const std::string point = path_temp_dir() + "backup";
  const disk_stubs tools = found_disk();
  tool_stub_add_action(tools.mount, "sleep 1");
  const std::string disk = inst.dir.file("disk/");
  xqKIT::xq_dir_force(disk);
  tool_stub_add_action(tools.umount, "mv " + sh_quote(point) + "/* " + sh_quote(disk));
  auto p = live("tm_send");
  ASSERT_TRUE(p->wait_open());
  p->send(send_frame(session_of("keeper"), "backupdb", "USB/arch"));
  ASSERT_TRUE(wait_until([&] { return tools.mount.calls().size() == 1; }));
  p.reset();  // the client closes while mount still runs
  ASSERT_TRUE(wait_until([&] { return connections("tm_send").empty(); }));
  EXPECT_TRUE(tm_ws_backup_wait_idle(30000));
  EXPECT_EQ(tools.umount.calls(), (std::vector<std::vector<std::string>>{{"/dev/sdz9"}}));
  EXPECT_TRUE(xqKIT::xq_dir_exists(disk + "arch"));  // the target folder was made on the disk
  EXPECT_FALSE(xqKIT::xq_file_exists(disk + "arch/tm_db"));  // and nothing copied into it
  EXPECT_FALSE(xqKIT::xq_file_exists(point));
  EXPECT_TRUE(has(main_text(), " | ERR | backup stopped: the connection closed")) << main_text();
}

// The web server stops while the backup is at a file (each file waits 3 s, its line given,
// before its copy: longer than the buffer takes to stop): the stop waits until the backup has
// let go of the signal buffer, so that the buffer may be deleted right after it, as the
// application does; no file is begun after the stop.
TEST_F(update_backup, a_stop_during_a_copy_waits_and_the_buffer_may_go_right_after) {
  start_archives();
  tm_ws_backup_copy_pause_set(3000);
  const std::string target = inst.dir.path() + "save/";
  auto p = live("tm_send");
  ASSERT_TRUE(p->wait_open());
  p->send(send_frame(session_of("keeper"), "backupdb", target));
  frame f;
  ASSERT_TRUE(p->next(f));
  EXPECT_TRUE(has(f.text, "MES 1. tm_db/ts/ts.sqlite#")) << f.text;  // the first copy has begun
  ws->stop();
  const bool second_at_stop = xqKIT::xq_file_exists(target + "tm_db/ti/ti.sqlite");
  buff->stop();
  buff.reset();
  EXPECT_TRUE(tm_ws_backup_wait_idle(30000));
  // The file being copied was finished; the next one was never begun.
  EXPECT_TRUE(xqKIT::xq_file_exists(target + "tm_db/ts/ts.sqlite"));
  EXPECT_FALSE(second_at_stop);
  EXPECT_FALSE(xqKIT::xq_file_exists(target + "tm_db/ti/ti.sqlite"));
  EXPECT_TRUE(has(main_text(), " | ERR | backup stopped: the connection closed")) << main_text();
  p.reset();
}

// A backup waits while another runs; its client leaves meanwhile: it gives up without looking
// for or mounting its disk, and the first backup goes on to its end.
TEST_F(update_backup, a_backup_abandoned_while_it_waits_never_looks_for_its_disk) {
  start_archives();
  tm_ws_backup_copy_pause_set(1000);
  const disk_stubs tools = found_disk();
  auto first = live("tm_send");
  ASSERT_TRUE(first->wait_open());
  first->send(send_frame(session_of("keeper"), "backupdb", inst.dir.path() + "save"));
  frame f;
  ASSERT_TRUE(first->next(f));  // the first backup holds the disk now
  {
    auto second = live("tm_send");
    ASSERT_TRUE(second->wait_open());
    second->send(send_frame(session_of("keeper"), "backupdb", "USB/arch"));
    // Both connections passed their check: the second backup's handler has run.
    ASSERT_TRUE(wait_until([&] {
      int checked = 0;
      for (tm_ws_protocol* c : connections("tm_send")) {
        xqKIT::xq_mutex_guard g(c->mutex);
        if (!c->user.empty()) ++checked;
      }
      return checked == 2;
    }));
  }  // the second client leaves while the first backup still copies
  std::string rest = f.text;
  while (first->next(f, 30000)) rest += f.text;
  const backup_answer a = read_backup(rest, 2);
  EXPECT_EQ(a.last, "OK!") << rest;
  EXPECT_EQ(a.lines.size(), 2u) << rest;
  EXPECT_TRUE(tm_ws_backup_wait_idle(30000));
  EXPECT_TRUE(tools.findfs.calls().empty());
  EXPECT_TRUE(tools.mount.calls().empty());
  EXPECT_TRUE(tools.umount.calls().empty());
  EXPECT_TRUE(has(main_text(), " | ERR | backup stopped: the connection closed")) << main_text();
}

TEST_F(update_backup, the_backup_needs_right_19_and_a_target_inside_its_folder) {
  start_archives();
  tool_stub& findfs = disk_tool(xq_tool::findfs, "findfs", "/dev/sdz9\n");
  EXPECT_EQ(command("uploader", "backupdb", inst.dir.path() + "save"), counted_text(k_no_right));
  EXPECT_FALSE(xqKIT::xq_file_exists(inst.dir.path() + "save"));
  EXPECT_EQ(command("keeper", "backupdb", inst.dir.path() + "save/../../x"), "ERR#");
  EXPECT_EQ(command("keeper", "backupdb", "USB/../x"), "ERR#");
  EXPECT_TRUE(findfs.calls().empty());
}

}  // namespace
