/*
 * Checks the queries that read a built model: the faces, edges and extents of objects, their
 * kernel solids, the hollowing of named solids, and the choice of faces by position. A Geometry
 * keeps its built model in a cache, and the queries answer from there. Tests therefore fill the
 * cache first, with a real build, a hand-made one or a stored failure, and then compare the
 * answers with values worked out by hand. hollow is the query that also changes the geometry: it
 * marks solids as voids and empties the cache, so a later query builds the model again. The last
 * tests need no build, since they work on plain extents or on a loaded mesh.
 */
#include "geom/model_queries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <set>

#include "common/internal_error.hpp"

using namespace quellon;
using tessark::PrimitiveSpec;

namespace {

const double kMqInf = std::numeric_limits<double>::infinity();
const double kMqNaN = std::numeric_limits<double>::quiet_NaN();

// Leaves the built model in the cache, where tests read it through g.cache().value(). The ASSERT
// macros of gtest return without a value, so a helper that uses them must return void, and a
// failure here ends the helper but not the calling test.
void mq_fill(Geometry& g) {
  auto built = built_model(g);
  ASSERT_TRUE(built.ok()) << built.error().message;
}

// Must run while the cache is still empty, since a result already stored there is what the queries
// would go on using. The build is moved out of b, which is fine because the callback has to run
// only once.
void mq_fill_with(Geometry& g, GeometryBuild b) {
  ASSERT_TRUE(g.cache().get([&] { return Result<GeometryBuild>(std::move(b)); }).ok());
}

// A model made by hand: object i on kernel solid i + 1, and one face of unit area on
// solid 1, so that hollow's thickness of object 0 is twice its volume.
void mq_fill_unit_wall(Geometry& g) {
  GeometryBuild b;
  for (std::uint32_t i = 0; i < g.objects().size(); ++i) b.slots.push_back({1, i + 1, i});
  // Kernel solid 1 belongs to object 0, so this record is the whole surface that hollow finds for
  // it, whatever its shape. No kernel runs, so even a shape that could not be built can be tested.
  FaceRecord r;
  r.area = 1.0;
  r.solid_a = 1;
  b.faces.push_back(r);
  mq_fill_with(g, std::move(b));
}

// The face of role r of a box [lo, lo + size]: its centre and area.
struct BoxFace {
  Vec3 centre;
  double area;
};
BoxFace mq_box_face(const Vec3& lo, const Vec3& size, std::uint32_t role) {
  // Roles come in pairs, one pair per axis, with the odd one on the high side. For role 5 the axis
  // is 2 - 5 / 2 = 0 and the side is high, so the face lies at x = lo + size; with size (1, 2, 3)
  // its area is 2 * 3 = 6.
  const int axis = 2 - static_cast<int>(role / 2);  // -z +z -y +y -x +x
  const bool high = role % 2 == 1;
  Vec3 c{lo[0] + size[0] / 2, lo[1] + size[1] / 2, lo[2] + size[2] / 2};
  c[axis] = lo[axis] + (high ? size[axis] : 0.0);
  return {c, size[(axis + 1) % 3] * size[(axis + 2) % 3]};
}

// body and index say which object drew the face and in which role, owner says whose region it
// bounds, and other says what lies across it. body and owner differ once solids are fused. kind
// keeps its default, which the comparisons with solid faces rely on.
FaceKey mq_solid_face(ObjectId body, std::uint32_t index, std::optional<ObjectId> owner, FaceKey::Other other) {
  FaceKey k;
  k.body = body;
  k.index = index;
  k.owner = owner;
  k.other = other;
  return k;
}

}  // namespace

