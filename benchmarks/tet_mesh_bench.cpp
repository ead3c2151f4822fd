// Solver-mesh build (topology, unique edges and triangles, tables, triangle lookup)
// on a structured cube of about 6 million tetrahedra, with 1 and 8 threads.
// Reports tetrahedra per second and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/thread_pool.hpp"
#include "core/core.hpp"

namespace {

struct CubeMesh {
  std::vector<std::array<double, 3>> nodes;
  std::vector<std::array<std::uint64_t, 4>> tets;
};

// n x n x n cubes, each cut into six tetrahedra around its main diagonal.
CubeMesh cube_mesh(int n) {
  CubeMesh m;
  const double h = 1.0 / n;
  for (int k = 0; k <= n; ++k)
    for (int j = 0; j <= n; ++j)
      for (int i = 0; i <= n; ++i) m.nodes.push_back({i * h, j * h, k * h});
  auto id = [&](int i, int j, int k) { return std::uint64_t((k * (n + 1) + j) * (n + 1) + i); };
  m.tets.reserve(std::size_t(6) * n * n * n);
  const int paths[6][2] = {{1, 3}, {1, 5}, {2, 3}, {2, 6}, {4, 5}, {4, 6}};
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const std::uint64_t c[8] = {id(i, j, k),         id(i + 1, j, k),     id(i, j + 1, k),
                                    id(i + 1, j + 1, k), id(i, j, k + 1),     id(i + 1, j, k + 1),
                                    id(i, j + 1, k + 1), id(i + 1, j + 1, k + 1)};
        for (const auto& p : paths) m.tets.push_back({c[0], c[p[0]], c[p[0] | p[1]], c[7]});
      }
  return m;
}

const CubeMesh& shared_cube() {
  static const CubeMesh m = cube_mesh(100);  // 6,000,000 tetrahedra
  return m;
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_TetMeshBuild(benchmark::State& state) {
  const CubeMesh& cube = shared_cube();
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto nodes = cube.nodes;
    auto tets = cube.tets;
    quellon::TetMesh mesh;
    state.ResumeTiming();
    quellon::pool::run_with_threads(threads, [&] {
      mesh = quellon::TetMesh::build(std::move(nodes), std::move(tets));
    });
    benchmark::DoNotOptimize(mesh.tris.data());
    state.PauseTiming();
    mesh = {};
    state.ResumeTiming();
  }
  state.counters["tets_per_s"] = benchmark::Counter(
      static_cast<double>(cube.tets.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_TetMeshBuild)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
