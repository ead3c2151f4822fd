#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <tuple>
#include <string>

#include "common/tests/support/source_dir.hpp"
#include "geom/msh_reader.hpp"
#include "geom/msh_volume.hpp"
#include "geom/tests/msh_test_util.hpp"

using namespace quellon;
using namespace quellon::msh;
using quellon::msh::testing::TempFile;
using tessark::BoundaryTri;
using tessark::NONE;
using tessark::VolumeMesh;

namespace {

using Tri = std::array<std::uint64_t, 3>;

void node(MshFile& f, std::uint64_t tag, double x, double y, double z, std::uint8_t dim = 3,
          std::uint32_t entity = 0) {
  f.add_node(tag, {x, y, z}, dim, entity);
}
void element(MshFile& f, std::uint32_t type, std::uint32_t entity, std::vector<std::uint64_t> tags) {
  std::uint8_t dim = type == kElementTet ? 3 : type == kElementTriangle ? 2 : type == kElementLine ? 1 : 0;
  f.add_element(dim, entity, type, tags);
}

// Two tetrahedra (1,2,3,4) and (1,3,2,5) on either side of the triangle 1-2-3 in z = 0.
// With `copies` the second stands on the nodes 11, 13, 12 instead, copies of 1, 3, 2,
// the copy of node 1 moved by `offset` along x.
MshFile two_tets(std::uint32_t region_a, std::uint32_t region_b, bool copies = false, double offset = 0.0) {
  MshFile f;
  node(f, 1, 0, 0, 0);
  node(f, 2, 1, 0, 0);
  node(f, 3, 0, 1, 0);
  node(f, 4, 0, 0, 1);
  node(f, 5, 0, 0, -1);
  element(f, kElementTet, region_a, {1, 2, 3, 4});
  if (!copies) {
    element(f, kElementTet, region_b, {1, 3, 2, 5});
    return f;
  }
  node(f, 11, offset, 0, 0);
  node(f, 12, 1, 0, 0);
  node(f, 13, 0, 1, 0);
  element(f, kElementTet, region_b, {11, 13, 12, 5});
  return f;
}

double signed_volume6(const VolumeMesh& m, const std::array<std::uint64_t, 4>& t) {
  auto d = [&](int i, int k) { return m.points[t[i]][k] - m.points[t[0]][k]; };
  return d(1, 0) * (d(2, 1) * d(3, 2) - d(2, 2) * d(3, 1)) -
         d(1, 1) * (d(2, 0) * d(3, 2) - d(2, 2) * d(3, 0)) +
         d(1, 2) * (d(2, 0) * d(3, 1) - d(2, 1) * d(3, 0));
}

// Checks that every boundary triangle's normal points toward `front`: the region
// behind it is the one whose tetrahedron lies on the negative side.
void expect_oriented_toward_front(const VolumeMesh& m, const BoundaryTri& b) {
  for (std::size_t t = 0; t < m.tets.size(); ++t) {
    Tri sorted_b = b.corners;
    std::sort(sorted_b.begin(), sorted_b.end());
    int shared = 0;
    std::uint64_t apex = 0;
    for (auto c : m.tets[t]) {
      if (std::binary_search(sorted_b.begin(), sorted_b.end(), c)) ++shared;
      else apex = c;
    }
    if (shared != 3) continue;
    std::array<std::uint64_t, 4> probe{b.corners[0], b.corners[1], b.corners[2], apex};
    double side = signed_volume6(m, probe);  // > 0: apex on the normal's side
    EXPECT_EQ(side > 0 ? b.front : b.back, m.tet_regions[t]);
  }
}

}  // namespace

