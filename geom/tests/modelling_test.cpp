// The modelling steps behind the Python methods: polygon sheets, directions, revolve,
// copies and intersections with their materials, names and sizes on keys, the keys
// without physics, and saving the last mesh as it was made.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/internal_error.hpp"
#include "geom/geom.hpp"
#include "geom/tests/msh_test_util.hpp"

using namespace quellon;
using tessark::PrimitiveSpec;
using tessark::Ring3;
using tessark::Sheet;

namespace {

const double kModellingNaN = std::numeric_limits<double>::quiet_NaN();
const double kModellingInf = std::numeric_limits<double>::infinity();

ObjectShape modelling_plate(Vec3 corner, Vec3 u, Vec3 v) { return {Sheet{Sheet::Plate{corner, u, v}}}; }
ObjectId box(Geometry& g) { return g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt); }

Key face_key(std::uint64_t owner, std::int64_t role, std::int64_t solid, std::int64_t other) {
  return {Key::Face{owner, role, solid, other}};
}
Key object_key(std::uint64_t id) { return {Key::Object{id}}; }

void build(Geometry& g) {
  ASSERT_TRUE(g.cache().get([] { return Result<GeometryBuild>(GeometryBuild{}); }).ok());
}

}  // namespace

TEST(PolygonSheet, ClassifiesFlatParallelogramAndOtherPolygons) {
  struct Case {
    const char* what;
    Ring3 outer;
    std::vector<Ring3> holes;
    const char* kind;  // "Polygon", "Plate", or the error kind
  };
  const Ring3 square_xz{{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}};
  const std::vector<Case> cases = {
      {"flat triangle at z 0.5", {{0, 0, 0.5}, {1, 0, 0.5}, {1, 1, 0.5}}, {}, "Polygon"},
      {"z spread 1e-13 is flat", {{1, 0, 0}, {0, 1, 1e-13}, {1, 1, 0}}, {}, "Polygon"},
      {"z spread 1e-9 is not", {{1, 0, 0}, {0, 1, 1e-9}, {1, 1, 0}}, {}, "not implemented"},
      {"square in xz", square_xz, {}, "Plate"},
      {"square in xz with a hole", square_xz, {{{0.2, 0, 0.2}, {0.4, 0, 0.2}, {0.4, 0, 0.4}}}, "not implemented"},
      {"two outer points", {{0, 0, 0}, {1, 0, 0}}, {}, "value"},
      {"a hole of two points", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {{{0.1, 0.1, 0}, {0.2, 0.1, 0}}}, "value"},
      {"a NaN corner", {{0, 0, 0}, {1, 0, 0}, {1, 0, kModellingNaN}, {0, 0, 1}}, {}, "not implemented"},
  };
  for (const Case& c : cases) {
    auto r = geometry::polygon_sheet(c.outer, c.holes);
    const std::string kind = !r ? (r.error().kind == ErrorKind::Value ? "value" : "not implemented")
                             : std::holds_alternative<Sheet::Plate>(r->value) ? "Plate"
                                                                               : "Polygon";
    EXPECT_EQ(kind, c.kind) << c.what;
  }
  // The flat case keeps (x, y) and the first point's height; holes drop their z.
  auto flat = geometry::polygon_sheet({{0, 0, 0.5}, {1, 0, 0.5}, {1, 1, 0.5}},
                                      {{{0.2, 0.1, 7}, {0.5, 0.1, 7}, {0.5, 0.3, -2}}});
  ASSERT_TRUE(flat.ok());
  const auto& poly = std::get<Sheet::Polygon>(flat->value);
  EXPECT_EQ(poly.position, (Vec3{0, 0, 0.5}));
  EXPECT_EQ(poly.holes[0][2], (tessark::Point2{0.5, 0.3}));
  auto upright = geometry::polygon_sheet(square_xz, {});
  EXPECT_EQ(std::get<Sheet::Plate>(upright->value), (Sheet::Plate{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}));
  EXPECT_EQ(geometry::polygon_sheet({{0, 0, 0}, {1, 0, 0}}, {}).error().message, geometry::kPolygonTooFew);
}

