/*
 * Tests how a recorded geometry (boxes, sheets, STEP solids, moves, booleans, edge cuts, sizes)
 * turns into a kernel model. A typical test queues edits on a Geometry, asks for the build through
 * build_ok or build_error_text, then checks closed-form volumes, areas, names and sizes against
 * the result. Edits are mostly recorded without complaint, and bad input shows up as an error at
 * build time, which the geometry's cache keeps until the next edit. Object ids, positions in the
 * model's object list and region numbers are three separate numberings, joined by the build's
 * slots. The closing tests go on to automatic sizing and to the wording of mesher errors.
 */
#include "geom/kernel_build.hpp"
#include "geom/auto_refine.hpp"
#include "geom/mesh_objects.hpp"

#include "common/tests/support/source_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <numbers>
#include <string>

using namespace quellon;
using tessark::PrimitiveSpec;
using tessark::Sheet;
using tessark::TransformOp;

namespace {

ObjectShape build_test_plate(Vec3 corner, Vec3 u, Vec3 v) { return {Sheet{Sheet::Plate{corner, u, v}}}; }
// The 24 is the number of sides of the faceted circle; the expected volume in
// DiscExtrusionAfterAnEvenStretch is that of a 24-gon, so the two must change together.
ObjectShape build_test_disc(double r, Vec3 centre, Vec3 axis) {
  return {Sheet{Sheet::Disc{r, centre, axis, 24}}};
}

// Returns an empty string if the build unexpectedly succeeds, so the caller's comparison fails too
// and error() is not read on a success.
std::string build_error_text(Geometry& g) {
  auto built = built_model(g);
  EXPECT_FALSE(built.ok());
  return built.ok() ? std::string() : built.error().message;
}

// Returns a reference into the build held for the geometry, so finish with it before editing that
// geometry. After a failed build the test is marked as failed and carries on with an empty build,
// whose model the caller may not be able to use.
const GeometryBuild& build_ok(Geometry& g) {
  auto built = built_model(g);
  if (!built.ok()) ADD_FAILURE() << built.error().message;
  // Static because the function returns a reference, which must still be valid after the call when
  // the build has failed.
  static const GeometryBuild empty;
  return built.ok() ? **built : empty;
}

// (1/6) Σ p0 · (p1 × p2) over the solid's triangles.
double build_test_volume(const tessark::FacetedSolid& s) {
  // Each term is six times the signed volume of a tetrahedron from the origin to one triangle. The
  // sum is right for a closed surface wherever it lies, but needs outward winding: a face wound
  // inward is subtracted instead of added, so these volume checks also catch flipped faces.
  double v = 0.0;
  for (const tessark::Tri& t : s.triangles) v += tessark::vec3::dot(t.v[0], tessark::vec3::cross(t.v[1], t.v[2]));
  return v / 6.0;
}

// The records of object `body`'s solid faces, by role index: total area per role.
std::map<std::uint32_t, double> role_areas(const GeometryBuild& b, ObjectId body) {
  // The filter takes an object id, not a position in the model's object list, which is what
  // slots[id].body gives. One role can have several records, from a split face or several pieces,
  // hence the sum. A role with no record left has no entry, so a test can tell a vanished face by
  // its missing key.
  std::map<std::uint32_t, double> out;
  for (const FaceRecord& r : b.faces)
    if (r.kind == FaceKey::kSolidFace && r.body == body) out[r.index] += r.area;
  return out;
}

std::string step_sample(const char* name) {
  return quellon::test_support::source_dir() + "/geometry-kernel/tests/step_files/" + name;
}

}  // namespace

TEST(KernelBuild, EmptyGeometryBuildsAnEmptyModel) {
  Geometry g;
  const GeometryBuild& b = build_ok(g);
  // An empty geometry is a success and not an error: the model itself exists and its lists are
  // empty.
  EXPECT_TRUE(b.faces.empty());
  EXPECT_TRUE(b.slots.empty());
  EXPECT_TRUE(b.model->objects.empty());
}

