/*
 * Checks that Result carries a value or an error through the propagation macro, hands out
 * move-only values, and throws InternalError when the wrong side is read.
 */
#include "common/result.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace quellon;

namespace {
Result<int> parse_positive(int v) {
  if (v <= 0) return fail(Error::value("not positive"));
  return v;
}
Status chain(int v) {
  // The macro returns a Failure, not the Result<int>, which is why an error can cross into a
  // Status.
  QUELLON_TRY_STATUS(parse_positive(v));
  return {};
}
}  // namespace

TEST(Result, CarriesValueOrErrorWithContext) {
  auto ok = parse_positive(3);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::Value);
  EXPECT_EQ(bad.error().with_context("loft: ").message, "loft: not positive");
  EXPECT_TRUE(chain(2).ok());
  EXPECT_EQ(chain(0).error().message, "not positive");
  EXPECT_EQ(Error::os(2, "x").os_errno, 2);
}

TEST(Result, MoveOnlyValuesAndMisuseIsInternalError) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(5));
  // std::move selects the rvalue overload of value(); the lvalue one returns a reference, from
  // which a unique_ptr cannot be copied.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
  Result<int> e = fail(Error::runtime("boom"));
  EXPECT_THROW((void)e.value(), InternalError);
  Result<int> v = 1;
  EXPECT_THROW((void)v.error(), InternalError);
}
