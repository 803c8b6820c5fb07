// The XML reader: the callbacks and offsets of a parse in any chunk size, text trimming, the
// path filter, error texts, attribute getters, XML settings files and the element editor.
#include "foundation/xq_xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_sys.h"

namespace {

using namespace xqKIT;

// Points the program's own path into a temporary folder for the whole run, so that bare file
// names and the default settings file land there. It must run before anything asks for the
// program folder (which is computed once).
class program_folder_env : public ::testing::Environment {
public:
  void SetUp() override { xq_exe_path_set(dir_.file("tm_prog.bin")); }
  const tm_test::temp_dir& dir() const { return dir_; }

private:
  tm_test::temp_dir dir_;
};
program_folder_env* const program_env = static_cast<program_folder_env*>(
    ::testing::AddGlobalTestEnvironment(new program_folder_env));

using tm_test::get_file;
using tm_test::put_file;

// Writes every event as one line: S name|path|start|tag_end|attributes, T name|text,
// E name|path|end_tag|tag_end.
class recorder : public xq_xml_client {
public:
  int element_start(xq_xml_attrs& r) override {
    std::string line = "S " + r.name + "|" + r.path + "|" + std::to_string(r.start) + "|" +
                       std::to_string(r.tag_end) + "|" + std::to_string(r.end_tag) + "|";
    for (const auto& kv : r.attributes) line += kv.first + "=" + kv.second + ";";
    events.push_back(line);
    if (!throw_at.empty() && r.name == throw_at) {
      if (throw_house) throw xq_exception("boom");
      throw std::runtime_error("other");
    }
    return 0;
  }
  void element_text(xq_xml_attrs& r) override { events.push_back("T " + r.name + "|" + r.text); }
  void element_end(xq_xml_attrs& r) override {
    events.push_back("E " + r.name + "|" + r.path + "|" + std::to_string(r.end_tag) + "|" +
                     std::to_string(r.tag_end));
  }

