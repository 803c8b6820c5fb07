/*
 * Exercises the parameter, parent and child checks of tm_ref and compares the complete error
 * texts, including the component path appended to them. A fixture builds a three-level tree, and
 * the tests call a check on one of its components inside a lambda. The raised() helper turns the
 * outcome into text, empty when nothing was thrown, while raised_flag() extracts the flag of the
 * exception. The expected wording depends on the server texts in force, and one test replaces them
 * to show the fallback to bare keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testkit/component_kit.h"
#include "testkit/server_texts.h"
#include "core/tm_folder.h"
#include "core/tm_ref.h"
#include "core/tm_registry.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_xml.h"

namespace {


// Smallest concrete component. A given name goes through read() as an attribute of an element, the
// same way a configured name arrives; with a null name read() is not called and the component
// stays unnamed.
class probe : public tm_ref {
public:
  explicit probe(tm_ref* parent, const char* nm = nullptr) : tm_ref(parent) {
    if (nm != nullptr) {
      const std::pair<const char*, const char*> own[] = {{"nm", nm}};
      xqKIT::xq_xml_attrs element = tm_test::ref_element(own);
      read(element);
    }
  }
  const char* type_name() const override { return "probe"; }
};

using tm_test::raised;

// Returns the flag carried by the exception, or -1 when the call returns normally. Exceptions of
// other types pass through and fail the test.
template <class F>
int raised_flag(F&& f) {
  try {
    f();
  } catch (const xq_exception_ref_init& e) {
    return e.flag();
  }
  return -1;
}

}  // namespace

// A tree: "Станция" (probe) / folder / "Датчик" (probe).
struct check_tree : ::testing::Test {
  // Declaration order matters: each component takes the address of the one above it, so parents
  // must be constructed first and are destroyed last.
  probe top{nullptr, "Станция"};
  tm_folder folder{&top};
  probe leaf{&folder, "Датчик"};
  // The unnamed folder appears in the path under its type name, while the probes appear under
  // their "nm".
  const std::string suffix = " : 'Зонд' (Станция / folder / Датчик)";
};

TEST_F(check_tree, par_int_table) {
  struct row {
    int value, min, max;
    const char* expected;  // "" passes
  };
  // Both bounds are inclusive: 65535 passes 1..65535 and 65536 fails. The lowest int is written as
  // -2147483647 - 1 because 2147483648 does not fit an int literal.
  const std::vector<row> rows = {
      {0, 0, 0, ""},
      {-1, 0, 0, "Параметр port (Порт) вне 0..0"},
      {65535, 1, 65535, ""},
      {65536, 1, 65535, "Параметр port (Порт) вне 1..65535"},
      {-2147483647 - 1, -2147483647 - 1, 0, ""},
  };
  for (const auto& r : rows) {
    const std::string text = raised([&] { leaf.check_par_int(r.value, r.min, r.max, "port"); });
    EXPECT_EQ(text, *r.expected ? std::string(r.expected) + suffix : std::string()) << r.value;
  }
  // The optional last argument becomes the flag of the exception.
  EXPECT_EQ(raised_flag([&] { leaf.check_par_int(5, 0, 1, "port", 1); }), 1);
}

TEST_F(check_tree, par_ms_compares_in_ms_and_shows_whole_seconds) {
  struct row {
    uint32_t ms;
    double min_s, max_s;
    const char* expected;
  };
  // Limits are given in seconds but the value in milliseconds, so 60.0 admits 60000 and refuses
  // 60001. The message cuts the limits to whole seconds, which is why both 0.001 and 0.5 are shown
  // as 0.
  const std::vector<row> rows = {
      {1, 0.001, 60.0, ""},
      {0, 0.001, 60.0, "Параметр t (t) вне 0..60"},
      {60000, 0.001, 60.0, ""},
      {60001, 0.5, 60.0, "Параметр t (t) вне 0..60"},
      {2500, 1.5, 2.5, ""},
  };
  for (const auto& r : rows) {
    const std::string text = raised([&] { leaf.check_par_ms(r.ms, r.min_s, r.max_s, "t"); });
    EXPECT_EQ(text, *r.expected ? std::string(r.expected) + suffix : std::string()) << r.ms;
  }
}

TEST_F(check_tree, par_int_set_lists_allowed_values_in_order) {
  EXPECT_EQ(raised([&] { leaf.check_par_int_set(3, {1, 2, 5}, "port"); }),
            "Порт: одно из 1, 2, 5" + suffix);
  EXPECT_EQ(raised([&] { leaf.check_par_int_set(5, {1, 2, 5}, "port"); }), "");
}

TEST_F(check_tree, required_texts_and_conditions) {
  EXPECT_EQ(raised([&] { leaf.check_par_set("", "port"); }), "Не задан Порт" + suffix);
  // A text that passes is handed back to the caller, so the check can be used inside an
  // assignment.
  EXPECT_EQ(leaf.check_par_set("x", "port"), "x");
  EXPECT_EQ(raised([&] { leaf.check_par_if(false, "port"); }), "Не задан Порт" + suffix);
  EXPECT_EQ(raised([&] { leaf.check_par_if(true, "port"); }), "");
  // raise_par_if is the inverse of check_par_if: it raises on true, the other on false, with the
  // same text.
  EXPECT_EQ(raised([&] { leaf.raise_par_if(true, "port"); }), "Не задан Порт" + suffix);
  EXPECT_EQ(raised([&] { leaf.raise_par_if(false, "port"); }), "");
  EXPECT_EQ(raised([&] { leaf.check_par_str_size("abcd", 1, 3, "ip"); }), "ip: длина 1..3" + suffix);
  EXPECT_EQ(raised([&] { leaf.check_par_str_size("abc", 1, 3, "ip"); }), "");
  // A text without the display-name placeholder keeps its text; nothing is appended.
  EXPECT_EQ(raised([&] { leaf.raise_par("refNoNames", "port"); }), "Текст %min_vl%" + suffix);
  // A missing server text names its key and still the component.
  EXPECT_EQ(raised([&] { leaf.raise_par("refNoSuchKey", "port"); }), "<refNoSuchKey>" + suffix);
}

// An installation without server texts (the file the first start writes holds only a comment):
// every check failure still says which check failed and where.
TEST_F(check_tree, checks_without_server_texts_name_their_keys) {
  // Replaces the server texts with a lone comment line for the rest of this scope, so lookups of
  // message keys find nothing.
  const tm_test::scoped_server_texts none("# RU");
  EXPECT_EQ(raised([&] { leaf.check_par_int(65536, 1, 65535, "port"); }),
            "<refCheckParInt>" + suffix);
  EXPECT_EQ(raised([&] { leaf.check_par_ms(0, 0.001, 60.0, "t"); }), "<refCheckParInt>" + suffix);
  EXPECT_EQ(raised([&] { leaf.check_par_int_set(3, {1, 2}, "port"); }),
            "<refCheckParIntSet>" + suffix);
  EXPECT_EQ(raised([&] { leaf.check_par_if(false, "port"); }), "<refCheckParIf>" + suffix);
  EXPECT_EQ(raised([&] { top.require_parent(); }), "<refCheckParent> : 'Зонд' (Станция)");
}

TEST_F(check_tree, parent_and_container_rules) {
  EXPECT_EQ(raised([&] { top.require_parent(); }), "Нет родителя : 'Зонд' (Станция)");
  EXPECT_EQ(raised_flag([&] { top.require_parent(); }), 1);
  EXPECT_EQ(leaf.require_parent(), &folder);
  // The container is the nearest ancestor that is not a folder: the leaf sits in a folder, so its
  // parent is that folder but its container is the top probe.
  EXPECT_EQ(leaf.require_container(), &top);
  // A folder at the top of the tree has no container.
  tm_folder top_folder{nullptr};
  probe in_folder{&top_folder, "В папке"};
  EXPECT_EQ(raised([&] { in_folder.require_container(); }),
            "Нет контейнера : 'Зонд' (folder / В папке)");
  probe inner{&top, "Внутри"};
  tm_folder nested{&inner};
  probe deep{&nested, "Глубоко"};
  // The search skips the nested folder and stops at the first probe, "Внутри", without climbing on
  // to "Станция".
  EXPECT_EQ(deep.require_container(), &inner);
  // This key has no server text here, yet the message goes on after the key with a built-in
  // English sentence that names the required type.
  EXPECT_EQ(raised([&] { deep.check_parent_type(deep.require_container()->as_root(), "INPUT"); }),
            "<refCheckParentTp>: Parent must be 'INPUT' : 'Зонд' (Станция / Внутри / folder / "
            "Глубоко)");
  tm_in input{nullptr};
  probe under_input{&input, "Вход"};
  EXPECT_EQ(raised([&] { under_input.check_parent_type(under_input.require_container()->as_root(),
                                                       "INPUT"); }),
            "");
  // A null parent is accepted and still raises. The type list is put between quotes as given, so a
  // list with its own quotes ends up with doubled ones.
  EXPECT_EQ(raised([&] { leaf.raise_wrong_parent(nullptr, "'A','B'"); }),
            "<refCheckParentTp>: Parent must be ''A','B''" + suffix);
}

TEST_F(check_tree, child_rules_name_the_child_type) {
  // The two child checks read their condition in opposite ways: check_child_type raises on false,
  // when the child is absent, and check_child_one raises on true, when there is a second one. A
  // type without a display name, such as canalX, is shown by its key.
  EXPECT_EQ(raised([&] { leaf.check_child_type(false, "probe"); }),
            "<refCheckChildTp>: must have a child component 'Зонд'" + suffix);
  EXPECT_EQ(raised([&] { leaf.check_child_type(true, "probe"); }), "");
  EXPECT_EQ(raised([&] { leaf.check_child_one(true, "canalX"); }),
            "<refCheckChildOne>: must have only one 'canalX'" + suffix);
  EXPECT_EQ(raised([&] { leaf.check_child_one(false, "canalX"); }), "");
}

TEST_F(check_tree, raising_forms) {
  EXPECT_EQ(raised([&] { leaf.raise_check_one("Зонд"); }), "Только один Зонд" + suffix);
  EXPECT_EQ(raised([&] { leaf.raise_que_already("SSL"); }), "SSL уже есть" + suffix);
  EXPECT_EQ(raised([&] { leaf.raise_que_repeat("5", "port"); }),
            "<queRepeat>: Parameter 'Порт'. Repeat value '5'. Must be unique" + suffix);
  EXPECT_EQ(raised([&] { leaf.raise_error_if_null(nullptr, "нет"); }), "нет" + suffix);
  EXPECT_EQ(raised_flag([&] { leaf.raise_error_if_null(nullptr, "нет"); }), 1);
  EXPECT_EQ(raised([&] { leaf.raise_error_if_null(&top, "нет"); }), "");
  // The prefix form holds the same type and path as the suffix, but places the colon after them so
  // that a message can follow.
  EXPECT_EQ(leaf.error_prefix(1), "'Зонд' (Станция / folder / Датчик) : ");
  // A conflict is raised on the earlier component and names both.
  probe other{&top, "Другой"};
  EXPECT_EQ(raised([&] { leaf.raise_conflict(&other, "Конфликт", 0); }),
            "Конфликт\r\n" + suffix + "\r\n : 'Зонд' (Станция / Другой)");
}

// The name rule: neither ";" nor "#" in "nm".
TEST_F(check_tree, base_check_name_rule) {
  struct row {
    const char* nm;
    bool fails;
  };
  // An empty name passes, since only the two forbidden characters are looked for.
  const std::vector<row> rows = {
      {"a b", false}, {"a;b", true}, {"#", true}, {"", false}, {"Имя-1", false},
  };
  for (const auto& r : rows) {
    probe p{&top, r.nm};
    const std::string text = raised([&] { p.check(1, nullptr); });
    if (!r.fails) {
      EXPECT_EQ(text, "") << r.nm;
      continue;
    }
    EXPECT_EQ(text, std::string("Имя=") + r.nm + ". Недопустимые символы (;#) : 'Зонд' (Станция / " +
                        r.nm + ")")
        << r.nm;
    EXPECT_EQ(raised([&] { p.check(2, nullptr); }), "") << "phase 2 checks nothing";
  }
}

TEST_F(check_tree, inactive_bit_is_inherited) {
  xqKIT::xq_xml_attrs off;
  off.name = "ref";
  // Reading a "ref" element without "a" marks the folder inactive. The leaf below it sees the bit,
  // while the top component above it does not, so inheritance runs downwards only.
  folder.read(off);  // no "a": inactive
  EXPECT_TRUE(leaf.is_flag_inherited(tm_ref::flag_inactive));
  EXPECT_FALSE(top.is_flag_inherited(tm_ref::flag_inactive));
  // The attribute may be written in hexadecimal; a set lowest bit makes the folder active again.
  off.attributes["a"] = "0x1";
  folder.read(off);
  EXPECT_FALSE(leaf.is_flag_inherited(tm_ref::flag_inactive));
  // Other elements than "ref" carry no component attributes.
  xqKIT::xq_xml_attrs other;
  other.name = "icmd";
  // This element has no "a" either, so if it were treated as a "ref" the folder would turn
  // inactive. The leaf staying active shows that it was skipped.
  folder.read(other);
  EXPECT_FALSE(leaf.is_flag_inherited(tm_ref::flag_inactive));
}

TEST_F(check_tree, path_text_of_top_component_is_its_own_name) {
  EXPECT_EQ(top.path_text(), "Станция");
  EXPECT_EQ(leaf.path_text(), "Станция / folder / Датчик");
}
