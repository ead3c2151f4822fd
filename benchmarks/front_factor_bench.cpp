// Dense front factorisation: the supernode block loop (Bunch-Kaufman blocks, trailing
// updates through the dense product) on an N x N complex symmetric front, beside
// LAPACK's zsytrf on the same matrix from the same OpenBLAS (one thread). GFLOP/s use the
// LDL^T count 4N^3/3 for both. Ours runs on one thread for the comparison
// (QUELLON_BENCH_THREADS sets another count).
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/thread_pool.hpp"
#include "sparse-solver/dense/blas.hpp"
#include "sparse-solver/numeric/ldlt/front_factor.hpp"

extern "C" void openblas_set_num_threads(int);
extern "C" void zsytrf_(const char* uplo, const int* n, std::complex<double>* a, const int* lda, int* ipiv,
                        std::complex<double>* work, const int* lwork, int* info, std::size_t uplo_len);

namespace {

using cd = std::complex<double>;

const std::vector<cd>& front(std::size_t n) {
  static std::vector<cd> a;
  static std::size_t built = 0;
  if (built != n) {
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    a.assign(n * n, cd(0));
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = j; i < n; ++i) a[i + j * n] = cd(u(rng), u(rng));
    built = n;
  }
  return a;
}

std::size_t bench_threads() {
  const char* v = std::getenv("QUELLON_BENCH_THREADS");
  const long t = v ? std::atol(v) : 1;
  return t > 0 ? static_cast<std::size_t>(t) : 1;
}

void set_rate(benchmark::State& state, std::size_t n) {
  const double flops = 4.0 / 3.0 * double(n) * double(n) * double(n);
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FrontFactor(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::vector<cd>& a = front(n);
  std::vector<cd> work;
  kestrix::FrontWorkspace<cd> ws;
  kestrix::bunch_kaufman::VectorPool<cd> vectors;
  const kestrix::FrontSettings settings;
  quellon::pool::run_with_threads(bench_threads(), [&] {
    for (auto _ : state) {
      state.PauseTiming();
      work = a;
      state.ResumeTiming();
      auto r = kestrix::front::factor_front<cd>({work.data(), n, n}, settings, {}, ws, vectors);
      if (!r.ok()) state.SkipWithError("factorisation failed");
      benchmark::DoNotOptimize(work.data());
    }
  });
  set_rate(state, n);
}

void BM_Zsytrf(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<cd>& a = front(static_cast<std::size_t>(n));
  std::vector<cd> work;
  std::vector<int> ipiv(static_cast<std::size_t>(n));
  cd query;
  int lwork = -1, info = 0;
  zsytrf_("L", &n, work.data(), &n, ipiv.data(), &query, &lwork, &info, 1);
  lwork = static_cast<int>(query.real());
  std::vector<cd> scratch(static_cast<std::size_t>(std::max(lwork, 1)));
  openblas_set_num_threads(1);  // the peer runs on one thread, like ours
  for (auto _ : state) {
    state.PauseTiming();
    work = a;
    state.ResumeTiming();
    zsytrf_("L", &n, work.data(), &n, ipiv.data(), scratch.data(), &lwork, &info, 1);
    if (info < 0) state.SkipWithError("zsytrf failed");
    benchmark::DoNotOptimize(work.data());
  }
  set_rate(state, static_cast<std::size_t>(n));
}

// The machine's complex product rate on one thread, for scale: 8 N^3 flops.
void BM_Zgemm(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::vector<cd>& a = front(n);
  std::vector<cd> c(n * n);
  for (auto _ : state) {
    kestrix::dense::gemm_nt<cd>(n, n, n, cd(1), a.data(), n, a.data(), n, cd(0), c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(8.0 * double(n) * double(n) * double(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_FrontFactor)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Zsytrf)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Zgemm)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