TEST(MshVolume, TwoRegionsWithoutTrianglesGetHullAndInterface) {
  auto r = build_volume_mesh(two_tets(1, 2));
  ASSERT_TRUE(r.ok()) << r.error();
  const VolumeMesh& m = *r;
  ASSERT_EQ(m.tets.size(), 2u);
  for (const auto& t : m.tets) EXPECT_LE(signed_volume6(m, t), 0.0);  // file convention flipped
  ASSERT_EQ(m.boundary.size(), 7u);  // 6 hull faces and the interface
  int hull = 0, interface = 0;
  for (std::size_t i = 0; i < m.boundary.size(); ++i) {
    const BoundaryTri& b = m.boundary[i];
    EXPECT_EQ(b.face_tag, 0u);
    EXPECT_EQ(b.surface, NONE);
    if (i > 0) { EXPECT_LT(m.boundary[i - 1].corners, b.corners); }
    if (b.front == 0) ++hull;
    else if ((b.front == 2 && b.back == 1) || (b.front == 1 && b.back == 2)) ++interface;
    expect_oriented_toward_front(m, b);
  }
  EXPECT_EQ(hull, 6);
  EXPECT_EQ(interface, 1);
  ASSERT_EQ(m.volume_regions.size(), 2u);
  EXPECT_EQ(m.volume_regions[0].tag, 1u);
  EXPECT_FALSE(m.volume_regions[0].name);
  EXPECT_EQ(m.carriers.size(), 1u);
  EXPECT_EQ(m.face_list, std::vector<std::uint32_t>{NONE});
  EXPECT_EQ(m.quality.tets, 2u);

  // One region: the shared face is interior and not added.
  auto one = build_volume_mesh(two_tets(3, 3));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->boundary.size(), 6u);
}

