// The merging of small atlas pieces where one large piece meets many slivers: a flat
// n x n grid (2 n^2 facets, one piece) with a sliver triangle folded 55 degrees down on
// each of its 4 n border segments (4 n pieces of one facet, every one small and merged
// into the grid).
//   merge     merge_small_pieces as built: the grid's projection is made once and
//             grows with each sliver
//   rebuilt   the same overlap answers with the grid's projection made again for every
//             sliver, as a merge that rebuilds its target at each attempt does
//   cuts      pieces_and_cuts on a spherical cap (an n x n grid over [-0.7, 0.7]^2
//             lifted onto the unit sphere, 2 n^2 facets), its outline as the boundary
//             loop, at the size of 4 grid steps
//   atlas     atlas::build of the same face: the stage above, the outlines and the
//             piece charts with their refinement
// Counters: facets of the face, and ns per facet. merge grows about linearly with n,
// rebuilt about as n^3 (4 n slivers times 2 n^2 facets); cuts and atlas should stay
// flat in ns per facet from 10^4 to 10^6 facets. atlas::build runs on the calling
// thread (faces go to the pool one per task), so there is no thread count to vary.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/surface/atlas/build.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces.hpp"
#include "geometry-kernel/tet/surface/atlas/projection.hpp"

namespace {

using namespace tessark;

struct Fixture {
  atlas::FaceFacets facets;
  atlas::EdgeFacets edges;
  atlas::Pieces grown;
};

Fixture slivered_grid(int n) {
  Plc plc;
  BrepModel model;
  BrepFace face;
  face.regions = {1, 0};
  auto point = [&](const Vec3& p) {
    plc.vertices.push_back(p);
    return static_cast<std::uint32_t>(plc.vertices.size() - 1);
  };
  auto triangle = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    face.facets.push_back(static_cast<std::uint32_t>(plc.triangles.size()));
    plc.triangles.push_back({a, b, c});
    plc.triangle_regions.push_back({1, 0});
  };
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) point({double(i), double(j), 0});
  auto at = [&](int i, int j) { return static_cast<std::uint32_t>(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      triangle(at(i, j), at(i + 1, j), at(i + 1, j + 1));
      triangle(at(i, j), at(i + 1, j + 1), at(i, j + 1));
    }
  // A sliver on every border segment a-b (counterclockwise round the grid), its apex
  // 0.3 out and folded 55 degrees down.
  const double c = 0.3 * std::cos(55 * std::numbers::pi / 180), s = -0.3 * std::sin(55 * std::numbers::pi / 180);
  auto sliver = [&](int i0, int j0, int i1, int j1, double ox, double oy) {
    const Vec3& a = plc.vertices[at(i0, j0)];
    const Vec3& b = plc.vertices[at(i1, j1)];
    const std::uint32_t apex = point({(a[0] + b[0]) / 2 + c * ox, (a[1] + b[1]) / 2 + c * oy, s});
    triangle(at(i1, j1), at(i0, j0), apex);
  };
  for (int i = 0; i < n; ++i) {
    sliver(i, 0, i + 1, 0, 0, -1);
    sliver(n, i, n, i + 1, 1, 0);
    sliver(i + 1, n, i, n, 0, 1);
    sliver(0, i + 1, 0, i, -1, 0);
  }
  model.faces.push_back(face);
  model.surfaces.push_back(Surface{});
  Fixture f;
  f.facets = atlas::read_facets(plc, model, 0);
  f.edges = atlas::edge_facets_of(f.facets);
  f.grown = atlas::grow_pieces(f.facets, f.edges);
  return f;
}

void report(benchmark::State& state, std::size_t facets) {
  state.counters["facets"] = static_cast<double>(facets);
  // Time per (iteration x facets x 1e-9): nanoseconds per facet.
  state.counters["ns_per_facet"] = benchmark::Counter(
      1e-9 * static_cast<double>(facets), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Merge(benchmark::State& state) {
  const Fixture f = slivered_grid(static_cast<int>(state.range(0)));
  const SizeField field({SizeNode{100.0, NONE}}, {-1e6, -1e6, -1e6}, {1e6, 1e6, 1e6}, 0.0);
  for (auto _ : state) {
    atlas::Pieces pieces = f.grown;
    atlas::merge_small_pieces(pieces, f.facets, f.edges, atlas::FaceSize{&field});
    benchmark::DoNotOptimize(pieces.piece_of.data());
  }
  report(state, f.facets.corners.size());
}

void BM_Rebuilt(benchmark::State& state) {
  const Fixture f = slivered_grid(static_cast<int>(state.range(0)));
  const auto& grid = f.grown.members[0];
  for (auto _ : state) {
    std::size_t taken = 0;
    for (std::size_t p = 1; p < f.grown.members.size(); ++p) {
      atlas::PieceProjection projection(f.grown.directions[0], f.facets.mean_edge);
      bool fits = true;
      for (std::uint32_t t : grid) fits = fits && projection.insert_triangle(f.facets.corners[t]);
      for (std::uint32_t t : f.grown.members[p]) fits = fits && projection.insert_triangle(f.facets.corners[t]);
      taken += fits;
    }
    benchmark::DoNotOptimize(taken);
  }
  report(state, f.facets.corners.size());
}

// A spherical cap face: the grid lifted onto the upper unit sphere and its outline
// walked as one loop of samples.
struct CapFace {
  Plc plc;
  BrepModel model;
  std::vector<Vec3> samples;
  std::vector<std::vector<std::uint32_t>> loops;
  std::size_t facets = 0;
};

CapFace spherical_cap(int n) {
  CapFace f;
  BrepFace face;
  face.regions = {1, 0};
  auto xy = [&](int i, int j) { return std::array<double, 2>{-0.7 + 1.4 * i / n, -0.7 + 1.4 * j / n}; };
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      const auto [x, y] = xy(i, j);
      f.plc.vertices.push_back({x, y, std::sqrt(1.0 - x * x - y * y)});
    }
  auto at = [&](int i, int j) { return static_cast<std::uint32_t>(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      for (const PlcTriangle t : {PlcTriangle{at(i, j), at(i + 1, j), at(i + 1, j + 1)},
                                  PlcTriangle{at(i, j), at(i + 1, j + 1), at(i, j + 1)}}) {
        face.facets.push_back(static_cast<std::uint32_t>(f.plc.triangles.size()));
        f.plc.triangles.push_back(t);
        f.plc.triangle_regions.push_back({1, 0});
        f.plc.triangle_faces.push_back(0);
        f.plc.triangle_sheets.push_back(0);
      }
  f.facets = face.facets.size();
  // The square's outline, counterclockwise.
  std::vector<std::uint32_t> loop;
  for (int i = 0; i < n; ++i) loop.push_back(at(i, 0));
  for (int j = 0; j < n; ++j) loop.push_back(at(n, j));
  for (int i = n; i > 0; --i) loop.push_back(at(i, n));
  for (int j = n; j > 0; --j) loop.push_back(at(0, j));
  for (std::uint32_t v : loop) f.samples.push_back(f.plc.vertices[v]);
  std::vector<std::uint32_t> sample_loop(loop.size());
  for (std::uint32_t k = 0; k < loop.size(); ++k) sample_loop[k] = k;
  f.loops.push_back(std::move(sample_loop));
  f.model.faces.push_back(face);
  f.model.surfaces.push_back(Surface{Surface::Sphere{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, 1.0}});
  return f;
}

template <bool WholeAtlas>
void BM_Cap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const CapFace f = spherical_cap(n);
  const SizeField field({SizeNode{4 * 1.4 / n, NONE}}, {-1e6, -1e6, -1e6}, {1e6, 1e6, 1e6}, 0.0);
  const atlas::AtlasInput input{f.plc, f.model, 0, f.samples, f.loops, {}, {}, {}, {}, {}, atlas::FaceSize{&field}};
  for (auto _ : state) {
    if constexpr (WholeAtlas) {
      auto a = atlas::build(input);
      if (!a.ok()) state.SkipWithError("atlas failed");
      benchmark::DoNotOptimize(a);
    } else {
      auto a = atlas::pieces_and_cuts(input);
      if (!a.ok()) state.SkipWithError("pieces and cuts failed");
      benchmark::DoNotOptimize(a);
    }
  }
  report(state, f.facets);
}

// 2 n^2 facets: 10^4, 10^5, 10^6.
BENCHMARK(BM_Cap<false>)->Name("BM_Cuts")->Arg(71)->Arg(224)->Arg(707)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cap<true>)->Name("BM_Atlas")->Arg(71)->Arg(224)->Arg(707)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge)->Arg(25)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rebuilt)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