TEST(ModelQueries, LoneBoxHasSixOwnFacesWhereTheBoxSays) {
  Geometry g;
  const Vec3 lo{0.5, -1.0, 2.0}, size{1.0, 2.0, 3.0};
  g.push_box({9, 9, 9}, {20, 20, 20}, std::nullopt);  // another body, far away
  // Removal does not free the id: the next box becomes object 1, and id 0 can still be asked about
  // below.
  g.remove(0);
  const ObjectId box = g.push_box(size, lo, std::nullopt);
  mq_fill(g);
  auto keys = geometry::faces_of(g, box);
  ASSERT_TRUE(keys.ok()) << keys.error().message;
  ASSERT_EQ(keys->size(), 6u);
  // The keys of a box come in the order of their roles, so the position in the list can serve as
  // the role here.
  for (std::uint32_t role = 0; role < 6; ++role) {
    const FaceKey& k = (*keys)[role];
    EXPECT_EQ(k, mq_solid_face(box, role, box, FaceKey::NoOther{}));
    auto e = geometry::extent_of(g, k);
    ASSERT_TRUE(e.ok());
    const BoxFace want = mq_box_face(lo, size, role);
    EXPECT_NEAR(e->area, want.area, 1e-12);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(e->centroid[c], want.centre[c], 1e-12) << role;
  }
  auto whole = geometry::face_extents_of(g, box);
  ASSERT_TRUE(whole.ok());
  for (int c = 0; c < 3; ++c) {
    EXPECT_DOUBLE_EQ(whole->bbox_min[c], lo[c]);
    EXPECT_DOUBLE_EQ(whole->bbox_max[c], lo[c] + size[c]);
    EXPECT_DOUBLE_EQ(whole->centroid[c], lo[c] + size[c] / 2);
  }
  // The extent of a whole object carries no area; only the extents of faces do.
  EXPECT_EQ(whole->area, 0.0);
  // A removed solid has no faces, and its extent is all zeros.
  EXPECT_TRUE(geometry::faces_of(g, 0)->empty());
  const Extent none = *geometry::face_extents_of(g, 0);
  EXPECT_EQ(none.bbox_min, (Vec3{0, 0, 0}));
  EXPECT_EQ(none.bbox_max, (Vec3{0, 0, 0}));
  // The removed box would have stretched this to 20 + 9 = 29 on each axis, so the result shows
  // that it is left out of the model's box.
  EXPECT_EQ(*geometry::model_bbox(g), (Box6{0.5, -1.0, 2.0, 1.5, 1.0, 5.0}));
}

TEST(ModelQueries, TouchingSolidIsTheOtherSideUntilFused) {
  for (bool fused : {false, true}) {
    Geometry g;
    const ObjectId a = g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt);
    const ObjectId b = g.push_box({1, 1, 1}, {1, 0, 0}, std::nullopt);
    if (fused) g.add_fuse_group({a, b});
    mq_fill(g);
    auto keys = geometry::faces_of(g, a);
    ASSERT_TRUE(keys.ok()) << keys.error().message;
    std::vector<FaceKey> across;
    for (const FaceKey& k : *keys) {
      EXPECT_EQ(k.owner, std::optional<ObjectId>(a));
      if (std::holds_alternative<ObjectId>(k.other)) across.push_back(k);
    }
    // The order is by body and then index. Keys equal in both pass the check in either order, so
    // nothing is fixed about how such keys follow one another.
    EXPECT_TRUE(std::is_sorted(keys->begin(), keys->end(), [](const FaceKey& x, const FaceKey& y) {
      return std::tie(x.body, x.index) < std::tie(y.body, y.index);
    }));
    if (!fused) {
      // The shared face x = 1 names b across it, and only it does.
      ASSERT_EQ(across.size(), 1u);
      EXPECT_EQ(std::get<ObjectId>(across[0].other), b);
      const Extent e = *geometry::extent_of(g, across[0]);
      EXPECT_NEAR(e.area, 1.0, 1e-12);
      EXPECT_NEAR(e.centroid[0], 1.0, 1e-12);
      // Five free sides and the shared one: touching b does not split or drop a face of a.
      EXPECT_EQ(keys->size(), 6u);
    } else {
      // One region: every face of both boxes is a's, none with another object across.
      EXPECT_TRUE(across.empty());
      // The sides that b drew now belong to a as well, so there are more than the six of a lone
      // box. Their keys keep b as the body, which is how a face can still be traced to the box it
      // came from.
      EXPECT_GT(keys->size(), 6u);
      std::set<ObjectId> bodies;
      for (const FaceKey& k : *keys) bodies.insert(k.body);
      EXPECT_EQ(bodies, (std::set<ObjectId>{a, b}));
      // Asked for the kernel solid in b's slot, the lookup names a, the object that owns the fused
      // region.
      EXPECT_EQ(*geometry::has_kernel_solid(g, g.cache().value()->slots[b].solid), a);
    }
  }
}

