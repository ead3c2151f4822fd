// The local thickness at the triangles of assembled complexes against their drawn
// dimensions: a slab, a fin fused on a block, a film between two blocks, and wedges on
// either side of the facing angle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "geometry-kernel/brep/thickness.hpp"
#include "geometry-kernel/tests/thin_scenes.hpp"

using namespace tessark;
using tessark::testing::assembled;
using tessark::testing::box_solid;

namespace {

constexpr double kThickInf = std::numeric_limits<double>::infinity();

struct SidesMeasured {
  Plc plc;
  std::vector<brep::SideThickness> sides;
};

SidesMeasured measure_sides(Plc plc) {
  SidesMeasured m{std::move(plc), {}};
  m.sides = brep::side_thickness(m.plc, *BrepIndex::from_plc(m.plc));
  return m;
}

Vec3 thickness_centroid(const Plc& plc, std::size_t t) {
  Vec3 c{0, 0, 0};
  for (const std::uint32_t v : plc.triangles[t]) c = vec3::add(c, vec3::scale(plc.vertices[v], 1.0 / 3.0));
  return c;
}

// The thickness on the side of triangle t that faces `region`.
double side_toward(const SidesMeasured& m, std::size_t t, std::uint32_t region) {
  const RegionPair r = m.plc.triangle_regions[t];
  EXPECT_TRUE(r.front == region || r.back == region) << t;
  return r.front == region ? m.sides[t].front : m.sides[t].back;
}

}  // namespace

TEST(BrepThickness, SlabFacesMeasureItsThicknessAndItsWidth) {
  tessark::testing::OwnedScene scene;
  scene.solid(box_solid({0, 0, 0}, {1, 2, 1e-3}), 1);
  const SidesMeasured m = measure_sides(assembled(scene));
  ASSERT_EQ(m.sides.size(), m.plc.triangles.size());
  for (std::size_t t = 0; t < m.sides.size(); ++t) {
    const Vec3 c = thickness_centroid(m.plc, t);
    // Top and bottom see each other 1e-3 apart, the x sides 1 apart, the y sides 2.
    const double expected = c[2] == 0.0 || c[2] == 1e-3 ? 1e-3 : (c[0] == 0.0 || c[0] == 1.0 ? 1.0 : 2.0);
    EXPECT_NEAR(side_toward(m, t, 1), expected, 1e-12) << t;
    // Nothing is measured outside.
    const RegionPair r = m.plc.triangle_regions[t];
    EXPECT_EQ(r.front == 0 ? m.sides[t].front : m.sides[t].back, kThickInf) << t;
  }
}

TEST(BrepThickness, FinOnABlockIsThinWhereItStands) {
  // A block and a 1e-4 fin fused on it (one region): the fin's broad sides see each
  // other; its top sees the block's bottom through the fin.
  const double w = 1e-4;
  const SidesMeasured m = measure_sides(tessark::testing::fin_on_block(w));
  int sides = 0;
  for (std::size_t t = 0; t < m.sides.size(); ++t) {
    const Vec3 c = thickness_centroid(m.plc, t);
    const double d = side_toward(m, t, 1);
    if (c[2] > 1.0 && (c[0] == 0.5 || c[0] == 0.5 + w)) {
      ++sides;
      EXPECT_NEAR(d, w, 1e-12) << t;
    } else if (c[2] == 1.2) {
      EXPECT_NEAR(d, 1.2, 1e-12) << t;
    } else {
      EXPECT_GE(d, 0.2) << t;
    }
  }
  EXPECT_EQ(sides, 4);
}

TEST(BrepThickness, EachSideOfAFilmBetweenBlocksMeasuresItsOwnRegion) {
  const double t_film = 2e-4;
  const SidesMeasured m = measure_sides(tessark::testing::film_between_blocks(t_film));
  int shared = 0;
  for (std::size_t t = 0; t < m.sides.size(); ++t) {
    const RegionPair r = m.plc.triangle_regions[t];
    if (r.front != 2 && r.back != 2) continue;
    const double z = thickness_centroid(m.plc, t)[2];
    if (z != 0.3 && z != 0.3 + t_film) continue;
    ++shared;
    EXPECT_NEAR(side_toward(m, t, 2), t_film, 1e-12) << t;
    EXPECT_NEAR(side_toward(m, t, z == 0.3 ? 1 : 3), 0.3, 1e-12) << t;
  }
  EXPECT_GE(shared, 4);
}

TEST(BrepThickness, WedgesAreThinOnlyWhenTheirSidesNearlyFace) {
  // A prism whose cross-section is an isosceles triangle with its apex angle between the
  // two long sides; the long sides' thickness is the distance from a centroid to the
  // other side along the normal, finite only below the facing angle of 30 degrees.
  struct Case {
    double apex_deg;
    bool thin;
  };
  for (const Case c : {Case{10.0, true}, Case{25.0, true}, Case{45.0, false}, Case{90.0, false}}) {
    SCOPED_TRACE(c.apex_deg);
    const double half = c.apex_deg / 2 * M_PI / 180;
    const double length = 1.0, open = std::tan(half) * length;
    // Apex edge along y at x = 0; the sides open toward +x.
    const std::vector<Vec3> p = {{0, 0, 0},       {length, 0, -open}, {length, 0, open},
                                 {0, 1, 0},       {length, 1, -open}, {length, 1, open}};
    const std::vector<std::array<int, 3>> faces = {{0, 1, 2}, {3, 5, 4}, {0, 3, 4}, {0, 4, 1},
                                                   {0, 2, 5}, {0, 5, 3}, {1, 4, 5}, {1, 5, 2}};
    tessark::testing::OwnedScene scene;
    scene.solid(tessark::testing::mesh_solid(p, faces), 1);
    const SidesMeasured m = measure_sides(assembled(scene));
    int long_sides = 0;
    for (std::size_t t = 0; t < m.sides.size(); ++t) {
      const Vec3 a = m.plc.vertices[m.plc.triangles[t][0]], b = m.plc.vertices[m.plc.triangles[t][1]],
                 cc = m.plc.vertices[m.plc.triangles[t][2]];
      const Vec3 n = vec3::cross(vec3::sub(b, a), vec3::sub(cc, a));
      if (std::fabs(n[2]) < 0.5 * vec3::norm(n)) continue;  // the end caps and the base
      ++long_sides;
      const Vec3 g = thickness_centroid(m.plc, t);
      // The other side's plane: z = -+ x tan(half); along the unit normal of this side.
      const double sign = g[2] > 0 ? -1.0 : 1.0;
      const Vec3 u = vec3::scale(n, (n[2] * g[2] > 0 ? -1.0 : 1.0) / vec3::norm(n));  // inward
      const double s = (sign * std::tan(half) * g[0] - g[2]) / (u[2] - sign * std::tan(half) * u[0]);
      const double d = side_toward(m, t, 1);
      if (c.thin)
        EXPECT_NEAR(d, s, 1e-12) << t;
      else
        EXPECT_EQ(d, kThickInf) << t;
    }
    EXPECT_EQ(long_sides, 4);
  }
}
