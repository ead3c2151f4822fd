// Resampling of edge curves at the size field: counts and spacings on straight lines
// (exact), circles (closed-form counts and sagittas), ellipses and helices (chord
// sagittas measured against the curves themselves), grading across a size jump, and
// the refusal of counts beyond memory.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "geometry-kernel/tests/curve_support.hpp"
#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tet/curve/kinds.hpp"
#include "geometry-kernel/tet/curve/resample.hpp"

namespace {

using namespace tessark;
using namespace tessark::vec3;
using tessark::testing::arc_length_table;
using tessark::testing::constant_size_field;
using tessark::testing::polyline_through;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double PI = std::numbers::pi;

CurvatureRule relative(double tol) { return {CurvatureRule::RELATIVE, 1, tol}; }

// The parameters of `curve` (looked up on `polyline`), checked: 0 first, L last, none
// falling.
std::vector<double> resample(const CurveKind& curve, const CurvePolyline& polyline, const SizeField& field,
                             const CurvatureRule& rule, double grading = 0.5, double floor = 0.0, double cap = INF) {
  auto r = curve::resample(curve, rule, EdgeSizing{field, polyline, cap}, grading, floor, 3);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  if (!r.ok()) return {};
  const std::vector<double> s = *r;
  EXPECT_FALSE(s.empty());
  if (s.size() > 1) {
    EXPECT_EQ(s.front(), 0.0);
    EXPECT_EQ(s.back(), curve.param_end());
    for (std::size_t i = 1; i < s.size(); ++i) EXPECT_LE(s[i - 1], s[i]) << i;
  }
  return s;
}

const SizeField& big_field() {
  static const SizeField f = constant_size_field({-10, -10, -10}, {10, 10, 10}, 1e3);
  return f;
}

TEST(CurveResample, StraightEdgesTakeTheirSizes) {
  const CurvePolyline ten = polyline_through({{0, 0, 0}, {4, 3, 0}, {8, 6, 0}});
  const SizeField unit = constant_size_field({0, 0, 0}, {10, 10, 10}, 1.0);
  const std::vector<double> s = resample(ten, ten, unit, relative(0.01));
  ASSERT_EQ(s.size(), 11u);
  for (std::size_t i = 0; i <= 10; ++i) EXPECT_NEAR(s[i], static_cast<double>(i), 1e-12);

  // T = 0.4 and no turn: one segment.
  const CurvePolyline short_edge = polyline_through({{0, 0, 0}, {0.4, 0, 0}});
  EXPECT_EQ(resample(short_edge, short_edge, unit, relative(0.01)), (std::vector<double>{0.0, 0.4}));
  // The cap rules where it is smaller.
  EXPECT_EQ(resample(ten, ten, unit, relative(0.01), 0.5, 0.0, 0.5).size(), 21u);
  // A floor raises the sizes.
  EXPECT_EQ(resample(ten, ten, unit, relative(0.01), 0.5, 2.0).size(), 6u);
}

TEST(CurveResample, NoLengthOrNoSizeGivesTheStartOnly) {
  const CurvePolyline point = polyline_through({{1, 1, 1}, {1, 1, 1}});
  const CurvePolyline line = polyline_through({{0, 0, 0}, {1, 0, 0}});
  const SizeField zero = constant_size_field({0, 0, 0}, {1, 1, 1}, 0.0);
  const SizeField quarter = constant_size_field({0, 0, 0}, {1, 1, 1}, 0.25);
  const ArcCurve no_sweep({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 1, 0, 0);
  struct Case {
    const char* name;
    const CurveKind& curve;
    const SizeField& field;
    double cap;
  };
  for (const Case& c : std::vector<Case>{{"zero length", point, big_field(), INF},
                                         {"zero sweep", no_sweep, big_field(), INF},
                                         {"zero sizes", line, zero, INF},
                                         {"zero cap", line, big_field(), 0.0}})
    EXPECT_EQ(resample(c.curve, line, c.field, relative(0.01), 0.5, 1.0, c.cap), (std::vector<double>{0.0})) << c.name;
  // A NaN cap leaves the field's sizes.
  EXPECT_EQ(resample(line, line, quarter, relative(0.01), 0.5, 0.0, std::numeric_limits<double>::quiet_NaN()).size(), 5u);
}

TEST(CurveResample, TurningCurvesGetEnoughSegments) {
  // Loose rules and large sizes: only the turn counts.
  for (const auto& [sweep, least] : std::vector<std::pair<double, std::size_t>>{{PI, 2}, {-PI, 2}, {2 * PI, 3}}) {
    const ArcCurve arc({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 2, 0.5, sweep);
    const CurvePolyline samples = polyline_through(tessark::testing::sample([&](double t) { return arc.point_at(t); }, 0, arc.param_end(), 65));
    EXPECT_EQ(resample(arc, samples, big_field(), relative(1e6)).size() - 1, least) << sweep;
  }
}

// Segments and the closed-form count on circles: the arc and a circle edge's polyline
// with the circle's radius forced onto it.
TEST(CurveResample, CirclesMatchTheClosedForm) {
  for (double radius : {0.01, 1.0, 7.0})
    for (double tol : {1e-2, 1e-3, 3e-5}) {
      const CurvatureRule rule = relative(tol);
      const ArcCurve arc({0.5, 0, 0}, {0, 1, 0}, {0, 0, 1}, radius, 0, 2 * PI);
      const CurvePolyline samples =
          polyline_through(tessark::testing::sample([&](double t) { return arc.point_at(t); }, 0, arc.param_end(), 721));
      const FixedBendCurve wrapped(samples, radius);
      const double closed_form = std::ceil(2 * PI * radius / rule.step(radius));
      for (const CurveKind* c : {static_cast<const CurveKind*>(&arc), static_cast<const CurveKind*>(&wrapped)}) {
        const std::vector<double> s = resample(*c, samples, big_field(), rule);
        const double n = static_cast<double>(s.size() - 1);
        EXPECT_NEAR(n, closed_form, 1.0) << radius << " " << tol;
        if (c != &arc || n < 20) continue;
        for (std::size_t i = 1; i < s.size(); ++i) {
          const double chord = norm(sub(arc.point_at(s[i]), arc.point_at(s[i - 1])));
          const double sagitta = radius - std::sqrt(radius * radius - chord * chord / 4);
          EXPECT_NEAR(sagitta, tol * radius, 0.1 * tol * radius) << radius << " " << tol << " " << i;
        }
      }
    }
}

TEST(CurveResample, HalvingTheToleranceShortensStepsBySqrtTwo) {
  const ArcCurve arc({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 1.0, 0, 2 * PI);
  const CurvePolyline samples = polyline_through(tessark::testing::sample([&](double t) { return arc.point_at(t); }, 0, arc.param_end(), 65));
  const double tol = std::pow(2 * PI / 1000, 2) / 8;  // 1000 segments
  const double n1 = static_cast<double>(resample(arc, samples, big_field(), relative(tol)).size() - 1);
  const double n2 = static_cast<double>(resample(arc, samples, big_field(), relative(tol / 2)).size() - 1);
  EXPECT_NEAR(n1, 1000, 1);
  EXPECT_NEAR(n2 / n1, std::sqrt(2.0), 2e-3);
}

// The largest chord sagitta of a segment, over the curve's points between its ends, and
// the bend radius at its middle.
struct SegmentShape {
  double sagitta = 0, radius = INF;
};
SegmentShape segment_shape(const CurveKind& c, double s0, double s1) {
  const Vec3 a = c.point_at(s0), b = c.point_at(s1);
  const Vec3 d = unit_or_same(sub(b, a));
  SegmentShape shape;
  for (int k = 0; k <= 64; ++k) {
    const double s = s0 + (s1 - s0) * k / 64;
    const Vec3 off = sub(c.point_at(s), a);
    shape.sagitta = std::max(shape.sagitta, norm(sub(off, scale(d, dot(off, d)))));
  }
  shape.radius = c.bend_at((s0 + s1) / 2);
  return shape;
}

// Each curve under a field of its own scale (its smaller semi-axis or its radius), as a
// model's field is: the fine grid follows the field's smallest size.
TEST(CurveResample, SagittasStayWithinTheToleranceOnEllipsesAndHelices) {
  std::vector<std::pair<std::unique_ptr<CurveKind>, double>> curves;
  for (const auto& [a, b] : std::vector<std::pair<double, double>>{{2, 1}, {3, 0.5}, {0.02, 0.01}}) {
    auto e = std::make_unique<EllipseCurve>();
    e->center = {0.1, 0.2, 0.3};
    e->u_axis = {1, 0, 0};
    e->v_axis = {0, 0, -1};
    e->a = a;
    e->b = b;
    const EllipseCurve& ref = *e;
    e->table = arc_length_table(
        [&](double t) { return add(ref.center, add(scale(ref.u_axis, a * std::cos(t)), scale(ref.v_axis, b * std::sin(t)))); },
        0.3, 0.3 + 2 * PI, 513);
    curves.emplace_back(std::move(e), b);
  }
  for (const auto& [r, pitch] : std::vector<std::pair<double, double>>{{1, 0.5}, {0.5, 2}}) {
    auto h = std::make_unique<SplineCurve>();
    auto nurbs = std::make_shared<const NurbsCurve>(tessark::testing::helix_spline(r, pitch, 3, 12));
    h->curve = nurbs;
    h->table = arc_length_table([&](double t) { return nurbs->eval(t); }, 0, 1, 1025);
    curves.emplace_back(std::move(h), r);
  }
  for (const auto& [c, size] : curves) {
    const SizeField field = constant_size_field({-10, -10, -10}, {10, 10, 10}, size);
    for (double tol : {3e-3, 1e-3, 1e-4}) {
      const CurvePolyline samples =
          polyline_through(tessark::testing::sample([&](double s) { return c->point_at(s); }, 0, c->param_end(), 257));
      const std::vector<double> s = resample(*c, samples, field, relative(tol));
      if (s.size() < 21) continue;
      for (std::size_t i = 1; i < s.size(); ++i) {
        const SegmentShape shape = segment_shape(*c, s[i - 1], s[i]);
        EXPECT_LE(shape.sagitta, 1.1 * tol * shape.radius) << c->param_end() << " " << tol << " " << i;
      }
    }
  }
}

TEST(CurveResample, GradingLimitsGrowthAcrossASizeJump) {
  // Size 1 below x = 50, 100 above it.
  using tessark::testing::SPLIT;
  const SizeField jump =
      tessark::testing::size_field_from_preorder({SPLIT, 1, 100, 1, 100, 1, 100, 1, 100}, {0, 0, 0}, {100, 100, 100});
  for (double grading : {0.5, 0.2})
    for (bool rising : {true, false}) {
      const Vec3 a{0, 20, 20}, b{100, 20, 20};
      const CurvePolyline line = rising ? polyline_through({a, b}) : polyline_through({b, a});
      const std::vector<double> s = resample(line, line, jump, relative(0.01), grading);
      ASSERT_GT(s.size(), 50u);
      double longest = 0;
      for (std::size_t i = 2; i < s.size(); ++i) {
        const double before = s[i - 1] - s[i - 2], after = s[i] - s[i - 1];
        // The spacing follows the graded sizes up to the fine grid's steps.
        EXPECT_LE(after / before, (1 + grading) * 1.02) << i;
        EXPECT_LE(before / after, (1 + grading) * 1.02) << i;
        longest = std::max(longest, after);
      }
      // The small side keeps its size; the large side grows well beyond it.
      const double first_small = rising ? s[1] - s[0] : s.back() - s[s.size() - 2];
      EXPECT_NEAR(first_small, 1.0, 0.05);
      EXPECT_GT(longest, 5.0);
    }
}

TEST(CurveResample, CountsBeyondMemoryAreRefusedNamingTheEdge) {
  // Sizes of 1e-9 along 1e4: 10^13 points.
  const SizeField tiny = constant_size_field({0, 0, 0}, {1e4, 1, 1}, 1e-9);
  const CurvePolyline line = polyline_through({{0, 0, 0}, {1e4, 0, 0}});
  const auto r = curve::resample(line, relative(0.01), EdgeSizing{tiny, line, INF}, 0.5, 0.0, 41);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, quellon::ErrorKind::Memory);
  EXPECT_NE(r.error().message.find("resampling edge 41"), std::string::npos) << r.error().message;
}

}  // namespace
