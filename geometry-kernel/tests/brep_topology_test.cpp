// The topology of selections: face and edge measures against closed forms and gmsh's
// OpenCASCADE faces, face, solid and edge selections on assembled boxes, the edge test
// of edge selections on hand-made topologies, nearest-point ties and the periodic cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/brep/topology.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/python_reference.hpp"
#include "geometry-kernel/tests/selection_test_support.hpp"

using namespace tessark;
using tessark::testing::box_solid;
using tessark::testing::facing;
using tessark::testing::selected;
using tessark::testing::selection_of;
using tessark::testing::topology_of;

namespace {

using Ids = tessark::testing::IdList;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Selection faces_where(FaceFilter filter, std::optional<std::uint32_t> solid = std::nullopt) {
  return selection_of(1, solid, filter);
}

Selection edges_where(EdgeFilter filter, std::optional<FaceFilter> faces = std::nullopt,
                      std::optional<std::uint32_t> solid = std::nullopt) {
  return selection_of(2, solid, faces, filter);
}

// The face of `topo` made from face `role` of its object (one B-rep face per box face).
std::uint32_t face_with_role(const Topology& topo, std::uint32_t role) {
  Ids found;
  for (std::uint32_t f = 0; f < topo.faces.size(); ++f)
    if (topo.faces[f].role == role) found.push_back(f);
  EXPECT_EQ(found.size(), 1u) << "role " << role;
  return found.empty() ? 0 : found[0];
}

KernelModel one_box(const Vec3& lo, const Vec3& hi) {
  KernelModel model;
  model.add_object(box_solid(lo, hi), role_names(RoleList::Box), std::nullopt);
  return model;
}

// Two unit cubes sharing the face x = 1: solid 1 on the left, solid 2 on the right.
KernelModel two_cubes() {
  KernelModel model;
  model.add_object(box_solid({0, 0, 0}, {1, 1, 1}), {}, std::nullopt);
  model.add_object(box_solid({1, 0, 0}, {2, 1, 1}), {}, std::nullopt);
  return model;
}

// A topology made by hand: faces with the given normals and sides, edges with the given
// face lists, midpoints and kinds.
struct HandFace {
  Vec3 normal;
  std::uint32_t side_a, side_b;
  Vec3 centroid{};
};
struct HandEdge {
  Ids faces;
  EdgeKind kind = EdgeKind::Line;
  Vec3 midpoint{};
};
Topology hand_topology(const std::vector<HandFace>& faces, const std::vector<HandEdge>& edges) {
  Topology t;
  for (const HandFace& f : faces) {
    TopoFace face;
    face.normal = f.normal;
    face.sides[0] = f.side_a;
    face.sides[1] = f.side_b;
    face.centroid = f.centroid;
    t.faces.push_back(face);
  }
  for (const HandEdge& e : edges) {
    TopoEdge edge;
    edge.faces = e.faces;
    edge.kind = e.kind;
    edge.midpoint = e.midpoint;
    t.edges.push_back(edge);
  }
  return t;
}

}  // namespace

