// Corefinement of two closed triangle meshes of about 10^5 triangles each, beside CGAL's
// PMP::corefine on Epeck: ours runs every stage from the triangle boxes and the box tree
// through the pair pre-test, the exact triangle-triangle intersections and cut recording
// to the parallel re-triangulation of every triangle, with 1 and 8 threads. Two cases:
// offset spheres, and a sphere through a torus. QUELLON_BENCH_SCALE (default 1.0)
// scales the triangle counts.
#include <benchmark/benchmark.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Surface_mesh.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/arrange.hpp"

namespace {

using tessark::Tri;
using tessark::Vec3;

// Faces index into points, so the triangles around a vertex share one stored position. The CGAL
// side needs this connectivity to build its mesh; ours gets the corners copied out by triangles().
struct IndexedMesh {
  std::vector<Vec3> points;
  std::vector<std::array<int, 3>> faces;
};

// scene multiplies each grid dimension by the square root of this, since a triangle count grows
// with the product of two dimensions. A scale of 4 turns n = 224 into 448, and 99,904 triangles
// into 400,512.
double scale() {
  const char* env = std::getenv("QUELLON_BENCH_SCALE");
  return env ? std::atof(env) : 1.0;
}

// A closed latitude-longitude sphere with outward triangles: 2 n (n - 1) triangles.
IndexedMesh sphere(Vec3 c, double r, int n) {
  IndexedMesh m;
  const double pi = 3.141592653589793;
  // The order of the points is fixed by the index arithmetic below: north pole at 0, then n - 1
  // rings of n points, then the south pole at n (n - 1) + 1.
  m.points.push_back({c[0], c[1], c[2] + r});
  for (int i = 1; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double theta = pi * i / n, phi = 2 * pi * j / n;
      m.points.push_back({c[0] + r * std::sin(theta) * std::cos(phi), c[1] + r * std::sin(theta) * std::sin(phi),
                          c[2] + r * std::cos(theta)});
    }
  int south = static_cast<int>(m.points.size());
  m.points.push_back({c[0], c[1], c[2] - r});
  // Rings count from 1 because index 0 is the pole. j wraps, so ring(1, n) equals ring(1, 0) = 1
  // and the last sector closes on the first without duplicate points.
  auto ring = [&](int i, int j) { return 1 + (i - 1) * n + (j % n); };
  for (int j = 0; j < n; ++j) m.faces.push_back({0, ring(1, j), ring(1, j + 1)});
  for (int i = 1; i + 1 < n; ++i)
    for (int j = 0; j < n; ++j) {
      m.faces.push_back({ring(i, j), ring(i + 1, j), ring(i + 1, j + 1)});
      m.faces.push_back({ring(i, j), ring(i + 1, j + 1), ring(i, j + 1)});
    }
  // The two ring points come in the opposite order to the north cap's, which keeps these triangles
  // facing outward.
  for (int j = 0; j < n; ++j) m.faces.push_back({south, ring(n - 1, j + 1), ring(n - 1, j)});
  return m;
}

// A torus around the z axis with outward triangles: 2 nu nv triangles.
IndexedMesh torus(Vec3 c, double big, double small, int nu, int nv) {
  IndexedMesh m;
  const double pi = 3.141592653589793;
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      double u = 2 * pi * i / nu, v = 2 * pi * j / nv;
      double rr = big + small * std::cos(v);
      m.points.push_back({c[0] + rr * std::cos(u), c[1] + rr * std::sin(u), c[2] + small * std::sin(v)});
    }
  // Both indices wrap, so the grid closes in both directions: with nu = 400 and nv = 125, at(400,
  // 125) is point 0.
  auto at = [&](int i, int j) { return (i % nu) * nv + (j % nv); };
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      m.faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      m.faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  return m;
}

struct Case {
  IndexedMesh a, b;
};

