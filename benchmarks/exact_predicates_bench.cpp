// Nanoseconds per call of the adaptive predicates on doubles, beside CGAL's filtered
// exact predicates (Exact_predicates_inexact_constructions_kernel) on the same points:
// random points, and near-degenerate sets (the orient2d grid of points a few ulps apart
// against the line (12,12)-(24,24); points a few ulps off a plane, circle or sphere).
#include <benchmark/benchmark.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <array>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "geometry-kernel/exact/adaptive.hpp"

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using P = std::array<double, 3>;
// 64 x 64, so the degenerate orient2d sets visit each grid point exactly once.
constexpr std::size_t kSets = 4096;

struct Rng {
  std::mt19937_64 g{99};
  double uni(double lo = -1, double hi = 1) { return std::uniform_real_distribution<double>(lo, hi)(g); }
  // Moves x by -2 to 2 neighbouring doubles. The remainder is cast to int before 2 is subtracted,
  // since the generator's unsigned result would wrap below zero.
  double wiggle(double x) {
    int steps = static_cast<int>(g() % 5) - 2;
    for (; steps > 0; --steps) x = std::nextafter(x, 2.0);
    for (; steps < 0; ++steps) x = std::nextafter(x, -2.0);
    return x;
  }
  P point() { return {uni(), uni(), uni()}; }
};

// kSets groups of `arity` points.
std::vector<P> sets(int arity, bool degenerate, int dim) {
  // A new generator with the same fixed seed on each call: a benchmark and its CGAL counterpart
  // pass the same arguments and so get identical points.
  Rng r;
  std::vector<P> v;
  v.reserve(kSets * arity);
  for (std::size_t s = 0; s < kSets; ++s) {
    if (!degenerate) {
      for (int k = 0; k < arity; ++k) v.push_back(r.point());
      continue;
    }
    if (arity == 3) {  // orient2d grid
      // Doubles in [0.5, 1) are 2^-53 apart, so these sums are exact. For s = 131, i = 3 and j =
      // 2: the point lies 3 steps right of and 2 above (0.5, 0.5), just off the line y = x. Where
      // i equals j the three points are exactly collinear.
      std::size_t i = s % 64, j = s / 64;
      v.push_back({0.5 + i * 0x1p-53, 0.5 + j * 0x1p-53, 0});
      v.push_back({12, 12, 0});
      v.push_back({24, 24, 0});
    } else if (arity == 4 && dim == 3) {  // near-coplanar
      P a = r.point(), b = r.point(), c = r.point(), d;
      double u = r.uni(0, 1), w = r.uni(0, 1);
      // a + u (b - a) + w (c - a) lies in the plane of a, b and c up to rounding, even when u + w
      // exceeds 1 and it falls outside the triangle. The wiggle then shifts each coordinate
      // separately.
      for (int k = 0; k < 3; ++k) d[k] = r.wiggle(a[k] + u * (b[k] - a[k]) + w * (c[k] - a[k]));
      v.insert(v.end(), {a, b, c, d});
    } else if (arity == 4) {  // near-cocircular
      // Only the last point is shifted, and only in x; the other three are off the unit circle by
      // rounding alone.
      for (int k = 0; k < 4; ++k) {
        double t = r.uni(0, 6.283185307179586);
        v.push_back({k == 3 ? r.wiggle(std::cos(t)) : std::cos(t), std::sin(t), 0});
      }
    } else {  // near-cospherical
      for (int k = 0; k < 5; ++k) {
        // w is the radius of the sphere's circle at height z, which puts the point on the unit
        // sphere: z = 0.6 gives w = 0.8.
        double t = r.uni(0, 6.283185307179586), z = r.uni(-1, 1), w = std::sqrt(1 - z * z);
        v.push_back({k == 4 ? r.wiggle(w * std::cos(t)) : w * std::cos(t), w * std::sin(t), z});
      }
    }
  }
  return v;
}

// f receives the index of a group's first point, not the group number: with arity 4, group 2
// starts at 8. One benchmark iteration covers all kSets groups, so the library's Time column is
// for 4096 calls and ns_per_call is the figure for one.
template <class F>
void run(benchmark::State& state, int arity, F&& f) {
  long calls = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int acc = 0;
    for (std::size_t s = 0; s < kSets; ++s) acc += f(s * arity);
    // Summing the signs and passing the sum here keeps the compiler from dropping the predicate
    // calls.
    benchmark::DoNotOptimize(acc);
    calls += kSets;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  state.counters["ns_per_call"] = ns / static_cast<double>(calls);
}