// Every face of a box [lo, hi] and of a 96-sided cylinder: area, centroid and normal
// equal the closed forms of the faceted shapes, and agree with the exact faces of gmsh's
// OpenCASCADE solids within what the facets' chord sag allows.
TEST(TopologyMeasure, FacesMatchClosedFormsAndGmsh) {
  const Vec3 lo{-1, 0.5, 2}, hi{1, 2, 3};
  const std::size_t m = 96;
  const double r = 0.5, h = 2;
  KernelModel box = one_box(lo, hi);
  KernelModel cylinder;
  cylinder.add_object(prim::cylinder({0, 0, 0}, {0, 0, h}, m, 3, r), role_names(RoleList::CylinderOrCone), std::nullopt);

  struct Want {
    double area;
    Vec3 centroid;
    Vec3 normal;
  };
  const Vec3 d = vec3::sub(hi, lo), c = vec3::scale(vec3::add(lo, hi), 0.5);
  // Roles -z, +z, -y, +y, -x, +x.
  const std::vector<Want> box_want = {
      {d[0] * d[1], {c[0], c[1], lo[2]}, {0, 0, -1}}, {d[0] * d[1], {c[0], c[1], hi[2]}, {0, 0, 1}},
      {d[0] * d[2], {c[0], lo[1], c[2]}, {0, -1, 0}}, {d[0] * d[2], {c[0], hi[1], c[2]}, {0, 1, 0}},
      {d[1] * d[2], {lo[0], c[1], c[2]}, {-1, 0, 0}}, {d[1] * d[2], {hi[0], c[1], c[2]}, {1, 0, 0}}};
  // Roles side, top, bottom: the prism of the 96-gon (its side's area vectors cancel).
  const double side = m * 2 * r * std::sin(M_PI / m) * h, cap = m / 2.0 * r * r * std::sin(2 * M_PI / m);
  const std::vector<Want> cylinder_want = {
      {side, {0, 0, h / 2}, {0, 0, 0}}, {cap, {0, 0, h}, {0, 0, 1}}, {cap, {0, 0, 0}, {0, 0, -1}}};

  const nlohmann::json exact = tessark::testing::python_reference(
      "gmsh_solid_measures.py",
      {{{"kind", "box"}, {"lo", lo}, {"hi", hi}},
       {{"kind", "cylinder"}, {"base", {0, 0, 0}}, {"axis", {0, 0, h}}, {"radius", r}}});
  ASSERT_EQ(exact.size(), 2u) << "gmsh_solid_measures.py failed";

  const double sag = 1 - std::cos(M_PI / m);
  const struct {
    const KernelModel& model;
    const std::vector<Want>& want;
    const nlohmann::json& exact;
    double relative;  // of the faceted faces against the exact ones
  } cases[] = {{box, box_want, exact[0], 1e-13}, {cylinder, cylinder_want, exact[1], 2 * sag}};
  for (const auto& k : cases) {
    const Topology& topo = topology_of(k.model);
    ASSERT_EQ(topo.faces.size(), k.want.size());
    ASSERT_EQ(k.exact["faces"].size(), k.want.size());
    for (std::uint32_t role = 0; role < k.want.size(); ++role) {
      const TopoFace& f = topo.faces[face_with_role(topo, role)];
      const Want& w = k.want[role];
      EXPECT_NEAR(f.area, w.area, 1e-13 * w.area) << role;
      for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(f.centroid[a], w.centroid[a], 1e-13) << role << " axis " << a;
        EXPECT_NEAR(f.normal[a], w.normal[a], 1e-13) << role << " axis " << a;
      }
      // The exact face whose centre of mass is nearest.
      const nlohmann::json* best = nullptr;
      double best_d = std::numeric_limits<double>::infinity();
      for (const nlohmann::json& g : k.exact["faces"]) {
        const Vec3 gc = g["centroid"].get<Vec3>();
        const double dist = vec3::norm(vec3::sub(gc, f.centroid));
        if (dist < best_d) best_d = dist, best = &g;
      }
      EXPECT_LT(best_d, 1e-9) << role;
      EXPECT_NEAR(f.area, (*best)["area"].get<double>(), k.relative * f.area) << role;
    }
  }
  // The box's solid box is the box.
  const Topology& topo = topology_of(box);
  ASSERT_EQ(topo.solids, Ids{1});
  EXPECT_EQ(topo.solid_boxes[0], (TopoBox{lo, hi}));
}

// The cylinder's two rims: closed edges on circles, the whole 96-gon's perimeter long,
// their midpoints half way round on the rim; every edge lists the faces its co-edges
// name.
TEST(TopologyMeasure, CylinderRims) {
  const std::size_t m = 96;
  const double r = 0.5, h = 2;
  KernelModel model;
  model.add_object(prim::cylinder({0, 0, 0}, {0, 0, h}, m, 3, r), {}, std::nullopt);
  const Topology& topo = topology_of(model);
  const Ids circles = topo.select(edges_where(EdgeFilter{std::nullopt, std::nullopt, std::nullopt, 1}));
  ASSERT_EQ(circles.size(), 2u);
  const double perimeter = m * 2 * r * std::sin(M_PI / m);
  for (const std::uint32_t e : circles) {
    const TopoEdge& edge = topo.edges[e];
    EXPECT_NEAR(edge.length, perimeter, 1e-12);
    EXPECT_EQ(edge.start, edge.end);
    EXPECT_NEAR(std::hypot(edge.midpoint[0], edge.midpoint[1]), r, 1e-12);
    EXPECT_NEAR(vec3::norm(vec3::sub(edge.midpoint, edge.start)), 2 * r, 1e-12);  // across the rim
    EXPECT_EQ(edge.faces.size(), 2u);
    for (const std::uint32_t f : edge.faces) {
      const Ids& around = topo.faces[f].edges;
      EXPECT_TRUE(std::binary_search(around.begin(), around.end(), e));
    }
  }
}

