/*
 * Checks the geometry model: build order, the build cache, copies, size settings, key names,
 * extrusion, refused ids, face keys and the flatness test. Where a table of cases edits a
 * geometry, each case starts from a fresh one, so no case depends on another. The cache is filled
 * with an empty build, and the face records and object slots are written by hand, so the expected
 * results follow from the numbers in the tests and no mesh is needed.
 */
#include "geom/geometry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "common/internal_error.hpp"
#include "geom/extent.hpp"

using namespace quellon;
using tessark::PrimitiveSpec;
using tessark::Sheet;
using tessark::TransformOp;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

ObjectShape geometry_plate(Vec3 corner, Vec3 u, Vec3 v) { return {Sheet{Sheet::Plate{corner, u, v}}}; }
ObjectShape geometry_disc(double r, Vec3 centre, Vec3 axis = {0, 0, 1}) {
  return {Sheet{Sheet::Disc{r, centre, axis, 24}}};
}
TransformOp turn(double angle, Vec3 axis) { return {TransformOp::Rotate{angle, axis, {0, 0, 0}}}; }

// Puts an empty build in the cache, so that a test can see whether a later edit drops it. The
// function has to return void because ASSERT_TRUE returns from it on failure; the calling test
// then carries on.
void fill_build_cache(Geometry& g) {
  ASSERT_TRUE(g.cache().get([] { return Result<GeometryBuild>(GeometryBuild{}); }).ok());
}

// Ids in the order the model build takes live objects: ascending (order, id).
std::vector<ObjectId> build_order(const Geometry& g) {
  std::vector<ObjectId> ids;
  for (ObjectId id = 0; id < g.objects().size(); ++id) {
    if (g.objects()[id].live) ids.push_back(id);
  }
  // The ids were collected in ascending order and the sort is stable, so objects with equal order
  // stay sorted by id without comparing ids here.
  std::stable_sort(ids.begin(), ids.end(), [&](ObjectId a, ObjectId b) {
    return g.objects()[a].order < g.objects()[b].order;
  });
  return ids;
}

}  // namespace

TEST(GeometryOrder, BringToFront) {
  Geometry g;
  // All three boxes get order 0, the counter's starting value, so at first only their ids decide
  // the build order.
  for (int i = 0; i < 3; ++i) g.push_box({1, 1, 1}, {double(i), 0, 0}, std::nullopt);
  EXPECT_EQ(build_order(g), (std::vector<ObjectId>{0, 1, 2}));
  g.bring_to_front({2, 0});
  // The list is numbered in the order given: object 2 takes 1 and object 0 takes 2, while object 1
  // stays at 0 and is now built first.
  EXPECT_EQ(g.object(2).order, 1u);
  EXPECT_EQ(g.object(0).order, 2u);
  EXPECT_EQ(g.order_counter(), 2u);
  const ObjectId next = g.push_box({1, 1, 1}, {}, std::nullopt);
  // A new object takes the counter as it stands and does not raise it. It therefore ties with
  // object 0 at order 2 and comes after it by its higher id, which gives 1, 2, 0, 3 below.
  EXPECT_EQ(g.object(next).order, 2u);
  EXPECT_EQ(build_order(g), (std::vector<ObjectId>{1, 2, 0, 3}));
}

