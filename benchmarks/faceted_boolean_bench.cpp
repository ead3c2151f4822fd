// The exact faceted boolean A − B of two offset spheres of 5k, 20k and 80k triangles
// each, stage by stage (cuts: boxes, pairs, pre-test, exact intersections and cut
// records; re-triangulation; location of every piece; keeping, numbering and rounding),
// with 1 and 8 threads, beside CGAL's PMP::corefine_and_compute_difference on Epeck in
// the same run (the mesh copies it works on are made outside its timing).
#include <benchmark/benchmark.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Surface_mesh.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/arrange.hpp"
#include "geometry-kernel/geom/faceted_boolean.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"

namespace {

using tessark::FacetedSolid;
using tessark::Tri;
using tessark::Vec3;

using tessark::testing::IndexedMesh;
using tessark::testing::sphere_mesh;

FacetedSolid solid(const IndexedMesh& m) { return tessark::testing::mesh_solid(m.points, m.faces); }

// Sphere resolution n for about 5k, 20k and 80k triangles per sphere.
int resolution(int which) { return which == 0 ? 50 : (which == 1 ? 100 : 200); }

struct Case {
  IndexedMesh a, b;
};

const Case& scene(int which) {
  static std::array<std::unique_ptr<Case>, 3> cases;
  if (!cases[which]) {
    const int n = resolution(which);
    cases[which] = std::make_unique<Case>(Case{sphere_mesh({0, 0, 0}, 1.0, n), sphere_mesh({0.3113, 0.2071, 0.1379}, 0.9537, n)});
  }
  return *cases[which];
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FacetedDifference(benchmark::State& state) {
  const Case& c = scene(static_cast<int>(state.range(0)));
  const auto threads = static_cast<std::size_t>(state.range(1));
  const FacetedSolid a = solid(c.a), b = solid(c.b);
  std::vector<Tri> tris = a.triangles;
  tris.insert(tris.end(), b.triangles.begin(), b.triangles.end());
  double t_cut = 0, t_retri = 0, t_locate = 0, t_keep = 0, t_whole = 0;
  std::size_t out_triangles = 0;
  for (auto _ : state) {
    quellon::pool::run_with_threads(threads, [&] {
      // The stages as boolean_faceted runs them, each timed...
      auto t0 = std::chrono::steady_clock::now();
      auto cuts = tessark::arrange::find_cuts(tris);
      t_cut += seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      auto pieces = tessark::arrange::retriangulate_cut_triangles(tris, *cuts);
      t_retri += seconds_since(t0);
      if (!pieces.ok()) state.SkipWithError(tessark::to_text(pieces.error()).c_str());
      t0 = std::chrono::steady_clock::now();
      auto where = tessark::faceted_boolean::locate_pieces(tris, a.triangles.size(), *cuts, *pieces);
      t_locate += seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      FacetedSolid out = tessark::faceted_boolean::keep_pieces(a, b, tessark::BooleanOp::Difference, *pieces, where);
      t_keep += seconds_since(t0);
      // ...and the whole call.
      t0 = std::chrono::steady_clock::now();
      auto whole = tessark::boolean_faceted(a, b, tessark::BooleanOp::Difference);
      t_whole += seconds_since(t0);
      out_triangles = whole->triangles.size();
      benchmark::DoNotOptimize(out);
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["triangles_each"] = static_cast<double>(a.triangles.size());
  state.counters["out_triangles"] = static_cast<double>(out_triangles);
  state.counters["cuts_s"] = t_cut / n;
  state.counters["retriangulate_s"] = t_retri / n;
  state.counters["locate_s"] = t_locate / n;
  state.counters["keep_s"] = t_keep / n;
  state.counters["whole_s"] = t_whole / n;
}

void BM_FacetedDifference_CGAL(benchmark::State& state) {
  using Epeck = CGAL::Exact_predicates_exact_constructions_kernel;
  using Mesh = CGAL::Surface_mesh<Epeck::Point_3>;
  const Case& c = scene(static_cast<int>(state.range(0)));
  auto to_cgal = [](const IndexedMesh& m) {
    Mesh out;
    std::vector<Mesh::Vertex_index> v;
    for (const Vec3& p : m.points) v.push_back(out.add_vertex(Epeck::Point_3(p[0], p[1], p[2])));
    for (const auto& f : m.faces) out.add_face(v[f[0]], v[f[1]], v[f[2]]);
    return out;
  };
  std::size_t faces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Mesh a = to_cgal(c.a), b = to_cgal(c.b), out;
    state.ResumeTiming();
    bool ok = CGAL::Polygon_mesh_processing::corefine_and_compute_difference(a, b, out);
    if (!ok) state.SkipWithError("CGAL difference failed");
    faces = out.number_of_faces();
  }
  state.counters["triangles_each"] = static_cast<double>(c.a.faces.size());
  state.counters["out_triangles"] = static_cast<double>(faces);
}

// Our Time column covers the staged run and the whole call together: whole_s is the
// figure to set beside CGAL's Time (its difference alone).
BENCHMARK(BM_FacetedDifference)
    ->ArgsProduct({{0, 1, 2}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FacetedDifference_CGAL)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