TEST(KernelBuild, LoneBoxHasSixRoleFacesOfItsOwn) {
  Geometry g;
  // Three different side lengths give each axis its own face area (2, 3 and 6), so a mix-up of
  // axes in the role numbering would show.
  g.push_box({1, 2, 3}, {0, 0, 0}, std::nullopt);
  const GeometryBuild& b = build_ok(g);
  ASSERT_EQ(b.slots.size(), 1u);
  EXPECT_EQ(b.slots[0].present, 1u);
  // Regions of solid material count from 1 here; 0 is what a hole gets, as the void cut test
  // shows.
  EXPECT_EQ(b.slots[0].solid, 1u);
  // -z, +z: 1 x 2; -y, +y: 1 x 3; -x, +x: 2 x 3.
  const std::map<std::uint32_t, double> want{{0, 2}, {1, 2}, {2, 3}, {3, 3}, {4, 6}, {5, 6}};
  const auto areas = role_areas(b, 0);
  ASSERT_EQ(areas.size(), want.size());
  for (const auto& [role, area] : want) EXPECT_NEAR(areas.at(role), area, 1e-12) << role;
  EXPECT_EQ(b.model->face_names[0].roles, (std::vector<std::string>{"-z", "+z", "-y", "+y", "-x", "+x"}));
}

// Where two solids overlap, the one built later keeps the overlap: its face inside
// the other stays whole, the other's face inside it is gone.
TEST(KernelBuild, TheLaterSolidWinsTheOverlap) {
  // The boxes span x from 0 to 2 and from 1 to 3. The first pass keeps the order of creation, so
  // box 1 wins; the second brings box 0 to the front, so the result must swap.
  for (bool front : {false, true}) {
    Geometry g;
    g.push_box({2, 2, 2}, {0, 0, 0}, std::nullopt);
    g.push_box({2, 2, 2}, {1, 0, 0}, std::nullopt);
    if (front) g.bring_to_front({0});
    const GeometryBuild& b = build_ok(g);
    const ObjectId winner = front ? 0 : 1;
    const ObjectId loser = 1 - winner;
    // The winner's face inside the other box: box 1's -x (role 4) at x = 1, box 0's +x
    // (role 5) at x = 2.
    const std::uint32_t inner = winner == 1 ? 4 : 5;
    // The winner's inner face is a full 2 x 2 square, so an area of 4 means the other box has not
    // cut into it.
    EXPECT_NEAR(role_areas(b, winner).at(inner), 4.0, 1e-12) << front;
    const auto lost = role_areas(b, loser);
    // The loser's face that lay inside the winner must have no record at all: box 0's +x when box
    // 1 wins, box 1's -x when box 0 wins.
    EXPECT_FALSE(lost.contains(winner == 1 ? 5 : 4)) << front;
    // Priority shows as position in the model: the winner comes after the loser, whatever their
    // object ids.
    EXPECT_GT(b.slots[winner].body, b.slots[loser].body) << front;
  }
}

TEST(KernelBuild, IntersectionKeepsTheCommonPart) {
  Geometry g;
  const ObjectId a = g.push_box({2, 2, 2}, {0, 0, 0}, std::nullopt);
  const ObjectId t = g.push_box({2, 2, 2}, {1, 1, 1}, std::nullopt);
  const ObjectId gone = g.push_box({1, 1, 1}, {5, 5, 5}, std::nullopt);
  // A removed object stays listed among the tools below and must be passed over. Were it still
  // intersected, nothing would be left, since it lies well away from both other boxes.
  g.remove(gone);
  g.add_intersection(a, {t, gone});
  const GeometryBuild& b = build_ok(g);
  // The cubes cover 0 to 2 and 1 to 3 on each axis, so they share the unit cube from 1 to 2.
  EXPECT_NEAR(build_test_volume(b.model->objects[b.slots[a].body]), 1.0, 1e-12);
  EXPECT_TRUE(b.model->objects[b.slots[t].body].triangles.empty());  // the tool is used up
  // A used-up tool still counts as present and keeps its place in the object list, with no
  // triangles; present does not mean that it has any volume.
  EXPECT_EQ(b.slots[t].present, 1u);
}

