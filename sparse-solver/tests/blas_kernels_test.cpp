#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sparse-solver/dense/blas.hpp"

namespace kestrix {
namespace {

// The processor's feature flags as the kernel reports them (independent of the
// library's own probe).
std::set<std::string> kernels_cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

// OpenBLAS's kernels that use AVX2 and FMA, or AVX-512.
const std::set<std::string> kFastKernels = {"Haswell", "Excavator", "Zen", "SkylakeX", "Cooperlake", "SapphireRapids"};

// A product of the opened library against a sum by hand.
bool kernels_product_is_right() {
  const std::size_t n = 96;
  std::vector<double> a(n * n), c(n * n, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<double>(i % 7) - 3.0;
  dense::gemm_nt<double>(n, n, n, 1.0, a.data(), n, a.data(), n, 0.0, c.data(), n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::size_t k = 0; k < n; ++k) sum += a[i + k * n] * a[j + k * n];
      if (c[i + j * n] != sum) return false;  // small integers: exact in any order
    }
  return true;
}

// Without OPENBLAS_CORETYPE, a processor with AVX2 and FMA runs kernels that use them,
// whether or not the library knows its model; the variable stays unset.
TEST(BlasKernelsDeathTest, FastKernelsWhereTheProcessorHasThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::set<std::string> flags = kernels_cpu_flags();
  if (!flags.count("avx2") || !flags.count("fma")) GTEST_SKIP() << "this processor has no AVX2 and FMA";
  EXPECT_EXIT(
      {
        unsetenv("OPENBLAS_CORETYPE");
        const std::string core = dense::blas_core_name();
        const bool right = kernels_product_is_right();
        std::exit(kFastKernels.count(core) && right && !std::getenv("OPENBLAS_CORETYPE") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// OPENBLAS_CORETYPE, when set, names the kernels: the plain SSE3 ones stay chosen.
TEST(BlasKernelsDeathTest, TheEnvironmentNamesTheKernels) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("OPENBLAS_CORETYPE", "Prescott", 1);
        const std::string core = dense::blas_core_name();
        const bool right = kernels_product_is_right();
        const char* env = std::getenv("OPENBLAS_CORETYPE");
        std::exit(core == "Prescott" && right && env && std::string(env) == "Prescott" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrix
