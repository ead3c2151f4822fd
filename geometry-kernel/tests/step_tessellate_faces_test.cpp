// The triangulation of STEP faces in their parameter planes, on faces built by hand:
// planes with holes, cylinder bands and their interior grids, crossing and touching
// bounds, the empty sliver and the domain that yields nothing, the facing by sense,
// the flips and their margin, the report of facets off their surface, and the warning
// when crossing bounds reach the last pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/step/tessellate/domain_inside.hpp"
#include "geometry-kernel/step/tessellate/face_triangles.hpp"
#include "geometry-kernel/step/tessellate/interior_grid.hpp"
#include "geometry-kernel/tests/step_tessellate_support.hpp"

using namespace tessark;
using namespace tessark::step_test;

namespace {

constexpr double kFacesPi = std::numbers::pi;

FaceLoop faces_loop_of(const std::vector<Point2>& params, const StepSurface& surface) {
  FaceLoop loop;
  for (const Point2& p : params) loop.push(surface.point_at(p[0], p[1]), p);
  return loop;
}

FaceDomain faces_domain(const StepSurface& surface, std::vector<std::vector<Point2>> loops, bool sense = true) {
  FaceDomain d{tessellate::domain_surface(surface), {}, 7, sense};
  for (const auto& l : loops) d.loops.push_back(faces_loop_of(l, surface));
  return d;
}

// The loop with every side that runs along u cut into pieces no longer than `step`, as
// a cylinder's sampled rims and straight sides come.
std::vector<Point2> faces_sampled(const std::vector<Point2>& corners, double step) {
  std::vector<Point2> out;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const Point2 &p = corners[i], &q = corners[(i + 1) % corners.size()];
    const int pieces = std::max(1, static_cast<int>(std::ceil(std::abs(q[0] - p[0]) / step)));
    for (int k = 0; k < pieces; ++k)
      out.push_back({p[0] + (q[0] - p[0]) * k / pieces, p[1] + (q[1] - p[1]) * k / pieces});
  }
  return out;
}

TessContext faces_context(double chord = 1e-3) {
  TessContext context;
  context.chord_tol = chord;
  context.point_tol = chord / 10;
  return context;
}

Vec3 faces_normal(const std::array<Vec3, 3>& t) {
  return vec3::cross(vec3::sub(t[1], t[0]), vec3::sub(t[2], t[0]));
}

// The records of one run, on this thread.
struct FacesLog {
  FacesLog() { log::begin(); }
  std::vector<log::LogRecord> records() { return log::end(log::Clock::now()).records; }
};

bool faces_has_record(const std::vector<log::LogRecord>& records, log::Level level, const std::string& text) {
  return std::any_of(records.begin(), records.end(), [&](const log::LogRecord& r) {
    return r.level == level && r.stage == "step.facets" && r.message == text;
  });
}

// Every bound segment (two distinct model points) is an edge of the triangles.
std::size_t faces_lost_segments(const FaceDomain& d, const std::vector<std::array<Vec3, 3>>& triangles) {
  std::set<std::pair<Vec3, Vec3>> edges;
  for (const auto& t : triangles)
    for (int k = 0; k < 3; ++k) edges.insert(std::minmax(t[k], t[(k + 1) % 3]));
  std::size_t lost = 0;
  for (const FaceLoop& loop : d.loops)
    for (std::size_t i = 0; i < loop.size(); ++i) {
      const Vec3 &a = loop.points[i], &b = loop.points[(i + 1) % loop.size()];
      if (a != b && !edges.contains(std::minmax(a, b))) ++lost;
    }
  return lost;
}

const StepSurface kFacesPlane{StepSurface::Plane{standard_frame()}};

// A plane square with a square hole: no interior points, the triangles cover the area
// exactly, keep every bound segment and face +z or -z by the sense.
TEST(StepFaceTriangles, PlaneWithHoleBySense) {
  for (bool sense : {true, false}) {
    SCOPED_TRACE(sense);
    const FaceDomain d = faces_domain(kFacesPlane, {{{0, 0}, {4, 0}, {4, 3}, {0, 3}}, {{1, 1}, {1, 2}, {2, 2}, {2, 1}}}, sense);
    const FaceResult r = tessellate::triangulate_domain(faces_context(), d, true);
    const auto* f = std::get_if<FaceResult::Faceted>(&r.value);
    ASSERT_NE(f, nullptr);
    double area = 0.0;
    std::set<Vec3> corners;
    for (const auto& t : f->triangles) {
      const Vec3 n = faces_normal(t);
      EXPECT_GT(sense ? n[2] : -n[2], 0.0);
      area += vec3::norm(n) / 2;
      corners.insert(t.begin(), t.end());
    }
    EXPECT_NEAR(area, 11.0, 1e-12);
    EXPECT_EQ(corners.size(), 8u);  // the bound points only
    EXPECT_EQ(faces_lost_segments(d, f->triangles), 0u);
  }
}

