/*
 * Checks Geometry::sheet_boolean on areas, ring winding, placement and the state of the objects it
 * touches. The tests push sheets into a Geometry, run one operation and read the result back from
 * the target's id; the tools of a successful call are no longer live. Difference and Intersection
 * work in one shared plane and give polygons, while Union only gathers pieces with their own
 * transforms. The last tests cover sheet_pieces, sheet_profile and PlaneFrame, which link flat
 * polygons to sheets placed in space.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "geom/geometry.hpp"
#include "geom/sheet_outline.hpp"

using namespace quellon;
using namespace tessark::vec3;
using tessark::Sheet;
using tessark::TransformOp;

namespace {

const double kPi = std::numbers::pi;

ObjectShape plate(Vec3 corner, Vec3 u, Vec3 v) { return {Sheet{Sheet::Plate{corner, u, v}}}; }
// The 24 gives a ring of 96 points, which is why the expected areas below use a 96-gon.
ObjectShape disc(double r, Vec3 centre, Vec3 axis = {0, 0, 1}) {
  return {Sheet{Sheet::Disc{r, centre, axis, 24}}};
}
ObjectShape polygon(tessark::Ring2 outer, std::vector<tessark::Ring2> holes, Vec3 position = {}) {
  return {Sheet{Sheet::Polygon{std::move(outer), std::move(holes), position}}};
}
TransformOp turn_about_x(double angle) { return {TransformOp::Rotate{angle, {1, 0, 0}, {0, 0, 0}}}; }

// Shoelace sum, positive for a counter-clockwise ring and negative for a clockwise one: the unit
// square from (0, 0) through (1, 0) gives +1.
double signed_area(const tessark::Ring2& r) {
  double a = 0.0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto& p = r[i];
    // The modulo closes the ring, pairing the last point with the first.
    const auto& q = r[(i + 1) % r.size()];
    a += p[0] * q[1] - q[0] * p[1];
  }
  return 0.5 * a;
}

// Takes absolute values so that the result does not depend on winding. Holes must lie inside the
// outer ring and apart from one another for the subtraction to be right.
double polygon_area(const Sheet::Polygon& p) {
  double a = std::abs(signed_area(p.outer));
  for (const auto& h : p.holes) a -= std::abs(signed_area(h));
  return a;
}

// The polygon sheets an object's shape holds (one for a Sheet, one per piece).
std::vector<Sheet::Polygon> polygons_of(const GeomObject& o) {
  std::vector<Sheet::Polygon> out;
  // A result of one piece is stored as a plain Sheet, and several as SheetPieces. std::get throws
  // if a sheet is not a polygon, which fails the test.
  if (const auto* s = std::get_if<Sheet>(&o.shape.value)) {
    out.push_back(std::get<Sheet::Polygon>(s->value));
  } else {
    for (const SheetPiece& p : std::get<ObjectShape::SheetPieces>(o.shape.value).pieces) {
      // The areas are read from the raw rings, and the callers expect pieces that need no further
      // placing.
      EXPECT_TRUE(p.ops.empty());
      out.push_back(std::get<Sheet::Polygon>(p.sheet.value));
    }
  }
  return out;
}

// Checks the exact message and also that a refused call changes nothing: shapes, transforms and
// live flags must match a copy taken before it. This lets one Geometry serve many refusals in a
// row.
void expect_refused(Geometry& g, SheetBooleanOp op, ObjectId target, std::vector<ObjectId> tools,
                    const std::string& message) {
  std::vector<GeomObject> before = g.objects();
  Status s = g.sheet_boolean(op, target, tools);
  // ASSERT leaves only this helper, so the calling test carries on with its next case.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, message);
  EXPECT_EQ(s.error().kind, ErrorKind::Value);
  ASSERT_EQ(g.objects().size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(g.objects()[i].shape, before[i].shape);
    EXPECT_EQ(g.objects()[i].transforms, before[i].transforms);
    EXPECT_EQ(g.objects()[i].live, before[i].live);
  }
}

// A regular 96-gon of radius r has area 96 * r^2 / 2 * sin(2 pi / 96), which is 48 * 0.04 * sin(pi
// / 48), about 0.1256 here.
const double kDiscHoleArea = 1.0 - 48 * 0.04 * std::sin(kPi / 48);  // 1x1 square less a 96-gon of r 0.2

}  // namespace

TEST(SheetBoolean, PlateLessDisc) {
  Geometry g;
  const ObjectId p = g.push_sheet(plate({0, 0, 0.3}, {1, 0, 0}, {0, 1, 0}), std::nullopt);
  const ObjectId d = g.push_sheet(disc(0.2, {0.5, 0.5, 0.3}), std::nullopt);
  g.name_object(p, "pad");
  ASSERT_TRUE(g.sheet_boolean(SheetBooleanOp::Difference, p, {d}).ok());
  const GeomObject& o = g.object(p);
  const auto* s = std::get_if<Sheet>(&o.shape.value);
  ASSERT_NE(s, nullptr);
  const auto& poly = std::get<Sheet::Polygon>(s->value);
  EXPECT_EQ(poly.holes.size(), 1u);
  EXPECT_EQ(poly.outer.size(), 4u);
  EXPECT_EQ(poly.holes[0].size(), 96u);
  // The plane is parallel to xy, so its height goes into position and the object needs no
  // transforms.
  EXPECT_EQ(poly.position, (Vec3{0, 0, 0.3}));
  EXPECT_TRUE(o.transforms.empty());
  EXPECT_NEAR(polygon_area(poly), 0.8744259918781253, 1e-8);
  EXPECT_NEAR(kDiscHoleArea, 0.8744259918781253, 1e-15);
  EXPECT_FALSE(g.object(d).live);
  EXPECT_TRUE(o.live);
  EXPECT_EQ(o.name, "pad");
  // Result rings: outer counter-clockwise, holes clockwise.
  EXPECT_GT(signed_area(poly.outer), 0.0);
  EXPECT_LT(signed_area(poly.holes[0]), 0.0);
}

TEST(SheetBoolean, TurnedSheetsStayInTheirPlane) {
  Geometry g;
  const ObjectId p = g.push_sheet(plate({0, 0, 0.3}, {1, 0, 0}, {0, 1, 0}), std::nullopt);
  const ObjectId d = g.push_sheet(disc(0.2, {0.5, 0.5, 0.3}), std::nullopt);
  // Both sheets get the same turn, so they stay coplanar and the disc still lies inside the plate.
  g.push_transform(p, turn_about_x(kPi / 4));
  g.push_transform(d, turn_about_x(kPi / 4));
  ASSERT_TRUE(g.sheet_boolean(SheetBooleanOp::Difference, p, {d}).ok());
  const GeomObject& o = g.object(p);
  const auto& poly = std::get<Sheet::Polygon>(std::get<Sheet>(o.shape.value).value);
  // A tilted plane cannot be given by position alone. The polygon is drawn in z = 0, and a
  // rotation followed by a translation carries it into place; swapping the two would put it
  // elsewhere.
  EXPECT_EQ(poly.position, (Vec3{0, 0, 0}));
  ASSERT_EQ(o.transforms.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<TransformOp::Rotate>(o.transforms[0].value));
  EXPECT_TRUE(std::holds_alternative<TransformOp::Translate>(o.transforms[1].value));
  EXPECT_NEAR(polygon_area(poly), kDiscHoleArea, 1e-8);

  // The result, placed by its transforms, lies on the plane the turned plate spans.
  const Vec3 n = turn_about_x(kPi / 4).apply_point({0, 0, 1});
  // The turn axis passes through the origin, so apply_point serves both for this point and for the
  // normal above.
  const Vec3 on_plane = turn_about_x(kPi / 4).apply_point({0, 0, 0.3});
  auto outline = sheet_outline(std::get<Sheet>(o.shape.value), o.transforms);
  ASSERT_TRUE(outline.ok());
  for (const auto* ring : {&outline->outer, &outline->holes.at(0)}) {
    for (const Vec3& q : *ring) EXPECT_NEAR(dot(n, sub(q, on_plane)), 0.0, 1e-12);
  }
  // And it covers the same place: the plate's corner (0, 1) moved by the turn.
  const Vec3 corner = turn_about_x(kPi / 4).apply_point({0, 1, 0.3});
  // The search covers the whole ring because the result may start at a different corner. The plane
  // check alone would miss a shift within the plane.
  double nearest = 1e9;
  for (const Vec3& q : outline->outer) nearest = std::min(nearest, norm(sub(q, corner)));
  EXPECT_LT(nearest, 1e-8);
}

TEST(SheetBoolean, UnionGathersPieces) {
  Geometry g;
  const ObjectId a = g.push_sheet(disc(1, {0, 0, 0}), std::nullopt);
  const ObjectId b = g.push_sheet(disc(0.5, {0, 0, 3}, {1, 0, 0}), std::nullopt);
  const ObjectId n = g.push_sheet({Sheet{Sheet::Nurbs{}}}, std::nullopt);
  const TransformOp up{TransformOp::Translate{{0, 0, 1}}};
  const TransformOp side{TransformOp::Translate{{2, 0, 0}}};
  g.push_transform(a, up);
  g.push_transform(b, side);
  // The discs lie in different planes and one tool is a NURBS sheet; Union accepts both, since it
  // computes no outlines. Each piece takes over its object's transforms, and the target's own list
  // is emptied so that no move is applied twice.
  ASSERT_TRUE(g.sheet_boolean(SheetBooleanOp::Union, a, {b, n}).ok());
  const auto& pieces = std::get<ObjectShape::SheetPieces>(g.object(a).shape.value).pieces;
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].sheet, std::get<Sheet>(disc(1, {0, 0, 0}).value));
  EXPECT_EQ(pieces[0].ops, std::vector<TransformOp>{up});
  EXPECT_EQ(pieces[1].ops, std::vector<TransformOp>{side});
  EXPECT_TRUE(std::holds_alternative<Sheet::Nurbs>(pieces[2].sheet.value));
  EXPECT_TRUE(g.object(a).transforms.empty());
  EXPECT_FALSE(g.object(b).live);
  EXPECT_FALSE(g.object(n).live);

  // United again with nothing: the pieces carry the new move after their own.
  g.push_transform(a, side);
  ASSERT_TRUE(g.sheet_boolean(SheetBooleanOp::Union, a, {}).ok());
  // Fetched again because the union rewrites the shape that the earlier reference pointed into.
  const auto& again = std::get<ObjectShape::SheetPieces>(g.object(a).shape.value).pieces;
  EXPECT_EQ(again[0].ops, (std::vector<TransformOp>{up, side}));
  EXPECT_TRUE(g.object(a).transforms.empty());
}

TEST(SheetBoolean, SplitGivesPieces) {
  Geometry g;
  const ObjectId p = g.push_sheet(plate({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), std::nullopt);
  const ObjectId bar = g.push_sheet(plate({0.45, -1, 0}, {0.1, 0, 0}, {0, 3, 0}), std::nullopt);
  ASSERT_TRUE(g.sheet_boolean(SheetBooleanOp::Difference, p, {bar}).ok());
  const auto polys = polygons_of(g.object(p));
  ASSERT_EQ(polys.size(), 2u);
  // The bar covers x from 0.45 to 0.55 and overshoots the plate in y, leaving two strips of 0.45
  // by 1.
  for (const auto& poly : polys) EXPECT_NEAR(polygon_area(poly), 0.45, 1e-9);
}

TEST(SheetBoolean, EmptyToolList) {
  Geometry g;
  const ObjectId d = g.push_sheet(disc(0.3, {1, 2, 0.7}), std::nullopt);
  // With no tools, Difference keeps the whole region but still turns the disc into a polygon. The
  // height 0.7 moves to position, while the centre (1, 2) stays in the ring's coordinates.
  ASSERT_TRUE(g.sheet_boolean(SheetBooleanOp::Difference, d, {}).ok());
  const auto& poly = std::get<Sheet::Polygon>(std::get<Sheet>(g.object(d).shape.value).value);
  EXPECT_EQ(poly.outer.size(), 96u);
  EXPECT_TRUE(poly.holes.empty());
  EXPECT_EQ(poly.position, (Vec3{0, 0, 0.7}));
  EXPECT_NEAR(polygon_area(poly), 48 * 0.09 * std::sin(kPi / 48), 1e-9);
  for (const auto& q : poly.outer) EXPECT_NEAR(std::hypot(q[0] - 1, q[1] - 2), 0.3, 1e-9);

  const ObjectId e = g.push_sheet(disc(0.3, {0, 0, 0}), std::nullopt);
  // Intersection with no tools has nothing in common to keep, so it is refused as an empty result.
  expect_refused(g, SheetBooleanOp::Intersection, e, {}, "the sheet boolean leaves nothing");
}

TEST(SheetBoolean, HoleWoundLikeItsOuterRingStaysAHole) {
  Geometry g;
  const tessark::Ring2 square{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  // Wound counter-clockwise like the outer ring. Under a nonzero winding rule the two would add up
  // and fill the hole, giving an area of 16 - 0.0625 instead of 14.9375.
  const tessark::Ring2 same_way{{1, 1}, {2, 1}, {2, 2}, {1, 2}};
  const ObjectId p = g.push_sheet(polygon(square, {same_way}), std::nullopt);
  // This tool lies wholly inside the solid part, so it adds a second hole and leaves the given one
  // alone.
  const ObjectId far = g.push_sheet(plate({3.5, 3.5, 0}, {0.25, 0, 0}, {0, 0.25, 0}), std::nullopt);
  ASSERT_TRUE(g.sheet_boolean(SheetBooleanOp::Difference, p, {far}).ok());
  const auto polys = polygons_of(g.object(p));
  ASSERT_EQ(polys.size(), 1u);
  EXPECT_EQ(polys[0].holes.size(), 2u);
  EXPECT_NEAR(polygon_area(polys[0]), 16 - 1 - 0.0625, 1e-9);
}

TEST(SheetBoolean, DownwardNormalFrame) {
  // The first outline turns clockwise seen from +z: its plane normal is -z.
  Geometry g;
  // The sides are swapped, so u x v points to -z. The result must still sit at z = 2 without
  // transforms and not come out mirrored below the plane.
  const ObjectId p = g.push_sheet(plate({0, 0, 2}, {0, 1, 0}, {1, 0, 0}), std::nullopt);
  const ObjectId d = g.push_sheet(disc(0.2, {0.5, 0.5, 2}), std::nullopt);
  ASSERT_TRUE(g.sheet_boolean(SheetBooleanOp::Intersection, p, {d}).ok());
  const auto polys = polygons_of(g.object(p));
  ASSERT_EQ(polys.size(), 1u);
  EXPECT_EQ(polys[0].position, (Vec3{0, 0, 2}));
  EXPECT_TRUE(g.object(p).transforms.empty());
  EXPECT_NEAR(polygon_area(polys[0]), 48 * 0.04 * std::sin(kPi / 48), 1e-9);
}

TEST(SheetBoolean, Refusals) {
  Geometry g;
  // Ids follow the push order, and the messages below quote them, so inserting an object changes
  // the expected texts.
  const ObjectId p = g.push_sheet(plate({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), std::nullopt);   // 0
  const ObjectId box = g.push_box({1, 1, 1}, {}, std::nullopt);                             // 1
  const ObjectId far = g.push_sheet(disc(0.1, {5, 5, 0}), std::nullopt);                   // 2
  const ObjectId nurbs = g.push_sheet({Sheet{Sheet::Nurbs{}}}, std::nullopt);               // 3
  // The pair above and near brackets the plane tolerance: an offset of 1e-3 is refused and one of
  // 1e-12 is accepted.
  const ObjectId above = g.push_sheet(disc(0.1, {0.5, 0.5, 1e-3}), std::nullopt);           // 4
  // Both sides run along x, so the outline has no area and gives no normal.
  const ObjectId flat = g.push_sheet(plate({0, 0, 0}, {1, 0, 0}, {2, 0, 0}), std::nullopt);  // 5
  const ObjectId near = g.push_sheet(disc(0.1, {0.5, 0.5, 1e-12}), std::nullopt);          // 6
  const ObjectId far2 = g.push_sheet(disc(0.1, {7, 7, 0}), std::nullopt);                  // 7
  using Op = SheetBooleanOp;
  expect_refused(g, Op::Difference, box, {p}, "a sheet combines with sheets only, object 1 is a solid");
  // The valid tool comes first in the list; it must stay live although the refusal is caused by
  // the second.
  expect_refused(g, Op::Union, p, {far, box}, "a sheet combines with sheets only, object 1 is a solid");
  expect_refused(g, Op::Difference, p, {nurbs}, "a NURBS sheet does not take part in sheet booleans");
  expect_refused(g, Op::Difference, p, {above}, "sheet booleans need every sheet in one plane");
  expect_refused(g, Op::Difference, flat, {}, "a degenerate sheet outline has no plane");
  expect_refused(g, Op::Intersection, far, {far2}, "the sheet boolean leaves nothing");
  // A target among its own tools would be used up by its result.
  expect_refused(g, Op::Difference, p, {near, p}, "object 0 is both the target and a tool");
  expect_refused(g, Op::Union, p, {p}, "object 0 is both the target and a tool");
  // Kept last because this call succeeds, which rewrites p and uses up near.
  EXPECT_TRUE(g.sheet_boolean(Op::Difference, p, {near}).ok());
}

TEST(SheetBoolean, PiecesAndProfiles) {
  Geometry g;
  const ObjectId p = g.push_sheet(plate({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), std::nullopt);
  const ObjectId box = g.push_box({1, 1, 1}, {}, std::nullopt);
  const ObjectId d = g.push_sheet(disc(1, {0, 0, 0}), std::nullopt);
  const TransformOp up{TransformOp::Translate{{0, 0, 1}}};
  g.push_transform(p, up);
  auto pieces = g.sheet_pieces(p);
  ASSERT_TRUE(pieces.ok());
  ASSERT_EQ(pieces->size(), 1u);
  EXPECT_EQ((*pieces)[0].ops, std::vector<TransformOp>{up});

  auto profile = g.sheet_profile(p);
  ASSERT_TRUE(profile.ok());
  // The order is corner, corner + u, corner + u + v, corner + v, with the object's move of 1 in z
  // already applied.
  EXPECT_EQ(*profile, (tessark::Ring3{{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}));
  EXPECT_EQ(g.sheet_profile(d)->size(), 96u);
  EXPECT_EQ(g.sheet_profile(box).error().message, "object 1 is not a sheet profile");
  g.remove(d);
  // A removed sheet keeps its id but is refused with the same message as a solid.
  EXPECT_EQ(g.sheet_profile(d).error().message, "object 2 is not a sheet profile");
  // The union still takes the removed d as a tool, which gives p two pieces. A profile is a single
  // ring, so p no longer has one.
  ASSERT_TRUE(g.sheet_boolean(SheetBooleanOp::Union, p, {d}).ok());
  EXPECT_EQ(g.sheet_profile(p).error().message, "sheet 0 has several pieces, it is no profile");
}

TEST(PlaneFrames, CarryTheFramePlaneOntoTheSheetPlane) {
  const Vec3 normals[] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {0, -1, 0}, {0.3, -0.4, 0.866}, {-0.6, 0.0, -0.8}};
  for (Vec3 n : normals) {
    // Normals are scaled to unit length first: (0.3, -0.4, 0.866) is only close to 1, not within
    // the 1e-14 asked below.
    n = scale(n, 1.0 / norm(n));
    const Vec3 p{0.7, -1.2, 2.5};
    const PlaneFrame f = PlaneFrame::from_normal(p, n);
    EXPECT_NEAR(dot(f.u, f.u), 1.0, 1e-14);
    EXPECT_NEAR(dot(f.v, f.v), 1.0, 1e-14);
    EXPECT_NEAR(dot(f.u, f.v), 0.0, 1e-14);
    // The absolute value allows u x v to point along n or against it.
    EXPECT_NEAR(std::abs(dot(cross(f.u, f.v), n)), 1.0, 1e-14);
    // A frame point (x, y, 0) lands on the plane at origin + x u + y v, and projects back.
    for (const tessark::Point2 q : {tessark::Point2{0, 0}, {1, 0}, {0.25, -3}}) {
      // With no ops the frame plane is horizontal and its height is in origin[2], so z must be set
      // here. Otherwise the point starts at z = 0 and the ops carry it onto the plane.
      tessark::Ring3 lifted = apply_transform_ops({{q[0], q[1], f.ops.empty() ? f.origin[2] : 0.0}}, f.ops);
      EXPECT_NEAR(dot(n, sub(lifted[0], p)), 0.0, 1e-12);
      const auto shapes = project_outlines({SheetOutline{lifted, {}}}, f);
      // The indices are shape, ring, point, coordinate. Projecting the lifted point must give q
      // back, so the ops and the u and v axes have to describe the same frame.
      EXPECT_NEAR(shapes[0][0][0][0], q[0], 1e-12);
      EXPECT_NEAR(shapes[0][0][0][1], q[1], 1e-12);
    }
  }
}
