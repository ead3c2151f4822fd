// Chamfers and fillets on kernel-model solids: the messages of refused cuts (malformed
// edges among them), closed-form volumes of cut boxes, the ring of an open arc, the cut
// solid's self-check, and manifold3d (subtracting our cutting bodies) and gmsh's
// OpenCASCADE chamfer and fillet as independent references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry-kernel/csg/selfcheck.hpp"
#include "geometry-kernel/geom/faceted_boolean.hpp"
#include "geometry-kernel/model/edge_cuts/cut_body.hpp"
#include "geometry-kernel/model/edge_cuts/cut_edges.hpp"
#include "geometry-kernel/model/primitive.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "python_reference.hpp"

using namespace tessark;
using features::PickerEntry;

namespace {

FacetedSolid edge_cut_primitive(PrimitiveSpec spec) {
  auto solid = build_primitive(spec, std::nullopt);
  if (!solid.ok()) throw std::runtime_error(solid.error());
  return *solid;
}

FacetedSolid edge_cut_unit_box() { return edge_cut_primitive({PrimitiveSpec::Box{{1, 1, 1}, {0, 0, 0}}}); }

FacetedSolid edge_cut_cylinder(double radius, double height, std::uint64_t segments) {
  PrimitiveSpec::Cylinder c;
  c.radius = radius;
  c.height = height;
  c.axis = {0, 0, 1};
  c.segments = segments;
  return edge_cut_primitive({c});
}

// The rectangle r in [0, 1], z in [0, 2] turned about z through `degrees` in steps of
// 15°; roles 0 bottom, 1 side, 2 top (then the end caps of a part turn).
FacetedSolid edge_cut_turned(double degrees) {
  PrimitiveSpec::Revolve r;
  r.points = {{0, 0}, {1, 0}, {1, 2}, {0, 2}};
  r.edges.assign(4, ProfileEdgeSpec{});
  r.axis = {0, 0, 1};
  r.angle_deg = degrees;
  r.segments = 24;
  return edge_cut_primitive({r});
}

// A model of the one solid (index 0, id 1) and its B-rep.
struct EdgeCutFixture {
  KernelModel model;
  std::shared_ptr<const AssembledModel> brep;
  explicit EdgeCutFixture(FacetedSolid solid, std::vector<FacetedSolid> others = {}) {
    model.add_object(std::move(solid), {}, std::nullopt);
    for (FacetedSolid& other : others) model.add_object(std::move(other), {}, std::nullopt);
    auto b = model.brep();
    if (!b.ok()) throw std::runtime_error(b.error().message);
    brep = *b;
  }
  quellon::Result<features::CutResult> cut(std::vector<PickerEntry> picker, double size, bool fillet) const {
    return features::cut_edges(*brep, 0, model.ids[0], model.objects[0], picker, size, std::nullopt, fillet);
  }
  // The cutting bodies of the picked edges, built the way the operation builds them.
  std::vector<FacetedSolid> bodies(std::vector<PickerEntry> picker, double size, bool fillet) const {
    std::vector<FacetedSolid> out;
    for (std::uint32_t e = 0; e < brep->brep.edges.size(); ++e) {
      const auto faces = features::edge_faces(brep->brep, e, model.ids[0]);
      if (!features::picked(picker, faces.keys, 0)) continue;
      auto frame = features::edge_frame(*brep, e, {faces.faces[0], faces.faces[1]}, model.ids[0]);
      if (!frame.ok()) throw std::runtime_error(frame.error());
      auto body = features::cut_body(*frame, features::cut_section(*frame, size, fillet), brep->brep.edges[e].points,
                                     size, std::nullopt);
      if (!body.ok()) throw std::runtime_error(body.error());
      out.push_back(*body);
    }
    return out;
  }
};

double edge_cut_volume(const FacetedSolid& s) {
  double v = 0;
  for (const Tri& t : s.triangles) v += vec3::dot(t.v[0], vec3::cross(t.v[1], t.v[2]));
  return v / 6.0;
}

nlohmann::json edge_cut_mesh_json(const FacetedSolid& s) {
  const tessark::testing::WeldedMesh m = tessark::testing::welded(s);
  return {{"points", m.points}, {"triangles", m.triangles}};
}

std::vector<selfcheck::IndexPair> edge_cut_improper(const FacetedSolid& s) {
  const tessark::testing::WeldedMesh m = tessark::testing::welded(s);
  auto pairs = selfcheck::improper_pairs(m.points, m.triangles);
  if (!pairs.ok()) throw std::runtime_error(pairs.error().message);
  return *pairs;
}

std::size_t edge_cut_faces_used(const FacetedSolid& s) {
  return std::set<std::uint32_t>(s.triangle_faces.begin(), s.triangle_faces.end()).size();
}

PickerEntry roles(std::uint32_t a, std::uint32_t b) { return {2, {a, b, 0}}; }

// Box face roles: 0 -z, 1 +z, 2 -y, 3 +y, 4 -x, 5 +x.
const double kS = 0.1;
const double kOneFillet = 1.0 - kS * kS * (1.0 - 3.0 * std::sin(std::numbers::pi / 12.0));

}  // namespace

