// The signal components on their own: attributes, expression texts, identifier rules, range
// checks, relative display names and status classes with their levels.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testkit/component_kit.h"
#include "signals/tm_buff.h"
#include "core/tm_config_load.h"
#include "core/tm_folder.h"
#include "components/signals/tm_signal_components.h"

namespace {

using attr_list = std::map<std::string, std::string>;

using tm_test::raised;

// Takes single components through their life without running the whole signal check: made and read
// from attributes, given expression texts, then checked in phase 1 and phase 2. The buffer owns
// the components, so the tests keep plain pointers, and it also carries what they share, such as
// the registered classes and the cycle period. Phase 1 tests a component's own values and
// registers names; phase 2 resolves links and joins the parts of a class, so phase 1 of the
// components concerned comes first wherever a link is tested. Failures arrive as exceptions whose
// text is compared, with an empty text standing for success. The splitting of expression texts is
// a free function and is also compared with a slow second implementation.
struct components : ::testing::Test {
  // A component of type T under parent, read from an element "ref" with a="1" and attrs; the
  // buffer owns it.
  template <class T>
  T* make(tm_ref* parent, const attr_list& attrs) {
    return tm_test::buffer_component<T>(buff, parent, attrs);
  }
  tm_ref_sig* sig(tm_ref* parent, const attr_list& attrs) { return make<tm_ref_sig>(parent, attrs); }
  void exp(tm_ref_sig* s, const std::string& text) {
    // Hands the text over as the content of an "exp" element; read_text goes by the element's name
    // and ignores others.
    xqKIT::xq_xml_attrs element = tm_test::text_element("exp", text);
    s->read_text(element);
  }

  tm_buff buff{nullptr, true, false};
};

}  // namespace

// ---- Expression texts ------------------------------------------------------------------------

struct split_case {
  // Becomes part of the test's name, so it may hold letters, digits and underscores but no blanks.
  const char* name;
  const char* text;
  std::vector<std::string> expected;
};

class expression_split : public ::testing::TestWithParam<split_case> {};

TEST_P(expression_split, text_gives_expressions) {
  EXPECT_EQ(split_expression_text(GetParam().text), GetParam().expected);
}

// In the case with "a // b; c\r\nd; e/2" the comment takes its semicolon along and ends at the
// carriage return. The line feed after it turns into a blank, which with the blank behind a gives
// "a  d" with two. A block comment that is never closed is ordinary text, so a semicolon inside it
// does split.
INSTANTIATE_TEST_SUITE_P(cases, expression_split,
    ::testing::Values(
        split_case{"comments_and_empty_pieces",
                   "  a + 1 ; // the first\r\nb*2 /* the second */;;", {"a + 1", "b*2"}},
        split_case{"unclosed_block_comment_stays", "a /* never closed; b",
                   {"a /* never closed", "b"}},
        split_case{"only_comments", " /* x */ // y\n   ", {}},
        split_case{"line_comment_to_the_end", "x // y; z", {"x"}},
        split_case{"line_breaks_become_blanks_tabs_stay", "\ta\n+\tb\r\n", {"\ta +\tb"}},
        split_case{"block_comment_spans_lines", "a/*1\n2*/+b", {"a+b"}},
        split_case{"semicolon_inside_a_line_comment", "a // b; c\r\nd; e/2", {"a  d", "e/2"}},
        split_case{"line_comment_ends_at_a_lone_cr", "a // b\rc", {"a c"}},
        split_case{"comment_right_after_a_slash", "a/ //b\n/c", {"a/ /c"}}),
    [](const ::testing::TestParamInfo<split_case>& info) { return info.param.name; });