TEST(KernelBuild, BuildErrors) {
  struct Case {
    const char* what;
    // The recipes return void because ASSERT_TRUE leaves the function with a plain return. Where a
    // recipe asserts that extrude succeeds, it shows that the call accepts the vector and the
    // refusal comes from the build.
    std::function<void(Geometry&)> make;
    std::string message;
  };
  const Case cases[] = {
      {"own tool",
       [](Geometry& g) {
         g.push_box({1, 1, 1}, {}, std::nullopt);
         g.add_intersection(0, {0});
       },
       "a solid cannot be its own tool"},
      {"removed target",
       [](Geometry& g) {
         g.push_box({1, 1, 1}, {}, std::nullopt);
         g.push_box({1, 1, 1}, {}, std::nullopt);
         g.remove(0);
         g.add_intersection(0, {1});
       },
       "intersect: object 0 is not a solid"},
      {"edge cut on a removed box",
       [](Geometry& g) {
         g.push_box({1, 1, 1}, {}, std::nullopt);
         g.remove(0);
         g.add_edge_cut({false, 0.1, {EdgePick{}}, 0, false});
       },
       "edge cut on object 0, which is not a solid"},
      {"disc stretched unevenly",
       [](Geometry& g) {
         g.push_sheet(build_test_disc(1, {0, 0, 0}, {0, 0, 1}), std::nullopt);
         g.push_transform(0, {TransformOp::Stretch{{2, 2, 1}, {0, 0, 0}}});
         ASSERT_TRUE(g.extrude(0, {0, 0, 1}).ok());
       },
       "a disc stretched unevenly is an ellipse; it does not extrude"},
      {"disc swept sideways",
       [](Geometry& g) {
         g.push_sheet(build_test_disc(1, {0, 0, 0}, {0, 0, 1}), std::nullopt);
         ASSERT_TRUE(g.extrude(0, {1, 0, 1}).ok());
       },
       "a disc extrudes along its axis only (an oblique sweep is an elliptic cylinder)"},
      {"vector in the plate's plane",
       [](Geometry& g) {
         g.push_sheet(build_test_plate({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), std::nullopt);
         ASSERT_TRUE(g.extrude(0, {1, 1, 0}).ok());
       },
       "an extrusion vector must leave the sheet's plane"},
      {"zero vector",
       [](Geometry& g) {
         g.push_sheet(build_test_plate({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), std::nullopt);
         g.push_transform(0, {TransformOp::Translate{{0, 0, 1}}});
         ASSERT_TRUE(g.extrude(0, {0, 0, 0}).ok());
       },
       "an extrusion needs a nonzero vector"},
      {"STEP solid past the file",
       [](Geometry& g) {
         // Solids are counted from 0 and this file holds three, so 3 is the first index past the
         // end.
         g.push_solid({ObjectShape::StepSolid{step_sample("rotated.step"), 3}}, std::nullopt);
       },
       step_sample("rotated.step") + ": no solid 3"},
      {"one STEP solid removed",
       [](Geometry& g) {
         for (std::uint64_t i = 0; i < 3; ++i)
           g.push_solid({ObjectShape::StepSolid{step_sample("rotated.step"), i}}, std::nullopt);
         // Leaves solids 0 and 2 of the same file in place, a partial set, which the build
         // refuses. Removing the whole set is allowed, see StepSolidsAllRemovedAreNotRead.
         g.remove(1);
       },
       step_sample("rotated.step") + ": a STEP file's solids go together, remove all or none"},
  };
  for (const Case& c : cases) {
    Geometry g;
    c.make(g);
    EXPECT_EQ(build_error_text(g), c.message) << c.what;
    // Asks a second time without an edit, so the kind is read from the kept failure.
    EXPECT_EQ(built_model(g).error().kind, ErrorKind::Runtime) << c.what;
    // The failure is kept, not retried, until an edit.
    EXPECT_TRUE(g.cache().failed()) << c.what;
  }
}

// An edge cut that asks for what its solid cannot give is the caller's value error,
// kept as such by the cache; a cut on no solid stays a failed build.
TEST(KernelBuild, EdgeCutRefusalsAreValueErrors) {
  struct Case {
    double size;
    bool fillet;
    ErrorKind kind;
    std::string message;
  };
  // The default pick takes in several edges, as the second message shows. On the unit cube, 0.7
  // fits within a face on its own, but the cuts from the opposite -y and +y edges together need
  // 1.4 of the 1 available, so both edges are named. A size of 2 is wider than the face by itself,
  // so no second edge is named.
  const Case cases[] = {
      {-1.0, false, ErrorKind::Value, "chamfer size -1 must be positive"},
      {0.7, false, ErrorKind::Value,
       "chamfer: the edge between faces [(0, 0), (0, 2)] (solid, role): the cut is wider than face (0, 0) allows: it "
       "reaches 0.7 into it and meets the cut of the edge between faces [(0, 0), (0, 3)] (solid, role)"},
      {2.0, false, ErrorKind::Value,
       "chamfer: the edge between faces [(0, 0), (0, 2)] (solid, role): the cut is wider than face (0, 0) allows: it "
       "reaches 2 into it"},
  };
  for (const Case& c : cases) {
    Geometry g;
    g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt);
    g.add_edge_cut({c.fillet, c.size, {EdgePick{}}, 0, false});
    // The second round gets the failure from the cache, which must give back the same kind and
    // text and not turn a value error into a general build failure.
    for (int again = 0; again < 2; ++again) {
      auto built = built_model(g);
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().kind, c.kind);
      EXPECT_EQ(built.error().message, c.message);
    }
  }
}