TEST(UnitVector, KeepsTheDirectionOfTinyAndHugeVectorsAndRefusesZero) {
  const std::vector<std::pair<Vec3, std::optional<Vec3>>> cases = {
      {{0, 0, 5}, Vec3{0, 0, 1}},
      {{3, 0, -4}, Vec3{0.6, 0, -0.8}},
      {{1e-170, 0, 0}, Vec3{1, 0, 0}},  // its square underflows to zero
      {{0, 1e300, 1e300}, Vec3{0, std::sqrt(0.5), std::sqrt(0.5)}},
      {{0, 0, 0}, std::nullopt},
      {{0, -0.0, 0}, std::nullopt},
      {{kModellingNaN, 0, 1}, std::nullopt},
      {{kModellingInf, 0, 0}, std::nullopt},
  };
  for (const auto& [v, want] : cases) {
    const auto got = geometry::unit_vector(v);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) continue;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR((*got)[k], (*want)[k], 1e-15);
  }
}

TEST(Revolve, ProfileBecomesRadiusAndHeightAboutTheAxis) {
  Geometry g;
  const ObjectId p = g.push_sheet(modelling_plate({1, 0, 0}, {1, 0, 0}, {0, 0, 1}), std::nullopt);
  auto id = g.revolve(p, {0, 0, 0}, {0, 0, 3}, std::numbers::pi, 0.01);
  ASSERT_TRUE(id.ok());
  const auto& rev = std::get<PrimitiveSpec::Revolve>(std::get<PrimitiveSpec>(g.object(*id).shape.value).value);
  EXPECT_EQ(rev.points, (std::vector<tessark::Point2>{{1, 0}, {2, 0}, {2, 1}, {1, 1}}));
  EXPECT_EQ(rev.edges.size(), 4u);
  EXPECT_EQ(rev.axis, (Vec3{0, 0, 1}));
  EXPECT_EQ(rev.angle_deg, 180.0);
  EXPECT_EQ(rev.segments, 24u);
  EXPECT_EQ(g.object(*id).maxh, 0.01);
  EXPECT_FALSE(g.object(p).live);

  // About a slanted axis through an offset point: r and z keep each vertex's distance
  // from the point and its height along the axis.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  Geometry h;
  const Vec3 corner{u(rng), u(rng), u(rng)}, a{u(rng), u(rng), u(rng)}, b{u(rng), u(rng), u(rng)};
  const ObjectId q = h.push_sheet(modelling_plate(corner, a, b), std::nullopt);
  const Vec3 point{u(rng), u(rng), u(rng)}, axis{u(rng), u(rng), u(rng)};
  auto slanted = h.revolve(q, point, axis, 1.0, std::nullopt);
  ASSERT_TRUE(slanted.ok());
  const auto& r2 = std::get<PrimitiveSpec::Revolve>(std::get<PrimitiveSpec>(h.object(*slanted).shape.value).value);
  const Ring3 ring{corner, tessark::vec3::add(corner, a), tessark::vec3::add(tessark::vec3::add(corner, a), b),
                   tessark::vec3::add(corner, b)};
  const double len = tessark::vec3::norm(axis);
  for (std::size_t i = 0; i < 4; ++i) {
    const Vec3 d = tessark::vec3::sub(ring[i], point);
    EXPECT_NEAR(r2.points[i][1], tessark::vec3::dot(d, axis) / len, 1e-12);
    EXPECT_NEAR(std::hypot(r2.points[i][0], r2.points[i][1]), tessark::vec3::norm(d), 1e-12);
    EXPECT_GE(r2.points[i][0], 0.0);
  }
}

