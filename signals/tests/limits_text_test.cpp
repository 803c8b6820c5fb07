// The limits of measurement signals as key=value text.
#include <gtest/gtest.h>

#include "testkit/signal_doubles.h"
#include "signals/tm_buff.h"

namespace {

class limits_fixture : public ::testing::Test {
protected:
  limits_fixture() : buff(nullptr, false, false) {
    make_source(s, "S", {100.0, 95.0, 80.0, 20.0, 10.0, 0.0});
    make_source(t, "T", {60.0, 40.0, 30.0, 5.0, 2.0, 1.0});
    plain.ident = "P";
    buff.add_signal(&plain);
  }

  void make_source(tm_sig& sig, const char* id, std::initializer_list<double> lims) {
    sig.ident = id;
    sig.sigtp = 2;
    sig.sigpr = 1;
    sig.set_limits(new tm_sig_limits());
    int i = 0;
    for (double v : lims) sig.limits()->lim[i++] = v;
    buff.add_signal(&sig);
    for (int level = 0; level < 6; ++level) {
      auto* v = new tm_auto_sig_range(std::string(limit_value_suffix(level)) + id, "", &sig, level);
      buff.limit_value_sigs().push_back(v);
      buff.add_signal(v);
    }
  }

  tm_upd_list queued() {
    tm_upd_list work;
    buff.take_input(work);
    return work;
  }

  tm_buff buff;
  tm_sig s, t, plain;
};

TEST_F(limits_fixture, set_queues_only_the_limits_that_changed) {
  EXPECT_TRUE(buff.set_limits_text("_AMv_S=95\r\n_WMv_S=90\r\n"));
  const tm_upd_list work = queued();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work.front().sig->ident, "_WMv_S");
  EXPECT_EQ(work.front().val.value, 90.0);
  EXPECT_EQ(work.front().val.status, 0u);
  // The table itself changes only through the calculation cycle.
  EXPECT_EQ(s.limits()->lim[2], 80.0);
}

// The fault this guards against: only the first named signal was looked up, and the limits of
// a second signal were compared with the first signal's table, so T's change went unnoticed.
TEST_F(limits_fixture, every_named_signal_is_judged_against_its_own_table) {
  EXPECT_TRUE(buff.set_limits_text("_AMv_S=95\n_AMv_T=95\n"));
  const tm_upd_list work = queued();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work.front().sig->ident, "_AMv_T");
  EXPECT_EQ(work.front().val.value, 95.0);
}

TEST_F(limits_fixture, a_named_signal_without_limits_refuses_the_whole_text) {
  EXPECT_FALSE(buff.set_limits_text("_AMv_S=1\n_AMv_P=2\n"));
  EXPECT_FALSE(buff.set_limits_text("_AMv_S=1\n_AMv_nothing=2\n"));
  EXPECT_TRUE(queued().empty());
}

TEST_F(limits_fixture, malformed_texts_answer_false) {
  EXPECT_FALSE(buff.set_limits_text(""));
  EXPECT_FALSE(buff.set_limits_text("ab=1"));
  EXPECT_FALSE(buff.set_limits_text("_x=1"));
  EXPECT_TRUE(queued().empty());
}

TEST_F(limits_fixture, get_formats_each_level_with_the_signal_precision) {
  s.limits()->lim[1] = 95.25;
  s.limits()->lim[3] = 20.04;
  s.limits()->lim[5] = -0.5;
  std::string out = "x";
  buff.get_limits_text("S", out);
  EXPECT_EQ(out,
            "x_maxv_S=100\r\n_AMv_S=95.3\r\n_WMv_S=80\r\n_wmv_S=20\r\n_amv_S=10\r\n"
            "_minv_S=-0.5\r\n");
  s.sigpr = 0;
  out.clear();
  buff.get_limits_text("S", out);
  EXPECT_EQ(out.substr(0, 24), "_maxv_S=100\r\n_AMv_S=95\r\n");
}

// Without decimals a limit beyond the 64-bit range gives the end of the range; converting it
// to an integer as it is would be undefined.
TEST_F(limits_fixture, get_without_decimals_saturates_beyond_the_integer_range) {
  s.sigpr = 0;
  s.limits()->lim[0] = 1e300;
  s.limits()->lim[5] = -1e300;
  std::string out;
  buff.get_limits_text("S", out);
  EXPECT_EQ(out,
            "_maxv_S=9223372036854775807\r\n_AMv_S=95\r\n_WMv_S=80\r\n_wmv_S=20\r\n"
            "_amv_S=10\r\n_minv_S=-9223372036854775808\r\n");
}

TEST_F(limits_fixture, get_of_signal_without_limits_appends_nothing) {
  std::string out;
  buff.get_limits_text("P", out);
  buff.get_limits_text("none", out);
  EXPECT_EQ(out, "");
}

}  // namespace