TEST(KernelBuild, StepSolidsAllRemovedAreNotRead) {
  // Works on a copy because the test deletes the file later, which must not happen to the shared
  // sample.
  const std::filesystem::path copy = std::filesystem::temp_directory_path() / "kernel_build_three.step";
  std::filesystem::copy_file(step_sample("rotated.step"), copy, std::filesystem::copy_options::overwrite_existing);
  Geometry g;
  for (std::uint64_t i = 0; i < 3; ++i) g.push_solid({ObjectShape::StepSolid{copy.string(), i}}, 0.5);
  {
    const GeometryBuild& b = build_ok(g);
    EXPECT_EQ(b.model->objects.size(), 3u);
    EXPECT_EQ(b.slots[2].solid, 3u);
    EXPECT_EQ(b.model->size_rules.size(), 3u);  // one per sized solid
  }
  for (ObjectId id = 0; id < 3; ++id) g.remove(id);
  // With the file gone, the next build can succeed only if it does not open it, which is the point
  // of the test.
  std::filesystem::remove(copy);
  const GeometryBuild& b = build_ok(g);
  EXPECT_TRUE(b.model->objects.empty());
}

TEST(KernelBuild, DiscExtrusionAfterAnEvenStretch) {
  Geometry g;
  g.push_sheet(build_test_disc(1, {0, 0, 0}, {0, 0, 1}), std::nullopt);
  // An even stretch keeps the disc a circle, so it may still be extruded, now with radius 2. The
  // uneven stretch in BuildErrors is refused.
  g.push_transform(0, {TransformOp::Stretch{{2, 2, 2}, {0, 0, 0}}});
  // A quarter turn about x takes the disc's axis from +z to -y, which is why the extrusion below
  // runs along -y. Any sideways part in that vector would be refused.
  g.push_transform(0, {TransformOp::Rotate{std::numbers::pi / 2, {1, 0, 0}, {0, 0, 0}}});
  ASSERT_TRUE(g.extrude(0, {0, -3, 0}).ok());  // along the turned axis
  const GeometryBuild& b = build_ok(g);
  ASSERT_EQ(b.slots[0].present, 1u);
  const tessark::FacetedSolid& s = b.model->objects[b.slots[0].body];
  ASSERT_EQ(s.carriers.size(), 3u);
  // The curved side comes after the two flat ends. It must be kept as a true cylinder carrier of
  // radius 2 although its triangles are flat.
  const auto* side = std::get_if<tessark::Carrier::Cylinder>(&s.carriers[2].value);
  ASSERT_NE(side, nullptr);
  EXPECT_DOUBLE_EQ(side->radius, 2.0);
  EXPECT_NEAR(std::abs(side->axis[1]), 1.0, 1e-12);
  // A 24-gon of circumradius 2 swept by 3.
  EXPECT_NEAR(build_test_volume(s), 3.0 * 12.0 * 4.0 * std::sin(2 * std::numbers::pi / 24), 1e-9);
}

