/*
 * Checks how FemMesh::from_volume_mesh turns a volume mesh into the solver's TetMesh: node
 * numbering, orientation, left-out regions, tags and the refusal of broken input. The first tests
 * alter the small chain() mesh and compare with indices worked out by hand. The last one converts
 * a larger block on one and on four threads and derives the expected lists from the volume mesh
 * itself. Solver indices and volume mesh indices can differ once a region is left out or points
 * are renumbered, so an expectation must be written in solver numbers.
 */
#include <gtest/gtest.h>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "core/fem_mesh.hpp"

#include <algorithm>

using namespace quellon;
using tessark::BoundaryTri;
using tessark::VolumeMesh;

namespace {

// Six times the signed volume, as the triple product of the three edges leaving the first corner.
// In chain(), A gives 1 and B as listed gives -1; four points in one plane give 0. Exchanging two
// corners flips the sign.
double orientation(const TetMesh& m, std::size_t t) {
  const auto& q = m.tets[t];
  const auto &x0 = m.nodes[q[0]], &x1 = m.nodes[q[1]], &x2 = m.nodes[q[2]], &x3 = m.nodes[q[3]];
  const double a[3] = {x1[0] - x0[0], x1[1] - x0[1], x1[2] - x0[2]};
  const double b[3] = {x2[0] - x0[0], x2[1] - x0[1], x2[2] - x0[2]};
  const double c[3] = {x3[0] - x0[0], x3[1] - x0[1], x3[2] - x0[2]};
  return a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
         a[2] * (b[0] * c[1] - b[1] * c[0]);
}

BoundaryTri record(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint32_t surface) {
  BoundaryTri t;
  t.corners = {a, b, c};
  t.surface = surface;
  return t;
}

// Three tetrahedra in a chain: A (region 1) above the face (0, 1, 2), B (region 2)
// below it, C (region 3) beside B across the face (0, 2, 4). B is listed with
// negative orientation. Surfaces: 10 = A|B, 20 = B|C, 30 = the top face of A.
VolumeMesh chain() {
  VolumeMesh m;
  m.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}, {-1, 0.5, -0.5}};
  m.tets = {{0, 1, 2, 3}, {0, 1, 2, 4}, {0, 2, 4, 5}};
  m.tet_regions = {1, 2, 3};
  m.boundary = {record(0, 1, 2, 10), record(0, 2, 4, 20), record(1, 2, 3, 30)};
  return m;
}

// An unknown tag gives {NONE} rather than an empty list, so a comparison with {} passes only if
// the tag exists and holds no triangles.
std::vector<std::uint64_t> tris_of(const TetMesh& m, std::int32_t tag) {
  auto it = m.face_tags.find(tag);
  return it == m.face_tags.end() ? std::vector<std::uint64_t>{NONE} : it->second;
}

}  // namespace