TEST(MshVolume, PointsSortedByTagAndSitesFromEntities) {
  MshFile f;
  node(f, 40, 0, 0, 1, 0, 3);
  node(f, 10, 0, 0, 0, 1, 2);
  node(f, 30, 0, 1, 0, 2, 9);
  node(f, 20, 1, 0, 0, 3, 4);
  element(f, kElementTet, 1, {10, 20, 30, 40});
  auto r = build_volume_mesh(std::move(f));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->points[0], (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(r->points[3], (std::array<double, 3>{0, 0, 1}));
  EXPECT_EQ(r->point_tags[0].kind, tessark::PointTagKind::Curve);
  EXPECT_EQ(r->point_tags[0].id, 1u);
  EXPECT_EQ(r->point_tags[1].kind, tessark::PointTagKind::Interior);
  EXPECT_EQ(r->point_tags[2].kind, tessark::PointTagKind::Surface);
  EXPECT_EQ(r->point_tags[2].id, 8u);
  EXPECT_EQ(r->point_tags[3].kind, tessark::PointTagKind::Vertex);
  EXPECT_EQ(r->point_tags[3].id, 2u);
  // (0,0,0),(1,0,0),(0,1,0),(0,0,1) is positive in the file: the last two corners swap.
  EXPECT_EQ(r->tets[0], (std::array<std::uint64_t, 4>{0, 1, 3, 2}));
}

TEST(MshVolume, ListedTrianglesTakeTagsRegionsAndGroups) {
  MshFile f = two_tets(1, 2);
  // Hull face 1-2-4 of tet a listed against its outward orientation, face 1-3-4 with
  // it; a triangle on no tetrahedron face; one with no entity.
  node(f, 6, 5, 5, 5);
  element(f, kElementTriangle, 4, {1, 2, 4});
  element(f, kElementTriangle, 4, {1, 4, 3});
  element(f, kElementTriangle, 5, {1, 2, 6});
  element(f, kElementTriangle, 0, {1, 2, 3});
  element(f, kElementLine, 0, {1, 2});
  element(f, kElementLine, 3, {2, 3});
  f.entities[{2, 4}] = {5, 9};
  f.entities[{3, 1}] = {11};
  f.entities[{1, 3}] = {8};
  f.physical_names[{3, 11}] = "substrate";
  f.physical_names[{2, 5}] = "port";
  auto r = build_volume_mesh(std::move(f));
  ASSERT_TRUE(r.ok()) << r.error();
  const VolumeMesh& m = *r;
  ASSERT_GE(m.boundary.size(), 4u);
  // Outward normal of tet a on face 1-2-4 is -y: (0,1,3) orders it outward.
  const BoundaryTri& inward = m.boundary[0];
  const BoundaryTri& outward = m.boundary[1];
  EXPECT_EQ(inward.face_tag, 5u);
  EXPECT_EQ(inward.surface, 3u);
  EXPECT_EQ(inward.front + inward.back, 1u);
  EXPECT_EQ(outward.front + outward.back, 1u);
  expect_oriented_toward_front(m, inward);
  expect_oriented_toward_front(m, outward);
  EXPECT_EQ(m.boundary[2].front, 0u);
  EXPECT_EQ(m.boundary[2].back, 0u);
  EXPECT_EQ(m.boundary[2].face_tag, 0u);
  // No entity: no surface, rather than surface 0.
  EXPECT_EQ(m.boundary[3].surface, NONE);
  EXPECT_EQ(m.features[0].curve, NONE);
  EXPECT_EQ(m.features[1].curve, 2u);
  // The listed faces are not derived again: 7 faces in all, 2 listed on the mesh.
  EXPECT_EQ(m.boundary.size(), 4u + 7u - 3u);
  EXPECT_EQ(m.volume_regions[0].name, std::optional<std::string>("substrate"));
  EXPECT_FALSE(m.volume_regions[1].name);
  EXPECT_EQ(m.face_names.at(5), "port");
  ASSERT_EQ(m.face_groups.size(), 1u);
  EXPECT_EQ(m.face_groups[0].name, "group_2_9");
  EXPECT_EQ(m.face_groups[0].members, std::vector<std::uint32_t>{3});
  ASSERT_EQ(m.edge_groups.size(), 1u);
  EXPECT_EQ(m.edge_groups[0].name, "group_1_8");
  EXPECT_EQ(m.edge_groups[0].members, std::vector<std::uint32_t>{2});
}

TEST(MshVolume, RefusesBrokenMeshes) {
  MshFile missing = two_tets(1, 1);
  element(missing, kElementTriangle, 1, {1, 2, 9});
  MshFile outside = two_tets(1, 0);
  MshFile no_tets;
  node(no_tets, 1, 0, 0, 0);
  MshFile twice = two_tets(1, 1);
  node(twice, 3, 7, 7, 7);
  MshFile repeated = two_tets(1, 1);
  element(repeated, kElementTet, 1, {1, 2, 2, 4});
  // A tetrahedron listed twice (in any corner order) would hide its hull faces.
  MshFile doubled = two_tets(1, 1);
  element(doubled, kElementTet, 1, {4, 3, 2, 1});
  MshFile doubled_apart = two_tets(1, 2);
  element(doubled_apart, kElementTet, 3, {1, 3, 2, 5});
  // A tetrahedron whose volume overflows double precision cannot be oriented (and the
  // solver's normalisation would squash every other one to nothing).
  MshFile huge;
  node(huge, 1, 1.797e308, 0, 0);
  node(huge, 2, 1, 0, 0);
  node(huge, 3, 0, 1, 0);
  node(huge, 4, 0, 0, 1);
  element(huge, kElementTet, 1, {2, 3, 4, 1});
  const std::pair<MshFile*, const char*> cases[] = {
      {&missing, "element node 9 is not in $Nodes"},
      {&outside, "a tet outside every volume entity"},
      {&no_tets, "the file has no tets"},
      {&twice, "node tag 3 appears more than once in $Nodes"},
      {&repeated, "a tet names node 2 twice"},
      {&doubled, "the tet with nodes 4 3 2 1 is listed twice"},
      {&doubled_apart, "the tet with nodes 1 3 2 5 is listed twice"},
      {&huge, "the tet with nodes 2 3 4 1 spans 1.797e308: beyond 2.240e102 its volume overflows double precision"},
  };
  for (auto& [file, want] : cases) {
    auto r = build_volume_mesh(std::move(*file));
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error(), want);
  }
}

