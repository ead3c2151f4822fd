// Supernodal numeric factorisation of a 3D Helmholtz system: the 7-point operator on
// an m^3 grid (m = 50 unless QUELLON_BENCH_GRID says otherwise) with a real shift that
// makes it indefinite and a small loss, complex symmetric, under a geometric
// nested-dissection order. Factor time and GFLOP/s (8 flops per complex multiply-add of
// the L D L^T) at 1 and 8 threads, beside the machine's zgemm rate in the same run:
// one 1024^3 product on one thread, and eight at once on eight threads. GFLOP/s counts
// the panels as stored, explicit zeros of the amalgamated supernodes included;
// GFLOP/s_exact counts only the nonzeros of L (the ordering's column counts).
#include <benchmark/benchmark.h>

#include <tbb/parallel_for.h>

#include <complex>
#include <numeric>
#include <vector>

#include "benchmarks/support/grid.hpp"
#include "common/thread_pool.hpp"
#include "sparse-solver/dense/blas.hpp"
#include "sparse-solver/numeric/ldlt/factor_run.hpp"
#include "sparse-solver/symbolic/column_counts.hpp"
#include "sparse-solver/tests/support/hand_analysis.hpp"

namespace {

using cd = std::complex<double>;
using namespace kestrix;

struct Problem {
  CscMatrix<cd> a;
  testing::HandAnalysis analysis;
  InputProgram program;
  std::vector<cd> values;  // program order
  double macs = 0;         // complex multiply-adds of the factorisation, as stored
  double exact_macs = 0;   // the same over the nonzeros of L only
  std::uint64_t nnz_l = 0, exact_nnz_l = 0;
};

const Problem& problem() {
  static const Problem p = [] {
    Problem p;
    const quellon::bench::GridPattern g = quellon::bench::grid_pattern(quellon::bench::grid_edge(50));
    p.a.n = g.n;
    p.a.col_ptr.assign(g.col_ptr.begin(), g.col_ptr.end());
    p.a.row_idx.assign(g.row_idx.begin(), g.row_idx.end());
    p.a.values.resize(g.row_idx.size());
    for (std::uint64_t c = 0; c < g.n; ++c)
      for (std::uint64_t k = g.col_ptr[c]; k < g.col_ptr[c + 1]; ++k)
        p.a.values[k] = g.row_idx[k] == c ? cd(6.0 - 0.3, 0.01) : cd(-1.0);
    const std::vector<std::uint64_t> nd = quellon::bench::grid_nested_dissection(g.m);
    p.analysis = testing::analyse(g.n, p.a.col_ptr, p.a.row_idx, std::vector<Index>(nd.begin(), nd.end()));
    const auto counts = column_counts::etree_and_counts(csc::symmetric_pattern(g.n, g.col_ptr, g.row_idx), nd);
    for (const std::uint64_t c : counts.col_counts) {
      p.exact_macs += double(c - 1) * double(c) / 2;
      p.exact_nnz_l += c;
    }
    p.program = InputProgram::build(g.n, p.a.col_ptr, p.a.row_idx, p.analysis.iperm);
    p.values = permute_input<cd>(p.program, p.a.col_ptr, p.a.row_idx, p.a.values, std::nullopt);
    for (const Supernode& s : p.analysis.supernodes) {
      const std::uint64_t r = p.analysis.schedule.row_ptr[&s - p.analysis.supernodes.data() + 1] -
                              p.analysis.schedule.row_ptr[&s - p.analysis.supernodes.data()];
      for (std::uint64_t i = 0; i < s.ncols; ++i) {
        const double below = double(r - i - 1);
        p.macs += below * (below + 1) / 2;
        p.nnz_l += r - i;
      }
    }
    return p;
  }();
  return p;
}

void BM_Factor(benchmark::State& state) {
  const Problem& p = problem();
  LdltSettings s;
  s.threads = ThreadCount::fixed(static_cast<std::size_t>(state.range(0)));
  FactorPool<cd> pool;
  std::uint64_t supernodes = 0;
  for (auto _ : state) {
    auto f = ldlt::factor_in_pool<cd>(p.analysis.view(), p.program, p.values, s, 64 << 20, {}, pool);
    if (!f.ok()) state.SkipWithError("factorisation failed");
    supernodes = f->supernodes();
    benchmark::DoNotOptimize(f->values.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(8 * p.macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOP/s_exact"] =
      benchmark::Counter(8 * p.exact_macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["n"] = double(p.a.n);
  state.counters["nnz_L"] = double(p.nnz_l);
  state.counters["nnz_L_exact"] = double(p.exact_nnz_l);
  state.counters["supernodes"] = double(supernodes);
}

void BM_Zgemm(benchmark::State& state) {
  const std::size_t threads = static_cast<std::size_t>(state.range(0)), n = 1024;
  std::vector<std::vector<cd>> a(threads, std::vector<cd>(n * n, cd(0.5, 0.25))), c(threads, std::vector<cd>(n * n));
  quellon::pool::run_with_threads(threads, [&] {
    for (auto _ : state) {
      tbb::parallel_for(std::size_t{0}, threads, [&](std::size_t t) {
        dense::gemm_nt<cd>(n, n, n, cd(1), a[t].data(), n, a[t].data(), n, cd(0), c[t].data(), n);
      }, tbb::static_partitioner());
      benchmark::DoNotOptimize(c[0].data());
    }
  });
  state.counters["GFLOP/s"] =
      benchmark::Counter(8.0 * double(threads) * double(n * n * n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Factor)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Zgemm)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
