/*
 * Checks that TetMesh::build derives edges, triangles, adjacency and local index tables from nodes
 * and tetrahedra, and that the normals and node masks computed from them are right. Small
 * hand-made meshes pin exact numbering, and a shuffled cube checks the tables against the shared
 * reference conventions. Builds whose warnings matter go through build_capturing, which compares
 * standard error as well. Broken indices must throw InternalError, while too many tetrahedra on
 * one face only cause a warning.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "common/internal_error.hpp"
#include "core/mesh.hpp"
#include "geometry-kernel/topo/convention.hpp"

using namespace quellon;
using Nodes = std::vector<std::array<double, 3>>;
using Tets = std::vector<std::array<std::uint64_t, 4>>;

namespace {

const Nodes UNIT{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// Builds the mesh and returns what it wrote to standard error.
std::string build_capturing(const Nodes& nodes, const Tets& tets, TetMesh& mesh) {
  // The capture must start before the build and be collected after it, which also ends it; gtest
  // allows one capture of standard error at a time.
  testing::internal::CaptureStderr();
  mesh = TetMesh::build(nodes, tets);
  return testing::internal::GetCapturedStderr();
}

std::string warning(int n) {
  return "WARNING: non-manifold mesh: " + std::to_string(n) +
         " face-tet incidences beyond the two-per-face limit were dropped; face-jump terms on "
         "those faces will be wrong\n";
}

}  // namespace

TEST(TetMesh, SingleTetrahedron) {
  TetMesh m;
  EXPECT_EQ(build_capturing(UNIT, {{0, 1, 2, 3}}, m), "");
  EXPECT_EQ(m.tris, (std::vector<std::array<std::uint64_t, 3>>{{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}}));
  // Local face 0 is (0, 1, 2), which is triangle 3 in the global list, so local and global order
  // differ.
  EXPECT_EQ(m.tet_tris[0], (std::array<std::uint64_t, 4>{3, 1, 2, 0}));
  EXPECT_EQ(m.tet_edges[0], (std::array<std::uint64_t, 6>{0, 1, 2, 3, 4, 5}));
  // Triangle 3 is (0, 1, 2): edges 0 and 1 leave node 0 and have length 1, edge 3 is the slanted
  // one of length sqrt(2).
  EXPECT_EQ(m.tri_edges[3], (std::array<std::uint64_t, 3>{0, 3, 1}));
  // Every triangle lies on the boundary here, so the second slot holds NONE.
  for (const auto& tt : m.tri_tets) EXPECT_EQ(tt, (std::array<std::uint64_t, 2>{0, NONE}));
  EXPECT_EQ(m.tri_index.find(0, 1, 2), std::optional<std::uint64_t>(3));
  EXPECT_EQ(m.tri_index.size(), 4u);
  EXPECT_EQ(m.edge_lengths, (std::vector<double>{1, 1, 1, std::sqrt(2.0), std::sqrt(2.0), std::sqrt(2.0)}));
  EXPECT_EQ(m.length_scale, 1.0);
  EXPECT_TRUE(m.face_tags.empty() && m.volume_tags.empty());
}

TEST(TetMesh, EmptyAndUnusedNodes) {
  TetMesh m;
  EXPECT_EQ(build_capturing(UNIT, {}, m), "");
  EXPECT_EQ(m.nodes.size(), 4u);
  EXPECT_TRUE(m.edges.empty() && m.tris.empty() && m.tets.empty() && m.tri_tets.empty());
  EXPECT_EQ(m.length_scale, 1.0);
  Nodes five = UNIT;
  five.push_back({5, 5, 5});
  m = TetMesh::build(five, {{0, 1, 2, 3}});
  EXPECT_EQ(m.nodes.size(), 5u);
  // Edges store the smaller node first, so node 4, the largest index, could only appear in the
  // second place.
  for (const auto& e : m.edges) EXPECT_NE(e[1], 4u);
}

TEST(TetMesh, SharedTriangleAndNonManifoldWarning) {
  Nodes nodes = UNIT;
  nodes.push_back({0, 0, -1});
  nodes.push_back({0.5, 0.5, -1});
  nodes.push_back({-1, 0.5, 0.5});
  TetMesh m;
  EXPECT_EQ(build_capturing(nodes, {{0, 1, 2, 3}, {0, 2, 1, 4}}, m), "");
  // Two tetrahedra have 4 + 4 triangles and share (0, 1, 2), which leaves 7.
  EXPECT_EQ(m.tris.size(), 7u);
  EXPECT_EQ(m.tri_tets[m.tet_tris[0][0]], (std::array<std::uint64_t, 2>{0, 1}));
  // The third tetrahedron on (0, 1, 2) finds both slots taken, so one incidence is dropped; the
  // fourth makes it two. The first two tetrahedra keep their slots.
  EXPECT_EQ(build_capturing(nodes, {{0, 1, 2, 3}, {0, 2, 1, 4}, {0, 2, 1, 5}}, m), warning(1));
  EXPECT_EQ(build_capturing(nodes, {{0, 1, 2, 3}, {0, 2, 1, 4}, {0, 2, 1, 5}, {0, 1, 2, 6}}, m), warning(2));
  EXPECT_EQ(m.tri_tets[*m.tri_index.find(0, 1, 2)], (std::array<std::uint64_t, 2>{0, 1}));
}

// Every local table of the mesh against the reference-tetrahedron conventions, on a
// cube of 6 * 27 tetrahedra whose vertex orders are shuffled.
TEST(TetMesh, LocalTablesFollowTheConventions) {
  Nodes nodes;
  // Node numbers run fastest along x, matching the order in which the loops below add the 4 * 4 *
  // 4 nodes.
  auto id = [](int x, int y, int z) { return static_cast<std::uint64_t>(x + 4 * (y + 4 * z)); };
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) nodes.push_back({double(x), double(y), double(z)});
  Tets tets;
  std::mt19937 rng(7);
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) {
        // Six tetrahedra around the cell's main diagonal.
        const std::uint64_t a = id(x, y, z), g = id(x + 1, y + 1, z + 1);
        // The ring walks the six remaining corners along cell edges, and each neighbouring pair
        // forms a tetrahedron with a and g. Every cell is split the same way, so neighbouring
        // cells cut their common square along the same diagonal and share its triangles.
        const std::uint64_t ring[6] = {id(x + 1, y, z),     id(x + 1, y + 1, z), id(x, y + 1, z),
                                       id(x, y + 1, z + 1), id(x, y, z + 1),     id(x + 1, y, z + 1)};
        for (int k = 0; k < 6; ++k) {
          std::array<std::uint64_t, 4> t{a, ring[k], ring[(k + 1) % 6], g};
          // Shuffling separates the local vertex order from the ascending global one, so a table
          // that confuses the two fails. The fixed seed makes a run repeatable.
          std::shuffle(t.begin(), t.end(), rng);
          tets.push_back(t);
        }
      }
  const TetMesh m = TetMesh::build(nodes, tets);
  // Takes its argument by value, so the caller's array keeps its order. Sorting is needed because
  // the mesh stores edges and triangles with ascending nodes, while the tetrahedra are shuffled.
  auto sorted = [](auto v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (std::size_t t = 0; t < tets.size(); ++t) {
    for (std::size_t k = 0; k < 6; ++k) {
      const auto [a, b] = tessark::TET_EDGES[k];
      EXPECT_EQ(m.edges[m.tet_edges[t][k]], sorted(std::array{tets[t][a], tets[t][b]}));
    }
    for (std::size_t j = 0; j < 4; ++j) {
      const auto& l = tessark::TET_TRIS[j];
      EXPECT_EQ(m.tris[m.tet_tris[t][j]], sorted(std::array{tets[t][l[0]], tets[t][l[1]], tets[t][l[2]]}));
    }
  }
  for (std::size_t f = 0; f < m.tris.size(); ++f)
    for (std::size_t e = 0; e < 3; ++e) {
      const auto [a, b] = tessark::TRI_EDGES[e];
      // No sorting here: the nodes of a stored triangle already ascend.
      EXPECT_EQ(m.edges[m.tri_edges[f][e]], (std::array{m.tris[f][a], m.tris[f][b]}));
    }
}

TEST(TetMesh, BrokenInputStops) {
  // First a repeated node, then node 4 where only 0 to 3 exist.
  EXPECT_THROW(TetMesh::build(UNIT, {{0, 1, 1, 2}}), InternalError);
  EXPECT_THROW(TetMesh::build(UNIT, {{0, 1, 2, 4}}), InternalError);
}

TEST(TetMesh, BoundaryNormal) {
  const TetMesh m = TetMesh::build(UNIT, {{0, 1, 2, 3}});
  // The normal points into the tetrahedron: up towards node 3 for the base, and towards node 0 for
  // the slanted triangle below, which gives -1 / sqrt(3) on each axis.
  EXPECT_EQ(m.boundary_normal(3), (std::optional<std::array<double, 3>>({0.0, 0.0, 1.0})));
  const auto n0 = m.boundary_normal(0);
  ASSERT_TRUE(n0);
  const double s = 1 / std::sqrt(3.0);
  for (double x : *n0) EXPECT_NEAR(x, -s, 1e-15);
  EXPECT_THROW(m.boundary_normal(4), InternalError);
}

TEST(TetMesh, BoundaryNormalDegenerateTriangles) {
  // Triangle (0, 1, 2) scaled so that its area is `area`, with node 3 above it.
  auto normal_with_area = [](double area) {
    // The right triangle with both legs a has area a * a / 2. The two areas tried below lie on
    // either side of the cutoff under which no normal is returned.
    const double a = std::sqrt(2 * area);
    const TetMesh m = TetMesh::build({{0, 0, 0}, {a, 0, 0}, {0, a, 0}, {0, 0, 1}}, {{0, 1, 2, 3}});
    return m.boundary_normal(*m.tri_index.find(0, 1, 2));
  };
  EXPECT_FALSE(normal_with_area(1e-301));
  const auto n = normal_with_area(1e-299);
  ASSERT_TRUE(n);
  EXPECT_NEAR((*n)[2], 1.0, 1e-12);
  // Three nodes on one line span no area, so there is no direction to normalise.
  const TetMesh flat = TetMesh::build({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 0, 1}}, {{0, 1, 2, 3}});
  EXPECT_FALSE(flat.boundary_normal(*flat.tri_index.find(0, 1, 2)));
}

TEST(TetMesh, InteriorNormalPointsIntoLowerTetrahedron) {
  Nodes nodes = UNIT;
  nodes.push_back({0, 0, -1});
  // Both meshes hold the same two tetrahedra in opposite order. The normal follows the one with
  // the lower index, so reordering the tetrahedra flips its sign.
  const TetMesh below_first = TetMesh::build(nodes, {{0, 2, 1, 4}, {0, 1, 2, 3}});
  const TetMesh above_first = TetMesh::build(nodes, {{0, 1, 2, 3}, {0, 2, 1, 4}});
  EXPECT_EQ((*below_first.boundary_normal(*below_first.tri_index.find(0, 1, 2)))[2], -1.0);
  EXPECT_EQ((*above_first.boundary_normal(*above_first.tri_index.find(0, 1, 2)))[2], 1.0);
}

TEST(TetMesh, NodeMaskOfTags) {
  Nodes nodes = UNIT;
  nodes.push_back({0, 0, -1});
  TetMesh m = TetMesh::build(nodes, {{0, 1, 2, 3}, {0, 2, 1, 4}});
  m.face_tags[7] = {*m.tri_index.find(0, 1, 2), *m.tri_index.find(0, 1, 2)};
  m.face_tags[-3] = {*m.tri_index.find(0, 1, 3)};
  const std::vector<std::uint8_t> none(5, 0);
  EXPECT_EQ(m.node_mask_of_tags({}), none);
  const std::vector<std::int32_t> missing{1, 2};
  EXPECT_EQ(m.node_mask_of_tags(missing), none);
  // Duplicate tags and duplicate triangles change nothing, as the mask only marks nodes. Triangles
  // (0, 1, 2) and (0, 1, 3) together touch nodes 0 to 3, and node 4 stays 0. Tags missing from the
  // map were skipped above.
  const std::vector<std::int32_t> both{-3, 7, 7};
  EXPECT_EQ(m.node_mask_of_tags(both), (std::vector<std::uint8_t>{1, 1, 1, 1, 0}));
  // The tag exists but its triangle does not: this mesh has 7 triangles.
  m.face_tags[9] = {99};
  const std::vector<std::int32_t> bad{9};
  EXPECT_THROW(m.node_mask_of_tags(bad), InternalError);
}