// Two tetrahedra that meet through copies of the shared face's nodes would be two
// pieces with a wall between them: the copies are merged into the nodes they lie on
// (within 1e-9 of the mesh's extent, 2 here), and the mesh reads as the one without
// copies.
TEST(MshVolume, CopiesOfNodesAreMergedSoThatThePiecesMeet) {
  struct Case {
    double offset;  // of the copy of node 1
    std::uint64_t merged;
    std::size_t boundary;  // the triangle and 6 hull faces
  };
  for (const Case& c : {Case{0.0, 3, 7}, Case{1e-9, 3, 7}}) {
    MshFile f = two_tets(1, 1, true, c.offset);
    // A triangle on the copies, under the far tetrahedron.
    element(f, kElementTriangle, 7, {11, 12, 13});
    MshMerge merged;
    auto r = build_volume_mesh(std::move(f), &merged);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(merged.nodes, c.merged) << c.offset;
    EXPECT_DOUBLE_EQ(merged.tolerance, 2e-9) << c.offset;
    // The listed triangle first, then the derived faces.
    EXPECT_EQ(r->boundary.size(), c.boundary) << c.offset;
    if (c.merged == 3) {
      // Points 0..4 are the nodes 1..5: the far tetrahedron and the triangle now use them.
      const std::set<std::uint64_t> far(r->tets[1].begin(), r->tets[1].end());
      EXPECT_EQ(far, (std::set<std::uint64_t>{0, 1, 2, 4})) << c.offset;
      const BoundaryTri& t = r->boundary[0];
      EXPECT_EQ(std::set<std::uint64_t>(t.corners.begin(), t.corners.end()), (std::set<std::uint64_t>{0, 1, 2}));
      EXPECT_NE(t.front, 0u);  // it lies on the tetrahedra now, between them
      EXPECT_NE(t.back, 0u);
    }
  }
  // Without copies nothing merges and the tolerance is not reported.
  MshMerge none;
  ASSERT_TRUE(build_volume_mesh(two_tets(1, 1), &none).ok());
  EXPECT_EQ(none.nodes, 0u);
}

