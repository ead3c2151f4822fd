// Exact points, the filtered predicates and the exact point order on small fixed cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/order.hpp"
#include "geometry-kernel/exact/predicates.hpp"
#include "geometry-kernel/tests/exact_oracle.hpp"

using namespace tessark;
using tessark::testing::q;

namespace {

const Vec3 O{0, 0, 0}, X{1, 0, 0}, Y{0, 1, 0}, Z{0, 0, 1};

// The same point as a centroid of a degenerate triangle: an implicit point.
ExactPoint implicit(const Vec3& p) { return ExactPoint::centroid(ExactPoint(p), ExactPoint(p), ExactPoint(p)); }

// The line through p - (0,0,1) and p + (0,0,1) on the plane z = p.z: exactly p, W = 2.
ExactPoint line_plane_at(const Vec3& p) {
  return ExactPoint::line_plane({p[0], p[1], p[2] - 1}, {p[0], p[1], p[2] + 1}, {0, 0, p[2]}, {1, 0, p[2]},
                                {0, 1, p[2]});
}

// A line parallel to its plane: W = 0.
ExactPoint undefined_point() { return ExactPoint::line_plane({0, 0, 1}, {1, 0, 1}, O, X, Y); }

}  // namespace

TEST(ExactPoint, ConstructionsAndRounding) {
  ExactPoint c = ExactPoint::centroid(ExactPoint(O), ExactPoint(X), ExactPoint(Y));
  EXPECT_EQ(c.to_f64(), (Vec3{0.3333333333333333, 0.3333333333333333, 0.0}));
  EXPECT_EQ(q(c.homogeneous()[3]), 3);

  ExactPoint lp = ExactPoint::line_plane({0, 0, -1}, {0, 0, 1}, O, X, Y);
  EXPECT_EQ(q(lp.homogeneous()[3]), 2);
  EXPECT_EQ(lp.to_f64(), (Vec3{0, 0, 0}));
  EXPECT_TRUE(ExactPoint::exact_eq(lp, ExactPoint(O)));
  EXPECT_TRUE(ExactPoint::exact_eq(lp, ExactPoint(0.0, 0.0, -0.0)));

  ExactPoint neg = ExactPoint::line_plane({1, 2, 5}, {1, 2, -3}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1});
  Homogeneous h = neg.homogeneous();
  EXPECT_EQ(q(h[0]), -8);
  EXPECT_EQ(q(h[1]), -16);
  EXPECT_EQ(q(h[2]), -8);
  EXPECT_EQ(q(h[3]), -8);
  EXPECT_EQ(neg.w_sign(), Sign::Negative);
  EXPECT_EQ(neg.to_f64(), (Vec3{1, 2, 1}));
  EXPECT_TRUE(ExactPoint::exact_eq(neg, ExactPoint(1, 2, 1)));
  EXPECT_FALSE(ExactPoint::exact_eq(neg, ExactPoint(1, 2, std::nextafter(1.0, 2.0))));

  // TriangleParam at its corners; W exactly 1 and narrow coordinate intervals.
  Vec3 a{0.1, 0.2, 0.3}, b{1.7, -0.4, 2.5}, cc{-3.1, 0.9, 0.05};
  EXPECT_TRUE(ExactPoint::exact_eq(ExactPoint::triangle_param(a, b, cc, 0, 0), ExactPoint(a)));
  EXPECT_TRUE(ExactPoint::exact_eq(ExactPoint::triangle_param(a, b, cc, 1, 0), ExactPoint(b)));
  PointBounds tb = ExactPoint::triangle_param(a, b, cc, 0.3, 0.25).bounds();
  EXPECT_EQ(tb.w.lo, 1.0);
  EXPECT_EQ(tb.w.hi, 1.0);
  for (int k = 0; k < 3; ++k) {
    // A few units in the last place of the largest input coordinate.
    double ulp = std::ldexp(1.0, std::ilogb(std::max({std::fabs(a[k]), std::fabs(b[k]), std::fabs(cc[k])})) - 52);
    EXPECT_LT(tb[k].lo, tb[k].hi);
    EXPECT_LT(tb[k].hi - tb[k].lo, 16 * ulp);
  }

  // Explicit bounds are exact; a truly zero implicit coordinate is never [0, 0].
  PointBounds eb = ExactPoint(O).bounds();
  EXPECT_EQ(eb.x.lo, 0.0);
  EXPECT_EQ(eb.x.hi, 0.0);
  PointBounds lb = lp.bounds();
  for (int k = 0; k < 3; ++k) {
    EXPECT_LT(lb[k].lo, 0.0);
    EXPECT_GT(lb[k].hi, 0.0);
  }
  EXPECT_LT(c.bounds().z.lo, 0.0);

  // Projections keep the cyclic successors of the dropped axis.
  auto pj = ExactPoint(1, 2, 3).homogeneous_projected(1);
  EXPECT_EQ(q(pj[0]), 3);
  EXPECT_EQ(q(pj[1]), 1);
  EXPECT_EQ(q(pj[2]), 1);

  // Deep copies: a copied centroid outlives its source.
  ExactPoint copy;
  {
    ExactPoint src = ExactPoint::centroid(lp, neg, implicit(X));
    copy = src;
  }
  EXPECT_TRUE(ExactPoint::structural_eq(copy, ExactPoint::centroid(lp, neg, implicit(X))));
}