TEST(ModelQueries, KeysMatchingNothingAndSheets) {
  Geometry g;
  const ObjectId box = g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt);
  const ObjectId sheet =
      g.push_sheet({tessark::Sheet{tessark::Sheet::Plate{{0, 0, 3}, {1, 0, 0}, {0, 1, 0}}}}, std::nullopt);
  g.remove(sheet);
  mq_fill(g);
  // A sheet answers with a single key for the whole of it, even after its removal, whereas a
  // removed solid gives an empty list. The extent of that key, asked below, then matches nothing.
  auto keys = geometry::faces_of(g, sheet);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 1u);
  FaceKey whole;
  whole.kind = FaceKey::kSheet;
  // The sheet's key leaves the owner unset and accepts anything on the other side.
  whole.other = FaceKey::AnyOther{};
  whole.body = sheet;
  EXPECT_EQ((*keys)[0], whole);

  // A role the box lacks, and the box's faces asked with another object across.
  for (const FaceKey& k : {mq_solid_face(box, 6, box, FaceKey::NoOther{}),
                           mq_solid_face(box, 0, box, ObjectId{sheet}), whole}) {
    // A key that matches no face is not an error. It gives a box turned inside out, from +inf to
    // -inf, which any real point would replace when boxes are joined, and a centroid of zeros
    // rather than the NaN of a division by zero area.
    const Extent e = *geometry::extent_of(g, k);
    EXPECT_EQ(e.area, 0.0);
    // The sign is checked on its own because EXPECT_EQ takes -0.0 and 0.0 as equal. -0.0 is the
    // neutral start of a floating-point sum.
    EXPECT_TRUE(std::signbit(e.area));
    EXPECT_EQ(e.centroid, (Vec3{0, 0, 0}));
    EXPECT_EQ(e.bbox_min, (Vec3{kMqInf, kMqInf, kMqInf}));
    EXPECT_EQ(e.bbox_max, (Vec3{-kMqInf, -kMqInf, -kMqInf}));
  }
  // Any other side: the whole box through one role key per face.
  auto ids = geometry::face_ids(g, std::vector<FaceKey>{mq_solid_face(box, 1, std::nullopt, FaceKey::AnyOther{}),
                                                       mq_solid_face(box, 4, box, FaceKey::NoOther{})});
  ASSERT_TRUE(ids.ok());
  // Each of the two keys matches one face, and the ids come back in rising order.
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_LT((*ids)[0], (*ids)[1]);
}