// The rules as written, step by step on a copy: every text must split as they say, whichever
// shortcut the split takes.
std::vector<std::string> split_by_the_rules(std::string t) {
  // Carriage returns count as line feeds from here on, so "\r\n" is two line ends: a line comment
  // swallows the first, and the second later becomes a blank.
  for (char& c : t) {
    if (c == '\r') c = '\n';
  }
  for (size_t pos = 0; (pos = t.find("/*", pos)) != std::string::npos;) {
    const size_t end = t.find("*/", pos + 2);
    // An opening without an end stays in the text, and later ones cannot have an end either, so
    // the loop is over.
    if (end == std::string::npos) break;
    t.erase(pos, end + 2 - pos);
  }
  for (size_t pos = 0; (pos = t.find("//", pos)) != std::string::npos;) {
    const size_t end = t.find('\n', pos + 2);
    // The line feed is erased together with the comment, hence end + 1; a comment on the last line
    // runs to the end of the text.
    t.erase(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
  }
  std::vector<std::string> out;
  std::string piece;
  // Runs one step past the last character: at i == size() the end acts like a semicolon and brings
  // out the last piece.
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && t[i] != ';') {
      piece += t[i] == '\n' ? ' ' : t[i];
      continue;
    }
    // Just blanks are trimmed, so a leading tab stays and a piece holding nothing but a tab counts
    // as an expression. Pieces that are empty or all blanks are dropped.
    const size_t b = piece.find_first_not_of(' ');
    if (b != std::string::npos) out.push_back(piece.substr(b, piece.find_last_not_of(' ') + 1 - b));
    piece.clear();
  }
  return out;
}

TEST(expression_split_rules, random_texts_split_as_the_rules_say) {
  // The slash stands twice so that comment marks come up more often. The array has no terminator,
  // so sizeof gives exactly the number of characters to choose from.
  const char alphabet[] = {'a', '/', '/', '*', ';', '\r', '\n', ' ', '\t'};
  // The fixed seed gives the same 20000 texts in each run, so a failure can be repeated. The
  // multiplication wraps modulo 2^32, which is defined for unsigned numbers.
  uint32_t seed = 12345;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    seed = seed * 1103515245u + 12345u;
    // The upper bits are used because the low bits of such a generator repeat after a few steps.
    // Lengths run from 0 to 13, so the empty text is tried as well.
    const size_t length = (seed >> 16) % 14;
    for (size_t i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      text += alphabet[(seed >> 16) % sizeof alphabet];
    }
    // Stops at the first text that differs and prints it between quotes, which shows blanks at its
    // ends.
    ASSERT_EQ(split_expression_text(text), split_by_the_rules(text)) << '"' << text << '"';
  }
}

// A text without expressions leaves the list null, not empty, so callers test the pointer. A later
// text with content still creates the list.
TEST_F(components, sig_exp_only_comments_has_no_expression_list) {
  tm_ref_sig* s = sig(nullptr, {{"var", "A"}});
  exp(s, "/* nothing */");
  EXPECT_EQ(s->expr_texts(), nullptr);
  exp(s, "x + 1; y");
  ASSERT_NE(s->expr_texts(), nullptr);
  EXPECT_EQ(*s->expr_texts(), (std::vector<std::string>{"x + 1", "y"}));
}

TEST_F(components, sig_text_of_other_element_is_ignored) {
  tm_ref_sig* s = sig(nullptr, {{"var", "A"}});
  xqKIT::xq_xml_attrs element;
  element.name = "note";
  element.text = "x + 1";
  s->read_text(element);
  EXPECT_EQ(s->expr_texts(), nullptr);
}

// ---- Signal attributes -----------------------------------------------------------------------

