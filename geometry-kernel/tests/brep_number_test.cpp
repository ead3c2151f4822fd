// The canonical numbering of a B-rep's lists: edge cases on hand-made lists, and the
// numbering of whole B-reps built from assembled complexes, checked for independence
// from the builder's order and from the solids' placements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "common/internal_error.hpp"
#include "faceted_test_support.hpp"
#include "geometry-kernel/brep/build.hpp"
#include "geometry-kernel/brep/number_output.hpp"
#include "geometry-kernel/geom/faceted_boolean.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "brep_test_support.hpp"
#include "scene_test_support.hpp"

namespace tessark {
namespace {

using build::number_output;
using testing::expect_consistent;

// A surface told apart by its marker (its origin's x).
Surface marked(double marker) { return Surface{Surface::Plane{{marker, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }
// Reads back the tag that `marked` stored. std::get throws std::bad_variant_access for another
// kind of surface, so lists given to this helper must hold planes.
double marker_of(const Surface& s) { return std::get<Surface::Plane>(s.value).origin[0]; }

// The builder's five lists are held in a BrepModel.
using Lists = BrepModel;

// Takes the lists by value and moves them on, so a caller can pass a copy and keep the original
// for a second numbering. The argument order here differs from the field order of the aggregate.
BrepModel number(const Plc& plc, Lists l) {
  return number_output(plc, std::move(l.faces), std::move(l.surfaces), std::move(l.edges), std::move(l.coedges),
                       std::move(l.vertices));
}

std::vector<double> markers(const std::vector<Surface>& surfaces) {
  std::vector<double> out;
  for (const Surface& s : surfaces) out.push_back(marker_of(s));
  return out;
}

// A face of solid `solid` with role `role` and the given facets.
BrepFace face(std::uint32_t solid, std::uint32_t role, std::vector<std::uint32_t> facets = {},
              std::uint32_t surface = 0) {
  // Fields not set here, such as `sheet`, `loops` and `plc_face`, keep their defaults; a test that
  // needs them fills them in afterwards.
  BrepFace f;
  f.solid = solid;
  f.role = role;
  f.facets = std::move(facets);
  f.surface = surface;
  return f;
}

TEST(BrepNumber, EmptyModel) {
  const BrepModel m = number(Plc{}, {});
  EXPECT_TRUE(m.vertices.empty() && m.edges.empty() && m.coedges.empty() && m.faces.empty() && m.surfaces.empty());
}

// Snapping divides v by q and rounds to a whole number: 7 / 2 = 3.5 becomes 4. Quotients outside
// the int64 range clamp to its ends. 1 / 1e-309 overflows to infinity and 9.3e18 lies just above
// 2^63 ≈ 9.22e18, so both give kMax. NaN has no place in an order and maps to 0.
TEST(BrepNumber, SnapRoundsHalvesAwayAndSaturates) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double v, q;
    std::int64_t snapped;
  };
  const std::vector<Case> cases = {
      {2.5, 1.0, 3},   {-2.5, 1.0, -3},     {2.4999, 1.0, 2}, {-0.0, 1.0, 0},     {7.0, 2.0, 4},
      {kNaN, 1.0, 0},  {1e300, 1e-9, kMax}, {-1e300, 1e-9, kMin}, {kInf, 1.0, kMax}, {1.0, 1e-309, kMax},
      {9.3e18, 1.0, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(build::snap(c.v, c.q), c.snapped) << c.v << " / " << c.q;
  // An empty argument still yields a positive quantum, so a division by it stays defined.
  EXPECT_EQ(build::order_quantum({}), 1e-309);
}

// Complex: one triangle of area 1/2 per unit cell, shifted by `x` along x.
Plc triangles_at(std::initializer_list<double> xs) {
  Plc plc;
  for (double x : xs) {
    // Taken before the insertion, so the three new corners are base, base + 1 and base + 2. Each
    // triangle's centroid lies at x + 1/3, the figure the ordering tests below rely on.
    const auto base = static_cast<std::uint32_t>(plc.vertices.size());
    plc.vertices.insert(plc.vertices.end(), {{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}});
    plc.triangles.push_back({base, base + 1, base + 2});
  }
  return plc;
}

// Sort keys apply in turn: solid, role, sheet, then the centroid in the solid's own frame. A later
// key matters where the earlier ones tie.
TEST(BrepNumber, FacesBySolidRoleSheetThenLocalCentroid) {
  Plc plc = triangles_at({0.0, 10.0, -10.0});
  plc.placements = {Transform{}, Transform{}};
  plc.placements[1].translation = {10, 0, 0};
  Lists l;
  l.faces = {face(1, 0, {0}), face(0, 2, {1}), face(0, 1, {2}), face(1, 0, {1}), face(0, 1, {0})};
  l.faces[4].sheet = 3;
  l.surfaces = {marked(0), marked(1), marked(2), marked(3), marked(4)};
  // Face i carries surface i with marker i, so reading markers off the numbered faces gives back
  // their old indices.
  for (std::uint32_t i = 0; i < 5; ++i) l.faces[i].surface = i;
  const BrepModel m = number(plc, l);
  // Solid 1's faces at local x = −10 + 1/3 (face 0) and 1/3 (face 3).
  std::vector<double> order;
  for (const BrepFace& f : m.faces) order.push_back(marker_of(m.surfaces[f.surface]));
  // Solid 0 comes first: its role 1 faces 2 and 4 are split by sheet, then role 2 gives face 1.
  // Solid 1 follows with faces 0 and 3, split by their local centroids.
  EXPECT_EQ(order, (std::vector<double>{2, 4, 1, 0, 3}));
  EXPECT_EQ(markers(m.surfaces), order);  // surfaces numbered by first use
}

TEST(BrepNumber, FaceWithoutFacetsSitsAtItsFramesOrigin) {
  // Solid 0 is placed at x = 5: a face whose centroid lies at local x = +1/3 (global 5 1/3)
  // follows the facetless face, one at local x = −5 + 1/3 (global 1/3) precedes it.
  for (const auto& [x, facetless_first] : {std::pair{5.0, true}, std::pair{0.0, false}}) {
    Plc plc = triangles_at({x});
    plc.placements.resize(1);
    plc.placements[0].translation = {5, 0, 0};
    Lists l;
    // Both faces share solid and role, which leaves position as the deciding key. The facetless
    // one counts as local x = 0.
    l.faces = {face(0, 0, {0}, 0), face(0, 0, {}, 1)};
    l.surfaces = {marked(0), marked(1)};
    const BrepModel m = number(plc, l);
    EXPECT_EQ(m.faces[0].facets.empty(), facetless_first) << x;
  }
}

TEST(BrepNumber, EqualKeysKeepTheBuildersOrder) {
  Plc plc = triangles_at({0.0});
  Lists l;
  // Faces 0 and 2 and faces 1 and 3 tie; edges and vertices tie in pairs too.
  l.faces = {face(0, 0, {}, 0), face(0, 1, {0}, 1), face(0, 0, {}, 2), face(0, 1, {0}, 3)};
  l.surfaces = {marked(0), marked(1), marked(2), marked(3)};
  // Vertices 0 and 1 coincide and belong to no edge. Vertex 2 is the end of the three edges, so it
  // sorts after them even though its coordinates are smaller.
  l.vertices = {{{}, {1, 1, 1}}, {{}, {1, 1, 1}}, {{}, {0, 0, 0}}};
  l.edges.resize(3);
  l.edges[0].points = {{2, 0, 0}};
  l.edges[1].points = {{2, 0, 0}};
  l.edges[2].points = {{1, 0, 0}};
  for (auto& e : l.edges) e.start = e.end = 2;
  // The intersection curves tell the two tied edges apart after numbering, as their points are
  // equal.
  l.edges[0].curve.value = BrepCurve::SurfaceIntersection{0, 1};
  l.edges[1].curve.value = BrepCurve::SurfaceIntersection{2, 3};
  const BrepModel m = number(plc, l);
  // The stable order of the faces is 0, 2, 1, 3, and the surfaces follow by first use. Old
  // surfaces 0, 1, 2, 3 therefore become 0, 2, 1, 3.
  EXPECT_EQ(markers(m.surfaces), (std::vector<double>{0, 2, 1, 3}));
  ASSERT_EQ(m.edges.size(), 3u);
  EXPECT_EQ(m.edges[0].points[0][0], 1.0);
  // Old edge 0 held surfaces {0, 1}, now {0, 2}; old edge 1 held {2, 3}, now {1, 3}. Finding them
  // in this sequence shows both that the tie kept its order and that the curve's references were
  // renumbered.
  EXPECT_EQ(m.edges[1].curve.value, (BrepCurve{BrepCurve::SurfaceIntersection{0, 2}}.value));
  EXPECT_EQ(m.edges[2].curve.value, (BrepCurve{BrepCurve::SurfaceIntersection{1, 3}}.value));
  // The two isolated vertices come first (empty incident lists) in their old order...
  EXPECT_EQ(m.vertices[0].point, (Vec3{1, 1, 1}));
  EXPECT_EQ(m.vertices[1].point, (Vec3{1, 1, 1}));
  // ...so the edges' shared vertex is now 2.
  for (const BrepEdge& e : m.edges) EXPECT_EQ(e.start, 2u);
}

TEST(BrepNumber, IsolatedVertexFirstAndUntransformed) {
  Plc plc;
  plc.placements.resize(1);
  // Undoing the turn would send (0, 2, 0) to (2, 0, 0) and (1, 0, 0) to (0, -1, 0), which reverses
  // their order in x. The expected order below thus proves that the placement is not applied to
  // isolated vertices.
  plc.placements[0].linear = {0, -1, 0, 1, 0, 0, 0, 0, 1};  // a quarter turn about z
  Lists l;
  l.faces = {face(0, 0)};
  l.surfaces = {marked(0)};
  // Vertex 0 ends edge 0 (faces [0]); vertices 1 and 2 are isolated, ordered by their
  // global x although the quarter turn would swap them.
  l.vertices = {{{0}, {0, 0, 0}}, {{}, {0, 2, 0}}, {{}, {1, 0, 0}}};
  l.coedges = {{0, 0, 1}};
  l.edges.resize(1);
  l.edges[0].coedges = {0};
  l.edges[0].points = {{0, 0, 0}, {0, 0, 0}};
  const BrepModel m = number(plc, l);
  EXPECT_EQ(m.vertices[0].point, (Vec3{0, 2, 0}));
  EXPECT_EQ(m.vertices[1].point, (Vec3{1, 0, 0}));
  EXPECT_EQ(m.vertices[2].point, (Vec3{0, 0, 0}));
  // Old vertex 0 moved behind the two isolated ones, so the edge's references must follow it to
  // index 2.
  EXPECT_EQ(m.edges[0].start, 2u);
  EXPECT_EQ(m.vertices[2].faces, (std::vector<std::uint32_t>{0}));
}

TEST(BrepNumber, UnusedSurfacesLastInOldOrder) {
  Plc plc;
  Lists l;
  l.faces = {face(0, 1, {}, 3), face(0, 0, {}, 1), face(0, 2, {}, 3)};
  l.surfaces = {marked(0), marked(1), marked(2), marked(3), marked(4)};
  // Faces sort by role as 1, 0, 2 and use surfaces 1, 3, 3. First use gives those the numbers 0
  // and 1, and the unused 0, 2 and 4 are appended rather than dropped.
  const BrepModel m = number(plc, l);
  EXPECT_EQ(markers(m.surfaces), (std::vector<double>{1, 3, 0, 2, 4}));
  EXPECT_EQ(m.faces[0].surface, 0u);
  EXPECT_EQ(m.faces[1].surface, 1u);
  EXPECT_EQ(m.faces[2].surface, 1u);
}

TEST(BrepNumber, ClosedEdgeCountsTwiceAtItsVertex) {
  std::vector<BrepEdge> edges(3);
  edges[0].start = 1;  // edge 0: 1 → 0
  edges[1].start = edges[1].end = 1;  // closed at 1
  edges[2].start = 2, edges[2].end = 0;
  // rank[e] is the new number of old edge e: edge 0 becomes 2, edge 1 becomes 0 and edge 2 becomes
  // 1.
  const std::vector<std::uint32_t> rank = {2, 0, 1};
  // Each list holds ranks in ascending order. Vertex 1 has both ends of closed edge 1 (rank 0,
  // twice) and the start of edge 0 (rank 2), hence {0, 0, 2}.
  EXPECT_EQ(build::vertex_edges(edges, 3, rank),
            (std::vector<std::vector<std::uint32_t>>{{1, 2}, {0, 0, 2}, {1}}));
  // With 3 vertices the last valid index is 2, so an end at 3 must be rejected instead of written
  // past the lists.
  edges[2].end = 3;
  EXPECT_THROW(build::vertex_edges(edges, 3, rank), quellon::InternalError);
}

TEST(BrepNumber, CoedgesByEdgeFaceThenForwardFirst) {
  Plc plc;
  Lists l;
  l.faces = {face(0, 1), face(0, 0)};
  l.surfaces = {marked(0)};
  l.faces[1].loops = {{0, 1, 2, 3}};
  l.vertices = {{{}, {0, 0, 0}}};
  l.edges.resize(2);
  l.edges[0].points = {{1, 0, 0}};
  l.edges[1].points = {{2, 0, 0}};
  // Fields are edge, face, forward. Edge 1 has two co-edges in face 0, one per direction, which
  // makes the forward flag the deciding key for that pair.
  l.coedges = {{1, 0, 0}, {1, 0, 1}, {0, 1, 0}, {1, 1, 1}};
  l.edges[0].coedges = {2};
  l.edges[1].coedges = {3, 1, 0};
  const BrepModel m = number(plc, l);
  // Face 1 is now 0; edge 0 (faces [0]) stays first, edge 1 has faces [0, 1].
  EXPECT_EQ(m.coedges, (std::vector<BrepCoedge>{{0, 0, 0}, {1, 0, 1}, {1, 1, 1}, {1, 1, 0}}));
  // Old co-edges 0, 1, 2, 3 became 3, 2, 0, 1. The loop keeps its sequence and has its indices
  // replaced, since that sequence is the walk around the face.
  EXPECT_EQ(m.faces[0].loops, (std::vector<std::vector<std::uint32_t>>{{3, 2, 0, 1}}));
  // Unlike a loop, an edge's own co-edge list is sorted: {3, 1, 0} maps to {1, 2, 3}.
  EXPECT_EQ(m.edges[1].coedges, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(BrepNumber, BrokenReferencesAreInternalErrors) {
  const Plc plc = triangles_at({0.0});
  // Builds a consistent one-face model in which each list has a single entry, so index 1 is the
  // first one out of range in the breaks below.
  auto base = [] {
    Lists l;
    l.faces = {face(0, 0, {0}, 0)};
    l.surfaces = {marked(0)};
    l.vertices = {{{0}, {0, 0, 0}}};
    l.edges.resize(1);
    l.edges[0].coedges = {0};
    l.coedges = {{0, 0, 1}};
    l.faces[0].loops = {{0}};
    return l;
  };
  // Establishes that the unbroken lists pass; otherwise the throws expected below could come from
  // something other than the break.
  EXPECT_NO_THROW(number(plc, base()));
  std::vector<std::function<void(Lists&)>> breaks = {
      [](Lists& l) { l.faces[0].facets = {1}; },
      [](Lists& l) { l.faces[0].surface = 1; },
      [](Lists& l) { l.faces[0].loops[0] = {1}; },
      [](Lists& l) { l.coedges[0].edge = 1; },
      [](Lists& l) { l.coedges[0].face = 1; },
      [](Lists& l) { l.edges[0].coedges = {1}; },
      [](Lists& l) { l.edges[0].end = 1; },
      [](Lists& l) { l.vertices[0].faces = {1}; },
      [](Lists& l) { l.edges[0].curve.value = BrepCurve::SurfaceIntersection{0, 1}; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    // A fresh copy per case keeps the breaks from adding up, so each throw comes from one bad
    // reference.
    Lists l = base();
    breaks[i](l);
    EXPECT_THROW(number(plc, std::move(l)), quellon::InternalError) << "break " << i;
  }
  Plc bad = plc;
  // The complex has vertices 0 to 2. Here the fault sits in the complex itself, with the lists
  // left intact.
  bad.triangles[0][1] = 3;
  EXPECT_THROW(number(bad, base()), quellon::InternalError);
}

// ---- whole B-reps ----

// The B-rep lists of a complex, built by brute force in the builder's manner: one face
// per complex face with triangles, edges along the sides between different faces
// chained per set of faces, a vertex at every chain end. Curved pairs get a surface
// intersection curve, straight ones stay polylines. One extra surface is used by no
// face.
Lists lists_of(const Plc& plc) {
  Lists l;
  std::map<std::uint32_t, std::uint32_t> face_of_plc_face;
  std::vector<std::uint32_t> face_of_triangle;
  for (std::uint32_t t = 0; t < plc.triangles.size(); ++t) {
    const std::uint32_t pf = plc.triangle_faces[t];
    // Yields the face already made for pf, or numbers a new one by order of first triangle.
    // Region, sheet, solid and role are then copied once, from that first triangle and its complex
    // face.
    auto [it, added] = face_of_plc_face.emplace(pf, static_cast<std::uint32_t>(l.faces.size()));
    if (added) {
      BrepFace f;
      f.regions = plc.triangle_regions[t];
      f.surface = it->second;
      f.sheet = plc.triangle_sheets[t];
      f.plc_face = pf;
      f.solid = plc.face_solids[pf];
      f.role = plc.face_roles[pf];
      l.faces.push_back(f);
      // Face and surface share one index here and the marker repeats it, so a surface stays
      // recognisable after renumbering or shuffling.
      l.surfaces.push_back(marked(it->second));
    }
    l.faces[it->second].facets.push_back(t);
    face_of_triangle.push_back(it->second);
  }
  // The marker -1 matches no face index. The tests look for it at the end of the numbered
  // surfaces.
  l.surfaces.push_back(marked(-1));

  // Sides → faces on them; sides with two or more faces grouped by that face set.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::set<std::uint32_t>> side_faces;
  // Ordering the two corners merges the opposite directions in which neighbouring triangles run
  // along a side. The set counts a face once, so a side inside a single face ends with size 1 and
  // is dropped below.
  for (std::uint32_t t = 0; t < plc.triangles.size(); ++t)
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = plc.triangles[t][k], b = plc.triangles[t][(k + 1) % 3];
      side_faces[{std::min(a, b), std::max(a, b)}].insert(face_of_triangle[t]);
    }
  // Keyed by the sorted face set, so a side shared by three faces forms a different group from one
  // shared by two of them, and a chain breaks where the set changes.
  std::map<std::vector<std::uint32_t>, std::vector<std::pair<std::uint32_t, std::uint32_t>>> groups;
  for (const auto& [side, faces] : side_faces)
    if (faces.size() >= 2) groups[{faces.begin(), faces.end()}].push_back(side);

  std::map<std::uint32_t, std::uint32_t> vertex_of;
  // Gives a complex vertex its B-rep index, creating the record on first request. Chains meeting
  // at a point thereby share one vertex.
  auto vertex = [&](std::uint32_t v) {
    auto [it, added] = vertex_of.emplace(v, static_cast<std::uint32_t>(l.vertices.size()));
    if (added) l.vertices.push_back({{}, plc.vertices[v]});
    return it->second;
  };
  for (const auto& [faces, sides] : groups) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> adjacent;
    for (const auto& [a, b] : sides) adjacent[a].push_back(b), adjacent[b].push_back(a);
    std::set<std::pair<std::uint32_t, std::uint32_t>> unused(sides.begin(), sides.end());
    // Claims a side in either direction and reports whether it was still free, which stops a chain
    // from running over the same side twice.
    auto take = [&](std::uint32_t a, std::uint32_t b) { return unused.erase({std::min(a, b), std::max(a, b)}) > 0; };
    while (!unused.empty()) {
      // Start at an end of an open chain when one is left, else anywhere on a closed one.
      std::uint32_t start = unused.begin()->first;
      // A vertex with one neighbour in the group ends an open chain. Starting in the middle
      // instead would split that chain into two edges. The unused check skips ends whose chain was
      // already walked.
      for (const auto& [v, list] : adjacent)
        if (list.size() == 1 && std::any_of(list.begin(), list.end(), [&](std::uint32_t w) {
              return unused.count({std::min(v, w), std::max(v, w)});
            })) {
          start = v;
          break;
        }
      std::vector<std::uint32_t> chain = {start};
      // Extends the chain until no free side leaves its last vertex. The break after a step is
      // needed because chain.back() has changed, and the neighbours being iterated belong to the
      // previous vertex.
      for (bool moved = true; moved;) {
        moved = false;
        for (std::uint32_t next : adjacent[chain.back()])
          if (take(chain.back(), next)) {
            chain.push_back(next);
            moved = true;
            break;
          }
      }
      BrepEdge e;
      for (std::uint32_t v : chain) e.points.push_back(plc.vertices[v]);
      // A closed chain returns to its first vertex, so start and end get the same index and the
      // point is stored at both ends: n sides give n + 1 points.
      e.start = vertex(chain.front());
      e.end = vertex(chain.back());
      // Compares the carrier kind by its numeric value, so the outcome depends on the order of the
      // enumerators.
      const bool curved = std::any_of(faces.begin(), faces.end(), [&](std::uint32_t f) {
        return static_cast<std::size_t>(plc.carriers[l.faces[f].plc_face].kind()) >= 2;
      });
      // These are surface indices, despite the field names; face indices serve because the two
      // coincide in this builder. With more than two faces, the two lowest are taken.
      if (curved) e.curve.value = BrepCurve::SurfaceIntersection{faces[0], faces[1]};
      const auto index = static_cast<std::uint32_t>(l.edges.size());
      for (std::size_t i = 0; i < faces.size(); ++i) {
        e.coedges.push_back(static_cast<std::uint32_t>(l.coedges.size()));
        // The lowest-numbered face gets the forward co-edge and the others a backward one.
        l.coedges.push_back({index, faces[i], static_cast<std::uint8_t>(i == 0)});
        // A face's co-edges go into one loop in the order the chains are found, without being
        // joined head to tail. That is enough to check that loop references are renumbered.
        if (l.faces[faces[i]].loops.empty()) l.faces[faces[i]].loops.emplace_back();
        l.faces[faces[i]].loops[0].push_back(e.coedges.back());
      }
      l.edges.push_back(std::move(e));
    }
  }
  // Runs after the chains, when the set of vertices is final. Going through triangle corners also
  // finds faces that touch a vertex without having an edge there.
  for (std::uint32_t t = 0; t < plc.triangles.size(); ++t)
    for (std::uint32_t v : plc.triangles[t])
      if (auto it = vertex_of.find(v); it != vertex_of.end()) {
        auto& faces = l.vertices[it->second].faces;
        if (std::find(faces.begin(), faces.end(), face_of_triangle[t]) == faces.end())
          faces.push_back(face_of_triangle[t]);
      }
  return l;
}

// The same lists in a shuffled builder order, every reference renumbered.
Lists shuffled(Lists l, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // A fixed seed makes a failing order repeatable with the same standard library.
  auto permutation = [&](std::size_t n) {
    std::vector<std::uint32_t> p(n);
    std::iota(p.begin(), p.end(), 0u);
    std::shuffle(p.begin(), p.end(), rng);
    return p;  // old index → new index
  };
  // Places entry i at p[i], the same old-to-new map used to rewrite references, so records and
  // references stay in step.
  auto moved = [](auto list, const std::vector<std::uint32_t>& p) {
    auto out = list;
    for (std::size_t i = 0; i < list.size(); ++i) out[p[i]] = std::move(list[i]);
    return out;
  };
  const auto pf = permutation(l.faces.size()), ps = permutation(l.surfaces.size()),
             pe = permutation(l.edges.size()), pc = permutation(l.coedges.size()),
             pv = permutation(l.vertices.size());
  // References are rewritten in place first and the records moved last, in the return statement.
  for (BrepFace& f : l.faces) {
    f.surface = ps[f.surface];
    for (auto& loop : f.loops)
      for (std::uint32_t& c : loop) c = pc[c];
  }
  for (BrepEdge& e : l.edges) {
    for (std::uint32_t& c : e.coedges) c = pc[c];
    // The order of an edge's co-edges carries no meaning, so it is shuffled too. Loops are left in
    // sequence because theirs does.
    std::shuffle(e.coedges.begin(), e.coedges.end(), rng);
    e.start = pv[e.start];
    e.end = pv[e.end];
    // Straight edges hold no intersection curve, for which get_if returns null. The two indices go
    // through the surface permutation, not the face one.
    if (auto* s = std::get_if<BrepCurve::SurfaceIntersection>(&e.curve.value)) {
      s->face_a = ps[s->face_a];
      s->face_b = ps[s->face_b];
    }
  }
  for (BrepCoedge& c : l.coedges) c = {pe[c.edge], pf[c.face], c.forward};
  for (BrepVertex& v : l.vertices)
    for (std::uint32_t& f : v.faces) f = pf[f];
  // The order must match the model's fields: vertices, edges, co-edges, faces, surfaces.
  return {moved(std::move(l.vertices), pv), moved(std::move(l.edges), pe), moved(std::move(l.coedges), pc),
          moved(std::move(l.faces), pf), moved(std::move(l.surfaces), ps)};
}

struct Shape {
  const char* name;
  Plc plc;
};

std::vector<Shape> shapes() {
  using testing::box_solid;
  std::vector<Shape> out;
  // Assembles the solids into one complex under a name that the tests show in their failure
  // traces.
  auto add = [&](const char* name, std::vector<FacetedSolid> solids) {
    testing::OwnedScene scene;
    for (std::size_t i = 0; i < solids.size(); ++i) scene.solid(std::move(solids[i]), static_cast<std::uint32_t>(i + 1));
    out.push_back({name, testing::assembled(scene)});
  };
  const FacetedSolid cylinder = prim::cylinder({0.3, 0.4, -0.5}, {0, 0, 2}, 24, 1, 0.25);
  add("box", {box_solid({0, 0, 0}, {1, 2, 0.5})});
  add("cylinder", {cylinder});
  auto cut = boolean_faceted(box_solid({0, 0, 0}, {1, 1, 1}), cylinder, BooleanOp::Difference);
  EXPECT_TRUE(cut.ok());
  // A failed cut is reported above and its shape left out, so the remaining shapes are still
  // tested.
  if (cut.ok()) add("box minus cylinder", {std::move(cut).value()});
  // The boxes meet in the plane x = 1 over y from 0 to 1 and z from 0 to 0.5. This contact brings
  // in edges where more than two faces meet.
  add("two touching boxes", {box_solid({0, 0, 0}, {1, 1, 1}), box_solid({1, 0, 0}, {2, 1.5, 0.5})});
  return out;
}

// The complex with every vertex moved by `t` and every placement set to it.
Plc placed(Plc plc, const Transform& t) {
  // Vertices and placements must move together: the coordinates in each solid's frame then stay
  // the same up to rounding, and so should the numbering.
  for (Vec3& v : plc.vertices) v = t.apply_point(v);
  for (Transform& p : plc.placements) p = p.followed_by(t);
  return plc;
}

// Builds the matrix row by row from Rodrigues' formula, with k = 1 - cos(angle). The axis may have
// any non-zero length, as it is normalised first. At angle 0, c = 1 and s = k = 0, which leaves
// the identity plus the translation.
Transform rotation(const Vec3& axis, double angle, const Vec3& translation) {
  const Vec3 a = vec3::unit_or_same(axis);
  const double c = std::cos(angle), s = std::sin(angle), k = 1 - c;
  Transform t;
  t.linear = {c + a[0] * a[0] * k,        a[0] * a[1] * k - a[2] * s, a[0] * a[2] * k + a[1] * s,
              a[1] * a[0] * k + a[2] * s, c + a[1] * a[1] * k,        a[1] * a[2] * k - a[0] * s,
              a[2] * a[0] * k - a[1] * s, a[2] * a[1] * k + a[0] * s, c + a[2] * a[2] * k};
  t.translation = translation;
  return t;
}

void expect_point_near(const Vec3& a, const Vec3& b) {
  // The tolerance is absolute. At the largest shift, 1e4, neighbouring doubles lie about 2e-12
  // apart, so 1e-9 leaves room for accumulated rounding.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 1e-9) << "axis " << k;
}

// Two numberings alike: the same records, points moved by `t`.
void expect_alike(const BrepModel& a, const BrepModel& b, const Transform& t) {
  // Records made of indices are compared exactly; points alone get a tolerance, since the move
  // rounds them.
  EXPECT_EQ(a.faces, b.faces);
  EXPECT_EQ(markers(a.surfaces), markers(b.surfaces));
  EXPECT_EQ(a.coedges, b.coedges);
  // The size checks are fatal because the loops index both models. A failure returns from this
  // helper, while the calling test goes on.
  ASSERT_EQ(a.edges.size(), b.edges.size());
  for (std::size_t e = 0; e < a.edges.size(); ++e) {
    EXPECT_EQ(a.edges[e].coedges, b.edges[e].coedges);
    EXPECT_EQ(a.edges[e].curve, b.edges[e].curve);
    EXPECT_EQ(a.edges[e].start, b.edges[e].start);
    EXPECT_EQ(a.edges[e].end, b.edges[e].end);
    ASSERT_EQ(a.edges[e].points.size(), b.edges[e].points.size());
    for (std::size_t i = 0; i < a.edges[e].points.size(); ++i)
      expect_point_near(t.apply_point(a.edges[e].points[i]), b.edges[e].points[i]);
  }
  ASSERT_EQ(a.vertices.size(), b.vertices.size());
  for (std::size_t v = 0; v < a.vertices.size(); ++v) {
    EXPECT_EQ(a.vertices[v].faces, b.vertices[v].faces);
    expect_point_near(t.apply_point(a.vertices[v].point), b.vertices[v].point);
  }
}

TEST(BrepNumber, WholeBrepsNumberAlikeWhateverTheBuildersOrder) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const Lists lists = lists_of(shape.plc);
    ASSERT_FALSE(lists.edges.empty());
    // `lists` is copied here because the shuffles below start again from the same builder output.
    const BrepModel reference = number(shape.plc, lists);
    expect_consistent(shape.plc, reference);
    // The surface that no face uses must end up last.
    EXPECT_EQ(marker_of(reference.surfaces.back()), -1.0);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      const BrepModel m = number(shape.plc, shuffled(lists, seed));
      expect_alike(reference, m, Transform{});
    }
  }
}

TEST(BrepNumber, WholeBrepsNumberAlikeWherePlaced) {
  const std::vector<std::pair<const char*, Transform>> moves = {
      {"translated by (10, 0, 0)", rotation({0, 0, 1}, 0.0, {10, 0, 0})},
      {"rotated", rotation({1, 2, 3}, 0.7, {0, 0, 0})},
      {"rotated and moved to 1e4", rotation({-2, 1, 0.5}, 2.1, {1e4, -1e4, 1e4})},
  };
  for (const Shape& shape : shapes()) {
    // Also with every role 0, so that centroids in the solids' frames decide the faces'
    // order.
    for (bool one_role : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (one_role ? ", one role" : ""));
      Plc plc = shape.plc;
      // Must come before lists_of, which copies the roles into the faces.
      if (one_role) std::fill(plc.face_roles.begin(), plc.face_roles.end(), 0u);
      const BrepModel reference = number(plc, lists_of(plc));
      for (const auto& [name, t] : moves) {
        SCOPED_TRACE(name);
        const Plc moved = placed(plc, t);
        // The lists are rebuilt from the moved complex and shuffled as well, so placement and
        // builder order vary together. Markers remain comparable because the move leaves the
        // triangle order, and with it the builder's face indices, unchanged.
        const BrepModel m = number(moved, shuffled(lists_of(moved), 7));
        expect_consistent(moved, m);
        expect_alike(reference, m, t);
      }
    }
  }
}

}  // namespace
}  // namespace tessark