TEST(TopologyMeasure, MidpointWalksHalfTheLength) {
  const struct {
    std::vector<Vec3> points;
    double length;
    Vec3 midpoint;
  } cases[] = {
      {{}, 0, {0, 0, 0}},
      {{{1, 2, 3}}, 0, {1, 2, 3}},
      {{{1, 2, 3}, {1, 2, 3}}, 0, {1, 2, 3}},                  // no segment reaches half
      {{{0, 0, 0}, {0, 0, 0}, {4, 0, 0}}, 4, {2, 0, 0}},       // a zero segment first
      {{{0, 0, 0}, {1, 0, 0}, {1, 3, 0}}, 4, {1, 1, 0}},       // inside the second
      {{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}}, 4, {2, 0, 0}},       // exactly at a corner
  };
  for (const auto& c : cases) {
    BrepModel brep;
    brep.edges.push_back({c.points, {}, {}, 0, 0});
    const Topology topo = Topology::measure(Plc{}, brep);
    ASSERT_EQ(topo.edges.size(), 1u);
    EXPECT_EQ(topo.edges[0].length, c.length);
    EXPECT_EQ(topo.edges[0].midpoint, c.midpoint);
    EXPECT_EQ(topo.edges[0].kind, EdgeKind::Polyline);
    if (c.points.empty()) { EXPECT_EQ(topo.edges[0].box, TopoBox{}); }
  }
}