TEST_F(components, sig_read_fills_signal_part) {
  // The kind 2 set here matters for the limits further down: "lim" has no effect on a signal of
  // kind 0.
  tm_ref_sig* s = sig(nullptr, {{"var", "P1"},    {"nm", "Давление"}, {"res", "P2"},
                                {"old", "5"},     {"sigcmd", "1"},    {"sigtp", "2"},
                                {"sigpr", "3"},   {"lim", "1"},       {"gr", "4"},
                                {"db", "1"},      {"un", "кПа"},      {"cl", "K"},
                                {"vlmem", "1"},   {"msrc", "1"}});
  EXPECT_EQ(s->ident, "P1");
  ASSERT_NE(s->reserve_name(), nullptr);
  EXPECT_EQ(*s->reserve_name(), "P2");
  EXPECT_EQ(s->sigcmd, 1);
  EXPECT_EQ(s->sigtp, 2);
  EXPECT_EQ(s->sigpr, 3);
  EXPECT_NE(s->limits(), nullptr);
  EXPECT_EQ(s->gr, 4);
  EXPECT_TRUE(s->archived());
  ASSERT_NE(s->unit(), nullptr);
  EXPECT_EQ(*s->unit(), "кПа");
  EXPECT_EQ(s->class_name().value_or(""), "K");
  EXPECT_TRUE(s->has_flag(sig_flag_vlmem));
  EXPECT_TRUE(s->has_flag(sig_flag_msrc));
  EXPECT_EQ(s->description(), "Давление");
  // A new signal has never received a value.
  EXPECT_EQ(s->current.status, 0x880u);
  // Both records begin with the same status, and the time is that of the program start, not of the
  // reading.
  EXPECT_EQ(s->pending.status, 0x880u);
  EXPECT_EQ(s->current.time, tm_program_start_ms());

  s->check(1, &buff);
  // Phase 1 turns the 5 seconds of "old" into nanoseconds: 5 * 1000000000.
  EXPECT_EQ(s->timeout_ns(), 5000000000LL);
}

// The pointers are compared, not the texts: equal units share one stored string, which
// intern_unit_text returns as well. A signal without a unit has a null pointer.
TEST_F(components, sig_unit_is_stored_once_for_all_signals) {
  tm_ref_sig* a = sig(nullptr, {{"var", "A"}, {"un", "В"}});
  tm_ref_sig* b = sig(nullptr, {{"var", "B"}, {"un", "В"}});
  tm_ref_sig* c = sig(nullptr, {{"var", "C"}});
  EXPECT_EQ(a->unit(), b->unit());
  EXPECT_EQ(a->unit(), intern_unit_text("В"));
  EXPECT_EQ(c->unit(), nullptr);
}

// No check is called here, so reading alone decides about the limits. Without "sigtp" the signal
// gets none even though "lim" is set.
TEST_F(components, sig_lim_on_event_signal_makes_no_limits) {
  EXPECT_EQ(sig(nullptr, {{"var", "A"}, {"lim", "1"}})->limits(), nullptr);
  EXPECT_NE(sig(nullptr, {{"var", "B"}, {"sigtp", "1"}, {"lim", "1"}})->limits(), nullptr);
}

// The attributes leave out "var"; the test adds it, and that is where the A in the expected
// messages comes from.
struct range_case {
  const char* name;
  attr_list attrs;
  const char* error;  // "" when the check passes
};

class sig_ranges : public components, public ::testing::WithParamInterface<range_case> {};

TEST_P(sig_ranges, phase1_checks_ranges) {
  attr_list attrs = GetParam().attrs;
  attrs["var"] = "A";
  tm_ref_sig* s = sig(nullptr, attrs);
  EXPECT_EQ(raised([&] { s->check(1, &buff); }), GetParam().error);
}

