// Mesh mode: the groups of a loaded file, the group lookups, and the solver mesh that
// a loaded file gives with the tags of what was placed on its groups.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "geom/geom.hpp"
#include "geom/tests/msh_test_util.hpp"

using namespace quellon;
using quellon::msh::testing::TempFile;

namespace {

// An MSH 2.2 file: `tets` and `tris` are element lines after the element number
// ("type ntags physical entity nodes..."); nodes on a 3x3x3 grid numbered from 1.
std::string msh22(const std::string& names, const std::vector<std::string>& elements) {
  std::string s = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n";
  if (!names.empty()) s += "$PhysicalNames\n" + names + "$EndPhysicalNames\n";
  s += "$Nodes\n27\n";
  int n = 1;
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) s += fmt::format("{} {} {} {}\n", n++, x, y, z);
  s += fmt::format("$EndNodes\n$Elements\n{}\n", elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) s += fmt::format("{} {}\n", i + 1, elements[i]);
  return s + "$EndElements\n";
}

// Node number of grid point (x, y, z).
int at(int x, int y, int z) { return 1 + x + 3 * y + 9 * z; }

std::string tet(int physical, int entity, int a, int b, int c, int d) {
  return fmt::format("4 2 {} {} {} {} {} {}", physical, entity, a, b, c, d);
}
std::string tri(int physical, int entity, int a, int b, int c) {
  return fmt::format("2 2 {} {} {} {} {}", physical, entity, a, b, c);
}

// Four separate tetrahedra in the entities 1 to 4 (air is 1 and 3, metal 2, 4 has no
// name) and one triangle of the unnamed boundary group 7.
std::string four_regions() {
  return msh22("2\n3 1 \"air\"\n3 2 \"metal\"\n",
               {tet(1, 1, at(0, 0, 0), at(1, 0, 0), at(0, 1, 0), at(0, 0, 1)),
                tet(2, 2, at(2, 0, 0), at(2, 1, 0), at(1, 0, 0), at(2, 0, 1)),
                tet(1, 3, at(0, 2, 0), at(0, 1, 0), at(1, 2, 0), at(0, 2, 1)),
                tet(9, 4, at(2, 2, 2), at(1, 2, 2), at(2, 1, 2), at(2, 2, 1)),
                tri(7, 5, at(0, 0, 0), at(1, 0, 0), at(0, 1, 0))});
}

// Two tetrahedra sharing the triangle (1,0,0) (0,1,0) (0,0,1): region "a" at the
// origin, region "b" beyond; the outer triangle in z = 0 of "a" is the group "port".
std::string two_regions() {
  const int p = at(1, 0, 0), q = at(0, 1, 0), r = at(0, 0, 1);
  return msh22("3\n3 1 \"a\"\n3 2 \"b\"\n2 5 \"port\"\n",
               {tet(1, 1, at(0, 0, 0), p, q, r), tet(2, 2, at(1, 1, 1), p, q, r),
                tri(5, 3, at(0, 0, 0), p, q)});
}

LoadedMesh load(const std::string& content) {
  TempFile file(content);
  std::vector<std::string> warnings;
  auto r = geometry::load_msh(file.path(), warnings);
  if (!r) ADD_FAILURE() << r.error().message;
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  return std::move(r).value();
}

Key group_key(std::string name) { return {Key::Group{std::move(name)}}; }

std::vector<std::string> names_of(const std::vector<LoadedGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.name);
  return out;
}

}  // namespace

