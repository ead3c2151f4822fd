// B-spline basis functions and NURBS curves: the textbook basis example, clamping and
// undefined parameters, the degree limit, the constructor's checks, cubic
// interpolation, and the nearest-parameter searches against a dense scan.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/tests/nurbs_test_support.hpp"

using namespace tessark;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// U = {0,0,0,1,2,3,4,4,5,5,5}, p = 2: eight control points, n = 7.
const std::vector<double> kBookKnots{0, 0, 0, 1, 2, 3, 4, 4, 5, 5, 5};

NurbsCurve line_curve(std::size_t p, std::size_t count) {
  NurbsCurve c;
  c.degree = p;
  c.knots.assign(p + 1, 0.0);
  for (std::size_t k = 1; k + p < count; ++k) c.knots.push_back(static_cast<double>(k));
  c.knots.insert(c.knots.end(), p + 1, static_cast<double>(count - p));
  for (std::size_t k = 0; k < count; ++k) c.control_points.push_back({static_cast<double>(k), 0.5 * k * k, 1.0});
  c.weights.assign(count, 1.0);
  return c;
}

double dist2(const Vec3& a, const Vec3& b) {
  const Vec3 d = vec3::sub(a, b);
  return vec3::dot(d, d);
}

}  // namespace

TEST(NurbsBasis, TextbookSpanValuesAndDerivatives) {
  EXPECT_EQ(nurbs::find_span(kBookKnots, 7, 2, 2.5), 4u);
  const nurbs::BasisTable n = nurbs::basis_funs(4, 2.5, 2, kBookKnots);
  const nurbs::BasisDerivs d = nurbs::ders_basis_funs(kBookKnots, 2, 4, 2.5);
  const double values[3][3] = {{1.0 / 8, 6.0 / 8, 1.0 / 8}, {-0.5, 0.0, 0.5}, {1.0, -2.0, 1.0}};
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_DOUBLE_EQ(n[j], values[0][j]);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(d[k][j], values[k][j], 1e-15) << "order " << k << " j " << j;
  }
  for (std::size_t j = 3; j < nurbs::kTableWidth; ++j) EXPECT_EQ(n[j], 0.0);
}

TEST(NurbsBasis, SpanSearchAtEndsRepeatedKnotsAndUndefinedParameters) {
  struct Case {
    double u;
    std::size_t span;
  };
  for (const Case& c : std::vector<Case>{{-1, 2},
                                         {0, 2},
                                         {0.5, 2},
                                         {1, 3},
                                         {3.999, 5},
                                         {4, 7},  // the double knot: its empty span 6 is skipped
                                         {4.5, 7},
                                         {5, 7},
                                         {9, 7},
                                         {kNaN, 2},
                                         {std::numeric_limits<double>::infinity(), 7},
                                         {-std::numeric_limits<double>::infinity(), 2}})
    EXPECT_EQ(nurbs::find_span(kBookKnots, 7, 2, c.u), c.span) << c.u;
  EXPECT_THROW(nurbs::find_span(kBookKnots, 10, 2, 1.0), quellon::InternalError);
  // An undefined knot cannot hang the bisection.
  const std::vector<double> broken{0, 0, kNaN, 1, 9, 9};
  EXPECT_THROW(nurbs::find_span(broken, 3, 1, 0.5), quellon::InternalError);
}

TEST(NurbsBasis, DerivativesAboveTheDegreeAreZeroAndValuesMatchAcrossTables) {
  // Degrees around the switch from the small to the large work tables.
  for (std::size_t p : {1u, 7u, 8u, 25u}) {
    const NurbsCurve c = line_curve(p, p + 4);
    for (double u : {0.3, 1.7, 2.2}) {
      const std::size_t span = nurbs::find_span(c.knots, c.control_points.size() - 1, p, u);
      const nurbs::BasisTable n = nurbs::basis_funs(span, u, p, c.knots);
      const nurbs::BasisDerivs d = nurbs::ders_basis_funs(c.knots, p, span, u);
      double sum = 0, sum1 = 0, sum2 = 0;
      for (std::size_t j = 0; j <= p; ++j) {
        EXPECT_NEAR(d[0][j], n[j], 1e-14);
        sum += d[0][j], sum1 += d[1][j], sum2 += d[2][j];
      }
      // Partition of unity and its derivatives.
      EXPECT_NEAR(sum, 1.0, 1e-13);
      EXPECT_NEAR(sum1, 0.0, 1e-9);
      EXPECT_NEAR(sum2, 0.0, 1e-6);
      if (p == 1) {
        for (std::size_t j = 0; j <= p; ++j) EXPECT_EQ(d[2][j], 0.0);
      }
    }
  }
}