// Both ends of a range belong to it: 86400 passes and 86401 fails. The allowed sigpr depends on
// the kind: 0 is refused for kind 2, while kind 1 lets 4 through. 258 is 256 + 2, so the range has
// to be tested on the full number, before it is narrowed to a byte.
INSTANTIATE_TEST_SUITE_P(cases, sig_ranges,
    ::testing::Values(
        range_case{"old_86400_passes", {{"old", "86400"}}, ""},
        range_case{"old_86401_fails",
                   {{"old", "86401"}},
                   "Параметр old вне 0..86400 : 'sig' ((A)sig)"},
        range_case{"old_negative_fails",
                   {{"old", "-1"}},
                   "Параметр old вне 0..86400 : 'sig' ((A)sig)"},
        range_case{"sigtp_3_fails",
                   {{"sigtp", "3"}},
                   "Параметр sigtp вне 0..2 : 'sig' ((A)sig)"},
        // A kind that only its low byte would bring into range.
        range_case{"sigtp_258_fails",
                   {{"sigtp", "258"}},
                   "Параметр sigtp вне 0..2 : 'sig' ((A)sig)"},
        range_case{"sigtp2_sigpr0_fails",
                   {{"sigtp", "2"}, {"sigpr", "0"}},
                   "Параметр sigpr вне 1..9 : 'sig' ((A)sig)"},
        range_case{"sigtp1_sigpr4_passes", {{"sigtp", "1"}, {"sigpr", "4"}}, ""},
        range_case{"gr_5_fails", {{"gr", "5"}}, "Параметр gr вне 0..4 : 'sig' ((A)sig)"},
        range_case{"name_with_hash_fails",
                   {{"nm", "a#b"}},
                   "nm=a#b. Недопустимые символы (;#) : 'sig' ((A)a#b)"}),
    [](const ::testing::TestParamInfo<range_case>& info) { return info.param.name; });

// For kind 1 the priority is not refused but set to 0 by phase 1, so code running after the check
// does not see the 4 from the attribute.
TEST_F(components, sig_sigpr_of_other_kind_becomes_zero) {
  tm_ref_sig* s = sig(nullptr, {{"var", "A"}, {"sigtp", "1"}, {"sigpr", "4"}});
  s->check(1, &buff);
  EXPECT_EQ(s->sigpr, 0);
}

// Phase 1 lets the unknown class pass, since an exception there would fail the test; the name is
// looked up in phase 2, when the classes have had their turn to register.
TEST_F(components, sig_unknown_class_fails_in_phase2) {
  tm_ref_sig* s = sig(nullptr, {{"var", "A"}, {"cl", "Нет"}});
  s->check(1, &buff);
  EXPECT_EQ(raised([&] { s->check(2, &buff); }),
            "sigClass с именем 'Нет' не найден : 'sig' ((A)sig)");
}

TEST_F(components, sig_known_class_is_linked) {
  tm_class_ts* cls = make<tm_class_ts>(
      nullptr, {{"clnm", "Насос"}, {"cltp", "t"}, {"cltxt0", "off"}, {"cltxt1", "on"}});
  tm_ref_sig* s = sig(nullptr, {{"var", "A"}, {"cl", "Насос"}});
  // Phase 1 of the class registers its name, which phase 2 of the signal then looks up. The signal
  // keeps a pointer to the record inside the class component, not a copy.
  cls->check(1, &buff);
  s->check(1, &buff);
  s->check(2, &buff);
  EXPECT_EQ(s->sclass(), &cls->record);
}

// ---- Identifiers and names -------------------------------------------------------------------

struct ident_case {
  const char* name;
  const char* var;
  const char* error;
};

class identifiers : public components, public ::testing::WithParamInterface<ident_case> {};

// Calls the identifier check by itself, so the result does not depend on the range checks of phase
// 1.
TEST_P(identifiers, check_identifier) {
  tm_ref_sig* s = sig(nullptr, {{"var", GetParam().var}});
  EXPECT_EQ(raised([&] { s->check_identifier(); }), GetParam().error);
}

