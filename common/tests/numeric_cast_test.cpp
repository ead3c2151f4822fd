/*
 * Pins both conversions from double at the edges of the integer types, where checked_cast yields a
 * result that tests false and saturating_cast yields the nearest bound.
 */
#include "common/numeric_cast.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace quellon;

TEST(NumericCast, CheckedRefusesWhatDoesNotFit) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(checked_cast<int>(3.9), 3);
  EXPECT_EQ(checked_cast<int>(-3.9), -3);
  EXPECT_FALSE(checked_cast<int>(nan));
  EXPECT_FALSE(checked_cast<int>(inf));
  EXPECT_FALSE(checked_cast<std::uint32_t>(-1.0));
  EXPECT_EQ(checked_cast<std::uint32_t>(-0.5), 0u);  // truncates to zero first
  EXPECT_EQ(checked_cast<std::uint32_t>(4294967295.0), 4294967295u);
  EXPECT_FALSE(checked_cast<std::uint32_t>(4294967296.0));
  // This is 2^63, one more than INT64_MAX. INT64_MAX has no exact double and rounds up to this
  // very value, so a plain "x <= max" comparison would let it through; -2^63 is exact and fits.
  EXPECT_FALSE(checked_cast<std::int64_t>(9223372036854775808.0));
  EXPECT_EQ(checked_cast<std::int64_t>(-9223372036854775808.0), INT64_MIN);
  EXPECT_FALSE(checked_cast<std::uint64_t>(18446744073709551616.0));
}

TEST(NumericCast, SaturatingClampsLikeACheckedCast) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // NaN lies on neither side of the range, so it becomes zero and not a bound.
  EXPECT_EQ(saturating_cast<int>(nan), 0);
  EXPECT_EQ(saturating_cast<int>(inf), INT32_MAX);
  EXPECT_EQ(saturating_cast<int>(-inf), INT32_MIN);
  EXPECT_EQ(saturating_cast<std::uint8_t>(300.0), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(-7.0), 0);
  EXPECT_EQ(saturating_cast<std::int64_t>(1e30), INT64_MAX);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.5), 1u);
}
