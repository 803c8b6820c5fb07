// Tests of the message tables: the files made on first start, the language code, the server
// text lines, the JSON messages with their reports, lookups with placeholders and the
// ready-made messages.
#include "foundation/xq_locmes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "foundation/xq_file.h"

using namespace xqKIT;

namespace {

using tm_test::put_file;
using tm_test::read_file;

// ENOENT as xq_strerror words it, behind the line feed of the error suffix.
const char* const k_enoent = "\n. strerror: 2 (2) No such file or directory";

}  // namespace

TEST(loc_start, first_start_creates_the_three_files_byte_exact) {
  tm_test::temp_dir dir;
  // The code has to be fetched first, because the names of the two other files are built from it.
  // With no curloc in the directory the call writes one holding RU and returns that.
  const std::string code = xq_loc_code(dir.path());
  EXPECT_EQ(code, "RU");
  EXPECT_EQ(read_file(dir.file("curloc")), "RU");

  xq_locstr texts;
  // The new file holds a single comment line, so the load succeeds with an empty table. It still
  // sets the language, which a file of zero bytes would not do.
  EXPECT_EQ(xq_loc_load_texts(texts, dir.path(), code), 1);
  EXPECT_EQ(read_file(dir.file("svr_RU.cfg")), "# RU");
  EXPECT_TRUE(texts.table().empty());
  EXPECT_EQ(texts.lang(), "RU");

  xq_locmes messages;
  std::string errors;
  // The message file is created with no content, which is no JSON object, so the result is 0. No
  // error text is added for it, and the language is set all the same, so lookups go on with their
  // default texts.
  EXPECT_EQ(xq_loc_load_messages(messages, dir.path(), code, errors), 0);  // empty file
  EXPECT_TRUE(xq_file_exists(dir.file("svr_RU.json")));
  EXPECT_EQ(xq_file_size(dir.file("svr_RU.json")), 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(messages.lang(), "RU");
  EXPECT_EQ(messages.text(".FileReadErr", "could not read file"),
            "<.FileReadErr>: could not read file");

  // A second start finds the files and leaves them as they are.
  put_file(dir.file("svr_RU.cfg"), "A=1");
  put_file(dir.file("svr_RU.json"), "{\"k\": \"v\"}");
  EXPECT_EQ(xq_loc_code(dir.path()), "RU");
  // The same objects are loaded again, and the result shows the texts from disk, not those of the
  // first start.
  EXPECT_EQ(xq_loc_load_texts(texts, dir.path(), "RU"), 1);
  EXPECT_EQ(texts.get("A"), "1");
  EXPECT_EQ(xq_loc_load_messages(messages, dir.path(), "RU", errors), 1);
  EXPECT_EQ(messages.text("k", "d"), "v");
  EXPECT_EQ(read_file(dir.file("svr_RU.cfg")), "A=1");
}

TEST(loc_start, language_code_comes_from_curloc_without_its_line_end) {
  struct row {
    const char* content;
    const char* code;
    const char* file_after;
  };
  // A code that comes out empty, from an empty file or from a lone line end, is replaced by RU,
  // and the file is rewritten to match. When a code is found the file stays untouched, even if its
  // content was cut or had a line end.
  const row rows[] = {
      {"EN", "EN", "EN"},
      {"RU\n", "RU", "RU\n"},
      {"EN\r\n", "EN", "EN\r\n"},
      {"en_USx", "en_US", "en_USx"},  // at most five bytes
      {"", "RU", "RU"},
      {"\n", "RU", "RU"},
  };
  for (const row& r : rows) {
    tm_test::temp_dir dir;
    put_file(dir.file("curloc"), r.content);
    EXPECT_EQ(xq_loc_code(dir.path()), r.code) << r.content;
    EXPECT_EQ(read_file(dir.file("curloc")), r.file_after) << r.content;
  }
  tm_test::temp_dir dir;
  put_file(dir.file("curloc"), "EN\n");
  const std::string code = xq_loc_code(dir.path());
  // The directory and the file name are joined without adding a separator, so the directory passed
  // in has to end with one.
  EXPECT_EQ(xq_loc_text_file(dir.path(), code), dir.path() + "svr_EN.cfg");
  EXPECT_EQ(xq_loc_mes_file(dir.path(), code), dir.path() + "svr_EN.json");
  xq_locstr texts;
  xq_loc_load_texts(texts, dir.path(), code);
  EXPECT_EQ(read_file(dir.file("svr_EN.cfg")), "# EN");
}

TEST(locstr_load, server_text_lines_follow_the_file_rules) {
  tm_test::temp_dir dir;
  put_file(dir.file("t.cfg"),
      "\\orphan\n"               // a continuation before any value does nothing
      "A=1\r\nA=2\n"             // the first non-empty value wins
      "B=x=y\n"
      "K\nK=x\n"                 // a key without "=" is empty, so the later line replaces it
      "#C=3\n #D=4\n"            // only a first-byte "#" is a comment
      "M=first\n\\second\n\\third\n"
      "M=other\n\\more\n"        // ignored repeat: the value stored last is still M
      "bad=\xC3(\n"
      "E= sp \n");
  xq_locstr t;
  EXPECT_EQ(t.load("XX", dir.file("t.cfg")), 1);
  // Values keep their blanks, and a value is split from its key at the first equals sign, so B
  // holds "x=y". In the line for "bad" the byte 0xC3 needs a continuation byte and gets a bracket.
  // The whole value is then replaced by the key and a notice, so broken bytes don't reach the
  // table.
  const xq_str_map expected = [] {
    xq_str_map m;
    m["A"] = "1";
    m["B"] = "x=y";
    m["K"] = "x";
    m[" #D"] = "4";
    m["M"] = "first\nsecond\nthird\nmore";
    m["bad"] = "bad not UTF-8";
    m["E"] = " sp ";
    return m;
  }();
  using plain_map = std::map<std::string, std::string>;
  // The whole tables are compared as plain maps, so an extra entry fails the test too, for example
  // one made from the orphan line or from the comment "#C=3".
  EXPECT_EQ(static_cast<const plain_map&>(t.table()), static_cast<const plain_map&>(expected));
  EXPECT_EQ(t.lang(), "XX");
  EXPECT_EQ(t.get("missing"), "<missing>");
  // A null key is treated as an empty one.
  EXPECT_EQ(t.get(nullptr), "<>");
}

// A key without a text answers with the key, so a message built from it is never empty; the
// empty text the loader keeps for "key=" and a bare key counts as no text.
TEST(locstr_get, keys_without_a_text_show_the_key) {
  tm_test::temp_dir dir;
  put_file(dir.file("t.cfg"), "A=1\nP=from %a% to %b%\nE=\nK\nM=first\n\\second\n");
  xq_locstr t;
  ASSERT_EQ(t.load("RU", dir.file("t.cfg")), 1);
  struct row {
    const char* key;
    bool has;
    const char* text;
    const char* filled;  // with "%a%" = "1" and "%b%" = "2"
  };
  // The last column runs the same two replacements on each result. A missing key gives its name in
  // angle brackets, which holds no placeholder, so the filling leaves it as it is and the key
  // stays readable in the final message.
  const row rows[] = {
      {"A", true, "1", "1"},
      {"P", true, "from %a% to %b%", "from 1 to 2"},
      {"M", true, "first\nsecond", "first\nsecond"},
      {"none", false, "<none>", "<none>"},
      {"E", false, "<E>", "<E>"},
      {"K", false, "<K>", "<K>"},
      {"", false, "<>", "<>"},
      {nullptr, false, "<>", "<>"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.key != nullptr ? r.key : "(null)");
    EXPECT_EQ(t.has(r.key), r.has);
    std::string text = t.get(r.key);
    EXPECT_EQ(text, r.text);
    xq_locstr::replace(text, "%a%", "1");
    xq_locstr::replace(text, "%b%", "2");
    EXPECT_EQ(text, r.filled);
  }
  // A lookup creates no entry.
  EXPECT_EQ(t.table().size(), 5u);
}

TEST(locstr_load, missing_and_empty_files) {
  tm_test::temp_dir dir;
  put_file(dir.file("a.cfg"), "A=1");
  xq_locstr t;
  ASSERT_EQ(t.load("RU", dir.file("a.cfg")), 1);
  // A missing file gives 0 and empties the table, but the old language stays. The message table
  // behaves differently here: its load takes the new language even when the file is missing.
  EXPECT_EQ(t.load("EN", dir.file("none.cfg")), 0);
  EXPECT_TRUE(t.table().empty());
  EXPECT_EQ(t.lang(), "RU");
  put_file(dir.file("empty.cfg"), "");
  EXPECT_EQ(t.load("EN", dir.file("empty.cfg")), 1);
  EXPECT_TRUE(t.table().empty());
  EXPECT_EQ(t.lang(), "RU");  // an empty file leaves the code
}

TEST(locstr_replace, replaces_the_first_occurrence_only) {
  std::string text = "%a% and %a%";
  xq_locstr::replace(text, "%a%", "1");
  EXPECT_EQ(text, "1 and %a%");
  // An empty search text would match at the start of any string, so it has to be treated as no
  // match. A placeholder that isn't in the text changes nothing either.
  xq_locstr::replace(text, "", "x");
  xq_locstr::replace(text, "%b%", "x");
  EXPECT_EQ(text, "1 and %a%");
}

TEST(locmes_load, repeated_names_keep_the_first_text_and_are_reported) {
  tm_test::temp_dir dir;
  put_file(dir.file("m.json"), "{\"a\": \"1\",\n \"a\": \"2\", \"b\": 3}");
  xq_locmes m;
  // The load appends its reports, so the "E" already in the string has to survive. A repeated name
  // is reported but doesn't fail the load: the result is 1, and "b" behind it is read, with its
  // bare number kept as text.
  std::string errors = "E";
  EXPECT_EQ(m.load_json("RU", dir.file("m.json"), errors), 1);
  EXPECT_EQ(m.text("a", "d"), "1");
  EXPECT_EQ(m.text("b", "d"), "3");
  // The read of the second value began just behind its name: offset 15, line 2, column 5.
  EXPECT_EQ(errors, "E\njson: pos 15, row 2, col 5.  repeat a");
}

TEST(locmes_load, malformed_json_ends_the_load_and_keeps_what_was_read) {
  tm_test::temp_dir dir;
  put_file(dir.file("bad.json"), "{\"a\": \"1\", \"b\" \"2\"}");
  put_file(dir.file("arr.json"), "[1]");
  xq_locmes m;
  std::string errors;
  EXPECT_EQ(m.load_json("RU", dir.file("bad.json"), errors), 0);
  // The reader passes the blank after "b" and stops at the quote where the colon is expected, at
  // offset 15, which is column 16 counted from one.
  EXPECT_EQ(errors, "\njson: pos 15, row 1, col 16. next_value: ':' not found");
  EXPECT_EQ(m.text("a", "d"), "1");
  errors.clear();
  EXPECT_EQ(m.load_json("RU", dir.file("arr.json"), errors), 0);
  EXPECT_EQ(errors, "\njson: pos 0, row 1, col 1. obj_begin: '{' not found");
  // The earlier load left "a" in the table. It is gone now, so the table is emptied even when the
  // new text fails at its first byte.
  EXPECT_TRUE(m.table().empty());
}

TEST(locmes_load, missing_file_clears_the_table_and_long_entries_are_cut) {
  tm_test::temp_dir dir;
  const std::string name(150, 'n');
  const std::string value(3000, 'v');
  put_file(dir.file("long.json"), "{\"" + name + "\": \"" + value + "\", \"z\": \"ok\"}");
  xq_locmes m;
  std::string errors;
  ASSERT_EQ(m.load_json("RU", dir.file("long.json"), errors), 1);
  // Names are cut to 100 bytes and values to 2048, and the entry is stored under the cut name. The
  // lookup therefore uses the first 100 of the 150 letters. Reading "z" afterwards shows that the
  // cut parts were consumed.
  EXPECT_EQ(m.text(name.substr(0, 100).c_str(), "d"), value.substr(0, 2048));
  EXPECT_EQ(m.text("z", "d"), "ok");
  EXPECT_EQ(m.load_json("EN", dir.file("none.json"), errors), 0);
  EXPECT_TRUE(m.table().empty());
  EXPECT_EQ(m.lang(), "EN");
  // A missing file is told by the result 0 alone, with nothing added to the error string.
  EXPECT_EQ(errors, "");
}

// Loads one small message file for each test. It has no ".stop" entry, so tests can show a stored
// text and a default text side by side.
class locmes_lookup : public ::testing::Test {
protected:
  void SetUp() override {
    put_file(dir_.file("m.json"),
        "{\"known\": \"\xD0\x98\xD0\xB7\xD0\xB2\", \"msg\": \"a %x% b %x% %y%\", "
        "\".start\": \"\xD1\x81\xD1\x82\xD0\xB0\xD1\x80\xD1\x82\", "
        "\".startpause\": \"pause %sec% s\", \".FileReadErr\": \"read failed\"}");
    std::string errors;
    // A failed ASSERT in SetUp() keeps the test body from running, so lookups are not checked
    // against a half-filled table.
    ASSERT_EQ(m_.load_json("RU", dir_.file("m.json"), errors), 1);
  }
  tm_test::temp_dir dir_;
  xq_locmes m_;
};

TEST_F(locmes_lookup, present_missing_and_shown_keys) {
  EXPECT_EQ(m_.text("known", "def"), "\xD0\x98\xD0\xB7\xD0\xB2");
  EXPECT_EQ(m_.keyed_text("known", "def"), "<known>: \xD0\x98\xD0\xB7\xD0\xB2");
  // For a missing key the plain lookup also shows the key, so both forms give the same text and
  // the key doesn't appear twice.
  EXPECT_EQ(m_.text("missing", "def"), "<missing>: def");
  EXPECT_EQ(m_.keyed_text("missing", "def"), "<missing>: def");
  std::string out = "x ";
  m_.append_text(out, "missing", "def");
  m_.append_keyed_text(out, "known", "def");
  EXPECT_EQ(out, "x <missing>: def<known>: \xD0\x98\xD0\xB7\xD0\xB2");
}

TEST_F(locmes_lookup, placeholders_are_filled_by_name_once_inside_the_message) {
  // Names and values come in pairs, and nullptr ends the list. "%x%" occurs twice in the message
  // but its pair is used once, so the second one stays. The pair for "%z%" finds nothing and is
  // passed over.
  EXPECT_EQ(m_.format("msg", "", "%x%", "1", "%z%", "9", "%y%", "2", nullptr), "a 1 b %x% 2");
  EXPECT_EQ(m_.format_keyed("msg", "", "%y%", "2", nullptr), "<msg>: a %x% b %x% 2");
  // The string already holds the same placeholders. They must stay, because the filling applies to
  // the appended message and not to what stood before it.
  std::string out = "%x% %y% | ";
  m_.append(out, "msg", "", "%x%", "1", "%y%", "2", nullptr);
  EXPECT_EQ(out, "%x% %y% | a 1 b %x% 2");
  out = "%x%|";
  // The default text is filled in the same way as a stored one.
  m_.append_keyed(out, "gone", "d %x%", "%x%", "7", nullptr);
  EXPECT_EQ(out, "%x%|<gone>: d 7");
}

TEST_F(locmes_lookup, start_lines_and_pause_use_stored_texts) {
  EXPECT_EQ(m_.start_line("W"),
            "W: --- \xD1\x81\xD1\x82\xD0\xB0\xD1\x80\xD1\x82 ---------------------------------");
  EXPECT_EQ(m_.stop_line("W"), "W: --- <.stop>: stop ---------------------------------");
  EXPECT_EQ(m_.start_pause("%sec%", 5), "%sec%: pause 5 s");  // the prefix is never filled
  // file_read_err() takes the error from errno, so it is set directly before the call.
  errno = ENOENT;
  EXPECT_EQ(m_.file_read_err("f"), std::string("read failed: f") + k_enoent);
}

TEST(locmes_ready, messages_of_an_empty_table_carry_key_default_and_error_text) {
  const xq_locmes m;
  // A plain function pointer is enough here, since the lambdas capture nothing.
  struct row {
    std::string (*make)(const xq_locmes&);
    std::string expected;
  };
  const std::string e = k_enoent;
  const row rows[] = {
      {[](const xq_locmes& t) { return t.file_rename_err("a.txt", "b.txt"); },
       "<.FileRenameErr>: could not rename file: a.txt to b.txt" + e},
      {[](const xq_locmes& t) { return t.file_copy_err("a", "b"); },
       "<.FileCopyErr>: could not copy file: a to b" + e},
      {[](const xq_locmes& t) { return t.file_read_err("f"); },
       "<.FileReadErr>: could not read file: f" + e},
      {[](const xq_locmes& t) { return t.file_write_err("f"); },
       "<.FileWriteErr>: could not write to file: f" + e},
      {[](const xq_locmes& t) { return t.file_del_err("f"); },
       "<.FileDelErr>: could not delete file: f" + e},
      {[](const xq_locmes& t) { return t.file_find_err("f"); },
       "<.FileFindErr>: not found file: f" + e},
      {[](const xq_locmes& t) { return t.dir_find_err("d"); },
       "<.DirFindErr>: not found dir: d" + e},
      {[](const xq_locmes& t) { return t.dir_mk_err("d"); },
       "<.DirMkErr>: could not create folder: d" + e},
      {[](const xq_locmes& t) { return t.process_open_err("ls -l"); },
       "<.ProcessOpenErr>: failed to start: \nls -l" + e},
      {[](const xq_locmes& t) { return t.process_ret(3, "cmd"); },
       "<.ProcessRet>: return code: 3\ncmd"},
      {[](const xq_locmes& t) { return t.process_close_err(-1); },
       "<.ProcessCloseErr>: failed to stop: -1" + e},
      {[](const xq_locmes& t) { return t.file_deleted("x"); }, "<.MesDelFile>: deleted file: x"},
      {[](const xq_locmes& t) { return t.start_pause("W", 12); },
       "W: <.startpause>: start-pause 12 sec"},
      {[](const xq_locmes& t) { return t.start_text(); }, "<.start>: start"},
      {[](const xq_locmes& t) { return t.stop_text(); }, "<.stop>: stop"},
      {[](const xq_locmes& t) { return t.start_line("W"); },
       "W: --- <.start>: start ---------------------------------"},
  };
  for (const row& r : rows) {
    // errno is set again for each row, because calls made while checking the row before may have
    // changed it. The rows for the return code, the deleted file and the start and stop texts
    // expect no error suffix, even with errno set.
    errno = ENOENT;
    EXPECT_EQ(r.make(m), r.expected);
  }
  std::string out = "x:";
  // An error code passed as the third argument is used instead of errno. The suffix shows the
  // number in hexadecimal and then in decimal, so 13 appears as "d (13)".
  xq_locmes::append_name_errno("n", out, EACCES);
  EXPECT_EQ(out, "x:n\n. strerror: d (13) Permission denied");
  out.clear();
  errno = ENOENT;
  xq_locmes::append_name_errno("n", out);
  EXPECT_EQ(out, std::string("n") + k_enoent);
}

TEST(loc_lines, dash_and_banner_lines) {
  EXPECT_EQ(xq_dash_line("T"), "--- T ---------------------------------");
  EXPECT_EQ(xq_banner_line("T"), "=== T =================================");
}

TEST(loc_tables, process_wide_tables_are_single_instances) {
  // Comparing addresses shows that repeated calls return the same object, so texts loaded through
  // one call are seen through the next.
  EXPECT_EQ(&xq_svr_locstr(), &xq_svr_locstr());
  EXPECT_EQ(&xq_svr_locmes(), &xq_svr_locmes());
}