TEST(ExactPoint, UndefinedConstructions) {
  ExactPoint parallel = undefined_point();
  ExactPoint collinear_plane = ExactPoint::line_plane({0, 0, -1}, {0, 0, 1}, O, X, {2, 0, 0});
  std::array<std::array<Vec3, 3>, 3> planes{{{O, X, Y}, {Z, {1, 0, 1}, {0, 1, 1}}, {O, X, Z}}};
  ExactPoint parallel_planes = ExactPoint::three_planes(planes);
  for (const ExactPoint* p : {&parallel, &collinear_plane, &parallel_planes}) {
    EXPECT_TRUE(p->homogeneous()[3].is_zero());
    EXPECT_FALSE(p->to_f64().has_value());
    EXPECT_EQ(p->w_sign(), Sign::Zero);
    // Every predicate reports the undefined point, also among collinear or coplanar ones.
    ExactPoint e0(O), e1(X), e2(Y);
    EXPECT_EQ(orient2d_projected(e0, e1, *p, 2), Sign::Undefined);
    EXPECT_EQ(orient2d_projected(e0, ExactPoint(2, 0, 0), *p, 2), Sign::Undefined);
    EXPECT_EQ(orient3d(e0, e1, e2, *p), Sign::Undefined);
    EXPECT_EQ(incircle_xy(e0, e1, e2, *p), Sign::Undefined);
    PreparedPoint pp(*p);
    EXPECT_EQ(orient3d_tri(O, X, Y, pp), Sign::Undefined);
    EXPECT_EQ(dot_sign(e0, e1, e0, *p), Sign::Undefined);
    EXPECT_EQ(compare_points(e0, *p), Ordering::Undefined);
    EXPECT_FALSE(strictly_between(e0, e1, *p).has_value());
    EXPECT_FALSE(collinear(e0, e1, *p).has_value());
  }
  EXPECT_THROW(ExactPoint().homogeneous(), quellon::InternalError);
}

TEST(ExactPredicates, PartCases) {
  struct Case {
    Vec3 a, b, c;
    int axis;
    Sign want;
  };
  const Case orient2d_cases[] = {
      {O, X, Y, 2, Sign::Positive},
      {O, Y, X, 2, Sign::Negative},  // x and y swapped
      {O, X, Y, 0, Sign::Zero},      // the first two project onto one point
      {O, X, {2, 0, 0}, 2, Sign::Zero},
  };
  for (const Case& t : orient2d_cases) {
    EXPECT_EQ(orient2d_projected(ExactPoint(t.a), ExactPoint(t.b), ExactPoint(t.c), t.axis), t.want);
    EXPECT_EQ(orient2d_projected(implicit(t.a), implicit(t.b), implicit(t.c), t.axis), t.want);
    EXPECT_EQ(orient2d_projected(line_plane_at(t.a), ExactPoint(t.b), implicit(t.c), t.axis), t.want);
  }

  struct Case3 {
    Vec3 d;
    Sign want;
  };
  for (const Case3& t : {Case3{{0, 0, -1}, Sign::Positive}, {{0, 0, 1}, Sign::Negative}, {{1, 1, 0}, Sign::Zero}}) {
    EXPECT_EQ(orient3d(ExactPoint(O), ExactPoint(X), ExactPoint(Y), ExactPoint(t.d)), t.want);
    EXPECT_EQ(orient3d(ExactPoint(O), ExactPoint(X), ExactPoint(Y), implicit(t.d)), t.want);
    EXPECT_EQ(orient3d(implicit(O), ExactPoint(X), line_plane_at(Y), ExactPoint(t.d)), t.want);
    // Negated homogeneous coordinates (swapped line ends) describe the same point.
    ExactPoint swapped = ExactPoint::line_plane({t.d[0], t.d[1], t.d[2] + 1}, {t.d[0], t.d[1], t.d[2] - 1},
                                                {0, 0, t.d[2]}, {1, 0, t.d[2]}, {0, 1, t.d[2]});
    EXPECT_EQ(swapped.w_sign(), Sign::Negative);
    EXPECT_EQ(orient3d(ExactPoint(O), ExactPoint(X), ExactPoint(Y), swapped), t.want);
    PreparedPoint pe{ExactPoint(t.d)}, pi{implicit(t.d)}, pt{ExactPoint::triangle_param(O, t.d, X, 1, 0)};
    PreparedPoint ps{swapped};
    EXPECT_EQ(orient3d_tri(O, X, Y, pe), t.want);
    EXPECT_EQ(orient3d_tri(O, X, Y, pi), t.want);
    EXPECT_EQ(orient3d_tri(O, X, Y, pt), t.want);
    EXPECT_EQ(orient3d_tri(O, X, Y, ps), t.want);
    EXPECT_EQ(orient3d_tri(O, X, Y, ps), t.want);  // the kept exact coordinates again
  }

  for (const Case3& t : {Case3{{0.5, 0.5, 0}, Sign::Positive}, {{1, 1, 0}, Sign::Zero}, {{2, 2, 0}, Sign::Negative}}) {
    EXPECT_EQ(incircle_xy(ExactPoint(O), ExactPoint(X), ExactPoint(Y), ExactPoint(t.d)), t.want);
    EXPECT_EQ(incircle_xy(ExactPoint(O), implicit(X), ExactPoint(Y), line_plane_at(t.d)), t.want);
    ProjectedPoint a(ExactPoint(O), 2), b(ExactPoint(X), 2), c(ExactPoint(Y), 2), d(ExactPoint(t.d), 2);
    EXPECT_EQ(incircle_projected_filter(a, b, c, d), t.want);
  }
}

