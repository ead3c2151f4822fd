/*
 * Checks the mesh summary: entity counts, unknown bounds, named group sizes, the per-element tag
 * array for a viewer, and the one-line text. group_counts derives its numbers from the mesh and
 * its tag maps, but takes the quality figures as arguments and passes them on. The text cases fill
 * MeshStats by hand, so they do not depend on the counting.
 */
#include "core/mesh_report.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "common/internal_error.hpp"

using namespace quellon;

namespace {

using Groups = std::vector<std::pair<std::string, std::size_t>>;

TetMesh single_tet() {
  return TetMesh::build({{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}},
                        {{0, 1, 2, 3}});
}

// The indices 0 to n - 1. Lists may be longer than the mesh has elements, as the grouping case
// uses them only for their length.
std::vector<std::uint64_t> first_n(std::size_t n) {
  std::vector<std::uint64_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

}  // namespace

TEST(GroupCounts, SizesAndDofBoundsWithoutGroups) {
  const MeshStats stats = fem_mesh::group_counts(single_tet(), {}, 12.5, 3);
  EXPECT_TRUE(stats.groups.empty());
  EXPECT_EQ(stats.n_nodes, 4u);
  EXPECT_EQ(stats.n_tets, 1u);
  EXPECT_EQ(stats.n_tris, 4u);
  EXPECT_EQ(stats.n_edges, 6u);
  // The lower bound is one unknown per edge, 6. The upper bound is two per edge and two per
  // triangle: 2 * 6 + 2 * 4 = 20.
  EXPECT_EQ(stats.dofs_min, 6u);
  EXPECT_EQ(stats.dofs_max, 20u);
  EXPECT_EQ(stats.quality_min, 12.5);
  EXPECT_EQ(stats.n_slivers, 3u);
}

TEST(GroupCounts, NamesOrderAndMerging) {
  TetMesh mesh = single_tet();
  // The report reads only the list lengths.
  mesh.volume_tags[1] = first_n(500);
  mesh.volume_tags[-4] = first_n(2);
  mesh.volume_tags[9] = {};
  mesh.face_tags[2] = first_n(40);
  mesh.face_tags[7] = first_n(3);  // another tag named like tag 1
  mesh.face_tags[1] = first_n(5);  // tag in both maps
  const std::map<Tag, std::string> names = {{1, "copper_1"}, {7, "copper_1"}, {-4, "port_1"}};
  const MeshStats stats = fem_mesh::group_counts(mesh, names, 0.0, 0);
  // Volume tags come first in ascending order (-4, 1, 9), then face tags not yet covered. Groups
  // merge by name and keep the place of their first appearance, so face tags 1 and 7 add to
  // copper_1. A tag without a name becomes group_ plus its number, and an empty group stays with
  // size 0.
  const Groups want = {{"port_1", 2}, {"copper_1", 500 + 5 + 3}, {"group_9", 0}, {"group_2", 40}};
  EXPECT_EQ(stats.groups, want);
}

TEST(ViewerArrays, SmallestTagWinsAndUntaggedIsZero) {
  // Tag 5 is inserted before 3, so element 2, listed by both, shows that the smaller tag wins
  // rather than the first one added. Element 0 picks 5 over 11.
  TagMap tags;
  tags[5] = {0, 2};
  tags[3] = {2, 3};
  tags[11] = {0};
  EXPECT_EQ(fem_mesh::viewer_arrays(tags, 5), (std::vector<std::uint32_t>{5, 0, 3, 3, 0}));
  EXPECT_EQ(fem_mesh::viewer_arrays(TagMap{}, 3), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_TRUE(fem_mesh::viewer_arrays(TagMap{}, 0).empty());
}

TEST(ViewerArrays, ElementBeyondCountIsInternalError) {
  TagMap tags;
  // Four elements have indices 0 to 3, so 4 is the first one outside.
  tags[1] = {0, 4};
  EXPECT_THROW((void)fem_mesh::viewer_arrays(tags, 4), InternalError);
}

TEST(MeshStatsText, CountsAndTheDihedralToOneDecimal) {
  MeshStats s;
  s.n_nodes = 10;
  s.n_tets = 12;
  // The triangle count does not appear in the text.
  s.n_tris = 22;
  s.n_edges = 30;
  s.dofs_min = 30;
  s.dofs_max = 104;
  s.quality_min = 12.345;
  s.groups = {{"air_1", 12}};
  EXPECT_EQ(to_text(s), "MeshStats(10 nodes, 12 tets, 30 edges, dofs 30..104, min dihedral 12.3 deg, 0 slivers)");
  s.quality_min = 0.05;  // ties round on the binary value: 0.05 is a little above
  s.n_slivers = 3;
  EXPECT_EQ(to_text(s), "MeshStats(10 nodes, 12 tets, 30 edges, dofs 30..104, min dihedral 0.1 deg, 3 slivers)");
}

// An empty set has no smallest angle: the quality report's starting value (the largest
// double) is not shown as one.
TEST(MeshStatsText, NoTetrahedraShowNoDihedral) {
  MeshStats s;
  s.quality_min = std::numeric_limits<double>::max();
  EXPECT_EQ(to_text(s), "MeshStats(0 nodes, 0 tets, 0 edges, dofs 0..0, min dihedral none, 0 slivers)");
}
