// Tests of the JSON pull reader: the walks its users make, escapes, cut names and values, the
// error texts with their positions, and brackets inside quoted texts.
#include "foundation/xq_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace xqKIT;

namespace {

// Runs the steps and returns the message thrown, or "no error".
std::string thrown(xq_json_read& r, const std::function<void(xq_json_read&)>& steps) {
  // The reader is passed by reference, so after the catch a caller can still ask it where the
  // failure happened. An exception of another type passes through and fails the test.
  try {
    steps(r);
  } catch (const xq_exception_json& e) {
    return e.message();
  }
  return "no error";
}

}  // namespace

TEST(json_read, object_with_one_bare_member_walks_to_its_end) {
  // The two numbers are the byte limits for a name and for a value, in that order.
  xq_json_read r("{\"a\": 12}", 16, 16);
  r.obj_begin();
  EXPECT_TRUE(r.has_next());
  EXPECT_EQ(r.next_kind(), xq_json_read::kind_value);
  r.next_param();
  EXPECT_TRUE(r.param_is("a"));
  EXPECT_STREQ(r.next_value(), "12");
  EXPECT_FALSE(r.value_quoted());
  // Reading the bare 12 has to stop in front of the brace that ends it. If the brace were consumed
  // with the number, obj_end() would have nothing left to close and would throw.
  EXPECT_FALSE(r.has_next());
  EXPECT_EQ(r.next_kind(), xq_json_read::kind_object_end);
  EXPECT_NO_THROW(r.obj_end());
  EXPECT_EQ(r.pos(), 9);
  EXPECT_FALSE(r.has_next());
  EXPECT_EQ(r.next_kind(), xq_json_read::kind_none);
}

TEST(json_read, array_items_are_read_with_read_value) {
  xq_json_read r(" [1, \"two\",\n-3 ] ", 8, 8);
  r.array_begin();
  std::string seen;
  // The guard ends the loop after ten rounds, so a has_next() that stays true shows up as a wrong
  // text and not as a hang.
  for (int guard = 0; guard < 10 && r.has_next(); ++guard) {
    seen += r.read_value();
    seen += r.value_quoted() ? "q;" : ";";
  }
  EXPECT_EQ(seen, "1;twoq;-3;");
  EXPECT_EQ(r.next_kind(), xq_json_read::kind_array_end);
  r.array_end();
  EXPECT_EQ(r.array_depth(), 1);  // depths only count levels entered
}

TEST(json_read, has_next_classifies_without_moving) {
  struct row {
    const char* text;
    bool expected;
    int kind;
  };
  const row rows[] = {
      {"  \"x\"", true, xq_json_read::kind_value},
      {", 5", true, xq_json_read::kind_value},
      {" -5", true, xq_json_read::kind_value},  // found at its first digit
      {" {", true, xq_json_read::kind_object},
      {"\n[", true, xq_json_read::kind_array},
      {" }", false, xq_json_read::kind_object_end},
      {" ]", false, xq_json_read::kind_array_end},
      {"  ", false, xq_json_read::kind_none},
      {"true, null]", false, xq_json_read::kind_array_end},  // bare words are passed over
  };
  // No row enters a level first, so the answer depends on the text ahead alone. A comma in front
  // is passed over, and pos() stays 0 even where the search ran across blanks or words.
  for (const row& r : rows) {
    xq_json_read reader(r.text, 4, 4);
    EXPECT_EQ(reader.has_next(), r.expected) << r.text;
    EXPECT_EQ(reader.next_kind(), r.kind) << r.text;
    EXPECT_EQ(reader.pos(), 0) << r.text;
  }
}

TEST(json_read, escapes_decode_to_their_bytes) {
  struct row {
    const char* quoted;  // the JSON text of one quoted value
    const char* expected;
  };
  const row rows[] = {
      {R"("\u0430")", "\xD0\xB0"},
      {R"("\u0041BC")", "ABC"},  // all four digits consumed, nothing more
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d")", "\xED\xA0\xBD"},  // each escape stands for itself
      {R"("a\/b")", "a/b"},
      {R"("\"\\\b\f\n\r\t")", "\"\\\b\f\n\r\t"},
      {R"("x]}")", "x]}"},
  };
  for (const row& r : rows) {
    xq_json_read reader(r.quoted, 16, 16);
    EXPECT_STREQ(reader.read_value(), r.expected) << r.quoted;
    EXPECT_TRUE(reader.value_quoted());
  }
}

