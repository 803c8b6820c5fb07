// The dead-band record of device registers and protocol objects.
#include <gtest/gtest.h>

#include <vector>

#include "devices/common/tm_aperture.h"

namespace {

// Dead-band helpers of device registers and protocol objects.
TEST(aperture, dead_band_table) {
  struct row {
    double aperture, reference, new_value;
    bool within;
  };
  const std::vector<row> rows = {
      {0.0, 1.0, 1.0, false},        // no dead band: every change reported
      {0.5, 10.0, 10.4, true},
      {0.5, 10.0, 10.5, false},
      {-1.0, 100.0, 100.5, true},    // 1 %: threshold 1.005
      {-1.0, 100.0, 101.1, false},
      // The relative band is measured from the value reported last, not from the new one:
      // 10 % of 50 keeps 54 back and lets 56 through; 10 % of 100 keeps 90.5 back (10 % of
      // 90.5 would not).
      {-10.0, 50.0, 54.0, true},
      {-10.0, 50.0, 56.0, false},
      {-10.0, 100.0, 90.5, true},
      // A negative reported value makes the relative threshold negative: every change is
      // reported.
      {-1.0, -100.0, -100.5, false},
      {-1.0, -100.0, -100.0, false},
  };
  for (const auto& r : rows) {
    tm_aperture a;
    aperture_init(a, 3, nullptr, r.aperture);
    EXPECT_EQ(aperture_within(a, r.reference, r.new_value), r.within)
        << r.aperture << " " << r.reference << " " << r.new_value;
  }
  tm_aperture a;
  a.ident = "x";
  aperture_init(a, 7, nullptr, -1.0);
  EXPECT_EQ(a.aperture, -0.01);
  EXPECT_EQ(a.kind, 7);
  EXPECT_EQ(a.ident, "");
  EXPECT_EQ(aperture_to_relative(5.0), -0.05);
  EXPECT_EQ(aperture_to_relative(-5.0), -0.05);
}

}  // namespace
