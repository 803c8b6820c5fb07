// The texts of the live data protocol that need no engine: values, status letters, JSON
// strings and the reading of the client's request objects.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <string>
#include <vector>

#include "web/tm_ws_data_text.h"

namespace {

struct value_case {
  double value;
  int type;
  int precision;
  const char* text;
};

TEST(data_text, values_as_replies_write_them) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<value_case> cases = {
      // measurements: half away from zero at the precision, that many decimals
      {1.5, 2, 0, "2"},
      {1.5, 2, 2, "1.50"},
      {-2.5, 2, 0, "-3"},
      {2.5, 1, 0, "3"},
      {0.125, 2, 2, "0.13"},
      {-0.125, 2, 2, "-0.13"},
      {2.4999, 2, 0, "2"},
      {123.456789, 2, 9, "123.456789000"},
      {7.0, 2, 12, "7.000000000"},   // precision above 9 is 9
      {7.6, 2, -3, "8"},             // below 0 is 0
      {-0.4, 2, 0, "0"},             // no minus on a zero
      {1e300, 2, 2, ""},             // checked below: every digit, no overflow
      // anything else: %f less trailing zeros and point
      {2.5, 0, 0, "2.5"},
      {3.0, 0, 0, "3"},
      {1.5, 0, 2, "1.5"},            // precision only counts for measurements
      {-0.25, 3, 0, "-0.25"},
      {0.0000001, 0, 0, "0"},
      {-0.0000001, 0, 0, "0"},
      {100.0, 0, 0, "100"},
      {1234567.125, 0, 0, "1234567.125"},
      // not a number
      {nan, 2, 2, "\"NaN\""},
      {inf, 2, 0, "\"NaN\""},
      {-inf, 0, 0, "\"NaN\""},
      {nan, 0, 0, "\"NaN\""},
  };
  for (const value_case& c : cases) {
    const std::string got = tm_data_value_text(c.value, c.type, c.precision);
    if (c.value == 1e300) {
      EXPECT_EQ(got.size(), 301u + 3u) << got;  // 1 and 300 digits, ".00"
      EXPECT_EQ(got.compare(got.size() - 3, 3, ".00"), 0) << got;
      continue;
    }
    EXPECT_EQ(got, c.text) << c.value << " type " << c.type << " precision " << c.precision;
  }
}