TEST(Revolve, RefusalsChangeNothing) {
  Geometry g;
  const ObjectId p = g.push_sheet(modelling_plate({1, 0, 0}, {1, 0, 0}, {0, 0, 1}), std::nullopt);
  const ObjectId b = box(g);
  build(g);
  for (const Vec3& axis : {Vec3{0, 0, 0}, Vec3{kModellingNaN, 0, 1}}) {
    auto r = g.revolve(p, {0, 0, 0}, axis, 1.0, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "axis must be a nonzero vector");
  }
  EXPECT_EQ(g.revolve(b, {0, 0, 0}, {0, 0, 1}, 1.0, std::nullopt).error().message,
            "object 1 is not a sheet profile");
  EXPECT_EQ(g.objects().size(), 2u);
  EXPECT_TRUE(g.object(p).live);
  EXPECT_TRUE(g.cache().built());
  EXPECT_THROW((void)g.revolve(5, {0, 0, 0}, {0, 0, 0}, 1.0, std::nullopt), InternalError);
}

TEST(CopyAndIntersect, MaterialsFollowTheCopyAndLeaveTheTools) {
  Geometry g;
  PhysicsStore store;
  store.material_names = {"air"};
  const ObjectId a = box(g), b = box(g), c = box(g);
  const Key keys[] = {object_key(a)};
  ASSERT_TRUE(geometry::place_material(g, store, nullptr, keys, 0, 0.5).ok());
  const std::uint64_t v0 = store.physics_version;

  const ObjectId ca = geometry::copy_object(g, store, a);
  EXPECT_EQ(store.material_of.at(Target{Target::Object{ca}}), 0u);
  EXPECT_EQ(g.object(ca).material_maxh, 0.5);
  EXPECT_EQ(store.physics_version, v0 + 1);
  const ObjectId cb = geometry::copy_object(g, store, b);  // no material: no change
  EXPECT_EQ(store.physics_version, v0 + 1);
  EXPECT_FALSE(store.material_of.count(Target{Target::Object{cb}}));

  // Each tool loses its material, counted also where it had none.
  ASSERT_TRUE(geometry::intersect(g, store, b, {ca, c}).ok());
  EXPECT_EQ(store.physics_version, v0 + 3);
  EXPECT_FALSE(store.material_of.count(Target{Target::Object{ca}}));
  EXPECT_EQ(g.object(ca).material_maxh, std::nullopt);
  ASSERT_EQ(g.intersections().size(), 1u);
  EXPECT_EQ(g.intersections()[0].tools, (std::vector<ObjectId>{ca, c}));

  // A sheet as target or tool is refused before anything changes.
  const ObjectId s = g.push_sheet(modelling_plate({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), std::nullopt);
  build(g);
  EXPECT_EQ(geometry::intersect(g, store, s, {a}).error().message, fmt::format("object {} is not a solid", s));
  EXPECT_EQ(geometry::intersect(g, store, a, {b, s}).error().message, fmt::format("object {} is not a solid", s));
  EXPECT_EQ(store.physics_version, v0 + 3);
  EXPECT_EQ(g.intersections().size(), 1u);
  EXPECT_TRUE(g.cache().built());
  EXPECT_THROW((void)geometry::intersect(g, store, a, {99}), InternalError);
  EXPECT_THROW((void)geometry::copy_object(g, store, 99), InternalError);
}

TEST(KeySettings, NamesOfObjectsAndFaceSelections) {
  Geometry g;
  for (int i = 0; i < 4; ++i) box(g);
  ASSERT_TRUE(geometry::set_key_name(g, object_key(3), "via").ok());
  EXPECT_EQ(geometry::key_name(g, face_key(3, -1, -1, -1)), "via");
  EXPECT_EQ(geometry::key_name(g, face_key(3, -5, -2, -1)), "via");  // any negative role and solid
  EXPECT_EQ(geometry::key_name(g, face_key(3, 0, -1, -1)), std::nullopt);
  ASSERT_TRUE(geometry::set_key_name(g, face_key(3, 0, -1, -1), "top").ok());
  EXPECT_EQ(geometry::key_name(g, face_key(3, 0, -1, -1)), "top");
  EXPECT_EQ(geometry::key_name(g, face_key(3, 0, -1, -2)), std::nullopt);  // another selection
  // A face key with another side set is a face selection, not the object.
  EXPECT_EQ(geometry::key_name(g, face_key(3, -1, 2, 5)), std::nullopt);
  ASSERT_TRUE(geometry::set_key_name(g, face_key(3, 0, -1, -1), std::nullopt).ok());
  EXPECT_EQ(geometry::key_name(g, face_key(3, 0, -1, -1)), std::nullopt);
  ASSERT_TRUE(geometry::set_key_name(g, face_key(3, -1, -1, -1), std::nullopt).ok());
  EXPECT_EQ(geometry::key_name(g, object_key(3)), std::nullopt);
  for (const Key& k : {Key{Key::Edge{3, 1, 2}}, Key{Key::Group{"air"}}}) {
    EXPECT_EQ(geometry::key_name(g, k), std::nullopt);
    EXPECT_EQ(geometry::set_key_name(g, k, "x").error().message, geometry::kNoName);
  }
  EXPECT_THROW((void)geometry::key_name(g, object_key(4)), InternalError);
  EXPECT_THROW((void)geometry::set_key_name(g, face_key(9, -1, -1, -1), "x"), InternalError);
}

TEST(KeySettings, SizesOfObjectsAndFaceSelections) {
  Geometry g;
  for (int i = 0; i < 4; ++i) box(g);
  build(g);
  geometry::set_key_maxh(g, std::vector<Key>{face_key(3, -2, -1, -1)}, 0.1);  // a negative role sizes the object
  EXPECT_EQ(g.object(3).maxh, 0.1);
  EXPECT_TRUE(g.cache().empty());
  EXPECT_EQ(geometry::key_maxh(g, face_key(3, -1, 2, 5)), 0.1);  // only role -1 is tested
  EXPECT_EQ(geometry::key_maxh(g, face_key(3, -2, -1, -1)), std::nullopt);

  build(g);
  geometry::set_key_maxh(g, std::vector<Key>{face_key(3, 1, -1, -1)}, std::nullopt);  // cannot be cleared
  EXPECT_TRUE(g.key_sizes().empty());
  EXPECT_TRUE(g.cache().built());
  geometry::set_key_maxh(g, std::vector<Key>{Key{Key::Edge{2, 0, 1}}, Key{Key::Group{"g"}}}, 0.3);
  EXPECT_TRUE(g.cache().built());

  geometry::set_key_maxh(g, std::vector<Key>{face_key(2, 0, 2, -2), face_key(2, 1, 2, -2)}, 0.05);
  ASSERT_EQ(g.key_sizes().size(), 1u);
  EXPECT_EQ(g.key_sizes()[0].keys.size(), 2u);
  EXPECT_EQ(geometry::key_maxh(g, face_key(2, 1, 2, -2)), 0.05);
  geometry::set_key_maxh(g, std::vector<Key>{face_key(2, 1, 2, -2)}, 0.02);
  EXPECT_EQ(geometry::key_maxh(g, face_key(2, 1, 2, -2)), 0.02);  // the later entry wins
  EXPECT_EQ(geometry::key_maxh(g, face_key(2, 0, 2, -2)), 0.05);
  EXPECT_EQ(geometry::key_maxh(g, Key{Key::Edge{2, 0, 1}}), std::nullopt);

  geometry::set_key_maxh(g, std::vector<Key>{object_key(3)}, std::nullopt);
  EXPECT_EQ(geometry::key_maxh(g, object_key(3)), std::nullopt);
  // An id past the list stops the walk; what came before it stays.
  EXPECT_THROW(geometry::set_key_maxh(g, std::vector<Key>{object_key(1), object_key(9)}, 0.7), InternalError);
  EXPECT_EQ(g.object(1).maxh, 0.7);
}

TEST(KeySettings, UnassignedKeys) {
  PhysicsStore store;
  PhysicsRecord pair{{PhysicsKind::Periodic{}}, {Target{Target::Object{1}}}, {}, {}};
  pair.targets_b = {Target{face_selection({2, 0, -1, -1})}};
  store.physics.push_back(pair);
  store.physics.push_back({{PhysicsKind::Pec{}}, {Target{face_selection({4, 1, 4, -2})}}, {}, {}});
  const std::vector<Key> keys = {object_key(1),           face_key(2, 0, -1, -1), face_key(2, 0, -1, -2),
                                 Key{Key::Edge{7, 1, 2}}, face_key(4, 1, 4, -2),  face_key(4, 1, -1, -2),
                                 object_key(2)};
  auto free = geometry::unassigned_keys(store, nullptr, keys);
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(*free, (std::vector<std::size_t>{2, 3, 5, 6}));
  // A group key without a loaded mesh ends the walk.
  const std::vector<Key> with_group = {object_key(0), Key{Key::Group{"air"}}};
  auto refused = geometry::unassigned_keys(store, nullptr, with_group);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Key);
}

