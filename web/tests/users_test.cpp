// The users store on real files of a sandboxed installation: the default "users.xml" and the
// initial password, which users load and which rights they get, logins, password changes,
// reloads and what they report, unsafe user names, and how "users.cfg" is written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tm_paths.h"
#include "foundation/xq_cfg.h"
#include "foundation/xq_digest.h"
#include "foundation/xq_exception.h"
#include "testkit/installation.h"
#include "testkit/test_files.h"
#include "testkit/test_tools.h"
#include "web/tm_users.h"

namespace {

using tm_test::get_file;
using tm_test::put_file;

// The client hash the browser sends: SHA-256 hex of password + user name.
std::string client_hash(const std::string& password, const std::string& name) {
  // The user name acts as a salt, so two users with the same password send different hashes. The
  // result is 64 lower-case hex digits, the form that is_client_hash accepts.
  return xqKIT::xq_sha256_hex_std(password + name);
}

// A sandboxed installation with the main log open on a file of its own.
class users_store : public ::testing::Test {
protected:
  // log_ takes its file name from inst_, so inst_ has to be declared above log_: members are built
  // in the order of their declaration, whatever this list says.
  users_store() : log_(inst_.dir.file("main.log")) {}

  // A failed ASSERT here makes gtest skip the test body, which it could not do from the
  // constructor.
  void SetUp() override { ASSERT_TRUE(log_.ok()); }

  // Wraps the body in a root of version 1, the one the store accepts, and replaces the whole file.
  // A store sees the new text only when it is built, loaded or reloaded afterwards.
  void write_users_xml(const std::string& body) {
    put_file(path_users_xml(),
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n" + body +
                 "\r\n</MAIN>");
  }
  // The whole log since the fixture was built, not just the last step. A test that repeats a step
  // has to cut off the older text itself.
  std::string log_text() const { return log_.text(); }