TEST(LoadedMesh, VolumeGroupsByNameThenFaceGroupsByTag) {
  const LoadedMesh m = load(four_regions());
  ASSERT_EQ(m.groups.size(), 4u);
  EXPECT_EQ(names_of(m.groups), (std::vector<std::string>{"air", "metal", "region_4", "group_2_7"}));
  EXPECT_EQ(m.groups[0].ids, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(m.groups[1].ids, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(m.groups[2].ids, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(m.groups[3].ids, (std::vector<std::uint32_t>{4}));  // surface entity 5, 0-based
  EXPECT_EQ(m.groups[0].dim, 3);
  EXPECT_EQ(m.groups[2].dim, 3);
  EXPECT_EQ(m.groups[3].dim, 2);
}

TEST(LoadedMesh, FaceGroupsFollowTagsNotFilePositionAndSkipUntagged) {
  tessark::VolumeMesh v;
  v.volume_regions = {{{}, std::nullopt, 0}, {{}, std::string("air"), 2}};  // tag 0: no group
  auto tri = [](std::uint32_t tag, std::uint32_t surface) {
    tessark::BoundaryTri t;
    t.face_tag = tag;
    t.surface = surface;
    return t;
  };
  v.boundary = {tri(9, 3), tri(4, 8), tri(9, 1), tri(0, 2), tri(4, std::numeric_limits<std::uint32_t>::max()),
                tri(9, 3)};
  v.face_names[9] = "outer";
  v.face_groups.push_back({"extra", {6, 5}});
  const auto groups = loaded_mesh::groups_of(v);
  EXPECT_EQ(names_of(groups), (std::vector<std::string>{"air", "group_2_4", "outer", "extra"}));
  EXPECT_EQ(groups[1].ids, (std::vector<std::uint32_t>{8}));
  EXPECT_EQ(groups[2].ids, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(groups[3].ids, (std::vector<std::uint32_t>{6, 5}));
}

// A physical group that is the first tag of one surface and a later tag of another is
// one group of both: a port on its name takes both surfaces, not the first alone.
TEST(LoadedMesh, OneFaceGroupOfSurfacesThatListItFirstOrLater) {
  tessark::VolumeMesh v;
  tessark::BoundaryTri t;
  t.face_tag = 5;
  t.surface = 0;
  v.boundary = {t};
  v.face_names[5] = "port";
  v.face_groups.push_back({"port", {1, 0}});
  const auto groups = loaded_mesh::groups_of(v);
  ASSERT_EQ(names_of(groups), (std::vector<std::string>{"port"}));
  EXPECT_EQ(groups[0].ids, (std::vector<std::uint32_t>{0, 1}));
}

// Two face groups of one name: the name would pick the first alone.
TEST(LoadedMesh, TwoFaceGroupsOfOneNameAreRefused) {
  const std::string text = msh22("3\n3 1 \"air\"\n2 11 \"port\"\n2 12 \"port\"\n",
                                 {tet(1, 1, at(0, 0, 0), at(1, 0, 0), at(0, 1, 0), at(0, 0, 1)),
                                  tri(11, 2, at(0, 0, 0), at(1, 0, 0), at(0, 1, 0)),
                                  tri(12, 3, at(0, 0, 0), at(1, 0, 0), at(0, 0, 1))});
  TempFile file(text);
  std::vector<std::string> warnings;
  auto r = geometry::load_msh(file.path(), warnings);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, file.path() + ": $PhysicalNames: face groups 11 and 12 are both named \"port\", and a "
                               "port or boundary placed on that name would take the first alone. Give each group its "
                               "own name, or make them one group");
  // A name given twice but used once is no conflict.
  TempFile once(msh22("3\n3 1 \"air\"\n2 11 \"port\"\n2 12 \"port\"\n",
                      {tet(1, 1, at(0, 0, 0), at(1, 0, 0), at(0, 1, 0), at(0, 0, 1)),
                       tri(11, 2, at(0, 0, 0), at(1, 0, 0), at(0, 1, 0))}));
  EXPECT_TRUE(geometry::load_msh(once.path(), warnings).ok());
}

TEST(LoadedMesh, NodeBoxIgnoresNanAndIsEmptyWithoutNodes) {
  tessark::VolumeMesh v;
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(loaded_mesh::node_bbox(v), (Box6{inf, inf, inf, -inf, -inf, -inf}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  v.points = {{nan, 1, 2}, {3, nan, -1}, {-2, 5, nan}};
  EXPECT_EQ(loaded_mesh::node_bbox(v), (Box6{-2, 1, -1, 3, 5, 2}));
}

TEST(LoadedMesh, ReaderFailuresKeepTheReadersText) {
  // What the system refuses is a file error with its number; what the file holds, or a
  // path that is no regular file, is a bad value. All name the path first.
  const std::string fifo = ::testing::TempDir() + "quellon_mesh_mode_fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TempFile garbage("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n3\n1 0 0");
  struct Case {
    std::string path;
    ErrorKind kind;
    int os_errno;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/dir/file.msh", ErrorKind::Os, ENOENT,
       "/nonexistent/dir/file.msh: No such file or directory (os error 2)"},
      {"/tmp", ErrorKind::Os, EISDIR, "/tmp: Is a directory (os error 21)"},
      {"/dev/zero", ErrorKind::Value, 0, "/dev/zero: a character device is not a regular file"},
      {fifo, ErrorKind::Value, 0, fifo + ": a FIFO is not a regular file"},
      {std::string("a\0.msh", 5), ErrorKind::Value, 0, std::string("a\0.msh", 5) + ": the path contains a NUL byte"},
      {garbage.path(), ErrorKind::Value, 0, garbage.path() + ": the file ends inside a section"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    auto r = geometry::load_msh(c.path, warnings);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_EQ(r.error().os_errno, c.os_errno) << c.path;
    EXPECT_EQ(r.error().message, c.message);
  }
  ::unlink(fifo.c_str());
}

TEST(GroupLookups, FindAndResolveWithTheirRefusals) {
  const std::vector<LoadedGroup> groups = {
      {"air", {1, 3}, 3}, {"wall \"x\"", {2}, 2}, {"port", {4, 2}, 2}};
  auto found = find_mesh_group(groups, "port");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, &groups[2]);

  struct Case {
    std::vector<GroupNames> items;
    std::uint8_t dim;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {{{5, {"nope"}}}, 2, R"(no physical group "nope" in the mesh; available: air, wall "x", port)"},
      {{{5, {"port"}}, {6, {"air"}}}, 2, R"(group "air" is 3-D, expected 2-D)"},
      {{{5, {"wall \"x\""}}}, 3, R"(group "wall \"x\"" is 2-D, expected 3-D)"},
  };
  for (const Case& c : refusals) {
    auto r = resolve_group_tags(c.items, groups, c.dim);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().kind, ErrorKind::Value);
    EXPECT_EQ(r.error().message, c.error);
  }
  auto none = find_mesh_group({}, "x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, R"(no physical group "x" in the mesh; available: )");
}

TEST(GroupLookups, EachIdOnceWhenGroupsRepeatOrShareFaces) {
  const std::vector<LoadedGroup> groups = {{"a", {4, 2}, 2}, {"b", {2, 7}, 2}};
  const std::vector<GroupNames> items = {{3, {"a", "a", "b"}}, {4, {}}, {8, {"b"}}};
  auto r = resolve_group_tags(items, groups, 2);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].tag, 3);
  EXPECT_EQ((*r)[0].ids, (std::vector<std::uint32_t>{4, 2, 7}));
  EXPECT_TRUE((*r)[1].ids.empty());
  EXPECT_EQ((*r)[2].ids, (std::vector<std::uint32_t>{2, 7}));
}

TEST(MeshLoaded, NothingPlacedIsRefusedAndAFaceGroupMaterialPlacesNothing) {
  const LoadedMesh m = load(two_regions());
  Geometry g;
  PhysicsStore store;
  store.material_names.push_back("air");
  // A material on a face group changes nothing, so the set-up stays empty.
  ASSERT_TRUE(geometry::place_material(g, store, &m, std::vector<Key>{group_key("port")}, 0, 0.1).ok());
  EXPECT_TRUE(store.material_of.empty());
  EXPECT_EQ(store.physics_version, 0u);
  auto r = geometry::mesh_loaded(m, setup::collect_physics(store));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Runtime);
  EXPECT_EQ(r.error().message, "mesh(): no materials or physics are bound to the loaded mesh's groups");
}

// Triangles on nodes that no tetrahedron uses lie on no face of the mesh: a port placed
// on their group would hold nothing, and the solver would blame the key. The group is
// named when something is placed on it; an unused stray group is left alone.
TEST(MeshLoaded, FaceGroupsOffTheTetrahedraAreRefusedNamingTheGroup) {
  const int p = at(1, 0, 0), q = at(0, 1, 0), r = at(0, 0, 1);
  const LoadedMesh m = load(msh22("4\n3 1 \"a\"\n3 2 \"b\"\n2 5 \"port\"\n2 6 \"stray\"\n",
                                  {tet(1, 1, at(0, 0, 0), p, q, r), tet(2, 2, at(1, 1, 1), p, q, r),
                                   tri(5, 3, at(0, 0, 0), p, q), tri(6, 4, at(2, 2, 2), at(2, 1, 2), at(1, 2, 2)),
                                   tri(6, 4, at(2, 2, 0), at(2, 1, 0), at(1, 2, 0))}));
  for (const char* group : {"port", "stray"}) {
    Geometry g;
    PhysicsStore store;
    ASSERT_TRUE(geometry::add_physics(store, Geometry{}, &m, {PhysicsKind::Pec{}}, std::vector<Key>{group_key(group)}).ok());
    auto made = geometry::mesh_loaded(m, setup::collect_physics(store));
    if (std::string(group) == "port") {
      EXPECT_TRUE(made.ok()) << made.error().message;
      continue;
    }
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind, ErrorKind::Value);
    EXPECT_EQ(made.error().message,
              "group \"stray\": 2 of its 2 triangles lie on no face of a tetrahedron (the first near "
              "(1.6666666666666667, 1.6666666666666667, 2)), so a port or boundary there holds nothing of the mesh: "
              "the file's surface triangles must be faces of its tetrahedra, on the same nodes");
  }
}

