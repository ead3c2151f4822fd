/*
 * Checks the smooth path built through a list of points, and the sweep and loft operations that
 * turn sheet profiles into solids. The path tests compare sampled points with a second formula or
 * with values worked out by hand. The sweep and loft tests each fill their own Geometry, run the
 * operation on the ids it handed out, then read the recorded primitive back through spec_of. A
 * successful operation adds an object and leaves its profiles no longer live, while a refused one
 * must leave the object count and the checked profiles as they were.
 */
#include "geom/path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "geom/geometry.hpp"

using namespace quellon;
using namespace tessark::vec3;
using tessark::PrimitiveSpec;
using tessark::Sheet;
using tessark::TransformOp;

namespace {

ObjectShape path_plate(Vec3 corner, Vec3 u, Vec3 v) { return {Sheet{Sheet::Plate{corner, u, v}}}; }
ObjectShape path_disc(double r, Vec3 centre) { return {Sheet{Sheet::Disc{r, centre, {0, 0, 1}, 24}}}; }

const PrimitiveSpec& spec_of(const Geometry& g, ObjectId id) {
  // std::get throws if the object holds another kind of shape, so a result that is not a primitive
  // fails the test here.
  return std::get<PrimitiveSpec>(g.object(id).shape.value);
}

// Centripetal Catmull-Rom in Hermite form: an independent formula for the same curve.
Vec3 hermite_point(const Vec3& P0, const Vec3& P1, const Vec3& P2, const Vec3& P3, double s) {
  // The knot spacing is the square root of the chord length. Neighbouring points must differ,
  // because a zero spacing would be a divisor below.
  const double t01 = std::sqrt(norm(sub(P1, P0)));
  const double t12 = std::sqrt(norm(sub(P2, P1)));
  const double t23 = std::sqrt(norm(sub(P3, P2)));
  Vec3 m1, m2;
  for (int k = 0; k < 3; ++k) {
    // The tangents are scaled by t12 so that s runs from 0 to 1 between P1 and P2. With all
    // spacings equal to 1, m1 reduces to (P2 - P0) / 2, the uniform Catmull-Rom tangent.
    m1[k] = t12 * ((P1[k] - P0[k]) / t01 - (P2[k] - P0[k]) / (t01 + t12) + (P2[k] - P1[k]) / t12);
    m2[k] = t12 * ((P2[k] - P1[k]) / t12 - (P3[k] - P1[k]) / (t12 + t23) + (P3[k] - P2[k]) / t23);
  }
  // At s = 0 only h00 is nonzero and the result is P1; at s = 1 only h01 is, giving P2.
  const double h00 = 2 * s * s * s - 3 * s * s + 1, h10 = s * s * s - 2 * s * s + s;
  const double h01 = -2 * s * s * s + 3 * s * s, h11 = s * s * s - s * s;
  Vec3 p;
  for (int k = 0; k < 3; ++k) p[k] = h00 * P1[k] + h10 * m1[k] + h01 * P2[k] + h11 * m2[k];
  return p;
}

}  // namespace

TEST(SweepPath, ThroughEveryPointWithSevenBetween) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<Vec3> pts;
    for (int i = 0; i < 5; ++i) pts.push_back({u(rng), u(rng), u(rng)});
    const std::vector<Vec3> path = sweep_path(pts);
    // Five points make four spans of eight steps each, plus the starting point: 33.
    ASSERT_EQ(path.size(), 1u + 8u * 4u);
    const auto n = static_cast<std::int64_t>(pts.size());
    // The given points must come back exactly; only those between them get a tolerance, as the two
    // formulas round differently.
    for (std::int64_t k = 0; k < n; ++k) EXPECT_EQ(path[8 * k], pts[k]);
    for (std::int64_t k = 0; k + 1 < n; ++k) {
      // The first span asks for index -1 and the last for index 5, both outside the list, so the
      // indices have to be signed.
      const Vec3 P0 = spline_control_point(pts, k - 1), P3 = spline_control_point(pts, k + 2);
      for (int m = 1; m < 8; ++m) {
        const Vec3 ref = hermite_point(P0, pts[k], pts[k + 1], P3, m / 8.0);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(path[8 * k + m][c], ref[c], 1e-12);
      }
    }
  }
}

