#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/common/tests/register_fixture.h"
#include "devices/common/tm_aperture.h"

using tm_test::raised;
using tm_test::register_fixture;
using tm_test::test_ti;
using tm_test::test_ti0;

TEST_F(register_fixture, ti_dead_band_is_kept_as_its_absolute_value) {
  struct row {
    const char* iif;
    double expected;
  };
  for (const row r : {row{"-2", 2.0}, row{"2", 2.0}, row{"0", 0.0}, row{"0.25", 0.25}}) {
    test_ti ti(&dev1, {{"isig", "m"}, {"iif", r.iif}});
    EXPECT_EQ(ti.dead_band(), r.expected) << r.iif;
  }
}

TEST_F(register_fixture, ti_binds_isig_as_its_own_signal) {
  tm_sig* m = add("m");
  add("_sys");
  test_ti* ti = make<test_ti>(&dev1, {{"isig", "m"}, {"iif", "1"}});
  ASSERT_EQ(check_all(), "");
  EXPECT_EQ(ti->sig(), m);
  EXPECT_EQ(m->current.status & tm_status::_aUSE, tm_status::_aUSE);
  // A second writer of the same signal, a system signal, and "sig" standing in for "isig".
  test_ti0 second(&dev1, {{"nm", "b"}, {"isig", "m"}});
  EXPECT_EQ(raised([&] { second.check(1, &buff); }),
            "Сигнал m уже занят\r\n : 'ТИ' (Д1 / b)\r\n : 'ТИ' (Д1 / ТИ)");
  test_ti0 sys(&dev1, {{"isig", "_sys"}});
  EXPECT_EQ(raised([&] { sys.check(1, &buff); }), "Системный сигнал _sys : 'ТИ' (Д1 / ТИ)");
  test_ti0 fallback(&dev1, {{"sig", "m"}});
  EXPECT_EQ(fallback.sig_name(), "");
  EXPECT_EQ(raised([&] { fallback.check(1, &buff); }), "Не задан сигнал isig : 'ТИ' (Д1 / ТИ)");
}

// Dead-band helpers of device registers and protocol objects.
TEST(aperture, within_table) {
  struct row {
    double aperture, reference, new_value;
    bool within;
  };
  const std::vector<row> rows = {
      {0.0, 1.0, 1.0, false},  // no dead band: every change is reported
      {0.0, 1.0, 1.5, false},
      {0.5, 10.0, 10.4, true},
      {0.5, 10.0, 10.5, false},  // the threshold must exceed the change
      {0.5, 10.0, 9.6, true},
      {-1.0, 100.0, 100.5, true},  // 1 % of the value reported last: threshold 1.0
      {-1.0, 100.0, 101.1, false},
      {-10.0, 100.0, 90.5, true},   // 10 % of 100, not of 90.5 (9.05 would let it through)
      {-1.0, 100.0, 98.95, false},
      // 1 % of a negative reported value is a negative threshold: the change is reported
      // however small it is, an unchanged value included.
      {-1.0, -100.0, -100.5, false},
      {-1.0, -100.0, -100.0, false},
      {-50.0, -1.0, -1.2, false},
      // Only the reported value's sign counts: 200 % of 0.5 is 1.0, above the change of 0.9.
      {-200.0, 0.5, -0.4, true},
      {-200.0, -0.5, 1.0, false},
      {-1.0, 0.0, 0.001, false},  // 1 % of 0 is no band at all
      {-1.0, 0.0, 0.0, false},    // threshold 0 never exceeds a change of 0
  };
  for (const auto& r : rows) {
    tm_aperture a;
    aperture_init(a, 3, nullptr, r.aperture);
    EXPECT_EQ(aperture_within(a, r.reference, r.new_value), r.within)
        << r.aperture << " " << r.reference << " " << r.new_value;
  }
}

TEST(aperture, init_and_relative_form) {
  tm_sig s;
  tm_aperture a;
  a.ident = "x";
  a.flags = 5;
  aperture_init(a, 7, &s, -1.0);
  EXPECT_EQ(a.aperture, -0.01);
  EXPECT_EQ(a.kind, 7);
  EXPECT_EQ(a.sig, &s);
  EXPECT_EQ(a.ident, "");
  EXPECT_EQ(a.flags, 5);  // the owner's fields stay
  aperture_init(a, 1, nullptr, 2.5);
  EXPECT_EQ(a.aperture, 2.5);
  EXPECT_EQ(aperture_to_relative(5.0), -0.05);
  EXPECT_EQ(aperture_to_relative(-5.0), -0.05);
  EXPECT_EQ(aperture_to_relative(0.0), 0.0);
}