TEST(FemMesh, KeepsEverythingWithoutGroups) {
  const VolumeMesh v = chain();
  const TetMesh m = FemMesh::from_volume_mesh(v, {}, {}, {});
  EXPECT_EQ(m.tets.size(), 3u);
  EXPECT_EQ(m.nodes, v.points);  // points first used in ascending order keep their numbers
  EXPECT_TRUE(m.face_tags.empty() && m.volume_tags.empty());
  // B = (0, 1, 2, 4) is negative: its second and third points are exchanged.
  EXPECT_EQ(m.tets[0], (std::array<std::uint64_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(m.tets[1], (std::array<std::uint64_t, 4>{0, 2, 1, 4}));
  for (std::size_t t = 0; t < m.tets.size(); ++t) EXPECT_GT(orientation(m, t), 0.0);
}

TEST(FemMesh, FlatTetrahedronKeepsItsOrder) {
  VolumeMesh v;
  v.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  // All four points lie in the plane z = 0, so the orientation is 0 and no exchange of corners can
  // make it positive. Numbering by first use turns points 0, 2, 1, 3 into nodes 0, 1, 2, 3, which
  // is why node 1 below has the coordinates of point 2.
  v.tets = {{0, 2, 1, 3}};
  v.tet_regions = {1};
  const TetMesh m = FemMesh::from_volume_mesh(v, {}, {}, {});
  EXPECT_EQ(m.tets[0], (std::array<std::uint64_t, 4>{0, 1, 2, 3}));  // renumbered by first use
  EXPECT_EQ(m.nodes[1], (std::array<double, 3>{0, 1, 0}));
}

TEST(FemMesh, GroupsAndExclusion) {
  const VolumeMesh v = chain();
  const std::vector<GroupIds> faces{{5, {10, 30}}, {6, {20}}, {7, {10}}, {5, {10}}, {8, {99}}};
  const std::vector<GroupIds> volumes{{1, {1, 3}}, {2, {2}}};
  const std::vector<std::uint32_t> excluded{2, 3};
  const TetMesh m = FemMesh::from_volume_mesh(v, faces, volumes, excluded);
  ASSERT_EQ(m.tets.size(), 1u);
  EXPECT_EQ(m.nodes.size(), 4u);
  // The lookup takes solver node numbers. They equal the point numbers here because the one kept
  // tetrahedron, A, uses points 0 to 3 in ascending order.
  const std::uint64_t t10 = *m.tri_index.find(0, 1, 2), t30 = *m.tri_index.find(1, 2, 3);
  // Tag 5 collects surfaces 10 and 30, then 10 again from the second group with tag 5.
  EXPECT_EQ(tris_of(m, 5), (std::vector<std::uint64_t>{t10, t30, t10}));
  EXPECT_EQ(tris_of(m, 6), std::vector<std::uint64_t>{});  // between two excluded regions
  EXPECT_EQ(tris_of(m, 7), std::vector<std::uint64_t>{t10});
  // Surface 99 does not occur in the mesh, yet its tag is entered with an empty list.
  EXPECT_EQ(tris_of(m, 8), std::vector<std::uint64_t>{});
  // The surface between kept and excluded is a boundary triangle of one tetrahedron.
  EXPECT_EQ(m.tri_tets[t10], (std::array<std::uint64_t, 2>{0, NONE}));
  EXPECT_EQ(m.volume_tags.at(1), std::vector<std::uint64_t>{0});
  // Region 2 is left out, but its tag must still exist: at() throws on a missing key.
  EXPECT_EQ(m.volume_tags.at(2), std::vector<std::uint64_t>{});
}

TEST(FemMesh, VolumeTagsFollowSolverNumbering) {
  const VolumeMesh v = chain();
  // The group names region 3 before region 1, yet the expected list ascends by tetrahedron. With B
  // left out, C moves from index 2 to index 1.
  const std::vector<GroupIds> volumes{{4, {3, 1}}};
  const std::vector<std::uint32_t> excluded{2};
  const TetMesh m = FemMesh::from_volume_mesh(v, {}, volumes, excluded);
  EXPECT_EQ(m.volume_tags.at(4), (std::vector<std::uint64_t>{0, 1}));
  for (std::size_t t = 0; t < m.tets.size(); ++t) EXPECT_GT(orientation(m, t), 0.0);
}

TEST(FemMesh, LaterRecordWinsAndTopologyIsBuiltOnce) {
  VolumeMesh v = chain();
  // The same face as the first record with its corners reversed: surface 40 replaces surface 10
  // there whatever the corner order, so tag 1 ends up empty.
  v.boundary.push_back(record(2, 1, 0, 40));
  const std::vector<GroupIds> faces{{1, {10}}, {2, {40}}};
  const TetMesh a = FemMesh::from_volume_mesh(v, faces, {}, {});
  // The address is compared again after a second conversion with another exclusion; a rebuilt
  // topology could show up as a different object.
  const auto* topo = &v.topology();
  EXPECT_EQ(tris_of(a, 1), std::vector<std::uint64_t>{});
  EXPECT_EQ(tris_of(a, 2), std::vector<std::uint64_t>{*a.tri_index.find(0, 1, 2)});
  const std::vector<std::uint32_t> excluded{1};
  const TetMesh b = FemMesh::from_volume_mesh(v, faces, {}, excluded);
  EXPECT_EQ(&v.topology(), topo);
  EXPECT_EQ(b.tets.size(), 2u);
}

TEST(FemMesh, BrokenVolumeMeshStops) {
  VolumeMesh v = chain();
  v.tet_regions.pop_back();
  EXPECT_THROW(FemMesh::from_volume_mesh(v, {}, {}, {}), InternalError);
  v = chain();
  // chain() has six points, so 5 is the last valid index.
  v.tets[2][3] = 6;
  EXPECT_THROW(FemMesh::from_volume_mesh(v, {}, {}, {}), InternalError);
  v = chain();
  v.tets[2] = {0, 2, 2, 5};
  EXPECT_THROW(FemMesh::from_volume_mesh(v, {}, {}, {}), InternalError);
  // A left-out tetrahedron beyond the points whose face a surface triangle names.
  v = chain();
  v.tets[2] = {0, 2, 6, 5};
  v.boundary.push_back(record(0, 2, 6, 20));
  const std::vector<GroupIds> faces{{6, {20}}};
  const std::vector<std::uint32_t> left_out{3};
  EXPECT_THROW(FemMesh::from_volume_mesh(v, faces, {}, left_out), InternalError);
  EXPECT_TRUE(fem_mesh::keeps_tet({}, chain(), 0));
  const std::vector<std::uint32_t> excluded{1};
  EXPECT_FALSE(fem_mesh::keeps_tet(excluded, chain(), 0));
}

namespace {

// A block of 3 x 3 x 3 cubes, six tetrahedra each, one region per cube layer along x;
// boundary records on a scattered half of the faces (some twice), listed out of order.
VolumeMesh fem_layered_block() {
  VolumeMesh m;
  constexpr std::uint64_t n = 3, row = n + 1;
  // Points run fastest along x: id(1, 2, 3) = (3 * 4 + 2) * 4 + 1 = 57. The loops that push the
  // points must keep this same order, or the cubes would join the wrong corners.
  const auto id = [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) { return (k * row + j) * row + i; };
  for (std::uint64_t k = 0; k <= n; ++k)
    for (std::uint64_t j = 0; j <= n; ++j)
      for (std::uint64_t i = 0; i <= n; ++i) m.points.push_back({double(i), double(j), double(k)});
  for (std::uint64_t k = 0; k < n; ++k)
    for (std::uint64_t j = 0; j < n; ++j)
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t c[8] = {id(i, j, k),         id(i + 1, j, k),         id(i, j + 1, k),
                                    id(i + 1, j + 1, k), id(i, j, k + 1),         id(i + 1, j, k + 1),
                                    id(i, j + 1, k + 1), id(i + 1, j + 1, k + 1)};
        // Six tetrahedra around the diagonal 0-7 (Kuhn split).
        const int paths[6][2] = {{1, 3}, {1, 5}, {2, 3}, {2, 6}, {4, 5}, {4, 6}};
        for (const auto& p : paths) {
          m.tets.push_back({c[0], c[p[0]], c[p[1]], c[7]});
          m.tet_regions.push_back(static_cast<std::uint32_t>(1 + i));
        }
      }
  std::uint32_t seen = 0;
  for (std::size_t t = m.tets.size(); t-- > 0;)
    for (std::size_t j = 0; j < 4; ++j) {
      // Odd visits are kept, which means faces 0 and 2 of each of the 162 tetrahedra, 324 records
      // in all. A face shared by two tetrahedra may be recorded from both sides, possibly under
      // two surface numbers.
      if (++seen % 2 == 0) continue;
      const auto& f = tessark::TET_FACES[j];
      const auto& q = m.tets[t];
      m.boundary.push_back(record(q[f[0]], q[f[2]], q[f[1]], seen % 7));
    }
  return m;
}

// The surface triangles of a tag as the volume mesh's own topology orders them.
std::vector<std::uint64_t> fem_reference_tris(const VolumeMesh& v, const TetMesh& m, const GroupIds& group) {
  const tessark::VolumeTopology& vt = v.topology();
  // Solver node of a volume point: the solver keeps the coordinates, unique here.
  std::vector<std::uint64_t> renumber(v.points.size(), NONE);
  for (std::size_t p = 0; p < m.nodes.size(); ++p)
    for (std::size_t q = 0; q < v.points.size(); ++q)
      if (v.points[q] == m.nodes[p]) renumber[q] = p;
  std::vector<std::uint64_t> out;
  // The group's order comes first and the topology's face order second: for {6, 1} the faces of
  // surface 6 all precede those of surface 1.
  for (std::uint32_t surface : group.ids)
    for (std::size_t g = 0; g < vt.surface_ids.size(); ++g) {
      if (vt.surface_ids[g] != surface) continue;
      std::array<std::uint64_t, 3> s;
      bool mapped = true;
      for (int k = 0; k < 3; ++k) {
        s[k] = renumber[vt.topology.faces[g][k]];
        mapped = mapped && s[k] != NONE;
      }
      if (!mapped) continue;
      std::sort(s.begin(), s.end());
      // Mapped corners do not prove that the face was kept. With region 2 left out, its points at
      // x = 1 and x = 2 survive in the neighbouring layers, so faces inside the left-out layer
      // drop out only at this lookup.
      if (auto tri = m.tri_index.find(s)) out.push_back(*tri);
    }
  return out;
}

}  // namespace

TEST(FemMesh, SurfaceTrianglesInTheVolumeMeshsFaceOrderOnAnyThreadCount) {
  const VolumeMesh v = fem_layered_block();
  const std::vector<GroupIds> faces{{1, {0, 3}}, {2, {6, 1}}, {3, {2}}, {4, {4, 5}}};
  const std::vector<GroupIds> volumes{{9, {3, 1}}, {8, {2}}};
  for (const std::vector<std::uint32_t>& excluded : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{2}}) {
    std::vector<TetMesh> meshes;
    for (const std::size_t threads : {1u, 4u})
      pool::run_with_threads(threads, [&] { meshes.push_back(FemMesh::from_volume_mesh(v, faces, volumes, excluded)); });
    for (const GroupIds& g : faces) {
      const std::vector<std::uint64_t> want = fem_reference_tris(v, meshes[0], g);
      // Keeps the comparisons below from passing on two empty lists.
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(tris_of(meshes[0], g.tag), want) << "tag " << g.tag << ", " << excluded.size() << " excluded";
      EXPECT_EQ(tris_of(meshes[1], g.tag), want) << "tag " << g.tag;
    }
    for (const GroupIds& g : volumes) {
      std::vector<std::uint64_t> want;
      // Counts kept tetrahedra only. With region 2 left out, tetrahedra 12 to 17, the first ones
      // of region 3, become 6 to 11.
      std::uint64_t s = 0;
      for (std::size_t t = 0; t < v.tets.size(); ++t) {
        const std::uint32_t r = v.tet_regions[t];
        if (std::find(excluded.begin(), excluded.end(), r) != excluded.end()) continue;
        if (std::find(g.ids.begin(), g.ids.end(), r) != g.ids.end()) want.push_back(s);
        ++s;
      }
      EXPECT_EQ(meshes[0].volume_tags.at(g.tag), want);
      EXPECT_EQ(meshes[1].volume_tags.at(g.tag), want);
    }
    EXPECT_EQ(meshes[0].tets, meshes[1].tets);
  }
}