  std::vector<std::string> events;
  std::string throw_at;
  bool throw_house = true;
};

// Offsets worked out by hand: "<r" at 22, "<b" at 33, "</b>" at 61, "<c/>" at 67, "<d>" at 73,
// "</d>" at 88 (the Cyrillic word is 12 bytes), "</r>" at 93.
const std::string k_doc =
    "<?xml version=\"1.0\"?>\n<r a=\"1\">\n <b x=\"&lt;y\" n='2'>te&amp;xt</b>\n <c/>\n"
    " <d>Привет</d>\n</r>\n";

const std::vector<std::string> k_doc_events = {
    "S r|r|22|31|0|a=1;",
    "S b|r/b|33|52|0|n=2;x=<y;",
    "T b|te&xt",
    "E b|r/b|61|65",
    "S c|r/c|67|71|0|",
    "E c|r/c|71|71",  // an empty-element tag ends as a zero-length event after the tag
    "S d|r/d|73|76|0|",
    "T d|Привет",
    "E d|r/d|88|92",
    // The text is cleared only at an element start: the root sees its last child's text.
    "T r|Привет",
    "E r|r|93|97",
};

TEST(xml_parse, events_and_offsets_same_in_every_chunk_size) {
  for (int chunk : {1, 2, 3, 4, 5, 6, 7, 5000}) {
    xq_inixml reader(k_doc, chunk);
    recorder rec;
    ASSERT_EQ(reader.parse("", &rec), 1) << chunk << ": " << reader.error_text();
    EXPECT_EQ(rec.events, k_doc_events) << "chunk " << chunk;
  }
}

TEST(xml_parse, file_streamed_in_every_chunk_size) {
  tm_test::temp_dir dir;
  const std::string path = dir.file("conf.xml");
  put_file(path, k_doc);
  for (int chunk : {1, 2, 3, 4, 5, 6, 7, 5000}) {
    xq_inixml reader(path, chunk, true);
    EXPECT_EQ(reader.text(), nullptr);
    recorder rec;
    ASSERT_EQ(reader.parse("", &rec), 1) << chunk << ": " << reader.error_text();
    EXPECT_EQ(rec.events, k_doc_events) << "chunk " << chunk;
  }
}

TEST(xml_parse, text_trimming_table) {
  struct row {
    const char* doc;
    std::vector<std::string> texts;
  };
  const std::vector<row> rows = {
      {"<a> \r\n\t \n</a>", {}},
      {"<a>  x\n</a>", {"T a|x"}},
      {"<a>\n  x\n</a>", {"T a|  x"}},
      {"<a>\t x \r\n</a>", {"T a|x"}},
      {"<a><![CDATA[ <raw> ]]></a>", {"T a|<raw>"}},
      {"<a>x&#10;</a>", {"T a|x"}},
      {"<a>\t\n\n x \t</a>", {"T a| x"}},
      {"<a>\n\tx y</a>", {"T a|\tx y"}},
  };
  for (const auto& r : rows) {
    const std::string doc = r.doc;
    for (int chunk : {1, 3, 5000}) {
      xq_inixml reader(doc, chunk);
      recorder rec;
      ASSERT_EQ(reader.parse("", &rec), 1) << r.doc;
      std::vector<std::string> texts;
      for (const auto& e : rec.events)
        if (e[0] == 'T') texts.push_back(e);
      EXPECT_EQ(texts, r.texts) << r.doc << " chunk " << chunk;
    }
  }
}

TEST(xml_parse, filter_reports_only_the_filtered_subtree) {
  const std::string doc = "<r><a/><b><c/></b><d/></r>";
  xq_inixml reader(doc);
  recorder rec;
  ASSERT_EQ(reader.parse("r/b", &rec), 1);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"S b|r/b|7|10|0|", "S c|r/b/c|10|14|0|",
                                                  "E c|r/b/c|14|14", "E b|r/b|14|18"}));

  const std::string other = "<conf><ref nm=\"x\"/></conf>";
  xq_inixml reader2(other);
  recorder rec2;
  EXPECT_EQ(reader2.parse("REFs", &rec2), 1);
  EXPECT_TRUE(rec2.events.empty());
}

TEST(xml_parse, malformed_documents_give_expat_error_with_line) {
  struct row {
    const char* doc;
    const char* error;
  };
  const std::vector<row> rows = {
      {"<a>\n<b x='1'", "Parse error at line 2: unclosed token"},
      {"<a>\n\n</b>", "Parse error at line 3: mismatched tag"},
      {"<a/>\n<b/>", "Parse error at line 2: junk after document element"},
      {"  \n ", "Parse error at line 2: no element found"},
  };
  for (const auto& r : rows) {
    const std::string doc = r.doc;
    for (int chunk : {1, 4, 5000}) {
      xq_inixml reader(doc, chunk);
      recorder rec;
      EXPECT_EQ(reader.parse("", &rec), 0);
      EXPECT_EQ(reader.error_text(), r.error) << r.doc << " chunk " << chunk;
    }
  }
}

TEST(xml_parse, empty_text_succeeds_but_empty_or_missing_file_fails) {
  const std::string empty;
  xq_inixml mem(empty);
  recorder rec;
  EXPECT_EQ(mem.parse("", &rec), 1);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(mem.error_text(), "");

  tm_test::temp_dir dir;
  put_file(dir.file("empty.xml"), "");
  xq_inixml file(dir.file("empty.xml"), 5000, true);
  EXPECT_EQ(file.parse("", &rec), 0);
  EXPECT_EQ(file.error_text().rfind(". strerror: ", 0), 0u) << file.error_text();
  xq_inixml missing(dir.file("missing.xml"), 5000, true);
  EXPECT_EQ(missing.parse("", &rec), 0);
  EXPECT_EQ(missing.error_text(), ". strerror: 2 (2) No such file or directory");
  EXPECT_TRUE(rec.events.empty());
}

