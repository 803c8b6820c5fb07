// The "w1_slave" reading: the CRC verdict, the number behind it and a last line cut by the
// read limit. The texts are written as the kernel's 1-wire thermometer driver gives them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "devices/local/w1_slave.h"

namespace {

struct w1_case {
  const char* name;
  std::string text;
  bool cut;
  w1_slave_result result;
  int64_t value;  // when result is value
};

const std::string good_head = "72 01 4b 46 7f ff 0e 10 57 : crc=57 YES\n";

TEST(w1_slave, readings) {
  const w1_case cases[] = {
      {"plain", good_head + "72 01 4b 46 7f ff 0e 10 57 t=23125\n", false, w1_slave_result::value,
       23125},
      {"negative", good_head + "5e ff 4b 46 7f ff 02 10 c1 t=-10125\n", false,
       w1_slave_result::value, -10125},
      {"no line feed at the end", good_head + "72 01 4b 46 7f ff 0e 10 57 t=21375", false,
       w1_slave_result::value, 21375},
      {"digits end at the first other byte", good_head + "t=12x34\n", false,
       w1_slave_result::value, 12},
      {"no digits after = gives 0", good_head + "t=abc\n", false, w1_slave_result::value, 0},
      {"= at the very end", good_head + "72 01 4b 46 7f ff 0e 10 57 t=", false,
       w1_slave_result::no_value, 0},
      {"no = behind YES", "72 01 4b 46 7f ff 0e 10 57 : crc=57 YES\n", false,
       w1_slave_result::no_value, 0},
      {"CRC failed", "72 01 4b 46 7f ff 0e 10 57 : crc=a0 NO\n72 01 4b 46 7f ff 0e 10 57 t=23125\n",
       false, w1_slave_result::crc_error, 0},
      {"empty", "", false, w1_slave_result::crc_error, 0},
      {"saturates above", good_head + "t=99999999999999999999999\n", false,
       w1_slave_result::value, std::numeric_limits<int64_t>::max()},
      {"saturates below", good_head + "t=-99999999999999999999999\n", false,
       w1_slave_result::value, std::numeric_limits<int64_t>::min()},
      // The read stopped at its limit inside the number: "t=213" of "t=21375" must not be taken.
      {"cut inside the number", good_head + "72 01 4b 46 7f ff 0e 10 57 t=213", true,
       w1_slave_result::no_value, 0},
      // A cut after a complete last line leaves the number whole.
      {"cut after a line feed", good_head + "72 01 4b 46 7f ff 0e 10 57 t=21375\n", true,
       w1_slave_result::value, 21375},
      {"cut inside the first line", "72 01 4b 46 7f ff 0e 10 57 : crc=57 YE", true,
       w1_slave_result::crc_error, 0},
      // Without any line feed a cut text has no whole line at all.
      {"cut before the first line feed", "72 01 4b 46 7f ff 0e 10 57 : crc=57 YES t=213", true,
       w1_slave_result::no_value, 0},
  };
  for (const w1_case& c : cases) {
    int64_t value = -7;
    EXPECT_EQ(w1_slave_parse(c.text, c.cut, value), c.result) << c.name;
    if (c.result == w1_slave_result::value) {
      EXPECT_EQ(value, c.value) << c.name;
    }
  }
}

}  // namespace
