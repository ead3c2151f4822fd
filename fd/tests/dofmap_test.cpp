/*
 * Checks how degrees of freedom are laid out, numbered and constrained on tetrahedral meshes of
 * order 1 and 2. The tests follow the path of the data: the local layout of one element, the
 * orders that edges and faces take from the tetrahedra around them, the global numbering
 * Basis::create builds from mesh and orders, and the free-DOF map constrain_faces derives from a
 * basis. Two tetrahedra sharing a face serve for mixed orders and a cube mesh for uniform ones, so
 * the expected numbers can be counted from the mesh tables. The tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include "common/internal_error.hpp"
#include "fd/basis.hpp"
#include "fd/dofmap.hpp"
#include "fd/order.hpp"
#include "fd/tests/support/meshes.hpp"

using namespace quellon;
using namespace quellon::fd;

namespace {

// Two tetrahedra sharing the face (1, 2, 3).
TetMesh two_tets() {
  // This gives 9 edges (6 + 6 less the 3 of the shared face) and 7 faces (4 + 4 less 1).
  return TetMesh::build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}}, {{0, 1, 2, 3}, {4, 1, 3, 2}});
}

std::size_t boundary_face_count(const TetMesh& m) {
  std::size_t n = 0;
  // An outer face has one tetrahedron, so its second slot holds NONE.
  for (const auto& p : m.tri_tets) n += p[1] == NONE ? 1 : 0;
  return n;
}

// Catches InternalError alone; another exception type escapes and fails the calling test. A call
// that does not throw yields "(no error)", so it shows up as a text mismatch.
template <class F>
std::string internal_error_text(F f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(DofLayout, TetrahedronAndTriangleLayouts) {
  using D = DofDescriptor;
  // Local DOFs go by function first, then by entity: slots 0-5 are the edges' first functions, 6-9
  // the faces' first, 10-15 the edges' second and 16-19 the faces' second.
  const auto all2 = basis::tet_dof_layout({2, 2, 2, 2, 2, 2}, {2, 2, 2, 2});
  ASSERT_EQ(all2.size(), 20u);
  EXPECT_EQ(all2[0], (D{DofKind::Edge, 0, 0}));
  EXPECT_EQ(all2[5], (D{DofKind::Edge, 5, 0}));
  EXPECT_EQ(all2[6], (D{DofKind::Face, 0, 0}));
  EXPECT_EQ(all2[10], (D{DofKind::Edge, 0, 1}));
  EXPECT_EQ(all2[16], (D{DofKind::Face, 0, 1}));
  EXPECT_EQ(all2[19], (D{DofKind::Face, 3, 1}));
  EXPECT_EQ(basis::tet_dof_layout({1, 1, 1, 1, 1, 1}, {1, 1, 1, 1}).size(), 6u);
  // Order-1 entities of an order-2 tetrahedron drop their higher functions.
  const auto mixed = basis::tet_dof_layout({1, 2, 2, 1, 2, 1}, {1, 2, 1, 1});
  std::vector<D> want;
  for (std::uint8_t e = 0; e < 6; ++e) want.push_back({DofKind::Edge, e, 0});
  want.push_back({DofKind::Face, 1, 0});
  for (std::uint8_t e : {1, 2, 4}) want.push_back({DofKind::Edge, e, 1});
  want.push_back({DofKind::Face, 1, 1});
  EXPECT_EQ(std::vector<D>(mixed.begin(), mixed.end()), want);

  EXPECT_EQ(basis::tri_dof_layout({1, 1, 1}, 1).size(), 3u);
  // The triangle follows the same scheme: 3 edges, the face, 3 edges again, the face again, 8 in
  // all.
  const auto tri2 = basis::tri_dof_layout({2, 2, 2}, 2);
  ASSERT_EQ(tri2.size(), 8u);
  EXPECT_EQ(tri2[3], (D{DofKind::Face, 0, 0}));
  EXPECT_EQ(tri2[4], (D{DofKind::Edge, 0, 1}));
  EXPECT_EQ(tri2[7], (D{DofKind::Face, 0, 1}));
}

TEST(ElementOrder, EntitiesTakeTheSmallestOrderAround) {
  const TetMesh m = two_tets();
  const ElementOrder o = order::from_per_tet(m, {2, 1});
  ASSERT_EQ(o.per_edge.size(), m.edges.size());
  for (std::size_t e = 0; e < m.edges.size(); ++e) {
    // An edge that touches the order-1 tetrahedron must drop to 1; the others belong to
    // tetrahedron 0 alone and keep 2.
    bool in_second = false;
    for (auto g : m.tet_edges[1]) in_second |= g == e;
    EXPECT_EQ(o.per_edge[e], in_second ? 1 : 2) << "edge " << e;
  }
  for (std::size_t f = 0; f < m.tris.size(); ++f) {
    const bool shared = m.tri_tets[f][1] != NONE;
    // An unshared face lists its only tetrahedron in the first slot, so this test tells which one
    // owns it.
    const bool in_first = m.tri_tets[f][0] == 0;
    EXPECT_EQ(o.per_face[f], (shared || !in_first) ? 1 : 2) << "face " << f;
  }
}

TEST(ElementOrder, BadOrdersAreInternalErrors) {
  const TetMesh m = two_tets();
  // Left is the number of orders given, right the number of tetrahedra in the mesh.
  EXPECT_EQ(internal_error_text([&] { order::from_per_tet(m, {1}); }),
            "one order per tetrahedron (left: 1, right: 2)");
  EXPECT_EQ(internal_error_text([&] { order::from_per_tet(m, {1, 3}); }), "order 3 is outside [1, 2]");
  EXPECT_EQ(internal_error_text([&] { order::uniform(m, 0); }), "order 0 is outside [1, 2]");
}

TEST(Basis, UniformOrdersNumberEdgesThenFaces) {
  const TetMesh m = test_meshes::kuhn_cube(2, 0.2, 3);
  {
    SCOPED_TRACE("order 1");
    const Basis b = Basis::create(m, order::uniform(m, 1));
    EXPECT_EQ(b.n_dofs, m.edges.size());
    // Order 1 puts no DOF on faces, so the face block starts where the numbering ends and its
    // offsets stay at zero.
    EXPECT_EQ(b.dofmap.face_base, b.n_dofs);
    EXPECT_TRUE(std::all_of(b.dofmap.face_offsets.begin(), b.dofmap.face_offsets.end(), [](auto v) { return v == 0; }));
    for (std::size_t t = 0; t < m.tets.size(); ++t) {
      const auto d = b.tet_dofs_of(t);
      ASSERT_EQ(d.size(), 6u);
      for (std::size_t e = 0; e < 6; ++e) EXPECT_EQ(d[e], m.tet_edges[t][e]);
    }
    // Each element has a full square block of triplets: 6 x 6 = 36 per tetrahedron and 3 x 3 = 9
    // per triangle.
    EXPECT_EQ(b.tet_triplet_offsets.back(), 36 * m.tets.size());
    EXPECT_EQ(b.face_triplet_offsets.back(), 9 * m.tris.size());
  }
  {
    SCOPED_TRACE("order 2");
    const Basis b = Basis::create(m, order::uniform(m, 2));
    EXPECT_EQ(b.n_dofs, 2 * m.edges.size() + 2 * m.tris.size());
    EXPECT_EQ(b.dofmap.face_base, 2 * m.edges.size());
    for (std::size_t t = 0; t < m.tets.size(); ++t) {
      const auto d = b.tet_dofs_of(t);
      ASSERT_EQ(d.size(), 20u);
      for (std::size_t e = 0; e < 6; ++e) {
        // The two DOFs of an edge are neighbours globally but ten slots apart locally: edge 7 owns
        // 14 and 15, found in slots e and 10 + e.
        EXPECT_EQ(d[e], 2 * m.tet_edges[t][e]);
        EXPECT_EQ(d[10 + e], 2 * m.tet_edges[t][e] + 1);
      }
      for (std::size_t f = 0; f < 4; ++f) {
        // Face DOFs come after all edge DOFs, again in pairs, so they are offset by face_base.
        EXPECT_EQ(d[6 + f], b.dofmap.face_base + 2 * m.tet_tris[t][f]);
        EXPECT_EQ(d[16 + f], b.dofmap.face_base + 2 * m.tet_tris[t][f] + 1);
      }
    }
    // Every DOF appears in some tetrahedron; every face run is its triangle layout.
    std::set<std::size_t> seen(b.tet_dofs.begin(), b.tet_dofs.end());
    EXPECT_EQ(seen.size(), b.n_dofs);
    for (std::size_t f = 0; f < m.tris.size(); ++f) {
      const auto d = b.face_dofs_of(f);
      ASSERT_EQ(d.size(), 8u);
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(d[k], 2 * m.tri_edges[f][k]);
      EXPECT_EQ(d[3], b.dofmap.face_base + 2 * f);
      // The 64 triplets of a face lie row by row from its offset: slot o + 19 is i = 2, j = 3, so
      // row d[2] and column d[3].
      const std::size_t o = b.face_triplet_offsets[f];
      for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < 8; ++j) {
          const auto [row, col] = b.slot_dofs(f, o + 8 * i + j);
          EXPECT_EQ(row, d[i]);
          EXPECT_EQ(col, d[j]);
        }
    }
    for (std::size_t e = 0; e < m.edges.size(); ++e) {
      const auto d = b.edge_dofs_of(e);
      ASSERT_EQ(d.size(), 2u);
      EXPECT_EQ(d[0], 2 * e);
      EXPECT_EQ(d[1], 2 * e + 1);
    }
  }
}

TEST(Basis, OrderTwoTetrahedronBesideOrderOne) {
  const TetMesh m = two_tets();
  const Basis b = Basis::create(m, order::from_per_tet(m, {2, 1}));
  // Three unshared edges carry two DOFs; three unshared faces carry two.
  EXPECT_EQ(b.n_dofs, m.edges.size() + 3 + 2 * 3);
  // Tetrahedron 0 has 6 first edge functions, 3 first face functions, then 3 second edge and 3
  // second face functions: 15. The shared face and its edges add nothing beyond order 1.
  EXPECT_EQ(b.tet_dofs_of(0).size(), 6u + 3 + 3 + 3);
  EXPECT_EQ(b.tet_dofs_of(1).size(), 6u);
  // The offsets are running sums of squared DOF counts: 15 * 15 = 225, then 225 + 6 * 6 = 261.
  EXPECT_EQ(b.tet_triplet_offsets, (std::vector<std::size_t>{0, 225, 261}));
}

TEST(ConstrainFaces, ConstrainsEdgesAndFacesOfTheListedFaces) {
  const TetMesh m = test_meshes::kuhn_cube(2, 0.0, 5);
  const Basis b = Basis::create(m, order::uniform(m, 2));
  {
    SCOPED_TRACE("no faces");
    // With nothing constrained the map is the identity.
    const FreeDofs fd = constrain_faces(b, m.tri_edges, {});
    EXPECT_EQ(fd.free.size(), b.n_dofs);
    for (std::size_t d = 0; d < b.n_dofs; ++d) EXPECT_EQ(fd.map[d], static_cast<std::int64_t>(d));
  }
  std::vector<Index> boundary;
  for (std::size_t f = 0; f < m.tris.size(); ++f) {
    if (m.tri_tets[f][1] == NONE) boundary.push_back(f);
  }
  ASSERT_EQ(boundary.size(), boundary_face_count(m));
  {
    SCOPED_TRACE("the whole boundary, listed twice and reversed");
    const FreeDofs once = constrain_faces(b, m.tri_edges, boundary);
    // Repeated faces and their order must not change the result.
    std::vector<Index> twice(boundary.rbegin(), boundary.rend());
    twice.insert(twice.end(), boundary.begin(), boundary.end());
    const FreeDofs again = constrain_faces(b, m.tri_edges, twice);
    EXPECT_EQ(once.free, again.free);
    EXPECT_EQ(once.map, again.map);
    // Boundary edges: 3 per boundary face, each shared by two boundary faces.
    std::set<Index> edges;
    // The set counts an edge once although two listed faces bring it in; a plain sum would
    // subtract its two DOFs twice.
    for (auto f : boundary) edges.insert(m.tri_edges[f].begin(), m.tri_edges[f].end());
    EXPECT_EQ(once.free.size(), b.n_dofs - 2 * edges.size() - 2 * boundary.size());
    for (std::size_t k = 0; k < once.free.size(); ++k) {
      // The map inverts the free list, which is strictly ascending, so free unknowns keep their
      // global order.
      EXPECT_EQ(once.map[once.free[k]], static_cast<std::int64_t>(k));
      if (k > 0) {
        EXPECT_LT(once.free[k - 1], once.free[k]);
      }
    }
  }
  {
    SCOPED_TRACE("every face");
    std::vector<Index> all(m.tris.size());
    std::iota(all.begin(), all.end(), 0);
    // Each DOF sits on an edge or a face, so listing every face leaves none free and the map holds
    // only -1.
    const FreeDofs none = constrain_faces(b, m.tri_edges, all);
    EXPECT_TRUE(none.free.empty());
    EXPECT_TRUE(std::all_of(none.map.begin(), none.map.end(), [](auto v) { return v == -1; }));
  }
  EXPECT_EQ(internal_error_text([&] {
              // The face count itself is the first index past the table.
              constrain_faces(b, m.tri_edges, std::vector<Index>{m.tris.size()});
            }),
            "face " + std::to_string(m.tris.size()) + " is beyond the face table");
}