// The underscore is refused because it is the joint between volume and signal names, as in p_b_t.
// A colon may stand inside a name but not at its ends; at the front it marks a relative name in
// expressions.
INSTANTIATE_TEST_SUITE_P(cases, identifiers,
    ::testing::Values(
        ident_case{"plain_passes", "P1", ""},
        ident_case{"inner_colon_passes", "a:b", ""},
        ident_case{"empty_fails", "", "Не задан var : 'sig' (()sig)"},
        ident_case{"underscore_fails", "a_b",
                   "Недопустимый символ _ в идентификаторе 'a_b' : 'sig' ((a_b)sig)"},
        ident_case{"leading_colon_fails", ":a",
                   "Символ ':' в идентификаторе ':a' не должен быть первым или последним : "
                   "'sig' ((:a)sig)"},
        ident_case{"trailing_colon_fails", "a:",
                   "Символ ':' в идентификаторе 'a:' не должен быть первым или последним : "
                   "'sig' ((a:)sig)"}),
    [](const ::testing::TestParamInfo<ident_case>& info) { return info.param.name; });

TEST_F(components, nested_volumes_prefix_the_identifier) {
  tm_vol* p = make<tm_vol>(nullptr, {{"var", "p"}});
  // The folder between the two volumes has no identifier and leaves no trace in the joined names.
  tm_folder* folder = new tm_folder(p);
  buff.add_component(folder);
  tm_vol* b = make<tm_vol>(folder, {{"var", "b"}, {"varvols", "x,y"}});
  tm_ref_sig* t = sig(b, {{"var", "t"}});
  // Called from the outside in, because each name is built on the joined name of the volume above:
  // p, then p_b, then p_b_t.
  p->check_identifier();
  b->check_identifier();
  t->check_identifier();
  EXPECT_EQ(b->identifier(), "p_b");
  EXPECT_EQ(t->ident, "p_b_t");
  EXPECT_EQ(b->varvols().value_or(""), "x,y");
  // A volume without the attribute gives no value at all, which differs from an empty list of
  // prefixes.
  EXPECT_EQ(p->varvols(), std::nullopt);
}

// A leading dot asks for the parent's name in front. Phase 1 drops the dot and joins "P" and
// "давление" without a blank; the description, the display name and the path then all show the
// joined form.
TEST_F(components, relative_name_takes_the_parents_display_name) {
  tm_folder* top = new tm_folder(nullptr);
  buff.add_component(top);
  xqKIT::xq_xml_attrs element;
  element.name = "ref";
  element.attributes["a"] = "1";
  element.attributes["nm"] = "P";
  top->read(element);
  tm_ref_sig* s = sig(top, {{"var", "A"}, {"nm", ".давление"}});
  s->check(1, &buff);
  EXPECT_EQ(s->description(), "Pдавление");
  EXPECT_EQ(s->display_name(), "(A)Pдавление");
  EXPECT_EQ(s->path_text(), "P / (A)Pдавление");
  std::string text;
  s->text(text);
  EXPECT_EQ(text, "P / (A)Pдавление");
}

// The dot needs a parent to take the name from. The message still shows ".x" because the name was
// not replaced before the failure.
TEST_F(components, relative_name_without_parent_fails) {
  tm_ref_sig* s = sig(nullptr, {{"var", "A"}, {"nm", ".x"}});
  EXPECT_EQ(raised([&] { s->check(1, &buff); }), "Нет родителя : 'sig' ((A).x)");
}

// ---- SIGS ------------------------------------------------------------------------------------

TEST_F(components, sigs_check_hands_period_to_buffer) {
  // The period is kept in microseconds, a thousand times the attribute: 0.5 gives 500. The value
  // of tbaddev is passed on unchanged.
  tm_struct* s = make<tm_struct>(nullptr, {{"calct", "0.5"}, {"tbaddev", "60"}});
  s->check(1, &buff);
  EXPECT_EQ(buff.cycle_period_us, 500);
  EXPECT_EQ(buff.bad_device_s, 60);
}

