// Discrete surfaces beside CGAL's AABB tree on the same mesh: a bumpy closed sphere of
// about 10^6 triangles (latitude-longitude, so with thin triangles at the poles).
//   build   ours: DiscreteSurface (normals, radii, edge pairing and the SAH tree);
//           CGAL: AABB_tree build plus accelerate_distance_queries (its kd-tree of
//           hint points), both on Simple_cartesian<double>
//   query   10^6 nearest points, two mixes: `near`, off the surface along its radius,
//           half by up to 0.02 and half by up to 0.2 (the mesher's use: points of a
//           surface mesh and of the volume near it); `box`, half within 0.02 of the
//           surface and half anywhere in its box. Ours DiscreteSurface::closest_point,
//           CGAL closest_point; on 1 and 8 threads of the shared pool (the arena fixed
//           by run_with_threads)
// Counters: queries per second (queries_per_s) or triangles per second of the build.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 so
// that our rows and CGAL's alternate on a shared machine.
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Simple_cartesian.h>
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"

namespace {

using tessark::DiscreteSurface;
using tessark::Vec3;
using K = CGAL::Simple_cartesian<double>;
using CgalTriangles = std::vector<K::Triangle_3>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<K, CGAL::AABB_triangle_primitive<K, CgalTriangles::const_iterator>>>;

constexpr int kRings = 708;  // 2 n (n − 1) ≈ 1.0e6 triangles
constexpr std::size_t kQueries = 1000000;

struct Mesh {
  std::vector<Vec3> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;
};

// The unit sphere with bumps of height 0.08 along the radius.
Vec3 bumpy(const Vec3& unit) {
  const double theta = std::acos(std::clamp(unit[2], -1.0, 1.0)), phi = std::atan2(unit[1], unit[0]);
  return tessark::vec3::scale(unit, 1.0 + 0.08 * std::sin(5 * theta) * std::cos(7 * phi));
}

const Mesh& mesh() {
  static const Mesh m = [] {
    const auto sphere = tessark::testing::sphere_mesh({0, 0, 0}, 1, kRings);
    Mesh out;
    for (const Vec3& p : sphere.points) out.vertices.push_back(bumpy(p));
    for (const auto& f : sphere.faces)
      out.triangles.push_back(
          {static_cast<std::uint32_t>(f[0]), static_cast<std::uint32_t>(f[1]), static_cast<std::uint32_t>(f[2])});
    return out;
  }();
  return m;
}

enum class Mix { near, box };

std::vector<Vec3> make_queries(Mix mix) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0), offset(-1.0, 1.0), box(-1.2, 1.2);
  std::vector<Vec3> out(kQueries);
  for (std::size_t k = 0; k < kQueries; ++k) {
    if (mix == Mix::box && k % 2 == 1) {
      out[k] = {box(rng), box(rng), box(rng)};
      continue;
    }
    const double z = 1 - 2 * unit(rng), phi = 2 * std::numbers::pi * unit(rng), r = std::sqrt(1 - z * z);
    const Vec3 dir{r * std::cos(phi), r * std::sin(phi), z};
    const double off = (k % 2 == 0 ? 0.02 : 0.2) * offset(rng);
    out[k] = tessark::vec3::add(bumpy(dir), tessark::vec3::scale(dir, off));
  }
  return out;
}

const std::vector<Vec3>& queries(Mix mix) {
  static const std::vector<Vec3> near = make_queries(Mix::near), box = make_queries(Mix::box);
  return mix == Mix::near ? near : box;
}

CgalTriangles cgal_triangles() {
  CgalTriangles out;
  const Mesh& m = mesh();
  out.reserve(m.triangles.size());
  auto point = [&](std::uint32_t v) { return K::Point_3(m.vertices[v][0], m.vertices[v][1], m.vertices[v][2]); };
  for (const auto& t : m.triangles) out.emplace_back(point(t[0]), point(t[1]), point(t[2]));
  return out;
}

const DiscreteSurface& ours() {
  static const DiscreteSurface s(mesh().vertices, mesh().triangles);
  return s;
}

struct Cgal {
  CgalTriangles triangles = cgal_triangles();
  Tree tree;
  Cgal() : tree(triangles.cbegin(), triangles.cend()) {
    tree.build();
    tree.accelerate_distance_queries();
  }
};

const Cgal& cgal() {
  static const Cgal c;
  return c;
}

// Runs fn(k) for every query on `threads` workers; returns a checksum of the answers.
template <class Fn>
double run_queries(Mix mix, std::size_t threads, Fn&& fn) {
  const std::vector<Vec3>& q = queries(mix);
  std::vector<double> sums(q.size());
  quellon::pool::run_with_threads(threads, [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, q.size(), 1024), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t k = r.begin(); k < r.end(); ++k) sums[k] = fn(q[k]);
    });
  });
  double total = 0;
  for (double s : sums) total += s;
  return total;
}

void set_rate(benchmark::State& state, double items, const char* name) {
  state.counters[name] = benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_build_ours(benchmark::State& state) {
  const Mesh& m = mesh();
  for (auto _ : state) {
    DiscreteSurface s(m.vertices, m.triangles);
    benchmark::DoNotOptimize(s.bvh().nodes.data());
  }
  set_rate(state, static_cast<double>(m.triangles.size()), "triangles_per_s");
}

void BM_build_cgal(benchmark::State& state) {
  const CgalTriangles triangles = cgal_triangles();
  for (auto _ : state) {
    Tree tree(triangles.cbegin(), triangles.cend());
    tree.build();
    tree.accelerate_distance_queries();
    benchmark::DoNotOptimize(&tree);
  }
  set_rate(state, static_cast<double>(triangles.size()), "triangles_per_s");
}

void BM_query_ours(benchmark::State& state) {
  const DiscreteSurface& s = ours();
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto mix = static_cast<Mix>(state.range(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(run_queries(mix, threads, [&](const Vec3& p) { return s.closest_point(p).point[0]; }));
  set_rate(state, static_cast<double>(kQueries), "queries_per_s");
}

void BM_query_cgal(benchmark::State& state) {
  const Tree& tree = cgal().tree;
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto mix = static_cast<Mix>(state.range(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        run_queries(mix, threads, [&](const Vec3& p) { return tree.closest_point(K::Point_3(p[0], p[1], p[2])).x(); }));
  set_rate(state, static_cast<double>(kQueries), "queries_per_s");
}

}  // namespace

BENCHMARK(BM_build_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_build_cgal)->Unit(benchmark::kMillisecond)->UseRealTime();
// Arguments: threads, then the query mix (0 near, 1 box).
BENCHMARK(BM_query_ours)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_query_cgal)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
