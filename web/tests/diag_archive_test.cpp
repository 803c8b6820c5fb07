// The diagnostic archive over a sandboxed installation: real tar and gzip, the kernel messages
// from a stub, the router's fixed system files replaced by files of the test tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_file.h"
#include "foundation/xq_process.h"
#include "testkit/installation.h"
#include "testkit/test_env.h"
#include "testkit/test_files.h"
#include "testkit/text_tools.h"
#include "web/tests/send_kit.h"
#include "web/tm_diag_archive.h"

namespace {

using tm_web_test::run;
using tm_web_test::sh_quote;
using tm_test::count_of;
using tm_web_test::tool_stub;

// The fixture starts its clock at this instant in UTC, and k_name is the archive name that follows
// from it: year, month and day, then hour, minute and second, two digits each. Changing the time
// means changing k_name and the literal "logarh261227_1020.." names in the tests below.
constexpr int64_t k_now_ms = 1798366830000;  // 2026-12-27 10:20:30 UTC
const char* const k_name = "logarh261227_102030.tar.gz";
const char* const k_kernel = "kernel ring line\n";

// Splits at line ends. A final "\n" adds no empty last element, an empty line in the middle is
// kept, and a last line without "\n" still counts: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // Without a further "\n" the line runs to the end of the text; at then becomes size + 1, which
    // ends the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The size check has to come first: for a text shorter than the tail the unsigned subtraction
// would wrap around and compare would throw.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// tar stores absolute paths without their leading "/".
std::string member(const std::string& path) { return path.substr(1); }

// Sandbox for one archive run each. A test calls load() first, since the folders the path
// functions return depend on the parameters read there, then puts files into those folders, calls
// make_diag_archive and examines the result with the real tar through members_of and text_of.
// Refusals and tool failures are looked up in log_text, and leftovers shows whether the run
// cleaned up behind itself.
class diag_archive : public ::testing::Test {
protected:
  // The list of system files lives outside the fixture object, so without the reset one test's
  // list would reach the next test.
  void TearDown() override { diag_archive_system_files_reset(); }

  // Reads the installation's parameters, with further folder entries (JSON members) when given,
  // and puts the kernel-message stub and the stand-ins of the system files in place.
  void load(const std::string& dirs = std::string()) {
    // Written before load_parameters so that it is there when the parameters are read. The text
    // goes into the JSON as it is: a caller passes complete members with their quotes, and a
    // folder name with a double quote or backslash would have to be escaped already.
    if (!dirs.empty()) inst.write("pars_replace.json", "{\"dirs\": {" + dirs + "}}");
    load_parameters(inst.report);
    dmesg.reset(new tool_stub(xqKIT::xq_tool::dmesg, inst.dir.file("stubs/"), "dmesg", k_kernel));
    sys_dir = inst.dir.file("sys/");
    xqKIT::xq_dir_force(sys_dir);
    // Only the names are set here; the two files do not exist until a test puts them. A test that
    // leaves them out makes tar complain about them.
    diag_archive_system_files_set({sys_dir + "messages", sys_dir + "ntp.conf"});
  }
  static void put(const std::string& path, const std::string& text) {
    xqKIT::xq_dir_force(xqKIT::xq_path_parent(path));
    tm_test::put_file(path, text);
  }
  // A file of the given size without writing its bytes.
  static void put_sized(const std::string& path, off_t size) {
    put(path, std::string());
    // ASSERT_EQ leaves just this helper, not the calling test. The lengthened part of the file is
    // a hole, so the sizes of several MiB cost next to no disk space or time.
    ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
  }
  static std::vector<std::string> members_of(const std::string& archive) {
    const tm_web_test::run_result r = run("tar -tzf " + sh_quote(archive));
    // EXPECT and not ASSERT, because the fatal form can only stand in a function returning void.
    EXPECT_EQ(r.code, 0) << archive;
    return lines_of(r.out);
  }
  static std::string text_of(const std::string& archive, const std::string& name) {
    // With -O the member's bytes go to standard output and nothing is unpacked into the tree. The
    // "--" ends the options, which a member named "--remove-files" needs.
    return run("tar -xzOf " + sh_quote(archive) + " -- " + sh_quote(name)).out;
  }
  static std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    tm_test::list_dir(folder, names);
    // The order in which a folder lists its entries is not defined; sorting lets tests compare the
    // result with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // What the scratch and working folders still hold of an archive run.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    // Two different folders are searched: path_temp_dir() for the unfinished archive, where the
    // prefix covers both ".tar" and ".tar.gz", and path_tmp_dir() for the kernel messages.
    for (const std::string& n : names_in(path_temp_dir())) {
      if (n.compare(0, 6, "logarh") == 0) out.push_back(n);
    }
    if (xqKIT::xq_file_exists(path_tmp_dir() + "dmesg.log")) out.push_back("dmesg.log");
    return out;
  }
  static std::string log_text() { return tm_test::read_file(path_logarh_log()); }