TEST(SweepPath, EvenStepsOnALineStayEven) {
  const std::vector<Vec3> path = sweep_path({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  ASSERT_EQ(path.size(), 17u);
  for (int k = 0; k < 17; ++k) {
    EXPECT_NEAR(path[k][0], k / 8.0, 1e-15);
    EXPECT_EQ(path[k][1], 0.0);
    EXPECT_EQ(path[k][2], 0.0);
  }
  // A control point beyond an end mirrors the neighbour through that end: 2 * (0, 0, 0) - (1, 2,
  // 3) before the start, 2 * (1, 2, 3) - (0, 0, 0) after the finish.
  EXPECT_EQ(spline_control_point({{0, 0, 0}, {1, 2, 3}}, -1), (Vec3{-1, -2, -3}));
  EXPECT_EQ(spline_control_point({{0, 0, 0}, {1, 2, 3}}, 2), (Vec3{2, 4, 6}));
}

TEST(Sweep, RecordsAPipeAndUsesTheDiscUp) {
  Geometry g;
  const ObjectId d = g.push_sheet(path_disc(0.25, {5, 5, 5}), std::nullopt);
  g.bring_to_front({});
  auto r = g.sweep(d, {{0, 0, 0}, {0, 0, 1}}, 0.05);
  ASSERT_TRUE(r.ok());
  const auto& pipe = std::get<PrimitiveSpec::Pipe>(spec_of(g, *r).value);
  // Two points stay a plain straight segment with nothing inserted, and the disc's centre (5, 5,
  // 5) does not shift the path.
  EXPECT_EQ(pipe.path, (std::vector<Vec3>{{0, 0, 0}, {0, 0, 1}}));
  EXPECT_EQ(pipe.radius, 0.25);
  EXPECT_EQ(pipe.segments, 16u);
  EXPECT_EQ(g.object(*r).maxh, 0.05);
  EXPECT_FALSE(g.object(d).live);
  EXPECT_TRUE(g.object(*r).live);

  const ObjectId d2 = g.push_sheet(path_disc(0.1, {}), std::nullopt);
  auto r3 = g.sweep(d2, {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}}, std::nullopt);
  ASSERT_TRUE(r3.ok());
  const auto& p3 = std::get<PrimitiveSpec::Pipe>(spec_of(g, *r3).value).path;
  // Three points do get the smooth path: 1 + 8 * 2 = 17 entries, with the given points at 0, 8 and
  // 16.
  ASSERT_EQ(p3.size(), 17u);
  EXPECT_EQ(p3[8], (Vec3{1, 1, 0}));
  EXPECT_EQ(p3[16], (Vec3{2, 0, 0}));
}

TEST(Sweep, RepeatedPointsAreDropped) {
  Geometry g;
  const ObjectId d = g.push_sheet(path_disc(0.1, {}), std::nullopt);
  // A repeat in the middle and one at the end: each would give a span of zero length.
  const std::vector<Vec3> with_repeats = {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2, 1, 0}, {2, 1, 0}};
  auto r = g.sweep(d, with_repeats, std::nullopt);
  ASSERT_TRUE(r.ok());
  const auto& path = std::get<PrimitiveSpec::Pipe>(spec_of(g, *r).value).path;
  EXPECT_EQ(path, sweep_path({{0, 0, 0}, {1, 0, 0}, {2, 1, 0}}));
  for (const Vec3& p : path) {
    for (double c : p) EXPECT_TRUE(std::isfinite(c));
  }
  // Far-apart knots whose small steps vanish in rounding still give finite points.
  const auto huge = sweep_path({{0, 0, 0}, {1e300, 0, 0}, {1e300, 1e-300, 0}});
  for (const Vec3& p : huge) {
    for (double c : p) EXPECT_TRUE(std::isfinite(c));
  }
}