// Reduces a determinant to -1, 0 or 1, so that both sides add small integers in run.
int sgn(double x) { return (x > 0) - (x < 0); }

void BM_Orient2d(benchmark::State& state) {
  auto v = sets(3, state.range(0), 2);
  run(state, 3, [&](std::size_t i) { return sgn(tessark::adaptive::orient2d(v[i].data(), v[i + 1].data(), v[i + 2].data())); });
}
void BM_Orient2d_CGAL(benchmark::State& state) {
  auto raw = sets(3, state.range(0), 2);
  // The CGAL points are built before run starts its clock, so conversion is not part of the
  // measured time.
  std::vector<K::Point_2> v;
  for (auto& p : raw) v.emplace_back(p[0], p[1]);
  auto o = K().orientation_2_object();
  run(state, 3, [&](std::size_t i) { return static_cast<int>(o(v[i], v[i + 1], v[i + 2])); });
}
void BM_Orient3d(benchmark::State& state) {
  auto v = sets(4, state.range(0), 3);
  run(state, 4, [&](std::size_t i) {
    return sgn(tessark::adaptive::orient3d(v[i].data(), v[i + 1].data(), v[i + 2].data(), v[i + 3].data()));
  });
}
void BM_Orient3d_CGAL(benchmark::State& state) {
  auto raw = sets(4, state.range(0), 3);
  std::vector<K::Point_3> v;
  for (auto& p : raw) v.emplace_back(p[0], p[1], p[2]);
  auto o = K().orientation_3_object();
  run(state, 4, [&](std::size_t i) { return static_cast<int>(o(v[i], v[i + 1], v[i + 2], v[i + 3])); });
}
void BM_Incircle(benchmark::State& state) {
  // Dimension 2 selects the near-cocircular sets; orient3d also takes four points, but passes 3
  // and gets the near-coplanar ones.
  auto v = sets(4, state.range(0), 2);
  run(state, 4, [&](std::size_t i) {
    return sgn(tessark::adaptive::incircle(v[i].data(), v[i + 1].data(), v[i + 2].data(), v[i + 3].data()));
  });
}
void BM_Incircle_CGAL(benchmark::State& state) {
  auto raw = sets(4, state.range(0), 2);
  std::vector<K::Point_2> v;
  for (auto& p : raw) v.emplace_back(p[0], p[1]);
  auto o = K().side_of_oriented_circle_2_object();
  run(state, 4, [&](std::size_t i) { return static_cast<int>(o(v[i], v[i + 1], v[i + 2], v[i + 3])); });
}
void BM_Insphere(benchmark::State& state) {
  auto v = sets(5, state.range(0), 3);
  run(state, 5, [&](std::size_t i) {
    return sgn(tessark::adaptive::insphere(v[i].data(), v[i + 1].data(), v[i + 2].data(), v[i + 3].data(),
                                           v[i + 4].data()));
  });
}
void BM_Insphere_CGAL(benchmark::State& state) {
  auto raw = sets(5, state.range(0), 3);
  std::vector<K::Point_3> v;
  for (auto& p : raw) v.emplace_back(p[0], p[1], p[2]);
  // The predicate object is fetched once, outside the timed calls.
  auto o = K().side_of_oriented_sphere_3_object();
  run(state, 5, [&](std::size_t i) { return static_cast<int>(o(v[i], v[i + 1], v[i + 2], v[i + 3], v[i + 4])); });
}

// Argument 0: random points; 1: near-degenerate sets.
BENCHMARK(BM_Orient2d)->Arg(0)->Arg(1);
BENCHMARK(BM_Orient2d_CGAL)->Arg(0)->Arg(1);
BENCHMARK(BM_Orient3d)->Arg(0)->Arg(1);
BENCHMARK(BM_Orient3d_CGAL)->Arg(0)->Arg(1);
BENCHMARK(BM_Incircle)->Arg(0)->Arg(1);
BENCHMARK(BM_Incircle_CGAL)->Arg(0)->Arg(1);
BENCHMARK(BM_Insphere)->Arg(0)->Arg(1);
BENCHMARK(BM_Insphere_CGAL)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