  // The order of these members matters. Zone and clock are in place before the installation is
  // built, and as members are destroyed in reverse, the stub goes before the installation whose
  // folder holds it.
  tm_test::tz_scope tz{"UTC"};
  tm_test::test_clock clock{k_now_ms};
  tm_test::installation inst{std::string(), false};
  std::unique_ptr<tool_stub> dmesg;
  std::string sys_dir;
};

// Puts one file behind each source of the archive and three files with other endings beside them,
// then compares the member list in both directions.
TEST_F(diag_archive, packs_logs_configuration_and_kernel_messages_but_not_password_hashes) {
  load();
  const std::string persistent_log = path_logs_dir(false) + "server.log";
  const std::string volatile_log = path_logs_dir(true) + "iec.log";
  const std::string scheme = path_scheme_dir() + "main.xml";
  const std::string conf = path_config_dir() + "conf.xml";
  const std::string all_cfg = path_config_dir() + "all.cfg";
  const std::string program_xml = path_program_dir() + "pats_base.xml";
  const std::string lua = path_luauser_dir() + "calc.lua";
  const std::string boot = xqKIT::xq_path_parent(path_program_dir()) + "tm_sys_boot.log";
  const std::string messages = sys_dir + "messages";
  const std::string ntp_conf = sys_dir + "ntp.conf";
  put(persistent_log, "persistent log\n");
  put(volatile_log, "volatile log\n");
  put(scheme, "<scheme/>");
  put(conf, "<conf/>");
  put(all_cfg, "HTTP_PORT=80\n");
  put(program_xml, "<pats/>");
  put(lua, "return 1\n");
  put(boot, "booted\n");
  put(messages, "router messages\n");
  put(ntp_conf, "server 127.127.1.0\n");
  put(path_users_cfg(), "admin=5e884898da28047151d0e56f8dc6292773603d0d\n");
  // Beside the patterns: never packed.
  const std::string notes = path_logs_dir(false) + "notes.txt";
  const std::string scheme_json = path_scheme_dir() + "main.json";
  const std::string lua_xml = path_luauser_dir() + "calc.xml";
  put(notes, "x");
  put(scheme_json, "{}");
  put(lua_xml, "<x/>");

  // The old text shows that the name replaces what the string held and is not appended to it.
  std::string out = "stale";
  ASSERT_TRUE(make_diag_archive(out)) << log_text();
  EXPECT_EQ(out, k_name);
  const std::string archive = path_logarh_dir() + out;
  ASSERT_TRUE(xqKIT::xq_file_exists(archive));

  const std::vector<std::string> members = members_of(archive);
  for (const std::string& p : {persistent_log, volatile_log, scheme, conf, all_cfg, program_xml, lua,
                               boot, messages, ntp_conf, path_tmp_dir() + "dmesg.log"}) {
    EXPECT_TRUE(has(members, member(p))) << p << "\n" << run("tar -tzf " + sh_quote(archive)).out;
  }
  for (const std::string& p : {notes, scheme_json, lua_xml}) EXPECT_FALSE(has(members, member(p))) << p;
  // Compared by ending, so the password file is found under whatever folder it might have been
  // stored.
  for (const std::string& m : members) EXPECT_FALSE(ends_with(m, "users.cfg")) << m;

  EXPECT_EQ(text_of(archive, member(volatile_log)), "volatile log\n");
  EXPECT_EQ(text_of(archive, member(path_tmp_dir() + "dmesg.log")), k_kernel);

  ASSERT_EQ(dmesg->calls().size(), 1u);
  // The stub sees no words: the redirection into dmesg.log is done by the shell and is not an
  // argument of the tool.
  EXPECT_TRUE(dmesg->calls()[0].empty());
  EXPECT_TRUE(leftovers().empty());

  // Every command is in the log before it runs; one tar for all patterns, its listing after it.
  const std::string log = log_text();
  EXPECT_NE(log.find(xqKIT::xq_tool_command(xqKIT::xq_tool::dmesg, {}) + " > " +
                     xqKIT::xq_shell_quote(path_tmp_dir() + "dmesg.log") + " 2>&1"),
            std::string::npos)
      << log;
  const std::string tar_run = " | MES | " + xqKIT::xq_tool_command(xqKIT::xq_tool::tar, {}) + " ";
  // The blank at the end of tar_run keeps the search to the tool followed by its arguments; a
  // second tar run for some of the patterns would make the count 2.
  EXPECT_EQ(count_of(log, tar_run), 1u) << log;
  EXPECT_NE(log.find("'--exclude=users.cfg'"), std::string::npos) << log;
  EXPECT_NE(log.find(" | MES | " + xqKIT::xq_tool_command(xqKIT::xq_tool::gzip, {})), std::string::npos)
      << log;
  EXPECT_GT(log.find(volatile_log + "\n"), log.find(tar_run)) << log;
}

