// Mesh solids and imported files as primitives: orientation by signed volume, the
// closedness proof with its messages, y-up files and inside-out surfaces.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "geometry-kernel/geom/prim/signed_volume.hpp"
#include "geometry-kernel/model/mesh_solid.hpp"
#include "geometry-kernel/model/primitive.hpp"
#include "geometry-kernel/tests/import_test_support.hpp"

using namespace tessark;
using tessark::testing::ascii_stl;
using tessark::testing::binary_stl;
using tessark::testing::reversed_triangles;
using tessark::testing::ScratchDir;
using tessark::testing::unit_cube;

namespace {

// Folds success and refusal into one string, so a spec that builds by mistake shows up as "ok"
// against the expected message.
std::string outcome(const PrimitiveResult& r) { return r.ok() ? std::string("ok") : r.error(); }

PrimitiveResult import_file(const std::string& path, bool z_up = true, double crease = 40.0) {
  return build_primitive(PrimitiveSpec{PrimitiveSpec::Import{path, crease, z_up}}, std::nullopt);
}

TEST(MeshSolid, OrientsBySignedVolume) {
  const std::vector<Vec3> points{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Only {1, 2, 3} misses the origin, so it alone contributes to the signed volume: det(e1, e2,
  // e3) / 6 = 1/6. The other three faces contribute zero.
  const std::vector<std::array<std::uint32_t, 3>> outward{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  std::vector<std::array<std::uint32_t, 3>> inward;
  // Swapping the last two corners reverses each winding and negates the signed volume to -1/6.
  for (auto t : outward) inward.push_back({t[0], t[2], t[1]});
  // Both windings must come out at +1/6, so the builder has to turn the second set. Four carriers
  // remain because no two faces of a tetrahedron share a plane.
  for (const auto& triangles : {outward, inward}) {
    auto r = build_primitive(PrimitiveSpec{PrimitiveSpec::MeshSolid{points, triangles}}, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NEAR(prim::signed_volume(r.value().triangles), 1.0 / 6.0, 1e-15);
    EXPECT_EQ(r.value().carriers.size(), 4u);
  }
  // Each case trips a different check. The repeated triangle has valid indices but touches the
  // origin, so its volume sum is 0. With 4 points the valid indices are 0 to 3, which makes 4 the
  // first bad one.
  const std::pair<PrimitiveSpec::MeshSolid, std::string> refused[] = {
      {{points, {}}, "mesh_solid needs at least one triangle"},
      {{points, {{0, 1, 2}, {0, 1, 2}}}, "degenerate mesh_solid (zero volume)"},
      {{points, {{0, 1, 4}}}, "mesh_solid triangle index 4 is out of range for 4 points"},
  };
  for (const auto& [mesh, want] : refused)
    EXPECT_EQ(outcome(build_primitive(PrimitiveSpec{mesh}, std::nullopt)), want);
}

TEST(Import, ClosedCubePassesAndBrokenOnesAreNamed) {
  ScratchDir dir;
  const std::vector<Tri> cube = unit_cube();
  auto ok = import_file(dir.write("cube.stl", binary_stl(cube)));
  ASSERT_TRUE(ok.ok()) << ok.error();
  // Six carriers means that coplanar triangles of a cube side were gathered into one face.
  EXPECT_EQ(ok.value().carriers.size(), 6u);

  std::vector<Tri> holed = cube;
  // Dropping one triangle leaves each of its three edges with a single neighbour.
  holed.pop_back();
  const std::string holed_path = dir.write("holed.stl", ascii_stl(holed));
  // Which edge is named is checked against brute force below.
  const std::string msg = outcome(import_file(holed_path));
  EXPECT_TRUE(msg.starts_with(holed_path + ": surface not closed: edge (")) << msg;
  // Both signs are accepted because the winding depends on whether the remaining facet runs the
  // edge from the lower to the higher id.
  EXPECT_TRUE(msg.ends_with("has 1 incident facets (net winding 1), expected 2 with opposite orientation") ||
              msg.ends_with("has 1 incident facets (net winding -1), expected 2 with opposite orientation"))
      << msg;

  const Tri t{{Vec3{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  // The second facet is the first one reversed, so every edge has two uses with net winding 0.
  // Edge counting alone would accept this pair; the duplicate check must ignore winding to catch
  // it.
  const std::string dup = dir.write("dup.stl", ascii_stl({t, Tri{{t.v[0], t.v[2], t.v[1]}}}));
  EXPECT_EQ(outcome(import_file(dup)), dup + ": surface not closed: facet 1 duplicates facet 0");

  // rfind with position 0 tests for a prefix, leaving the system's own error text open.
  EXPECT_EQ(outcome(import_file(dir.path + "/none.obj")).rfind(dir.path + "/none.obj: io error: ", 0), 0u);
  const std::string empty_obj = dir.write("e.obj", "v 0 0 0\n");
  EXPECT_EQ(outcome(import_file(empty_obj)), empty_obj + ": parse error: no faces found");
  // A binary STL without triangles passes every check.
  auto none = import_file(dir.write("zero.stl", binary_stl({})));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().triangles.empty());
}

TEST(Import, SmallestFailingEdgeIsReported) {
  // Cube minus its last triangle: the three open edges, by welded ids, brute force.
  std::vector<Tri> holed = unit_cube();
  holed.pop_back();
  // Called directly, the check returns its message without the file path in front.
  const std::optional<std::string> e = closedness_error(holed);
  ASSERT_TRUE(e.has_value());
  // Corners get ids in order of first appearance. try_emplace leaves a known corner's id alone, so
  // the numbering has no gaps.
  std::map<Vec3, int> ids;
  for (const Tri& t : holed)
    for (const Vec3& p : t.v) ids.try_emplace(p, static_cast<int>(ids.size()));
  std::map<std::pair<int, int>, int> uses;
  for (const Tri& t : holed)
    for (int i = 0; i < 3; ++i) {
      const int a = ids[t.v[i]], b = ids[t.v[(i + 1) % 3]];
      // An edge run from low to high id adds 1 and the opposite run subtracts 1. A properly shared
      // edge therefore cancels to 0, while an open one stays at 1 or -1.
      uses[{std::min(a, b), std::max(a, b)}] += a < b ? 1 : -1;
    }
  // The map iterates in ascending (low id, high id) order, so the first nonzero entry is the
  // smallest failing edge.
  for (const auto& [edge, winding] : uses)
    if (winding != 0) {
      EXPECT_EQ(*e, fmt::format("edge ({}, {}) has 1 incident facets (net winding {}), expected 2 with opposite "
                                "orientation",
                                edge.first, edge.second, winding));
      break;
    }
  // 0.0 and -0.0 compare equal, so the first two corners weld to one id and the facet collapses.
  EXPECT_EQ(closedness_error(std::vector<Tri>{Tri{{Vec3{0, 0, 0}, {-0.0, 0, 0}, {1, 1, 1}}}}),
            "facet 0 has repeated vertices after welding");
}

TEST(Import, NegativeZeroWeldsAndYUpTurns) {
  ScratchDir dir;
  // A tetrahedron whose corner (0, 1, 2) is written once as (-0.0, 1, 2).
  const Vec3 a{0, 1, 2}, b{1, 1, 2}, c{0, 2, 2}, d{0, 1, 3}, a_neg{-0.0, 1, 2};
  // Only the second triangle uses a_neg. If it did not weld with a, the edges meeting there would
  // stay open and the import would be refused.
  const std::vector<Tri> tet{Tri{{a, c, b}}, Tri{{a_neg, b, d}}, Tri{{a, d, c}}, Tri{{b, c, d}}};
  const std::string path = dir.write("tet.obj", [&] {
    std::string text;
    // Every triangle writes its own three vertices, so the file shares none and closedness rests
    // entirely on welding.
    for (const Tri& t : tet)
      for (const Vec3& p : t.v) text += fmt::format("v {} {} {}\n", p[0], p[1], p[2]);
    // OBJ indices start at 1: triangle 3 refers to vertices 10, 11 and 12.
    for (int i = 0; i < 4; ++i) text += fmt::format("f {} {} {}\n", 3 * i + 1, 3 * i + 2, 3 * i + 3);
    return text;
  }());
  auto z_up = import_file(path);
  ASSERT_TRUE(z_up.ok()) << z_up.error();
  auto y_up = import_file(path, false);
  ASSERT_TRUE(y_up.ok()) << y_up.error();
  // (x, y, z) becomes (x, −z, y).
  for (std::size_t i = 0; i < z_up.value().triangles.size(); ++i)
    for (int k = 0; k < 3; ++k) {
      const Vec3& p = z_up.value().triangles[i].v[k];
      EXPECT_EQ(y_up.value().triangles[i].v[k], (Vec3{p[0], -p[2], p[1]}));
    }
  EXPECT_NEAR(prim::signed_volume(y_up.value().triangles), 1.0 / 6.0, 1e-12);
  // The placement must carry the same turn as the triangles: file y goes to z, and file z goes to
  // -y.
  const Transform& turn = y_up.value().placement;
  EXPECT_EQ(turn.apply_point({0, 1, 0}), (Vec3{0, 0, 1}));
  EXPECT_EQ(turn.apply_point({0, 0, 1}), (Vec3{0, -1, 0}));
  // The same corners differing in their last bit do not weld.
  std::vector<Tri> nudged = tet;
  // This is the smallest positive double. Welding has no tolerance, so even this difference opens
  // the surface.
  nudged[1].v[0] = {std::nextafter(0.0, 1.0), 1, 2};
  EXPECT_NE(outcome(import_file(dir.write("nudged.stl", ascii_stl(nudged)))).find("surface not closed: edge ("),
            std::string::npos);
}

TEST(Import, InsideOutSurfaceIsTurnedOut) {
  ScratchDir dir;
  // The y-up pass checks that turning the file and reversing its winding work together.
  for (bool z_up : {true, false}) {
    auto r = import_file(dir.write("inside_out.stl", binary_stl(reversed_triangles(unit_cube()))), z_up);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_DOUBLE_EQ(prim::signed_volume(r.value().triangles), 1.0);
    EXPECT_EQ(r.value().carriers.size(), 6u);
    for (const Carrier& c : r.value().carriers) {
      // Plane normals point out of the cube: away from its centre.
      const auto& plane = std::get<Carrier::Plane>(c.value);
      // The turn (x, -z, y) moves the cube's centre from (0.5, 0.5, 0.5) to (0.5, -0.5, 0.5).
      const Vec3 centre = z_up ? Vec3{0.5, 0.5, 0.5} : Vec3{0.5, -0.5, 0.5};
      // The dot product is the same for whichever point of the plane serves as origin, so its sign
      // depends only on the normal's direction.
      EXPECT_GT(vec3::dot(plane.normal, vec3::sub(plane.origin, centre)), 0.0);
    }
  }
}

}  // namespace