TEST(MeshLoaded, GroupsBecomeTagsOnTrianglesAndTetrahedra) {
  const LoadedMesh m = load(two_regions());
  Geometry g;
  PhysicsStore store;
  store.material_names.push_back("air");
  ASSERT_TRUE(geometry::place_material(g, store, &m, std::vector<Key>{group_key("a")}, 0, std::nullopt).ok());
  // The port group named twice must not put its triangle twice under the tag.
  auto pec = geometry::add_physics(store, g, &m, {PhysicsKind::Pec{}},
                                   std::vector<Key>{group_key("port"), group_key("port")});
  ASSERT_TRUE(pec.ok());
  auto r = geometry::mesh_loaded(m, setup::collect_physics(store));
  ASSERT_TRUE(r.ok()) << r.error().message;
  const TetMesh& mesh = r->mesh;
  ASSERT_EQ(mesh.tets.size(), 2u);
  // Tag 1: the material ("air_1") on region "a"; tag 2: the PEC ("pec_1") on the port.
  ASSERT_EQ(mesh.volume_tags.at(1).size(), 1u);
  const auto& port = mesh.face_tags.at(2);
  ASSERT_EQ(port.size(), 1u);
  std::array<double, 3> z{};
  for (int k = 0; k < 3; ++k) z[k] = mesh.nodes[mesh.tris[port[0]][k]][2];
  EXPECT_EQ(z, (std::array<double, 3>{0, 0, 0}));

  const MeshStats& s = r->stats;
  EXPECT_EQ(s.n_tets, 2u);
  EXPECT_EQ(s.n_nodes, 5u);
  EXPECT_EQ(s.n_edges, 9u);
  EXPECT_EQ(s.n_tris, 7u);
  EXPECT_EQ(s.dofs_min, s.n_edges);
  EXPECT_EQ(s.dofs_max, 2 * (s.n_tris + s.n_edges));
  using Groups = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(s.groups, (Groups{{"air_1", 1}, {"pec_1", 1}}));
  EXPECT_EQ(s.quality_min, m.volume.quality.min_dihedral_deg);
}