// An empty file is worded as having no data, whatever errno an earlier call left behind (the
// size query that finds 0 bytes succeeds and sets no errno of its own).
TEST(xml_parse, empty_file_error_does_not_repeat_a_stale_errno) {
  tm_test::temp_dir dir;
  put_file(dir.file("empty.xml"), "");
  xq_inixml file(dir.file("empty.xml"), 5000, true);
  recorder rec;
  errno = ENOENT;
  EXPECT_EQ(file.parse("", &rec), 0);
  EXPECT_EQ(file.error_text(), ". strerror: 3d (61) No data available");
  EXPECT_TRUE(rec.events.empty());
}

TEST(xml_parse, client_exceptions_end_parse_and_append_to_error) {
  const std::string doc = "<r><a/><b/></r>";
  xq_inixml reader(doc);
  recorder rec;
  rec.throw_at = "a";
  EXPECT_EQ(reader.parse("", &rec), 0);
  EXPECT_EQ(reader.error_text(), "boom");
  EXPECT_EQ(rec.events, (std::vector<std::string>{"S r|r|0|3|0|", "S a|r/a|3|7|0|"}));

  // The error text survives between parses; the next failure is appended to it.
  rec.throw_house = false;
  EXPECT_EQ(reader.parse("", &rec), 0);
  EXPECT_EQ(reader.error_text(), "boom Неожиданная ошибка");
  rec.throw_house = true;
  EXPECT_EQ(reader.parse("", &rec), 0);
  EXPECT_EQ(reader.error_text(), "boom Неожиданная ошибка boom");

  xq_inixml fresh(doc);
  rec.throw_house = false;
  EXPECT_EQ(fresh.parse("", &rec), 0);
  EXPECT_EQ(fresh.error_text(), " Неожиданная ошибка");
}

// ---- Attribute getters -------------------------------------------------------------------------
// Parses one element and hands its record to a check.
template <class F>
void with_record(const std::string& doc, F check) {
  struct client : xq_xml_client {
    F& f;
    explicit client(F& fn) : f(fn) {}
    int element_start(xq_xml_attrs& r) override {
      f(r);
      return 0;
    }
  } c(check);
  xq_inixml reader(doc);
  ASSERT_EQ(reader.parse("", &c), 1) << reader.error_text();
}

TEST(xml_attrs, integers_decimal_then_hexadecimal) {
  with_record(
      "<e h='0x1F' d='31' z='0' x='abc' m='12abc' t='10' a='A' o='1A' n='-5' f='0xFFFFFFFF'"
      " q='zz' s=' 7'/>",
      [](xq_xml_attrs& r) {
        const std::vector<std::pair<const char*, int>> cases = {
            {"h", 31}, {"d", 31}, {"z", 0},  {"x", 2748}, {"m", 12}, {"t", 10},
            {"a", 10}, {"o", 1},  {"n", -5}, {"f", -1},   {"q", 0},  {"s", 7}};
        for (const auto& c : cases) {
          EXPECT_EQ(r.get_int(c.first), c.second) << c.first;
          EXPECT_FALSE(r.missing());
        }
        EXPECT_EQ(r.get_int("none"), 0);
        EXPECT_TRUE(r.missing());
        EXPECT_EQ(r.get_int_def("none", 77), 77);
        EXPECT_EQ(r.get_int_def("q", 77), 0);  // present but unreadable: not the default
        EXPECT_EQ(r.get_int_def("h", 77), 31);
      });
}