TEST(ModelQueries, EdgesOfABoxMeetAtTheirMidpoints) {
  Geometry g;
  const Vec3 lo{1, 2, 3}, size{2, 4, 6};
  const ObjectId box = g.push_box(size, lo, std::nullopt);
  mq_fill(g);
  auto edges = geometry::edges_of(g, box);
  ASSERT_TRUE(edges.ok()) << edges.error().message;
  // Every pair of roles but the three opposite ones, in pair order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  // Opposite faces share role / 2, as 2 and 3 do for y, and never meet. Six roles make 15 pairs,
  // and without the 3 opposite ones 12 are left, the edges of a box.
  for (std::uint32_t a = 0; a < 6; ++a)
    for (std::uint32_t b = a + 1; b < 6; ++b)
      if (a / 2 != b / 2) pairs.push_back({a, b});
  ASSERT_EQ(edges->size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const geometry::ObjectEdge& e = (*edges)[i];
    EXPECT_EQ(std::make_pair(e.role_a, e.role_b), pairs[i]);
    // The edge lies on both faces' planes, halfway along the third axis.
    const Vec3 ca = mq_box_face(lo, size, e.role_a).centre;
    const Vec3 cb = mq_box_face(lo, size, e.role_b).centre;
    const int axis_a = 2 - static_cast<int>(e.role_a / 2), axis_b = 2 - static_cast<int>(e.role_b / 2);
    // Starts at the centre of the box and moves onto the two faces, so the axis that neither face
    // fixes stays at its middle.
    Vec3 want{lo[0] + size[0] / 2, lo[1] + size[1] / 2, lo[2] + size[2] / 2};
    want[axis_a] = ca[axis_a];
    want[axis_b] = cb[axis_b];
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(e.midpoint[c], want[c], 1e-12);
  }
  // An edge key names its roles in the listed order only.
  const std::vector<Key> keys{Key{Key::Edge{box, 2, 4}}};
  auto ext = geometry::extents_of_keys(g, nullptr, keys);
  ASSERT_TRUE(ext.ok());
  // An edge's extent is its midpoint alone, with no size and no area. Roles 2 and 4 are the low y
  // and low x sides, so the point is x = 1, y = 2 and z = 3 + 6 / 2 = 6.
  EXPECT_EQ((*ext)[0].area, 0.0);
  EXPECT_EQ((*ext)[0].bbox_min, (*ext)[0].centroid);
  EXPECT_EQ((*ext)[0].bbox_max, (Vec3{1, 2, 6}));
  // The same two roles in falling order are refused and not sorted, so whoever makes an edge key
  // must put the smaller role first.
  const std::vector<Key> swapped{Key{Key::Edge{box, 4, 2}}};
  auto refused = geometry::extents_of_keys(g, nullptr, swapped);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Value);
  EXPECT_EQ(refused.error().message, "object 0 has no edge (4, 2)");
}

TEST(ModelQueries, FailedBuildIsEveryQuerysError) {
  Geometry g;
  g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt);
  g.make_void({0});
  // The cache keeps a failure just as it keeps a model. The box itself is sound, so the queries
  // below would succeed if they built again; getting this message back shows that they do not.
  auto stored = g.cache().get([]() -> Result<GeometryBuild> { return fail(Error::runtime("no solid 3")); });
  ASSERT_FALSE(stored.ok());
  auto voids = geometry::void_kernel_ids(g);
  ASSERT_FALSE(voids.ok());
  EXPECT_EQ(voids.error().message, "no solid 3");
  EXPECT_EQ(geometry::faces_of(g, 0).error().message, "no solid 3");
  EXPECT_EQ(geometry::extents_of_keys(g, nullptr, std::vector<Key>{Key{Key::Object{0}}}).error().kind,
            ErrorKind::Runtime);
  // This query returns an optional and has no way to pass an error on, so a failed build looks the
  // same as an unknown solid.
  EXPECT_EQ(geometry::has_kernel_solid(g, 1), std::nullopt);
  // A name that no object has is answered before the model matters, so the stored failure does not
  // show.
  EXPECT_EQ(geometry::hollow(g, "nothing named so").value(), std::nullopt);
  // An id past the list is refused before the model is read.
  EXPECT_THROW((void)geometry::faces_of(g, 1), InternalError);
  EXPECT_THROW((void)geometry::edges_of(g, 7), InternalError);
}

TEST(ModelQueries, VoidKernelIdsOfLiveVoids) {
  Geometry g;
  for (int i = 0; i < 3; ++i) g.push_box({1, 1, 1}, {2.0 * i, 0, 0}, std::nullopt);
  g.make_void({0, 2});
  mq_fill(g);
  const auto& slots = g.cache().value()->slots;
  // The solid ids follow the order of the objects and skip object 1, which is no void.
  EXPECT_EQ(*geometry::void_kernel_ids(g), (std::vector<std::uint32_t>{slots[0].solid, slots[2].solid}));
  EXPECT_EQ(geometry::has_kernel_solid(g, slots[1].solid), std::optional<ObjectId>(1));
  EXPECT_EQ(geometry::has_kernel_solid(g, 99), std::nullopt);
}

