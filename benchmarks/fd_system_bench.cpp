// The per-frequency system of a sweep: a WR-90 guide (22.86 x 10.16 mm, 100 mm long
// unless QUELLON_BENCH_LEN sets another length in mm) meshed by gmsh at start-up with
// size QUELLON_BENCH_H (mm, default 2), order 2, PEC walls and TE10 ports on both ends.
// BM_CacheCreate times the once-per-sweep cache (free-DOF compaction of the element
// values and the face slots); BM_AssembleSystem one frequency's triplets and
// right-hand sides, with 1 and 8 threads. Both report triplets per second.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/thread_pool.hpp"
#include "core/core.hpp"
#include "fd/assembly.hpp"
#include "fd/fd.hpp"
#include "fd/tests/support/gmsh_box.hpp"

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
    auto mesh = fd::test_meshes::gmsh_box("python3", QUELLON_SOURCE_DIR, 22.86, 10.16,
                                          len_env ? std::atof(len_env) : 100.0, h_env ? std::atof(h_env) : 2.0);
    if (!mesh) std::abort();
    auto out = std::make_unique<Problem>();
    out->mesh = std::move(*mesh);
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