TEST(NurbsCurve, ClampsEndsAndEvaluatesUndefinedParametersAtTheStart) {
  NurbsCurve c = line_curve(3, 7);
  c.weights = {1, 2, 0.5, 1, 3, 1, 0.7};
  const Vec3 start = c.control_points.front(), end = c.control_points.back();
  const auto expect_at = [](const Vec3& p, const Vec3& want) {
    for (std::size_t d = 0; d < 3; ++d) EXPECT_NEAR(p[d], want[d], 1e-14 * std::abs(want[d]));
  };
  expect_at(c.eval(c.knots[3]), start);
  expect_at(c.eval(-10), start);
  EXPECT_EQ(c.eval(kNaN), c.eval(c.knots[3]));
  expect_at(c.eval(c.knots[7]), end);  // u = U_{n+1} takes the last span
  EXPECT_EQ(c.eval(1e300), c.eval(c.knots[7]));
  const auto at_start = c.eval_d2(c.knots[3]), at_nan = c.eval_d2(kNaN);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(at_nan[k], at_start[k]);
  EXPECT_EQ(c.eval_d2(1e300)[1], c.eval_d2(c.knots[7])[1]);
  // A record whose lists are too short for its counts stops with an internal error.
  NurbsCurve short_knots = c;
  short_knots.knots.pop_back();
  EXPECT_THROW(short_knots.eval(1.0), quellon::InternalError);
  NurbsCurve reversed = c;
  reversed.knots = {4, 4, 4, 4, 3, 2, 1, 0, 0, 0, 0};
  EXPECT_THROW(reversed.eval(1.0), quellon::InternalError);
}

TEST(NurbsCurve, DegreeOneHasNoSecondDerivativeAndDegreeLimitIs25) {
  // Polynomial: a rational one bends through its weights.
  const NurbsCurve c = line_curve(1, 5);
  for (double t : {0.2, 1.0, 2.5, 3.9}) EXPECT_EQ(c.eval_d2(t)[2], (Vec3{0, 0, 0})) << t;
  const NurbsCurve c25 = line_curve(25, 30);
  const Vec3 p = c25.eval(2.5);
  EXPECT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]));
  EXPECT_TRUE(std::isfinite(c25.eval_d2(2.5)[2][1]));
  const NurbsCurve c26 = line_curve(26, 30);
  EXPECT_THROW(c26.eval(2.0), quellon::InternalError);
  EXPECT_THROW(c26.eval_d2(2.0), quellon::InternalError);
}

