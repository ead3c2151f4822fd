// Throughput of the number texts that the file writers use.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "common/text_format.hpp"

namespace {

// The fixed seed 1 gives the same 4096 values between -1000 and 1000 on every run, so timings stay
// comparable.
std::vector<double> sample_values() {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1e3, 1e3);
  std::vector<double> v(4096);
  for (double& x : v) x = u(rng);
  return v;
}

void BM_AppendPlain(benchmark::State& state) {
  auto v = sample_values();
  std::string out;
  for (auto _ : state) {
    // Clearing inside the loop keeps the text from growing across iterations.
    out.clear();
    for (double x : v) quellon::text::append_plain(out, x);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts numbers, not passes: 4096 items per iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<long>(v.size()));
}
BENCHMARK(BM_AppendPlain);

}  // namespace

BENCHMARK_MAIN();
