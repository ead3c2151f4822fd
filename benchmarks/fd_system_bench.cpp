// The per-frequency system of a sweep: a WR-90 guide (22.86 x 10.16 mm, 100 mm long
// unless QUELLON_BENCH_LEN sets another length in mm) meshed by gmsh at start-up with
// size QUELLON_BENCH_H (mm, default 2), order 2, PEC walls and TE10 ports on both ends.
// BM_CacheCreate times the once-per-sweep cache (free-DOF compaction of the element
// values and the face slots); BM_AssembleSystem one frequency's triplets and
// right-hand sides, with 1 and 8 threads. Both report triplets per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_pool.hpp"
#include "core/core.hpp"
#include "fd/assembly.hpp"
#include "fd/fd.hpp"

namespace {

using namespace quellon;

struct Problem {
  TetMesh mesh;
  fd::Basis basis;
  fd::ElementTriplets elements;
  fd::FreeDofs free;
  fd::BoundaryModels models;
};

const Problem& problem() {
  static const std::unique_ptr<Problem> p = [] {
    const char* h_env = std::getenv("QUELLON_BENCH_H");
    const char* len_env = std::getenv("QUELLON_BENCH_LEN");
    const std::string path = "/tmp/quellon_fd_system_bench_" + std::to_string(::getpid()) + ".txt";
    const std::string cmd = "python3 " + std::string(QUELLON_SOURCE_DIR) + "/fd/tests/gmsh_box_groups.py 22.86 10.16 " +
                            (len_env ? len_env : "100") + " " + (h_env ? h_env : "2") + " " + path;
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ifstream in(path);
    std::size_t n_nodes = 0, n_tets = 0, n_tris = 0;
    in >> n_nodes;
    std::vector<std::array<double, 3>> nodes(n_nodes);
    for (auto& q : nodes) in >> q[0] >> q[1] >> q[2];
    in >> n_tets;
    std::vector<std::array<std::uint64_t, 4>> tets(n_tets);
    for (auto& t : tets) in >> t[0] >> t[1] >> t[2] >> t[3];
    auto out = std::make_unique<Problem>();
    out->mesh = TetMesh::build(std::move(nodes), std::move(tets));
    in >> n_tris;
    for (std::size_t i = 0; i < n_tris; ++i) {
      std::int32_t tag = 0;
      std::array<std::uint64_t, 3> t{};
      in >> tag >> t[0] >> t[1] >> t[2];
      std::sort(t.begin(), t.end());
      out->mesh.face_tags[tag].push_back(*out->mesh.tri_index.find(t));
    }
    std::remove(path.c_str());
    out->mesh.length_scale = 1e-3;
    out->basis = fd::Basis::create(out->mesh, fd::order::uniform(out->mesh, 2));
    MaterialTensor vacuum{};
    vacuum[0] = vacuum[4] = vacuum[8] = 1.0;
    const std::vector<MaterialTensor> t(out->mesh.tets.size(), vacuum);
    out->elements = fd::tet_assembly::assemble_all(out->mesh, out->basis, t, t);
    out->free = fd::constrain_faces(out->basis, out->mesh.tri_edges, out->mesh.face_tags.at(3));
    const std::vector<FaceSpec> faces{{FaceSpec::Rectangular{1, 0, 0, {1, 0}, 1.0, 1.0}},
                                      {FaceSpec::Rectangular{2, 0, 0, {1, 0}, 1.0, 1.0}}};
    out->models = std::move(*fd::build_boundary_models(out->mesh, faces, {1e-3, 10e9}));
    std::fprintf(stderr, "mesh: %zu tets, %zu DOFs (%zu free), %zu element triplets\n", out->mesh.tets.size(),
                 out->basis.n_dofs, out->free.free.size(), out->elements.rows.size());
    return out;
  }();
  return *p;
}

fd::AssemblyCache make_cache(const Problem& p) {
  return fd::AssemblyCache::create(
      {p.mesh, p.basis, p.elements, p.free, p.models.ports, p.models.port_faces});
}

void BM_CacheCreate(benchmark::State& state) {
  const Problem& p = problem();
  for (auto _ : state) {
    auto c = make_cache(p);
    benchmark::DoNotOptimize(c.curl_values.data());
  }
  state.counters["triplets_per_s"] =
      benchmark::Counter(static_cast<double>(p.elements.rows.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_AssembleSystem(benchmark::State& state) {
  const Problem& p = problem();
  const auto threads = static_cast<std::size_t>(state.range(0));
  fd::AssemblyCache cache = make_cache(p);
  std::vector<std::size_t> rows, cols;
  std::vector<std::complex<double>> vals;
  for (auto _ : state) {
    pool::run_with_threads(threads, [&] {
      auto rhs = fd::assembly::assemble_system(cache, 10e9, rows, cols, vals);
      benchmark::DoNotOptimize(rhs.data());
    });
  }
  state.counters["triplets_per_s"] =
      benchmark::Counter(static_cast<double>(vals.size()), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_CacheCreate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssembleSystem)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