namespace {

// Two tets in region 5, one in region 9; a boundary triangle on surface 2.
LastMesh small_last_mesh() {
  LastMesh m;
  for (int i = 0; i < 12; ++i) m.volume.points.push_back({double(i % 3), double(i / 3 % 2), double(i / 6)});
  m.volume.point_tags.assign(12, tessark::PointTag{});
  m.volume.tets = {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}};
  m.volume.tet_regions = {5, 5, 9};
  tessark::BoundaryTri b;
  b.corners = {0, 1, 2};
  b.back = 5;
  b.surface = 2;
  m.volume.boundary = {b};
  return m;
}

}  // namespace

TEST(SaveMsh, NamesGroupsByTheirTagsAndReportsRegionlessVolumes) {
  LastMesh m = small_last_mesh();
  m.face_groups = {{4, {2}}, {6, {2}}};
  m.volume_groups = {{1, {5}}, {2, {9}}, {3, {}}};
  m.void_regions = {9};
  PhysicsTags names;
  names.tag_names = {{1, "air_1"}, {3, "metal_1"}, {4, "port_1"}};
  msh::testing::TempFile f;
  auto unclaimed = geometry::save_msh(m, names, f.path());
  ASSERT_TRUE(unclaimed.ok()) << unclaimed.error().message;
  // Group 2 holds only the void region 9, which is left out; group 3 has no region.
  EXPECT_EQ(*unclaimed, (std::vector<std::string>{"metal_1"}));
  const std::string text = msh::testing::read_file(f.path());
  EXPECT_NE(text.find("\"air_1\""), std::string::npos);
  EXPECT_NE(text.find("\"port_1\""), std::string::npos);
  EXPECT_NE(text.find("\"group_6\""), std::string::npos);  // no name for tag 6
  EXPECT_EQ(text.find("group_2"), std::string::npos);      // nothing of it is written
}