// A tetrahedron whose corners lie within 1e-9 of the mesh's extent of one plane has no
// volume: refused by its nodes and entity, with the two corners that lie that close
// together where there are such, on the hull (within the merge's reach) or inside.
TEST(MshVolume, FlatTetrahedraAndMeshesWithoutExtentAreRefused) {
  MshFile merging = two_tets(1, 1);
  node(merging, 6, 1e-10, 0, 0);
  element(merging, kElementTet, 1, {6, 2, 4, 1});
  // The tetrahedron 1-2-3-4 cut at node 5 inside it, and one more on nodes 5 and 6, dz
  // above it: the nodes are not on the hull and no merge reaches them.
  const auto inside = [](double dz) {
    MshFile f;
    node(f, 1, 0, 0, 0);
    node(f, 2, 1, 0, 0);
    node(f, 3, 0, 1, 0);
    node(f, 4, 0, 0, 1);
    node(f, 5, 0.25, 0.25, 0.25);
    node(f, 6, 0.25, 0.25, 0.25 + dz);
    for (const auto& t : std::vector<std::vector<std::uint64_t>>{{1, 2, 3, 5}, {1, 2, 4, 5}, {1, 3, 4, 5},
                                                                  {2, 3, 4, 5}, {1, 2, 5, 6}})
      element(f, kElementTet, 7, t);
    return f;
  };
  MshFile one_point;
  for (std::uint64_t n = 1; n <= 5; ++n) node(one_point, n, 2, -1, 0.5);
  element(one_point, kElementTet, 1, {1, 2, 3, 4});
  element(one_point, kElementTet, 1, {1, 2, 3, 5});
  MshFile one_tet_flat;
  node(one_tet_flat, 1, 0, 0, 0);
  node(one_tet_flat, 2, 1, 0, 0);
  node(one_tet_flat, 3, 0, 1, 0);
  node(one_tet_flat, 4, 0.3, 0.3, 1e-12);
  element(one_tet_flat, kElementTet, 2, {1, 2, 3, 4});
  one_tet_flat.physical_names[{3, 9}] = "air";
  one_tet_flat.entities[{3, 2}] = {9};
  const std::string mend = ": it has no volume for the solver. Mend the mesh where it was made: merge the nodes that "
                           "should be one, or remesh there";
  const std::pair<MshFile, std::string> cases[] = {
      {std::move(merging), "the tet with nodes 6 2 4 1 in volume entity 1 is flat: its corners lie within 0 m of one "
                           "plane (its nodes 6 and 1 are 1e-10 m apart), below 2e-9 m, 1e-9 of the mesh's extent" +
                               mend},
      {inside(1e-14), "the tet with nodes 1 2 5 6 in volume entity 7 is flat: its corners lie within 7.07e-15 m of "
                      "one plane (its nodes 6 and 5 are 9.99e-15 m apart), below 1e-9 m, 1e-9 of the mesh's extent" +
                          mend},
      {std::move(one_tet_flat), "the tet with nodes 1 2 3 4 in volume entity 2 (\"air\") is flat: its corners lie "
                                "within 1e-12 m of one plane, below 1e-9 m, 1e-9 of the mesh's extent" + mend},
      {std::move(one_point), "the corners of its 2 tets all lie at one point, (2, -1, 0.5): the mesh has no extent. "
                             "Write the file again with its coordinates"},
  };
  for (const auto& [file, want] : cases) {
    auto r = build_volume_mesh(file);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error(), want);
  }
  // Moved apart by 1e-3 of the extent, the same mesh is read.
  auto r = build_volume_mesh(inside(1e-3));
  EXPECT_TRUE(r.ok()) << r.error();
}

// Pieces that touch without sharing nodes (copies beyond the merge's reach, or faces
// meshed apart) would be walls to each other: refused, the pieces named. Pieces that
// meet only along an edge, or stand apart by more than 1e-6 of the mesh's size (2e-6
// here) wherever they lie over one another, are not touching.
// The build of `file` succeeds when `want` is empty, else fails with that text.
void expect_msh_volume_build(const MshFile& file, const std::string& want) {
  auto r = build_volume_mesh(file);
  if (want.empty()) {
    EXPECT_TRUE(r.ok()) << r.error();
  } else {
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error(), want);
  }
}

