// The discretised shape of a B-rep: which edges get which curve, their samples, and the
// six snap operations, checked against closed forms, brute-force searches over the
// curves' own parameters, SciPy's arc lengths and gmsh's nearest curve points.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/geom/tube.hpp"
#include "geometry-kernel/tests/python_reference.hpp"
#include "geometry-kernel/tet/curve/discretise.hpp"
#include "geometry-kernel/tet/curve/kinds.hpp"

namespace {

using namespace tessark;
using namespace tessark::vec3;
using nlohmann::json;

constexpr double SNAP_PI = std::numbers::pi;
// The first argument of the snap operations: whether the index that follows it counts edges or
// faces. Other values such as 0 and 3 are expected to find nothing, as the build test checks.
constexpr std::uint32_t SNAP_EDGE = 1, SNAP_FACE = 2;

// Wraps a bare circle into a BrepCurve so that callers can pass snap_circle directly; the other
// kinds of curve go through the overload below and are wrapped by the caller.
BrepEdge snap_edge(std::vector<Vec3> points, BrepCurve::Circle c) { return {std::move(points), {}, {c}, 0, 0}; }
BrepEdge snap_edge(std::vector<Vec3> points, BrepCurve curve) { return {std::move(points), {}, std::move(curve), 0, 0}; }

// A B-rep of the given edges and one face per surface.
BrepModel snap_brep(std::vector<BrepEdge> edges, std::vector<Surface> surfaces = {}) {
  BrepModel m;
  m.edges = std::move(edges);
  // Face i refers to surface i, so a test can use a surface's place in its list as the face's
  // index. The loop reads surfaces.size(), so the move into the model has to come after it.
  for (std::uint32_t i = 0; i < surfaces.size(); ++i) {
    BrepFace f;
    f.surface = i;
    m.faces.push_back(f);
  }
  m.surfaces = std::move(surfaces);
  return m;
}

// f at `count` parameters spread evenly over [t0, t1].
std::vector<Vec3> snap_points_along(const std::function<Vec3(double)>& f, double t0, double t1, std::size_t count) {
  std::vector<Vec3> out;
  // Dividing by count - 1 puts the last point at t1, so both ends of the range are included. It
  // needs count of at least 2, as a single point would compute 0/0. t1 may be below t0, which
  // gives the points in the opposite order; several edges below are built that way.
  for (std::size_t k = 0; k < count; ++k) out.push_back(f(t0 + (t1 - t0) * static_cast<double>(k) / static_cast<double>(count - 1)));
  return out;
}

BrepCurve::Circle snap_circle(double r) { return {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, r}; }

// Angles are measured from the x axis in the plane z = 0, which agrees with the axis and reference
// direction that snap_circle records.
Vec3 snap_on_circle(double r, double a) { return {r * std::cos(a), r * std::sin(a), 0}; }

// The point of f over [t0, t1] nearest p: the best of 20001 samples, then golden-section
// search between its neighbours.
Vec3 snap_brute_force(const std::function<Vec3(double)>& f, double t0, double t1, const Vec3& p) {
  constexpr int N = 20000;
  const auto d = [&](double t) { return norm(sub(f(t), p)); };
  int best = 0;
  // The coarse pass picks out the right valley when the distance has several local minima, which
  // golden-section search alone could not do. The strict comparison keeps the first of equal
  // samples.
  for (int k = 1; k <= N; ++k)
    if (d(t0 + (t1 - t0) * k / N) < d(t0 + (t1 - t0) * best / N)) best = k;
  // The bracket is one step to either side of the best sample, cut off at the ends so that the
  // search stays on the edge. With t1 below t0 the bracket simply runs downwards, and the steps
  // below work unchanged because g turns negative with it.
  double a = t0 + (t1 - t0) * std::max(best - 1, 0) / N, b = t0 + (t1 - t0) * std::min(best + 1, N) / N;
  for (int i = 0; i < 200; ++i) {
    // The factor is the inverse golden ratio. Each round keeps 0.618 of the bracket, so 200 rounds
    // shrink it by about 1e-42, far past what doubles can resolve; the result is limited by
    // rounding in d and not by the number of rounds.
    const double g = (b - a) * 0.6180339887498949;
    if (d(b - g) < d(a + g)) b = a + g; else a = b - g;
  }
  return f(0.5 * (a + b));
}

NurbsCurve snap_nurbs(std::vector<double> knots, std::vector<Vec3> points, std::vector<double> weights, std::size_t degree) {
  NurbsCurve c;
  c.knots = std::move(knots);
  c.control_points = std::move(points);
  c.weights = std::move(weights);
  c.degree = degree;
  return c;
}

// ---- which curve each edge gets

TEST(EdgeSnapBuild, PartCasesGetTheirCurvesAndSamples) {
  const double r = 2;
  // Nine points over eight equal steps, the last falling on the first up to rounding, which is
  // what makes the edge a full turn. The reversed copy covers the same circle in the other
  // direction.
  const std::vector<Vec3> full = snap_points_along([&](double a) { return snap_on_circle(r, a); }, 0, 2 * SNAP_PI, 9);
  std::vector<Vec3> backwards(full.rbegin(), full.rend());
  const std::vector<Vec3> same(3, Vec3{1, 1, 1});
  // In doubles 1 + 1e-16 rounds to 1, so the second point equals the first, while 1 + 5e-16
  // becomes about 1 + 4.4e-16. The points are therefore not all identical, yet their spread stays
  // below 1e-15.
  const std::vector<Vec3> almost{{1, 1, 1}, {1 + 1e-16, 1, 1}, {1, 1, 1 + 5e-16}};
  const std::vector<Vec3> three{{2, 0, 0}, {0, 2, 0}, {-2, 0, 0}};
  const std::vector<Vec3> forty = snap_points_along([&](double a) { return snap_on_circle(r, a); }, 0, 3, 40);
  // An edge's place in this list is the index used in the checks below, so a new case belongs at
  // the end, together with a change to the expected entry counts.
  const BrepModel m = snap_brep({
      snap_edge(same, snap_circle(r)),                                                      // 0 coincident
      snap_edge(almost, BrepCurve{BrepCurve::Polyline{}}),                                  // 1 within 1e-15
      snap_edge(full, snap_circle(r)),                                                      // 2 full circle
      snap_edge(backwards, snap_circle(r)),                                                 // 3 the other way
      snap_edge(three, snap_circle(r)),                                                     // 4 three points
      snap_edge(forty, snap_circle(r)),                                                     // 5 forty points
      snap_edge(three, BrepCurve{BrepCurve::Ellipse{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 0, 2}}),  // 6 a = 0
      snap_edge(three, BrepCurve{BrepCurve::Polyline{}}),                                   // 7 kind 6
      snap_edge(three, BrepCurve{BrepCurve::Line{{0, 0, 0}, {1, 0, 0}}}),                   // 8 a line
  });
  const BrepSnap snap = curve::discretise_edges(m);
  ASSERT_EQ(snap.entries.size(), 9u);
  ASSERT_EQ(snap.shaped.size(), 9u);

  // Coincident points leave an edge without a curve even when one is recorded, as edge 0's circle
  // shows. The entry stays empty, and every operation has to report that nothing was found instead
  // of reading through it.
  for (std::uint32_t e : {0u, 1u}) {
    SCOPED_TRACE(e);
    EXPECT_FALSE(snap.entries[e]);
    EXPECT_FALSE(curve::is_shaped(snap, SNAP_EDGE, e));
    const Vec3 p{1, 2, 3};
    EXPECT_FALSE(curve::snap_point(snap, SNAP_EDGE, e, p));
    EXPECT_FALSE(curve::sample_chord(snap, SNAP_EDGE, e, p));
    EXPECT_FALSE(curve::face_params(snap, SNAP_EDGE, e, p));
    EXPECT_FALSE(curve::locate_hinted(snap, SNAP_EDGE, e, p, {0, 0}));
    EXPECT_FALSE(curve::sample_hinted(snap, SNAP_EDGE, e, p, {0, 0}));
    EXPECT_FALSE(snap.movable(SNAP_EDGE, e));
  }

  struct SweepCase {
    std::uint32_t edge;
    double sweep;
  };
  // The sign of the sweep follows the order of the edge's points, while the parameter is an arc
  // length and stays positive. With r = 2 both directions end at 4π, about 12.566.
  for (const SweepCase& c : {SweepCase{2, 2 * SNAP_PI}, SweepCase{3, -2 * SNAP_PI}}) {
    const auto* arc = dynamic_cast<const ArcCurve*>(snap.entries[c.edge]->curve.get());
    ASSERT_TRUE(arc) << c.edge;
    EXPECT_NEAR(arc->sweep, c.sweep, 1e-12) << c.edge;
    EXPECT_NEAR(arc->param_end(), r * 2 * SNAP_PI, 1e-12);
    // Near the seam, on either side: the exact foot, found from whichever end sample.
    for (double y : {0.1, -0.1, 1e-7, -1e-7}) {
      const Vec3 p{3, y, 0};
      const auto q = curve::snap_point(snap, SNAP_EDGE, c.edge, p);
      ASSERT_TRUE(q);
      // The query lies in the circle's plane, so its foot is the query scaled to length r. At y =
      // 1e-7 that foot is only about 3.3e-8 radians from the seam, where a search confined to one
      // end of the samples would stop at the seam itself.
      EXPECT_LE(norm(sub(*q, scale(p, r / norm(p)))), 1e-12 * r) << c.edge << " y " << y;
    }
  }

  struct CountCase {
    std::uint32_t edge;
    std::size_t samples;
  };
  // The expected counts fit four intervals per edge point with a floor of 64: forty points give 4
  // · 40 + 1 = 161 samples, while nine points would give 37 and three would give 13, so both end
  // up at 65.
  for (const CountCase& c : {CountCase{2, 65}, CountCase{4, 65}, CountCase{5, 161}}) {
    const SnapCurve& sc = *snap.entries[c.edge];
    ASSERT_EQ(sc.samples.size(), c.samples) << c.edge;
    EXPECT_EQ(sc.samples.front().t, 0.0);
    EXPECT_NEAR(sc.samples.back().t, sc.curve->param_end(), 1e-15 * sc.curve->param_end());
    // The comparison is exact on purpose: a stored sample has to be the very point the curve
    // returns for its parameter, so that searches starting from samples and evaluations of the
    // curve agree to the last bit.
    for (const SnapSample& s : sc.samples) EXPECT_EQ(s.point, sc.curve->point_at(s.t));
    // The tree holds one box per segment between neighbouring samples, hence one fewer than the
    // samples.
    EXPECT_EQ(sc.bvh.boxes.size(), c.samples - 1);
  }
  // Three points around half the circle: the arc runs from the first through the last.
  const auto* half = dynamic_cast<const ArcCurve*>(snap.entries[4]->curve.get());
  ASSERT_TRUE(half);
  EXPECT_NEAR(half->sweep, SNAP_PI, 1e-15);
  EXPECT_NEAR(norm(sub(half->point_at(half->param_end()), three[2])), 0, 1e-15);

  // Edge 6 ends up as a polyline because its ellipse has a zero radius, edges 7 and 8 because of
  // their recorded kinds. The curve object runs through the edge's own points unchanged.
  for (std::uint32_t e : {6u, 7u, 8u}) {
    const auto* poly = dynamic_cast<const CurvePolyline*>(snap.entries[e]->curve.get());
    ASSERT_TRUE(poly) << e;
    EXPECT_EQ(poly->points, three);
  }
  // Being shaped depends on the recorded kind and not on the curve that was built: these three
  // edges hold the same kind of object, yet the degenerate ellipse and the line count as shaped
  // and the plain polyline does not.
  EXPECT_TRUE(curve::is_shaped(snap, SNAP_EDGE, 6));
  EXPECT_FALSE(curve::is_shaped(snap, SNAP_EDGE, 7));
  EXPECT_TRUE(curve::is_shaped(snap, SNAP_EDGE, 8));
  // Index 9 is one past the last edge, and 0 and 3 are neither edges nor faces. Such arguments are
  // answered with false or an empty result, not with an exception.
  EXPECT_FALSE(curve::is_shaped(snap, SNAP_EDGE, 9));
  EXPECT_FALSE(curve::is_shaped(snap, 0, 2));
  EXPECT_FALSE(curve::is_shaped(snap, 3, 2));
  EXPECT_FALSE(curve::snap_point(snap, 3, 2, {1, 0, 0}));
  EXPECT_FALSE(curve::snap_point(snap, SNAP_EDGE, 9, {1, 0, 0}));
}

// A shaped edge whose recorded curve cannot be built still gets a curve: its polyline.
TEST(EdgeSnapBuild, ShapedEdgesWithoutTheirCurveFallBackToThePolyline) {
  // Points along a radius span no angle about the centre.
  const std::vector<Vec3> radial{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  // A profile whose control points coincide has no length.
  auto still = std::make_shared<const NurbsCurve2>(NurbsCurve2::create({0, 0, 1, 1}, {{1, 1}, {1, 1}}, {1, 1}, 1));
  const BrepCurve plane_spline{BrepCurve::ExtrusionSection{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 0, 1, 0, still}};
  // Both ends of the parameter range are 1, so this piece of the spline has no extent although the
  // spline itself is a proper segment.
  const BrepCurve reversed_range{BrepCurve::Nurbs{1, 1, std::make_shared<const NurbsCurve>(snap_nurbs(
                                                              {0, 0, 1, 1}, {{0, 0, 0}, {1, 0, 0}}, {1, 1}, 1))}};
  // The four edges share the same points and each fails for its own reason: no angle spanned, a
  // profile without length, a zero radius and an empty parameter range.
  const BrepModel m = snap_brep({snap_edge(radial, snap_circle(1)), snap_edge(radial, plane_spline),
                                 snap_edge(radial, snap_circle(0)), snap_edge(radial, reversed_range)});
  const BrepSnap snap = curve::discretise_edges(m);
  for (std::uint32_t e = 0; e < 4; ++e) {
    SCOPED_TRACE(e);
    ASSERT_TRUE(snap.entries[e]);
    EXPECT_TRUE(dynamic_cast<const CurvePolyline*>(snap.entries[e]->curve.get()));
    EXPECT_TRUE(curve::is_shaped(snap, SNAP_EDGE, e));
    // The query stands above the inside of the second segment, so its foot on the polyline is
    // (2.5, 0, 0). A circle of radius 1 would instead answer with a point at distance 1 from the
    // centre, so the check also tells the two curves apart.
    const auto q = curve::snap_point(snap, SNAP_EDGE, e, {2.5, 1, 0});
    ASSERT_TRUE(q);
    EXPECT_NEAR(norm(sub(*q, Vec3{2.5, 0, 0})), 0, 1e-12);
  }
}

// ---- the curve searches

// Random points near arcs, ellipses and splines (open and closed): snap_point lands on
// the nearest curve point that a brute-force search over the curve's own parameter
// finds, and sample_chord on the nearest point of the sample polyline.
TEST(EdgeSnapSearch, SnapPointFindsTheNearestCurvePoint) {
  const Vec3 c{0.5, -1, 2};
  // (1, 1, 0) and (-1, 1, 1) are perpendicular, so x, y and n form an orthonormal frame. It is
  // tilted against the coordinate axes, so that an error in using the frame is not hidden by
  // zeros.
  const Vec3 x = unit_or_same(Vec3{1, 1, 0}), n = unit_or_same(Vec3{-1, 1, 1}), y = cross(n, x);
  const auto circle = [&](double rad) {
    return [=](double a) { return add(c, scale(add(scale(x, std::cos(a)), scale(y, std::sin(a))), rad)); };
  };
  const auto ellipse = [&](double a, double b) {
    return [=](double t) { return add(c, add(scale(x, a * std::cos(t)), scale(y, b * std::sin(t)))); };
  };
  // Seven control points of degree 3 need 7 + 3 + 1 = 11 knots. The double knot at 0.5 lowers the
  // smoothness there to a continuous first derivative, and the uneven weights make the curve truly
  // rational, so the search meets more than a smooth polynomial.
  auto helix = std::make_shared<const NurbsCurve>(snap_nurbs(
      {0, 0, 0, 0, 0.3, 0.5, 0.5, 1, 1, 1, 1},
      {{0, 0, 0}, {1, 0, 0.2}, {1.5, 1, 0.4}, {0.5, 1.8, 0.3}, {-0.5, 1, 0.8}, {-0.2, 0, 1}, {0.3, -0.6, 1.2}},
      {1, 0.7, 1.3, 1, 2, 0.8, 1}, 3));
  struct Case {
    const char* name;
    BrepCurve curve;
    std::function<Vec3(double)> f;
    double t0, t1;
  };
  // Each case states its curve twice, as the record under test and as a function of the curve's
  // own parameter for the brute-force search; the two must describe the same points. The full
  // circle and the reversed spline run downwards, and the first spline uses just part of its knot
  // range, so a search that left the edge would show up.
  const std::vector<Case> cases{
      {"arc", BrepCurve{BrepCurve::Circle{c, n, x, 1.5}}, circle(1.5), 0.3, 4.0},
      {"full circle", BrepCurve{BrepCurve::Circle{c, n, x, 0.7}}, circle(0.7), 2 * SNAP_PI, 0},
      {"ellipse", BrepCurve{BrepCurve::Ellipse{c, x, y, 3, 0.5}}, ellipse(3, 0.5), -1, 2.5},
      {"full ellipse", BrepCurve{BrepCurve::Ellipse{c, x, y, 0.4, 1.2}}, ellipse(0.4, 1.2), 1, 1 + 2 * SNAP_PI},
      {"spline", BrepCurve{BrepCurve::Nurbs{0.1, 0.9, helix}}, [&](double t) { return helix->eval(t); }, 0.1, 0.9},
      {"reversed spline", BrepCurve{BrepCurve::Nurbs{1, 0, helix}}, [&](double t) { return helix->eval(t); }, 1, 0},
  };
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(0, 1), off(-0.3, 0.3);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const BrepModel m = snap_brep({snap_edge(snap_points_along(k.f, k.t0, k.t1, 12), k.curve)});
    const BrepSnap snap = curve::discretise_edges(m);
    ASSERT_TRUE(snap.entries[0]);
    const SnapCurve& sc = *snap.entries[0];
    const double length = sc.curve->param_end();
    for (int i = 0; i < 60; ++i) {
      // The first four queries start at the ends: the factors are 0, -0.02, 1 and 1.02, and the
      // clamp on the next line brings the outer ones back. On the arc from 0.3 to 4.0, i = 1 gives
      // 0.226 and is clamped to 0.3. The remaining queries start from random places along the
      // edge.
      const double t = k.t0 + (k.t1 - k.t0) * (i < 4 ? (i < 2 ? -0.02 * i : 1 + 0.02 * (i - 2)) : unit(rng));
      const Vec3 p = add(k.f(std::clamp(t, std::min(k.t0, k.t1), std::max(k.t0, k.t1))), Vec3{off(rng), off(rng), off(rng)});
      const Vec3 truth = snap_brute_force(k.f, k.t0, k.t1, p);
      const Vec3 q = *curve::snap_point(snap, SNAP_EDGE, 0, p);
      // The check is one-sided, since a point closer than the brute-force answer is no error. Near
      // a minimum the distance hardly changes with the parameter, so the search fixes the distance
      // far better than the position; that is why the position on the next line gets 1e-7 and not
      // 1e-12.
      EXPECT_LE(norm(sub(q, p)), norm(sub(truth, p)) + 1e-12 * length) << i;
      EXPECT_LE(norm(sub(q, truth)), 1e-7 * length) << i;

      // The nearest point of the sample polyline, against every segment.
      double chord = std::numeric_limits<double>::infinity();
      for (std::size_t j = 0; j + 1 < sc.samples.size(); ++j) {
        const Vec3 &a = sc.samples[j].point, &b = sc.samples[j + 1].point;
        // The projection onto the segment's line, cut to [0, 1] so that a query beyond an end is
        // measured to that end. It divides by the squared segment length and so relies on
        // neighbouring samples being distinct.
        const double u = std::clamp(dot(sub(p, a), sub(b, a)) / dot(sub(b, a), sub(b, a)), 0.0, 1.0);
        chord = std::min(chord, norm(sub(p, add(a, scale(sub(b, a), u)))));
      }
      const Vec3 on_chord = *curve::sample_chord(snap, SNAP_EDGE, 0, p);
      EXPECT_NEAR(norm(sub(on_chord, p)), chord, 1e-14 * length) << i;
      // The members of BrepSnap have to give the same bits as the free functions. A hint has no
      // bearing on an edge: the hinted searches return the unhinted foot, and the arbitrary pair
      // (3, 4) comes back untouched.
      EXPECT_EQ(snap.project_to_polyline(SNAP_EDGE, 0, p), on_chord);
      EXPECT_EQ(snap.project(SNAP_EDGE, 0, p), q);
      EXPECT_EQ(curve::sample_hinted(snap, SNAP_EDGE, 0, p, {3, 4}), q);
      const auto located = curve::locate_hinted(snap, SNAP_EDGE, 0, p, {3, 4});
      ASSERT_TRUE(located);
      EXPECT_EQ(located->first, q);
      EXPECT_EQ(located->second, (Point2{3, 4}));
    }
  }
}

// ---- faces

NurbsSurface snap_bilinear_patch() {
  // A flat patch: u along x over [0, 2], v along y over [1, 3], z = 1.
  return NurbsSurface::create({1, 1}, {std::vector<double>{0, 0, 2, 2}, std::vector<double>{1, 1, 3, 3}}, {2, 2},
                              {{0, 1, 1}, {0, 3, 1}, {2, 1, 1}, {2, 3, 1}}, {1, 1, 1, 1})
      .value();
}

TEST(EdgeSnapFaces, FaceOperationsFollowTheSurfaceKind) {
  auto patch = std::make_shared<const NurbsSurface>(snap_bilinear_patch());
  // The profile runs straight from (0, 0) to (3, 0) over [0, 1], so its parameter is a third of
  // the distance along x.
  auto profile = std::make_shared<const NurbsCurve2>(NurbsCurve2::create({0, 0, 1, 1}, {{0, 0}, {3, 0}}, {1, 1}, 1));
  auto mesh = std::make_shared<const DiscreteSurface>(
      std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, std::vector<std::array<std::uint32_t, 3>>{{0, 1, 2}});
  auto path = std::make_shared<const TubePath>(std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  const BrepModel m = snap_brep({}, {
      Surface{Surface::Plane{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
      Surface{Surface::Cylinder{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 2}},
      Surface{Surface::Nurbs{patch}},
      Surface{Surface::Extrusion{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, profile}},
      Surface{Surface::Discrete{mesh}},
      Surface{Surface::Tube{0.1, path}},
  });
  const BrepSnap snap = curve::discretise_edges(m);
  const Vec3 p{1.5, 1.25, 2};
  struct Case {
    std::uint32_t face;
    bool shaped, has_params;
    Point2 params;  // when has_params
    Vec3 foot;
  };
  // Feet and parameters for p = (1.5, 1.25, 2). The cylinder scales (1.5, 1.25), of length about
  // 1.953, to radius 2, giving about (1.536, 1.280, 2). The patch's parameters equal x and y. On
  // the extrusion 3u = 1.5 gives u = 0.5, and the second parameter is the height 2. Plane and
  // cylinder report no parameters, and the mesh is not shaped.
  const std::vector<Case> cases{
      {0, true, false, {}, {1.5, 1.25, 0}},
      {1, true, false, {}, add(scale(Vec3{1.5, 1.25, 0}, 2 / std::hypot(1.5, 1.25)), Vec3{0, 0, 2})},
      {2, true, true, {1.5, 1.25}, {1.5, 1.25, 1}},
      {3, true, true, {0.5, 2}, {1.5, 0, 2}},
      {4, false, false, {}, {}},
      {5, true, true, {1, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.face);
    EXPECT_EQ(curve::is_shaped(snap, SNAP_FACE, c.face), c.shaped);
    EXPECT_EQ(snap.movable(SNAP_FACE, c.face), c.shaped);
    const auto uv = curve::face_params(snap, SNAP_FACE, c.face, p);
    ASSERT_EQ(uv.has_value(), c.has_params);
    if (uv) { EXPECT_NEAR(std::hypot((*uv)[0] - c.params[0], (*uv)[1] - c.params[1]), 0, 1e-9); }
    // The feet of the mesh and the tube are left empty in the table, so those two faces are
    // checked for their flags and parameters alone.
    if (c.face < 4) {
      const auto q = curve::snap_point(snap, SNAP_FACE, c.face, p);
      ASSERT_TRUE(q);
      EXPECT_NEAR(norm(sub(*q, c.foot)), 0, 1e-9);
      // Faces have no sample polyline to fall back on here, so the chord query is expected to
      // equal the snapped point exactly.
      EXPECT_EQ(curve::sample_chord(snap, SNAP_FACE, c.face, p), q);
    }
  }
  // Index 6 is one past the last face, and the model has no edges at all, so edge 0 is out of
  // range too.
  EXPECT_FALSE(curve::snap_point(snap, SNAP_FACE, 6, p));
  EXPECT_FALSE(curve::is_shaped(snap, SNAP_FACE, 6));
  EXPECT_FALSE(curve::snap_point(snap, SNAP_EDGE, 0, p));

  // A hinted search gives the foot and, on the extrusion, its parameters; the cylinder
  // passes the hint back.
  for (std::uint32_t face : {1u, 3u}) {
    const auto located = curve::locate_hinted(snap, SNAP_FACE, face, p, {0.1, 0.2});
    ASSERT_TRUE(located);
    EXPECT_NEAR(norm(sub(located->first, cases[face].foot)), 0, 1e-12) << face;
    EXPECT_EQ(snap.project_hinted(SNAP_FACE, face, p, {0.1, 0.2}), located);
  }
  EXPECT_EQ(curve::locate_hinted(snap, SNAP_FACE, 1, p, {0.1, 0.2})->second, (Point2{0.1, 0.2}));
  // Unlike the cylinder, the extrusion replaces the hint: (0.1, 0.2) becomes (0.5, 2).
  const Point2 uv = curve::locate_hinted(snap, SNAP_FACE, 3, p, {0.1, 0.2})->second;
  EXPECT_NEAR(std::hypot(uv[0] - cases[3].params[0], uv[1] - cases[3].params[1]), 0, 1e-12);
}

// One Gauss-Newton step on a flat patch is the exact foot, from any hint; it stays in
// the domain; a patch that degenerates to a line answers the point at the hint.
TEST(EdgeSnapFaces, GaussNewtonStepOnNurbsFaces) {
  auto patch = std::make_shared<const NurbsSurface>(snap_bilinear_patch());
  auto line = std::make_shared<const NurbsSurface>(
      NurbsSurface::create({1, 1}, {std::vector<double>{0, 0, 1, 1}, std::vector<double>{0, 0, 1, 1}}, {2, 2},
                           {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}}, {1, 1, 1, 1})
          .value());
  const BrepModel m = snap_brep({}, {Surface{Surface::Nurbs{patch}}, Surface{Surface::Nurbs{line}}});
  const BrepSnap snap = curve::discretise_edges(m);
  struct Case {
    Vec3 p;
    Point2 hint;
    Vec3 expected;
  };
  // The patch is the point (u, v, 1), linear in both parameters, so a single step lands on the
  // foot however far away the hint is. The last two queries lie outside the domain [0, 2] × [1,
  // 3]: (5, -4) is held at the corner (2, 1), and x = -1 is held at 0 while y = 2 is kept.
  for (const Case& c : std::vector<Case>{{{0.3, 2.9, 5}, {1.9, 1.1}, {0.3, 2.9, 1}},
                                         {{1.7, 1.2, -3}, {0, 3}, {1.7, 1.2, 1}},
                                         {{5, -4, 1}, {1, 2}, {2, 1, 1}},
                                         {{-1, 2, 0}, {0.5, 2}, {0, 2, 1}}}) {
    const auto q = curve::sample_hinted(snap, SNAP_FACE, 0, c.p, c.hint);
    ASSERT_TRUE(q);
    EXPECT_NEAR(norm(sub(*q, c.expected)), 0, 1e-14);
    EXPECT_EQ(snap.project_face_hinted(SNAP_FACE, 0, c.p, c.hint), q);
  }
  // Both control points in v coincide, so the surface is (u, 0, 0) and its derivative in v is
  // zero, which leaves the step's equations singular. The answer is therefore the surface at the
  // hint, x = 0.75, and not the true foot at x = 0.2.
  const auto q = curve::sample_hinted(snap, SNAP_FACE, 1, {0.2, 1, 0}, {0.75, 0.5});
  ASSERT_TRUE(q);
  EXPECT_NEAR(norm(sub(*q, Vec3{0.75, 0, 0})), 0, 1e-15);
}

// ---- the meeting of two surfaces

// A plane cutting a cylinder slantwise: the refined samples lie on both surfaces, the
// ends are the edge's own, and points between samples are walked onto both too.
TEST(EdgeSnapMeeting, PlaneCuttingACylinderKeepsItsPointsOnBoth) {
  const double r = 1.5;
  const Vec3 n = unit_or_same(Vec3{0.3, -0.2, 1});
  // (1, 0, -0.3) is perpendicular to n, as 0.3 - 0.3 = 0, so the two axes and the normal form an
  // orthonormal frame.
  const Surface plane{Surface::Plane{{0, 0, 0.4}, unit_or_same(Vec3{1, 0, -0.3}), unit_or_same(cross(n, unit_or_same(Vec3{1, 0, -0.3}))), n}};
  const Surface cylinder{Surface::Cylinder{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, r}};
  // On the cylinder at angle a, at the plane's height, then pushed off both.
  const auto exact = [&](double a) {
    const double x = r * std::cos(a), y = r * std::sin(a);
    // The plane equation solved for z at the given x and y; it needs n[2] to differ from zero,
    // which holds for this slant.
    return Vec3{x, y, 0.4 - (n[0] * x + n[1] * y) / n[2]};
  };
  std::vector<Vec3> points = snap_points_along(exact, 0.2, 4.5, 14);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> off(-0.01, 0.01);
  // Inner points are moved by up to 0.01 along each axis, far more than the tolerances below, so
  // they pass only if the build really pulls them back. The ends stay exact because the curve
  // takes them over as they are.
  for (std::size_t k = 1; k + 1 < points.size(); ++k) points[k] = add(points[k], Vec3{off(rng), off(rng), off(rng)});
  // The pair 0 and 1 refers to the surface list: the plane first, then the cylinder.
  const BrepModel m = snap_brep({snap_edge(points, BrepCurve{BrepCurve::SurfaceIntersection{0, 1}})}, {plane, cylinder});
  const BrepSnap snap = curve::discretise_edges(m);
  ASSERT_TRUE(snap.entries[0]);
  const auto* meet = dynamic_cast<const IntersectionCurve*>(snap.entries[0]->curve.get());
  ASSERT_TRUE(meet);
  const double length = meet->param_end();
  EXPECT_NEAR(meet->tol, 1e-12 * length, 1e-27);
  EXPECT_EQ(meet->polyline.points.front(), points.front());
  EXPECT_EQ(meet->polyline.points.back(), points.back());
  // Fourteen edge points have to grow to at least 256, so new points are inserted and not merely
  // the given ones corrected.
  EXPECT_GE(meet->polyline.points.size(), 256u);
  const auto off_plane = [&](const Vec3& q) { return std::abs(dot(n, sub(q, Vec3{0, 0, 0.4}))); };
  const auto off_cylinder = [&](const Vec3& q) { return std::abs(std::hypot(q[0], q[1]) - r); };
  for (std::size_t k = 1; k + 1 < meet->polyline.points.size(); ++k) {
    const Vec3& q = meet->polyline.points[k];
    EXPECT_LE(off_plane(q), 1e-12 * length) << k;
    EXPECT_LE(off_cylinder(q), 1e-12 * length) << k;
  }
  // Samples need not coincide with points of the refined polyline, so this tests the curve's
  // evaluation in between, where a plain chord would cut inside the cylinder. The ends are skipped
  // because they are the edge's own points and are not walked.
  for (const SnapSample& s : snap.entries[0]->samples) {
    if (s.t <= 0 || s.t >= length) continue;
    EXPECT_LE(off_plane(s.point), 1e-12 * length) << s.t;
    EXPECT_LE(off_cylinder(s.point), 1e-12 * length) << s.t;
  }
  const Vec3 near = add(exact(2), Vec3{0.05, -0.02, 0.03});
  const Vec3 q = *curve::snap_point(snap, SNAP_EDGE, 0, near);
  EXPECT_LE(off_plane(q), 1e-12 * length);
  EXPECT_LE(off_cylinder(q), 1e-12 * length);
}

// ---- independent references

// Ellipse tables against SciPy's incomplete elliptic integral; spline tables against
// its adaptive quadrature of |C'| on the same B-spline.
TEST(EdgeSnapReference, HeavyLengthTablesMatchSciPy) {
  struct EllipseCase {
    double a, b, t0, sweep;
  };
  // The second ellipse is swept backwards, and the third is a circle recorded as an ellipse over a
  // full turn, the largest step between table entries of the three.
  for (const EllipseCase& e : {EllipseCase{3, 1, 0.2, 4}, EllipseCase{0.5, 2, -1, -5}, EllipseCase{1, 1, 0, 2 * SNAP_PI}}) {
    SCOPED_TRACE(e.a);
    const auto at = [&](double t) { return Vec3{e.a * std::cos(t), e.b * std::sin(t), 0}; };
    const BrepModel m = snap_brep({snap_edge(snap_points_along(at, e.t0, e.t0 + e.sweep, 30),
                                             BrepCurve{BrepCurve::Ellipse{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, e.a, e.b}})});
    const auto c = curve::edge_curve(m, m.edges[0]);
    const auto* ellipse = dynamic_cast<const EllipseCurve*>(c.get());
    ASSERT_TRUE(ellipse);
    ASSERT_EQ(ellipse->table.params.size(), 513u);
    const json truth = tessark::testing::python_reference(
        "edge_snap_reference.py", {{"mode", "ellipse"}, {"a", e.a}, {"b", e.b}, {"angles", ellipse->table.params}});
    ASSERT_EQ(truth.size(), 513u);
    double worst = 0.0;
    for (std::size_t k = 0; k < 513; ++k) {
      // The absolute value makes the comparison independent of direction, as the table's lengths
      // grow from zero even when the angle decreases.
      const double exact = std::abs(truth[k].get<double>());
      EXPECT_LE(ellipse->table.lens[k], exact + 1e-12) << k;  // chords run short of the arc
      worst = std::max(worst, exact - ellipse->table.lens[k]);
    }
    // 512 chords of a turn of δ run short by about δ²/24 of the length.
    EXPECT_LE(worst, 1e-5 * ellipse->table.lens.back());
  }

  struct SplineCase {
    const char* name;
    std::vector<double> knots;
    std::size_t degree;
    double t0, t1, tol;
  };
  const std::vector<Vec3> ctrl{{0, 0, 0}, {1, 0.5, 0}, {2, -0.5, 1}, {2.5, 1, 2}, {1, 2, 1.5}, {0, 1.5, 3}};
  // Without inner knots the speed |C'| is smooth over the range and the table is held to 1e-10. At
  // inner knots the higher derivatives jump, and 1e-5 is allowed. The second case runs from 1.7
  // down to 0.2 inside the domain [0, 2].
  for (const SplineCase& s : std::vector<SplineCase>{
           {"one span", {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}, 5, 0, 1, 1e-10},
           {"one span, part, reversed", {0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2}, 5, 1.7, 0.2, 1e-10},
           {"knots", {0, 0, 0, 0, 0.4, 0.5, 1, 1, 1, 1}, 3, 0, 1, 1e-5},
           {"double knot", {0, 0, 0, 0, 0.45, 0.45, 1, 1, 1, 1}, 3, 0.1, 0.95, 1e-5}}) {
    SCOPED_TRACE(s.name);
    auto nurbs = std::make_shared<const NurbsCurve>(snap_nurbs(s.knots, ctrl, std::vector<double>(6, 1.0), s.degree));
    const BrepModel m = snap_brep({snap_edge(snap_points_along([&](double t) { return nurbs->eval(t); }, s.t0, s.t1, 8),
                                             BrepCurve{BrepCurve::Nurbs{s.t0, s.t1, nurbs}})});
    const auto c = curve::edge_curve(m, m.edges[0]);
    const auto* spline = dynamic_cast<const SplineCurve*>(c.get());
    ASSERT_TRUE(spline);
    ASSERT_EQ(spline->table.params.size(), 257u);
    // The table starts at the edge's own first parameter, so for the reversed case the parameters
    // fall while the lengths still rise.
    EXPECT_EQ(spline->table.params.front(), s.t0);
    EXPECT_NEAR(spline->table.params.back(), s.t1, 1e-15);
    json points = json::array();
    for (const Vec3& p : ctrl) points.push_back(p);
    const json truth = tessark::testing::python_reference(
        "edge_snap_reference.py",
        {{"mode", "spline"}, {"knots", s.knots}, {"points", points}, {"degree", s.degree}, {"params", spline->table.params}});
    ASSERT_EQ(truth.size(), 257u);
    // The tolerance is relative for curves longer than 1 and absolute for shorter ones.
    const double scale_by = std::max(1.0, truth.back().get<double>());
    for (std::size_t k = 0; k < 257; ++k) EXPECT_NEAR(spline->table.lens[k], truth[k].get<double>(), s.tol * scale_by) << k;
  }
}

// snap_point on circle, ellipse and NURBS edges against gmsh's getClosestPoint on the
// same OpenCASCADE curves: never farther from p, and the same point.
TEST(EdgeSnapReference, SnapPointMatchesGmshClosestPoint) {
  const Vec3 centre{1, -2, 0.5};
  const Vec3 z = unit_or_same(Vec3{1, 2, 2}), x = unit_or_same(cross(z, Vec3{1, 0, 0})), y = cross(z, x);
  const std::vector<Vec3> ctrl{{0, 0, 0}, {1, 0.5, 0}, {2, -0.5, 1}, {2.5, 1, 2}, {1, 2, 1.5}, {0, 1.5, 3}};
  const std::vector<double> weights{1, 0.8, 1.5, 1, 0.6, 1};
  auto nurbs = std::make_shared<const NurbsCurve>(snap_nurbs({0, 0, 0, 0, 0.4, 0.6, 1, 1, 1, 1}, ctrl, weights, 3));
  struct Case {
    const char* name;
    BrepCurve curve;
    std::function<Vec3(double)> f;
    double t0, t1;
    json spec;
  };
  const auto in_plane = [&](double a, double b) {
    return [=](double t) { return add(centre, add(scale(x, a * std::cos(t)), scale(y, b * std::sin(t)))); };
  };
  // Every curve is given in three forms: the record under test, a function for making points, and
  // the reference's description. For the spline the ten knots are rewritten as four distinct
  // values whose multiplicities 4, 1, 1, 4 add up to ten again.
  const std::vector<Case> cases{
      {"circle", BrepCurve{BrepCurve::Circle{centre, z, x, 2.5}}, in_plane(2.5, 2.5), 0.4, 5.0,
       {{"kind", "circle"}, {"centre", centre}, {"radius", 2.5}, {"z", z}, {"x", x}, {"angles", {0.4, 5.0}}}},
      {"ellipse", BrepCurve{BrepCurve::Ellipse{centre, x, y, 3, 1.2}}, in_plane(3, 1.2), -0.5, 2.8,
       {{"kind", "ellipse"}, {"centre", centre}, {"radii", {3, 1.2}}, {"z", z}, {"x", x}, {"angles", {-0.5, 2.8}}}},
      {"nurbs", BrepCurve{BrepCurve::Nurbs{0, 1, nurbs}}, [&](double t) { return nurbs->eval(t); }, 0, 1,
       {{"kind", "bspline"}, {"points", ctrl}, {"degree", 3}, {"weights", weights}, {"knots", {0, 0.4, 0.6, 1}},
        {"multiplicities", {4, 1, 1, 4}}}},
  };
  // Offsets stay inside the smallest radius of curvature (the ellipse's 0.48): toward a
  // centre of curvature the foot's position is ill-conditioned for any search.
  std::mt19937_64 rng(2099);
  // An offset is at most 0.15 · √3, about 0.26, long. The ellipse's smallest radius of curvature
  // is 1.2² / 3 = 0.48, so the queries keep clear of its centres of curvature.
  std::uniform_real_distribution<double> unit(0, 1), off(-0.15, 0.15);
  json request{{"mode", "closest"}, {"curves", json::array()}};
  std::vector<std::vector<Vec3>> queries;
  for (const Case& c : cases) {
    std::vector<Vec3> ps;
    // Base points are drawn from the middle nine tenths of the range, for the circle from 0.63 to
    // 4.77, so the ends of the edge play little part here; the brute-force test covers them.
    for (int i = 0; i < 40; ++i) ps.push_back(add(c.f(c.t0 + (c.t1 - c.t0) * (0.05 + 0.9 * unit(rng))), Vec3{off(rng), off(rng), off(rng)}));
    request["curves"].push_back({{"curve", c.spec}, {"points", ps}});
    queries.push_back(ps);
  }
  // One request carries the queries of all curves, and the answers are matched by position, so
  // curves and points must be read back in the order in which they were added.
  const json answers = tessark::testing::python_reference("edge_snap_reference.py", request);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const BrepModel m = snap_brep({snap_edge(snap_points_along(c.f, c.t0, c.t1, 20), c.curve)});
    const BrepSnap snap = curve::discretise_edges(m);
    ASSERT_TRUE(snap.entries[0]);
    const double length = snap.entries[0]->curve->param_end();
    ASSERT_EQ(answers[k].size(), queries[k].size());
    for (std::size_t i = 0; i < queries[k].size(); ++i) {
      const Vec3& p = queries[k][i];
      const Vec3 theirs{answers[k][i][0].get<double>(), answers[k][i][1].get<double>(), answers[k][i][2].get<double>()};
      const Vec3 ours = *curve::snap_point(snap, SNAP_EDGE, 0, p);
      // As in the brute-force test, being closer than the reference is accepted. The position is
      // held to 1e-9 here, tighter than the 1e-7 allowed there.
      EXPECT_LE(norm(sub(ours, p)), norm(sub(theirs, p)) + 1e-12 * length) << i;
      EXPECT_LE(norm(sub(ours, theirs)), 1e-9 * length) << i;
    }
  }
}

}  // namespace