TEST(MeshLoaded, WrongDimensionAndMissingNamesAreRefused) {
  const LoadedMesh m = load(two_regions());
  PhysicsStore store;
  // A PEC on a volume group is a volume group: it resolves. A PML naming a group
  // that then turns out to be a face group fails at the mesh step.
  LoadedMesh renamed = load(two_regions());
  renamed.groups[2].dim = 3;  // "port" claims to be a volume group
  PmlSpec layer;
  layer.direction = {0, 0, 1};
  layer.thickness = 0.1;
  layer.er_base = layer.ur_base = 1.0;
  ASSERT_TRUE(
      geometry::add_physics(store, Geometry{}, &renamed, {PhysicsKind::Pml{layer}}, std::vector<Key>{group_key("port")}).ok());
  auto r = geometry::mesh_loaded(m, setup::collect_physics(store));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, R"(group "port" is 2-D, expected 3-D)");

  renamed.groups[2].name = "gone";
  renamed.groups[2].dim = 2;
  PhysicsStore other;
  ASSERT_TRUE(
      geometry::add_physics(other, Geometry{}, &renamed, {PhysicsKind::Pec{}}, std::vector<Key>{group_key("gone")}).ok());
  r = geometry::mesh_loaded(m, setup::collect_physics(other));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, R"(no physical group "gone" in the mesh; available: a, b, port)");
}
