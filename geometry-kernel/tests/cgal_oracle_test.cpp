// CGAL's exact predicates and kernels as independent truth for the exact layer. All
// CGAL use of the tests sits in this file, which keeps its compile time in one place.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "geometry-kernel/exact/adaptive.hpp"

namespace {

using Epick = CGAL::Exact_predicates_inexact_constructions_kernel;
using P = std::array<double, 3>;

int sgn(double v) { return (v > 0) - (v < 0); }
int sgn(CGAL::Sign s) { return static_cast<int>(s); }

struct Gen {
  std::mt19937_64 rng{77};
  double uni(double lo = -1, double hi = 1) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
  double wiggle(double x) {
    int steps = static_cast<int>(rng() % 5) - 2;
    for (; steps > 0; --steps) x = std::nextafter(x, 2.0);
    for (; steps < 0; ++steps) x = std::nextafter(x, -2.0);
    return x;
  }
  P point() { return {uni(), uni(), uni()}; }
};

Epick::Point_2 p2(const P& p) { return {p[0], p[1]}; }
Epick::Point_3 p3(const P& p) { return {p[0], p[1], p[2]}; }

}  // namespace

// CGAL orients 3-D with the opposite sign convention (positive when d lies on the side
// from which a, b, c turn counter-clockwise), and its oriented-sphere test follows it.
TEST(CgalOracle, AdaptivePredicates) {
  Gen g;
  int degenerate_zero = 0;
  for (int i = 0; i < 20000; ++i) {
    bool near = i % 2 == 1;
    // orient2d: random, or the grid of points a few ulps apart against (12,12)-(24,24).
    P a = g.point(), b = g.point(), c = g.point();
    if (near) a = {0.5 + (i % 97) * 0x1p-53, 0.5 + (i % 89) * 0x1p-53, 0}, b = {12, 12, 0}, c = {24, 24, 0};
    int want2 = sgn(CGAL::orientation(p2(a), p2(b), p2(c)));
    ASSERT_EQ(sgn(tessark::adaptive::orient2d(a.data(), b.data(), c.data())), want2) << i;
    degenerate_zero += near && want2 == 0;

    // orient3d: random, or a fourth point a few ulps off the plane of three.
    P d = g.point();
    if (near) {
      double u = g.uni(0, 1), w = g.uni(0, 1);
      for (int k = 0; k < 3; ++k) d[k] = g.wiggle(a[k] + u * (b[k] - a[k]) + w * (c[k] - a[k]));
    }
    ASSERT_EQ(sgn(tessark::adaptive::orient3d(a.data(), b.data(), c.data(), d.data())),
              -sgn(CGAL::orientation(p3(a), p3(b), p3(c), p3(d))))
        << i;

    // incircle: random, or four points on a circle with the last a few ulps off.
    P q[5];
    for (P& v : q) v = g.point();
    if (near) {
      for (int k = 0; k < 4; ++k) {
        double t = g.uni(0, 6.283185307179586);
        q[k] = {std::cos(t), std::sin(t), 0};
      }
      q[3][0] = g.wiggle(q[3][0]);
    }
    ASSERT_EQ(sgn(tessark::adaptive::incircle(q[0].data(), q[1].data(), q[2].data(), q[3].data())),
              sgn(CGAL::side_of_oriented_circle(p2(q[0]), p2(q[1]), p2(q[2]), p2(q[3]))))
        << i;

    // insphere: random, or five points on a sphere with the last a few ulps off.
    if (near) {
      for (int k = 0; k < 5; ++k) {
        double t = g.uni(0, 6.283185307179586), z = g.uni(-1, 1), r = std::sqrt(1 - z * z);
        q[k] = {r * std::cos(t), r * std::sin(t), z};
      }
      q[4][1] = g.wiggle(q[4][1]);
    }
    ASSERT_EQ(sgn(tessark::adaptive::insphere(q[0].data(), q[1].data(), q[2].data(), q[3].data(), q[4].data())),
              -sgn(CGAL::side_of_oriented_sphere(p3(q[0]), p3(q[1]), p3(q[2]), p3(q[3]), p3(q[4]))))
        << i;
  }
  EXPECT_GT(degenerate_zero, 0);
}