// On a cylinder (no curvature along v, no twist) the v step is the box height, cut by
// the aspect rule to 4 times the u step's model length: a short band gets no interior
// line in v, a tall one does, and every kept point keeps 0.33 steps off the loops.
TEST(StepFaceTriangles, CylinderGridLinesAsTable) {
  struct Case {
    double height;
    std::size_t lines_v;  // 0: at least 2
  };
  const StepSurface cylinder{StepSurface::Cylinder{1.0, standard_frame()}};
  const double c = 1e-3, a = 2 * kFacesPi / 12;
  // The u step by the chord and angle rules (|S_u| = 1, normal curvature 1).
  const double h_u = std::min(std::sqrt(8 * c), a);
  for (const Case& k : std::vector<Case>{{0.5 * h_u, 1}, {3.9 * h_u, 1}, {4.1 * h_u, 2}, {39.9 * h_u, 10}}) {
    SCOPED_TRACE(k.height);
    const FaceDomain d =
        faces_domain(cylinder, {faces_sampled({{0, 0}, {kFacesPi, 0}, {kFacesPi, k.height}, {0, k.height}}, 0.05)});
    const DomainInside inside(d.loops);
    const InteriorGrid g = tessellate::interior_grid(d.surface, d.loops, inside, c, a);
    EXPECT_NEAR(g.step_u, h_u, 1e-6);
    EXPECT_NEAR(g.step_v, std::min(k.height, 4 * h_u), 1e-6);
    EXPECT_EQ(g.lines_v, k.lines_v);
    if (k.lines_v < 2) {
      EXPECT_TRUE(g.params.empty());
    }
    for (const Point2& p : g.params) {
      const double clear = std::min({p[0] / g.step_u, (kFacesPi - p[0]) / g.step_u, p[1] / g.step_v,
                                     (k.height - p[1]) / g.step_v});
      EXPECT_GT(clear, 0.33);
    }
    // The interior points brought the triangles onto the surface within the chord.
    const FaceResult r = tessellate::triangulate_domain(faces_context(c), d, true);
    const auto* f = std::get_if<FaceResult::Faceted>(&r.value);
    ASSERT_NE(f, nullptr);
    for (const auto& t : f->triangles) {
      const Vec3 g3 = vec3::scale(vec3::add(vec3::add(t[0], t[1]), t[2]), 1.0 / 3);
      EXPECT_LE(1.0 - std::hypot(g3[0], g3[1]), c);
      EXPECT_GT(vec3::dot(faces_normal(t), {g3[0], g3[1], 0}), 0.0);  // outward with the sense
    }
    EXPECT_EQ(faces_lost_segments(d, f->triangles), 0u);
  }
}