// The first call builds both cases, whichever is asked for, and later calls return the stored
// ones. The sphere centres are about 0.40 apart, between the difference of the radii (0.046) and
// their sum (1.954), so the surfaces cross. At scale 1 the torus has 2 x 400 x 125 = 100,000
// triangles.
const Case& scene(int which) {
  static const Case spheres = [] {
    int n = static_cast<int>(std::lround(224 * std::sqrt(scale())));
    return Case{sphere({0, 0, 0}, 1.0, n), sphere({0.3113, 0.2071, 0.1379}, 0.9537, n)};
  }();
  static const Case sphere_torus = [] {
    int n = static_cast<int>(std::lround(224 * std::sqrt(scale())));
    int nu = static_cast<int>(std::lround(400 * std::sqrt(scale()))), nv = static_cast<int>(std::lround(125 * std::sqrt(scale())));
    return Case{sphere({0.0311, -0.0217, 0.0173}, 1.0, n), torus({0.0, 0.0, 0.0}, 1.0, 0.3517, nu, nv)};
  }();
  return which == 0 ? spheres : sphere_torus;
}

// Joins both meshes into one list, a's triangles first, with no mark of which mesh a triangle came
// from. The cut search therefore works on the union of the two.
std::vector<Tri> triangles(const Case& c) {
  std::vector<Tri> out;
  for (const IndexedMesh* m : {&c.a, &c.b})
    for (const auto& f : m->faces) out.push_back({{m->points[f[0]], m->points[f[1]], m->points[f[2]]}});
  return out;
}

void BM_Corefine(benchmark::State& state) {
  const Case& c = scene(static_cast<int>(state.range(0)));
  const auto threads = static_cast<std::size_t>(state.range(1));
  const std::vector<Tri> tris = triangles(c);
  std::size_t pieces = 0, cut = 0;
  // Sums over all iterations, divided by the iteration count at the end, so the two stage counters
  // are mean wall seconds per run.
  double cut_seconds = 0, retri_seconds = 0;
  for (auto _ : state) {
    quellon::pool::run_with_threads(threads, [&] {
      auto t0 = std::chrono::steady_clock::now();
      auto cuts = tessark::arrange::find_cuts(tris);
      auto t1 = std::chrono::steady_clock::now();
      auto out = tessark::arrange::retriangulate_cut_triangles(tris, *cuts);
      auto t2 = std::chrono::steady_clock::now();
      cut_seconds += std::chrono::duration<double>(t1 - t0).count();
      retri_seconds += std::chrono::duration<double>(t2 - t1).count();
      if (!out.ok()) state.SkipWithError(tessark::to_text(out.error()).c_str());
      // Reset in each run so that the counters describe one run and not the sum of all.
      pieces = cut = 0;
      for (const auto& r : *out) {
        pieces += r.triangles.size();
        // A triangle counts as cut when its re-triangulation gives more than one piece.
        cut += r.triangles.size() > 1;
      }
    });
  }
  state.counters["triangles"] = static_cast<double>(tris.size());
  state.counters["cut_triangles"] = static_cast<double>(cut);
  state.counters["pieces"] = static_cast<double>(pieces);
  state.counters["cuts_s"] = cut_seconds / state.iterations();
  state.counters["retriangulate_s"] = retri_seconds / state.iterations();
}

void BM_Corefine_CGAL(benchmark::State& state) {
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
    // corefine changes both meshes in place, so each iteration needs fresh copies. Their
    // conversion to exact points is kept out of the measured time.
    state.PauseTiming();
    Mesh a = to_cgal(c.a), b = to_cgal(c.b);
    state.ResumeTiming();
    CGAL::Polygon_mesh_processing::corefine(a, b);
    // After corefinement the faces of both meshes are the pieces, uncut faces included.
    faces = a.number_of_faces() + b.number_of_faces();
  }
  state.counters["triangles"] = static_cast<double>(c.a.faces.size() + c.b.faces.size());
  state.counters["pieces"] = static_cast<double>(faces);
}

// Case 0: offset spheres; case 1: sphere and torus.
BENCHMARK(BM_Corefine)->Args({0, 1})->Args({0, 8})->Args({1, 1})->Args({1, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Corefine_CGAL)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