TEST(GeometryCacheCell, KeepsOneBuildOrErrorUntilDropped) {
  Geometry g;
  // Counts how often a build function really runs, across both the failing and the successful one.
  int runs = 0;
  auto failing = [&] {
    ++runs;
    return Result<GeometryBuild>(fail(Error::value("box must have positive extent")));
  };
  for (int i = 0; i < 2; ++i) {
    auto r = g.cache().get(failing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "box must have positive extent");
    EXPECT_EQ(r.error().kind, ErrorKind::Value);  // kept as the build gave it
  }
  // The second get returned the stored error without running the build again: a failure is kept
  // just as a result is.
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(g.cache().failed());
  g.push_box({1, 1, 1}, {}, std::nullopt);
  // An edit clears a kept error too. Without that, a geometry that failed once could not be built
  // again after it was corrected.
  EXPECT_TRUE(g.cache().empty());
  auto ok = g.cache().get([&] {
    ++runs;
    GeometryBuild b;
    b.slots.resize(1);
    return Result<GeometryBuild>(std::move(b));
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->slots.size(), 1u);
  // Both calls must lead to the same stored build, and the count of 2 below shows that reading it
  // started no further run.
  EXPECT_EQ(g.cache().value(), *ok);
  EXPECT_EQ(runs, 2);
}

// Each edit on a geometry with a built cache: whether it drops the cache.
TEST(GeometryCacheCell, WhichEditsDropIt) {
  struct Case {
    const char* what;
    std::function<void(Geometry&)> edit;
    bool drops;
  };
  // The fields are owner, other side, kind, index and body, so this key names role 1 of body 0,
  // owned by object 0.
  const FaceKey key{0, FaceKey::AnyOther{}, 0, 1, 0};
  // Edits that can change the model drop the build. Names, refused calls and values equal to the
  // current ones keep it. The two empty lists differ: an empty fuse group still drops the build,
  // while size points without a point do not.
  const Case cases[] = {
      {"push_box", [](Geometry& g) { g.push_box({1, 1, 1}, {}, 0.1); }, true},
      {"push_sheet", [](Geometry& g) { g.push_sheet(geometry_disc(1, {}), std::nullopt); }, true},
      {"copy", [](Geometry& g) { g.copy(0); }, true},
      {"remove", [](Geometry& g) { g.remove(0); }, true},
      {"make_void", [](Geometry& g) { g.make_void({0}); }, true},
      {"push_transform", [](Geometry& g) { g.push_transform(0, turn(1, {0, 0, 1})); }, true},
      {"bring_to_front", [](Geometry& g) { g.bring_to_front({0}); }, true},
      {"material size, same value", [](Geometry& g) { g.set_material_maxh(0, 0.5); }, false},
      {"material size, other value", [](Geometry& g) { g.set_material_maxh(0, 0.25); }, true},
      {"material size, none", [](Geometry& g) { g.set_material_maxh(0, std::nullopt); }, true},
      {"object size", [](Geometry& g) { g.set_object_maxh(0, 0.1); }, true},
      {"global size", [](Geometry& g) { g.set_global_maxh(0.1); }, true},
      {"size scale, same value", [](Geometry& g) { ASSERT_TRUE(g.set_size_scale(1.0).ok()); }, false},
      {"size scale, other value", [](Geometry& g) { ASSERT_TRUE(g.set_size_scale(2.0).ok()); }, true},
      {"size scale, refused", [](Geometry& g) { ASSERT_FALSE(g.set_size_scale(0.0).ok()); }, false},
      {"name_object", [](Geometry& g) { g.name_object(0, "trace"); }, false},
      {"set_key_name", [&](Geometry& g) { g.set_key_name(key, "port"); }, false},
      {"remove a key name", [&](Geometry& g) { g.set_key_name(key, std::nullopt); }, false},
      {"fuse group", [](Geometry& g) { g.add_fuse_group({0, 1}); }, true},
      {"empty fuse group", [](Geometry& g) { g.add_fuse_group({}); }, true},
      {"intersection", [](Geometry& g) { g.add_intersection(0, {1}); }, true},
      {"edge cut", [](Geometry& g) { g.add_edge_cut({false, 1e-3, {}, 99, false}); }, true},
      {"key size", [&](Geometry& g) { g.add_key_size({{key}, 0.1}); }, true},
      {"size points", [](Geometry& g) { g.add_size_points({{{0, 0, 0}}, 0.1}); }, true},
      {"no size points", [](Geometry& g) { g.add_size_points({{}, 0.1}); }, false},
      {"extrude", [](Geometry& g) { ASSERT_TRUE(g.extrude(1, {0, 0, 1}).ok()); }, true},
      {"extrude refused", [](Geometry& g) { ASSERT_FALSE(g.extrude(0, {0, 0, 1}).ok()); }, false},
      {"sheet union", [](Geometry& g) { ASSERT_TRUE(g.sheet_boolean(SheetBooleanOp::Union, 1, {}).ok()); },
       true},
      {"sheet boolean refused",
       [](Geometry& g) { ASSERT_FALSE(g.sheet_boolean(SheetBooleanOp::Union, 0, {}).ok()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Geometry g;
    g.push_box({1, 1, 1}, {}, std::nullopt);
    g.push_sheet(geometry_plate({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), std::nullopt);
    // The rows rely on this set-up: object 0 is a box with material size 0.5, object 1 is a plate,
    // and the size scale is still 1. That is why 0.5 and 1.0 count as unchanged, and why extruding
    // object 0 or using it in a sheet boolean is refused.
    g.set_material_maxh(0, 0.5);
    // The cache is filled last, because the pushes and the size setting above would drop it again.
    fill_build_cache(g);
    c.edit(g);
    EXPECT_EQ(g.cache().empty(), c.drops);
    // Tested apart from empty(), since the cell can also hold an error, which is no build.
    EXPECT_EQ(g.cache().built(), !c.drops);
  }
}

TEST(GeometryObjects, NewAndCopiedObjects) {
  Geometry g;
  g.bring_to_front({});
  // The source gets a move, a name, two sizes, the void mark and a removal before it is copied, so
  // a field that copy leaves behind shows up as a default value below.
  const ObjectId a = g.push_sheet(geometry_disc(0.5, {1, 2, 3}), 0.01);
  g.push_transform(a, {TransformOp::Translate{{0, 0, 1}}});
  g.name_object(a, "pad");
  g.set_material_maxh(a, 0.2);
  g.make_void({a});
  g.remove(a);
  g.bring_to_front({a});
  const ObjectId c = g.copy(a);
  EXPECT_EQ(c, 1u);
  const GeomObject& o = g.object(c);
  EXPECT_EQ(o.shape, g.object(a).shape);
  EXPECT_EQ(o.transforms, g.object(a).transforms);
  EXPECT_EQ(o.maxh, 0.01);
  EXPECT_EQ(o.material_maxh, 0.2);
  EXPECT_TRUE(o.is_void);
  // Copying a removed object is allowed and gives another object that is not live.
  EXPECT_FALSE(o.live);
  EXPECT_FALSE(o.name.has_value()) << "a copy has no name";
  EXPECT_EQ(o.order, g.order_counter());
  EXPECT_EQ(g.object(a).name, "pad");
}

TEST(GeometryObjects, SizeScaleRefusals) {
  struct Case {
    double value;
    const char* text;
  };
  // The message writes whole numbers without a decimal point, infinities in lower case and NaN in
  // mixed case, so the expected texts are spelt out rather than formatted here.
  const Case refused[] = {{0.0, "0"}, {-2.5, "-2.5"}, {-1.0, "-1"}, {kInf, "inf"}, {-kInf, "-inf"}, {kNaN, "NaN"}};
  for (const Case& c : refused) {
    Geometry g;
    Status s = g.set_size_scale(c.value);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::Value);
    EXPECT_EQ(s.error().message, std::string("size_scale must be a positive number, got ") + c.text);
    // A refused value leaves the default scale of 1 in place.
    EXPECT_EQ(g.size_scale(), 1.0);
  }
  Geometry g;
  // 5e-324 is the smallest positive double. The only lower limit is zero itself, and the value is
  // kept exactly.
  ASSERT_TRUE(g.set_size_scale(5e-324).ok());
  EXPECT_EQ(g.size_scale(), 5e-324);
}

TEST(GeometryObjects, SizePointsOneRecordPerCall) {
  Geometry g;
  g.add_size_points({{{0, 0, 0}, {1, 1, 1}}, 0.1});
  g.add_size_points({{}, 0.2});
  g.add_size_points({{{2, 2, 2}}, 0.3});
  // The call without points leaves no record, so the third call's size, 0.3, is found at index 1.
  ASSERT_EQ(g.size_points().size(), 2u);
  EXPECT_EQ(g.size_points()[0].points.size(), 2u);
  EXPECT_EQ(g.size_points()[1].h, 0.3);
}

TEST(GeometryObjects, KeyNames) {
  Geometry g;
  const FaceKey a{3, FaceKey::NoOther{}, 0, 2, 3};
  const FaceKey sheet{std::nullopt, FaceKey::AnyOther{}, FaceKey::kSheet, 0, 4};
  g.set_key_name(a, "top");
  g.set_key_name(sheet, "port");
  // Naming the same key again replaces "top" and adds no second entry. With the sheet's name
  // removed further down, one entry remains.
  g.set_key_name(a, "lid");
  EXPECT_EQ(g.key_name(a), "lid");
  EXPECT_EQ(g.key_name(sheet), "port");
  g.set_key_name(sheet, std::nullopt);
  EXPECT_FALSE(g.key_name(sheet).has_value());
  EXPECT_EQ(g.key_names().size(), 1u);
}

TEST(GeometryExtrude, FlatSheetsAlongZBecomePrisms) {
  Geometry g;
  const ObjectId p = g.push_sheet(geometry_plate({1, 2, 3}, {2, 0, 0}, {0, 1, 0}), std::nullopt);
  // A negative height moves the base instead of turning the prism over: the plate at z = 3
  // extruded by -0.5 has height 0.5 and its position at z = 2.5.
  ASSERT_TRUE(g.extrude(p, {0, 0, -0.5}).ok());
  const auto& prism = std::get<PrimitiveSpec::PolygonExtrusion>(
      std::get<PrimitiveSpec>(g.object(p).shape.value).value);
  // The ring is relative to the plate's corner, which becomes the prism's position: u = (2, 0, 0)
  // and v = (0, 1, 0) span the rectangle from (0, 0) to (2, 1).
  EXPECT_EQ(prism.outer, (tessark::Ring2{{0, 0}, {2, 0}, {2, 1}, {0, 1}}));
  EXPECT_TRUE(prism.holes.empty());
  EXPECT_EQ(prism.height, 0.5);
  EXPECT_EQ(prism.position, (Vec3{1, 2, 2.5}));

  const ObjectId poly = g.push_sheet(
      {Sheet{Sheet::Polygon{{{0, 0}, {4, 0}, {4, 4}}, {{{1, 1}, {2, 1}, {2, 2}}}, {5, 6, 7}}}}, std::nullopt);
  // An upward vector leaves the position where it was, at z = 7, and the polygon's hole goes into
  // the prism.
  ASSERT_TRUE(g.extrude(poly, {0, 0, 2}).ok());
  const auto& p2 = std::get<PrimitiveSpec::PolygonExtrusion>(
      std::get<PrimitiveSpec>(g.object(poly).shape.value).value);
  EXPECT_EQ(p2.holes.size(), 1u);
  EXPECT_EQ(p2.height, 2.0);
  EXPECT_EQ(p2.position, (Vec3{5, 6, 7}));

  // The first extrusion turned the object into a solid, so a second one is refused. Its id is 1
  // because the plate took 0.
  Status again = g.extrude(poly, {0, 0, 2});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "object 1 is not a sheet");
}

TEST(GeometryExtrude, OtherSheetsBecomeExtrusions) {
  struct Case {
    const char* what;
    ObjectShape shape;
    std::vector<TransformOp> transforms;
    Vec3 vector;
  };
  // Each row misses one condition for the simple prism: a sheet without moves, a vector along z, a
  // plate level in z, and a shape that is a plate or polygon. The oblique vector is off by 1e-9
  // only, so the test for the direction has no tolerance.
  const Case cases[] = {
      {"rotated plate", geometry_plate({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), {turn(0.3, {1, 0, 0})}, {0, 0, 1}},
      {"oblique vector", geometry_plate({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), {}, {0, 1e-9, 1}},
      {"tilted plate", geometry_plate({0, 0, 0}, {1, 0, 0.1}, {0, 1, 0}), {}, {0, 0, 1}},
      {"disc", geometry_disc(1, {}), {}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Geometry g;
    const ObjectId id = g.push_sheet(c.shape, std::nullopt);
    for (const TransformOp& op : c.transforms) g.push_transform(id, op);
    ASSERT_TRUE(g.extrude(id, c.vector).ok());
    const auto* e = std::get_if<ObjectShape::Extrusion>(&g.object(id).shape.value);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->pieces.size(), 1u);
    EXPECT_EQ(e->pieces[0].sheet, std::get<Sheet>(c.shape.value));
    // The moves made before the extrusion stay on the object and are not copied into the piece.
    // transforms_before records how many there were: 1 for the rotated plate, 0 for the other
    // rows.
    EXPECT_TRUE(e->pieces[0].ops.empty());
    EXPECT_EQ(e->vector, c.vector);
    EXPECT_EQ(e->transforms_before, c.transforms.size());
    EXPECT_EQ(g.object(id).transforms, c.transforms);
  }

  Geometry g;
  const ObjectId a = g.push_sheet(geometry_disc(1, {}), std::nullopt);
  const ObjectId b = g.push_sheet(geometry_disc(1, {0, 0, 1}), std::nullopt);
  ASSERT_TRUE(g.sheet_boolean(SheetBooleanOp::Union, a, {b}).ok());
  // This has to be a copy, since the extrusion replaces the shape that holds the pieces and a
  // reference would dangle.
  const auto pieces = std::get<ObjectShape::SheetPieces>(g.object(a).shape.value).pieces;
  ASSERT_TRUE(g.extrude(a, {0, 0, 1}).ok());
  EXPECT_EQ(std::get<ObjectShape::Extrusion>(g.object(a).shape.value).pieces, pieces);
}

TEST(GeometryExtrude, SolidIsRefusedUnchanged) {
  Geometry g;
  // The disc takes id 0, so the message has to name the box by its real id, 1.
  g.push_sheet(geometry_disc(1, {}), std::nullopt);
  const ObjectId box = g.push_box({1, 1, 1}, {}, std::nullopt);
  const ObjectShape before = g.object(box).shape;
  Status s = g.extrude(box, {0, 0, 1});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "object 1 is not a sheet");
  EXPECT_EQ(s.error().kind, ErrorKind::Value);
  EXPECT_EQ(g.object(box).shape, before);
}

TEST(GeometryObjects, CheckSolids) {
  Geometry g;
  g.push_box({1, 1, 1}, {}, std::nullopt);
  g.push_sheet(geometry_disc(1, {}), std::nullopt);
  g.remove(1);
  // An id may be repeated in the list.
  EXPECT_TRUE(g.check_solids({0, 0}).ok());
  // Object 1 is a disc and also removed. One such id is enough to refuse the list, and the message
  // names it.
  Status s = g.check_solids({0, 1});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "object 1 is not a solid");
}

// Every operation that takes ids refuses one past the list before changing anything.
TEST(GeometryObjects, IdsPastTheListChangeNothing) {
  // Two objects exist, so 2 is the first id past the end. Rows such as {0, 2} and {0, 7} put a
  // valid id first, to show that it is not changed before the bad one is found. The results are
  // cast to void because the refusal is an exception, not a returned error.
  const std::vector<std::pair<const char*, std::function<void(Geometry&)>>> ops = {
      {"object", [](Geometry& g) { (void)g.object(2); }},
      {"copy", [](Geometry& g) { g.copy(2); }},
      {"remove", [](Geometry& g) { g.remove(2); }},
      {"make_void", [](Geometry& g) { g.make_void({0, 2}); }},
      {"push_transform", [](Geometry& g) { g.push_transform(2, turn(1, {0, 0, 1})); }},
      {"bring_to_front", [](Geometry& g) { g.bring_to_front({0, 7}); }},
      {"set_material_maxh", [](Geometry& g) { g.set_material_maxh(2, 0.1); }},
      {"set_object_maxh", [](Geometry& g) { g.set_object_maxh(2, 0.1); }},
      {"name_object", [](Geometry& g) { g.name_object(2, "x"); }},
      {"extrude", [](Geometry& g) { (void)g.extrude(2, {0, 0, 1}); }},
      {"check_solids", [](Geometry& g) { (void)g.check_solids({0, 2}); }},
      {"add_fuse_group", [](Geometry& g) { g.add_fuse_group({0, 2}); }},
      {"add_intersection target", [](Geometry& g) { g.add_intersection(2, {0}); }},
      {"add_intersection tool", [](Geometry& g) { g.add_intersection(0, {5}); }},
      {"sheet_boolean target", [](Geometry& g) { (void)g.sheet_boolean(SheetBooleanOp::Union, 2, {1}); }},
      {"sheet_boolean tool", [](Geometry& g) { (void)g.sheet_boolean(SheetBooleanOp::Union, 1, {3}); }},
      {"sheet_pieces", [](Geometry& g) { (void)g.sheet_pieces(2); }},
      {"sheet_profile", [](Geometry& g) { (void)g.sheet_profile(2); }},
      {"loft a", [](Geometry& g) { (void)g.loft(2, 1, std::nullopt); }},
      {"loft b", [](Geometry& g) { (void)g.loft(1, 2, std::nullopt); }},
      {"sweep", [](Geometry& g) { (void)g.sweep(2, {{0, 0, 0}, {1, 0, 0}}, std::nullopt); }},
  };
  for (const auto& [what, op] : ops) {
    SCOPED_TRACE(what);
    Geometry g;
    g.push_box({1, 1, 1}, {}, std::nullopt);
    g.push_sheet(geometry_disc(1, {}), std::nullopt);
    fill_build_cache(g);
    try {
      op(g);
      // Reached only when the operation returned normally, which means the bad id was accepted.
      ADD_FAILURE() << "no internal error";
    } catch (const InternalError& e) {
      EXPECT_NE(std::string(e.what()).find("(2 objects)"), std::string::npos) << e.what();
    }
    // These cover what the operations could have left half done: an added object, a dropped build,
    // a raised order counter, a move or void mark on object 0, a used-up sheet, or a stored group.
    EXPECT_EQ(g.objects().size(), 2u);
    EXPECT_TRUE(g.cache().built());
    EXPECT_EQ(g.order_counter(), 0u);
    EXPECT_TRUE(g.object(0).transforms.empty());
    EXPECT_FALSE(g.object(0).is_void);
    EXPECT_TRUE(g.object(1).live);
    EXPECT_TRUE(g.fuse_groups().empty());
    EXPECT_TRUE(g.intersections().empty());
  }
}

TEST(FaceKeys, MatchingHandMadeRecords) {
  // Objects 0 and 1 are solids 1 and 2; object 2 built into nothing.
  const std::vector<ObjectSlot> slots = {{1, 1, 0}, {1, 2, 1}, {0, 0, 0}};
  auto record = [](std::uint32_t kind, std::uint32_t index, ObjectId body, std::uint32_t a,
                   std::uint32_t b) {
    FaceRecord r;
    r.kind = kind;
    r.index = index;
    r.body = body;
    r.solid_a = a;
    r.solid_b = b;
    return r;
  };
  const FaceRecord outer = record(0, 3, 0, 1, 0);     // solid 1 against the outside
  const FaceRecord inner = record(0, 3, 0, 1, 1);     // between two parts of solid 1
  const FaceRecord shared = record(0, 3, 0, 2, 1);    // solid 1 against solid 2
  const FaceRecord sheet = record(1, 0, 2, 1, 1);     // a sheet inside solid 1
  const FaceRecord other_role = record(0, 4, 0, 1, 0);
  using O = FaceKey::Other;
  // The defaults, kind 0, index 3 and body 0, fit the outer, inner and shared records, so a row
  // that sets only owner and other side tests only those two. other_role has index 4 and matches
  // none of the rows.
  auto key = [](std::optional<ObjectId> owner, O other, std::uint32_t kind = 0, std::uint32_t index = 3,
                ObjectId body = 0) { return FaceKey{owner, other, kind, index, body}; };
  struct Case {
    const char* what;
    FaceKey key;
    bool outer, inner, shared, other_role;
  };
  // The owner picks one side of the face and the other side is compared with what is left. The
  // shared face has solids 2 and 1: for owner 0, which is solid 1, solid 2 is beyond, so object 1
  // matches and "nothing" does not. The inner face has solid 1 on both sides, which counts as
  // nothing beyond and also as object 0 beyond. An owner that has no solid puts no condition on
  // the sides at all.
  const Case cases[] = {
      {"owner, nothing beyond", key(0, FaceKey::NoOther{}), true, true, false, false},
      {"owner, object 1 beyond", key(0, ObjectId{1}), false, false, true, false},
      {"owner, object 0 beyond", key(0, ObjectId{0}), false, true, false, false},
      {"owner, a sheet beyond (no slot)", key(0, ObjectId{2}), false, false, false, false},
      {"owner, an id past the slots beyond", key(0, ObjectId{9}), false, false, false, false},
      {"owner, anything beyond", key(0, FaceKey::AnyOther{}), true, true, true, false},
      {"no owner", key(std::nullopt, FaceKey::NoOther{}), true, true, true, false},
      {"owner 1 sees solid 2 only on the shared face", key(1, FaceKey::AnyOther{}), false, false, true, false},
      {"owner 1, owner 0 beyond", key(1, ObjectId{0}), false, false, true, false},
      {"owner without a slot matches", key(2, FaceKey::NoOther{}), true, true, true, false},
      {"owner past the slots matches", key(7, FaceKey::NoOther{}), true, true, true, false},
      {"other body", key(0, FaceKey::AnyOther{}, 0, 3, 1), false, false, false, false},
      {"a sheet key never names a solid face", key(std::nullopt, FaceKey::AnyOther{}, 1, 3, 0), false, false,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(key_matches(c.key, outer, slots), c.outer);
    EXPECT_EQ(key_matches(c.key, inner, slots), c.inner);
    EXPECT_EQ(key_matches(c.key, shared, slots), c.shared);
    EXPECT_EQ(key_matches(c.key, other_role, slots), c.other_role);
  }
  // A sheet record matches keys of any nonzero kind on its body, whatever their index.
  EXPECT_TRUE(key_matches(key(std::nullopt, FaceKey::AnyOther{}, 1, 0, 2), sheet, slots));
  EXPECT_TRUE(key_matches(key(std::nullopt, FaceKey::AnyOther{}, 1, 9, 2), sheet, slots));
  EXPECT_TRUE(key_matches(key(std::nullopt, FaceKey::AnyOther{}, 2, 0, 2), sheet, slots));
  // Kind 0 stands for a solid's face, so such a key does not match a sheet record even on the same
  // body.
  EXPECT_FALSE(key_matches(key(std::nullopt, FaceKey::AnyOther{}, 0, 0, 2), sheet, slots));
  // One matching key is enough: the first key wants object 1 beyond and fails on the outer face,
  // the second matches it. An empty list matches nothing.
  EXPECT_TRUE(keys_match({key(0, ObjectId{1}), key(0, FaceKey::NoOther{})}, outer, slots));
  EXPECT_FALSE(keys_match({}, outer, slots));
}

TEST(FaceKeys, KeysContain) {
  const FaceKey a{std::nullopt, FaceKey::AnyOther{}, 0, 2, 5};
  const FaceKey sheet{4, FaceKey::NoOther{}, 1, 0, 5};
  const std::vector<FaceKey> keys = {a, sheet};
  struct Case {
    const char* what;
    FaceKey key;
    bool contained;
  };
  // Keys are compared with keys here, not with faces, so AnyOther is no wildcard: it equals only
  // itself, and a key with object 0 on the other side is not contained. The index is ignored for
  // sheet keys only, which is why 77 passes against 0.
  const Case cases[] = {
      {"equal", a, true},
      {"other index", {std::nullopt, FaceKey::AnyOther{}, 0, 3, 5}, false},
      {"other body", {std::nullopt, FaceKey::AnyOther{}, 0, 2, 6}, false},
      {"owner set", {1, FaceKey::AnyOther{}, 0, 2, 5}, false},
      {"other side differs", {std::nullopt, FaceKey::NoOther{}, 0, 2, 5}, false},
      {"other side an object", {std::nullopt, ObjectId{0}, 0, 2, 5}, false},
      {"sheet, index not compared", {4, FaceKey::NoOther{}, 1, 77, 5}, true},
      {"sheet, owner differs", {3, FaceKey::NoOther{}, 1, 0, 5}, false},
      {"solid face against a sheet key", {4, FaceKey::NoOther{}, 0, 0, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(keys_contain(keys, c.key), c.contained);
  }
}

TEST(FaceKeys, FaceRecordIdentity) {
  Geometry g;
  g.push_box({1, 1, 1}, {}, std::nullopt);                                            // 0
  g.push_sheet(geometry_disc(1, {}), std::nullopt);                                             // 1
  const ObjectId ex = g.push_sheet(geometry_plate({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), std::nullopt);  // 2
  // The turn keeps the plate from becoming a simple prism, so the extrusion below keeps its sheet
  // as a piece.
  g.push_transform(ex, turn(0.1, {1, 0, 0}));
  ASSERT_TRUE(g.extrude(ex, {0, 0, 1}).ok());
  // The last number of each slot is the body: body 4 belongs to object 0 and body 7 to object 2.
  // body_owners turns this round, to find the object from a face's body.
  const std::vector<ObjectSlot> slots = {{1, 1, 4}, {0, 0, 0}, {1, 2, 7}};
  const BodyOwners owners = body_owners(slots);

  FaceFacts f;
  f.centroid = {1, 2, 3};
  f.area = 0.5;
  f.solid_a = 2;
  f.bbox_min = {0, 0, 0};
  f.bbox_max = {1, 1, 0};
  // The sheet number is the object id plus one, so that 0 can mean that the face comes from no
  // sheet.
  f.sheet = 2;  // object 1, a sheet
  auto r = g.face_record(f, 11, owners);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::tie(r->kind, r->index, r->body, r->face), std::make_tuple(1u, 0u, ObjectId{1}, 11u));
  EXPECT_EQ(r->centroid, f.centroid);
  EXPECT_EQ(r->area, 0.5);
  EXPECT_EQ(r->solid_a, 2u);

  f.sheet = 3;  // object 2, an extruded sheet: a face of a solid
  r = g.face_record(f, 12, owners);
  // The face still comes from a sheet number, but object 2 is a solid since its extrusion, so the
  // kind is 0 and not 1.
  EXPECT_EQ(std::tie(r->kind, r->index, r->body), std::make_tuple(0u, 0u, ObjectId{2}));

  // Without a sheet number the body decides: 7 leads to object 2, and the role, 4, becomes the
  // record's index.
  f.sheet = 0;
  f.body = 7;
  f.role = 4;
  r = g.face_record(f, 13, owners);
  EXPECT_EQ(std::tie(r->kind, r->index, r->body), std::make_tuple(0u, 4u, ObjectId{2}));
  f.body = 5;
  // No slot has body 5, so the face belongs to no object and gives no record.
  EXPECT_FALSE(g.face_record(f, 14, owners).has_value());
}

TEST(Extents, FlatOnBox) {
  // The box runs from (0, 0, 0) to (1, 2, 3), lower corner first.
  const Box6 box{0, 0, 0, 1, 2, 3};
  const double t = 1e-9;
  auto extent = [](Vec3 lo, Vec3 hi) { return Extent{lo, hi, {}, 0}; };
  struct Case {
    const char* what;
    Extent e;
    bool flat;
  };
  // An extent lies flat when, along one axis, both its ends are less than t from the same side of
  // the box. 3 + 5e-10 is close enough with t = 1e-9, but a distance of exactly t is not. Being
  // thin is not sufficient, as the one at z = 1 shows, nor is touching a side with one end only.
  // NaN fails the comparisons and so counts as not flat.
  const Case cases[] = {
      {"on the bottom", extent({0.2, 0.2, 0}, {0.8, 0.8, 0}), true},
      {"on the top, within t", extent({0.2, 0.2, 3 + 5e-10}, {0.8, 0.8, 3 + 5e-10}), true},
      {"on x max", extent({1, 0, 0}, {1, 2, 3}), true},
      {"on y min", extent({0, 0, 0}, {1, 0, 3}), true},
      {"thin but inside", extent({0.2, 0.2, 1}, {0.8, 0.8, 1}), false},
      {"off by t exactly", extent({0.2, 0.2, t}, {0.8, 0.8, t}), false},
      {"at the box but thick", extent({0, 0, 0}, {0.5, 0.5, 0.5}), false},
      {"NaN", extent({kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lies_flat_on_box(c.e, box, t), c.flat);
  }
}
