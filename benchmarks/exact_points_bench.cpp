// Nanoseconds per orient3d of three explicit points and one line-plane point, beside
// CGAL's lazy exact kernel (Exact_predicates_exact_constructions_kernel) doing the same:
// the intersection of a line and a plane, then the orientation. Argument 0: random
// configurations (the interval filter decides); argument 1: the line-plane point lies
// exactly in the plane of the other three (the exact stage decides Zero).
#include <benchmark/benchmark.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/intersections.h>

#include <array>
#include <chrono>
#include <random>
#include <vector>

#include "geometry-kernel/exact/predicates.hpp"

namespace {

using Epeck = CGAL::Exact_predicates_exact_constructions_kernel;
using tessark::Vec3;
constexpr std::size_t kSets = 1024;

// a, b, c, then the line P, Q and the plane A, B, C of the fourth point.
struct Config {
  Vec3 a, b, c, p, q, pa, pb, pc;
};

std::vector<Config> configs(bool coplanar) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  auto pt = [&] { return Vec3{u(rng), u(rng), u(rng)}; };
  std::vector<Config> out(kSets);
  for (Config& c : out) {
    c = {pt(), pt(), pt(), pt(), pt(), pt(), pt(), pt()};
    if (coplanar) c.pa = c.a, c.pb = c.b, c.pc = c.c;
  }
  return out;
}

template <class F>
void run(benchmark::State& state, F&& f) {
  long calls = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int acc = 0;
    for (std::size_t s = 0; s < kSets; ++s) acc += f(s);
    benchmark::DoNotOptimize(acc);
    calls += kSets;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  state.counters["ns_per_call"] = ns / static_cast<double>(calls);
}

void BM_Orient3dLinePlane(benchmark::State& state) {
  auto cs = configs(state.range(0));
  run(state, [&](std::size_t i) {
    const Config& c = cs[i];
    tessark::ExactPoint d = tessark::ExactPoint::line_plane(c.p, c.q, c.pa, c.pb, c.pc);
    return static_cast<int>(
        tessark::orient3d(tessark::ExactPoint(c.a), tessark::ExactPoint(c.b), tessark::ExactPoint(c.c), d));
  });
}

void BM_Orient3dLinePlane_CGAL(benchmark::State& state) {
  auto cs = configs(state.range(0));
  auto p3 = [](const Vec3& v) { return Epeck::Point_3(v[0], v[1], v[2]); };
  std::vector<std::array<Epeck::Point_3, 8>> pts;
  for (const Config& c : cs) pts.push_back({p3(c.a), p3(c.b), p3(c.c), p3(c.p), p3(c.q), p3(c.pa), p3(c.pb), p3(c.pc)});
  run(state, [&](std::size_t i) {
    const auto& p = pts[i];
    auto hit = CGAL::intersection(Epeck::Plane_3(p[5], p[6], p[7]), Epeck::Line_3(p[3], p[4]));
    if (!hit) return 0;
    const Epeck::Point_3* d = boost::get<Epeck::Point_3>(&*hit);
    if (!d) return 0;
    return static_cast<int>(CGAL::orientation(p[0], p[1], p[2], *d));
  });
}

BENCHMARK(BM_Orient3dLinePlane)->Arg(0)->Arg(1);
BENCHMARK(BM_Orient3dLinePlane_CGAL)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
