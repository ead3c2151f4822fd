// Nedelec element matrices (curl-curl and mass, closed form) on an unstructured gmsh
// mesh of the unit cube, meshed at start-up (about 1 million tetrahedra; the mesh size
// comes from QUELLON_BENCH_H, default 0.0158), with 1 and 8 threads.
//
// BM_ElementMatrices streams every element block through per-task buffers: at order 2
// the full triplet lists of a million tetrahedra would take about 19 GB, so this is
// the kernel's throughput. BM_AssembleAll runs the whole assemble_all (lists
// included) at order 1 on the same mesh. Both report element matrices per second.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_pool.hpp"
#include "core/core.hpp"
#include "fd/fd.hpp"

namespace {

using namespace quellon;

// Input shared by the benchmarks below. eps and mu hold one tensor per tetrahedron, indexed like
// mesh.tets, so their lengths must match it.
struct Problem {
  TetMesh mesh;
  std::vector<MaterialTensor> eps, mu;
};

// The function-local static runs the mesher on the first call and keeps the result for the whole
// process. Callers fetch it before their timing loops, so meshing is never part of a measured
// time.
const Problem& problem() {
  static const std::unique_ptr<Problem> p = [] {
    const char* env = std::getenv("QUELLON_BENCH_H");
    const std::string h = env ? env : "0.0158";
    // The process id keeps two runs at the same time from writing over each other's mesh file.
    const std::string path = "/tmp/quellon_fd_bench_" + std::to_string(::getpid()) + ".txt";
    const std::string cmd = "python3 " + std::string(QUELLON_SOURCE_DIR) + "/fd/tests/gmsh_cube.py " + h + " " + path + " 0";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ifstream in(path);
    // The text is read in a fixed order: node count, three coordinates per node, tetrahedron
    // count, four node indices per tetrahedron. Each count sizes its vector before the loop that
    // fills it.
    std::size_t n_nodes = 0, n_tets = 0;
    in >> n_nodes;
    std::vector<std::array<double, 3>> nodes(n_nodes);
    for (auto& q : nodes) in >> q[0] >> q[1] >> q[2];
    in >> n_tets;
    std::vector<std::array<std::uint64_t, 4>> tets(n_tets);
    for (auto& t : tets) in >> t[0] >> t[1] >> t[2] >> t[3];
    std::remove(path.c_str());
    auto out = std::make_unique<Problem>();
    out->mesh = TetMesh::build(std::move(nodes), std::move(tets));
    // A lossy anisotropic permittivity and an isotropic permeability.
    MaterialTensor eps{}, mu{};
    // The tensor is a flat 3 x 3 array: 0, 4 and 8 are the diagonal, 1 and 3 a mirrored
    // off-diagonal pair. Setting both to the same value keeps it symmetric.
    eps[0] = {4.0, -0.01};
    eps[4] = {4.2, -0.01};
    eps[8] = {3.9, -0.02};
    eps[1] = eps[3] = 0.1;
    mu[0] = mu[4] = mu[8] = 1.0;
    out->eps.assign(out->mesh.tets.size(), eps);
    out->mu.assign(out->mesh.tets.size(), mu);
    // Printed to stderr so that the benchmark report on stdout stays clean for tools that parse
    // it.
    std::fprintf(stderr, "mesh: %zu tets, %zu edges, %zu faces\n", out->mesh.tets.size(), out->mesh.edges.size(),
                 out->mesh.tris.size());
    return out;
  }();
  return *p;
}

void BM_ElementMatrices(benchmark::State& state) {
  const Problem& p = problem();
  const auto order = static_cast<std::uint8_t>(state.range(0));
  const auto threads = static_cast<std::size_t>(state.range(1));
  const fd::Basis basis = fd::Basis::create(p.mesh, fd::order::uniform(p.mesh, order));
  const fd::ElementInputs in{p.mesh, basis, p.eps, p.mu};
  using Range = tbb::blocked_range<std::size_t>;
  // Per-thread output buffers, reused: only the kernel is timed.
  struct Buffers {
    std::vector<std::size_t> rows, cols;
    std::vector<std::complex<double>> curl, mass;
    std::vector<fd::TetWorkItem> items;
  };
  // Declared outside the timing loop so that the vectors keep their capacity from one iteration to
  // the next.
  tbb::enumerable_thread_specific<Buffers> buffers;
  for (auto _ : state) {
    pool::run_with_threads(threads, [&] {
      // The grain size of 64 stops TBB from splitting a range once it holds 64 tetrahedra or
      // fewer.
      tbb::parallel_for(Range(0, p.mesh.tets.size(), 64), [&](const Range& r) {
        // Tetrahedron t owns the triplets from offsets[t] up to offsets[t + 1], so the table needs
        // one entry past the last tetrahedron. Subtracting first moves the range to the start of
        // the local buffer. With 36 triplets per element, for example, the range 64 to 128 gives
        // first = 2304 and len = 2304, and t = 65 starts at o = 36.
        const std::size_t first = basis.tet_triplet_offsets[r.begin()];
        const std::size_t len = basis.tet_triplet_offsets[r.end()] - first;
        auto& [rows, cols, curl, mass, items] = buffers.local();
        // The four vectors grow together, so testing rows is enough. Growth must come before the
        // spans below are taken, because a resize can move the storage they point to.
        if (rows.size() < len) {
          rows.resize(len);
          cols.resize(len);
          curl.resize(len);
          mass.resize(len);
        }
        // Drops the spans of the previous range, which may point to storage a resize has since
        // released; the capacity stays.
        items.clear();
        for (std::size_t t = r.begin(); t < r.end(); ++t) {
          const std::size_t o = basis.tet_triplet_offsets[t] - first;
          const std::size_t n = basis.tet_triplet_offsets[t + 1] - basis.tet_triplet_offsets[t];
          items.push_back({t, std::span(rows).subspan(o, n), std::span(cols).subspan(o, n),
                           std::span(curl).subspan(o, n), std::span(mass).subspan(o, n)});
        }
        fd::tet_assembly::element_matrices(in, items);
        benchmark::DoNotOptimize(curl.data());
      });
    });
  }
  // The rate flag multiplies the count by the iterations and divides by the elapsed time, so the
  // value given here is the work of one iteration.
  state.counters["element_matrices_per_s"] =
      benchmark::Counter(static_cast<double>(p.mesh.tets.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_AssembleAll(benchmark::State& state) {
  const Problem& p = problem();
  const auto order = static_cast<std::uint8_t>(state.range(0));
  const auto threads = static_cast<std::size_t>(state.range(1));
  const fd::Basis basis = fd::Basis::create(p.mesh, fd::order::uniform(p.mesh, order));
  for (auto _ : state) {
    pool::run_with_threads(threads, [&] {
      // The result is local to the lambda, so its release is timed along with the assembly.
      auto tr = fd::tet_assembly::assemble_all(p.mesh, basis, p.eps, p.mu);
      benchmark::DoNotOptimize(tr.curl.data());
    });
  }
  state.counters["element_matrices_per_s"] =
      benchmark::Counter(static_cast<double>(p.mesh.tets.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BasisCreate(benchmark::State& state) {
  const Problem& p = problem();
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    pool::run_with_threads(threads, [&] {
      // The order is fixed at 2 here, and building the uniform order map is timed with the basis.
      auto b = fd::Basis::create(p.mesh, fd::order::uniform(p.mesh, 2));
      benchmark::DoNotOptimize(b.tet_dofs.data());
    });
  }
}

}  // namespace

// Args are {order, threads}. Real time is needed because the work runs on pool threads, which the
// main thread's CPU clock doesn't count.
BENCHMARK(BM_ElementMatrices)->Args({2, 1})->Args({2, 8})->Args({1, 1})->Args({1, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssembleAll)->Args({1, 1})->Args({1, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BasisCreate)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