TEST_F(components, sigs_ranges) {
  const std::string calct_error = "Параметр calct вне 0.001..10000 : 'SIGS' (SIGS)";
  // Leaving calct out gives the same error as a value below the range, so the attribute is in
  // effect required.
  EXPECT_EQ(raised([&] { make<tm_struct>(nullptr, {})->check(1, &buff); }), calct_error);
  EXPECT_EQ(raised([&] { make<tm_struct>(nullptr, {{"calct", "0.0009"}})->check(1, &buff); }),
            calct_error);
  EXPECT_EQ(raised([&] { make<tm_struct>(nullptr, {{"calct", "10000.001"}})->check(1, &buff); }),
            calct_error);
  // A value far beyond what an integer could hold must meet the range test while it is still a
  // floating-point number.
  EXPECT_EQ(raised([&] { make<tm_struct>(nullptr, {{"calct", "1e300"}})->check(1, &buff); }),
            calct_error);
  EXPECT_EQ(raised([&] { make<tm_struct>(nullptr, {{"calct", "10000"}})->check(1, &buff); }), "");
  EXPECT_EQ(raised([&] {
              // calct is given a valid value here, so that the error can come from tbaddev and not
              // from the period.
              make<tm_struct>(nullptr, {{"calct", "1"}, {"tbaddev", "100001"}})->check(1, &buff);
            }),
            "Параметр tbaddev вне 0..100000 : 'SIGS' (SIGS)");
  EXPECT_EQ(raised([&] {
              make<tm_struct>(nullptr, {{"calct", "1"}, {"logrnm", "4"}})->check(1, &buff);
            }),
            "Параметр logrnm вне 0..3 : 'SIGS' (SIGS)");
}

// ---- Status classes --------------------------------------------------------------------------

struct components_class : components {
  // Gives the four texts a class needs, so that a failure in the tests using it comes from the
  // name or the parameters under test.
  tm_class_ts* cls(const std::string& name) {
    return make<tm_class_ts>(nullptr,
                             {{"clnm", name}, {"cltp", "t"}, {"cltxt0", "0"}, {"cltxt1", "1"}});
  }
  tm_class_par* par(tm_ref* parent, const attr_list& attrs) {
    return make<tm_class_par>(parent, attrs);
  }
};

// A digit or an underscore is refused at the front but allowed further in, while a hyphen is
// refused inside as well.
TEST_F(components_class, name_rules) {
  EXPECT_EQ(raised([&] { cls("Насос 1")->check(1, &buff); }), "");
  EXPECT_EQ(raised([&] { cls("1Насос")->check(1, &buff); }),
            "sigClass недопустимый символ '1' в имени '1Насос' : 'sigClass' (1Насос - sigClass)");
  EXPECT_EQ(raised([&] { cls("_a")->check(1, &buff); }),
            "sigClass недопустимый символ '_' в имени '_a' : 'sigClass' (_a - sigClass)");
  EXPECT_EQ(raised([&] { cls("a-b")->check(1, &buff); }),
            "sigClass недопустимый символ '-' в имени 'a-b' : 'sigClass' (a-b - sigClass)");
  EXPECT_EQ(raised([&] { cls("a_b")->check(1, &buff); }), "");
  // The first line of this test registered the name, so the same name now fails as a duplicate.
  // The two lines have to keep this order.
  EXPECT_EQ(raised([&] { cls("Насос 1")->check(1, &buff); }),
            "sigClass с именем 'Насос 1' уже есть : 'sigClass' (Насос 1 - sigClass)");
}

TEST_F(components_class, every_forbidden_character_fails) {
  for (char c : std::string("!@#$%^&?*()[]{}`~:;'\"|\\/-+=")) {
    // The character stands second, behind a valid first letter, so the rule for the first
    // character plays no part. The names all differ, so no duplicate error can get in the way.
    const std::string name = std::string("a") + c;
    const std::string text = raised([&] { cls(name)->check(1, &buff); });
    // Compares just the start of the message, as the rest repeats the name.
    EXPECT_EQ(text.rfind("sigClass недопустимый символ '" + std::string(1, c) + "'", 0), 0u)
        << name;
  }
}

