// Candidate pairs of triangle boxes and exact triangle-triangle tests on two intersecting
// closed spheres of about 10^6 triangles together, beside CGAL: the box tree against
// box_self_intersection_d on the same boxes (closed boxes), and the exact intersection
// of the undismissed pairs against CGAL's exact Triangle_3 intersection. Prints pairs per
// second (box stage) and tests per second (tri-tri). QUELLON_BENCH_RINGS sets the sphere
// resolution (default 500: 2 x 499,000 triangles).
#include <benchmark/benchmark.h>

#include <CGAL/Box_intersection_d/Box_with_info_d.h>
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/box_intersection_d.h>
#include <CGAL/intersections.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "geometry-kernel/csg/arrange.hpp"

namespace {

using tessark::Tri;
using tessark::Vec3;

// Appends to out, so two calls fill one list. Triangles carry their own coordinates instead of
// shared indices, so neighbours are joined only by bitwise equal corners; at() ensures these by
// computing a grid point the same way each time.
void sphere(Vec3 c, double r, int rings, int sectors, std::vector<Tri>& out) {
  const double pi = 3.141592653589793;
  auto at = [&](int i, int j) {
    // j is reduced before the angle is formed, so the seam uses phi = 0 and not 2 pi, whose
    // computed sine is not exactly 0. The last sector thus meets the first in identical points.
    double theta = pi * i / rings, phi = 2 * pi * (j % sectors) / sectors;
    return Vec3{c[0] + r * std::sin(theta) * std::cos(phi), c[1] + r * std::sin(theta) * std::sin(phi),
                c[2] + r * std::cos(theta)};
  };
  // The poles are written out directly: the computed sin(pi) is not exactly 0, so at(rings, j)
  // would give a slightly different south pole for different j.
  Vec3 north{c[0], c[1], c[2] + r}, south{c[0], c[1], c[2] - r};
  for (int j = 0; j < sectors; ++j) out.push_back({{north, at(1, j), at(1, j + 1)}});
  for (int i = 1; i + 1 < rings; ++i)
    for (int j = 0; j < sectors; ++j) {
      out.push_back({{at(i, j), at(i + 1, j), at(i + 1, j + 1)}});
      out.push_back({{at(i, j), at(i + 1, j + 1), at(i, j + 1)}});
    }
  for (int j = 0; j < sectors; ++j) out.push_back({{south, at(rings - 1, j + 1), at(rings - 1, j)}});
}

// Built once and shared by all four benchmarks. Rings and sectors are equal, so a sphere has 2 x
// 500 x 499 triangles by default. The centres are about 0.77 apart, between the radii's difference
// (0.146) and sum (1.854), so the spheres intersect.
const std::vector<Tri>& triangles() {
  static const std::vector<Tri> tris = [] {
    int rings = 500;
    if (const char* env = std::getenv("QUELLON_BENCH_RINGS")) rings = std::atoi(env);
    std::vector<Tri> t;
    sphere({0, 0, 0}, 1.0, rings, rings, t);
    sphere({0.7316, 0.2113, 0.1279}, 0.8537, rings, rings, t);
    return t;
  }();
  return tris;
}

void BM_BoxTreePairs(benchmark::State& state) {
  const auto& tris = triangles();
  std::size_t pairs = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<tessark::arrange::Pair> out = tessark::arrange::candidate_pairs(tris);  // boxes, tree, pairs
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pairs = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["triangles"] = static_cast<double>(tris.size());
  state.counters["pairs"] = static_cast<double>(pairs);
  // pairs holds the count of one iteration, hence the factor of iterations; seconds is the wall
  // time summed over all of them.
  state.counters["pairs_per_s"] = static_cast<double>(pairs) * state.iterations() / seconds;
}

void BM_BoxTreePairs_CGAL(benchmark::State& state) {
  const auto& tris = triangles();
  using Box = CGAL::Box_intersection_d::Box_with_info_d<double, 3, std::size_t>;
  std::size_t pairs = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The boxes are made inside the timed part because candidate_pairs, too, starts from the bare
    // triangles.
    std::vector<Box> boxes;
    boxes.reserve(tris.size());
    for (std::size_t i = 0; i < tris.size(); ++i) {
      auto b = tessark::arrange::triangle_box(tris[i].v);
      double lo[3] = {b.lo[0], b.lo[1], b.lo[2]}, hi[3] = {b.hi[0], b.hi[1], b.hi[2]};
      boxes.emplace_back(lo, hi, i);
    }
    std::size_t count = 0;
    // The callback only counts the pairs, while candidate_pairs returns them in a vector.
    CGAL::box_self_intersection_d(boxes.begin(), boxes.end(), [&](const Box&, const Box&) { ++count; });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pairs = count;
  }
  state.counters["triangles"] = static_cast<double>(tris.size());
  state.counters["pairs"] = static_cast<double>(pairs);
  state.counters["pairs_per_s"] = static_cast<double>(pairs) * state.iterations() / seconds;
}

// The pairs that pass the pre-test: the ones an exact test must settle.
const std::vector<tessark::arrange::Pair>& exact_pairs() {
  // Computed once and outside the timed loops, so both exact tests run on the same list and
  // neither pays for the box stage or the pre-test.
  static const std::vector<tessark::arrange::Pair> pairs = [] {
    const auto& tris = triangles();
    std::vector<tessark::arrange::Pair> out;
    // A result of classify_pair that converts to false means the pre-test left the pair open; the
    // pairs it settles are dropped.
    for (auto p : tessark::arrange::candidate_pairs(tris))
      if (!tessark::arrange::classify_pair(tris[p.first], tris[p.second])) out.push_back(p);
    return out;
  }();
  return pairs;
}

void BM_TriTri(benchmark::State& state) {
  const auto& tris = triangles();
  const auto& pairs = exact_pairs();
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int segments = 0;
    for (auto [i, j] : pairs)
      segments += tessark::tri_tri::intersect_tri_tri(tris[i], tris[j]).kind == tessark::TriTriHit::Kind::Segment;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(segments);
  }
  state.counters["tests"] = static_cast<double>(pairs.size());
  state.counters["tests_per_s"] = static_cast<double>(pairs.size()) * state.iterations() / seconds;
}

void BM_TriTri_CGAL(benchmark::State& state) {
  using Epeck = CGAL::Exact_predicates_exact_constructions_kernel;
  const auto& tris = triangles();
  const auto& pairs = exact_pairs();
  // Converts a triangle of doubles to the exact kernel. It is called inside the timed loop, so the
  // CGAL rate includes this construction for both triangles of each pair.
  auto tri = [](const Tri& t) {
    return Epeck::Triangle_3({t.v[0][0], t.v[0][1], t.v[0][2]}, {t.v[1][0], t.v[1][1], t.v[1][2]},
                             {t.v[2][0], t.v[2][1], t.v[2][2]});
  };
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int hits = 0;
    // A hit is any non-empty intersection, a single point or a coplanar overlap as well as a
    // segment, so hits need not equal the segment count of BM_TriTri.
    for (auto [i, j] : pairs) hits += static_cast<bool>(CGAL::intersection(tri(tris[i]), tri(tris[j])));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["tests"] = static_cast<double>(pairs.size());
  state.counters["tests_per_s"] = static_cast<double>(pairs.size()) * state.iterations() / seconds;
}

// These run without UseRealTime, so the library chooses its iteration counts by CPU time, while
// the per-second counters rest on the wall time measured in each function.
BENCHMARK(BM_BoxTreePairs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxTreePairs_CGAL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriTri)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriTri_CGAL)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