// Crossing, touching and overlapping segments by the sweep, with brute force over all
// pairs on random segments as the second opinion.
TEST(StepFaceTriangles, CrossingSegmentsAsTable) {
  struct Case {
    const char* what;
    std::vector<Point2> points;
    std::vector<tessellate::SegmentIndices> segments;
    std::vector<std::size_t> crossing;
  };
  const std::vector<Case> cases = {
      {"an X", {{0, 0}, {2, 2}, {0, 2}, {2, 0}}, {{0, 1}, {2, 3}}, {0, 1}},
      {"sharing an end", {{0, 0}, {2, 2}, {2, 0}}, {{0, 1}, {0, 2}}, {}},
      {"an end on the other's inside", {{0, 0}, {2, 2}, {1, 1}, {2, 0}}, {{0, 1}, {2, 3}}, {}},
      {"collinear overlap", {{0, 0}, {2, 0}, {1, 0}, {3, 0}}, {{0, 1}, {2, 3}}, {}},
      {"apart in v", {{0, 0}, {2, 0}, {0, 1}, {2, 1.5}}, {{0, 1}, {2, 3}}, {}},
      {"apart in u", {{0, 0}, {1, 1}, {1.5, 0}, {3, 1}}, {{0, 1}, {2, 3}}, {}},
      {"a vertical through", {{0, 0}, {4, 1}, {2, -1}, {2, 3}, {5, 5}}, {{0, 1}, {2, 3}, {3, 4}}, {0, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(tessellate::crossing_segments(k.points, k.segments), k.crossing);
  }
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> coord(0, 1);
  std::vector<Point2> points;
  std::vector<tessellate::SegmentIndices> segments;
  for (std::size_t s = 0; s < 300; ++s) {
    points.push_back({coord(rng), coord(rng)});
    points.push_back({points.back()[0] + 0.1 * coord(rng), points.back()[1] + 0.2 * (coord(rng) - 0.5)});
    segments.push_back({2 * s, 2 * s + 1});
  }
  std::vector<std::size_t> brute;
  for (std::size_t s = 0; s < segments.size(); ++s)
    for (std::size_t t = 0; t < segments.size(); ++t)
      if (s != t && cdt2::segments_cross(points, segments[s].first, segments[s].second, segments[t].first,
                                         segments[t].second)) {
        brute.push_back(s);
        break;
      }
  EXPECT_FALSE(brute.empty());
  EXPECT_EQ(tessellate::crossing_segments(points, segments), brute);
}

// A plane loop whose bound crosses itself (a bow tie whose crossing sides are 5 and
// 6.1 long): with diagnosis the longer one comes back as a Split; in the last pass
// without it the face is triangulated and a warning names it.
// The triangles inside the bounds by the walk across the triangulation are those whose
// centroid the even-odd test puts inside: a spiky star (each spike crossing most lines
// across the face) with a hole; bounds the walk cannot take are left to the centroid
// test.
TEST(StepFaceTriangles, TrianglesInsideBoundsAsTheCentroidTest) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Point2> points;
  std::vector<tessellate::SegmentIndices> segments;
  std::vector<FaceLoop> loops;
  const auto add_loop = [&](const std::vector<Point2>& loop) {
    const std::size_t base = points.size();
    for (std::size_t i = 0; i < loop.size(); ++i) segments.push_back({base + i, base + (i + 1) % loop.size()});
    points.insert(points.end(), loop.begin(), loop.end());
    FaceLoop f;
    for (const Point2& p : loop) f.push({p[0], p[1], 0}, p);
    loops.push_back(std::move(f));
  };
  std::vector<Point2> star;
  for (int k = 0; k < 2000; ++k) {
    const double a = 2 * kFacesPi * k / 2000, r = k % 2 == 0 ? 1.0 : 0.3 + 0.6 * unit(rng);
    star.push_back({r * std::cos(a), r * std::sin(a)});
  }
  add_loop(star);
  add_loop({{-0.1, -0.1}, {-0.1, 0.1}, {0.1, 0.1}, {0.1, -0.1}});
  const cdt2::Triangulation cdt = cdt2::triangulate(points, std::vector<Edge2>(segments.begin(), segments.end()));
  const auto walked = tessellate::triangles_inside_bounds(cdt, segments);
  ASSERT_TRUE(walked.has_value());
  const DomainInside inside(loops);
  std::vector<tessellate::TriangleIndices> expected;
  for (const Cdt2::Triple& t : cdt2::collect_triangles(cdt.cdt)) {
    const Point2 g{(points[t[0]][0] + points[t[1]][0] + points[t[2]][0]) / 3,
                   (points[t[0]][1] + points[t[1]][1] + points[t[2]][1]) / 3};
    if (inside.contains(g)) expected.push_back(t);
  }
  ASSERT_GT(expected.size(), 1000u);
  EXPECT_EQ(*walked, expected);

  // A repeated segment or one that is missing leaves the choice to the centroid test.
  std::vector<tessellate::SegmentIndices> twice = segments;
  twice.push_back(segments.front());
  EXPECT_FALSE(tessellate::triangles_inside_bounds(cdt, twice).has_value());
  cdt2::Triangulation missing = cdt;
  missing.missing.push_back({0, 1});
  EXPECT_FALSE(tessellate::triangles_inside_bounds(missing, segments).has_value());
}

TEST(StepFaceTriangles, CrossingBoundsSplitOrWarn) {
  const FaceDomain d = faces_domain(kFacesPlane, {{{0, 0}, {4, 0}, {0, 3}, {5, 3.5}}});
  {
    const FaceResult r = tessellate::triangulate_domain(faces_context(), d, true);
    const auto* split = std::get_if<FaceResult::Split>(&r.value);
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(split->segments.size(), 1u);
    EXPECT_EQ(split->segments[0][0], (Vec3{5, 3.5, 0}));
    EXPECT_EQ(split->segments[0][1], (Vec3{0, 0, 0}));
  }
  FacesLog session;
  const FaceResult r = tessellate::triangulate_domain(faces_context(), d, false);
  EXPECT_TRUE(std::holds_alternative<FaceResult::Faceted>(r.value));
  const auto records = session.records();
  EXPECT_TRUE(faces_has_record(records, log::Level::Warn, "face #7: 2 bound segments cross, its facets may leak"));
}

// split_request keeps the recorded segments of at least 0.95 of the longest, in order.
TEST(StepFaceTriangles, SplitRequestKeepsTheLongest) {
  const std::vector<Vec3> points = {{0, 0, 0}, {10, 0, 0}, {0, 9.6, 0}, {0, 0, 9.4}, {0, 0, 20}};
  const std::vector<tessellate::SegmentIndices> segments = {{0, 1}, {0, 2}, {0, 3}, {3, 4}};
  const std::vector<std::size_t> recorded = {2, 1, 0};
  const auto r = std::get<FaceResult::Split>(tessellate::split_request(points, segments, recorded).value);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0][1], points[2]);
  EXPECT_EQ(r.segments[1][1], points[1]);
}