TEST(ModelQueries, HollowThinPlate) {
  // 2V/S = 2 d / (2 + 4 d) for a unit square plate of thickness d; a stretch along z
  // doubles d.
  for (double stretch : {1.0, 2.0}) {
    Geometry g;
    const ObjectId plate = g.push_box({1, 1, 0.01}, {0, 0, 0}, std::nullopt);
    const ObjectId other = g.push_box({1, 1, 1}, {0, 0, 5}, std::nullopt);
    // The stretch is about the origin, where the plate's base lies, so its top moves from 0.01 to
    // 0.02 and stays far below the other box at z = 5.
    if (stretch != 1.0) g.push_transform(plate, {tessark::TransformOp::Stretch{{1, 1, stretch}, {0, 0, 0}}});
    g.name_object(plate, "trace");
    g.name_object(other, "air");
    auto h = geometry::hollow(g, "trace");
    ASSERT_TRUE(h.ok()) << h.error().message;
    ASSERT_TRUE(h->has_value());
    const double d = 0.01 * stretch;
    // With V = d and S = 2 + 4 d, a plate of 0.01 gives 0.02 / 2.04, about 0.0098, and the
    // stretched one 0.04 / 2.08, about 0.0192. Both are a little under the drawn thickness because
    // the four narrow sides count too.
    const double want = 2 * d / (2 + 4 * d);
    // The tolerance is four steps between neighbouring doubles at this value, so volume and area
    // must both be right almost to the last bit.
    EXPECT_NEAR((*h)->thickness, want, 4 * (std::nextafter(want, 1.0) - want));
    EXPECT_EQ((*h)->walls.size(), 6u);
    for (const FaceKey& k : (*h)->walls) EXPECT_EQ(k.owner, std::optional<ObjectId>(plate));
    EXPECT_TRUE(g.object(plate).is_void);
    EXPECT_FALSE(g.object(other).is_void);
    // The model was built with the plate as a solid, so it is out of date once the plate is a
    // void, and hollow leaves the cache empty for the next query to fill.
    EXPECT_TRUE(g.cache().empty());
    // The walls are those of the rebuilt model, where the plate is a void.
    EXPECT_EQ(*geometry::faces_of(g, plate), (*h)->walls);
    // Has to come after the faces_of call above, which builds the model again; before it the cache
    // holds nothing to read.
    const auto& slots = g.cache().value()->slots;
    EXPECT_EQ(*geometry::void_kernel_ids(g), (std::vector<std::uint32_t>{slots[plate].solid}));
  }
}

TEST(ModelQueries, HollowOfFusedSolidsCountsTheirUnionOnce) {
  // Plates drawn as two overlapping and three abutting boxes, each set fused: 2V/S of
  // the whole plate, 3 x 1 x d, whatever the pieces.
  const double d = 0.1;
  // The volume is 0.3 and the surface 6 + 0.6 + 0.2 = 6.8, so the thickness is 0.6 / 6.8, about
  // 0.088. Adding up the two overlapping boxes would give a volume of 0.4 and a thickness near
  // 0.118.
  const double want = 2 * (3 * d) / (2 * 3 + 2 * 3 * d + 2 * d);
  const std::vector<std::vector<std::pair<double, double>>> drawings = {
      {{0, 2}, {1, 3}}, {{0, 1}, {1, 2}, {2, 3}}, {{0, 3}}};
  for (const auto& pieces : drawings) {
    Geometry g;
    std::vector<ObjectId> ids;
    for (const auto& [x0, x1] : pieces) ids.push_back(g.push_box({x1 - x0, 1, d}, {x0, 0, 0}, std::nullopt));
    for (ObjectId id : ids) g.name_object(id, "trace");
    // The drawing made of one box has nothing to fuse and serves as the plain case that the others
    // must equal.
    if (ids.size() > 1) g.add_fuse_group(ids);
    g.push_box({1, 1, 1}, {0, 0, 5}, std::nullopt);
    auto h = geometry::hollow(g, "trace");
    ASSERT_TRUE(h.ok()) << h.error().message;
    ASSERT_TRUE(h->has_value());
    EXPECT_NEAR((*h)->thickness, want, 1e-12) << pieces.size() << " pieces";
  }
}