TEST(json_read, bad_escapes_fail) {
  const char* texts[] = {
      R"("\u0000")",  // an escaped NUL would cut the text short
      R"("ab\x")",
      R"("\u00G1")",
      R"("\'")",
  };
  for (const char* text : texts) {
    xq_json_read reader(text, 16, 16);
    EXPECT_EQ(thrown(reader, [](xq_json_read& r) { r.read_value(); }), "escape err \\") << text;
  }
  // Names refuse an escaped NUL as values do, and the error already comes from next_param().
  xq_json_read name("{\"a\\u0000b\":1}", 16, 16);
  EXPECT_EQ(thrown(name, [](xq_json_read& r) {
              r.obj_begin();
              r.next_param();
            }),
            "escape err \\");
}

TEST(json_read, long_names_and_values_are_cut_and_reading_goes_on) {
  // Names hold 3 bytes here and values 4. The cut part is still consumed, otherwise has_next()
  // would start in the middle of the long value. In the second name k takes one byte and the first
  // escape two, so the second escape is dropped.
  xq_json_read r(R"({"abcdefgh": "0123456789", "k\u0430\u0430": [7]})", 3, 4);
  r.obj_begin();
  r.next_param();
  EXPECT_STREQ(r.param(), "abc");
  EXPECT_STREQ(r.next_value(), "0123");
  EXPECT_TRUE(r.has_next());
  r.next_param();
  EXPECT_STREQ(r.param(), "k\xD0\xB0");  // an escape's bytes go in as far as they fit
  // array_begin() passes the colon after the name itself, so no next_value() comes before it.
  r.array_begin();
  EXPECT_STREQ(r.read_value(), "7");
  r.array_end();
  EXPECT_FALSE(r.has_next());
  EXPECT_NO_THROW(r.obj_end());
}

TEST(json_read, skip_passes_whole_items_of_every_kind) {
  const char* text = R"({"o": {"b": [1, {"c": "]}\"["}], "d": {}}, "s": "x}", )"
                     R"("t": true, "n": -1.5e3, "last": "ok"})";
  xq_json_read r(text, 16, 16);
  r.obj_begin();
  std::string kept;
  for (int guard = 0; guard < 10 && r.has_next(); ++guard) {
    r.next_param();
    if (r.param_is("last")) {
      kept = r.next_value();
    } else {
      // skip() takes the colon along with the value. Counting brackets without tracking quotes
      // would go wrong on the text of "c", and the loop would then miss "last".
      r.skip();
    }
  }
  EXPECT_EQ(kept, "ok");
  EXPECT_NO_THROW(r.obj_end());
  EXPECT_EQ(r.pos(), static_cast<int>(std::string(text).size()));
}

TEST(json_read, closing_a_level_ignores_brackets_inside_quoted_texts) {
  xq_json_read r(R"({"list": ["a]b", "c\"]"], "n": 7})", 16, 16);
  r.obj_begin();
  r.next_param();
  r.array_begin();
  // No item has been read, so array_end() has to pass both texts itself. Stopping at the bracket
  // in "a]b" would leave the reader inside the array.
  r.array_end();
  EXPECT_TRUE(r.has_next());
  r.next_param();
  EXPECT_TRUE(r.param_is("n"));
  EXPECT_STREQ(r.next_value(), "7");

  xq_json_read o(R"({"a": "}{", "b": {"c": "}"}} tail)", 16, 16);
  o.obj_begin();
  o.obj_end();
  EXPECT_EQ(std::string(o.text() + o.pos()), " tail");
}

TEST(json_read, malformed_texts_throw_the_text_of_the_operation) {
  struct row {
    const char* text;
    std::function<void(xq_json_read&)> steps;
    const char* message;
  };
  auto enter = [](xq_json_read& r) {
    r.obj_begin();
    r.next_param();
  };
  // A bare value needs a character behind it to end it, so 12 at the end of the text is an error.
  // Names are stricter than values: a space, a colon or an escaped tab is refused. A backslash as
  // the last byte counts as the end of the text, not as a bad escape.
  const row rows[] = {
      {"[1]", [](xq_json_read& r) { r.obj_begin(); }, "obj_begin: '{' not found"},
      {"{}", [](xq_json_read& r) { r.array_begin(); }, "array_begin: '[' not found"},
      {"{}", [](xq_json_read& r) { r.obj_end(); }, "obj_end: '}' not found"},
      {"[]", [](xq_json_read& r) { r.array_end(); }, "array_end: ']' not found"},
      {"{\"a\": \"}", [](xq_json_read& r) { r.obj_begin(); r.obj_end(); },
       "obj_end: '}' not found"},
      {"[1, 2", [](xq_json_read& r) { r.array_begin(); r.array_end(); },
       "array_end: ']' not found"},
      {"{ 12 }", enter, "next_param: '\"' not found"},
      {"{", enter, "next_param: '\"' not found"},
      {"{\"a b\": 1}", enter, "next_param: unexpected char"},
      {"{\"a:b\": 1}", enter, "next_param: unexpected char"},
      {"{\"a\\tb\": 1}", enter, "next_param: unexpected char"},
      {"{\"abc", enter, "next_param: unexpected end json"},
      {"{\"a\\", enter, "next_param: unexpected end json"},
      {"{\"a\" 1}", [&](xq_json_read& r) { enter(r); r.next_value(); },
       "next_value: ':' not found"},
      {"{\"a\": \"xy", [&](xq_json_read& r) { enter(r); r.next_value(); },
       "next_value: unexpected end json"},
      {"{\"a\": 12", [&](xq_json_read& r) { enter(r); r.next_value(); },
       "next_value: unexpected end json"},
      {"{\"a\":", [&](xq_json_read& r) { enter(r); r.next_value(); },
       "next_value: unexpected end json"},
      {"{\"a\" x}", [&](xq_json_read& r) { enter(r); r.skip(); }, "skip: unexpected char"},
      {"{\"a\" ", [&](xq_json_read& r) { enter(r); r.skip(); }, "skip: unexpected end json"},
      {"{\"a\": [1, {2", [&](xq_json_read& r) { enter(r); r.skip(); },
       "skip: unexpected end json"},
  };
  for (const row& r : rows) {
    xq_json_read reader(r.text, 8, 8);
    EXPECT_EQ(thrown(reader, r.steps), r.message) << r.text;
  }
}