TEST(xml_attrs, texts_doubles_and_presence) {
  with_record("<e s='a &amp; b' e='' v='2.5' w='x'/>", [](xq_xml_attrs& r) {
    EXPECT_EQ(r.get_str("s"), "a & b");
    EXPECT_FALSE(r.missing());
    EXPECT_EQ(r.get_str("e"), "");
    EXPECT_FALSE(r.missing());  // present and empty is not missing
    EXPECT_EQ(r.get_str("none"), "");
    EXPECT_TRUE(r.missing());
    EXPECT_EQ(r.get_str_def("none", "dflt"), "dflt");
    EXPECT_EQ(r.get_str_def("e", "dflt"), "");
    EXPECT_EQ(r.get_double("v"), 2.5);
    EXPECT_EQ(r.get_double("w"), 0.0);
    EXPECT_EQ(r.get_double_def("none", 1.25), 1.25);
    EXPECT_TRUE(r.missing());
    EXPECT_EQ(r.get_double_def("v", 1.25), 2.5);
    EXPECT_TRUE(r.has("e"));
    EXPECT_FALSE(r.has("none"));
    EXPECT_FALSE(r.missing());  // has() leaves the flag of the last lookup alone
  });
}

// One list reused for elements of other names and orders, as the reader reuses its record:
// each walk yields that element's pairs in name order, finds see only that element, and no
// name or value of an earlier element lingers. A name added after an unsorted list walks in
// order too.
TEST(xml_attrs, reused_list_walks_each_element_in_name_order) {
  struct row {
    std::vector<const char*> pairs;
    std::string walk;
  };
  const std::vector<row> rows = {
      {{"tp", "sig", "a", "1", "var", "S1", nullptr}, "a=1 tp=sig var=S1 "},
      {{"tp", "sig", "a", "0", "var", "S2", nullptr}, "a=0 tp=sig var=S2 "},
      {{"b", "2", "a", "", nullptr}, "a= b=2 "},
      {{"a", "x", "b", "y", "c", "z", nullptr}, "a=x b=y c=z "},
      {{"zz", "1", nullptr}, "zz=1 "},
      {{nullptr}, ""},
  };
  xq_xml_attr_list list;
  for (const row& r : rows) {
    list.assign(r.pairs.data());
    const std::string* first = r.pairs[0] != nullptr ? list.find(r.pairs[0]) : nullptr;
    if (r.pairs[0] != nullptr) {
      ASSERT_NE(first, nullptr) << r.walk;
      EXPECT_EQ(*first, r.pairs[1]) << r.walk;
    }
    EXPECT_EQ(list.find("var") != nullptr, r.walk.find("var=") != std::string::npos) << r.walk;
    std::string walk;
    for (const auto& p : list) walk += p.first + "=" + p.second + " ";
    EXPECT_EQ(walk, r.walk);
    EXPECT_EQ(list.size(), (r.pairs.size() - 1) / 2);
  }
  const char* unsorted[] = {"m", "1", "c", "2", nullptr};
  list.assign(unsorted);
  list["x"] = "3";
  std::string walk;
  for (const auto& p : list) walk += p.first + "=" + p.second + " ";
  EXPECT_EQ(walk, "c=2 m=1 x=3 ");
}

TEST(xml_attrs, flags_and_bits_follow_presence) {
  with_record("<e on='1' off='0' hex='0x2'/>", [](xq_xml_attrs& r) {
    uint32_t present = 0, values = 0;
    r.get_flag(present, values, "on", 0x1);
    r.get_flag(present, values, "off", 0x2);
    r.get_flag(present, values, "none", 0x4);
    r.get_flag(present, values, "hex", 0x8);
    EXPECT_EQ(present, 0xBu);
    EXPECT_EQ(values, 0x9u);

    uint8_t p8 = 0x80, v8 = 0;
    r.get_flag8(p8, v8, "on", 0x1);
    r.get_flag8(p8, v8, "none", 0x2);
    EXPECT_EQ(p8, 0x81);
    EXPECT_EQ(v8, 0x01);
    // get_bit8 uses the presence of the attribute looked up last.
    r.get_str("off");
    r.get_bit8(p8, v8, 5, 0x10);
    r.get_str("none");
    r.get_bit8(p8, v8, 5, 0x20);
    EXPECT_EQ(p8, 0x91);
    EXPECT_EQ(v8, 0x11);
    r.get_str("off");
    r.get_bit(present, values, 0, 0x100);
    EXPECT_EQ(present, 0x10Bu);
    EXPECT_EQ(values, 0x9u);
  });
}