TEST(MshVolume, PiecesThatTouchWithoutSharingNodesAreRefused) {
  const auto moved = [](std::uint32_t region_b, double dx, double dz) {
    MshFile f = two_tets(1, region_b, true);
    for (std::size_t i = 5; i < 8; ++i) {
      f.node_positions[i][0] += dx;
      f.node_positions[i][2] += dz;
    }
    f.node_positions[4][2] += dz;
    return f;
  };
  const std::string way_out =
      ", and each side would be a wall to the solver (faces that cross or lie within 2e-6 m of each other, 1e-6 of the "
      "mesh's size, touch). Mesh the pieces so that they share their nodes where they meet (in gmsh, fragment the "
      "volumes before meshing), or write them as conformal pieces";
  // The second tet's top face wider than the first's floor and tilted: its corner at
  // (-0.5, -0.5) `rise` above the floor's plane, the far two 0.1 below it.
  const auto tilted = [](double rise) {
    MshFile f = two_tets(1, 2, true);
    f.node_positions[5] = {-0.5, -0.5, rise};
    f.node_positions[6] = {2.0, -0.5, -0.1};
    f.node_positions[7] = {-0.5, 2.0, -0.1};
    return f;
  };
  const struct {
    MshFile file;
    std::string want;  // empty: read
  } cases[] = {
      {two_tets(1, 2, true, 1e-8),
       "volume entity 1 and volume entity 2 touch without sharing nodes: the tets' hull lies on itself there (1 pair "
       "of its triangles within 2e-6 m of each other overlap, 0.5 m^2 in all, near (0.333, 0.333, 0))" + way_out},
      {moved(1, 0.0, -1e-6),
       "volume entity 1 touches itself without sharing nodes: the tets' hull lies on itself there (1 pair of its "
       "triangles within 2e-6 m of each other overlap, 0.5 m^2 in all, near (0.333, 0.333, 0))" + way_out},
      {moved(2, 0.5, 0.0),
       "volume entity 1 and volume entity 2 touch without sharing nodes: the tets' hull lies on itself there (1 pair "
       "of its triangles within 2e-6 m of each other overlap, 0.125 m^2 in all, near (0.667, 0.167, 0))" + way_out},
      {moved(2, 1.0, 0.0), ""},
      // Apart by a gap wider than 2e-6, they do not touch; crossing by as little, they do
      // (chords of one curved surface cross so).
      {moved(2, 0.0, -1e-5), ""},
      {moved(2, 0.0, 1e-5),
       "volume entity 1 and volume entity 2 touch without sharing nodes: the tets' hull lies on itself there (1 pair "
       "of its triangles within 1e-5 m of each other overlap, 0.5 m^2 in all, near (0.333, 0.333, 0))" + way_out},
      // Under the whole floor apart by 0.034 or more, though a corner beyond the floor
      // rises through its plane; raised so that it crosses the floor, the floor's corner lies inside it.
      {tilted(0.01), ""},
      {tilted(0.1),
       "volume entity 1 and volume entity 2 overlap without sharing nodes: 1 node of one's hull lies inside the "
       "other's tets, the first 0.0199 m deep at (0, 0, 0): that space is meshed twice, and would hold two materials "
       "at once. Mesh the pieces so that they share their nodes where they meet (in gmsh, fragment the volumes before "
       "meshing), or write them as conformal pieces"},
  };
  for (const auto& c : cases) expect_msh_volume_build(c.file, c.want);
}

// A tetrahedron of region 1, corners at the origin and 4 along each axis, and one of
// region 2 at `corner` with edges `edge` along the axes, on nodes of its own.
MshFile tet_in_tet(const std::array<double, 3>& corner, double edge) {
  MshFile f;
  node(f, 1, 0, 0, 0);
  node(f, 2, 4, 0, 0);
  node(f, 3, 0, 4, 0);
  node(f, 4, 0, 0, 4);
  element(f, kElementTet, 1, {1, 2, 3, 4});
  const auto [x, y, z] = corner;
  node(f, 11, x, y, z);
  node(f, 12, x + edge, y, z);
  node(f, 13, x, y + edge, z);
  node(f, 14, x, y, z + edge);
  element(f, kElementTet, 2, {11, 12, 13, 14});
  return f;
}

// Pieces that share space, each place meshed twice, are refused naming them: a piece
// inside another (deep in it, or laid close to its floor, where the floor does not face
// the piece's own hull); one beside the other is read.
// The tet of tet_in_tet pierced by a thin tet along x, at height `z` above its floor,
// whose corners all lie outside it: no node of either lies inside the other.
MshFile pierced(double z) {
  MshFile f = tet_in_tet({5.0, 0.0, 0.0}, 1.0);
  f.node_positions[4] = {-1.0, 0.2, z};
  f.node_positions[5] = {6.0, 0.2, z};
  f.node_positions[6] = {-1.0, 0.3, z};
  f.node_positions[7] = {-1.0, 0.2, z + 0.1};
  return f;
}