// Exactly cocircular implicit points: the filters cannot produce Zero, so they leave the
// decision to the caller.
TEST(ExactPredicates, ProjectedFilterLeavesCocircularUndecided) {
  // (3/5, 4/5), (-4/5, 3/5), (0.6, -0.8) and (-1, 0) on the unit circle, as line-plane
  // points from the apex (0, 0, 1) onto the plane z = 0.
  auto on_circle = [](double a, double b, double c) {
    return ExactPoint::line_plane({0, 0, 1}, {a, b, 1 - c}, O, X, Y);
  };
  ProjectedPoint p[4] = {{on_circle(3, 4, 5), 2}, {on_circle(-4, 3, 5), 2}, {on_circle(3, -4, 5), 2},
                         {implicit({-1, 0, 0}), 2}};
  EXPECT_TRUE(p[0].has_intervals());
  EXPECT_EQ(incircle_projected_filter(p[0], p[1], p[2], p[3]), Sign::Undefined);
  EXPECT_EQ(incircle_xy(p[0].point(), p[1].point(), p[2].point(), p[3].point()), Sign::Zero);
  auto l = lifted_row_interval(Interval::point(1), Interval::point(1), Interval::point(4), Interval::point(5));
  EXPECT_LT(l[2].lo, 25.0);
  EXPECT_GT(l[2].hi, 25.0);
  EXPECT_EQ(l[0].sign(), Sign::Positive);
}

TEST(ExactOrder, PartCases) {
  ExactPoint a(1, 2, 3);
  ExactPoint same = ExactPoint::line_plane({1, 2, 1}, {1, 2, 5}, {0, 0, 3}, {1, 0, 3}, {0, 1, 3});
  EXPECT_EQ(compare_points(a, same), Ordering::Equal);
  EXPECT_EQ(compare_points(a, ExactPoint(1, 2, 4)), Ordering::Less);
  EXPECT_EQ(compare_points(ExactPoint(2, 0, 0), ExactPoint(1, 9, 9)), Ordering::Greater);
  EXPECT_EQ(compare_points(implicit({2, 0, 0}), ExactPoint(1, 9, 9)), Ordering::Greater);
  EXPECT_EQ(compare_points(ExactPoint(0, 0, 0), ExactPoint(0, 0, -0.0)), Ordering::Equal);
  EXPECT_EQ(compare_points(a, undefined_point()), Ordering::Undefined);

  EXPECT_EQ(dot_sign(a, ExactPoint(4, 5, 6), a, a), Sign::Zero);
  EXPECT_EQ(dot_sign(same, ExactPoint(4, 5, 6), implicit({1, 2, 3}), same), Sign::Zero);

  ExactPoint p0(O), p1(2, 0, 0);
  EXPECT_EQ(strictly_between(p0, p1, p0), false);
  EXPECT_EQ(strictly_between(p0, p1, p1), false);
  EXPECT_EQ(strictly_between(p0, p1, ExactPoint(1, 0, 0)), true);
  EXPECT_EQ(strictly_between(p0, p1, line_plane_at({1, 7, 3})), true);  // off the line, projects inside
  EXPECT_EQ(strictly_between(p0, p1, ExactPoint(3, 0, 0)), false);

  EXPECT_EQ(collinear(ExactPoint(0, 1, 1), ExactPoint(2, 1, 1), implicit({5, 1, 1})), true);
  EXPECT_EQ(collinear(ExactPoint(O), ExactPoint(X), ExactPoint(Y)), false);

  auto x = line_line(O, {2, 2, 0}, {0, 2, 0}, {2, 0, 0});
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->to_f64(), (Vec3{1, 1, 0}));
  EXPECT_FALSE(line_line(O, X, Y, {1, 1, 0}).has_value());      // parallel
  EXPECT_FALSE(line_line(O, X, {0, 1, 1}, {0, 2, 1}).has_value());  // skew
  EXPECT_FALSE(line_line(O, O, Y, X).has_value());               // a = b
  auto y = line_line({0, 0, 0}, {0, 0, 2}, {0, 0, 1}, {1, 0, 1});
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->to_f64(), (Vec3{0, 0, 1}));
  // Far from the origin every unit step rounds away (1e17 + 2 == 1e17) or stays in the
  // plane of the four points x = 1e17; the lines still cross at (1e17, 0.5, 0).
  auto far = line_line({1e17, 0.5, -1}, {1e17, 0.5, 1}, {1e17, 0, 0}, {1e17, 1, 0});
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->to_f64(), (Vec3{1e17, 0.5, 0}));
}