// ---- XML settings files --------------------------------------------------------------------
TEST(xml_settings, missing_file_is_created_with_default_text) {
  tm_test::temp_dir dir;
  std::string name = dir.file("set.ini");
  xq_inixml x = xq_inixml::from_file(&name, true);
  EXPECT_EQ(get_file(name), "<ini>\r\n</ini>\r\n");
  ASSERT_NE(x.text(), nullptr);
  EXPECT_EQ(*x.text(), "<ini>\r\n</ini>\r\n");

  std::string other = dir.file("other.ini");
  xq_inixml y = xq_inixml::from_file(&other, true, "<MAIN/>");
  EXPECT_EQ(get_file(other), "<MAIN/>");
}

TEST(xml_settings, empty_file_is_replaced_and_existing_one_loaded) {
  tm_test::temp_dir dir;
  std::string name = dir.file("e.ini");
  put_file(name, "");
  xq_inixml x = xq_inixml::from_file(&name, true);
  EXPECT_EQ(get_file(name), "<ini>\r\n</ini>\r\n");

  std::string kept = dir.file("k.ini");
  put_file(kept, "<ini><a>1</a></ini>");
  xq_inixml y = xq_inixml::from_file(&kept, true);
  EXPECT_EQ(*y.text(), "<ini><a>1</a></ini>");
  recorder rec;
  EXPECT_EQ(y.parse("ini", &rec), 1);
  EXPECT_EQ(rec.events.size(), 6u);
}

TEST(xml_settings, bare_and_absent_names_use_program_folder) {
  const std::string folder = program_env->dir().path();
  std::string bare = "tm_bare.ini";
  xq_inixml x = xq_inixml::from_file(&bare, true);
  EXPECT_EQ(get_file(folder + "tm_bare.ini"), "<ini>\r\n</ini>\r\n");
  xq_inixml y = xq_inixml::from_file(nullptr, true);
  EXPECT_EQ(get_file(folder + "tm_prog.ini"), "<ini>\r\n</ini>\r\n");
}

TEST(xml_settings, uncreatable_file_throws_open_error) {
  tm_test::temp_dir dir;
  std::string name = dir.file("no/such.ini");
  try {
    xq_inixml x = xq_inixml::from_file(&name, true);
    FAIL() << "no exception";
  } catch (const xq_exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "не удалось открыть файл " + name + ". strerror: 2 (2) No such file or directory");
  }
}

TEST(xml_settings, unflagged_from_file_reads_the_text_itself) {
  std::string doc = "<ini><a>1</a></ini>";
  xq_inixml x = xq_inixml::from_file(&doc, false);
  EXPECT_EQ(x.text(), &doc);
  recorder rec;
  EXPECT_EQ(x.parse("", &rec), 1);
  EXPECT_EQ(rec.events.front(), "S ini|ini|0|5|0|");
}

// ---- set_element -------------------------------------------------------------------------------
TEST(xml_set_element, replaces_element_with_following_white_space) {
  tm_test::temp_dir dir;
  std::string name = dir.file("s.ini");
  put_file(name, "<ini>\r\n<a>1</a>  \r\n<b>2</b>\r\n</ini>\r\n");
  xq_inixml x = xq_inixml::from_file(&name, true);
  x.set_element("ini/a", "9");
  EXPECT_EQ(*x.text(), "<ini>\r\n<a>9</a>\r\n<b>2</b>\r\n</ini>\r\n");
  EXPECT_EQ(get_file(name), "<ini>\r\n<a>9</a>\r\n<b>2</b>\r\n</ini>\r\n");
}