// The formatter that stands in for printf writes what printf writes, for every precision the
// replies use: ties of the exact binary value (to even), values just off a tie, carries into
// the whole part, negative values and zeros, tiny and huge magnitudes (the huge ones beyond
// 64 bits go through printf), and a spread of pseudo-random values over many magnitudes.
TEST(data_text, fixed_decimals_as_printf_writes_them) {
  std::vector<double> values = {
      0.0, -0.0, 0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 0.125, 0.375, -0.625, 1.005, 2.675, 1.115,
      0.045, 0.0049999999999, 0.005, 0.0050000000001, 9.9999999995, 9.99999999949, 0.9999995,
      999999.9999995, 0.1, 0.2, 0.3, 1.0 / 3.0, -2.0 / 3.0, 123.456789, -123.456789, 1e-7,
      -1e-7, 4.9e-10, 5e-10, 5.1e-10, 1e-300, -1e-300, 5e-324, 2.2250738585072014e-308,
      1e15, 4503599627370495.5, 4503599627370496.0, 9007199254740993.0, 1e17, 1.8e10,
      1.8446744073709551e10, 1.8446744073709552e10, 1.8446744073709552e19, 9.2233720368547758e18,
      1e19, 1e20, 1e22, -1e22, 1e300, -1.7976931348623157e308, 12345.678905, 0.000000015,
      0.0000000025, 0.0000000035, 42.0, -42.0, 65535.5, 4294967295.5, 4294967296.25,
  };
  // exact ties at every precision: k / 2^n
  for (int n = 1; n <= 12; ++n)
    for (int k = 1; k < 40; k += 3) values.push_back(std::ldexp(static_cast<double>(k), -n));
  // pseudo-random mantissas over 40 decimal magnitudes, both signs (a fixed seed)
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 4000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const double mantissa = static_cast<double>(state >> 11) / 9007199254740992.0;
    const int magnitude = static_cast<int>((state >> 3) % 40) - 20;
    double v = mantissa * std::pow(10.0, magnitude);
    if ((state & 1u) != 0) v = -v;
    values.push_back(v);
    // the nearest doubles around a value on a decimal grid
    const double grid = std::round(v * 1000.0) / 1000.0 + 0.0005;
    values.push_back(grid);
    values.push_back(std::nextafter(grid, 0.0));
    values.push_back(std::nextafter(grid, 1e300));
  }
  int failures = 0;
  for (double v : values) {
    for (int decimals = 0; decimals <= 9; ++decimals) {
      char expected[512];
      std::snprintf(expected, sizeof expected, "%.*f", decimals, v);
      std::string got = "x";  // appends behind what is there
      tm_data_append_fixed(got, v, decimals);
      if (got != std::string("x") + expected && ++failures <= 20)
        ADD_FAILURE() << "%." << decimals << "f of " << std::hexfloat << v << ": " << got.substr(1)
                      << " instead of " << expected;
    }
  }
  EXPECT_EQ(failures, 0);
  // other precisions (printf itself) and values that are not numbers
  const std::vector<std::pair<double, int>> others = {
      {1.25, 12},
      {2.5, -1},
      {std::numeric_limits<double>::infinity(), 2},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::quiet_NaN(), 3},
  };
  for (const auto& c : others) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.*f", c.second, c.first);
    std::string got;
    tm_data_append_fixed(got, c.first, c.second);
    EXPECT_EQ(got, expected) << c.first << " " << c.second;
  }
}

// Appending writes the same texts as the text functions, behind what the output holds.
TEST(data_text, appending_keeps_what_is_there) {
  const std::vector<std::tuple<double, int, int>> cases = {
      {-0.001, 2, 2}, {-0.0000001, 0, 0}, {2.5, 0, 0}, {1.5, 2, 0}, {100.0, 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 2, 2}, {-1234.5678, 1, 3},
  };
  for (const auto& c : cases) {
    std::string out = "[-0.";
    tm_data_append_value(out, std::get<0>(c), std::get<1>(c), std::get<2>(c));
    EXPECT_EQ(out, "[-0." + tm_data_value_text(std::get<0>(c), std::get<1>(c), std::get<2>(c)))
        << std::get<0>(c);
  }
  std::string letters = "\"";
  tm_data_append_status_letters(letters, 0x630);
  EXPECT_EQ(letters, "\"hnbs");
}

TEST(data_text, status_letters_both_ways) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0x0, ""},     {0x1, "v"},   {0x2, "p"},    {0x4, "c"},     {0x8, "d"},
      {0x10, "h"},   {0x20, "n"},  {0x40, "o"},   {0x80, "f"},    {0x100, "r"},
      {0x200, "b"},  {0x400, "s"}, {0x630, "hnbs"}, {0x7FF, "vpcdhnofrbs"},
      {0x881, "vf"},  // bits without a letter (0x800) do not show
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tm_data_status_letters(c.first), c.second) << std::hex << c.first;
    EXPECT_EQ(tm_data_status_bits(c.second), c.first & 0x7FFu) << c.second;
  }
  EXPECT_EQ(tm_data_status_bits("bhx Z?b"), 0x210u);  // unknown characters ignored
}

