// Whole B-reps recovered from assembled complexes: counts and curves of simple solids,
// Euler–Poincaré, face and edge counts of gmsh's OpenCASCADE solids, loops and surfaces
// of hand-made faces, roles, and builds that repeat across runs and thread counts.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brep_test_support.hpp"
#include "faceted_test_support.hpp"
#include "geometry-kernel/brep/build_brep.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/faceted_boolean.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/prim/icosphere.hpp"
#include "geometry-kernel/model/torus.hpp"
#include "geometry-kernel/transform_op.hpp"
#include "python_reference.hpp"
#include "scene_test_support.hpp"

namespace tessark {
namespace {

using testing::PlcBuilder;
constexpr double kModelPi = 3.141592653589793;

Plc assembled(std::vector<FacetedSolid> solids) {
  testing::OwnedScene scene;
  for (std::size_t i = 0; i < solids.size(); ++i) scene.solid(std::move(solids[i]), static_cast<std::uint32_t>(i + 1));
  return testing::assembled(scene);
}

FacetedSolid minus(FacetedSolid a, const FacetedSolid& b) {
  auto cut = boolean_faceted(std::move(a), b, BooleanOp::Difference);
  EXPECT_TRUE(cut.ok());
  return cut.ok() ? std::move(cut).value() : FacetedSolid{};
}

// The unit box with its edge x = y = 1 rounded to radius r by a 24-segment cylinder.
FacetedSolid filleted_box(double r) {
  const FacetedSolid round = prim::cylinder({1 - r, 1 - r, -1.5}, {0, 0, 4}, 24, 1, r);
  const FacetedSolid strip = minus(testing::box_solid({1 - r, 1 - r, -1}, {2, 2, 2}), round);
  return minus(testing::box_solid({0, 0, 0}, {1, 1, 1}), strip);
}

// Each loop runs head to tail and closes; its co-edges name their face.
void expect_loops_close(const BrepModel& m) {
  for (std::uint32_t f = 0; f < m.faces.size(); ++f)
    for (const auto& loop : m.faces[f].loops) {
      ASSERT_FALSE(loop.empty());
      for (std::size_t i = 0; i < loop.size(); ++i) {
        const BrepCoedge &a = m.coedges[loop[i]], &b = m.coedges[loop[(i + 1) % loop.size()]];
        const BrepEdge &ea = m.edges[a.edge], &eb = m.edges[b.edge];
        EXPECT_EQ(a.forward ? ea.end : ea.start, b.forward ? eb.start : eb.end) << "face " << f;
      }
    }
}

// The finished model's invariants, checked by brute force where they can be.
void expect_valid(const Plc& plc, const BrepModel& m) {
  testing::expect_consistent(plc, m);
  EXPECT_EQ(m.surfaces.size(), m.faces.size());
  expect_loops_close(m);
  // A vertex's faces are those with a facet cornered at its point.
  for (const BrepVertex& v : m.vertices) {
    std::vector<std::uint32_t> around;
    for (std::uint32_t f = 0; f < m.faces.size(); ++f)
      for (std::uint32_t t : m.faces[f].facets)
        for (std::uint32_t c : plc.triangles[t])
          if (plc.vertices[c] == v.point && (around.empty() || around.back() != f)) around.push_back(f);
    EXPECT_EQ(v.faces, around);
  }
  // Edges run along their points from their start vertex to their end vertex.
  for (const BrepEdge& e : m.edges) {
    EXPECT_EQ(m.vertices[e.start].point, e.points.front());
    EXPECT_EQ(m.vertices[e.end].point, e.points.back());
  }
}

std::size_t loop_count(const BrepModel& m) {
  std::size_t n = 0;
  for (const BrepFace& f : m.faces) n += f.loops.size();
  return n;
}

std::map<BrepCurveKind, std::size_t> curve_kinds(const BrepModel& m) {
  std::map<BrepCurveKind, std::size_t> kinds;
  for (const BrepEdge& e : m.edges) ++kinds[e.curve.kind()];
  return kinds;
}

double facet_area(const Plc& plc, const BrepFace& face) {
  double area = 0.0;
  for (std::uint32_t t : face.facets) {
    const auto& tri = plc.triangles[t];
    const Vec3 a = plc.vertices[tri[0]], b = plc.vertices[tri[1]], c = plc.vertices[tri[2]];
    area += 0.5 * vec3::norm(vec3::cross(vec3::sub(b, a), vec3::sub(c, a)));
  }
  return area;
}

TEST(BrepModel, EmptyComplexGivesEmptyLists) {
  const BrepModel m = build_brep(Plc{});
  EXPECT_TRUE(m.vertices.empty() && m.edges.empty() && m.coedges.empty() && m.faces.empty() && m.surfaces.empty());
}

TEST(BrepModel, BoxHasSixPlanesTwelveLinesEightVertices) {
  const Plc plc = assembled({testing::box_solid({0, 0, 0}, {1, 2, 0.5})});
  const BrepModel m = build_brep(plc);
  expect_valid(plc, m);
  EXPECT_EQ(m.faces.size(), 6u);
  EXPECT_EQ(m.vertices.size(), 8u);
  EXPECT_EQ(m.coedges.size(), 24u);
  EXPECT_EQ(curve_kinds(m), (std::map<BrepCurveKind, std::size_t>{{BrepCurveKind::Line, 12}}));
  for (const BrepFace& f : m.faces) {
    ASSERT_EQ(f.loops.size(), 1u);
    EXPECT_EQ(f.loops[0].size(), 4u);
    EXPECT_EQ(m.surfaces[f.surface].kind(), SurfaceKind::Plane);
  }
  for (const BrepEdge& e : m.edges) {
    EXPECT_EQ(e.coedges.size(), 2u);
    // Each line runs along one axis, through its first point.
    const auto& line = std::get<BrepCurve::Line>(e.curve.value);
    EXPECT_EQ(line.origin, e.points.front());
    EXPECT_EQ(std::count(line.direction.begin(), line.direction.end(), 0.0), 2);
  }
  for (const BrepVertex& v : m.vertices) EXPECT_EQ(v.faces.size(), 3u);
}

TEST(BrepModel, CylinderRimsAreClosedCirclesOnItsAxis) {
  const double r = 0.25, h = 2.0;
  const Vec3 base{0.3, 0.4, -0.5};
  const Plc plc = assembled({prim::cylinder(base, {0, 0, h}, 24, 1, r)});
  const BrepModel m = build_brep(plc);
  expect_valid(plc, m);
  ASSERT_EQ(m.faces.size(), 3u);
  EXPECT_EQ(m.vertices.size(), 2u);
  EXPECT_EQ(m.coedges.size(), 4u);
  ASSERT_EQ(curve_kinds(m), (std::map<BrepCurveKind, std::size_t>{{BrepCurveKind::Circle, 2}}));
  std::set<double> heights;
  for (const BrepEdge& e : m.edges) {
    EXPECT_EQ(e.start, e.end);
    const auto& c = std::get<BrepCurve::Circle>(e.curve.value);
    EXPECT_NEAR(c.radius, r, 1e-12);
    EXPECT_NEAR(c.centre[0], base[0], 1e-12);
    EXPECT_NEAR(c.centre[1], base[1], 1e-12);
    EXPECT_NEAR(std::fabs(c.normal[2]), 1.0, 1e-15);
    heights.insert(c.centre[2]);
  }
  ASSERT_EQ(heights.size(), 2u);
  EXPECT_NEAR(*heights.begin(), base[2], 1e-12);
  EXPECT_NEAR(*heights.rbegin(), base[2] + h, 1e-12);
  std::size_t sides = 0;
  for (const BrepFace& f : m.faces) {
    if (m.surfaces[f.surface].kind() != SurfaceKind::Cylinder) {
      EXPECT_EQ(m.surfaces[f.surface].kind(), SurfaceKind::Plane);
      EXPECT_EQ(f.loops, (std::vector<std::vector<std::uint32_t>>{{f.loops[0][0]}}));
      continue;
    }
    ++sides;
    EXPECT_EQ(f.loops.size(), 2u);
    // 24 flat strips, each of width 2 r sin(π/24).
    EXPECT_NEAR(facet_area(plc, f), 48 * std::sin(kModelPi / 24) * r * h, 1e-12);
  }
  EXPECT_EQ(sides, 1u);
}

TEST(BrepModel, WholeSphereIsOneFaceWithoutBoundary) {
  const Plc plc = assembled({prim::icosphere({0.1, 0.2, 0.3}, 2, 0.7)});
  const BrepModel m = build_brep(plc);
  expect_valid(plc, m);
  ASSERT_EQ(m.faces.size(), 1u);
  EXPECT_TRUE(m.faces[0].loops.empty());
  EXPECT_TRUE(m.edges.empty() && m.vertices.empty() && m.coedges.empty());
  EXPECT_EQ(m.surfaces[0].kind(), SurfaceKind::Sphere);
}

// A cylinder turned about an oblique axis and moved: its rims are still circles of its
// radius about its moved axis, and faces, edges and co-edges number as before.
TEST(BrepModel, MovedCylinderKeepsItsNumberingAndCircles) {
  const double r = 0.25;
  const Vec3 base{0.3, 0.4, -0.5}, top{0.3, 0.4, 1.5};
  const FacetedSolid cylinder = prim::cylinder(base, vec3::sub(top, base), 24, 1, r);
  const TransformOp turn{TransformOp::Rotate{0.7, {1, 2, 3}, {5, -2, 1}}};
  auto moved = FacetedSolid::transform(cylinder, turn);
  ASSERT_TRUE(moved.ok());
  const Plc here = assembled({cylinder}), there = assembled({std::move(moved).value()});
  const BrepModel a = build_brep(here), b = build_brep(there);
  expect_valid(there, b);
  // Assembly triangulates the moved caps anew, and two rims of one length may swap
  // places in the wall's loops: facets and the order of equal loops are left out.
  ASSERT_EQ(b.faces.size(), a.faces.size());
  for (std::size_t f = 0; f < a.faces.size(); ++f) {
    auto loops_a = a.faces[f].loops, loops_b = b.faces[f].loops;
    std::sort(loops_a.begin(), loops_a.end());
    std::sort(loops_b.begin(), loops_b.end());
    EXPECT_EQ(loops_b, loops_a) << "face " << f;
    EXPECT_EQ(b.faces[f].plc_face, a.faces[f].plc_face);
    EXPECT_EQ(b.faces[f].role, a.faces[f].role);
    EXPECT_EQ(b.faces[f].surface, a.faces[f].surface);
  }
  EXPECT_EQ(b.coedges, a.coedges);
  ASSERT_EQ(b.edges.size(), a.edges.size());
  const Vec3 axis = vec3::unit_or_same(vec3::sub(turn.apply_point(top), turn.apply_point(base)));
  for (std::size_t e = 0; e < a.edges.size(); ++e) {
    EXPECT_EQ(b.edges[e].coedges, a.edges[e].coedges);
    EXPECT_EQ(b.edges[e].start, a.edges[e].start);
    ASSERT_EQ(b.edges[e].curve.kind(), BrepCurveKind::Circle);
    const auto& ca = std::get<BrepCurve::Circle>(a.edges[e].curve.value);
    const auto& cb = std::get<BrepCurve::Circle>(b.edges[e].curve.value);
    EXPECT_NEAR(cb.radius, r, 1e-12);
    EXPECT_NEAR(std::fabs(vec3::dot(cb.normal, axis)), 1.0, 1e-12);
    const Vec3 centre = turn.apply_point(ca.centre);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(cb.centre[k], centre[k], 1e-12);
  }
}

// V − E + F − (L − F) = 2 (S − G) for solids whose faces all have loops.
TEST(BrepModel, EulerPoincare) {
  struct Case {
    const char* name;
    std::vector<FacetedSolid> solids;
    long shells, genus;
  };
  const FacetedSolid through = prim::cylinder({0.3, 0.4, -0.5}, {0, 0, 2}, 24, 1, 0.25);
  const FacetedSolid blind = prim::cylinder({0.3, 0.4, 0.5}, {0, 0, 2}, 24, 1, 0.25);
  const FacetedSolid unit = testing::box_solid({0, 0, 0}, {1, 1, 1});
  const Case cases[] = {
      {"box", {unit}, 1, 0},
      {"box with a through hole", {minus(unit, through)}, 1, 1},
      {"box with a blind hole", {minus(unit, blind)}, 1, 0},
      {"two apart boxes", {unit, testing::box_solid({2, 0, 0}, {3, 1, 1})}, 2, 0},
      {"filleted box", {filleted_box(0.25)}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plc plc = assembled(c.solids);
    const BrepModel m = build_brep(plc);
    expect_valid(plc, m);
    for (const BrepFace& f : m.faces) ASSERT_FALSE(f.loops.empty());
    const long v = static_cast<long>(m.vertices.size()), e = static_cast<long>(m.edges.size());
    const long f = static_cast<long>(m.faces.size()), l = static_cast<long>(loop_count(m));
    EXPECT_EQ(v - e + f - (l - f), 2 * (c.shells - c.genus));
  }
}

// Faces, edges between two faces, their ends and surface kinds as gmsh's OpenCASCADE
// kernel gives them for the exact solids.
TEST(BrepModel, CountsMatchGmsh) {
  using nlohmann::json;
  const json unit_box = {{"kind", "box"}, {"lo", {0, 0, 0}}, {"hi", {1, 1, 1}}};
  const json hole = {{"kind", "cylinder"}, {"base", {0.3, 0.4, -0.5}}, {"axis", {0, 0, 2}}, {"radius", 0.25}};
  const json corner_ball = {{"kind", "sphere"}, {"centre", {1, 1, 1}}, {"radius", 0.5}};
  const json frustum = {{"kind", "cone"}, {"base", {0.1, 0.2, 0.3}}, {"axis", {0, 0, 1.5}}, {"r0", 0.6}, {"r1", 0.3}};
  const json funnel = {{"kind", "cone"}, {"base", {0.5, 0.5, -0.5}}, {"axis", {0, 0, 2}}, {"r0", 0.35}, {"r1", 0.15}};
  auto torus_solid = build_torus({1.0, 0.3, {0.1, 0.2, 0.3}, {0, 1, 1}, 32, 16});
  ASSERT_TRUE(torus_solid.ok());
  const FacetedSolid torus = std::move(torus_solid).value();
  struct Case {
    const char* name;
    FacetedSolid solid;
    json job;
    // Whether the complex's vertices along curved edges lie on the exact curves. Where a
    // plane cuts a faceted surface, the cut points on the triangles' diagonals lie off
    // the exact curve by the faceting error: such an edge is the meeting of the two
    // surfaces instead.
    bool exact_curves;
  };
  const FacetedSolid unit = testing::box_solid({0, 0, 0}, {1, 1, 1});
  const Case cases[] = {
      {"box", unit, {{"object", unit_box}}, true},
      {"cylinder", prim::cylinder({0.3, 0.4, -0.5}, {0, 0, 2}, 24, 1, 0.25), {{"object", hole}}, true},
      {"box minus cylinder", minus(unit, prim::cylinder({0.3, 0.4, -0.5}, {0, 0, 2}, 24, 1, 0.25)),
       {{"object", unit_box}, {"cut", {hole}}}, false},
      {"box minus corner ball", minus(unit, prim::icosphere({1, 1, 1}, 3, 0.5)),
       {{"object", unit_box}, {"cut", {corner_ball}}}, false},
      {"box with one filleted edge", filleted_box(0.25),
       {{"object", unit_box}, {"fillet", {{"radius", 0.25}, {"near", {1, 1, 0.5}}}}}, false},
      {"frustum", prim::cone({0.1, 0.2, 0.3}, {0, 0, 1.5}, 32, 2, 0.6, 0.3), {{"object", frustum}}, true},
      {"box minus frustum", minus(unit, prim::cone({0.5, 0.5, -0.5}, {0, 0, 2}, 32, 1, 0.35, 0.15)),
       {{"object", unit_box}, {"cut", {funnel}}}, false},
      {"torus", torus, {{"object", {{"kind", "torus"}, {"centre", {0.1, 0.2, 0.3}}, {"axis", {0, 1, 1}}, {"major", 1.0},
                                    {"minor", 0.3}}}}, true},
  };
  const std::map<BrepCurveKind, std::string> curve_names = {
      {BrepCurveKind::Line, "Line"},
      {BrepCurveKind::Circle, "Circle"},
      {BrepCurveKind::Ellipse, "Ellipse"},
      {BrepCurveKind::SurfaceIntersection, "meeting"}};
  const std::map<SurfaceKind, std::string> names = {
      {SurfaceKind::Plane, "Plane"}, {SurfaceKind::Cylinder, "Cylinder"}, {SurfaceKind::Sphere, "Sphere"},
      {SurfaceKind::Cone, "Cone"},   {SurfaceKind::Torus, "Torus"}};
  json jobs = json::array();
  for (const Case& c : cases) jobs.push_back(c.job);
  const json references = testing::python_reference("gmsh_brep_counts.py", jobs);
  ASSERT_TRUE(references.is_array());
  ASSERT_EQ(references.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const json& reference = references[i];
    SCOPED_TRACE(c.name);
    const Plc plc = assembled({c.solid});
    const BrepModel m = build_brep(plc);
    expect_valid(plc, m);
    EXPECT_EQ(m.faces.size(), reference["faces"].get<std::size_t>());
    EXPECT_EQ(m.edges.size(), reference["edges"].get<std::size_t>());
    EXPECT_EQ(m.vertices.size(), reference["vertices"].get<std::size_t>());
    std::map<std::string, std::size_t> kinds;
    for (const Surface& s : m.surfaces) ++kinds[names.count(s.kind()) ? names.at(s.kind()) : "other"];
    using KindCounts = std::map<std::string, std::size_t>;
    EXPECT_EQ(kinds, reference["kinds"].get<KindCounts>());
    KindCounts curves;
    for (const auto& [kind, n] : curve_kinds(m))
      curves[curve_names.count(kind) ? curve_names.at(kind) : "other"] += n;
    KindCounts expected = reference["curves"].get<KindCounts>();
    if (!c.exact_curves) {
      const std::size_t lines = expected["Line"];
      expected = {{"Line", lines}, {"meeting", m.edges.size() - lines}};
    }
    EXPECT_EQ(curves, expected);
  }
}

// Two builds, and builds on 1 and 8 threads, give the same model list for list.
TEST(BrepModel, RepeatsAcrossBuildsAndThreadCounts) {
  const Plc plc = assembled({minus(testing::box_solid({0, 0, 0}, {1, 1, 1}),
                                   prim::cylinder({0.3, 0.4, -0.5}, {0, 0, 2}, 48, 1, 0.25))});
  std::vector<BrepModel> runs;
  for (int threads : {1, 8, 1}) {
    tbb::task_arena arena(threads);
    arena.execute([&] { runs.push_back(build_brep(plc)); });
  }
  ASSERT_FALSE(runs[0].edges.empty());
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].vertices, runs[0].vertices);
    EXPECT_EQ(runs[i].edges, runs[0].edges);
    EXPECT_EQ(runs[i].coedges, runs[0].coedges);
    EXPECT_EQ(runs[i].faces, runs[0].faces);
    ASSERT_EQ(runs[i].surfaces.size(), runs[0].surfaces.size());
    for (std::size_t s = 0; s < runs[0].surfaces.size(); ++s)
      EXPECT_EQ(runs[i].surfaces[s].kind(), runs[0].surfaces[s].kind());
  }
}