// A turned plate is no prism: it sweeps as an Extrusion, and later moves act on the
// solid. Its faces: bottom, top, then four sides.
TEST(KernelBuild, TurnedPlateSweepsAndMovesAfterwards) {
  Geometry g;
  g.push_sheet(build_test_plate({0, 0, 0}, {1, 0, 0}, {0, 2, 0}), std::nullopt);
  g.push_transform(0, {TransformOp::Rotate{std::numbers::pi / 2, {0, 1, 0}, {0, 0, 0}}});
  ASSERT_TRUE(g.extrude(0, {0.5, 0, 0}).ok());  // the plate now faces x
  // Recorded after the extrusion, so it has to move the finished solid and not just the sheet; the
  // smallest x of 10 checks this.
  g.push_transform(0, {TransformOp::Translate{{10, 0, 0}}});
  const GeometryBuild& b = build_ok(g);
  const tessark::FacetedSolid& s = b.model->objects[b.slots[0].body];
  EXPECT_EQ(s.carriers.size(), 6u);
  // The 1 x 2 plate swept by 0.5 gives a volume of 1.
  EXPECT_NEAR(build_test_volume(s), 1.0, 1e-12);
  double xmin = 1e300;
  for (const tessark::Tri& t : s.triangles)
    for (const Vec3& p : t.v) xmin = std::min(xmin, p[0]);
  EXPECT_NEAR(xmin, 10.0, 1e-12);
  // Six faces, each one record; the bottom carries the sheet as well.
  const auto areas = role_areas(b, 0);
  EXPECT_EQ(areas.size(), 6u);
  // The bottom face and the sheet lie in the same place. An area of 2 and not 4 shows that this
  // place is recorded once.
  EXPECT_NEAR(areas.at(0), 2.0, 1e-12);
}

TEST(KernelBuild, FuseGroupSharesOneRegion) {
  Geometry g;
  g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt);
  g.push_box({1, 1, 1}, {1, 0, 0}, std::nullopt);
  const ObjectId gone = g.push_box({1, 1, 1}, {3, 0, 0}, std::nullopt);
  // A removed member of a fuse group is ignored and does not make the build fail.
  g.remove(gone);
  g.add_fuse_group({0, 1, gone});
  const GeometryBuild& b = build_ok(g);
  EXPECT_EQ(b.slots[0].solid, b.slots[1].solid);
  // Fusing shares the region number, but the two boxes remain separate objects in the model.
  EXPECT_NE(b.slots[0].body, b.slots[1].body);
  // One region: the wall between the two boxes is no face of the model, the ten outer
  // unit squares are.
  double area = 0.0;
  for (const FaceRecord& r : b.faces) {
    // The two sides of a face are regions, with 0 for the outside. An outer face adds up to the
    // group's region number, while a wall inside the group would have that region on both sides
    // and give twice as much.
    EXPECT_EQ(r.solid_a + r.solid_b, b.slots[0].solid);
    area += r.area;
  }
  // Two unit cubes have 12 unit faces, less the two that touch.
  EXPECT_NEAR(area, 10.0, 1e-12);
}

TEST(KernelBuild, ChamferNamesTheFacesItMakes) {
  Geometry g;
  g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt);
  EdgeCut cut;
  cut.size = 0.1;
  cut.picks = {EdgePick{EdgePick::Roles{1, 3}}};  // +z meets +y
  g.add_edge_cut(cut);
  const GeometryBuild& b = build_ok(g);
  const tessark::FacetedSolid& s = b.model->objects[b.slots[0].body];
  // The cut takes off a prism with a right triangle of legs 0.1 as its section and length 1, so
  // 0.1 · 0.1 / 2 = 0.005.
  EXPECT_NEAR(build_test_volume(s), 1.0 - 0.005, 1e-12);
  const auto& names = b.model->face_names[b.slots[0].body].roles;
  ASSERT_GE(names.size(), 7u);
  // New names go after the box's six own roles, so role numbers 0 to 5 keep their meaning after a
  // cut.
  EXPECT_EQ(names[6], "chamfer0");
}