  // Declared before log_, which needs its folder; it is also destroyed after log_, so the log file
  // goes before the folder does.
  tm_test::installation inst_;
  tm_test::main_log_file log_;
};

// 127 bytes with CRLF between the lines and none after the last tag: 40 + 22 + 31 + 27 + 7.
const char k_expected_default[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<MAIN ver=\"1\" dt=\"\">\r\n"
    "<user a=\"1\" n=\"admin\"></user>\r\n"
    "<group n=\"admin\"></group>\r\n"
    "</MAIN>";

// Building a store over a missing "users.xml" has to write both files: the default XML and a
// "users.cfg" with the one entry for admin. An absent "all.cfg", an empty HTTP_INIT_PASS and a
// filled one are tried in turn.
TEST_F(users_store, a_missing_file_gets_the_default_and_admin_the_initial_password) {
  struct row {
    const char* all_cfg;     // null: no all.cfg
    const char* password;    // the password admin must have
    // A fixed value, not one computed here with the same hash functions, so a change in the
    // hashing scheme shows up as a failure.
    const char* stored;      // what users.cfg must hold for admin (worked out beforehand)
  };
  const std::vector<row> rows = {
      {nullptr, "admin", "79a03b601ff6b0668e8c63abd1ae45351eb938c526762d92869467e8bb527b94"},
      {"HTTP_INIT_PASS=\n", "admin",
       "79a03b601ff6b0668e8c63abd1ae45351eb938c526762d92869467e8bb527b94"},
      {"X=1\nHTTP_INIT_PASS=S3cret!\n", "S3cret!",
       "1aab7c65bb2ff877ecb3296d3af61dd6d3fc728e971b10c49e9f806debd2643c"},
  };
  // All three files are removed first, otherwise the password stored by the previous row would
  // still be there and the initial one would not be tested.
  for (const row& r : rows) {
    SCOPED_TRACE(r.password);
    std::remove(path_users_xml().c_str());
    std::remove(path_users_cfg().c_str());
    std::remove(path_all_cfg().c_str());
    // With no file written, get_file gives "<missing>", and the check further down then proves
    // that the store did not create "all.cfg".
    if (r.all_cfg != nullptr) put_file(path_all_cfg(), r.all_cfg);

    // The constructor does the loading, so both files exist from here on without any further call.
    tm_users_buff store;
    const std::string file = get_file(path_users_xml());
    EXPECT_EQ(file.size(), 127u);
    EXPECT_EQ(file, k_expected_default);
    EXPECT_EQ(get_file(path_users_cfg()), std::string("admin=") + r.stored + "\n");
    // all.cfg is only read: the password is never written into it.
    EXPECT_EQ(get_file(path_all_cfg()), r.all_cfg != nullptr ? r.all_cfg : "<missing>");

    std::string hash;
    // The plain check takes the password itself, hashes it as the browser would, and leaves the
    // stored form in the last argument.
    EXPECT_EQ(store.check_plain_password("admin", r.password, hash), 1);
    EXPECT_EQ(hash, r.stored);
    EXPECT_EQ(store.check_plain_password("admin", std::string(r.password) + "x", hash), 0);
    EXPECT_EQ(store.user_names(), (std::set<std::string>{"admin"}));

    // The log may name the file that was loaded, but neither the stored hash nor the client hash.
    // The client hash matters as much as the password, since it is all a login needs.
    const std::string log = log_text();
    EXPECT_NE(log.find(" | MES | load " + path_users_xml()), std::string::npos);
    EXPECT_EQ(log.find(r.stored), std::string::npos);
    EXPECT_EQ(log.find(client_hash(r.password, "admin")), std::string::npos);
    EXPECT_EQ(log.find("S3cret!"), std::string::npos);
  }
}

// Covers the "a" flag and the groups in one file. 4294967297 is 2^32 + 1 and would become 1 if cut
// to 32 bits, so "wrap" must stay out. The groups stand after their users, so rights cannot be
// settled while a user element is being read.
TEST_F(users_store, who_is_loaded_and_which_rights_the_groups_give) {
  write_users_xml(
      "<user a=\"0\" n=\"off\" g=\"full\"/>\r\n"
      "<user n=\"no_a\" g=\"full\"/>\r\n"
      "<user a=\"1\" n=\"reader\" g=\"r\"/>\r\n"
      "<user a=\"1\" n=\"mixed\" g=\"g1,g9\"/>\r\n"
      "<user a=\"1\" n=\"both\" g=\"g1,r\"/>\r\n"
      "<user a=\"1\" n=\"nogroup\"/>\r\n"
      "<user a=\"1\" n=\"gaps\" g=\"g1,,x\"/>\r\n"
      "<user a=\"0x1\" n=\"hex\"/>\r\n"
      "<user a=\"4294967297\" n=\"wrap\"/>\r\n"
      "<user a=\" 1 \" n=\"blanks\"/>\r\n"
      "<group r=\"13,21\"/>\r\n"
      "<user a=\"0\" n=\"admin\"/>\r\n"
      "<group n=\"full\" r=\"1,5,13,21,22\"/>\r\n"
      "<group n=\"r\" r=\"5,13,0,21\"/>\r\n"
      "<group n=\"g1\" r=\"7\"/>");
  tm_users_buff store;
  // Only an "a" that reads exactly 1 loads a user (no hex, no wrap-around).
  EXPECT_EQ(store.user_names(),
            (std::set<std::string>{"blanks", "both", "gaps", "mixed", "nogroup", "reader"}));

  struct row {
    const char* user;
    int right;
    int expected;
  };
  // Rights of several groups add up: "both" gets 7 from g1 and 5, 13 from r. The list of r ends at
  // its 0, so 21 is not given. The unknown group g9 adds nothing. The name admin holds any right
  // asked for here, 9999 included, although its element has a="0".
  const std::vector<row> rows = {
      {"off", 5, 0},     {"no_a", 5, 0},    {"reader", 5, 1},  {"reader", 13, 1},
      {"reader", 21, 0}, {"reader", 0, 0},  {"mixed", 7, 1},   {"mixed", 5, 0},
      {"both", 7, 1},    {"both", 13, 1},   {"both", 21, 0},   {"nogroup", 5, 0},
      {"ghost", 5, 0},   {"admin", 1, 1},   {"admin", 13, 1},  {"admin", 22, 1},
      {"admin", 9999, 1},
      // A group without a name gives nothing to users without groups or with empty names.
      {"nogroup", 13, 0}, {"gaps", 13, 0},  {"gaps", 7, 1},    {"blanks", 21, 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(store.has_right(r.user, r.right), r.expected) << r.user << " " << r.right;

  // A user that is not loaded cannot log in, even with a stored password; admin included.
  for (const char* name : {"off", "no_a", "admin", "reader"}) {
    // Storing a password works for a name that is not loaded, so a 0 from the check below comes
    // from the user list and not from a missing entry.
    ASSERT_EQ(store.set_password(name, client_hash("pw", name)), 1);
    std::string hash = client_hash("pw", name);
    EXPECT_EQ(store.check_password(name, hash), std::string(name) == "reader" ? 1 : 0) << name;
  }
}

// An empty item counts as a value below one: "5,,13" gives only 5. A number too large for an int
// also ends the list, while 2147483647 is still taken. Duplicates collapse because the result is a
// set.
TEST(users_rights, the_rights_text_ends_at_the_first_value_below_one) {
  struct row {
    const char* text;
    std::set<int> expected;
  };
  const std::vector<row> rows = {
      {"5,13,0,21", {5, 13}},  {"", {}},          {"5,,13", {5}},
      {"22,21,22", {21, 22}},  {"-3,5", {}},      {"99999999999999999999,5", {}},
      {"2147483647", {2147483647}},
  };
  for (const row& r : rows) EXPECT_EQ(tm_xml_users::parse_rights(r.text), r.expected) << r.text;
}

// Each of the four texts is followed by a colon, hence "::::" for an empty user, and each right
// adds its number and a colon. The set sorts them, so 13 and 5 come out as "5:13:" whatever the
// order in the file.
TEST(users_line, texts_then_the_rights_in_ascending_order) {
  tm_user user;
  EXPECT_EQ(user.line(), "::::");
  user.f = "a";
  user.i = "b";
  user.o = "c";
  user.rights_text = "1,5";
  user.rights = {13, 5};
  EXPECT_EQ(user.line(), "a:b:c:1,5:5:13:");
}

// One store is loaded with bob and then meets file after file of a wrong version. Each of them
// also holds an active bob, so an empty list shows that the old users are dropped and the new ones
// are not taken.
TEST_F(users_store, a_file_of_another_version_throws_and_leaves_nobody) {
  write_users_xml("<user a=\"1\" n=\"bob\"/>");
  tm_users_buff store;
  ASSERT_EQ(store.user_names(), (std::set<std::string>{"bob"}));

  struct row {
    const char* root;
    const char* text;
  };
  // The version has to read as plain 1: "0x1" and 4294967297 (1 after a 32-bit wrap) are refused
  // too. The text quotes the attribute as written, with a line break turned into "?".
  const std::vector<row> rows = {
      {"<MAIN ver=\"2\" dt=\"\">",
       "Не поддерживается 'users.xml' версии '2'. Поддерживается версия '1'."},
      {"<MAIN dt=\"\">", "Не поддерживается 'users.xml' версии ''. Поддерживается версия '1'."},
      {"<MAIN ver=\"0x2\">",
       "Не поддерживается 'users.xml' версии '0x2'. Поддерживается версия '1'."},
      {"<MAIN ver=\"4294967297\">",
       "Не поддерживается 'users.xml' версии '4294967297'. Поддерживается версия '1'."},
      {"<MAIN ver=\"0x1\">",
       "Не поддерживается 'users.xml' версии '0x1'. Поддерживается версия '1'."},
      // A line break in the attribute cannot forge a log line.
      {"<MAIN ver=\"2&#10;FAKE\">",
       "Не поддерживается 'users.xml' версии '2?FAKE'. Поддерживается версия '1'."},
  };
  for (const row& r : rows) {
    put_file(path_users_xml(), std::string(r.root) + "<user a=\"1\" n=\"bob\"/></MAIN>");
    std::string message;
    // If load does not throw, the message stays empty and the comparison below fails, so a missing
    // exception is noticed as well.
    try {
      store.load(false);
    } catch (const xqKIT::xq_exception& e) {
      message = e.message();
    }
    EXPECT_EQ(message, r.text);
    EXPECT_TRUE(store.user_names().empty());
  }

  // Built over such a file, a store logs the text and stays empty.
  tm_users_buff other;
  // The file of the last row is still in place. Unlike load, the constructor lets no exception
  // out: it logs the text and leaves a store without users.
  EXPECT_TRUE(other.user_names().empty());
  EXPECT_NE(log_text().find(" | ERR | Не поддерживается 'users.xml' версии '2?FAKE'"),
            std::string::npos);
}

// Broken XML is handled differently from a wrong version: load returns 0 and logs the parse error
// instead of throwing. The login is first shown to work, so the later refusal can only come from
// the damaged file.
TEST_F(users_store, a_damaged_file_is_logged_and_nobody_can_log_in) {
  write_users_xml("<user a=\"1\" n=\"bob\"/>");
  tm_users_buff store;
  ASSERT_EQ(store.set_password("bob", client_hash("pw", "bob")), 1);
  std::string hash = client_hash("pw", "bob");
  ASSERT_EQ(store.check_password("bob", hash), 1);

  // Broken after a complete user element: that user is not loaded either.
  put_file(path_users_xml(), "<MAIN ver=\"1\"><user a=\"1\" n=\"bob\"/><user a=");
  EXPECT_EQ(store.load(false), 0);
  EXPECT_TRUE(store.user_names().empty());
  // The earlier check overwrote the variable with the stored form, so the client hash has to be
  // built again before it is used.
  hash = client_hash("pw", "bob");
  EXPECT_EQ(store.check_password("bob", hash), 0);
  EXPECT_EQ(store.has_right("bob", 5), 0);
  EXPECT_NE(log_text().find(" | ERR | XML: Parse error at line"), std::string::npos);
  // The password file is left alone.
  EXPECT_NE(get_file(path_users_cfg()).find("bob="), std::string::npos);
}

// The hash argument goes in as the client hash and comes back as the stored form, SHA-256 hex
// taken twice over client hash + name. That happens for a loaded user even when the check fails;
// for a name that is not loaded the argument stays as it was.
TEST_F(users_store, check_password_replaces_the_hash_and_compares_with_the_file) {
  write_users_xml(
      "<user a=\"1\" n=\"bob\"/>\r\n<user a=\"1\" n=\"nokey\"/>\r\n<user a=\"0\" n=\"stale\"/>");
  tm_users_buff store;
  ASSERT_EQ(store.set_password("bob", client_hash("pw", "bob")), 1);
  ASSERT_EQ(store.set_password("stale", client_hash("pw", "stale")), 1);
  const std::string bob_stored = xqKIT::xq_sha256_hex_std(
      xqKIT::xq_sha256_hex_std(client_hash("pw", "bob") + "bob"));
  ASSERT_EQ(get_file(path_users_cfg()).find("bob=" + bob_stored + "\n"), 0u);

  // The same digest in capitals is a different text to hash, so it must not match: the case is not
  // evened out before hashing.
  std::string upper = client_hash("pw", "bob");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct row {
    const char* what;
    std::string name, hash;
    int expected;
    // True where the argument must come back as the stored form, false where it must come back
    // untouched.
    bool replaced;
  };
  const std::vector<row> rows = {
      {"right", "bob", client_hash("pw", "bob"), 1, true},
      {"wrong", "bob", client_hash("pW", "bob"), 0, true},
      {"upper case", "bob", upper, 0, true},
      {"empty", "bob", "", 0, true},
      {"loaded, no entry", "nokey", client_hash("pw", "nokey"), 0, true},
      {"entry, not loaded", "stale", client_hash("pw", "stale"), 0, false},
      {"unknown", "nobody", client_hash("pw", "nobody"), 0, false},
  };
  for (const row& r : rows) {
    std::string hash = r.hash;
    EXPECT_EQ(store.check_password(r.name, hash), r.expected) << r.what;
    const std::string replaced =
        xqKIT::xq_sha256_hex_std(xqKIT::xq_sha256_hex_std(r.hash + r.name));
    EXPECT_EQ(hash, r.replaced ? replaced : r.hash) << r.what;
  }

  std::string hash;
  EXPECT_EQ(store.check_plain_password("bob", "pw", hash), 1);
  EXPECT_EQ(hash, bob_stored);
  EXPECT_EQ(store.check_plain_password("bob", "pwx", hash), 0);
  EXPECT_EQ(store.check_plain_password("stale", "pw", hash), 0);

  // The file is read at every check: a password changed there counts at once.
  put_file(path_users_cfg(), "bob=" + bob_stored.substr(1) + "0\n");
  // The user list was not reloaded in between; only the password file changed.
  hash = client_hash("pw", "bob");
  EXPECT_EQ(store.check_password("bob", hash), 0);
}

// A request is settings text: "name=client hash" lines and an optional "#old" with the acting
// user's present hash. Right 13 allows setting another user's password without "#old". Without
// that right, the old hash must be correct and the key must be the user's own name. Each row
// checks the result, the message, the hold time and whose password changed.
TEST_F(users_store, setpass_answers) {
  write_users_xml(
      "<user a=\"1\" n=\"boss\" g=\"keys\"/>\r\n<user a=\"1\" n=\"bob\" g=\"view\"/>\r\n"
      "<user a=\"1\" n=\"eve\"/>\r\n<group n=\"keys\" r=\"13\"/>\r\n<group n=\"view\" r=\"5\"/>");
  tm_users_buff store;
  // The hash was made for the name "x" but is used for bob and eve: the store checks only its form
  // and cannot tell which name went into it.
  const std::string fresh = client_hash("new", "x");  // any well-formed client hash
  const std::string bob_old = client_hash("bob0", "bob");
  const std::string ok = "";
  const std::string no_rights = "Для выполнения нет прав.";
  const std::string bad_params = "Ошибка параметров.";
  const std::string old_wrong = "Cтарый пароль неверный.";
  // One capital letter is enough to have the hash refused, whatever the other 63 characters are.
  std::string upper = fresh;
  upper[0] = 'A';

  struct row {
    const char* what;
    std::string acting, request;
    int expected;
    std::string message;
    // The time handed back to the caller through the last argument: 1000 after a wrong old
    // password and 500 otherwise. The test compares the number and does not wait.
    int32_t hold_ms;
    const char* changed;  // the user whose password must now be fresh, or null
  };
  // Only one key is used, the first in key order and not in text order: with eve written before
  // bob, bob is changed and eve keeps her password. A user without right 13 who sends only a
  // correct "#old" gets the rights text, while boss gets the parameter error. The name admin may
  // set passwords though this file has no such user.
  const std::vector<row> rows = {
      {"right 13 sets another", "boss", "eve=" + fresh, 1, ok, 500, "eve"},
      {"right 13 with its own old", "boss", "#old=" + client_hash("boss0", "boss") + "\neve=" + fresh,
       1, ok, 500, "eve"},
      {"own key with the right old", "bob", "#old=" + bob_old + "\r\nbob=" + fresh, 1, ok, 500,
       "bob"},
      {"another key with the right old", "bob", "#old=" + bob_old + "\neve=" + fresh, 0,
       no_rights, 500, nullptr},
      {"own key without old", "bob", "bob=" + fresh, 0, no_rights, 500, nullptr},
      {"wrong old", "bob", "#old=" + client_hash("bx", "bob") + "\nbob=" + fresh, 0, old_wrong,
       1000, nullptr},
      {"old of a stranger", "nobody", "#old=" + fresh + "\nnobody=" + fresh, 0, old_wrong, 1000,
       nullptr},
      {"no key", "boss", "", 0, bad_params, 500, nullptr},
      {"only the old", "boss", "#old=" + client_hash("boss0", "boss"), 0, bad_params, 500, nullptr},
      {"only the old, no right", "bob", "#old=" + bob_old, 0, no_rights, 500, nullptr},
      {"hash not hex", "boss", "eve=" + std::string(64, 'g'), 0, bad_params, 500, nullptr},
      {"hash upper case", "boss", "eve=" + upper, 0, bad_params, 500, nullptr},
      {"hash too short", "boss", "eve=" + fresh.substr(1), 0, bad_params, 500, nullptr},
      {"hash empty", "boss", "eve=", 0, bad_params, 500, nullptr},
      {"first key in key order", "boss", "eve=" + fresh + "\nbob=" + fresh, 1, ok, 500, "bob"},
      {"unstorable name", "boss", "#x=" + fresh, 0, bad_params, 500, nullptr},
      {"admin holds every right", "admin", "eve=" + fresh, 1, ok, 500, "eve"},
  };
  const std::vector<std::string> users = {"boss", "bob", "eve"};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Rows change passwords, so all three are set back to "<name>0" before each one; the old
    // hashes in the requests rely on that.
    for (const std::string& u : users)
      ASSERT_EQ(store.set_password(u, client_hash(u + "0", u)), 1);
    // Both outputs start with values that no row expects, so an output the call fails to set is
    // caught.
    std::string message = "stale";
    int32_t hold = -1;
    EXPECT_EQ(store.change_password(r.request, r.acting, message, &hold), r.expected);
    EXPECT_EQ(message, r.message);
    EXPECT_EQ(hold, r.hold_ms);
    // The other users are checked as well: a refused request must change nobody, and an accepted
    // one nobody but its target.
    for (const std::string& u : users) {
      const bool is_changed = r.changed != nullptr && u == r.changed;
      std::string hash = is_changed ? fresh : client_hash(u + "0", u);
      EXPECT_EQ(store.check_password(u, hash), 1) << u;
    }
  }
  EXPECT_EQ(log_text().find(fresh), std::string::npos);
  EXPECT_EQ(log_text().find(bob_old), std::string::npos);
}

// Each reload compares the users before and after and lists the differing names in order,
// separated by commas. The steps build on each other: each expects only what changed since the
// reload before it, so they cannot be reordered.
TEST_F(users_store, reload_lists_changed_and_removed_users_but_not_new_ones) {
  write_users_xml(
      "<user a=\"1\" n=\"ann\" f=\"A\" g=\"g\"/>\r\n<user a=\"1\" n=\"bob\"/>\r\n"
      "<user a=\"1\" n=\"cid\"/>\r\n<group n=\"g\" r=\"5\"/>");
  tm_users_buff store;
  for (const char* u : {"ann", "bob", "cid"}) ASSERT_EQ(store.set_password(u, client_hash("0", u)), 1);
  // A key of nobody loaded, left by an older file.
  put_file(path_users_cfg(), get_file(path_users_cfg()) + "zed=abc\n");

  std::string changed = "stale";
  EXPECT_EQ(store.reload_changed(changed), 1);
  // The passwords set since the store was built count as changes; the stale key goes.
  EXPECT_EQ(changed, "ann,bob,cid");
  EXPECT_EQ(get_file(path_users_cfg()).find("zed="), std::string::npos);

  // With nothing changed the list is emptied, not left with the names of the previous call.
  EXPECT_EQ(store.reload_changed(changed), 1);
  EXPECT_EQ(changed, "");

  // A password changed in the file itself.
  std::string cfg = get_file(path_users_cfg());
  // Skips the four characters of "bob=" to reach the first digit of the hash. The next line picks
  // a digit that surely differs from the present one.
  const size_t at = cfg.find("bob=") + 4;
  cfg[at] = cfg[at] == '0' ? '1' : '0';
  put_file(path_users_cfg(), cfg);
  EXPECT_EQ(store.reload_changed(changed), 1);
  EXPECT_EQ(changed, "bob");

  // A password changed through the store.
  ASSERT_EQ(store.set_password("cid", client_hash("1", "cid")), 1);
  EXPECT_EQ(store.reload_changed(changed), 1);
  EXPECT_EQ(changed, "cid");

  // cid removed, a new user dan, ann's rights changed through its group, bob untouched.
  write_users_xml(
      "<user a=\"1\" n=\"ann\" f=\"A\" g=\"g\"/>\r\n<user a=\"1\" n=\"bob\"/>\r\n"
      "<user a=\"1\" n=\"dan\"/>\r\n<group n=\"g\" r=\"5,7\"/>");
  EXPECT_EQ(store.reload_changed(changed), 1);
  // ann's own element is the same as before; only her group went from "5" to "5,7", so the
  // comparison covers the rights worked out from groups. dan is new and therefore not listed, and
  // cid loses his stored password too.
  EXPECT_EQ(changed, "ann,cid");
  EXPECT_EQ(get_file(path_users_cfg()).find("cid="), std::string::npos);
  EXPECT_EQ(store.user_names(), (std::set<std::string>{"ann", "bob", "dan"}));

  // A text of the user line changed.
  write_users_xml(
      "<user a=\"1\" n=\"ann\" f=\"A\" g=\"g\"/>\r\n<user a=\"1\" n=\"bob\" o=\"x\"/>\r\n"
      "<user a=\"1\" n=\"dan\"/>\r\n<group n=\"g\" r=\"5,7\"/>");
  EXPECT_EQ(store.reload_changed(changed), 1);
  EXPECT_EQ(changed, "bob");

  // A damaged file drops everybody: all are listed, and the result is the load's.
  put_file(path_users_xml(), "<MAIN ver=\"1\"><user");
  // The 0 tells the caller that the load failed, yet the list is still filled, so the users who
  // were dropped can be acted on.
  EXPECT_EQ(store.reload_changed(changed), 0);
  EXPECT_EQ(changed, "ann,bob,dan");
}

// One bad name must not cost the rest of the file: the element is skipped with a logged reason,
// and "ok.name" next to it still loads. The dot in that name also shows that only "." and ".." as
// whole names are refused.
TEST_F(users_store, unsafe_user_names_are_skipped_and_logged) {
  struct row {
    const char* attr;   // the "n" attribute as written in the file
    const char* rule;   // words of the logged rule
  };
  const std::vector<row> rows = {
      {"zz=yy", "\"=\""},           {"zz&#13;yy", "перевод строки"},
      {"zz&#10;yy", "перевод строки"}, {"zz&#9;yy", "управляющий символ"},
      {"zz&#127;yy", "управляющий символ"}, {"zz/yy", "\"/\""},
      {"..", "\"..\""},             {".", "\".\""},
      {"", "пустое имя"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.attr);
    // The log keeps growing over the rows, so only the text added after this point is searched; an
    // earlier row's message cannot satisfy a later one.
    const size_t before = log_text().size();
    write_users_xml(std::string("<user a=\"1\" n=\"") + r.attr +
                    "\"/>\r\n<user a=\"1\" n=\"ok.name\"/>");
    tm_users_buff store;
    EXPECT_EQ(store.user_names(), (std::set<std::string>{"ok.name"}));
    std::string added = log_text().substr(before);
    const size_t err = added.find(" | ERR | " + path_users_xml() + ": пользователь пропущен");
    EXPECT_NE(err, std::string::npos) << added;
    // The rule is searched for from the error line onwards, so the same words earlier in the log
    // do not count.
    EXPECT_NE(added.find(r.rule, err), std::string::npos) << added;
    // The name itself is not logged (the file's path, which is logged, is taken out first).
    for (size_t p = added.find(path_users_xml()); p != std::string::npos;
         p = added.find(path_users_xml()))
      added.erase(p, path_users_xml().size());
    EXPECT_EQ(added.find("zz"), std::string::npos) << added;
  }
}

// A name becomes a key of "users.cfg": "=" or a line break would split the entry, and a leading
// "#" would make it a comment. The refusals come before any write, so the file does not exist
// until bob's password is set.
TEST_F(users_store, set_password_refuses_names_the_file_cannot_hold) {
  write_users_xml("<user a=\"1\" n=\"bob\"/>");
  tm_users_buff store;
  const std::string hash = client_hash("pw", "x");
  for (const char* name : {"", "#bob", "a=b", "a\nb", "a\rb", "a/b", ".", ".."})
    EXPECT_EQ(store.set_password(name, hash), 0) << name;
  EXPECT_EQ(get_file(path_users_cfg()), "<missing>");
  EXPECT_EQ(store.set_password("bob", hash), 1);
}

TEST_F(users_store, users_cfg_is_written_owner_only_whole_and_readable_as_settings) {
  write_users_xml("<user a=\"1\" n=\"bob\"/>\r\n<user a=\"1\" n=\"al\"/>");
  tm_users_buff store;
  // With the mask at 0 the system takes no permission bits away, so 0600 has to come from the
  // store itself. The mask is put back before the first ASSERT, because a failing one leaves the
  // test at once and the process would keep the open mask.
  const mode_t old_mask = ::umask(0);
  const int first = store.set_password("bob", client_hash("pw", "bob"));
  struct stat st {};
  const int stat_rc = ::stat(path_users_cfg().c_str(), &st);
  ::umask(old_mask);
  ASSERT_EQ(first, 1);
  ASSERT_EQ(stat_rc, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that others could read becomes owner-only at the next write.
  ASSERT_EQ(::chmod(path_users_cfg().c_str(), 0644), 0);
  ASSERT_EQ(store.set_password("al", client_hash("pw", "al")), 1);
  ASSERT_EQ(::stat(path_users_cfg().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string bob = tm_users_buff::stored_hash("bob", client_hash("pw", "bob"));
  const std::string al = tm_users_buff::stored_hash("al", client_hash("pw", "al"));
  // The entries are in key order, al before bob, although bob was stored first: the second write
  // rewrites the whole file and keeps the first entry.
  EXPECT_EQ(get_file(path_users_cfg()), "al=" + al + "\nbob=" + bob + "\n");
  xqKIT::xq_cfg cfg(path_users_cfg());
  EXPECT_EQ(cfg.value("bob"), bob);
  EXPECT_EQ(cfg.value("al"), al);

  // No temporary file is left beside it.
  std::vector<std::string> names;
  ASSERT_TRUE(tm_test::list_dir(xqKIT::xq_path_part(path_users_cfg(), xqKIT::ppDIR), names));
  for (const std::string& n : names) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

// Both entries live in one file, and each change reads it, replaces one entry and writes it back.
// Without a lock over all three steps, one thread could write back an old copy and lose what the
// other had just stored.
TEST_F(users_store, password_changes_of_two_threads_are_both_kept) {
  write_users_xml("<user a=\"1\" n=\"ann\"/>\r\n<user a=\"1\" n=\"bob\"/>");
  tm_users_buff store;
  constexpr int rounds = 40;
  auto writer = [&store](const std::string& name) {
    for (int k = 0; k < rounds; ++k) store.set_password(name, client_hash(std::to_string(k), name));
  };
  std::thread a(writer, "ann");
  std::thread b(writer, "bob");
  a.join();
  b.join();
  // Each read-modify-write of the file is whole: neither thread's last value is lost.
  for (const char* name : {"ann", "bob"}) {
    // The last round is k = 39, so "39" must be the password that counts for both users.
    std::string hash = client_hash(std::to_string(rounds - 1), name);
    EXPECT_EQ(store.check_password(name, hash), 1) << name;
  }
}

// The comparison goes by the full length: a prefix is not equal in either direction, and a
// trailing NUL byte makes "a\0" differ from "a". A client hash is exactly 64 lower-case hex
// digits; 63, 65 or a single capital fail.
TEST(users_hash, constant_time_comparison_and_the_client_hash_form) {
  EXPECT_TRUE(tm_users_buff::same_secret("", ""));
  EXPECT_TRUE(tm_users_buff::same_secret("abc", "abc"));
  EXPECT_FALSE(tm_users_buff::same_secret("abc", "abd"));
  EXPECT_FALSE(tm_users_buff::same_secret("abc", "ab"));
  EXPECT_FALSE(tm_users_buff::same_secret("ab", "abc"));
  EXPECT_FALSE(tm_users_buff::same_secret(std::string("a\0", 2), "a"));
  EXPECT_TRUE(tm_users_buff::is_client_hash(std::string(64, 'f')));
  EXPECT_FALSE(tm_users_buff::is_client_hash(std::string(63, 'f')));
  EXPECT_FALSE(tm_users_buff::is_client_hash(std::string(65, 'f')));
  EXPECT_FALSE(tm_users_buff::is_client_hash(std::string(63, 'f') + "F"));
}

}  // namespace

namespace {

// A comment line of a setpass request is a comment (only "#old" is a key), as the settings
// parser reads it.
TEST_F(users_store, setpass_reads_other_hash_lines_as_comments) {
  write_users_xml("<user a=\"1\" n=\"bob\"/>");
  tm_users_buff store;
  const std::string fresh = client_hash("new", "bob");
  std::string message;
  // Were "#note" taken as a key, it would come first in key order, before "bob", and the request
  // would be refused. The hold time is left out here, as the caller does not have to ask for it.
  EXPECT_EQ(store.change_password("#note=x\nbob=" + fresh, "admin", message), 1) << message;
  std::string hash = fresh;
  EXPECT_EQ(store.check_password("bob", hash), 1);
}

// "users.xml" missing for a moment when a reload runs (an upload that deletes before it
// writes): the default file comes back, and no stored password is cleaned up with it.
TEST_F(users_store, a_reload_over_a_missing_file_keeps_the_stored_passwords) {
  // The default file knows only admin, so after the reload bob is no longer a user. A normal
  // reload would then remove his entry, as it does for cid in the reload test above; here it has
  // to survive until the real file is back.
  write_users_xml("<user a=\"1\" n=\"bob\"/>\r\n<user a=\"1\" n=\"admin\"/>");
  tm_users_buff store;
  ASSERT_EQ(store.set_password("bob", client_hash("pw", "bob")), 1);
  ASSERT_EQ(std::remove(path_users_xml().c_str()), 0);
  std::string changed;
  // The reload counts as successful, since the default file it writes loads properly; the result
  // alone does not tell that the users were replaced.
  EXPECT_EQ(store.reload_changed(changed), 1);
  xqKIT::xq_cfg cfg(path_users_cfg());
  EXPECT_FALSE(cfg.get_str("bob", "", false).empty());
}

}  // namespace