TEST(Sweep, Refusals) {
  const std::string disc_text =
      "the profile must be a disc from Geometry.disc, not moved after (tessark sweeps round tubes)";
  Geometry g;
  const ObjectId moved = g.push_sheet(path_disc(0.1, {}), std::nullopt);
  // Even a plain translation rules a disc out for a sweep, whereas a loft accepts a moved one.
  g.push_transform(moved, {TransformOp::Translate{{1, 0, 0}}});
  const ObjectId p = g.push_sheet(path_plate({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), std::nullopt);
  const ObjectId removed = g.push_sheet(path_disc(0.1, {}), std::nullopt);
  g.remove(removed);
  const ObjectId box = g.push_box({1, 1, 1}, {}, std::nullopt);
  const ObjectId good = g.push_sheet(path_disc(0.1, {}), std::nullopt);
  struct Case {
    ObjectId profile;
    std::vector<Vec3> points;
    std::string text;
  };
  // The last case has enough points to pass the first count and fails only once the repeat is
  // dropped.
  const Case cases[] = {
      {moved, {{0, 0, 0}, {1, 0, 0}}, disc_text},
      {p, {{0, 0, 0}, {1, 0, 0}}, disc_text},
      {removed, {{0, 0, 0}, {1, 0, 0}}, disc_text},
      {box, {{0, 0, 0}, {1, 0, 0}}, disc_text},
      {good, {{0, 0, 0}}, "a sweep needs at least two path points"},
      {good, {}, "a sweep needs at least two path points"},
      {good, {{1, 2, 3}, {1, 2, 3}}, "a sweep needs at least two distinct path points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = g.sweep(c.profile, c.points, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(r.error().kind, ErrorKind::Value);
    // Five pushes, five objects: the removed disc still counts, and a refusal adds nothing.
    EXPECT_EQ(g.objects().size(), 5u);
    EXPECT_TRUE(g.object(good).live);
  }
}

TEST(Loft, RecordsTheRingsAndUsesBothUp) {
  Geometry g;
  const ObjectId a = g.push_sheet(path_disc(1, {0, 0, 0}), std::nullopt);
  const ObjectId b = g.push_sheet(path_disc(0.5, {0, 0, 2}), std::nullopt);
  g.push_transform(b, {TransformOp::Translate{{0, 0, 1}}});
  auto r = g.loft(a, b, 0.2);
  ASSERT_TRUE(r.ok());
  const auto& loft = std::get<PrimitiveSpec::Loft>(spec_of(g, *r).value);
  ASSERT_EQ(loft.a.size(), 96u);
  ASSERT_EQ(loft.b.size(), 96u);
  // The rim starts along z x (1, 0, 0) = (0, 1, 0).
  EXPECT_EQ(loft.a[0], (Vec3{0, 1, 0}));
  EXPECT_EQ(loft.b[0], (Vec3{0, 0.5, 3}));  // after the profile's move
  EXPECT_EQ(g.object(*r).maxh, 0.2);
  EXPECT_FALSE(g.object(a).live);
  EXPECT_FALSE(g.object(b).live);
  // Both profiles are used up by now; the message names the first one, object 0.
  auto again = g.loft(a, b, std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "object 0 is not a sheet profile");
}

TEST(Loft, Refusals) {
  Geometry g;
  const ObjectId d = g.push_sheet(path_disc(1, {}), std::nullopt);                          // 0
  const ObjectId p = g.push_sheet(path_plate({0, 0, 1}, {1, 0, 0}, {0, 1, 0}), std::nullopt);  // 1
  const ObjectId u = g.push_sheet(path_disc(1, {0, 0, 2}), std::nullopt);                   // 2
  const ObjectId t = g.push_sheet(path_disc(1, {0, 0, 3}), std::nullopt);                   // 3
  const ObjectId box = g.push_box({1, 1, 1}, {}, std::nullopt);                             // 4
  // The union keeps id 2 for the result, now two separate discs at z = 2 and z = 3, and uses up
  // object 3. The cases below rely on both effects.
  ASSERT_TRUE(g.sheet_boolean(SheetBooleanOp::Union, u, {t}).ok());
  struct Case {
    ObjectId a, b;
    std::string text;
  };
  const Case cases[] = {
      {d, p, "both profiles need the same vertex count"},
      {u, d, "sheet 2 has several pieces, it is no profile"},
      {d, box, "object 4 is not a sheet profile"},
      {t, d, "object 3 is not a sheet profile"},
      {d, d, "a loft needs two different profiles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = g.loft(c.a, c.b, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(g.objects().size(), 5u);
    // The cases share these profiles, so a refusal that used one up would also spoil the cases
    // after it.
    EXPECT_TRUE(g.object(d).live);
    EXPECT_TRUE(g.object(p).live);
  }
}