TEST(KernelBuild, SizesAreScaled) {
  Geometry g(1e-3);
  // The factor of 0.5 must reach every kind of size set here: the global maximum, the object's,
  // the face's and the points'. Halving is exact in binary floating point, so the checks can use
  // plain equality.
  ASSERT_TRUE(g.set_size_scale(0.5).ok());
  g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt);
  g.push_box({1, 1, 1}, {2, 0, 0}, 4e-3);
  FaceKey top;
  top.owner = 0;
  top.index = 1;  // +z
  top.body = 0;
  g.add_key_size({{top}, 2e-3});
  g.add_size_points({{{0, 0, 0}, {1, 1, 1}}, 6e-3});
  const GeometryBuild& b = build_ok(g);
  EXPECT_EQ(b.model->maxh, 5e-4);
  // Box 0 has no size of its own and so makes no entry; the one entry is box 1's, 4e-3 halved.
  ASSERT_EQ(b.model->object_sizes.size(), 1u);
  EXPECT_EQ(b.model->object_sizes[0].h, 2e-3);
  ASSERT_EQ(b.model->size_points.size(), 2u);
  EXPECT_EQ(b.model->size_points[1].h, 3e-3);
  auto sizing = tessark::MeshSizing::from_model(*b.model);
  ASSERT_TRUE(sizing.ok()) << sizing.error().message;
  // The mesher's face sizes go by model face number while the request was made by role, so the
  // number of box 0's +z face is looked up in the records first.
  std::uint32_t face = 0;
  for (const FaceRecord& r : b.faces)
    if (r.kind == FaceKey::kSolidFace && r.body == 0 && r.index == 1) face = r.face;
  ASSERT_EQ(sizing->face_sizes.size(), 1u);
  EXPECT_EQ(sizing->face_sizes.front(), std::make_pair(face, 1e-3));
}