TEST(data_text, json_strings_escape_every_special_character) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\r\n\t\b\f", "\"\\r\\n\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"кВт", "\"кВт\""},
      {"</script>", "\"</script>\""},
      // bytes outside a valid UTF-8 sequence become the characters of their codes
      {"\xff\xfe", "\"\\u00ff\\u00fe\""},
      {"\x80", "\"\\u0080\""},                            // a stray continuation byte
      {"\xd0", "\"\\u00d0\""},                            // a sequence cut by the end
      {"\xd0x", "\"\\u00d0x\""},                          // cut by an ASCII byte
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                 // an overlong "/"
      {"\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},      // an overlong three-byte form
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},      // a surrogate
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // past U+10FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},         // a valid four-byte sequence stays
      {"\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\"\xed\x9f\xbf\xf4\x8f\xbf\xbf\""},  // the highest valid ones
      {"к\xffВ", "\"к\\u00ffВ\""},
      // plain runs before, between and after the characters that need care
      {"abc\"", "\"abc\\\"\""},
      {"\\abc", "\"\\\\abc\""},
      {"ab\ncd\tef", "\"ab\\ncd\\tef\""},
      {"a\x7f", "\"a\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(tm_data_json_string(c.first), c.second) << c.first;
}

// Whatever bytes a text holds, its JSON string is valid UTF-8 (python decodes it strictly)
// and reads back as the characters of the valid sequences and the codes of the other bytes.
TEST(data_text, json_strings_of_any_bytes_are_utf8) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  all += "\xd0\xba\xe2\x82\xac\xf0\x90\x80\x80";
  const std::string json = tm_data_json_string(all);
  for (size_t i = 0; i < json.size();) {
    const size_t n = tm_data_utf8_length(json, i);
    ASSERT_NE(n, 0u) << "at " << i;
    i += n;
  }
  EXPECT_EQ(tm_data_utf8_length(json, json.size()), 0u);
}

TEST(data_text, value_numbers_of_set_elements) {
  const std::vector<std::tuple<std::string, bool, double>> cases = {
      {"1.5", true, 1.5}, {" -2", true, -2.0}, {"", true, 0.0},     {"abc", true, 0.0},
      {"3x", true, 3.0},  {"1e3", true, 1000}, {"nan", false, 0.0}, {"inf", false, 0.0},
      {"1e999", false, 0.0},
  };
  for (const auto& c : cases) {
    double v = 12345.0;
    EXPECT_EQ(tm_data_value_number(std::get<0>(c), v), std::get<1>(c)) << std::get<0>(c);
    if (std::get<1>(c)) {
      EXPECT_EQ(v, std::get<2>(c)) << std::get<0>(c);
    }
  }
}

// Records what the reader reports, as one line per call.
class recorder : public tm_data_request_handler {
public:
  void on_ok() override { calls.push_back("OK"); }
  void on_cvit(const std::string& ident) override { calls.push_back("cvit " + ident); }
  void on_set_begin() override { calls.push_back("set{"); }
  void on_set_element(const std::string& cmd, const std::string& name, const std::string& value,
                      const std::string& status) override {
    calls.push_back("el " + cmd + "|" + name + "|" + value + "|" + status);
  }
  void on_set_end() override { calls.push_back("set}"); }
  void on_watch(const std::string& name) override { calls.push_back("VR " + name); }
  void on_watch_end() override { calls.push_back("VRs."); }
  std::vector<std::string> calls;
};

struct read_case {
  std::string text;
  std::vector<std::string> calls;
  int objects;
  bool malformed;
  size_t kept_from;  // npos: the whole text was read
};

