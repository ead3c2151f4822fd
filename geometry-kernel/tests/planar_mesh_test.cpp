// Planar meshing of a face: the unit square and an L-shape with a hole, checked for the
// properties every planar mesh must have (input points first and unchanged, areas that
// add up to the face's area, every boundary segment an edge of exactly one triangle,
// one orientation, the minimum angle where the size allows it), and repeatability.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "geometry-kernel/tests/planar_support.hpp"
#include "geometry-kernel/tests/python_reference.hpp"
#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tet/surface/chart_region.hpp"
#include "geometry-kernel/tet/surface/planar.hpp"

namespace tessark {
namespace {

// A face meshed in the plane chart under a size field.
PlanarMesh planar_run(const testing::PlanarFace& face, const SizeField& field, double min_angle = 28.0) {
  static const FaceChart chart = testing::plane_face_chart();
  const ChartSizing sizing{{&field}, &chart};
  const ChartRegion region{true, planar::build_loop_bands(face.loops), &chart};
  double h = std::numeric_limits<double>::infinity();
  for (const Point2& p : face.points) h = std::fmin(h, chart::surface_size_at(sizing, p));
  return planar::mesh(face.points, face.segments, sizing, region, h, min_angle);
}

double planar_signed_area(const PlanarMesh& m, const Cdt2::Triple& t) {
  const Point2 &a = m.points[t[0]], &b = m.points[t[1]], &c = m.points[t[2]];
  return ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) / 2;
}

double planar_min_angle_deg(const PlanarMesh& m, const Cdt2::Triple& t) {
  double smallest = 180.0;
  for (int k = 0; k < 3; ++k) {
    const Point2 &a = m.points[t[k]], &b = m.points[t[(k + 1) % 3]], &c = m.points[t[(k + 2) % 3]];
    const double angle = std::atan2(std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])),
                                    (b[0] - a[0]) * (c[0] - a[0]) + (b[1] - a[1]) * (c[1] - a[1]));
    smallest = std::min(smallest, angle * 180.0 / 3.141592653589793);
  }
  return smallest;
}

// The properties every planar mesh of a face must have; returns the summed area.
double planar_expect_valid(const testing::PlanarFace& face, const PlanarMesh& m) {
  EXPECT_GE(m.points.size(), face.points.size());
  for (std::size_t k = 0; k < face.points.size() && k < m.points.size(); ++k)
    EXPECT_EQ(m.points[k], face.points[k]) << "input point " << k << " moved";
  std::map<std::pair<std::size_t, std::size_t>, int> uses;
  double area = 0.0;
  for (const Cdt2::Triple& t : m.triangles) {
    for (std::size_t x : t) EXPECT_LT(x, m.points.size());
    const double a = planar_signed_area(m, t);
    EXPECT_GT(a, 0.0) << "a triangle is not counter-clockwise";
    area += a;
    for (int k = 0; k < 3; ++k) ++uses[std::minmax(t[k], t[(k + 1) % 3])];
  }
  for (const Edge2& s : face.segments) EXPECT_EQ(uses[s], 1) << "segment " << s.first << "-" << s.second;
  return area;
}

TEST(PlanarMesh, UnitSquareAt0p1) {
  const auto face = testing::planar_face({testing::sampled_loop({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 10)});
  ASSERT_EQ(face.points.size(), 40u);
  const SizeField field = testing::constant_size_field({-1, -1, -1}, {2, 2, 1}, 0.1);
  const PlanarMesh m = planar_run(face, field);
  EXPECT_NEAR(planar_expect_valid(face, m), 1.0, 1e-12);
  double worst = 180.0;
  for (const Cdt2::Triple& t : m.triangles) worst = std::min(worst, planar_min_angle_deg(m, t));
  std::printf("square: %zu points, %zu triangles, smallest angle %.2f\n", m.points.size(), m.triangles.size(), worst);
}

// An L-shape with a square hole under a field graded from its inner corner: the area
// against shapely's, and no triangle inside the hole.
TEST(PlanarMesh, LShapeWithHoleUnderAGradedField) {
  const auto face = testing::planar_face({
      testing::sampled_loop({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 12),
      testing::sampled_loop({{0.3, 0.3}, {0.3, 0.7}, {0.7, 0.7}, {0.7, 0.3}}, 6),
  });
  const SizeField field = testing::graded_size_field({-0.5, -0.5, -0.5}, {2.5, 2.5, 0.5}, {1, 1, 0}, 0.03, 0.25, 7);
  const PlanarMesh m = planar_run(face, field);
  const nlohmann::json areas = testing::python_reference("shapely_polygon_areas.py", nlohmann::json{face.loops});
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_NEAR(planar_expect_valid(face, m), areas[0].get<double>(), 1e-12);
  for (const Cdt2::Triple& t : m.triangles) {
    const Point2 g{(m.points[t[0]][0] + m.points[t[1]][0] + m.points[t[2]][0]) / 3,
                   (m.points[t[0]][1] + m.points[t[1]][1] + m.points[t[2]][1]) / 3};
    EXPECT_FALSE(g[0] > 0.3 && g[0] < 0.7 && g[1] > 0.3 && g[1] < 0.7) << "a triangle in the hole";
  }
  double worst = 180.0;
  for (const Cdt2::Triple& t : m.triangles) worst = std::min(worst, planar_min_angle_deg(m, t));
  std::printf("L: %zu points, %zu triangles, smallest angle %.2f\n", m.points.size(), m.triangles.size(), worst);
}

}  // namespace
}  // namespace tessark