TEST_F(diag_archive, folders_with_blanks_quotes_and_shell_syntax_are_packed_and_run_nothing) {
  // This file would appear if any part of a folder name were run as a command. Its path reaches
  // the shell through TM_PWN because a path contains "/", which a single folder name cannot.
  const std::string pwned = inst.dir.file("pwned");
  // The single quote would close a simply quoted word, and the rest would then run as a command of
  // its own.
  const std::string logs = inst.dir.file("lo gs'; touch $TM_PWN; '");
  // The $( ) and backtick forms would still run inside double quotes, while the blanks and "*"
  // would split and expand in an unquoted word.
  const std::string schemes = inst.dir.file("sch*em $(touch $TM_PWN) `touch $TM_PWN` x");
  load("\"logs\": \"" + logs + "\", \"scheme\": \"" + schemes + "\"");
  // The "logs" entry is a base folder: "/logs/" is added to it, so the odd name stands in the
  // middle of the path.
  ASSERT_EQ(path_logs_dir(false), logs + "/logs/");
  const std::string log_file = path_logs_dir(false) + "a b.log";
  const std::string scheme_file = path_scheme_dir() + "s'1.xml";
  put(log_file, "odd folder\n");
  put(scheme_file, "<s/>");
  // What an unquoted "*" of the folder name would also pick up.
  put(inst.dir.file("schXem/s.xml"), "<decoy/>");

  setenv("TM_PWN", pwned.c_str(), 1);
  std::string out;
  // The result is kept and tested only after unsetenv, because a failing ASSERT leaves the test at
  // once and would leave TM_PWN set for the tests after it.
  const bool made = make_diag_archive(out);
  unsetenv("TM_PWN");
  ASSERT_TRUE(made) << log_text();

  const std::vector<std::string> members = members_of(path_logarh_dir() + out);
  EXPECT_TRUE(has(members, member(log_file))) << run("tar -tzf " + sh_quote(path_logarh_dir() + out)).out;
  EXPECT_TRUE(has(members, member(scheme_file)));
  for (const std::string& m : members) EXPECT_EQ(m.find("decoy"), std::string::npos) << m;
  EXPECT_EQ(text_of(path_logarh_dir() + out, member(log_file)), "odd folder\n");
  EXPECT_FALSE(xqKIT::xq_file_exists(pwned));
  // The folder is one quoted word, the wildcard outside the quotes.
  EXPECT_NE(log_text().find(" " + xqKIT::xq_shell_quote(path_logs_dir(false)) + "*'.log'"),
            std::string::npos)
      << log_text();
}