TEST(data_text, request_objects_reported_in_order) {
  const size_t all = std::string::npos;
  const std::vector<read_case> cases = {
      {"{\"OK\":1}", {"OK"}, 1, false, all},
      {"{\"OK\":{\"deep\":[1,2]}}{\"OK\":\"\"}", {"OK", "OK"}, 2, false, all},
      {"{\"cvit\":[\"A\",\"cvitALL\"]}", {"cvit A", "cvit cvitALL"}, 1, false, all},
      {"{\"cvit\":\"notalist\",\"OK\":1}", {"OK"}, 1, false, all},
      {"{\"test\":[1,{\"x\":2}],\"zz\":{\"OK\":1},\"OK\":0}", {"OK"}, 1, false, all},
      {"{\"set\":{\"cmd\":\"HB\",\"vls\":[[\"M\",\"1.5\",\"\"],[\"N\",2,\"hb\"]]}}",
       {"set{", "el HB|M|1.5|", "el HB|N|2|hb", "set}"}, 1, false, all},
      // missing parts are empty; surplus parts and items of other kinds are passed over
      {"{\"set\":{\"vls\":[[\"M\"],[],[\"N\",\"1\",\"v\",\"extra\",[9]],5,\"x\"]}}",
       {"set{", "el |M||", "el |||", "el |N|1|v", "set}"}, 1, false, all},
      // "cmd" after "vls" does not reach the elements before it
      {"{\"set\":{\"vls\":[[\"M\",\"1\"]],\"cmd\":\"H\"}}", {"set{", "el |M|1|", "set}"}, 1, false, all},
      {"{\"VRs\":[\"A\",\"B\"]}", {"VR A", "VR B", "VRs."}, 1, false, all},
      // braces inside texts do not end an object
      {"{\"cvit\":[\"a}b{\",\"q\\\"}\"]}", {"cvit a}b{", "cvit q\"}"}, 1, false, all},
      // text before and between objects is passed over
      {"  \r\n xx {\"OK\":1} , {\"OK\":1}  ", {"OK", "OK"}, 2, false, all},
      {"", {}, 0, false, all},
      {"no object here ]]", {}, 0, false, all},
  };
  for (const read_case& c : cases) {
    recorder r;
    const tm_data_read_result res = tm_data_read_requests(c.text, r);
    EXPECT_EQ(r.calls, c.calls) << c.text;
    EXPECT_EQ(res.objects, c.objects) << c.text;
    EXPECT_EQ(res.malformed, c.malformed) << c.text;
    EXPECT_EQ(res.kept_from, c.kept_from == all ? c.text.size() : c.kept_from) << c.text;
  }
}

// An object the text ends in is kept from its "{" for the next round; the whole message read
// in two rounds gives what it gives in one.
TEST(data_text, cut_object_is_kept_for_the_next_round) {
  const std::string head = "{\"OK\":1} ";
  const std::string set =
      "{\"set\":{\"cmd\":\"\",\"vls\":[[\"A\",\"1\",\"\"],[\"B\",\"2\",\"\"],[\"C\",\"3\",\"\"]]}}";
  const std::string whole = head + set;
  recorder one;
  tm_data_read_requests(whole, one);
  for (size_t cut = head.size() + 1; cut < whole.size(); ++cut) {
    recorder r;
    const std::string first = whole.substr(0, cut);
    const tm_data_read_result a = tm_data_read_requests(first, r);
    ASSERT_FALSE(a.malformed) << cut;
    ASSERT_EQ(a.objects, 1) << cut;
    ASSERT_EQ(a.kept_from, head.size()) << cut;
    ASSERT_EQ(r.calls, std::vector<std::string>{"OK"}) << cut;  // nothing of the cut object yet
    const std::string next = first.substr(a.kept_from) + whole.substr(cut);
    const tm_data_read_result b = tm_data_read_requests(next, r);
    EXPECT_FALSE(b.malformed);
    EXPECT_EQ(b.objects, 1);
    EXPECT_EQ(b.kept_from, next.size());
    EXPECT_EQ(r.calls, one.calls) << cut;
  }
  // a cut inside a quoted text with an escape at the very end
  recorder r;
  {
    tm_data_scan scan;
    const std::string tail = "{\"cvit\":[\"a}\\";
    EXPECT_EQ(tm_data_read_requests(tail, r, k_data_max_objects, &scan).kept_from, 0u);
    EXPECT_TRUE(scan.quoted);
    // the escaped quote behind the backslash does not end the text, the one after it does
    const tm_data_read_result b =
        tm_data_read_requests(tail + "\"}\"]}{\"OK\":1}", r, k_data_max_objects, &scan);
    EXPECT_EQ(b.objects, 2);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"cvit a}\"}", "OK"}));
    EXPECT_EQ(scan.pos, 0u);
    r.calls.clear();
  }
  const std::string open_text = "{\"cvit\":[\"ab\\";
  EXPECT_EQ(tm_data_read_requests(open_text, r).kept_from, 0u);
}