// A segment that is no triangle edge is lost unless its two ends are one model point
// (a pole's side).
TEST(StepFaceTriangles, MissingSegmentsSkipPoleSides) {
  const std::vector<Vec3> points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {1, 1, 0}};
  const std::vector<tessellate::TriangleIndices> triangles = {{0, 1, 2}, {1, 4, 2}};
  const std::vector<tessellate::SegmentIndices> segments = {{0, 1}, {1, 2}, {2, 3}, {0, 4}, {4, 1}, {3, 0}};
  EXPECT_EQ(tessellate::missing_segments(triangles, points, segments), (std::vector<std::size_t>{3, 5}));
}

// Domains that yield no triangles: a sliver enclosing nothing is an empty face with its
// record; a loop run twice round (even-odd: all outside) fails with the text.
TEST(StepFaceTriangles, EmptyDomainsAsTable) {
  struct Case {
    const char* what;
    std::vector<Point2> loop;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a collinear sliver", {{0, 0}, {1, 0}, {2, 0}, {1, 0}}, ""},
      {"a square twice round", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 1}},
       "its bounds do not triangulate in its parameters"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FacesLog session;
    const FaceResult r = tessellate::triangulate_domain(faces_context(), faces_domain(kFacesPlane, {k.loop}), false);
    const auto records = session.records();
    if (k.failure.empty()) {
      const auto* f = std::get_if<FaceResult::Faceted>(&r.value);
      ASSERT_NE(f, nullptr);
      EXPECT_TRUE(f->triangles.empty());
      EXPECT_TRUE(faces_has_record(records, log::Level::Debug, "face #7: its bounds enclose nothing, no facets"));
    } else {
      const auto* f = std::get_if<FaceResult::Failed>(&r.value);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->message, k.failure);
      EXPECT_EQ(f->face, 7u);
    }
  }
}

// With a chord far below what 200 grid lines can reach, the facets stray from the
// sphere: they are kept, and the distance is recorded.
TEST(StepFaceTriangles, FacetsOffTheirSurfaceAreReported) {
  const StepSurface sphere{StepSurface::Sphere{1.0, standard_frame()}};
  const FaceDomain d = faces_domain(sphere, {{{0, 0}, {1, 0}, {1, 0.5}, {0, 0.5}}});
  FacesLog session;
  const FaceResult r = tessellate::triangulate_domain(faces_context(1e-9), d, false);
  const auto records = session.records();
  const auto* f = std::get_if<FaceResult::Faceted>(&r.value);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->triangles.empty());
  const auto off = std::find_if(records.begin(), records.end(), [](const log::LogRecord& x) {
    return x.message.starts_with("face #7: a facet ") && x.message.ends_with(" off its surface (chord 1e-09)");
  });
  EXPECT_NE(off, records.end());
}

// The worst corner's cosine, worked out by hand.
TEST(StepFaceTriangles, MaxAngleCosineAsTable) {
  struct Case {
    Vec3 a, b, c;
    double cosine;
  };
  const double h = std::sqrt(3.0) / 2;
  for (const Case& k : std::vector<Case>{{{0, 0, 0}, {1, 0, 0}, {0.5, h, 0}, 0.5},
                                         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, std::sqrt(0.5)},
                                         {{0, 0, 0}, {2, 0, 0}, {1, 0, 0}, 1.0},
                                         {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, 1.0}})
    EXPECT_NEAR(tessellate::max_angle_cosine(k.a, k.b, k.c), k.cosine, 1e-15);
}

