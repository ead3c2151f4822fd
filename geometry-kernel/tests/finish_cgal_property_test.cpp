// Flips and moves on CGAL Delaunay tetrahedralisations of random points with planted
// slivers (four nearly cospherical, nearly coplanar points), split into two regions:
// the same properties as on the lattices, and no flip mixes the regions.
#include <gtest/gtest.h>

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>

#include <random>

#include "geometry-kernel/tests/finish_property_check.hpp"

// A namespace of its own: CI compiles the CGAL oracle files as one translation unit.
namespace tessark::finish_cgal_property_test {
namespace {

using Epick = CGAL::Exact_predicates_inexact_constructions_kernel;
using Vb = CGAL::Triangulation_vertex_base_with_info_3<std::uint32_t, Epick>;
using Tds = CGAL::Triangulation_data_structure_3<Vb>;
using Dt = CGAL::Delaunay_triangulation_3<Epick, Tds>;

// Random points in the unit cube and `slivers` folded squares; the hull is pinned.
BlockMesh delaunay_with_slivers(std::size_t random_points, std::size_t slivers, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Vec3> points;
  for (std::size_t i = 0; i < random_points; ++i) points.push_back({u(rng), u(rng), u(rng)});
  for (std::size_t i = 0; i < slivers; ++i) {
    const Vec3 c{0.15 + 0.7 * u(rng), 0.15 + 0.7 * u(rng), 0.15 + 0.7 * u(rng)};
    const double r = 0.03, fold = 0.002;
    for (const Vec3& d : {Vec3{r, 0, fold}, Vec3{-r, 0, fold}, Vec3{0, r, -fold}, Vec3{0, -r, -fold}})
      points.push_back(vec3::add(c, d));
  }
  std::vector<std::pair<Epick::Point_3, std::uint32_t>> in;
  for (std::uint32_t i = 0; i < points.size(); ++i) in.push_back({{points[i][0], points[i][1], points[i][2]}, i});
  const Dt dt(in.begin(), in.end());

  BlockMesh mesh;
  mesh.points = points;
  mesh.point_classes.assign(points.size(), PointClass{3, 0});
  for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c) {
    TetCorners t{c->vertex(0)->info(), c->vertex(1)->info(), c->vertex(2)->info(), c->vertex(3)->info()};
    if (!finish_test::positive(mesh, t)) std::swap(t[2], t[3]);
    double x = 0;
    for (std::uint32_t p : t) x += points[p][0];
    mesh.tets.push_back(t);
    mesh.tet_tags.push_back(x < 2.0 ? 0 : 1);
  }
  for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
    if (!dt.is_infinite(c)) continue;
    const int inf = c->index(dt.infinite_vertex());
    std::array<std::uint32_t, 3> f{};
    for (int k = 0, n = 0; k < 4; ++k)
      if (k != inf) f[n++] = c->vertex(k)->info();
    mesh.boundary_triangles.push_back({0, 0, f, FACE_SEVERAL});
    for (std::uint32_t p : f) mesh.point_classes[p] = {0, 0};
  }
  return mesh;
}

TEST(FinishCgalProperty, FlipsAndMovesOnDelaunayMeshes) {
  for (const std::uint32_t seed : {11u, 12u}) {
    SCOPED_TRACE(seed);
    BlockMesh mesh = delaunay_with_slivers(400, 12, seed);
    FinishState state = finish::index_mesh(mesh, nullptr, {});
    const finish_test::CheckCounts counts = finish_test::check_plans(state);
    EXPECT_GT(counts.flips, 0u);
    EXPECT_GT(counts.moves, 0u);
    finish_test::check_greedy_rounds(state, 3);
  }
}

}  // namespace
}  // namespace tessark::finish_cgal_property_test