// The unit square at z = 0 with a square hole [0.4, 0.6]², the hole filled by a second
// face on another complex face; both faces Plane-carried.
Plc square_with_hole() {
  PlcBuilder b;
  const std::uint32_t outer = b.add_face(Carrier{Carrier::Plane{{0, 0, 0}, {0, 0, 1}}});
  const std::uint32_t inner = b.add_face(Carrier{Carrier::Plane{{0, 0, 0}, {0, 0, 1}}});
  std::uint32_t o[4], i[4];
  const double corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int k = 0; k < 4; ++k) {
    o[k] = b.point({corners[k][0], corners[k][1], 0});
    i[k] = b.point({0.4 + 0.2 * corners[k][0], 0.4 + 0.2 * corners[k][1], 0});
  }
  for (int k = 0; k < 4; ++k) {
    const int n = (k + 1) % 4;
    b.triangle({o[k], o[n], i[n]}, outer);
    b.triangle({o[k], i[n], i[k]}, outer);
  }
  b.triangle({i[0], i[1], i[2]}, inner);
  b.triangle({i[0], i[2], i[3]}, inner);
  return b.plc;
}

TEST(BrepModel, HoledFaceHasItsOuterLoopFirst) {
  const Plc plc = square_with_hole();
  const BrepModel m = build_brep(plc);
  expect_valid(plc, m);
  ASSERT_EQ(m.faces.size(), 2u);
  // The complex face decides the order through the role.
  const BrepFace& holed = m.faces[0];
  ASSERT_EQ(holed.plc_face, 0u);
  ASSERT_EQ(holed.loops.size(), 2u);
  auto loop_length = [&](const std::vector<std::uint32_t>& loop) {
    double length = 0.0;
    for (std::uint32_t c : loop) {
      const auto& p = m.edges[m.coedges[c].edge].points;
      for (std::size_t k = 0; k + 1 < p.size(); ++k) length += vec3::norm(vec3::sub(p[k + 1], p[k]));
    }
    return length;
  };
  EXPECT_DOUBLE_EQ(loop_length(holed.loops[0]), 4.0);
  EXPECT_DOUBLE_EQ(loop_length(holed.loops[1]), 0.8);
  // The hole's rim is one closed edge shared with the filling face, used once by each.
  ASSERT_EQ(holed.loops[1].size(), 1u);
  const BrepEdge& rim = m.edges[m.coedges[holed.loops[1][0]].edge];
  EXPECT_EQ(rim.start, rim.end);
  EXPECT_EQ(rim.coedges.size(), 2u);
  EXPECT_EQ(m.faces[1].loops.size(), 1u);
}