// Read in rounds that keep the search position of a cut object, a text gives what it gives in
// one read, wherever the rounds are cut (inside quoted texts, after escapes, between braces).
TEST(data_text, kept_search_position_gives_the_same_objects) {
  const std::vector<std::string> texts = {
      "{\"OK\":1}{\"set\":{\"cmd\":\"H\",\"vls\":[[\"A}\",\"1\",\"\"],[\"B{\",\"2\"]]}} {\"OK\":2}",
      "{\"cvit\":[\"q\\\"}\",\"\\\\\",\"{{\"]}{\"VRs\":[\"x\\\\\"]}",
      "{\"test\":{\"a\":{\"b\":[{},{}]}},\"OK\":1}",
  };
  for (const std::string& whole : texts) {
    recorder one;
    const tm_data_read_result all = tm_data_read_requests(whole, one);
    ASSERT_FALSE(all.malformed) << whole;
    for (size_t a = 1; a < whole.size(); ++a) {
      for (size_t b = a; b < whole.size(); b += 3) {
        recorder r;
        tm_data_scan scan;
        std::string kept;
        int objects = 0;
        for (const std::pair<size_t, size_t>& part :
             {std::make_pair(size_t(0), a), std::make_pair(a, b), std::make_pair(b, whole.size())}) {
          if (part.second == part.first) continue;
          kept += whole.substr(part.first, part.second - part.first);
          const tm_data_read_result res = tm_data_read_requests(kept, r, k_data_max_objects, &scan);
          ASSERT_FALSE(res.malformed) << whole << " " << a << " " << b;
          objects += res.objects;
          kept.erase(0, res.kept_from);
          if (kept.empty()) {
            EXPECT_EQ(scan.pos, 0u);
          }
        }
        EXPECT_EQ(r.calls, one.calls) << whole << " " << a << " " << b;
        EXPECT_EQ(objects, all.objects);
        EXPECT_TRUE(kept.empty());
      }
    }
  }
}

// A malformed object stops the read with the reader's message; the objects before it were
// handled, a "set" cut by the error never reaches its end.
TEST(data_text, malformed_object_stops_the_read) {
  const std::vector<std::string> bad = {
      "{\"OK\":1}{\"set\":{\"vls\":[[\"A\",\"1\"]],\"c md\":1}}{\"OK\":1}",
      "{\"OK\":1}{\"set\":{\"vls\":[[\"A\",\"1\"]],\"x\"}}{\"OK\":1}",
      "{\"OK\":1}{\"set\":{\"vls\":[[\"A\",\"\\q\"]]}}{\"OK\":1}",
  };
  for (const std::string& text : bad) {
    recorder r;
    const tm_data_read_result res = tm_data_read_requests(text, r);
    EXPECT_TRUE(res.malformed) << text;
    EXPECT_FALSE(res.error.empty());
    EXPECT_EQ(res.objects, 1) << text;
    EXPECT_EQ(res.kept_from, text.size());
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.front(), "OK");
    for (const std::string& call : r.calls) EXPECT_NE(call, "set}") << text;
    EXPECT_NE(r.calls.back(), "OK") << text;  // the object behind it is dropped
  }
}

TEST(data_text, at_most_fifty_objects_per_read) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "{\"OK\":" + std::to_string(i) + "}";
  recorder r;
  const tm_data_read_result res = tm_data_read_requests(text, r);
  EXPECT_EQ(res.objects, 50);
  EXPECT_EQ(r.calls.size(), 50u);
  EXPECT_EQ(res.kept_from, text.size());
}

// Names and values longer than the reader's buffers are cut, not overrun.
TEST(data_text, long_names_and_values_are_cut) {
  const std::string name(3000, 'n');
  recorder r;
  tm_data_read_requests("{\"VRs\":[\"" + name + "\"]}", r);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_LT(r.calls[0].size(), 3 + 1100u);
  EXPECT_EQ(r.calls[0].compare(0, 4, "VR n"), 0);
}

}  // namespace