TEST(KernelBuild, TransformSheetRefusesWhatItCannotMove) {
  tessark::KernelModel model;
  ASSERT_TRUE(model.add_sheet(Sheet{Sheet::Plate{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, 1, std::nullopt).ok());
  // Sheets count from 0 and the model holds one, so index 1 is already out of range.
  EXPECT_EQ(transform_sheet(model, 1, {TransformOp::Translate{{1, 0, 0}}}).error().message, "no sheet 1");
  EXPECT_FALSE(transform_sheet(model, 0, {TransformOp::Stretch{{0, 1, 1}, {0, 0, 0}}}).ok());
  // The zero factor would flatten the sheet. A refused move must leave no trace, neither in the
  // list of moves nor in the triangles, so that the list still describes the sheet as it is.
  EXPECT_TRUE(model.sheet_sources[0].ops.empty());
  ASSERT_TRUE(transform_sheet(model, 0, {TransformOp::Translate{{0, 0, 2}}}).ok());
  EXPECT_EQ(model.sheet_sources[0].ops.size(), 1u);
  // An accepted move is applied to the triangles at once as well as recorded.
  EXPECT_EQ(model.sheets[0].sheet.triangles[0].v[0][2], 2.0);
}

// Every piece of an extrusion is the object's: the tops of both pieces answer to the
// object's top role, though the object's slot names the first piece's solid.
TEST(KernelBuild, ExtrusionOfTwoPiecesOwnsBoth) {
  Geometry g;
  ObjectShape::SheetPieces pieces;
  pieces.pieces.push_back({Sheet{Sheet::Plate{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {}});
  // The pieces have areas 1 and 2, and the shift of 3 leaves a gap between them, so no face is
  // shared and both roles add up to 3.
  pieces.pieces.push_back({Sheet{Sheet::Plate{{0, 0, 0}, {2, 0, 0}, {0, 1, 0}}},
                           {TransformOp{TransformOp::Translate{{3, 0, 0}}}}});
  const ObjectId id = g.push_sheet({pieces}, std::nullopt);
  ASSERT_TRUE(g.extrude(id, {0, 0, 0.5}).ok());
  const GeometryBuild& b = build_ok(g);
  const auto areas = role_areas(b, id);
  EXPECT_NEAR(areas.at(1), 3.0, 1e-12);  // both tops
  EXPECT_NEAR(areas.at(0), 3.0, 1e-12);  // both bottoms, where the sheets lie too
  double volume = 0.0;
  // Sums over the model's objects because the slot leads to the first piece alone. The expected
  // volume is (1 + 2) · 0.5.
  for (const tessark::FacetedSolid& s : b.model->objects) volume += build_test_volume(s);
  EXPECT_NEAR(volume, 1.5, 1e-12);
  EXPECT_EQ(b.model->ids[0], b.model->ids[1]);  // one region
}

TEST(KernelBuild, AutoRefineLabelsByNameElseByPlace) {
  Geometry g;
  g.push_box({0.1, 0.1, 0.002}, {-0.05, -0.05, -0.001}, std::nullopt);
  g.push_box({0.1, 0.1, 0.004}, {1, 0, 0}, std::nullopt);
  g.push_box({0.1, 0.1, 0.004}, {2, 0, 0}, std::nullopt);
  g.name_object(1, "strip");
  // An empty name counts as no name, so this box is labelled by its place.
  g.name_object(2, "");
  auto sized = geometry::auto_refine(g, 0.01, 4.0, std::nullopt);
  ASSERT_TRUE(sized.ok()) << sized.error().message;
  ASSERT_EQ(sized->size(), 3u);
  EXPECT_EQ((*sized)[0].first, "vol@(0.0,0.0,0.0)mm");
  // The size is the box's thinnest side over the 4 passed in: 0.002 / 4 here and 0.004 / 4 for the
  // other two.
  EXPECT_EQ((*sized)[0].second, 0.002 / 4.0);
  EXPECT_EQ((*sized)[1].first, "strip");
  // The place is the box's centre in millimetres: x = 2 + 0.1 / 2 = 2.05 m, y = 0.05 m, z = 0.002
  // m.
  EXPECT_EQ((*sized)[2].first, "vol@(2050.0,50.0,2.0)mm");
  // The sizes are also written back to the geometry, not just returned.
  EXPECT_EQ(g.object(1).maxh, 0.001);
}

// A void cut keeps the solid whole and adds what the cut takes as a hole (region 0)
// with the target's face names; a fillet's faces are named on from earlier fillets.
TEST(KernelBuild, VoidCutAddsTheRemovedBodyAsAHole) {
  Geometry g;
  g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt);
  EdgeCut cut;
  cut.size = 0.2;
  cut.picks = {EdgePick{EdgePick::Roles{1, 3}}};
  cut.is_void = true;
  g.add_edge_cut(cut);
  const GeometryBuild& b = build_ok(g);
  ASSERT_EQ(b.model->objects.size(), 2u);
  EXPECT_NEAR(build_test_volume(b.model->objects[0]), 1.0, 1e-12);
  EXPECT_EQ(b.model->ids[1], 0u);
  // The removed prism has a triangle with legs of 0.2 as its section and length 1, so 0.2 · 0.2 /
  // 2 = 0.02.
  EXPECT_NEAR(build_test_volume(b.model->objects[1]), 0.02, 1e-12);
  const auto& names = b.model->face_names[1].roles;
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(names[0], "-z");
  // The search starts after the target's six names. The length check above must stop the test
  // first if there are fewer, as begin() + 6 would then run past the end.
  EXPECT_TRUE(std::any_of(names.begin() + 6, names.end(), [](const std::string& n) { return n == "chamfer0"; }));
}

TEST(KernelBuild, SecondFilletNumbersOn) {
  Geometry g;
  g.push_box({1, 1, 1}, {0, 0, 0}, 0.05);
  // The two edges lie diagonally opposite each other, +z with +y and -z with -y, so the cuts do
  // not meet and their volumes simply add.
  for (auto roles : {EdgePick::Roles{1, 3}, EdgePick::Roles{0, 2}}) {
    EdgeCut cut;
    cut.fillet = true;
    cut.size = 0.2;
    cut.picks = {EdgePick{roles}};
    g.add_edge_cut(cut);
  }
  const GeometryBuild& b = build_ok(g);
  const auto& names = b.model->face_names[b.slots[0].body].roles;
  const auto fillets = std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("fillet"); });
  EXPECT_GE(fillets, 2);
  EXPECT_NE(std::find(names.begin(), names.end(), "fillet0"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "fillet1"), names.end());
  // Two quarter-round grooves of radius 0.2 taken off a unit cube, to the arc's sagitta.
  const double taken = 2 * (0.04 - std::numbers::pi * 0.04 / 4);
  EXPECT_NEAR(build_test_volume(b.model->objects[b.slots[0].body]), 1.0 - taken, 2e-3);
}

TEST(KernelBuild, MissingStepFileNamesThePath) {
  Geometry g;
  g.push_solid({ObjectShape::StepSolid{"/nonexistent/part.step", 0}}, std::nullopt);
  // Only the path at the front is checked; the reason after it is left open.
  EXPECT_TRUE(build_error_text(g).starts_with("/nonexistent/part.step: ")) << build_error_text(g);
}

// A square ring (2 x 2 with a 1 x 1 hole), mirrored and turned upright, swept along its
// new normal: the hole stays a hole and every face faces out.
TEST(KernelBuild, SweptRingKeepsItsHole) {
  Geometry g;
  // The outer loop runs counterclockwise and the hole clockwise.
  Sheet::Polygon ring{{{0, 0}, {2, 0}, {2, 2}, {0, 2}}, {{{0.5, 0.5}, {0.5, 1.5}, {1.5, 1.5}, {1.5, 0.5}}}, {0, 0, 0}};
  g.push_sheet({Sheet{ring}}, std::nullopt);
  // The mirror flips the sheet's orientation without moving its points, so the sweep has to put
  // the winding right itself. The quarter turn then takes the sheet's y to z, which leaves the
  // ring in the x-z plane, facing along y.
  g.push_transform(0, {TransformOp::Mirror{{0, 0, 1}, {0, 0, 0}}});
  g.push_transform(0, {TransformOp::Rotate{std::numbers::pi / 2, {1, 0, 0}, {0, 0, 0}}});
  ASSERT_TRUE(g.extrude(0, {0, 0.25, 0}).ok());
  const GeometryBuild& b = build_ok(g);
  const tessark::FacetedSolid& s = b.model->objects[b.slots[0].body];
  // The ring's area is 4 - 1 = 3, swept by 0.25. A filled hole would give 1 instead of 0.75.
  EXPECT_NEAR(build_test_volume(s), 3.0 * 0.25, 1e-12);
  EXPECT_EQ(s.carriers.size(), 2u + 8u);  // bottom, top, four outer and four inner sides
  for (std::size_t f = 0; f < s.carriers.size(); ++f) {
    // Every plane normal points away from the ring's material.
    const auto plane = s.carriers[f].as_plane();
    ASSERT_TRUE(plane.has_value());
    Vec3 centre{};
    int n = 0;
    for (std::size_t t = 0; t < s.triangles.size(); ++t)
      if (s.triangle_faces[t] == f)
        for (const Vec3& p : s.triangles[t].v) centre = tessark::vec3::add(centre, p), ++n;
    centre = tessark::vec3::scale(centre, 1.0 / n);
    // Steps slightly off the face along its normal. On the outer wall at x = 2 an outward normal
    // leads to 2.001, outside the ring; an inward one would lead to 1.999, inside it.
    const Vec3 probe = tessark::vec3::add(centre, tessark::vec3::scale(plane->normal, 1e-3));
    const bool in_ring = probe[0] > 0 && probe[0] < 2 && probe[2] > 0 && probe[2] < 2 &&
                         !(probe[0] > 0.5 && probe[0] < 1.5 && probe[2] > 0.5 && probe[2] < 1.5) &&
                         probe[1] > 0 && probe[1] < 0.25;
    EXPECT_FALSE(in_ring) << f;
  }
}

// The mesher's error names a region by the object that made it, with its name.
TEST(KernelBuild, MeshErrorsNameTheRegionsObject) {
  Geometry g;
  g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt);
  g.push_box({1, 1, 1}, {2, 0, 0}, std::nullopt);
  g.name_object(1, "substrate");
  const GeometryBuild& b = build_ok(g);
  for (const ObjectId id : {ObjectId{0}, ObjectId{1}}) {
    const std::uint32_t region = b.slots.at(id).solid;
    // Stands in for the real mesher and fails at once for the chosen region, so the test covers
    // just the translation of a region number into an object. It captures by reference and is used
    // within the same pass of the loop, while region is alive.
    const tessark::mesh_call::SceneMesher fails = [&](const tessark::Scene&, const tessark::AssembledModel&,
                                                      const tessark::MeshSizing&) {
      return quellon::Result<tessark::VolumeMesh, tessark::MeshError>(
          quellon::fail(tessark::MeshError{tessark::MeshError::RegionNotFilled{region, {{0, 1, 2}, {0, 0, 0}}}}));
    };
    auto r = geometry::mesh_objects(g, PhysicsTags{}, {}, tessark::MeshOptions{}, &fails);
    ASSERT_FALSE(r.ok());
    // A named object is shown with its number and name, an unnamed one with its number alone.
    const std::string want = id == 0 ? "(object 0)" : "(object 1 'substrate')";
    // rfind with position 0 matches at the start only, so text after the object's name does not
    // matter.
    EXPECT_EQ(r.error().message.rfind("cannot mesh: region " + std::to_string(region) + " " + want, 0), 0u)
        << r.error().message;
  }
}