TEST(TopologySelect, FacesOfABox) {
  const KernelModel model = one_box({0, 0, 0}, {1, 2, 3});
  const Topology& topo = topology_of(model);
  const auto role = [&](std::uint32_t r) { return face_with_role(topo, r); };
  const auto sorted = [](Ids ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  FaceFilter by_role;
  by_role.role = 4;
  const Ids all{0, 1, 2, 3, 4, 5};
  const struct {
    const char* name;
    Selection query;
    Ids want;
  } cases[] = {
      {"+z at 0.9", faces_where(facing({0, 0, 1}, 0.9)), {role(1)}},
      {"long +z", faces_where(facing({0, 0, 5}, 0.9)), {role(1)}},
      {"zero direction at 0.9", faces_where(facing({0, 0, 0}, 0.9)), {}},
      {"zero direction at 0", faces_where(facing({0, 0, 0}, 0)), all},
      {"diagonal", faces_where(facing({1, 1, 0}, 0.7)), sorted({role(3), role(5)})},
      {"role", faces_where(by_role), {role(4)}},
      {"index", faces_where(tessark::testing::face_number(3)), {3}},
      {"no filter", selection_of(1), all},
      {"its solid", faces_where({}, 1), all},
      {"another solid", faces_where({}, 2), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(selected(model, c.query), c.want) << c.name;
}

TEST(TopologySelect, Solids) {
  const KernelModel model = two_cubes();
  const auto solids = [](std::optional<std::uint32_t> solid) {
    return selection_of(0, solid, FaceFilter{}, EdgeFilter{});  // filters are not consulted
  };
  EXPECT_EQ(selected(model, solids(std::nullopt)), (Ids{1, 2}));
  EXPECT_EQ(selected(model, solids(2)), Ids{2});
  EXPECT_EQ(selected(model, solids(7)), Ids{});
  EXPECT_EQ(selected(model, solids(0)), Ids{});  // the outside is no solid
}

// The edges between the two cubes are the four sides of the shared square, in either
// order of the pair; (1, 1) takes every edge of the left cube.
TEST(TopologySelect, EdgesBetweenSolids) {
  const KernelModel model = two_cubes();
  const Topology& topo = topology_of(model);
  const auto between = [](std::uint32_t s, std::uint32_t t) {
    EdgeFilter f;
    f.between = {s, t};
    return edges_where(f);
  };
  const Ids shared = selected(model, between(1, 2));
  EXPECT_EQ(selected(model, between(2, 1)), shared);
  ASSERT_EQ(shared.size(), 4u);
  double length = 0;
  for (const std::uint32_t e : shared) {
    EXPECT_EQ(topo.edges[e].start[0], 1.0);
    EXPECT_EQ(topo.edges[e].end[0], 1.0);
    length += topo.edges[e].length;
  }
  EXPECT_DOUBLE_EQ(length, 4.0);
  // Every edge of the left cube, and nothing of the right one alone.
  double left = 0;
  for (const std::uint32_t e : selected(model, between(1, 1))) {
    EXPECT_LE(topo.edges[e].box.max[0], 1.0);
    left += topo.edges[e].length;
  }
  EXPECT_DOUBLE_EQ(left, 12.0);
  // The solid filter and the pair agree on the left cube.
  EXPECT_EQ(selected(model, edges_where({}, std::nullopt, 1)), selected(model, between(1, 1)));
  // Top edges of the right cube: a face filter by direction, any of the edge's faces.
  double top = 0;
  for (const std::uint32_t e : selected(model, edges_where({}, facing({0, 0, 1}, 0.9), 2))) {
    EXPECT_EQ(topo.edges[e].start[2], 1.0);
    top += topo.edges[e].length;
  }
  EXPECT_DOUBLE_EQ(top, 4.0);
}

// Edge test cases on a hand-made topology: face 0 on solid 1, tilted so that its
// normal makes cosine 0.8 with +z; face 1 on solid 2 facing +x; face 2 between 3 and the
// outside with a NaN normal. Edge 0 has no faces.
TEST(TopologyEdgeMatches, Cases) {
  const Topology topo = hand_topology({{{0.6, 0, 0.8}, 1, 0}, {{1, 0, 0}, 0, 2}, {{kNaN, 0, 0}, 3, 0}},
                                      {{{}, EdgeKind::Circle}, {{0, 1}, EdgeKind::Line}, {{2}, EdgeKind::Nurbs}});
  const auto edge = [](std::optional<std::uint32_t> index, std::uint8_t kind,
                       std::optional<std::pair<std::uint32_t, std::uint32_t>> between = std::nullopt) {
    return EdgeFilter{std::nullopt, index, between, kind};
  };
  const struct {
    const char* name;
    Selection query;
    std::uint32_t edge;
    bool want;
  } cases[] = {
      {"no faces, solid filter", edges_where({}, std::nullopt, 1), 0, false},
      {"no faces, face filter", edges_where({}, FaceFilter{}), 0, false},
      {"no faces, pair", edges_where(edge(std::nullopt, 255, {{1, 1}})), 0, false},
      {"no faces, own id and class", edges_where(edge(0, 1)), 0, true},
      {"no faces, nothing asked", selection_of(2), 0, true},
      {"other id", edges_where(edge(1, 255)), 0, false},
      {"other class", edges_where(edge(std::nullopt, 0)), 0, false},
      {"any class", edges_where(edge(std::nullopt, 255)), 2, true},
      {"solid on a face", edges_where({}, std::nullopt, 2), 1, true},
      {"solid on no face", edges_where({}, std::nullopt, 3), 1, false},
      {"exactly the threshold", edges_where({}, facing({0, 0, 1}, 0.8)), 1, true},
      {"just above it", edges_where({}, facing({0, 0, 1}, std::nextafter(0.8, 1.0))), 1, false},
      {"unnormalised direction", edges_where({}, facing({0, 0, 10}, 0.8)), 1, true},
      // |d| below 1e-30 is not normalised: (1e-40, 0, 0) gives 1e-10, not 1.
      {"tiny direction, low bar", edges_where({}, facing({1e-40, 0, 0}, 0.9e-10)), 1, true},
      {"tiny direction, high bar", edges_where({}, facing({1e-40, 0, 0}, 0.5)), 1, false},
      {"zero direction at 0", edges_where({}, facing({0, 0, 0}, 0)), 1, true},
      {"zero direction above 0", edges_where({}, facing({0, 0, 0}, 1e-300)), 1, false},
      {"NaN normal passes", edges_where({}, facing({0, 0, 1}, 0.99)), 2, true},
      {"pair on two faces", edges_where(edge(std::nullopt, 255, {{1, 2}})), 1, true},
      {"pair reversed", edges_where(edge(std::nullopt, 255, {{2, 1}})), 1, true},
      {"pair (t, t)", edges_where(edge(std::nullopt, 255, {{3, 3}})), 2, true},
      {"pair half missing", edges_where(edge(std::nullopt, 255, {{1, 5}})), 1, false},
      {"pair with the outside", edges_where(edge(std::nullopt, 255, {{0, 3}})), 2, true},
  };
  for (const auto& c : cases) EXPECT_EQ(topology::edge_matches(topo, c.query, c.edge), c.want) << c.name;

  EXPECT_THROW(topology::edge_matches(topo, selection_of(2), 3), quellon::InternalError);
  const Topology dangling = hand_topology({}, {{{4}}});
  EXPECT_THROW(topology::edge_matches(dangling, edges_where({}, std::nullopt, 1), 0), quellon::InternalError);
}

// Equal distances keep the smaller id; a NaN distance ranks after every number; with a
// NaN point every distance is NaN and the first candidate stays.
TEST(TopologySelect, NearestTies) {
  const Topology topo = hand_topology({{{0, 0, 1}, 1, 0, {-1, 0, 0}},
                                       {{0, 0, 1}, 1, 0, {1, 0, 0}},
                                       {{0, 0, 1}, 1, 0, {kNaN, 0, 0}},
                                       {{0, 0, 1}, 1, 0, {3, 0, 0}}},
                                      {{{0}, EdgeKind::Line, {kNaN, 0, 0}}, {{0}, EdgeKind::Line, {0, 2, 0}},
                                       {{0}, EdgeKind::Line, {0, -2, 0}}});
  const auto nearest_face = [&](Vec3 p, Ids only = {}) {
    FaceFilter f;
    f.nearest = p;
    if (only.size() == 1) f.index = only[0];
    return topo.select(faces_where(f));
  };
  const auto nearest_edge = [&](Vec3 p) {
    EdgeFilter f;
    f.nearest = p;
    return topo.select(edges_where(f));
  };
  EXPECT_EQ(nearest_face({0, 0, 0}), Ids{0});
  EXPECT_EQ(nearest_face({2.5, 0, 0}), Ids{3});
  EXPECT_EQ(nearest_face({kNaN, 0, 0}), Ids{0});
  EXPECT_EQ(nearest_face({9, 9, 9}, {2}), Ids{2});  // the one candidate, whatever its distance
  EXPECT_EQ(nearest_edge({0, 0, 0}), Ids{1});       // the NaN midpoint loses, the tie goes to 1
  EXPECT_EQ(nearest_edge({0, -1, 0}), Ids{2});
}

TEST(TopologySelect, PeriodicDistance) {
  const KernelModel model = one_box({0, 0, 0}, {1, 2, 3});
  const Topology& topo = topology_of(model);
  const auto role = [&](std::uint32_t r) { return face_with_role(topo, r); };
  const auto cost = [&](Vec3 offset, double scale, std::uint32_t a, std::uint32_t b) {
    return KernelModel::periodic_distance(topo.faces, offset, scale, role(a), role(b));
  };
  for (std::uint32_t r = 0; r < 6; ++r) EXPECT_EQ(cost({0, 0, 0}, 1, r, r), 0.0) << r;
  EXPECT_NEAR(cost({1, 0, 0}, 1, 4, 5), 0.0, 1e-15);           // -x moved onto +x
  EXPECT_NEAR(cost({1, 0, 0}, 4, 0, 1), std::sqrt(10.0), 1e-14);  // -z + (1,0,0) vs +z: (1, 0, -3)
  EXPECT_NEAR(cost({0, 0, 0}, 4, 0, 4), std::hypot(0.5, 0.0, 1.5) + 4.0 / 4, 1e-14);  // areas 2 and 6
  EXPECT_THROW(KernelModel::periodic_distance(topo.faces, {0, 0, 0}, 1, 0, 6), quellon::InternalError);
}
