// Fill-reducing orderings against SuiteSparse AMD on model patterns: time per
// ordering and nnz(L) of the resulting Cholesky factor side by side (counter nnzL).
// SuiteSparse's time includes its own symmetrisation of the input pattern.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "sparse-solver/kestrix.hpp"
#include "sparse-solver/tests/support/ordering_patterns.hpp"

namespace kt = kestrix::testing;

namespace {

enum Model { Grid2d, Grid3d, Nedelec };

const kt::Pattern& model(int m) {
  static std::map<int, kt::Pattern> cache;
  auto it = cache.find(m);
  if (it != cache.end()) return it->second;
  kt::Pattern p;
  switch (m) {
    case Grid2d: p = kt::grid2d(500, 500); break;
    case Grid3d: p = kt::grid3d(50, 50, 50); break;
    default: p = kt::nedelec_edges(24, 24, 24); break;
  }
  return cache.emplace(m, std::move(p)).first->second;
}

const char* model_name(int m) {
  switch (m) {
    case Grid2d: return "grid2d_500x500";
    case Grid3d: return "grid3d_50x50x50";
    default: return "nedelec_tets_24x24x24";
  }
}

template <class Order>
void run(benchmark::State& state, Order order) {
  const kt::Pattern& g = model(static_cast<int>(state.range(0)));
  state.SetLabel(model_name(static_cast<int>(state.range(0))));
  std::vector<std::int32_t> perm;
  for (auto _ : state) {
    perm = order(g);
    benchmark::DoNotOptimize(perm.data());
  }
  state.counters["n"] = static_cast<double>(g.n);
  state.counters["nnzA"] = static_cast<double>(g.adjncy.size());
  state.counters["nnzL"] = static_cast<double>(kt::cholesky_nnz(g, perm));
}

void BM_KestrixAmd(benchmark::State& state) {
  run(state, [](const kt::Pattern& g) { return *kestrix::quotient_graph::amd(g.view(), 10.0, true); });
}
void BM_SuiteSparseAmd(benchmark::State& state) {
  run(state, [](const kt::Pattern& g) { return kt::suitesparse_amd(g); });
}
void BM_KestrixAmf(benchmark::State& state) {
  run(state, [](const kt::Pattern& g) { return *kestrix::quotient_graph::amf(g.view(), 10.0); });
}
void BM_KestrixRcm(benchmark::State& state) {
  run(state, [](const kt::Pattern& g) { return *kestrix::rcm::reverse_cuthill_mckee(g.view()); });
}

}  // namespace

BENCHMARK(BM_KestrixAmd)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuiteSparseAmd)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KestrixAmf)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KestrixRcm)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