TEST(ModelQueries, HollowRefusalsChangeNothing) {
  PrimitiveSpec helix{PrimitiveSpec::Helix{1e-3, 1e-3, 2, 1e-4, {0, 0, 0}, 16, 8}};
  PrimitiveSpec level{PrimitiveSpec::SphereLevel{1.0, {0, 0, 0}, 2}};
  // The message names the object by its id when the shape has no volume formula, and by the given
  // name when the volume is worked out but is zero or NaN. NaN fails every ordering comparison, so
  // it is caught only by a check that asks for a volume above zero.
  struct Case {
    ObjectShape shape;
    bool intersected;
    const char* error;
  } cases[] = {
      {{helix}, false, "object 0: no closed-form volume for this shape"},
      {{level}, false, "object 0: no closed-form volume for this shape"},
      {{PrimitiveSpec{PrimitiveSpec::Box{{1, 1, 1}, {}}}}, true, "object 0: no closed-form volume (intersected)"},
      {{ObjectShape::StepSolid{"a.step", 0}}, false, "object 0: no closed-form volume (not a primitive solid)"},
      {{PrimitiveSpec{PrimitiveSpec::Box{{1, 1, 0}, {}}}}, false, "'coil' encloses no volume"},
      {{PrimitiveSpec{PrimitiveSpec::Box{{1, kMqNaN, 1}, {}}}}, false, "'coil' encloses no volume"},
  };
  for (const Case& c : cases) {
    Geometry g;
    g.push_solid(c.shape, std::nullopt);
    g.push_box({1, 1, 1}, {3, 0, 0}, std::nullopt);
    g.name_object(0, "coil");
    if (c.intersected) g.add_intersection(0, {1});
    // The hand-made model lets each case get as far as the volume: a box of no thickness or a STEP
    // solid with no file behind it need not pass through the kernel.
    mq_fill_unit_wall(g);
    auto h = geometry::hollow(g, "coil");
    ASSERT_FALSE(h.ok()) << c.error;
    EXPECT_EQ(h.error().kind, ErrorKind::Value);
    EXPECT_EQ(h.error().message, c.error);
    // A refusal has to come before the first change, so the object is still solid and the cached
    // model still stands.
    EXPECT_FALSE(g.object(0).is_void) << c.error;
    EXPECT_TRUE(g.cache().built()) << c.error;
  }
}

TEST(ModelQueries, HollowOfAMissingOrSheetOnlyName) {
  Geometry g;
  const ObjectId sheet =
      g.push_sheet({tessark::Sheet{tessark::Sheet::Plate{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}}, std::nullopt);
  const ObjectId gone = g.push_box({1, 1, 1}, {}, std::nullopt);
  g.name_object(sheet, "pad");
  g.name_object(gone, "pad");
  g.remove(gone);
  // The name is in use, but by a sheet and a removed box, so no live solid answers to it. That
  // counts as success with nothing hollowed.
  auto h = geometry::hollow(g, "pad");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, std::nullopt);
  // The cache was never filled in this test, so hollow came to its answer without building a
  // model.
  EXPECT_TRUE(g.cache().empty());
}