TEST(MshVolume, PiecesThatShareSpaceAreRefused) {
  const std::string way_out =
      ": that space is meshed twice, and would hold two materials at once. Mesh the pieces so that they share their "
      "nodes where they meet (in gmsh, fragment the volumes before meshing), or write them as conformal pieces";
  const struct {
    MshFile file;
    std::string want;  // empty: read
  } cases[] = {
      {tet_in_tet({0.5, 0.5, 0.5}, 1.0),
       "volume entity 1 and volume entity 2 overlap without sharing nodes: 4 nodes of one's hull lie inside the "
       "other's tets, the first 0.5 m deep at (0.5, 0.5, 0.5)" + way_out},
      {tet_in_tet({0.5, 0.5, 0.01}, 0.5),
       "volume entity 1 and volume entity 2 overlap without sharing nodes: 4 nodes of one's hull lie inside the "
       "other's tets, the first 0.01 m deep at (0.5, 0.5, 0.01)" + way_out},
      {tet_in_tet({5.0, 0.0, 0.0}, 1.0), ""},
      {pierced(0.1), "volume entity 1 and volume entity 2 overlap without sharing nodes: their hulls run through "
                     "each other (6 pairs of triangles cross, the first at (0, 0.286, 0.1))" + way_out},
      {pierced(-0.1), ""},
  };
  for (const auto& c : cases) expect_msh_volume_build(c.file, c.want);
}

TEST(MshVolume, ErrorsOfTheBuildCarryThePath) {
  TempFile f("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n"
             "$EndNodes\n$Elements\n1\n1 4 1 5 1 2 3 4\n$EndElements\n");
  auto r = read_msh(f.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, f.path() + ": a tet outside every volume entity");
}

// gmsh meshes a box of two volumes; what we read must match what gmsh reports.
class GmshReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string("/tmp/quellon_gmsh_ref_" + std::to_string(::getpid()));
    std::string cmd = std::string(QUELLON_PYTHON) + " " +
                      quellon::test_support::source_dir() +
                      "/geom/tests/gmsh_reference.py " + *dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    std::system(("rm -rf " + *dir_).c_str());
    delete dir_;
  }
  static nlohmann::json reference() {
    std::ifstream in(*dir_ + "/reference.json");
    return nlohmann::json::parse(in);
  }
  static std::string* dir_;
};
std::string* GmshReference::dir_ = nullptr;

TEST_F(GmshReference, BothVersionsMatchGmsh) {
  auto ref = reference();
  std::size_t port = ref["port_surface"].get<std::size_t>();
  std::size_t tets = 0, outer_tris = 0, interface_tris = 0;
  for (auto& [tag, n] : ref["volumes"].items()) tets += n.get<std::size_t>();
  for (auto& [tag, s] : ref["surfaces"].items()) {
    std::size_t n = s["triangles"].get<std::size_t>();
    (s["volumes"].get<int>() == 2 ? interface_tris : outer_tris) += n;
  }
  std::size_t port_tris = ref["surfaces"][std::to_string(port)]["triangles"].get<std::size_t>();

  for (const char* name : {"box22.msh", "box41.msh"}) {
    SCOPED_TRACE(name);
    auto r = read_msh(*dir_ + "/" + name);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const VolumeMesh& m = *r;
    EXPECT_EQ(m.points.size(), ref["nodes"].get<std::size_t>());
    ASSERT_EQ(m.tets.size(), tets);
    // The physical volumes 1 and 2 are the region tags in 2.2; 4.1 keeps entity tags.
    ASSERT_EQ(m.volume_regions.size(), 2u);
    std::set<std::string> names;
    for (const auto& v : m.volume_regions) names.insert(v.name.value_or("?"));
    EXPECT_EQ(names, (std::set<std::string>{"substrate", "air"}));
    double volume = 0;
    for (const auto& t : m.tets) volume += std::fabs(signed_volume6(m, t)) / 6.0;
    EXPECT_NEAR(volume, 1.0, 1e-12);
    // Listed port triangles, then the rest of the hull and the interface, derived.
    ASSERT_EQ(m.boundary.size(), outer_tris + interface_tris);
    std::size_t hull = 0, inner = 0, tagged = 0;
    for (const auto& b : m.boundary) {
      if (b.front == 0 || b.back == 0) ++hull;
      else ++inner;
      if (b.face_tag == 7) ++tagged;
      EXPECT_NE(b.front, b.back);
    }
    EXPECT_EQ(hull, outer_tris);
    EXPECT_EQ(inner, interface_tris);
    EXPECT_EQ(tagged, port_tris);
    EXPECT_EQ(m.face_names.at(7), "port one");
    for (std::size_t i = 0; i < port_tris; ++i) expect_oriented_toward_front(m, m.boundary[i]);
    EXPECT_EQ(m.quality.tets, tets);
    EXPECT_GT(m.quality.min_dihedral_deg, 5.0);
  }
}