TEST(SaveMsh, ImplicitConductorsAreTheUnclaimedOuterSurfaces) {
  // Region 5 and the void 9; per surface (front, back, face tag): 2 outside,
  // 3 inside region 5 (5 | 5), 4 between region 5 and the void, 6 outside with a face
  // tag of the file, 7 outside and in face group 4, 8 between the void and the outside
  // (not written).
  LastMesh m = small_last_mesh();
  m.volume.boundary.clear();
  const std::array<std::array<std::uint32_t, 4>, 6> sides = {
      {{2, 0, 5, 0}, {3, 5, 5, 0}, {4, 9, 5, 0}, {6, 5, 0, 3}, {7, 0, 5, 0}, {8, 9, 0, 0}}};
  for (const auto& [surface, front, back, face_tag] : sides) {
    tessark::BoundaryTri t;
    t.corners = {0, 1, 2};
    t.surface = surface;
    t.front = front;
    t.back = back;
    t.face_tag = face_tag;
    m.volume.boundary.push_back(t);
    m.volume.boundary.push_back(t);  // a second triangle of the same surface
  }
  m.face_groups = {{4, {7}}};
  m.void_regions = {9};
  // Tag 4 claims its faces when it is a face model or a conductor; a far-field surface
  // or a periodic side does not.
  EXPECT_EQ(geometry::implicit_conductor_surfaces(m, {4}), (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(geometry::implicit_conductor_surfaces(m, {}), (std::vector<std::uint32_t>{2, 4, 7}));
  // Without the void, 4 lies inside and 8 outside region 9.
  m.void_regions = {};
  EXPECT_EQ(geometry::implicit_conductor_surfaces(m, {4}), (std::vector<std::uint32_t>{2, 8}));
  // An inner triangle makes its surface no wall, whatever its other triangles.
  m.volume.boundary[1].front = 5;
  EXPECT_EQ(geometry::implicit_conductor_surfaces(m, {4}), (std::vector<std::uint32_t>{8}));
}

TEST(SaveMsh, GroupsNameTheUsersObjectsAndTheWalls) {
  LastMesh m = small_last_mesh();
  m.face_groups = {{4, {2}}};
  m.volume_groups = {{1, {5}}, {2, {9}}};
  m.user_names = {{1, {"sub\"strate", "lid\nx"}}, {4, {}}};
  PhysicsTags setup;
  setup.tag_names = {{1, "dielectric_1"}, {2, "air_1"}, {4, "farfieldsurface_1"}};
  msh::testing::TempFile f;
  ASSERT_TRUE(geometry::save_msh(m, setup, f.path()).ok());
  const std::string text = msh::testing::read_file(f.path());
  // Each group under its tag. The quote and the line break a name cannot carry become an
  // apostrophe and a blank.
  EXPECT_NE(text.find("3 1 \"dielectric_1 (sub'strate, lid x)\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("3 2 \"air_1\"\n"), std::string::npos);
  EXPECT_NE(text.find("2 4 \"farfieldsurface_1\"\n"), std::string::npos);
  // Surface 2 lies outside and a far-field surface does not claim it: it is also a wall,
  // numbered after the tags.
  EXPECT_NE(text.find("2 5 \"implicit_pec\"\n"), std::string::npos);
  setup.face_claims = {4};
  ASSERT_TRUE(geometry::save_msh(m, setup, f.path()).ok());
  EXPECT_EQ(msh::testing::read_file(f.path()).find("implicit_pec"), std::string::npos);
}

// Nothing but voids, or nothing at all: no file is made.
TEST(SaveMsh, AMeshOfVoidsAloneIsRefused) {
  LastMesh voids = small_last_mesh();
  voids.void_regions = {5, 9};
  LastMesh empty;
  for (const LastMesh* m : {&voids, &empty}) {
    msh::testing::TempFile f;
    std::filesystem::remove(f.path());
    auto r = geometry::save_msh(*m, {}, f.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Runtime);
    EXPECT_EQ(r.error().message, "save_mesh: the mesh has no tetrahedra outside its voids");
    EXPECT_FALSE(std::filesystem::exists(f.path()));
  }
}

TEST(SaveMsh, FileFailuresCarryThePath) {
  const std::string path = "/nonexistent/dir/out.msh";
  auto r = geometry::save_msh(small_last_mesh(), {}, path);
  ASSERT_FALSE(r.ok());
  // The system's errors, as the readers give them.
  EXPECT_EQ(r.error().kind, ErrorKind::Os);
  EXPECT_EQ(r.error().os_errno, ENOENT);
  EXPECT_EQ(r.error().message, path + ": No such file or directory (os error 2)");
  auto full = geometry::save_msh(small_last_mesh(), {}, "/dev/full");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, ErrorKind::Os);
  EXPECT_EQ(full.error().os_errno, ENOSPC);
  EXPECT_EQ(full.error().message, "/dev/full: No space left on device (os error 28)");
  // A name the file cannot carry is the writer's ValueError, without the path.
  LastMesh m = small_last_mesh();
  m.volume_groups = {{1, {5}}};
  msh::testing::TempFile f;
  PhysicsTags quote;
  quote.tag_names = {{1, "a\"b"}};
  auto quoted = geometry::save_msh(m, quote, f.path());
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().kind, ErrorKind::Value);
}
