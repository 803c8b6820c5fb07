// The expression layout for the web client: the worked example of the diagram, the texts that
// give no layout, and the quirks the browser's drawing relies on (keywords found inside names,
// contact flags, levels closed up without gaps).
#include <ostream>
#include <string>
#include <vector>

#include "components/signals/tests/sigcheck_fixture.h"
#include "components/signals/tm_expr_layout.h"

using namespace tm_test;

namespace {

using expr_layout = sigcheck_fixture;

TEST_F(expr_layout, worked_example_gives_three_levels) {
  tm_struct* r = sigs();
  sig(r, "a", "1");
  sig(r, "b", "0");
  sig(r, "c", "1");
  sig(r, "d", "a and (b or !c)");
  ASSERT_TRUE(check());
  EXPECT_EQ(expression_layout(buff(), "d"),
            "{\"lvls\":3,\"lns\":[{\"n\":\"a\",\"l\":0,\"v\":0},{\"n\":\"and\",\"l\":0},"
            "{\"n\":\"b\",\"l\":2,\"v\":1},{\"n\":\"or\",\"l\":1},{\"n\":\"c\",\"l\":2,\"v\":0}]}");
}

// The web command "exp" asks the buffer, which answers through the layout function.
TEST_F(expr_layout, buffer_text_query_answers_with_the_layout) {
  tm_struct* r = sigs();
  sig(r, "a", "1");
  sig(r, "d", "a + 1");
  ASSERT_TRUE(check());
  std::string out = "keep";
  EXPECT_TRUE(buff().text_query("d", out));
  EXPECT_EQ(out, expression_layout(buff(), "d"));
  EXPECT_FALSE(out.empty());
  out = "keep";
  EXPECT_FALSE(buff().text_query("unknown", out));
  EXPECT_EQ(out, "keep");
}

TEST_F(expr_layout, no_layout_without_exactly_one_good_expression) {
  tm_struct* r = sigs();
  sig(r, "a", "1");
  sig(r, "none", "");
  sig(r, "two", "a + 1; a * 2");
  tm_ref_sig* bad = sig(r, "bad", "a + 2");
  ASSERT_TRUE(check());
  // A text the parser refuses (set after the check, as nothing else could make one).
  bad->expr_texts()->front() = "a +";
  EXPECT_EQ(expression_layout(buff(), "unknown"), "");
  EXPECT_EQ(expression_layout(buff(), "none"), "");
  EXPECT_EQ(expression_layout(buff(), "two"), "");
  EXPECT_EQ(expression_layout(buff(), "bad"), "");
}

TEST_F(expr_layout, buffer_without_prototype_gives_no_layout) {
  tm_sig s;
  tm_buff other(nullptr, false, false);
  s.ident = "s";
  s.set_expr_texts(new std::vector<std::string>{"1"});
  other.add_signal(&s);
  EXPECT_EQ(expression_layout(other, "s"), "");
}

struct layout_row {
  const char* text;
  std::vector<std::string> used;
  const char* layout;
};

void PrintTo(const layout_row& row, std::ostream* os) { *os << '"' << row.text << '"'; }

class expr_layout_text : public ::testing::TestWithParam<layout_row> {};

TEST_P(expr_layout_text, text_gives_its_layout) {
  EXPECT_EQ(expression_layout_text(GetParam().text, GetParam().used), GetParam().layout);
}

INSTANTIATE_TEST_SUITE_P(rows, expr_layout_text,
    ::testing::Values(
        // No parenthesis and no keyword: one level; the first name stands at the start.
        layout_row{"a + b", {"a", "b"},
                   "{\"lvls\":1,\"lns\":[{\"n\":\"a\",\"l\":0,\"v\":0},{\"n\":\"b\",\"l\":0,"
                   "\"v\":1}]}"},
        // Blanks before a name at the start, and a name after "!" and blanks: flag 0.
        layout_row{"  x and ! \ty", {"x", "y"},
                   "{\"lvls\":1,\"lns\":[{\"n\":\"x\",\"l\":0,\"v\":0},{\"n\":\"and\",\"l\":0},"
                   "{\"n\":\"y\",\"l\":0,\"v\":0}]}"},
        // The letters "or" inside a name make an "or" item of their own.
        layout_row{"door + x", {"door", "x"},
                   "{\"lvls\":2,\"lns\":[{\"n\":\"door\",\"l\":1,\"v\":0},{\"n\":\"or\",\"l\":0},"
                   "{\"n\":\"x\",\"l\":1,\"v\":1}]}"},
        // ... unless a used name starts where they do.
        layout_row{"orx + y", {"orx", "y"},
                   "{\"lvls\":2,\"lns\":[{\"n\":\"orx\",\"l\":0,\"v\":0},{\"n\":\"y\",\"l\":1,"
                   "\"v\":1}]}"},
        // Empty levels in between are closed up.
        layout_row{"a and ((b))", {"a", "b"},
                   "{\"lvls\":2,\"lns\":[{\"n\":\"a\",\"l\":0,\"v\":0},{\"n\":\"and\",\"l\":0},"
                   "{\"n\":\"b\",\"l\":1,\"v\":1}]}"},
        // A name followed by a letter is not that name; the variables come in any order.
        layout_row{"ab", {"ab", "a"},
                   "{\"lvls\":1,\"lns\":[{\"n\":\"ab\",\"l\":0,\"v\":0}]}"},
        // Nothing to draw.
        layout_row{"1 + 2", {}, "{\"lvls\":1,\"lns\":[]}"}));

}  // namespace
