/*
 * Checks the text helpers: number formatting, reading attributes into optional strings and C
 * buffers, and the underscore prefix. The attribute checks reuse the same target variables, so
 * they show that an absent attribute clears an earlier value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/tm_helpers.h"
#include "foundation/xq_str.h"

TEST(helpers, format_value_table) {
  struct row {
    int decimals;
    double value;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // With zero or negative decimals the fraction is cut off and huge values stop at the int64_t
  // maximum. Otherwise ties round away from zero, 2.25 to 2.3, and trailing zeros are dropped. NaN
  // and infinity give 0.
  const std::vector<row> rows = {
      {0, 2.7, "2"},
      {-1, -2.7, "-2"},
      {2, 2.5, "2.5"},
      {3, 1.0, "1"},
      {1, 2.25, "2.3"},
      {1, -2.25, "-2.3"},
      {2, nan, "0"},
      {0, inf, "0"},
      {2, 100.0, "100"},
      {0, 1e300, "9223372036854775807"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_value(r.decimals, r.value), r.text) << r.value;
}

TEST(helpers, optional_texts_from_attributes) {
  xqKIT::xq_xml_attrs element;
  element.name = "ref";
  element.attributes["nm"] = "x";
  element.attributes["empty"] = "";
  std::optional<std::string> text;
  read_attr_opt_string(element, text, "nm");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "x");
  // An empty attribute counts as unset, so the "x" read before is cleared.
  read_attr_opt_string(element, text, "empty");
  EXPECT_FALSE(text.has_value());
  text = "y";
  read_attr_opt_string(element, text, "missing");
  EXPECT_FALSE(text.has_value());
  EXPECT_EQ(string_or_empty(text), "");
  EXPECT_EQ(string_or_empty(static_cast<const std::string*>(nullptr)), "");

  char* owned = nullptr;
  read_attr_cbuf(element, "nm", owned);
  ASSERT_NE(owned, nullptr);
  EXPECT_STREQ(owned, "x");
  read_attr_cbuf(element, "missing", owned);
  EXPECT_EQ(owned, nullptr);

  std::string name = "var";
  prefix_underscore(name);
  EXPECT_EQ(name, "_var");
}