// A Plane face that leaves its plane by more than tol is logged and carried by its own
// triangles; a Facets face keeps a plane while it stays within tol, silently.
TEST(BrepModel, FaceLeavingItsPlaneGoesDiscrete) {
  struct Case {
    const char* name;
    Carrier carrier;
    double lift;
    SurfaceKind kind;
    std::vector<std::string> messages;
  };
  const Carrier plane{Carrier::Plane{{0, 0, 0}, {0, 0, 1}}};
  const Case cases[] = {
      {"plane kept", plane, 0.5e-9, SurfaceKind::Plane, {}},
      {"plane left", plane, 1e-6, SurfaceKind::Discrete, {"face 0 leaves its plane, carried by its facets"}},
      {"facets flat", Carrier{Carrier::Facets{}}, 0.5e-9, SurfaceKind::Plane, {}},
      {"facets bent", Carrier{Carrier::Facets{}}, 1e-6, SurfaceKind::Discrete, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlcBuilder b;
    const std::uint32_t f = b.add_face(c.carrier);
    const auto p0 = b.point({0, 0, 0}), p1 = b.point({1, 0, 0}), p2 = b.point({1, 1, 0}),
               p3 = b.point({0, 1, c.lift});
    b.triangle({p0, p1, p2}, f);
    b.triangle({p0, p2, p3}, f);
    log::begin();
    const BrepModel m = build_brep(b.plc);
    std::vector<std::string> messages;
    for (const auto& r : log::end(log::Clock::now()).records)
      if (r.stage == "brep.plane" && r.level == log::Level::Debug) messages.push_back(r.message);
    EXPECT_EQ(messages, c.messages);
    ASSERT_EQ(m.surfaces.size(), 1u);
    EXPECT_EQ(m.surfaces[0].kind(), c.kind);
    if (c.kind == SurfaceKind::Discrete) {
      // The discrete surface is the face's own mesh: the lifted corner is on it.
      const Vec3 lifted{0, 1, c.lift};
      EXPECT_LT(vec3::norm(vec3::sub(m.surfaces[0].closest_point(lifted).point, lifted)), 1e-15);
    }
  }
}

// An internal edge (a feature edge inside a face, a non-manifold side inside two faces)
// has one co-edge per face it lies in, none of them in a loop.
TEST(BrepModel, InternalEdgesHaveCoedgesOutsideLoops) {
  struct Case {
    const char* name;
    Plc plc;
    std::size_t faces_on_internal;
  };
  PlcBuilder featured;
  {
    const std::uint32_t f = featured.add_face(Carrier{Carrier::Plane{{0, 0, 0}, {0, 0, 1}}});
    const auto p0 = featured.point({0, 0, 0}), p1 = featured.point({1, 0, 0}), p2 = featured.point({1, 1, 0}),
               p3 = featured.point({0, 1, 0});
    featured.triangle({p0, p1, p2}, f);
    featured.triangle({p0, p2, p3}, f);
    featured.plc.feature_edges = {{0, 2}};
  }
  PlcBuilder crossing;
  {
    const std::uint32_t fa = crossing.add_face(Carrier{Carrier::Plane{{0, 0, 0}, {0, 0, 1}}});
    const std::uint32_t fb = crossing.add_face(Carrier{Carrier::Plane{{0, 0, 0}, {0, 1, 0}}});
    const auto p0 = crossing.point({0, 0, 0}), p1 = crossing.point({1, 0, 0});
    crossing.triangle({p0, p1, crossing.point({0.5, 1, 0})}, fa);
    crossing.triangle({p1, p0, crossing.point({0.5, -1, 0})}, fa);
    crossing.triangle({p0, p1, crossing.point({0.5, 0, 1})}, fb);
    crossing.triangle({p1, p0, crossing.point({0.5, 0, -1})}, fb);
  }
  const Case cases[] = {{"feature edge in a face", featured.plc, 1}, {"non-manifold side", crossing.plc, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BrepModel m = build_brep(c.plc);
    expect_valid(c.plc, m);
    std::set<std::uint32_t> in_loops;
    for (const BrepFace& f : m.faces)
      for (const auto& loop : f.loops) in_loops.insert(loop.begin(), loop.end());
    std::size_t internal = 0;
    for (const BrepEdge& e : m.edges) {
      const bool outside = std::none_of(e.coedges.begin(), e.coedges.end(), [&](std::uint32_t k) { return in_loops.count(k); });
      if (!outside) continue;
      ++internal;
      EXPECT_EQ(e.coedges.size(), c.faces_on_internal);
      std::set<std::uint32_t> faces;
      for (std::uint32_t k : e.coedges) {
        EXPECT_EQ(m.coedges[k].forward, 1u);
        faces.insert(m.coedges[k].face);
      }
      EXPECT_EQ(faces.size(), c.faces_on_internal);
    }
    EXPECT_EQ(internal, 1u);
  }
}

// Roles come from the complex; a complex face without an entry stands for itself.
TEST(BrepModel, RolesFromTheComplexOrTheComplexFace) {
  PlcBuilder b;
  const std::uint32_t fa = b.add_face(Carrier{Carrier::Plane{{0, 0, 0}, {0, 0, 1}}});
  const std::uint32_t fb = b.add_face(Carrier{Carrier::Plane{{0, 0, 5}, {0, 0, 1}}});
  b.triangle({b.point({0, 0, 0}), b.point({1, 0, 0}), b.point({0, 1, 0})}, fa);
  b.triangle({b.point({0, 0, 5}), b.point({1, 0, 5}), b.point({0, 1, 5})}, fb);
  b.plc.face_roles = {7};
  const BrepModel m = build_brep(b.plc);
  ASSERT_EQ(m.faces.size(), 2u);
  // Role 1 (face fb) sorts before role 7 (face fa).
  EXPECT_EQ(m.faces[0].plc_face, fb);
  EXPECT_EQ(m.faces[0].role, 1u);
  EXPECT_EQ(m.faces[1].plc_face, fa);
  EXPECT_EQ(m.faces[1].role, 7u);
}

}  // namespace
}  // namespace tessark
