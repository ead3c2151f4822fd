// Planar meshing beside CGAL's 2-D Delaunay mesher (Delaunay_mesher_2) on the same
// boundaries: CGAL refines to its terminating shape bound 0.125 (about 20.7 degrees)
// and a longest edge of 0.8 s, splitting boundary segments where it must; ours never
// splits them, so the boundaries here are sampled at about the size; there its smallest
// angle must be no worse than CGAL's, with every triangle inside the face (areas summing
// to the face's area).
#include <gtest/gtest.h>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Delaunay_mesh_face_base_2.h>
#include <CGAL/Delaunay_mesh_size_criteria_2.h>
#include <CGAL/Delaunay_mesh_vertex_base_2.h>
#include <CGAL/Delaunay_mesher_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "geometry-kernel/tests/planar_support.hpp"
#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tet/surface/chart_region.hpp"
#include "geometry-kernel/tet/surface/planar.hpp"

// A namespace of its own: CI compiles the CGAL oracle files as one translation unit.
namespace tessark::planar_mesh_cgal_test {
namespace {

using CgalKernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using CgalTds = CGAL::Triangulation_data_structure_2<CGAL::Delaunay_mesh_vertex_base_2<CgalKernel>,
                                                     CGAL::Delaunay_mesh_face_base_2<CgalKernel>>;
using CgalCdt = CGAL::Constrained_Delaunay_triangulation_2<CgalKernel, CgalTds>;
using CgalCriteria = CGAL::Delaunay_mesh_size_criteria_2<CgalCdt>;

double cgal_oracle_min_angle(const Point2& a, const Point2& b, const Point2& c) {
  const Point2* p[3] = {&a, &b, &c};
  double smallest = 180.0;
  for (int k = 0; k < 3; ++k) {
    const Point2 &o = *p[k], &u = *p[(k + 1) % 3], &w = *p[(k + 2) % 3];
    const double x = (u[0] - o[0]) * (w[0] - o[0]) + (u[1] - o[1]) * (w[1] - o[1]);
    const double y = std::fabs((u[0] - o[0]) * (w[1] - o[1]) - (u[1] - o[1]) * (w[0] - o[0]));
    smallest = std::min(smallest, std::atan2(y, x) * 57.29577951308232);
  }
  return smallest;
}

struct CgalOracleStats {
  std::size_t triangles = 0;
  double smallest_angle = 180.0;
  double area = 0.0;
};

// CGAL's mesh of the face: its loops as constraints, `holes` as seeds of the regions
// left out.
CgalOracleStats cgal_oracle_mesh(const testing::PlanarFace& face, const std::vector<Point2>& holes, double size) {
  CgalCdt cdt;
  for (const Edge2& s : face.segments) {
    const Point2 &a = face.points[s.first], &b = face.points[s.second];
    cdt.insert_constraint(CgalKernel::Point_2(a[0], a[1]), CgalKernel::Point_2(b[0], b[1]));
  }
  std::vector<CgalKernel::Point_2> seeds;
  for (const Point2& h : holes) seeds.emplace_back(h[0], h[1]);
  CGAL::refine_Delaunay_mesh_2(cdt, seeds.begin(), seeds.end(), CgalCriteria(0.125, 0.8 * size));
  CgalOracleStats stats;
  for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) {
    if (!f->is_in_domain()) continue;
    Point2 c[3];
    for (int k = 0; k < 3; ++k) c[k] = {f->vertex(k)->point().x(), f->vertex(k)->point().y()};
    ++stats.triangles;
    stats.smallest_angle = std::min(stats.smallest_angle, cgal_oracle_min_angle(c[0], c[1], c[2]));
    stats.area += ((c[1][0] - c[0][0]) * (c[2][1] - c[0][1]) - (c[1][1] - c[0][1]) * (c[2][0] - c[0][0])) / 2;
  }
  return stats;
}

CgalOracleStats cgal_oracle_ours(const testing::PlanarFace& face, double size) {
  const FaceChart chart = testing::plane_face_chart();
  const SizeField field = testing::constant_size_field({-5, -5, -1}, {5, 5, 1}, size);
  const ChartSizing sizing{{&field}, &chart};
  const ChartRegion region{true, planar::build_loop_bands(face.loops), &chart};
  const PlanarMesh m = planar::mesh(face.points, face.segments, sizing, region, size, 28.0);
  CgalOracleStats stats;
  for (const Cdt2::Triple& t : m.triangles) {
    const Point2 &a = m.points[t[0]], &b = m.points[t[1]], &c = m.points[t[2]];
    ++stats.triangles;
    stats.smallest_angle = std::min(stats.smallest_angle, cgal_oracle_min_angle(a, b, c));
    stats.area += ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) / 2;
  }
  return stats;
}

TEST(PlanarMeshCgal, SmallestAngleBesideDelaunayMesher2) {
  struct Case {
    const char* what;
    testing::PlanarFace face;
    std::vector<Point2> holes;
    double size, area;
  } cases[] = {
      {"unit square, 40 samples", testing::planar_face({testing::sampled_loop({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 10)}),
       {}, 0.1, 1.0},
      {"L-shape with a hole",
       testing::planar_face({testing::sampled_loop({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 16),
                             testing::sampled_loop({{0.3, 0.3}, {0.3, 0.7}, {0.7, 0.7}, {0.7, 0.3}}, 4)}),
       {{0.5, 0.5}}, 0.1, 3.0 - 0.16},
  };
  for (const Case& c : cases) {
    const CgalOracleStats ours = cgal_oracle_ours(c.face, c.size);
    const CgalOracleStats theirs = cgal_oracle_mesh(c.face, c.holes, c.size);
    EXPECT_NEAR(ours.area, c.area, 1e-12) << c.what;
    EXPECT_NEAR(theirs.area, c.area, 1e-9) << c.what;
    EXPECT_GE(ours.smallest_angle, theirs.smallest_angle) << c.what;
  }
}

}  // namespace
}  // namespace tessark::planar_mesh_cgal_test