// Line-plane bounds are the interval formula with every product by the general rule, bit
// for bit, also where coordinates repeat (differences that are exact zeros, enclosed by
// subnormal bounds, and the products and sums made from them), and with the plane's
// normal bounds given.
TEST(ExactPoint, LinePlaneBoundsAreTheIntervalFormula) {
  std::mt19937_64 rng(5);
  const double values[] = {0.0, 0.37, -1.0, 2.0, 1e-3, 7.25, 0.1, 3e5};
  auto coordinate = [&] { return values[rng() % std::size(values)]; };
  auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  std::size_t subnormal = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    Vec3 v[5];
    for (Vec3& x : v) x = {coordinate(), coordinate(), coordinate()};
    const auto& [p, q, a, b, c] = v;
    auto d3 = [](const Vec3& u, const Vec3& w) { return std::array<Interval, 3>{diff(u[0], w[0]), diff(u[1], w[1]), diff(u[2], w[2])}; };
    auto dot = [](const std::array<Interval, 3>& x, const std::array<Interval, 3>& y) { return (x[0] * y[0] + x[1] * y[1]) + x[2] * y[2]; };
    const auto e1 = d3(b, a), e2 = d3(c, a), d = d3(q, p), ap = d3(a, p);
    const std::array<Interval, 3> n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const Interval w = dot(n, d), t = dot(n, ap);
    const Interval want[4] = {p[0] * w + t * d[0], p[1] * w + t * d[1], p[2] * w + t * d[2], w};
    for (int k = 0; k < 3; ++k) subnormal += std::fpclassify(n[k].hi) == FP_SUBNORMAL;
    for (const ExactPoint& x : {ExactPoint::line_plane(p, q, a, b, c), ExactPoint::line_plane(p, q, a, b, c, normal_bounds(a, b, c))}) {
      const PointBounds got = x.bounds();
      for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(bits(got[k].lo), bits(want[k].lo)) << trial << " " << k;
        ASSERT_EQ(bits(got[k].hi), bits(want[k].hi)) << trial << " " << k;
      }
    }
  }
  EXPECT_GT(subnormal, 1000u);
}

// Copy assignment over a point of every kind, from a point of every kind, and from a
// child of the point assigned to.
TEST(ExactPoint, CopyAssignmentOverEveryKind) {
  const ExactPoint lp = ExactPoint::line_plane({0.5, 0.25, -1}, {0.5, 0.25, 2}, O, X, Y);
  std::array<std::array<Vec3, 3>, 3> planes;
  planes[0] = {O, X, Y};
  planes[1] = {O, Y, Z};
  planes[2] = {Vec3{0, 0, 0.5}, Vec3{1, 0, 1.5}, Vec3{0, 1, 0.5}};
  const ExactPoint kinds[] = {ExactPoint(1, 2, 3), lp, ExactPoint::three_planes(planes),
                              ExactPoint::centroid(lp, ExactPoint(X), ExactPoint(Y)),
                              ExactPoint::triangle_param(O, X, Y, 0.25, 0.5)};
  for (const ExactPoint& from : kinds)
    for (const ExactPoint& over : kinds) {
      ExactPoint a = over;
      a = from;
      EXPECT_TRUE(ExactPoint::structural_eq(a, from));
      EXPECT_TRUE(ExactPoint::exact_eq(a, from));
    }
  for (int i = 0; i < 3; ++i) {
    ExactPoint c = kinds[3];
    const ExactPoint child = c.child(i);
    c = c.child(i);
    EXPECT_TRUE(ExactPoint::structural_eq(c, child)) << i;
  }
}