// A mesh cut into partitions by gmsh (with ghost cells) reads as the uncut mesh: the
// same points with the same sites, the same tetrahedra in their regions, the same
// boundary and interface triangles with their regions and tags, the same names and
// groups. gmsh renumbers the nodes of a partitioned MSH 2.2 file, so everything is
// compared by coordinates.
TEST_F(GmshReference, PartitionedFilesReadAsTheUncutMesh) {
  using P = std::array<double, 3>;
  auto sites = [](const VolumeMesh& m) {
    std::vector<std::tuple<P, int, std::uint32_t>> v;
    for (std::size_t i = 0; i < m.points.size(); ++i)
      v.emplace_back(m.points[i], static_cast<int>(m.point_tags[i].kind), m.point_tags[i].id);
    std::sort(v.begin(), v.end());
    return v;
  };
  auto tets = [](const VolumeMesh& m) {
    std::vector<std::pair<std::array<P, 4>, std::uint32_t>> v;
    for (std::size_t t = 0; t < m.tets.size(); ++t) {
      std::array<P, 4> c;
      for (int k = 0; k < 4; ++k) c[k] = m.points[m.tets[t][k]];
      std::sort(c.begin(), c.end());
      v.push_back({c, m.tet_regions[t]});
    }
    std::sort(v.begin(), v.end());
    return v;
  };
  // Each triangle by its corners from the smallest one on, keeping the cyclic order
  // that carries its orientation.
  auto boundary = [](const VolumeMesh& m) {
    std::vector<std::tuple<std::array<P, 3>, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> v;
    for (const auto& b : m.boundary) {
      std::array<P, 3> c{m.points[b.corners[0]], m.points[b.corners[1]], m.points[b.corners[2]]};
      std::rotate(c.begin(), std::min_element(c.begin(), c.end()), c.end());
      v.emplace_back(c, b.front, b.back, b.face_tag, b.surface);
    }
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const char* version : {"41", "22"}) {
    SCOPED_TRACE(version);
    auto whole = read_msh(*dir_ + "/box" + version + ".msh");
    auto cut = read_msh(*dir_ + "/box" + version + "_part3.msh");
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    ASSERT_TRUE(cut.ok()) << cut.error().message;
    EXPECT_EQ(sites(*cut), sites(*whole));
    EXPECT_EQ(tets(*cut), tets(*whole));
    EXPECT_EQ(boundary(*cut), boundary(*whole));
    ASSERT_EQ(cut->volume_regions.size(), whole->volume_regions.size());
    for (std::size_t i = 0; i < cut->volume_regions.size(); ++i) {
      EXPECT_EQ(cut->volume_regions[i].tag, whole->volume_regions[i].tag);
      EXPECT_EQ(cut->volume_regions[i].name, whole->volume_regions[i].name);
    }
    EXPECT_EQ(cut->face_names, whole->face_names);
    ASSERT_EQ(cut->face_groups.size(), whole->face_groups.size());
    for (std::size_t i = 0; i < cut->face_groups.size(); ++i) {
      EXPECT_EQ(cut->face_groups[i].name, whole->face_groups[i].name);
      EXPECT_EQ(cut->face_groups[i].members, whole->face_groups[i].members);
    }
  }
}