TEST(EdgeCuts, RefusedCutsSayWhy) {
  const EdgeCutFixture box(edge_cut_unit_box());
  // An L whose inner vertical edge, between sides 4 and 5, is concave.
  const EdgeCutFixture ell(edge_cut_primitive(
      {PrimitiveSpec::PolygonExtrusion{{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, {}, 1.0, {0, 0, 0}}}));
  const EdgeCutFixture cylinder(edge_cut_cylinder(1.0, 2.0, 24));
  // A smaller box standing on the top: the top's rim around it separates the top from
  // the part the other box covers, both faces of role 1.
  const EdgeCutFixture stacked(edge_cut_unit_box(),
                               {edge_cut_primitive({PrimitiveSpec::Box{{0.5, 0.5, 0.5}, {0.25, 0.25, 1}}})});
  // A cylinder capped by a sphere of radius 1.25 about (0, 0, 0.25), meeting it in the
  // circle r = 1, z = 1 at a convex edge.
  PrimitiveSpec::Revolve capped;
  capped.points = {{0, 0}, {1, 0}, {1, 1}, {0, 1.5}};
  capped.edges = {{}, {}, {ProfileEdgeSpec::Arc{0.2360679774997897}}, {}};
  capped.axis = {0, 0, 1};
  capped.angle_deg = 360;
  capped.segments = 24;
  const EdgeCutFixture dome(edge_cut_primitive({capped}));
  struct Case {
    const EdgeCutFixture* fixture;
    std::vector<PickerEntry> picker;
    double size;
    bool fillet;
    std::string message;
  };
  const Case cases[] = {
      {&box, {{0, {}}}, -1.0, false, "chamfer size -1 must be positive"},
      {&box, {{0, {}}}, 0.0, false, "chamfer size 0 must be positive"},
      {&box, {{0, {}}}, std::nan(""), true, "fillet size NaN must be positive"},
      {&box, {roles(1, 1)}, 0.1, true, "fillet: no edge matches"},
      {&box, {}, 0.1, false, "chamfer: no edge matches"},
      {&box, {roles(0, 1)}, 0.1, false, "chamfer: no edge matches"},  // opposite faces share no edge
      {&box, {{3, {1, 1, 5}}}, 0.1, false, "chamfer: no edge matches"},  // no solid 1
      {&box, {{9, {1, 5, 0}}}, 0.1, false, "chamfer: no edge matches"},
      {&ell, {roles(4, 5)}, 0.1, false,
       "chamfer: the edge between faces [(0, 4), (0, 5)] (solid, role): it is not convex; the cut would add material"},
      {&stacked, {{1, {1, 0, 0}}}, 0.1, false,
       "chamfer: the edge between faces [(0, 1)] (solid, role) does not bound the solid on two faces"},
      {&cylinder, {roles(0, 1)}, 1.5, true,
       "fillet: the edge between faces [(0, 0), (0, 1)] (solid, role): the cut reaches past the axis"},
      {&dome, {roles(1, 2)}, 0.1, true,
       "fillet: the edge between faces [(0, 1), (0, 2)] (solid, role): a circle takes one between a plane square to "
       "its axis, a cylinder or a cone about it"},
  };
  for (const Case& c : cases) {
    auto r = c.fixture->cut(c.picker, c.size, c.fillet);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

// A cut may take each face up to its far side or up to another cut's band, no
// further: wider ones cut across the solid (all twelve fillets of r = 0.7 on the unit
// cube left a ridge of volume 0.36; r = 2 left nothing). Touching is a valid limit: the
// twelve fillets of r = 0.5 make the rounded cube whose faces shrink to lines.
TEST(EdgeCuts, CutsWiderThanTheirFacesAreRefused) {
  const EdgeCutFixture box(edge_cut_unit_box());
  const EdgeCutFixture slab(edge_cut_primitive({PrimitiveSpec::Box{{1, 1, 0.1}, {0, 0, 0}}}));
  const EdgeCutFixture cylinder(edge_cut_cylinder(1.0, 1.0, 24));
  // An equilateral prism of side 1: its top's three fillets fit while their bands stay
  // apart at the edges' midpoints, up to the inradius 1 / (2 sqrt 3) = 0.288675.
  const double h = std::sqrt(3.0) / 2.0;
  const EdgeCutFixture prism(
      edge_cut_primitive({PrimitiveSpec::PolygonExtrusion{{{0, 0}, {1, 0}, {0.5, h}}, {}, 1.0, {0, 0, 0}}}));
  const std::vector<PickerEntry> all = {{0, {}}};
  const std::vector<PickerEntry> top = {{1, {1, 0, 0}}};  // the prism's top and its three sides
  const std::string meets = " and meets the cut of the edge between faces ";
  struct Case {
    const EdgeCutFixture* fixture;
    std::vector<PickerEntry> picker;
    double size;
    bool fillet;
    std::string refusal;  // empty: the cut is made
  };
  const Case cases[] = {
      {&box, all, 0.7, true,
       "fillet: the edge between faces [(0, 0), (0, 2)] (solid, role): the cut is wider than face (0, 0) allows: it "
       "reaches 0.7000000000000001 into it" + meets + "[(0, 0), (0, 3)] (solid, role)"},
      {&box, all, 2.0, true,
       "fillet: the edge between faces [(0, 0), (0, 2)] (solid, role): the cut is wider than face (0, 0) allows: it "
       "reaches 2.0000000000000004 into it"},
      {&box, all, 0.5, true, ""},
      {&box, all, 0.5, false, ""},
      {&box, all, 0.5000001, false,
       "chamfer: the edge between faces [(0, 0), (0, 2)] (solid, role): the cut is wider than face (0, 0) allows: it "
       "reaches 0.5000001 into it" + meets + "[(0, 0), (0, 3)] (solid, role)"},
      {&box, {roles(1, 5)}, 1.0, true, ""},  // alone, a cut may take its whole face
      {&box, {roles(1, 5)}, 1.01, false,
       "chamfer: the edge between faces [(0, 1), (0, 5)] (solid, role): the cut is wider than face (0, 1) allows: it "
       "reaches 1.01 into it"},
      {&slab, {roles(1, 2)}, 0.1, true, ""},
      {&slab, {roles(1, 2)}, 0.3, true,
       "fillet: the edge between faces [(0, 1), (0, 2)] (solid, role): the cut is wider than face (0, 2) allows: it "
       "reaches 0.30000000000000004 into it"},
      {&cylinder, {roles(0, 1), roles(0, 2)}, 0.5, true, ""},  // both rims
      {&cylinder, {roles(0, 1), roles(0, 2)}, 0.6, true,
       "fillet: the edge between faces [(0, 0), (0, 1)] (solid, role): the cut is wider than face (0, 0) allows: it "
       "reaches 0.6000000000000001 into it" + meets + "[(0, 0), (0, 2)] (solid, role)"},
      {&prism, top, 0.28, true, ""},
      {&prism, top, 0.29, true, "meets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.fillet ? " fillet " : " chamfer ") << c.picker.size());
    auto r = c.fixture->cut(c.picker, c.size, c.fillet);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_LT(edge_cut_volume(r->solid), edge_cut_volume(c.fixture->model.objects[0]));
      EXPECT_TRUE(tessark::testing::edges_pair_up(r->solid));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, quellon::ErrorKind::Value);
    if (c.refusal == "meets")
      EXPECT_NE(r.error().message.find(meets), std::string::npos) << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.refusal);
  }
}

// Edges the model's recovery does not give, made by changing one edge of the box's
// B-rep: a polyline of one point, and a line tilted out of the planes of its faces, so
// that the prism's frame is not orthonormal.
TEST(EdgeCuts, MalformedEdgesSayWhy) {
  const EdgeCutFixture box(edge_cut_unit_box());
  const std::vector<PickerEntry> picker = {roles(1, 5)};
  std::uint32_t edge = 0;
  while (!features::picked(picker, features::edge_faces(box.brep->brep, edge, box.model.ids[0]).keys, 0)) ++edge;
  const std::string text = "the edge between faces [(0, 1), (0, 5)] (solid, role): ";
  struct Case {
    void (*change)(BrepEdge&);
    std::string message;
  };
  const Case cases[] = {
      {[](BrepEdge& e) { e.points.resize(1); }, "chamfer: " + text + "it has no length"},
      {[](BrepEdge& e) {
         auto& line = std::get<BrepCurve::Line>(e.curve.value);
         line.direction = vec3::add(line.direction, {1e-6, 0, 1e-6});
       },
       "chamfer: " + text + "an extrusion needs an orthonormal frame and a sweep along u x v"},
  };
  for (const Case& c : cases) {
    AssembledModel changed = *box.brep;
    c.change(changed.brep.edges[edge]);
    auto r = features::cut_edges(changed, 0, box.model.ids[0], box.model.objects[0], picker, kS, std::nullopt, false);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(EdgeCuts, SphereMeetingAPlaneIsRefused) {
  PrimitiveSpec::Sphere sphere{1.0, {0, 0, 0}, 24};
  auto half = boolean_faceted(edge_cut_primitive({sphere}), edge_cut_primitive({PrimitiveSpec::Box{{4, 4, 2}, {-2, -2, 0}}}),
                              BooleanOp::Difference);
  ASSERT_TRUE(half.ok());
  const EdgeCutFixture fixture(*half);
  auto r = fixture.cut({{0, {}}}, 0.1, true);
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().message;
  EXPECT_EQ(m.rfind("fillet: the edge between faces [", 0), 0u) << m;
  const bool circle = std::any_of(fixture.brep->brep.edges.begin(), fixture.brep->brep.edges.end(),
                                  [](const BrepEdge& e) { return e.curve.kind() == BrepCurveKind::Circle; });
  const std::string reason = circle ? ": a circle takes one between a plane square to its axis, a cylinder or a cone about it"
                                    : ": only straight and circular edges take one";
  EXPECT_TRUE(m.ends_with(reason)) << m;
}

// Closed forms on the unit box with s = 0.1: twelve chamfers remove 6s² less the corner
// overlaps, 6s³; one fillet of six chords removes s²(1 − 3 sin(π/12)).
TEST(EdgeCuts, BoxVolumesHaveClosedForms) {
  const EdgeCutFixture box(edge_cut_unit_box());
  auto all = box.cut({{0, {}}}, kS, false);
  ASSERT_TRUE(all.ok()) << all.error().message;
  ASSERT_EQ(all->face_offsets.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(all->face_offsets[i], 6 + 5 * i);
  EXPECT_NEAR(edge_cut_volume(all->solid), 1 - 6 * kS * kS + 6 * kS * kS * kS, 1e-12);
  EXPECT_EQ(all->removed.size(), 12u);
  EXPECT_EQ(edge_cut_faces_used(all->solid), 18u);  // the corners are points
  EXPECT_TRUE(edge_cut_improper(all->solid).empty());

  auto one = box.cut({roles(1, 5)}, kS, true);
  ASSERT_TRUE(one.ok()) << one.error().message;
  EXPECT_NEAR(edge_cut_volume(one->solid), kOneFillet, 1e-12);
  EXPECT_EQ(one->face_offsets, std::vector<std::uint32_t>{6});
  EXPECT_EQ(edge_cut_faces_used(one->solid), 7u);
  EXPECT_TRUE(edge_cut_improper(one->solid).empty());
}

// Where the cutting bodies do not overlap inside the solid, the removed pieces and the
// cut solid add up to the solid.
TEST(EdgeCuts, RemovedPiecesAndResultMakeTheSolid) {
  const EdgeCutFixture box(edge_cut_unit_box());
  const EdgeCutFixture cylinder(edge_cut_cylinder(1.0, 2.0, 24));
  struct Case {
    const EdgeCutFixture* fixture;
    std::vector<PickerEntry> picker;
    double size;
    bool fillet;
    std::size_t pieces;
  };
  const Case cases[] = {
      {&box, {roles(1, 5)}, kS, true, 1},
      {&box, {roles(1, 5), roles(1, 4), roles(0, 5), roles(0, 4)}, kS, false, 4},  // four parallel edges
      {&box, {roles(1, 5), roles(1, 4), roles(0, 5), roles(0, 4)}, 0.2, true, 4},
      {&cylinder, {roles(0, 1)}, 0.3, true, 1},
      {&cylinder, {roles(0, 1)}, 0.1, true, 1},
      {&cylinder, {roles(0, 1)}, 0.3, false, 1},
      {&cylinder, {roles(0, 1), roles(0, 2)}, 0.25, false, 2},
  };
  for (const Case& c : cases) {
    auto r = c.fixture->cut(c.picker, c.size, c.fillet);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->removed.size(), c.pieces);
    double total = edge_cut_volume(r->solid);
    for (const FacetedSolid& piece : r->removed) {
      EXPECT_GT(edge_cut_volume(piece), 0.0);
      total += edge_cut_volume(piece);
    }
    EXPECT_NEAR(total, edge_cut_volume(c.fixture->model.objects[0]), 1e-12);
    EXPECT_LT(edge_cut_volume(r->solid), edge_cut_volume(c.fixture->model.objects[0]));
    // The rings' corners on the cylinder's top lie within an ulp of its fan's spokes.
    EXPECT_TRUE(edge_cut_improper(r->solid).empty()) << c.size << " " << c.pieces;
    EXPECT_TRUE(tessark::testing::edges_pair_up(r->solid)) << c.size << " " << c.pieces;
  }
}

// Filleting both rims of a cylinder: the first ring's cut rounds the side's diagonals
// where they cross its tangent circle an ulp off their plane, and the second ring's
// pieces used to fold over those (16 to 48 improper pairs, and an open seam where the
// two bands meet at h = 2s). Chamfers, whose pieces round onto their planes, keep the
// table honest.
TEST(EdgeCuts, HeavyBothRimsOfACylinderCutCleanly) {
  const std::vector<PickerEntry> rims = {roles(0, 1), roles(0, 2)};
  for (double height : {2.0, 1.0})
    for (double size : {0.1, 0.2, 0.3, 0.45, 0.5})
      for (bool fillet : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "h " << height << " s " << size << (fillet ? " fillet" : " chamfer"));
        const EdgeCutFixture cylinder(edge_cut_cylinder(1.0, height, 24));
        auto r = cylinder.cut(rims, size, fillet);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_TRUE(edge_cut_improper(r->solid).empty());
        EXPECT_TRUE(tessark::testing::edges_pair_up(r->solid));
        ASSERT_EQ(r->removed.size(), 2u);
        double total = edge_cut_volume(r->solid);
        for (const FacetedSolid& piece : r->removed) total += edge_cut_volume(piece);
        EXPECT_NEAR(total, edge_cut_volume(cylinder.model.objects[0]), 1e-12);
      }
}

// manifold3d subtracts our cutting bodies from the same solid; gmsh's OpenCASCADE
// chamfers and fillets the same box edges exactly (our arc has six chords).
TEST(EdgeCuts, AgreesWithManifoldAndOpenCascade) {
  const EdgeCutFixture box(edge_cut_unit_box());
  const EdgeCutFixture cylinder(edge_cut_cylinder(1.0, 2.0, 24));
  const EdgeCutFixture half_cylinder(edge_cut_turned(180));
  const std::vector<PickerEntry> four = {roles(1, 5), roles(1, 4), roles(0, 5), roles(0, 4)};
  struct Case {
    const EdgeCutFixture* fixture;
    std::vector<PickerEntry> picker;
    bool fillet;
    nlohmann::json occ_edges;  // null: no OpenCASCADE counterpart
  };
  const Case cases[] = {
      {&box, {{0, {}}}, false, nullptr},
      {&box, {roles(1, 5)}, true, {{1, 0.5, 1}}},
      {&box, {roles(1, 5)}, false, {{1, 0.5, 1}}},
      {&box, four, true, {{1, 0.5, 1}, {0, 0.5, 1}, {1, 0.5, 0}, {0, 0.5, 0}}},
      {&cylinder, {roles(0, 1)}, true, nullptr},
      {&cylinder, {roles(0, 1), roles(0, 2)}, true, nullptr},  // both rims
      {&half_cylinder, {roles(1, 2)}, true, nullptr},  // an open arc
  };
  nlohmann::json request{{"subtract", nlohmann::json::array()}, {"occ", nlohmann::json::array()}};
  std::vector<features::CutResult> ours;
  for (const Case& c : cases) {
    auto r = c.fixture->cut(c.picker, kS, c.fillet);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ours.push_back(*r);
    nlohmann::json bodies = nlohmann::json::array();
    for (const FacetedSolid& b : c.fixture->bodies(c.picker, kS, c.fillet)) bodies.push_back(edge_cut_mesh_json(b));
    request["subtract"].push_back({{"solid", edge_cut_mesh_json(c.fixture->model.objects[0])}, {"bodies", bodies}});
    if (!c.occ_edges.is_null())
      request["occ"].push_back({{"op", c.fillet ? "fillet" : "chamfer"},
                                {"size", kS},
                                {"box", {0, 0, 0, 1, 1, 1}},
                                {"edges", c.occ_edges}});
  }
  const auto answer = tessark::testing::python_reference("edge_cut_reference.py", request);
  ASSERT_EQ(answer["subtract"].size(), std::size(cases));
  ASSERT_EQ(answer["occ"].size(), 3u);
  // The chord error of one six-chord quarter arc of radius s, times the edge's length.
  const double chord_error = kS * kS * (std::numbers::pi / 4 - 3 * std::sin(std::numbers::pi / 12));
  std::size_t occ = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const double v = edge_cut_volume(ours[i].solid);
    EXPECT_NEAR(v, answer["subtract"][i].template get<double>(), 1e-9) << i;
    if (cases[i].occ_edges.is_null()) continue;
    const auto& ref = answer["occ"][occ++];
    const double edges = static_cast<double>(cases[i].occ_edges.size());
    const double allowed = cases[i].fillet ? edges * chord_error * 1.0001 : 1e-9;
    EXPECT_NEAR(v, ref["volume"].template get<double>(), allowed) << i;
    if (cases[i].fillet) { EXPECT_LT(v, ref["volume"].template get<double>()) << i; }  // chords cut deeper than the arc
    EXPECT_EQ(edge_cut_faces_used(ours[i].solid), ref["faces"].template get<std::size_t>()) << i;
  }
}

// Kind 3 picks an edge by a face of the solid and a face of another solid: box B
// overlaps the right half of box A and owns the overlap, so region A ends at B's -x face
// (role 4 of solid 1); only the edge along A's top meets it there.
TEST(EdgeCuts, EdgesPickedAgainstAnotherSolid) {
  const EdgeCutFixture pair(edge_cut_unit_box(), {edge_cut_primitive({PrimitiveSpec::Box{{1, 1, 1}, {0.5, 0, 0}}})});
  const std::vector<PickerEntry> picker = {{3, {1, 1, 4}}};
  EXPECT_EQ(pair.bodies(picker, kS, false).size(), 1u);
  auto r = pair.cut(picker, kS, false);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->face_offsets, std::vector<std::uint32_t>{6});
  ASSERT_EQ(r->removed.size(), 1u);
  EXPECT_NEAR(edge_cut_volume(r->solid) + edge_cut_volume(r->removed[0]), 1.0, 1e-12);
  EXPECT_TRUE(edge_cut_improper(r->solid).empty());
  auto none = pair.cut({{3, {1, 1, 5}}}, kS, false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "chamfer: no edge matches");
}

// The top rim of a half cylinder is an open arc: its ring overhangs both end caps by an
// arc length s, so it removes exactly half of what the ring of the whole cylinder's rim
// (the same profile and vertex angles) removes.
TEST(EdgeCuts, OpenArcRingOverhangsTheArcsEnds) {
  const EdgeCutFixture half(edge_cut_turned(180)), whole(edge_cut_turned(360));
  const std::vector<PickerEntry> rim = {roles(1, 2)};  // the side and the top
  for (bool fillet : {false, true}) {
    SCOPED_TRACE(fillet ? "fillet" : "chamfer");
    auto h = half.cut(rim, kS, fillet);
    auto w = whole.cut(rim, kS, fillet);
    ASSERT_TRUE(h.ok()) << h.error().message;
    ASSERT_TRUE(w.ok()) << w.error().message;
    ASSERT_EQ(h->removed.size(), 1u);
    const double removed_half = edge_cut_volume(half.model.objects[0]) - edge_cut_volume(h->solid);
    const double removed_whole = edge_cut_volume(whole.model.objects[0]) - edge_cut_volume(w->solid);
    EXPECT_GT(removed_half, 0.0);
    EXPECT_NEAR(removed_half, removed_whole / 2, 1e-13);
    EXPECT_NEAR(edge_cut_volume(h->removed[0]), removed_half, 1e-13);
    EXPECT_TRUE(edge_cut_improper(h->solid).empty());
    EXPECT_TRUE(tessark::testing::edges_pair_up(h->solid));
    // Seen from the axis, the half cylinder spans ±π/2 about the direction m of its
    // vertices' centroid, and the ring ±(π/2 + s/R) (R = 1).
    double mx = 0, my = 0;
    for (const Vec3& v : tessark::testing::welded(half.model.objects[0]).points) mx += v[0], my += v[1];
    auto about_m = [&](const Vec3& v) { return std::atan2(mx * v[1] - my * v[0], mx * v[0] + my * v[1]); };
    const auto bodies = half.bodies(rim, kS, fillet);
    ASSERT_EQ(bodies.size(), 1u);
    double lowest = 0, highest = 0;
    for (const Tri& t : bodies[0].triangles)
      for (const Vec3& v : t.v) {
        lowest = std::min(lowest, about_m(v));
        highest = std::max(highest, about_m(v));
      }
    EXPECT_NEAR(lowest, -std::numbers::pi / 2 - kS, 1e-12);
    EXPECT_NEAR(highest, std::numbers::pi / 2 + kS, 1e-12);
  }
}