TEST(json_read, error_position_names_row_and_column) {
  // The failing read stops at the x, the eleventh character of the second line (offset 18).
  const std::string lf = "{\"a\":1,\n" + std::string(10, ' ') + "x}";
  xq_json_read r(lf.c_str(), 8, 8);
  r.obj_begin();
  r.next_param();
  r.next_value();
  EXPECT_EQ(thrown(r, [](xq_json_read& x) { x.next_param(); }), "next_param: '\"' not found");
  EXPECT_EQ(r.err_row(), 2);
  EXPECT_EQ(r.err_col(), 11);
  std::string text = "E: ";
  // The offset counts from zero, row and column from one. Both calls append to the given string,
  // and err_pos() adds the "json: " in front.
  r.err_pos(text);
  EXPECT_EQ(text, "E: json: pos 18, row 2, col 11. ");
  std::string plain;
  json_error_position(r, plain);
  EXPECT_EQ(plain, "pos 18, row 2, col 11. ");

  // The carriage return moves the offset from 18 to 19 but belongs to the first line, so row and
  // column stay the same.
  const std::string crlf = "{\"a\":1,\r\n" + std::string(10, ' ') + "x}";
  r.open(crlf.c_str());
  r.obj_begin();
  r.next_param();
  r.next_value();
  thrown(r, [](xq_json_read& x) { x.next_param(); });
  std::string text2;
  r.err_pos(text2);
  EXPECT_EQ(text2, "json: pos 19, row 2, col 11. ");
}

TEST(json_read, error_position_of_a_failing_skip_is_where_it_stopped) {
  // The text is 12 bytes long and the skip runs to its end. The second line starts at offset 10,
  // so the column is 12 - 10 + 1 = 3.
  xq_json_read r("{\"a\": [1,\n 2", 8, 8);
  r.obj_begin();
  r.next_param();
  thrown(r, [](xq_json_read& x) { x.skip(); });
  std::string text;
  json_error_position(r, text);
  EXPECT_EQ(text, "pos 12, row 2, col 3. ");
}

TEST(json_read, open_starts_a_new_text_from_its_beginning) {
  xq_json_read r("{\"x\": \"1\"}", 8, 8);
  r.obj_begin();
  r.next_param();
  EXPECT_STREQ(r.next_value(), "1");
  EXPECT_TRUE(r.value_quoted());
  EXPECT_TRUE(r.value_is("1"));
  EXPECT_FALSE(r.value_is(nullptr));
  // The old object is still entered at this point. open() sets position and depth back to 0, so
  // nothing of the earlier walk carries over.
  r.open("[\"y\"]");
  EXPECT_EQ(r.pos(), 0);
  EXPECT_EQ(r.obj_depth(), 0);
  EXPECT_EQ(thrown(r, [](xq_json_read& x) { x.obj_end(); }), "obj_end: '}' not found");
  // reset() goes back to the start of the same text after the failed obj_end(), so array_begin()
  // finds its bracket.
  r.reset();
  r.array_begin();
  EXPECT_STREQ(r.read_value(), "y");
  // A null text behaves like an empty one.
  xq_json_read none(nullptr, 8, 8);
  EXPECT_FALSE(none.has_next());
  EXPECT_EQ(thrown(none, [](xq_json_read& x) { x.obj_begin(); }), "obj_begin: '{' not found");
}