TEST(NurbsCurve2, ConstructorChecksInOrder) {
  struct Case {
    std::vector<double> knots;
    std::size_t points;
    std::vector<double> weights;
    std::size_t degree;
    std::string message;
  };
  const std::vector<double> k6{0, 0, 0, 1, 1, 1};
  const std::vector<Case> cases{
      {k6, 2, {1, 1}, 2, "need at least degree+1 control points"},
      {{0, 0, 0, 1, 1}, 3, {1, 1}, 2, "knot count must be n+p+2 (left: 5, right: 6)"},
      {k6, 3, {1, 1}, 2, "one weight per control point (left: 2, right: 3)"},
      {k6, 3, {1, 0, 1}, 2, "weights must be positive"},
      {k6, 3, {1, kNaN, 1}, 2, "weights must be positive"},
  };
  for (const Case& c : cases) {
    try {
      (void)NurbsCurve2::create(c.knots, std::vector<Point2>(c.points, Point2{0, 0}), c.weights, c.degree);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const quellon::InternalError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  const NurbsCurve2 ok = NurbsCurve2::create(k6, {{0, 0}, {1, 1}, {2, 0}}, {1, 2, 1}, 2);
  EXPECT_EQ(ok.eval(0.5)[0], 1.0);
}

TEST(NurbsCurve2, InterpolatesFourPointsAsABezierCurve) {
  const std::vector<Point2> q{{0, 0}, {1, 2}, {3, 2.5}, {4, 0}};
  const NurbsCurve2 c = NurbsCurve2::interpolate_cubic(q);
  EXPECT_EQ(c.knots, (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(c.eval(0.0), q[0]);
  EXPECT_EQ(c.eval(1.0), q[3]);
  double total = 0, run = 0;
  for (std::size_t k = 1; k < 4; ++k) total += std::hypot(q[k][0] - q[k - 1][0], q[k][1] - q[k - 1][1]);
  for (std::size_t k = 1; k < 3; ++k) {
    run += std::hypot(q[k][0] - q[k - 1][0], q[k][1] - q[k - 1][1]);
    const Point2 p = c.eval(run / total);
    EXPECT_NEAR(p[0], q[k][0], 1e-14);
    EXPECT_NEAR(p[1], q[k][1], 1e-14);
  }
}

TEST(NurbsCurve2, InterpolationRefusesTooFewOrCoincidentPoints) {
  struct Case {
    std::vector<Point2> points;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{{}, "cubic interpolation needs >= 4 points"},
                                         {{{0, 0}, {1, 0}, {2, 1}}, "cubic interpolation needs >= 4 points"},
                                         {{{0, 0}, {1, 0}, {1, 0}, {2, 1}}, "cubic interpolation needs distinct points"},
                                         {{{0, 0}, {1, 0}, {kNaN, 0}, {2, 1}}, "cubic interpolation needs distinct points"}}) {
    try {
      (void)NurbsCurve2::interpolate_cubic(c.points);
      ADD_FAILURE() << "accepted " << c.points.size() << " points";
    } catch (const quellon::InternalError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(NurbsCurve, GlobalSearchEdgeCases) {
  // No non-empty span: the domain start.
  NurbsCurve flat = line_curve(2, 3);
  flat.knots = {2, 2, 2, 2, 2, 2};
  EXPECT_EQ(flat.closest_param({5, 5, 5}), 2.0);
  // All control points equal: Newton stops at once and the first sample is kept.
  NurbsCurve dot = line_curve(3, 6);
  for (Vec3& p : dot.control_points) p = {1, 1, 1};
  EXPECT_EQ(dot.closest_param({0, 0, 0}), dot.knots[3]);
  // A point beyond an end clamps to it.
  const NurbsCurve c = line_curve(3, 6);
  EXPECT_EQ(c.closest_param({-5, 0, 1}), c.knots[3]);
}

TEST(NurbsCurve, GlobalSearchMatchesADenseScan) {
  std::mt19937_64 rng(58);
  const int kSamples = 10000;
  for (int round = 0; round < 24; ++round) {
    const std::size_t p = 1 + round % 5;
    const NurbsCurve c = nurbs_test::random_curve(rng, p, p + 2 + round % 7, 1.3 / static_cast<double>(p));
    const double lo = c.knots[p], hi = c.knots[c.control_points.size()];
    std::vector<Vec3> samples(kSamples + 1);
    // The smallest radius of curvature: within it of the curve a span's distance has
    // one minimum (farther out, near the centres of curvature, two nearly equal minima
    // of one span can compete and five samples may pick the wrong one).
    double radius = std::numeric_limits<double>::infinity();
    for (int k = 0; k <= kSamples; ++k) {
      const auto d = c.eval_d2(lo + (hi - lo) * k / kSamples);
      samples[k] = d[0];
      const double speed = vec3::norm(d[1]);
      radius = std::min(radius, speed * speed * speed / vec3::norm(vec3::cross(d[1], d[2])));
    }
    for (int query = 0; query < 20; ++query) {
      const Vec3 base = c.eval(nurbs_test::uniform(rng, lo, hi));
      Vec3 off{nurbs_test::uniform(rng, -1, 1), nurbs_test::uniform(rng, -1, 1), nurbs_test::uniform(rng, -1, 1)};
      off = vec3::scale(off, nurbs_test::uniform(rng, 0, 0.9) * std::min(radius, 3.0) / vec3::norm(off));
      const Vec3 q = vec3::add(base, off);
      int best = 0;
      for (int k = 1; k <= kSamples; ++k)
        if (dist2(samples[k], q) < dist2(samples[best], q)) best = k;
      // The scan's minimum polished by golden sections inside its two neighbours.
      double a = lo + (hi - lo) * std::max(best - 1, 0) / kSamples;
      double b = lo + (hi - lo) * std::min(best + 1, kSamples) / kSamples;
      const double g = 0.5 * (std::sqrt(5.0) - 1);
      for (int it = 0; it < 200 && b - a > 0; ++it) {
        const double x1 = b - g * (b - a), x2 = a + g * (b - a);
        if (dist2(c.eval(x1), q) < dist2(c.eval(x2), q))
          b = x2;
        else
          a = x1;
      }
      const double polished = std::min(std::sqrt(dist2(c.eval(0.5 * (a + b)), q)), std::sqrt(dist2(samples[best], q)));
      const double ours = std::sqrt(dist2(c.eval(c.closest_param(q)), q));
      EXPECT_LE(ours, polished * (1 + 1e-12) + 1e-15) << "round " << round << " query " << query;
    }
  }
}

TEST(NurbsCurve2, SearchFromAHint) {
  // An S-shaped planar curve: x runs 0..6 and y swings +1, -1.
  const NurbsCurve2 c = NurbsCurve2::interpolate_cubic(std::vector<Point2>{{0, 0}, {1, 1}, {2, 1}, {3, 0}, {4, -1}, {5, -1}, {6, 0}});
  const auto d2 = [&](double t, const Point2& q) {
    const Point2 p = c.eval(t);
    return (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]);
  };
  // A point near the first hump, with the hint nearby: the local answer.
  const Point2 near_first{1.5, 1.3};
  const double local = c.closest_param_from(near_first, 0.3);
  EXPECT_NEAR(local, c.closest_param(near_first), 1e-9);
  EXPECT_LE(d2(local, near_first), d2(0.3, near_first));
  // From any hint the answer is no farther than the hint's point: the local minimum
  // when Newton ends there, else the global answer.
  for (const Point2& q : {Point2{1.5, 3.0}, Point2{4.5, -3.0}, Point2{3.0, 0.2}})
    for (double hint = 0.0; hint <= 1.0; hint += 0.05) {
      const double t = c.closest_param_from(q, hint);
      EXPECT_LE(d2(t, q), d2(hint, q)) << hint;
    }
  // A point whose nearest point is the hint itself returns it.
  const Point2 on = c.eval(0.4);
  EXPECT_NEAR(c.closest_param_from(on, 0.4), 0.4, 1e-12);
  EXPECT_EQ(c.closest_param_from(on, kNaN), c.closest_param_from(on, 0.0));
}
