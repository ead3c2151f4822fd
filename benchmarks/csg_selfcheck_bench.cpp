// The exact self-intersection check of a closed latitude-longitude sphere of about 10^6
// triangles (QUELLON_BENCH_RINGS, default 707: 2 x 707 x 706 triangles), with 1 and 8
// threads, beside CGAL's PMP::does_self_intersect with its parallel tag (Epick, exact
// predicates) on the same mesh, with 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>
#include <tbb/global_control.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/selfcheck.hpp"

namespace {

using tessark::Vec3;
using tessark::selfcheck::TriangleIndices;

// Each face holds three indices into points, so neighbouring triangles share vertices instead of
// repeating coordinates.
struct IndexedMesh {
  std::vector<Vec3> points;
  std::vector<TriangleIndices> faces;
};

// Builds the sphere on the first call and returns the same object afterwards, so both benchmarks
// measure one mesh and the environment variable is read only once.
const IndexedMesh& mesh() {
  static const IndexedMesh m = [] {
    int n = 707;
    if (const char* env = std::getenv("QUELLON_BENCH_RINGS")) n = std::atoi(env);
    IndexedMesh out;
    const double pi = 3.141592653589793;
    out.points.push_back({0, 0, 1});
    // Rings 1 to n - 1 only: at i = 0 or i = n all n points of a ring would coincide, so each pole
    // is a single vertex.
    for (int i = 1; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double theta = pi * i / n, phi = 2 * pi * j / n;
        out.points.push_back({std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)});
      }
    auto south = static_cast<std::uint32_t>(out.points.size());
    out.points.push_back({0, 0, -1});
    // Point 0 is the north pole, hence the 1. The modulo closes the seam: with n = 4, ring(2, 4)
    // gives 5, the same vertex as ring(2, 0).
    auto ring = [&](int i, int j) { return static_cast<std::uint32_t>(1 + (i - 1) * n + (j % n)); };
    for (int j = 0; j < n; ++j) out.faces.push_back({0, ring(1, j), ring(1, j + 1)});
    for (int i = 1; i + 1 < n; ++i)
      for (int j = 0; j < n; ++j) {
        // The two triangles of a quad share the diagonal from (i, j) to (i + 1, j + 1) and both
        // wind counterclockwise seen from outside.
        out.faces.push_back({ring(i, j), ring(i + 1, j), ring(i + 1, j + 1)});
        out.faces.push_back({ring(i, j), ring(i + 1, j + 1), ring(i, j + 1)});
      }
    // j + 1 comes before j here, the reverse of the north fan, to keep the winding outward.
    for (int j = 0; j < n; ++j) out.faces.push_back({south, ring(n - 1, j + 1), ring(n - 1, j)});
    return out;
  }();
  return m;
}

void BM_SelfCheck(benchmark::State& state) {
  const IndexedMesh& m = mesh();
  std::size_t pairs = 0;
  for (auto _ : state) {
    quellon::pool::run_with_threads(static_cast<std::size_t>(state.range(0)), [&] {
      auto r = tessark::selfcheck::improper_pairs(m.points, m.faces);
      pairs = r.ok() ? r->size() : 0;
    });
  }
  state.counters["triangles"] = static_cast<double>(m.faces.size());
  state.counters["improper_pairs"] = static_cast<double>(pairs);
}

void BM_SelfCheck_CGAL(benchmark::State& state) {
  using K = CGAL::Exact_predicates_inexact_constructions_kernel;
  using Mesh = CGAL::Surface_mesh<K::Point_3>;
  const IndexedMesh& m = mesh();
  Mesh cgal;
  std::vector<Mesh::Vertex_index> v;
  for (const Vec3& p : m.points) v.push_back(cgal.add_vertex(K::Point_3(p[0], p[1], p[2])));
  for (const auto& f : m.faces) cgal.add_face(v[f[0]], v[f[1]], v[f[2]]);
  bool hit = false;
  // The limit holds only while this object lives, so it must be declared outside the loop and
  // outlast it.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    hit = CGAL::Polygon_mesh_processing::does_self_intersect<CGAL::Parallel_if_available_tag>(cgal);
  state.counters["triangles"] = static_cast<double>(m.faces.size());
  state.counters["self_intersects"] = hit;
}

// Wall time is reported because the CPU time of the calling thread would miss work done by the
// other workers.
BENCHMARK(BM_SelfCheck)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SelfCheck_CGAL)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