TEST(ModelQueries, ClosedFormVolumesOfEveryKind) {
  // Each named solid alone, its walls a unit-area record: the thickness is 2V.
  using P = PrimitiveSpec;
  const double pi = std::numbers::pi;
  // The expected volumes are exact formulas. The stretch multiplies by the size of 2 * -0.5 * 3,
  // which is 3, so a mirroring factor does not make the volume negative, and the rotation changes
  // nothing. The extrusion is (16 - 1) * 2 = 30 with its hole taken out, the cone pi * (1 + 2 + 4)
  // * 3 / 3, and the wedge uses the mean of its x lengths 2 and 1.
  struct Case {
    P spec;
    std::vector<tessark::TransformOp> ops;
    double volume;
  } cases[] = {
      {P{P::Box{{2, 3, 4}, {}}}, {}, 24},
      {P{P::Box{{2, 3, 4}, {}}}, {{tessark::TransformOp::Stretch{{2, -0.5, 3}, {1, 1, 1}}},
                                   {tessark::TransformOp::Rotate{1.0, {0, 0, 1}, {}}}},
       24 * 3},
      {P{P::Cylinder{std::nullopt, 2, 3, {}, {0, 0, 1}, 16, false}}, {}, pi * 12},
      {P{P::Sphere{2, {}, 16}}, {}, 4 * pi * 8 / 3},
      {P{P::Cone{std::nullopt, 1, 2, 3, {}, {0, 0, 1}, 16, false}}, {}, pi * 7},
      {P{P::PolygonExtrusion{{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{{1, 1}, {1, 2}, {2, 2}, {2, 1}}}, 2, {}}}, {}, 30},
      {P{P::Torus{3, 1, {}, {0, 0, 1}, 16, 8}}, {}, 2 * pi * pi * 3},
      {P{P::Wedge{{2, 3, 4}, {}, 1}}, {}, 4 * 3 * 1.5},
  };
  for (const Case& c : cases) {
    Geometry g;
    g.push_solid({c.spec}, std::nullopt);
    for (const auto& op : c.ops) g.push_transform(0, op);
    g.name_object(0, "x");
    mq_fill_unit_wall(g);
    auto h = geometry::hollow(g, "x");
    ASSERT_TRUE(h.ok()) << h.error().message;
    // The allowed error grows with the volume, so small and large shapes are held to the same
    // relative precision.
    EXPECT_NEAR((*h)->thickness, 2 * c.volume, 1e-12 * c.volume) << c.spec.kind();
  }
}

TEST(ModelQueries, SelectOnBoxAndExtreme) {
  // The tolerance is 1e-9 of the largest side, here 4.
  const double t = geometry::selection_tolerance({0, 0, 0, 1, 2, 4});
  EXPECT_DOUBLE_EQ(t, 4e-9);
  auto flat = [](double z) { return Extent{{0, 0, z}, {1, 1, z}, {0.5, 0.5, z}, 1}; };
  const Box6 scene{0, 0, 0, 1, 1, 1};
  const std::vector<Extent> faces{
      flat(1.0),                                            // the top face: kept
      flat(1.0 - 2 * t),                                    // 2t below: dropped
      flat(1.0 + 0.5 * t),                                  // within t above: kept
      Extent{{0, 0, 0}, {1, 1, 1}, {0.5, 0.5, 0.5}, 0},     // a solid's box: not flat
      Extent{{kMqNaN, 0, 0}, {kMqNaN, 1, 1}, {kMqNaN, kMqNaN, kMqNaN}, 0},  // NaN never passes
      Extent{{0.5, 0, 0}, {0.5, 1, 1}, {0.5, 0.5, 0.5}, 1},  // flat in x, inside: dropped
      flat(0.0),                                            // the bottom face: kept
  };
  // The results are positions in the input list, in rising order. A face is kept when it is flat
  // along some axis and lies within the tolerance of the scene's box on that axis.
  EXPECT_EQ(geometry::select_on_box(faces, scene, t), (std::vector<std::size_t>{0, 2, 6}));
  EXPECT_TRUE(geometry::select_on_box({}, scene, t).empty());

  // Ties at the extreme are all kept; NaN centroids are passed over.
  EXPECT_EQ(geometry::select_extreme(faces, 2, true, t), (std::vector<std::size_t>{0, 2}));
  // Here the choice goes by centroid and not by the box: the lowest centroid in z is 0, at
  // position 6 alone. The solid's box at position 3 starts at z = 0 too, but its centroid is at
  // 0.5.
  EXPECT_EQ(geometry::select_extreme(faces, 2, false, t), (std::vector<std::size_t>{6}));
  // Every centroid but the NaN one has x = 0.5, so all of them tie. That includes the solid's box
  // at position 3, since being flat is no condition here.
  EXPECT_EQ(geometry::select_extreme(faces, 0, true, t), (std::vector<std::size_t>{0, 1, 2, 3, 5, 6}));
  EXPECT_TRUE(geometry::select_extreme({}, 1, true, t).empty());
  // With nothing but NaN to compare there is no extreme, and the result is empty rather than
  // position 0.
  const std::vector<Extent> nans{faces[4]};
  EXPECT_TRUE(geometry::select_extreme(nans, 0, false, t).empty());
  // An empty scene box still gives a positive tolerance.
  EXPECT_GT(geometry::selection_tolerance({kMqInf, kMqInf, kMqInf, -kMqInf, -kMqInf, -kMqInf}), 0.0);
}

