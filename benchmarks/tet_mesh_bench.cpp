// Solver-mesh build (topology, unique edges and triangles, tables, triangle lookup)
// with 1 and 8 threads, on a structured cube of 6 million tetrahedra and on the
// unstructured meshes named by QUELLON_BENCH_MSH (MSH files separated by ':', made
// by gmsh; benchmarks/msh_io.py makes them). A mesh file is read and converted as
// Geometry.load_msh does (nodes numbered in order of first use), then only the build
// is timed. Reports tetrahedra per second (`tets_per_s`) and the process's peak
// resident memory (`peak_rss_MiB`). For the mesh files it also times the whole
// conversion of a loaded mesh, FemMesh::from_volume_mesh.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/thread_pool.hpp"
#include "core/core.hpp"
#include "geom/geom.hpp"

namespace {

struct Input {
  std::vector<std::array<double, 3>> nodes;
  std::vector<std::array<std::uint64_t, 4>> tets;
};

// n x n x n cubes, each cut into six tetrahedra around its main diagonal.
Input cube_mesh(int n) {
  Input m;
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

const tessark::VolumeMesh& volume_mesh(const std::string& path) {
  static std::map<std::string, tessark::VolumeMesh> cache;
  auto it = cache.find(path);
  if (it == cache.end()) {
    auto volume = quellon::msh::read_msh(path);
    if (!volume) {
      std::fprintf(stderr, "%s\n", volume.error().message.c_str());
      std::exit(1);
    }
    it = cache.emplace(path, std::move(volume).value()).first;
  }
  return it->second;
}

// The solver mesh's input for a mesh file, as the loaded-mesh path makes it.
Input file_mesh(const std::string& path) {
  quellon::TetMesh mesh = quellon::FemMesh::from_volume_mesh(volume_mesh(path), {}, {}, {});
  return {std::move(mesh.nodes), std::move(mesh.tets)};
}

const Input& input(const std::string& name) {
  static std::map<std::string, Input> cache;
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, name == "cube" ? cube_mesh(100) : file_mesh(name)).first;
  return it->second;
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void run_build(benchmark::State& state, const std::string& name) {
  const Input& in = input(name);
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto nodes = in.nodes;
    auto tets = in.tets;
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
  state.counters["tets"] = static_cast<double>(in.tets.size());
  state.counters["tets_per_s"] = benchmark::Counter(
      static_cast<double>(in.tets.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The whole conversion of a loaded mesh: the volume mesh's topology (a fresh copy has
// none yet), node renumbering and orientation, TetMesh::build and the tag groups.
void run_from_volume(benchmark::State& state, const std::string& path) {
  const tessark::VolumeMesh& volume = volume_mesh(path);
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    tessark::VolumeMesh copy = volume;
    quellon::TetMesh mesh;
    state.ResumeTiming();
    quellon::pool::run_with_threads(threads, [&] { mesh = quellon::FemMesh::from_volume_mesh(copy, {}, {}, {}); });
    benchmark::DoNotOptimize(mesh.tris.data());
    state.PauseTiming();
    mesh = {};
    copy = {};
    state.ResumeTiming();
  }
  state.counters["tets_per_s"] = benchmark::Counter(
      static_cast<double>(volume.tets.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names{"cube"};
  if (const char* files = std::getenv("QUELLON_BENCH_MSH")) {
    std::string list = files;
    for (std::size_t b = 0; b <= list.size();) {
      const std::size_t e = std::min(list.find(':', b), list.size());
      if (e > b) names.push_back(list.substr(b, e - b));
      b = e + 1;
    }
  }
  for (const std::string& name : names) {
    benchmark::RegisterBenchmark(("TetMeshBuild/" + name).c_str(),
                                 [name](benchmark::State& s) { run_build(s, name); })
        ->Arg(1)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  }
  for (std::size_t k = 1; k < names.size(); ++k) {
    const std::string name = names[k];
    benchmark::RegisterBenchmark(("FemMeshFromVolume/" + name).c_str(),
                                 [name](benchmark::State& s) { run_from_volume(s, name); })
        ->Arg(1)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
