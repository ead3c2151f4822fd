/*
 * Checks the topology a volume mesh builds on demand. Boundary records in varied corner order must
 * give their surface ids to the matching faces, and the topology must be built on first request,
 * reused, left behind by a copy and carried along by a move. Both tests start from the same pair
 * of tetrahedra.
 */
#include <gtest/gtest.h>

#include <map>

#include "geometry-kernel/tet/volume_mesh.hpp"

using namespace tessark;

namespace {

// Two tetrahedra sharing the face (0, 1, 2).
VolumeMesh two_tets() {
  VolumeMesh m;
  m.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}};
  m.tets = {{0, 1, 2, 3}, {0, 2, 1, 4}};
  m.tet_regions = {1, 2};
  return m;
}

BoundaryTri record(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint32_t surface) {
  BoundaryTri t;
  t.corners = {a, b, c};
  t.surface = surface;
  return t;
}

}  // namespace

TEST(VolumeTopology, SurfaceIdsFromBoundaryRecords) {
  VolumeMesh m = two_tets();
  m.boundary = {record(2, 0, 1, 7), record(1, 2, 0, 9),  // same face twice: the later wins
                record(3, 1, 0, 4), record(0, 1, 4, 5),  // boundary faces
                record(1, 3, 4, 6)};                     // not a face of the mesh
  EXPECT_FALSE(m.topology_cell.built());
  const VolumeTopology& vt = m.topology();
  EXPECT_TRUE(m.topology_cell.built());
  // Two tetrahedra have 4 + 4 faces and share one, which leaves 7.
  ASSERT_EQ(vt.topology.faces.size(), 7u);
  // Keyed by corners, so the checks don't depend on the order of the faces.
  std::map<std::array<std::uint32_t, 3>, std::uint32_t> got;
  for (std::size_t f = 0; f < vt.topology.faces.size(); ++f) got[vt.topology.faces[f]] = vt.surface_ids[f];
  EXPECT_EQ(got.at({0, 1, 2}), 9u);
  EXPECT_EQ(got.at({0, 1, 3}), 4u);
  EXPECT_EQ(got.at({0, 1, 4}), 5u);
  // No record names this face.
  EXPECT_EQ(got.at({1, 2, 3}), NONE);
  EXPECT_EQ(vt.topology.n_nodes, 5u);
}

TEST(VolumeTopology, BuiltOnceAndNotCopied) {
  VolumeMesh m = two_tets();
  const VolumeTopology* first = &m.topology();
  EXPECT_EQ(&m.topology(), first);
  VolumeMesh copy = m;
  EXPECT_FALSE(copy.topology_cell.built());
  VolumeMesh moved = std::move(m);
  EXPECT_TRUE(moved.topology_cell.built());
  EXPECT_EQ(&moved.topology(), first);
}
