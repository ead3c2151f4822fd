/*
 * Checks the triangle quadrature rules in two ways: the points and weights themselves, then the
 * polynomials they integrate. Both tests go through one weighted sum over barycentric points.
 * Weights sum to one, so a result is the mean over the triangle, or the integral over one of unit
 * area.
 */
#include "core/quadrature.hpp"

#include <gtest/gtest.h>

#include <cmath>

using quellon::QuadPoint;
using quellon::quadrature::rule;

namespace {

template <class F>
double integrate(const std::vector<QuadPoint>& r, F f) {
  double s = 0.0;
  for (const auto& p : r) s += p.weight * f(p.b1, p.b2, p.b3);
  return s;
}

// Compares bit for bit and in sequence, so the same points in another order count as different.
bool same(const std::vector<QuadPoint>& a, const std::vector<QuadPoint>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].weight != b[i].weight || a[i].b1 != b[i].b1 || a[i].b2 != b[i].b2 || a[i].b3 != b[i].b3) return false;
  }
  return true;
}

}  // namespace

TEST(Quadrature, RulesAndTheirPoints) {
  const auto r5 = rule(5);
  ASSERT_EQ(r5.size(), 7u);
  EXPECT_EQ(r5[0].weight, 0.225);
  EXPECT_EQ(r5[0].b1, 1.0 / 3.0);
  EXPECT_EQ(r5[0].b3, 1.0 / 3.0);
  const auto r4 = rule(4);
  ASSERT_EQ(r4.size(), 6u);
  // Orders other than 4 and 5, below or above, yield the six-point rule.
  for (std::size_t order : {0u, 1u, 6u, 12u}) EXPECT_TRUE(same(rule(order), r4)) << order;
  EXPECT_EQ(r4[1].b1, 0.445948490915965);
  EXPECT_EQ(r4[1].b3, 0.10810301816807);
  EXPECT_EQ(r4[2].b2, 0.10810301816807);
  for (const auto* r : {&r4, &r5}) {
    EXPECT_NEAR(integrate(*r, [](double, double, double) { return 1.0; }), 1.0, 2e-15);
    for (const auto& p : *r) EXPECT_NEAR(p.b1 + p.b2 + p.b3, 1.0, 1e-14);
  }
}

// Moments against the exact 2 a! b! c! / (a + b + c + 2)! of the unit-area triangle.
TEST(Quadrature, PolynomialMoments) {
  auto exact = [](int a, int b, int c) {
    // Since tgamma(n + 1) = n!, a = b = 2, c = 0 gives 2 * 2 * 2 / 6! = 1/90.
    return 2.0 * std::tgamma(a + 1) * std::tgamma(b + 1) * std::tgamma(c + 1) / std::tgamma(a + b + c + 3);
  };
  for (std::size_t order : {4u, 5u}) {
    const auto r = rule(order);
    const int degree = order == 5 ? 5 : 4;
    for (int a = 0; a <= degree; ++a)
      for (int b = 0; a + b <= degree; ++b)
        for (int c = 0; a + b + c <= degree; ++c) {
          const double got = integrate(r, [&](double x, double y, double z) {
            return std::pow(x, a) * std::pow(y, b) * std::pow(z, c);
          });
          EXPECT_NEAR(got, exact(a, b, c), 1e-14) << order << ": " << a << b << c;
        }
  }
  auto b1b1b2b2 = [](double x, double y, double) { return x * x * y * y; };
  auto deg5 = [](double x, double y, double z) { return x * x * y * y * z; };
  EXPECT_NEAR(integrate(rule(4), b1b1b2b2), 1.0 / 90.0, 1e-15);
  EXPECT_NEAR(integrate(rule(5), b1b1b2b2), 1.0 / 90.0, 1e-15);
  EXPECT_NEAR(integrate(rule(5), deg5), 1.0 / 630.0, 1e-15);
  // Degree 5 is beyond the six-point rule: it gives 0.0015371, not 1/630 = 0.0015873, which proves
  // that the two rules really differ.
  EXPECT_NEAR(integrate(rule(4), deg5), 0.0015371, 5e-8);
}
