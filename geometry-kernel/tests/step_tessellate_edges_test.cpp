// Edge sampling of the STEP tessellation: segment counts of circles by the chord rule
// and the least count per turn, full turns of closed edges, bit-exact ends, lines, the
// bisection of splines and conics against the curve itself, closed B-splines sampled
// past their domain's end, and the merging of coincident edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "geometry-kernel/geom/magnitude.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/step/tessellate/coincident_edges.hpp"
#include "geometry-kernel/step/tessellate/edge_samples.hpp"
#include "geometry-kernel/tests/step_tessellate_support.hpp"

using namespace tessark;
using namespace tessark::step_test;

namespace {

constexpr double kEdgesPi = std::numbers::pi;

// A unit circle about z through two vertices at angles a0 and a1 (one vertex when
// equal), with one edge from the first to the second.
struct Arc {
  ModelBuilder m;
  std::size_t edge = 0;
  Arc(double a0, double a1, bool same_sense = true, double radius = 1.0) {
    const std::size_t c = m.curve(circle(radius, standard_frame()));
    const std::size_t v0 = m.point({radius * std::cos(a0), radius * std::sin(a0), 0});
    const std::size_t v1 = a0 == a1 ? v0 : m.point({radius * std::cos(a1), radius * std::sin(a1), 0});
    edge = m.edge(v0, v1, c, same_sense);
  }
};

// The largest distance from the chord midpoints (and quarter points) of the samples to
// the curve, found by a dense scan of the curve between the chord's parameters and a
// golden-section polish.
double worst_chord_gap(const StepCurve& curve, const EdgeSamples& s) {
  double worst = 0.0;
  for (std::size_t k = 0; k + 1 < s.points.size(); ++k)
    for (double f : {0.25, 0.5, 0.75}) {
      const Vec3 q = vec3::add(s.points[k], vec3::scale(vec3::sub(s.points[k + 1], s.points[k]), f));
      const auto gap = [&](double t) { return vec3::norm(vec3::sub(tessellate::curve_point(curve, t), q)); };
      const double a = s.params[k], b = s.params[k + 1];
      double best_t = a;
      for (int i = 0; i <= 64; ++i) {
        const double t = a + (b - a) * i / 64.0;
        if (gap(t) < gap(best_t)) best_t = t;
      }
      double lo = best_t - (b - a) / 64, hi = best_t + (b - a) / 64;
      for (int i = 0; i < 100; ++i) {
        const double m1 = lo + (hi - lo) * 0.382, m2 = lo + (hi - lo) * 0.618;
        (gap(m1) < gap(m2) ? hi : lo) = (gap(m1) < gap(m2) ? m2 : m1);
      }
      worst = std::max(worst, std::min(gap(best_t), gap((lo + hi) / 2)));
    }
  return worst;
}

// The model size: the box of the vertices, widened by closed edges' curves and whole
// spheres and tori, which may have one vertex or none; an open arc does not widen it.
TEST(StepEdgeSamples, ModelSizeAsTable) {
  const auto sized = [](auto build) {
    ModelBuilder m;
    build(m);
    return tessellate::model_size(m.brep);
  };
  EXPECT_EQ(sized([](ModelBuilder& m) {
              m.point({0, 0, 0});
              m.point({3, 4, 12});
            }),
            13.0);
  // A single point or none: the kernel's smallest length, so that tolerances stay
  // below every length of a model however small.
  EXPECT_EQ(sized([](ModelBuilder& m) { m.point({1, 2, 3}); }), magnitude::kSmallestLength);
  EXPECT_EQ(sized([](ModelBuilder&) {}), magnitude::kSmallestLength);
  // A torus (R 3, r 1) as files write it: one vertex where its two seam circles meet.
  EXPECT_NEAR(sized([](ModelBuilder& m) {
                const std::size_t v = m.point({4, 0, 0});
                m.edge(v, v, m.curve(circle(4.0, standard_frame())));
                m.edge(v, v, m.curve(circle(1.0, frame({3, 0, 0}, {1, 0, 0}, {0, -1, 0}))));
              }),
              std::sqrt(8 * 8 + 8 * 8 + 2 * 2), 1e-12);
  // A whole sphere of radius 2 bounded only by a vertex at its pole.
  EXPECT_NEAR(sized([](ModelBuilder& m) {
                const std::size_t v = m.point({0, 0, 2});
                m.face(m.surface({StepSurface::Sphere{2.0, standard_frame()}}), {}, true, {v});
              }),
              4 * std::sqrt(3.0), 1e-12);
  // A flat arc of a circle of radius 1000 between two vertices 2 apart.
  EXPECT_NEAR(sized([](ModelBuilder& m) {
                const double a = std::asin(1e-3);
                const std::size_t v0 = m.point({1000 * std::cos(a), -1, 0}), v1 = m.point({1000 * std::cos(a), 1, 0});
                m.edge(v0, v1, m.curve(circle(1000.0, standard_frame())));
              }),
              2.0, 1e-12);
}

TEST(StepEdgeSamples, CircleSegmentCountsAsTable) {
  struct Case {
    const char* what;
    double a0, a1, chord;
    std::uint64_t factor;
    std::size_t segments;
  };
  const double quarter = kEdgesPi / 2;
  const std::vector<Case> cases = {
      {"full circle r 1, c 1e-3", 0, 0, 1e-3, 1, 71},
      {"full circle, factor 2", 0, 0, 1e-3, 2, 142},
      {"quarter arc", 0, quarter, 1e-3, 1, 18},
      {"quarter arc, factor 2", 0, quarter, 1e-3, 2, 36},
      {"quarter arc, factor 16", 0, quarter, 1e-3, 16, 288},
      {"c/r 0.035: the least 12 per turn", 0, 0, 0.035, 1, 12},
      {"c/r 0.5: still 12", 0, 0, 0.5, 1, 12},
      {"c/r 0.034: 13 per turn, a full turn rounds up to 14", 0, 0, 0.034, 1, 14},
      {"c/r 0.034, a quarter", 0, quarter, 0.034, 1, 4},
      {"a tiny arc: at least one segment", 0, 1e-9, 1e-3, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arc arc(c.a0, c.a1);
    const TessContext context = context_of(arc.m.brep, c.chord, 1e-6);
    const EdgeSamples s = tessellate::edge_samples(context, arc.m.brep.edges[arc.edge], c.factor);
    ASSERT_EQ(s.points.size(), c.segments + 1);
    ASSERT_EQ(s.params.size(), s.points.size());
    // Uniform in angle and on the circle.
    for (std::size_t k = 0; k < s.points.size(); ++k) {
      EXPECT_NEAR(vec3::norm(s.points[k]), 1.0, 1e-15);
      EXPECT_NEAR(std::atan2(s.points[k][1], s.points[k][0]),
                  std::remainder(s.params.front() + (s.params.back() - s.params.front()) * k / c.segments, 2 * kEdgesPi),
                  1e-12);
    }
  }
}

TEST(StepEdgeSamples, TurnsAndEndsAsTable) {
  struct Case {
    const char* what;
    double a0, a1;
    bool same_sense, two_vertices_at_one_place;
    double turn;  // signed parameter run from the first to the last sample
  };
  const std::vector<Case> cases = {
      {"closed edge, same sense: a full turn up", 1.0, 1.0, true, false, 2 * kEdgesPi},
      {"closed edge, against the curve: a full turn down", 1.0, 1.0, false, false, -2 * kEdgesPi},
      {"two vertices at one place: a full turn", 0.5, 0.5, true, true, 2 * kEdgesPi},
      {"an arc across the parameter's jump at π", 3.0, -3.0, true, false, 2 * kEdgesPi - 6.0},
      {"the same arc run against the curve", -3.0, 3.0, false, false, -(2 * kEdgesPi - 6.0)},
      {"the long way round against the curve", 3.0, -3.0, false, false, -6.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder m;
    const std::size_t curve = m.curve(circle(2.0, standard_frame({1, 2, 3})));
    const auto at = [](double a) { return Vec3{1 + 2 * std::cos(a), 2 + 2 * std::sin(a), 3}; };
    const std::size_t v0 = m.point(at(c.a0));
    const std::size_t v1 = c.a0 == c.a1 && !c.two_vertices_at_one_place ? v0 : m.point(at(c.a1));
    m.edge(v0, v1, curve, c.same_sense);
    const TessContext context = context_of(m.brep, 1e-3, 1e-6);
    const EdgeSamples s = tessellate::edge_samples(context, m.brep.edges[0], 1);
    EXPECT_NEAR(s.params.back() - s.params.front(), c.turn, 1e-12);
    // Ends are the vertices bit for bit, not evaluated.
    EXPECT_EQ(s.points.front(), m.brep.points[v0]);
    EXPECT_EQ(s.points.back(), m.brep.points[v1]);
    for (std::size_t k = 1; k + 1 < s.points.size(); ++k)
      EXPECT_NEAR(vec3::norm(vec3::sub(s.points[k], {1, 2, 3})), 2.0, 1e-14);
    EXPECT_LE(worst_chord_gap(m.brep.curves[0], s), 1e-3 * (1 + 1e-9));
  }
}

// Closed ellipses of growing eccentricity: the uniform step follows the larger
// semi-axis, so the chords near the major axis's ends reach the tolerance and none
// passes it.
TEST(StepEdgeSamples, EllipseChordsMeetTheTolerance) {
  for (double a : {1.0, 3.0, 10.0}) {
    SCOPED_TRACE("a/b = " + std::to_string(a));
    ModelBuilder m;
    const std::size_t c = m.curve({StepCurve::Ellipse{a, 1.0, frame({0, 1, 2}, {0, 1, 0}, {1, 0, 0})}});
    const std::size_t v = m.point({0, 1 + a, 2});
    m.edge(v, v, c);
    const TessContext context = context_of(m.brep, 1e-3, 1e-6);
    const EdgeSamples s = tessellate::edge_samples(context, m.brep.edges[0], 1);
    const double gap = worst_chord_gap(m.brep.curves[c], s);
    EXPECT_LE(gap, 1e-3 * (1 + 1e-9));
    EXPECT_GT(gap, 0.9e-3);
  }
}

TEST(StepEdgeSamples, LinesKeepTheirTwoPoints) {
  ModelBuilder m;
  const std::size_t c = m.curve(line({0, 0, 0}, {2, 0, 0}));
  const std::size_t v0 = m.point({0.3, 0, 0}), v1 = m.point({1.7, 0, 0});
  m.edge(v0, v1, c);
  m.edge(v1, v0, c, false);
  const TessContext context = context_of(m.brep, 1e-6, 1e-6);
  for (std::uint64_t factor : {1, 2, 16}) {
    const EdgeSamples forward = tessellate::edge_samples(context, m.brep.edges[0], factor);
    EXPECT_EQ(forward.points, (std::vector<Vec3>{{0.3, 0, 0}, {1.7, 0, 0}}));
    EXPECT_EQ(forward.params, (std::vector<double>{0.15, 0.85}));
    const EdgeSamples backward = tessellate::edge_samples(context, m.brep.edges[1], factor);
    EXPECT_EQ(backward.points, (std::vector<Vec3>{{1.7, 0, 0}, {0.3, 0, 0}}));
  }
}

TEST(StepEdgeSamples, UniformParams) {
  EXPECT_EQ(tessellate::uniform_params(1.0, 2.0, 4), (std::vector<double>{1.0, 1.25, 1.5, 1.75, 2.0}));
  EXPECT_EQ(tessellate::uniform_params(0.0, -3.0, 3), (std::vector<double>{0.0, -1.0, -2.0, -3.0}));
  EXPECT_EQ(tessellate::uniform_params(5.0, 5.0, 1), (std::vector<double>{5.0, 5.0}));
}

// A cubic B-spline wave, a hyperbola and a parabola: every chord within c of the curve
// (measured on the curve, not by the sampler's own midpoint test), the counts doubling
// with the factor, and the limit of 4000 × factor parameters holding.
TEST(StepEdgeSamples, BisectedCurvesStayWithinTheChordTolerance) {
  ModelBuilder m;
  NurbsCurve wave;
  wave.degree = 3;
  for (int i = 0; i < 8; ++i) wave.control_points.push_back({static_cast<double>(i), i % 2 ? 1.5 : -1.5, 0.2 * i});
  wave.weights.assign(8, 1.0);
  wave.weights[3] = 2.5;
  wave.knots = {0, 0, 0, 0, 0.2, 0.3, 0.5, 0.8, 1, 1, 1, 1};
  const std::size_t spline = m.curve({StepCurve::BSpline{wave}});
  const std::size_t hyperbola = m.curve({StepCurve::Hyperbola{2.0, 1.0, standard_frame()}});
  const std::size_t parabola = m.curve({StepCurve::Parabola{0.5, standard_frame({0, 0, 1})}});
  const std::size_t s0 = m.point(wave.eval(0.0)), s1 = m.point(wave.eval(1.0));
  const std::size_t h0 = m.point({2 * std::cosh(-1.5), std::sinh(-1.5), 0}), h1 = m.point({2 * std::cosh(2.0), std::sinh(2.0), 0});
  const std::size_t p0 = m.point({0.5 * 4, -2 * 0.5 * 2, 1}), p1 = m.point({0.5 * 9, 2 * 0.5 * 3, 1});
  m.edge(s0, s1, spline);
  m.edge(h0, h1, hyperbola);
  m.edge(p0, p1, parabola);
  for (double chord : {1e-2, 1e-4}) {
    const TessContext context = context_of(m.brep, chord, 1e-6);
    for (std::size_t e = 0; e < 3; ++e) {
      SCOPED_TRACE("edge " + std::to_string(e) + ", chord " + std::to_string(chord));
      const EdgeSamples s = tessellate::edge_samples(context, m.brep.edges[e], 1);
      EXPECT_LE(worst_chord_gap(m.brep.curves[m.brep.edges[e].curve], s), chord * (1 + 1e-6));
      EXPECT_TRUE(std::is_sorted(s.params.begin(), s.params.end()));
      for (std::size_t k = 1; k + 1 < s.points.size(); ++k)
        EXPECT_EQ(s.points[k], m.brep.curves[m.brep.edges[e].curve].point_at(s.params[k]));
    }
  }
  // A tolerance no chord can meet: the list stops at the limit, which the factor scales.
  const TessContext tight = context_of(m.brep, 1e-300, 1e-6);
  EXPECT_EQ(tessellate::edge_samples(tight, m.brep.edges[0], 1).points.size(), 4000u);
  EXPECT_EQ(tessellate::edge_samples(tight, m.brep.edges[0], 2).points.size(), 8000u);
  // A tolerance every chord meets: the uniform start, 2 × 8 and 8 segments, doubled by the factor.
  const TessContext loose = context_of(m.brep, 1e3, 1e-6);
  EXPECT_EQ(tessellate::edge_samples(loose, m.brep.edges[0], 1).points.size(), 17u);
  EXPECT_EQ(tessellate::edge_samples(loose, m.brep.edges[0], 2).points.size(), 33u);
  EXPECT_EQ(tessellate::edge_samples(loose, m.brep.edges[1], 1).points.size(), 9u);
  EXPECT_EQ(tessellate::edge_samples(loose, m.brep.edges[2], 4).points.size(), 33u);
}

// A rational quadratic full circle (a closed B-spline) sampled from a vertex in the
// middle of its domain all the way round: the run goes past the domain's end and must
// come back to the start of the curve, not stop at its end point.
TEST(StepEdgeSamples, ClosedSplinePastItsDomainStaysOnTheCurve) {
  const NurbsCurve ring = unit_ring();
  for (bool same_sense : {true, false}) {
    SCOPED_TRACE(same_sense ? "same sense" : "against the curve");
    ModelBuilder m;
    const std::size_t c = m.curve({StepCurve::BSpline{ring}});
    const std::size_t v = m.point({0, 1, 0});  // the parameter 0.25
    m.edge(v, v, c, same_sense);
    const TessContext context = context_of(m.brep, 1e-3, 1e-6);
    const EdgeSamples s = tessellate::edge_samples(context, m.brep.edges[0], 1);
    EXPECT_NEAR(std::abs(s.params.back() - s.params.front()), 1.0, 1e-12);
    for (const Vec3& p : s.points) EXPECT_NEAR(vec3::norm(p), 1.0, 1e-12);
    // A chord that jumps back over the domain's end point would leave the circle.
    for (std::size_t k = 0; k + 1 < s.points.size(); ++k) {
      const Vec3 mid = vec3::scale(vec3::add(s.points[k], s.points[k + 1]), 0.5);
      EXPECT_LE(1.0 - vec3::norm(mid), 1e-3 * (1 + 1e-9)) << "chord " << k;
    }
    // Every quarter of the circle is visited.
    for (const Vec3 q : {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{-1, 0, 0}, Vec3{0, -1, 0}})
      EXPECT_TRUE(std::any_of(s.points.begin(), s.points.end(),
                              [&](const Vec3& p) { return vec3::norm(vec3::sub(p, q)) < 0.1; }));
  }
}

// Edges between the same two vertices: along the same arc (one stored each way, on
// circles of opposite axes) they end with one set of points; the two halves of a
// circle keep their own.
TEST(StepCoincidentEdges, SameArcMergesHalvesStayApart) {
  ModelBuilder m;
  const std::size_t up = m.curve(circle(1.0, standard_frame()));
  const std::size_t down = m.curve(circle(1.0, frame({0, 0, 0}, {0, 1, 0}, {0, 0, -1})));
  const std::size_t a = m.point({1, 0, 0}), b = m.point({-1, 0, 0});
  const std::size_t upper = m.edge(a, b, up);          // through (0, 1, 0)
  const std::size_t upper_again = m.edge(b, a, down);  // the same arc, stored the other way
  const std::size_t lower = m.edge(a, b, up, false);   // through (0, −1, 0)
  const std::size_t lower_again = m.edge(a, b, down);  // through (0, −1, 0) as well
  TessContext context = context_of(m.brep, 1e-3, 1e-6);
  for (const StepEdge& edge : m.brep.edges) context.samples.push_back(tessellate::edge_samples(context, edge, 1));
  const std::vector<EdgeSamples> before = context.samples;
  tessellate::merge_coincident_edges(m.brep, context.samples, context.point_tol);

  EXPECT_EQ(context.samples[upper].points, before[upper].points);
  EXPECT_EQ(context.samples[lower].points, before[lower].points);  // the other half: apart
  std::vector<Vec3> reversed = before[upper].points;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(context.samples[upper_again].points, reversed);
  EXPECT_EQ(context.samples[lower_again].points, before[lower].points);  // same way: not reversed
  for (std::size_t e : {upper_again, lower_again}) {
    const EdgeSamples& s = context.samples[e];
    EXPECT_EQ(s.params.front(), before[e].params.front());
    EXPECT_EQ(s.params.back(), before[e].params.back());
    ASSERT_EQ(s.params.size(), s.points.size());
    // Parameters are the edge's own curve's, running monotonically from end to end.
    for (std::size_t k = 1; k + 1 < s.points.size(); ++k)
      EXPECT_LT(vec3::norm(vec3::sub(m.brep.curves[down].point_at(s.params[k]), s.points[k])), 1e-14);
    EXPECT_TRUE(std::is_sorted(s.params.begin(), s.params.end()) ||
                std::is_sorted(s.params.rbegin(), s.params.rend()));
  }
}

}  // namespace
