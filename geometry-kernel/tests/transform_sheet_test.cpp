/*
 * Checks how TransformOp moves points and how Sheet::from_points sorts a ring of points into a
 * flat polygon, a plate or nothing. Transforms are compared with images worked out by hand, then
 * rotations and mirrors are tested on random input through properties that need no known image.
 * The sheet tests probe the tolerances from both sides and require the stored coordinates to equal
 * the input exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "geometry-kernel/sheet.hpp"
#include "geometry-kernel/transform_op.hpp"

using namespace tessark;

namespace {

// The tolerance holds for each coordinate by itself, not for the distance between the points.
void expect_sheet_near(const Vec3& a, const Vec3& b, double tol) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << "coordinate " << k;
}

TransformOp rotate(double angle, Vec3 axis, Vec3 centre) { return {TransformOp::Rotate{angle, axis, centre}}; }

}  // namespace

TEST(TransformOp, KnownImages) {
  const double pi = std::numbers::pi;
  struct Case {
    const char* what;
    TransformOp op;
    Vec3 p;
    Vec3 image;
  };
  // The mirror plane is x = 1 whatever the length of its normal, so x = 3 goes to 2 * 1 - 3 = -1.
  // The stretch scales offsets from its centre: (2, 2, 2) becomes (4, -2, 1), which added to (1,
  // 1, 1) gives (5, -1, 2).
  const Case cases[] = {
      {"translate", {TransformOp::Translate{{1, -2, 3}}}, {1, 1, 1}, {2, -1, 4}},
      {"quarter turn about +z is right-handed", rotate(pi / 2, {0, 0, 1}, {0, 0, 0}), {1, 0, 0}, {0, 1, 0}},
      {"axis length does not matter", rotate(pi / 2, {0, 0, 5}, {0, 0, 0}), {1, 0, 0}, {0, 1, 0}},
      {"quarter turn about +x", rotate(pi / 2, {1, 0, 0}, {0, 0, 0}), {0, 1, 0}, {0, 0, 1}},
      {"half turn about an off-origin line", rotate(pi, {0, 0, 1}, {1, 0, 0}), {2, 0, 7}, {0, 0, 7}},
      {"mirror with a long normal", {TransformOp::Mirror{{2, 0, 0}, {1, 5, 5}}}, {3, 1, 1}, {-1, 1, 1}},
      {"stretch about a centre", {TransformOp::Stretch{{2, -1, 0.5}, {1, 1, 1}}}, {3, 3, 3}, {5, -1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Not an exact comparison, because the cosine of the double nearest π/2 is about 6e-17 and not
    // zero.
    expect_sheet_near(c.op.apply_point(c.p), c.image, 1e-15);
  }
}

// Rotations keep distances to the axis line and the position along it, turn by the
// angle, and a full turn or the opposite turn brings points back.
TEST(TransformOp, RotationProperties) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (int trial = 0; trial < 200; ++trial) {
    const Vec3 axis{u(rng), u(rng), u(rng)};
    const Vec3 centre{u(rng), u(rng), u(rng)};
    const Vec3 p{u(rng), u(rng), u(rng)};
    // Reaches from -4 to 4, past half a turn either way, so angles that wrap are covered too.
    const double angle = 2.0 * u(rng);
    const Vec3 q = rotate(angle, axis, centre).apply_point(p);
    const Vec3 k = vec3::scale(axis, 1.0 / vec3::norm(axis));
    const Vec3 wp = vec3::sub(p, centre);
    const Vec3 wq = vec3::sub(q, centre);
    EXPECT_NEAR(vec3::dot(wp, k), vec3::dot(wq, k), 1e-12);
    // Together with the equal position along the axis, an equal distance to the centre means an
    // equal distance to the axis line.
    EXPECT_NEAR(vec3::norm(wp), vec3::norm(wq), 1e-12);
    // The signed angle between the radial parts, measured about k.
    const Vec3 rp = vec3::sub(wp, vec3::scale(k, vec3::dot(wp, k)));
    const Vec3 rq = vec3::sub(wq, vec3::scale(k, vec3::dot(wq, k)));
    // Both arguments carry the same factor |rp||rq|, so the radial parts need no normalising.
    const double turned = std::atan2(vec3::dot(vec3::cross(rp, rq), k), vec3::dot(rp, rq));
    // atan2 stays within half a turn, so whole turns are removed first: an angle of 4 is measured
    // as 4 - 2π ≈ -2.28. The tolerance is wider than above because round-off weighs more on the
    // angle when p lies close to the axis.
    EXPECT_NEAR(std::remainder(turned - angle, 2 * std::numbers::pi), 0.0, 1e-9);
    expect_sheet_near(rotate(-angle, axis, centre).apply_point(q), p, 1e-12);
    expect_sheet_near(rotate(2 * std::numbers::pi, axis, centre).apply_point(p), p, 1e-12);
    expect_sheet_near(rotate(0.0, axis, centre).apply_point(p), p, 1e-15);
    // A mirror is its own inverse and fixes the points of its plane.
    const TransformOp m{TransformOp::Mirror{axis, centre}};
    expect_sheet_near(m.apply_point(m.apply_point(p)), p, 1e-12);
    // Taking off the offset along the normal drops p onto the mirror plane through `centre`.
    const Vec3 on_plane = vec3::sub(p, vec3::scale(k, vec3::dot(wp, k)));
    expect_sheet_near(m.apply_point(on_plane), on_plane, 1e-12);
  }
}

TEST(SheetFromPoints, Classification) {
  enum Expect { Polygon, Plate, Nothing };
  struct Case {
    const char* what;
    Ring3 points;
    std::vector<Ring3> holes;
    Expect expect;
  };
  // (0, c, s) is a unit vector, so the tilted rectangle below has sides of 2 and 1.
  const double c = std::cos(0.3), s = std::sin(0.3);
  // A ring of nearly constant z is a polygon; otherwise four points form a plate when the third is
  // near second + fourth - first. The skew quad would need (1, 1.2, 0.5) there and has (1, 1, 1).
  // The far pair shows that the tolerance is taken per coordinate: a miss of 1e-2 passes in x,
  // near 1e6, and fails in z, near 1.
  const Case cases[] = {
      {"flat triangle", {{0, 0, 0.5}, {1, 0, 0.5}, {1, 1, 0.5}}, {}, Polygon},
      {"z spread 1e-13 is flat", {{0, 0, 1}, {1, 0, 1 + 1e-13}, {1, 1, 1}}, {}, Polygon},
      {"z spread 1e-9 is neither", {{0, 0, 1}, {1, 0, 1 + 1e-9}, {1, 1, 1}}, {}, Nothing},
      {"tilted rectangle", {{0, 0, 0}, {2, 0, 0}, {2, c, s}, {0, c, s}}, {}, Plate},
      {"skew quad", {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1.2, 0.5}}, {}, Nothing},
      {"square in the xz plane", {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {}, Plate},
      {"the same square with a hole", {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}},
       {{{0.2, 0, 0.2}, {0.4, 0, 0.2}, {0.4, 0, 0.4}}}, Nothing},
      {"far parallelogram: the tolerance grows with the coordinate",
       {{1e6, 0, 0}, {1e6 + 1, 0, 0}, {1e6 + 1 + 1e-2, 1, 1}, {1e6, 1, 1}}, {}, Plate},
      {"the same skew in z, where the coordinates are small",
       {{1e6, 0, 0}, {1e6 + 1, 0, 0}, {1e6 + 1, 1, 1 + 1e-2}, {1e6, 1, 1}}, {}, Nothing},
      {"no points", {}, {}, Nothing},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    const auto sheet = Sheet::from_points(t.points, t.holes);
    switch (t.expect) {
      case Nothing:
        EXPECT_FALSE(sheet.has_value());
        break;
      case Polygon: {
        ASSERT_TRUE(sheet.has_value());
        const auto* p = std::get_if<Sheet::Polygon>(&sheet->value);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->outer.size(), t.points.size());
        // The height is that of the first point, not a mean, so the ring with a spread of 1e-13
        // sits at exactly 1.
        EXPECT_EQ(p->position, (Vec3{0, 0, t.points[0][2]}));
        for (std::size_t i = 0; i < t.points.size(); ++i) {
          EXPECT_EQ(p->outer[i], (Point2{t.points[i][0], t.points[i][1]}));
        }
        break;
      }
      case Plate: {
        ASSERT_TRUE(sheet.has_value());
        const auto* p = std::get_if<Sheet::Plate>(&sheet->value);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->corner, t.points[0]);
        // The sides run from the first point to the second and to the fourth. The third point is
        // not stored, so in the far case its 1e-2 offset is lost.
        EXPECT_EQ(p->u, vec3::sub(t.points[1], t.points[0]));
        EXPECT_EQ(p->v, vec3::sub(t.points[3], t.points[0]));
        break;
      }
    }
  }
}

TEST(SheetFromPoints, FlatPolygonKeepsHoleXYWhateverTheirZ) {
  // The outer ring alone decides that the sheet is flat and at z = 2; hole points at 9, -3 and 0
  // neither spoil that nor leave a trace.
  const auto sheet = Sheet::from_points({{0, 0, 2}, {4, 0, 2}, {4, 4, 2}, {0, 4, 2}},
                                        {{{1, 1, 9}, {2, 1, -3}, {2, 2, 0}}});
  ASSERT_TRUE(sheet.has_value());
  const auto& p = std::get<Sheet::Polygon>(sheet->value);
  ASSERT_EQ(p.holes.size(), 1u);
  EXPECT_EQ(p.holes[0], (Ring2{{1, 1}, {2, 1}, {2, 2}}));
}