TEST_F(diag_archive, missing_files_are_reported_in_the_log_and_the_archive_is_made) {
  load();
  const std::string absent = sys_dir + "absent.conf";
  diag_archive_system_files_set({absent});

  std::string out;
  ASSERT_TRUE(make_diag_archive(out)) << log_text();
  const std::vector<std::string> members = members_of(path_logarh_dir() + out);
  // The run writes this file itself, so tar has something to pack even in an empty installation.
  EXPECT_TRUE(has(members, member(path_tmp_dir() + "dmesg.log")));
  EXPECT_FALSE(has(members, member(absent)));

  const std::string log = log_text();
  // Once in the command, once in tar's complaint.
  EXPECT_GE(count_of(log, absent), 2u) << log;
  // A folder without matches: the shell hands tar the pattern itself, which tar reports.
  EXPECT_NE(log.find(path_luauser_dir() + "*.lua"), std::string::npos) << log;
  EXPECT_NE(log.find(" | ERR | "), std::string::npos) << log;
  // tar ends with status 2 when a named file is absent but still writes the ones it found. The run
  // therefore has to log this status and go on, not treat it as a failure.
  EXPECT_NE(log.find(": status=2"), std::string::npos) << log;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(diag_archive, the_cleaner_keeps_ten_files_and_ten_mebibytes_before_the_new_archive) {
  load();
  const std::string folder = path_logarh_dir();
  const off_t mib = 1048576;
  struct row {
    const char* what;
    std::vector<off_t> sizes;    // the files already there, oldest name first
    std::vector<size_t> kept;    // which of them stay
    std::string log_part;        // a line of the cleaner expected in the log (may be empty)
  };
  // Sizes add up from the newest file back. In "size", 4 + 4 MiB fit and the third 4 make 12, so
  // the oldest goes. In "size counted from the newest", 100 + 100 bytes + 9 MiB fit and one MiB
  // more does not, so both oldest go. In "count then size", the count drops files 0 and 1, then
  // 100 bytes + 10 MiB is over the limit at file 10, and the small files older than it go too.
  const std::vector<row> rows = {
      {"count", std::vector<off_t>(14, 100), {4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
       "4 файлов удалено (количество) из: " + folder},
      {"exactly ten", std::vector<off_t>(10, 100), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, ""},
      {"size", {4 * mib, 4 * mib, 4 * mib}, {1, 2}, "1 файлов удалено (размер) из: " + folder},
      {"size counted from the newest", {mib, mib, 9 * mib, 100, 100}, {2, 3, 4}, ""},
      {"count then size", {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 10 * mib, 100}, {11}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The rows share one installation, so the files and the new archive of the previous row must
    // go first or they would count in this one.
    for (const std::string& n : names_in(folder)) std::remove((folder + n).c_str());
    std::vector<std::string> names;
    for (size_t i = 0; i < r.sizes.size(); ++i) {
      char name[64];
      // The day part is i + 1 with two digits, so names sort in the order of sizes, from 190101
      // on, and all of them sort before k_name.
      std::snprintf(name, sizeof name, "logarh1901%02u_000000.tar.gz", static_cast<unsigned>(i + 1));
      names.push_back(name);
      put_sized(folder + name, r.sizes[i]);
    }
    std::string out;
    ASSERT_TRUE(make_diag_archive(out)) << log_text();
    std::vector<std::string> expected;
    for (size_t i : r.kept) expected.push_back(names[i]);
    // The limits apply before the new archive is added, so the "count" row ends with 11 files. The
    // new name sorts last, as names_in returns it.
    expected.push_back(k_name);
    EXPECT_EQ(names_in(folder), expected);
    if (!r.log_part.empty()) {
      // The log also holds the runs of earlier rows, so a new row needs a log_part that no row
      // before it produces.
      EXPECT_NE(log_text().find(r.log_part), std::string::npos) << log_text();
    }
  }
}

TEST_F(diag_archive, archives_of_the_same_second_replace_one_another) {
  load();
  const std::string a = path_logs_dir(false) + "a.log";
  const std::string b = path_logs_dir(false) + "b.log";
  put(a, "one\n");
  // Left over from an earlier run cut short: neither may stop tar or gzip.
  put(path_temp_dir() + "logarh261227_102030.tar", "stale tar");
  put(path_temp_dir() + "logarh261227_102030.tar.gz", "stale gz");

  std::string first;
  ASSERT_TRUE(make_diag_archive(first)) << log_text();
  EXPECT_EQ(first, k_name);
  EXPECT_TRUE(has(members_of(path_logarh_dir() + first), member(a)));
  EXPECT_TRUE(leftovers().empty());

  // The changed content of one file and the added second file tell a newly built archive from the
  // first one left in place.
  put(a, "one more\n");
  put(b, "two\n");
  std::string second;
  ASSERT_TRUE(make_diag_archive(second)) << log_text();
  EXPECT_EQ(second, first);
  // Exactly one file: the second archive took the place of the first.
  EXPECT_EQ(names_in(path_logarh_dir()), std::vector<std::string>{k_name});
  EXPECT_TRUE(has(members_of(path_logarh_dir() + second), member(b)));
  EXPECT_EQ(text_of(path_logarh_dir() + second, member(a)), "one more\n");
  EXPECT_TRUE(leftovers().empty());

  // One second later the name ends in 31 instead of 30, and both archives stay.
  clock.advance_ms(1000);
  std::string third;
  ASSERT_TRUE(make_diag_archive(third)) << log_text();
  EXPECT_EQ(third, "logarh261227_102031.tar.gz");
  EXPECT_EQ(names_in(path_logarh_dir()), (std::vector<std::string>{k_name, third}));
}

TEST_F(diag_archive, a_folder_that_cannot_be_created_gives_false_and_dir_mk_err) {
  // A plain file as a parent makes creating the folder fail for every user, root included, which
  // missing permissions would not.
  const std::string blocker = inst.dir.file("blocker");
  put(blocker, "a file where the folder should go");
  load("\"logarh\": \"" + blocker + "/sub\"");
  const std::string folder = blocker + "/sub/logarh/";
  ASSERT_EQ(path_logarh_dir(), folder);

  std::string out = "stale";
  EXPECT_FALSE(make_diag_archive(out));
  // On failure the name is emptied, so a caller never sees an old one.
  EXPECT_TRUE(out.empty());
  const std::string log = log_text();
  EXPECT_NE(log.find(" | ERR | "), std::string::npos) << log;
  EXPECT_NE(log.find(".DirMkErr"), std::string::npos) << log;
  EXPECT_NE(log.find(folder), std::string::npos) << log;
  // The folder is created before any tool runs; when that fails, the kernel messages are not even
  // fetched.
  EXPECT_TRUE(dmesg->calls().empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(diag_archive, a_failed_compression_gives_false_and_leaves_nothing_behind) {
  load();
  put(path_logs_dir(false) + "a.log", "one\n");
  // This stub prints nothing, ends with status 1 and leaves no ".gz" file behind.
  tool_stub gzip(xqKIT::xq_tool::gzip, inst.dir.file("stubs/"), "gzip", "", 1);

  std::string out = "stale";
  EXPECT_FALSE(make_diag_archive(out));
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(gzip.calls().size(), 1u);
  EXPECT_EQ(gzip.calls()[0], std::vector<std::string>{path_temp_dir() + "logarh261227_102030.tar"});
  const std::string log = log_text();
  // Both entries are expected: the status of gzip is logged, and the run then fails at moving the
  // compressed file, which does not exist. The uncompressed tar has to be removed all the same, as
  // leftovers checks.
  EXPECT_NE(log.find(".FileRenameErr"), std::string::npos) << log;
  EXPECT_NE(log.find(": status=1"), std::string::npos) << log;
  EXPECT_TRUE(names_in(path_logarh_dir()).empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(diag_archive, the_router_system_files_are_packed_by_default) {
  load();
  diag_archive_system_files_reset();
  const std::vector<std::string> defaults = {"/etc/network/interfaces", "/etc/ntp.conf",
                                             "/var/log/messages", "/var/log/ntp.log"};
  EXPECT_EQ(diag_archive_default_system_files(), defaults);
  EXPECT_EQ(diag_archive_system_files(), defaults);

  // The host's own files are never read here: tar is a stub that records its words and leaves
  // an empty archive for gzip.
  tool_stub tar(xqKIT::xq_tool::tar, inst.dir.file("stubs/"), "tar");
  // "$3" is the third word tar receives, words[2] below, the archive path. The action creates it
  // as an empty file; without it the real gzip would find nothing to compress and the run would
  // fail.
  tm_web_test::tool_stub_add_action(tar, ": > \"$3\"");
  std::string out;
  ASSERT_TRUE(make_diag_archive(out)) << log_text();
  ASSERT_EQ(tar.calls().size(), 1u) << log_text();
  const std::vector<std::string> words = tar.calls()[0];
  // Stops here if there are too few words, since the lines below index up to words[3].
  ASSERT_GE(words.size(), 4u);
  EXPECT_EQ(words[0], "--exclude=users.cfg");
  // The "f" comes last in the option group because the word after it is taken as the archive's
  // name.
  EXPECT_EQ(words[1], "-cvf");
  EXPECT_EQ(words[2], path_temp_dir() + "logarh261227_102030.tar");
  // The options end before the first file pattern.
  EXPECT_EQ(words[3], "--");
  EXPECT_EQ(std::count(words.begin(), words.end(), "--"), 1);
  for (const std::string& f : defaults) {
    const auto at = std::find(words.begin(), words.end(), f);
    // Index 3 is the "--", so a greater index means that tar takes the word as a file name.
    EXPECT_TRUE(at != words.end() && at - words.begin() > 3) << f << "\n" << log_text();
  }
  EXPECT_TRUE(leftovers().empty());
}

// Changes the working folder for one test (the shell running tar starts there) and restores it.
class cwd_scope {
public:
  explicit cwd_scope(const std::string& folder) {
    char buf[4096];
    // If getcwd fails, old_ stays empty and the destructor leaves the working folder alone.
    if (getcwd(buf, sizeof buf) != nullptr) old_ = buf;
    // The fatal ASSERT form cannot be used in a constructor, so a failed change is reported and
    // the test goes on.
    EXPECT_EQ(chdir(folder.c_str()), 0) << folder;
  }
  ~cwd_scope() {
    if (!old_.empty()) {
      EXPECT_EQ(chdir(old_.c_str()), 0) << old_;
    }
  }
  // A copy would change the folder back a second time, at a moment of its own.
  cwd_scope(const cwd_scope&) = delete;
  cwd_scope& operator=(const cwd_scope&) = delete;

private:
  std::string old_;
};

// A pattern that looks like a tar option is a file name: read as the option, this one would
// make tar delete every file it packed.
TEST_F(diag_archive, a_pattern_beginning_with_a_dash_is_a_file_name) {
  load();
  const std::string persistent_log = path_logs_dir(false) + "server.log";
  put(persistent_log, "persistent log\n");
  const std::string here = inst.dir.file("cwd/");
  put(here + "--remove-files", "named like an option\n");
  // The pattern has no folder, so it is looked up in the working folder of the shell that runs
  // tar; the file above is found only while cwd_scope is in force.
  diag_archive_system_files_set({"--remove-files"});

  std::string out;
  {
    cwd_scope cwd(here);
    ASSERT_TRUE(make_diag_archive(out)) << log_text();
  }
  const std::string archive = path_logarh_dir() + out;
  const std::vector<std::string> members = members_of(archive);
  // Stored under its bare name, as the pattern was relative; member() would cut off the first
  // dash.
  EXPECT_TRUE(has(members, "--remove-files")) << run("tar -tzf " + sh_quote(archive)).out;
  EXPECT_EQ(text_of(archive, "--remove-files"), "named like an option\n");
  EXPECT_TRUE(has(members, member(persistent_log)));
  // Taken as an option, the name would have removed this packed log and the file itself, so both
  // must still exist.
  EXPECT_TRUE(xqKIT::xq_file_exists(persistent_log));
  EXPECT_TRUE(xqKIT::xq_file_exists(here + "--remove-files"));
}

// With every pattern matching, tar has nothing to complain about: no error in the log, and the
// archive holds the log itself as it was when tar ran (its listing is written only afterwards,
// so tar never sees the file grow).
TEST_F(diag_archive, a_complete_installation_logs_no_error_and_packs_its_own_log_whole) {
  load();
  const std::vector<std::string> files = {
      path_logs_dir(false) + "server.log",
      path_logs_dir(true) + "iec.log",
      path_scheme_dir() + "main.xml",
      path_config_dir() + "conf.xml",
      path_config_dir() + "all.cfg",
      path_program_dir() + "pats_base.xml",
      path_luauser_dir() + "calc.lua",
      xqKIT::xq_path_parent(path_program_dir()) + "tm_sys_boot.log",
      sys_dir + "messages",
      sys_dir + "ntp.conf",
  };
  for (const std::string& f : files) put(f, "content of " + f + "\n");
  // A log of an earlier run, so the archive's own log is there before this run too.
  put(path_logarh_log(), "\n26.12.27 10:00:00.000 | MES | earlier run");

  std::string out;
  ASSERT_TRUE(make_diag_archive(out)) << log_text();
  const std::string archive = path_logarh_dir() + out;
  const std::vector<std::string> members = members_of(archive);
  for (const std::string& f : files) EXPECT_TRUE(has(members, member(f))) << f;
  ASSERT_TRUE(has(members, member(path_logarh_log()))) << run("tar -tzf " + sh_quote(archive)).out;

  const std::vector<std::string> lines = tm_test::log_lines(path_logarh_log());
  for (const std::string& line : lines) {
    // The 9 is the length of " | ERR | ". The comparison is made at the start of the line, so it
    // counts on log_lines giving each entry without its time stamp.
    EXPECT_NE(line.compare(0, 9, " | ERR | "), 0) << line;
    EXPECT_EQ(line.find(": status="), std::string::npos) << line;
  }
  const std::string tar_run = " | MES | " + xqKIT::xq_tool_command(xqKIT::xq_tool::tar, {}) + " ";
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, tar_run), 1u) << log;
  // tar's listing follows its command; nothing of it remains in the scratch folder.
  EXPECT_GT(log.find(" | MES | " + files[1] + "\n"), log.find(tar_run)) << log;
  EXPECT_TRUE(leftovers().empty());

  // The packed copy is the log up to and including the tar command, whole.
  const std::string packed = text_of(archive, member(path_logarh_log()));
  ASSERT_FALSE(packed.empty());
  // The packed text must be the beginning of the present log; what the run wrote after starting
  // tar follows behind it.
  EXPECT_EQ(log.compare(0, packed.size(), packed), 0) << packed << "\n----\n" << log;
  const size_t last_line = packed.rfind('\n');
  ASSERT_NE(last_line, std::string::npos);
  // An entry starts with its line end, so the last "\n" stands before the last entry. The 21 skips
  // a time stamp such as "26.12.27 10:00:00.000": 8 characters of date, a blank and 12 of time.
  // What follows must be the tar command.
  EXPECT_EQ(packed.compare(last_line + 1 + 21, tar_run.size(), tar_run), 0) << packed;
  EXPECT_NE(packed.find("earlier run"), std::string::npos);
}

}  // namespace