TEST(xml_set_element, inserts_before_parent_end_tag_and_escapes_text) {
  tm_test::temp_dir dir;
  std::string name = dir.file("s.ini");
  xq_inixml x = xq_inixml::from_file(&name, true);
  x.set_element("ini/user", "<b x=\"1\">&'</b><admin/>");
  const std::string expected =
      "<ini>\r\n<user>&lt;b x=&quot;1&quot;&gt;&amp;&apos;&lt;/b&gt;&lt;admin/&gt;</user>\r\n"
      "</ini>\r\n";
  EXPECT_EQ(get_file(name), expected);

  // Read back, the text is the caller's text and no element was added.
  recorder rec;
  xq_inixml back = xq_inixml::from_file(&name, true);
  ASSERT_EQ(back.parse("ini", &rec), 1);
  EXPECT_EQ(rec.events[2], "T user|<b x=\"1\">&'</b><admin/>");
  EXPECT_EQ(rec.events.size(), 6u);  // ini and user only: S, S, T, E, T (root quirk), E

  // Setting it again replaces the inserted element.
  x.set_element("ini/user", "v2");
  EXPECT_EQ(get_file(name), "<ini>\r\n<user>v2</user>\r\n</ini>\r\n");
}

TEST(xml_set_element, missing_parent_throws_and_bad_name_is_refused) {
  std::string doc = "<ini>\n<a>1</a>\n</ini>\n";
  xq_inixml x = xq_inixml::from_file(&doc, false);
  try {
    x.set_element("other/a", "1");
    FAIL() << "no exception";
  } catch (const xq_exception& e) {
    EXPECT_EQ(std::string(e.what()), "_lposUp == 0");
  }
  EXPECT_THROW(x.set_element("ini/a b='1'", "1"), xq_exception);
  EXPECT_THROW(x.set_element("ini/", "1"), xq_exception);
  EXPECT_EQ(doc, "<ini>\n<a>1</a>\n</ini>\n");

  // Without a file name only the text in memory changes.
  x.set_element("ini/a", "2");
  EXPECT_EQ(doc, "<ini>\n<a>2</a>\r\n</ini>\n");
}

TEST(xml_set_element, empty_element_parent_is_opened_up) {
  // Inserting "before the end tag" of <ini/> would land behind the root and break the document.
  std::string doc = "<?xml version=\"1.0\"?>\n<ini a=\"1\" />\n";
  xq_inixml x = xq_inixml::from_file(&doc, false);
  x.set_element("ini/k", "v");
  EXPECT_EQ(doc, "<?xml version=\"1.0\"?>\n<ini a=\"1\" >\r\n<k>v</k>\r\n</ini>\n");
  recorder rec;
  EXPECT_EQ(x.parse("", &rec), 1) << x.error_text();
}

TEST(xml_set_element, file_is_replaced_atomically) {
  tm_test::temp_dir dir;
  std::string name = dir.file("s.ini");
  put_file(name, "<ini>\r\n</ini>\r\n");
  ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
  xq_inixml x = xq_inixml::from_file(&name, true);
  const int old_fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  x.set_element("ini/k", "v");
  char buf[32] = {};
  EXPECT_EQ(::pread(old_fd, buf, sizeof buf, 0), 15);
  EXPECT_EQ(std::string(buf), "<ini>\r\n</ini>\r\n");  // the old file was never rewritten
  ::close(old_fd);
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(get_file(name), "<ini>\r\n<k>v</k>\r\n</ini>\r\n");

  // The folder vanishes: the write fails with the open error and nothing is left behind.
  ASSERT_EQ(::unlink(name.c_str()), 0);
  ASSERT_EQ(::rmdir(dir.path().c_str()), 0);
  try {
    x.set_element("ini/k", "w");
    FAIL() << "no exception";
  } catch (const xq_exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "не удалось открыть файл " + name + ". strerror: 2 (2) No such file or directory");
  }
  ASSERT_EQ(::mkdir(dir.path().c_str(), 0755), 0);  // for the temp_dir's own clean-up
}

TEST(xml_escape, five_characters) {
  EXPECT_EQ(xq_xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(xq_xml_escape(""), "");
}

}  // namespace