TEST(ModelQueries, GroupKeysTakeTheBoxOfTheLoadedGroup) {
  LoadedMesh loaded;
  auto& v = loaded.volume;
  v.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {5, 5, 5}, {9, 9, 9}};
  v.tets = {{0, 1, 2, 3}, {1, 2, 3, 4}};
  // Volume groups find their tetrahedra through these region ids, while the face group finds its
  // triangle through the surface id 7 set below.
  v.tet_regions = {1, 2};
  tessark::BoundaryTri tri;
  // Point 5 belongs to no tetrahedron, so the corner (9, 9, 9) in the skin's box can only come
  // from this triangle.
  tri.corners = {0, 1, 5};
  tri.surface = 7;
  v.boundary = {tri};
  loaded.groups = {{"core", {1}, 3}, {"shell", {2}, 3}, {"skin", {7}, 2}, {"empty", {}, 3}};
  Geometry g;
  const std::vector<Key> keys{Key{Key::Group{"core"}}, Key{Key::Group{"shell"}}, Key{Key::Group{"skin"}}};
  auto e = geometry::extents_of_keys(g, &loaded, keys);
  ASSERT_TRUE(e.ok()) << e.error().message;
  EXPECT_EQ((*e)[0].bbox_max, (Vec3{1, 1, 1}));
  // The centroid of a group is the middle of its box. The tetrahedron's own centroid would be 0.25
  // on each axis.
  EXPECT_EQ((*e)[0].centroid, (Vec3{0.5, 0.5, 0.5}));
  // No corner of the second tetrahedron lies at the origin; the zeros come from different corners,
  // one axis at a time.
  EXPECT_EQ((*e)[1].bbox_min, (Vec3{0, 0, 0}));
  EXPECT_EQ((*e)[1].bbox_max, (Vec3{5, 5, 5}));
  EXPECT_EQ((*e)[2].bbox_max, (Vec3{9, 9, 9}));
  // The triangle has an area, but a group's extent reports only its box.
  EXPECT_EQ((*e)[2].area, 0.0);

  const std::vector<Key> missing{Key{Key::Group{"lid"}}};
  auto no_group = geometry::extents_of_keys(g, &loaded, missing);
  ASSERT_FALSE(no_group.ok());
  // A missing group is an error of kind Key, unlike the missing edge of a box, which is of kind
  // Value. Callers that tell the kinds apart depend on this.
  EXPECT_EQ(no_group.error().kind, ErrorKind::Key);
  EXPECT_EQ(no_group.error().message,
            "no physical group \"lid\" in the mesh; available: core, shell, skin, empty");
  // Without a loaded mesh there are no names to list, so the message gives just the first group
  // asked for.
  auto no_mesh = geometry::extents_of_keys(g, nullptr, keys);
  ASSERT_FALSE(no_mesh.ok());
  EXPECT_EQ(no_mesh.error().kind, ErrorKind::Key);
  EXPECT_EQ(no_mesh.error().message, "no loaded mesh for group 'core'");
}