TEST_F(components_class, required_texts) {
  tm_class_ts* c = make<tm_class_ts>(nullptr, {{"clnm", "K"}, {"cltp", "t"}, {"cltxt0", "0"}});
  EXPECT_EQ(raised([&] { c->check(1, &buff); }), "Не задан cltxt1 : 'sigClass' (K - sigClass)");
  // With nothing set, the missing name is reported first, and the place of the name in the
  // component's text stays empty.
  tm_class_ts* d = make<tm_class_ts>(nullptr, {});
  EXPECT_EQ(raised([&] { d->check(1, &buff); }), "Не задан clnm : 'sigClass' ( - sigClass)");
}

TEST_F(components_class, parameters_form_json_array) {
  tm_class_ts* c = cls("K");
  par(c, {{"clvl", "1"}, {"clack", "1"}});
  // Numbers too large for their field come out reduced: 258 - 256 = 2 for the level and 65539 -
  // 65536 = 3 for the repeats.
  par(c, {{"clvl", "258"}, {"clack", "0"}, {"clbeep", "alarm.wav"}, {"clbeeprep", "65539"},
          {"clbeeppause", "7"}});
  c->check(1, &buff);
  c->check(2, &buff);
  // The array is built in the order in which the parameters were added. The sound's repeats and
  // pause are written just for the parameter that names a sound.
  EXPECT_EQ(c->record.pars,
            "[{\"vl\":1,\"ack\":1},{\"vl\":2,\"ack\":0,\"beep\":\"alarm.wav\",\"rep\":3,"
            "\"pause\":7}]");
}

// The name contains a quote, braces and a backslash that would end the string and begin a second
// object if written as they are. With the quotes and the backslash escaped, the array keeps its
// single object. Attributes left out are written as 0.
TEST_F(components_class, sound_name_is_escaped_in_json) {
  tm_class_ts* c = cls("K");
  par(c, {{"clvl", "1"}, {"clbeep", "a\"},{\"vl\":9\\"}});
  c->check(2, &buff);
  EXPECT_EQ(c->record.pars, "[{\"vl\":1,\"ack\":0,\"beep\":\"a\\\"},{\\\"vl\\\":9\\\\\",\"rep\":0,"
                            "\"pause\":0}]");
}

// The repeat is not next to its first use, so comparing neighbours would miss it. The levels are
// compared after the reduction to a byte, and the message names the reduced value 3.
TEST_F(components_class, repeated_level_fails_in_phase2) {
  tm_class_ts* c = cls("K");
  par(c, {{"clvl", "3"}});
  par(c, {{"clvl", "1"}});
  par(c, {{"clvl", "259"}});  // 259 modulo 256 is 3
  c->check(1, &buff);
  EXPECT_EQ(raised([&] { c->check(2, &buff); }),
            "3 override. 'clvl' must be unique. : 'sigClass' (K - sigClass)");
}

TEST_F(components_class, different_levels_pass) {
  tm_class_ts* c = cls("K");
  par(c, {{"clvl", "1"}});
  par(c, {{"clvl", "2"}});
  c->check(1, &buff);
  EXPECT_EQ(raised([&] { c->check(2, &buff); }), "");
}

// The two failures have different texts: under a folder the parent has the wrong type, and without
// a parent there is nothing to compare. Phase 1 reports both, before a class would collect its
// parameters.
TEST_F(components_class, parameter_outside_class_fails_in_phase1) {
  tm_folder* f = new tm_folder(nullptr);
  buff.add_component(f);
  tm_class_par* p = par(f, {{"clvl", "1"}});
  EXPECT_EQ(raised([&] { p->check(1, &buff); }),
            "Parent must be 'sigClass' : 'sigClPar' (folder / sigClPar)");
  tm_class_par* q = par(nullptr, {{"clvl", "1"}});
  EXPECT_EQ(raised([&] { q->check(1, &buff); }), "Нет родителя : 'sigClPar' (sigClPar)");
}