// Two triangles of a quadrilateral: the worse diagonal is flipped; a square's diagonal
// (equal both ways) is not; a concave pair is never flipped.
TEST(StepFaceTriangles, FlipsAsTable) {
  struct Case {
    const char* what;
    std::vector<Point2> params;
    bool flipped;
  };
  const std::vector<Case> cases = {
      {"a long thin diagonal", {{0, 0}, {4, 0}, {2, 0.5}, {2, -0.5}}, true},
      {"a square", {{0, 0}, {1, 1}, {0, 1}, {1, 0}}, false},
      {"concave", {{0, 0}, {4, 0}, {2, 0.5}, {5, -0.5}}, false},
  };
  const DomainSurface surface = tessellate::domain_surface(kFacesPlane);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<Vec3> points;
    for (const Point2& p : k.params) points.push_back({p[0], p[1], 0});
    std::vector<tessellate::TriangleIndices> t = {{0, 1, 2}, {1, 0, 3}};
    const auto before = t;
    tessellate::flip_edges(t, points, k.params, surface, 1e-3);
    EXPECT_EQ(t != before, k.flipped);
    if (k.flipped) {
      EXPECT_EQ(t, (std::vector<tessellate::TriangleIndices>{{0, 3, 2}, {3, 1, 2}}));
    }
  }
}

// Random points triangulated in a parameter plane that the surface stretches tenfold
// in v: the flips leave a triangulation of the same area with every triangle still
// counter-clockwise, never a worse worst corner, and stop within 32 passes.
TEST(StepFaceTriangles, FlipsOnAStretchedPlaneKeepAValidTriangulation) {
  const StepSurface stretched{StepSurface::Plane{StepFrame{{0, 0, 0}, {1, 0, 0}, {0, 10, 0}, {0, 0, 1}}}};
  const DomainSurface surface = tessellate::domain_surface(stretched);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> coord(0, 1);
  std::vector<Point2> params = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int k = 0; k < 400; ++k) params.push_back({coord(rng), coord(rng)});
  std::vector<Vec3> points;
  for (const Point2& p : params) points.push_back(stretched.point_at(p[0], p[1]));
  const std::vector<Edge2> square = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
  std::vector<tessellate::TriangleIndices> triangles;
  for (const auto& t : cdt2::collect_triangles(cdt2::triangulate(params, square).cdt)) triangles.push_back(t);
  const auto worst = [&] {
    double w = -1;
    for (const auto& t : triangles) w = std::max(w, tessellate::max_angle_cosine(points[t[0]], points[t[1]], points[t[2]]));
    return w;
  };
  const double before = worst();
  const auto original = triangles;
  const std::size_t passes = tessellate::flip_edges(triangles, points, params, surface, 1e-3);
  EXPECT_GT(passes, 0u);
  EXPECT_LE(passes, 32u);
  EXPECT_NE(triangles, original);
  EXPECT_LE(worst(), before);
  double area = 0.0;
  for (const auto& t : triangles) {
    const Point2 &a = params[t[0]], &b = params[t[1]], &c = params[t[2]];
    const double twice = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    EXPECT_GT(twice, 0.0);
    area += twice / 2;
  }
  EXPECT_NEAR(area, 1.0, 1e-12);
}

// The facing of emitted triangles by sense and parameter orientation; a triangle with
// two equal model points (at a pole) is dropped.
TEST(StepFaceTriangles, EmitBySenseAsTable) {
  const std::vector<Point2> params = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  const std::vector<Vec3> points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}};
  const std::vector<tessellate::TriangleIndices> triangles = {{0, 1, 2}, {0, 2, 1}, {0, 1, 3}};
  struct Case {
    bool sense;
    std::vector<std::array<Vec3, 3>> out;
  };
  const Vec3 &a = points[0], &b = points[1], &c = points[2];
  for (const Case& k : std::vector<Case>{{true, {{a, b, c}, {a, b, c}}}, {false, {{a, c, b}, {a, c, b}}}})
    EXPECT_EQ(tessellate::emit_triangles(triangles, points, params, k.sense), k.out) << k.sense;
}

}  // namespace
