// The calibration file (key, name, contents, reading) and the factorisation's thread
// count with and without a calibration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sparse-solver/symbolic/calibration.hpp"
#include "sparse-solver/symbolic/cost_model.hpp"

using namespace kestrix;

TEST(Calibration, KeyAndFileName) {
  SystemProbe p;
  p.physical_cpus = 10;
  p.online_cpus = 10;
  p.total_ram = std::uint64_t{64} << 30;
  EXPECT_EQ(calibration::key(p), 0xa0000a00040ULL);
  EXPECT_EQ(calibration::file_name(calibration::key(p)), "calib-00000a0000a00040.txt");
  p.total_ram = ~std::uint64_t{0};  // whole GiB capped at 20 bits
  EXPECT_EQ(calibration::key(p) & 0xfffff, 1048575u);
}

TEST(Calibration, FileContents) {
  auto c = calibration::parse("20 3.5 8", 7);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->key, 7u);
  EXPECT_DOUBLE_EQ(c->rate_real, 20.0);
  EXPECT_DOUBLE_EQ(c->rate_complex, 20.0 / 3.0);
  EXPECT_DOUBLE_EQ(c->speedup_max, 3.5);
  EXPECT_EQ(c->threads_max, 8u);
  EXPECT_DOUBLE_EQ(c->fifth_value, 0.1);
  EXPECT_DOUBLE_EQ(c->speedup_4, 1.0 + 2.5 * 3.0 / 7.0);

  // Optional values present, absent or not numbers (still consumed), extra tokens ignored.
  c = calibration::parse("\n 12 6 +16 x 0.25 2.5 99 junk", 0);
  ASSERT_TRUE(c);
  EXPECT_DOUBLE_EQ(c->rate_complex, 4.0);
  EXPECT_DOUBLE_EQ(c->fifth_value, 0.25);
  EXPECT_DOUBLE_EQ(c->speedup_4, 2.5);
  EXPECT_EQ(c->threads_max, 16u);
  c = calibration::parse("12 6 1", 0);
  ASSERT_TRUE(c);
  EXPECT_DOUBLE_EQ(c->speedup_4, 1.0);

  for (const char* bad : {"20 x 8", "20 3.5", "", "20 3.5 8.0", "20 3.5 +", "20 3.5 -8", "20 3.5 ++8",
                          "20 3.5 18446744073709551616", "20 3.5 8x", "x 1 1", "20 3.5 \xff"})
    EXPECT_FALSE(calibration::parse(bad, 0)) << bad;
  EXPECT_TRUE(calibration::parse("20 3.5 18446744073709551615", 0));
}

TEST(Calibration, ReadFromTheCacheDirectory) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quellon-calib-test";
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / calibration::file_name(42)) << "30 5 8 9\n";
  }
  setenv("KSX_CALIB_CACHE", dir.c_str(), 1);
  EXPECT_EQ(calibration::directory(), dir.string());
  const auto c = calibration::read(42);
  ASSERT_TRUE(c);
  EXPECT_DOUBLE_EQ(c->rate_complex, 9.0);
  EXPECT_FALSE(calibration::read(43));  // no such file
  unsetenv("KSX_CALIB_CACHE");
  EXPECT_EQ(calibration::directory().substr(calibration::directory().size() - 10), "/ksx-calib");
  std::filesystem::remove_all(dir);
}

namespace {

// An analysis whose supernodes have the given fronts, each its own level.
SymbolicAnalysis with_fronts(std::initializer_list<std::pair<Index, Index>> cols_rows, std::size_t width = 1) {
  SymbolicAnalysis a;
  a.matrix_n = 1;
  for (auto [c, r] : cols_rows) a.supernodes.push_back(Supernode{{}, 0, c, r});
  a.levels.assign(1, std::vector<Index>(width, 0));
  return a;
}

}  // namespace

TEST(CostModel, DefaultRuleWithoutCalibration) {
  const MachineCalibration none{16, std::nullopt};
  const FactorStatistics stats;
  // Small front, narrow tree: at most 2.
  EXPECT_EQ(cost_model::factor_threads(with_fronts({{10, 100}}), stats, 8, none), 2u);
  EXPECT_EQ(cost_model::default_factor_threads(with_fronts({{10, 100}}), 1), 1u);
  // A wide tree of small fronts is not held to 2; its small work holds it to 4.
  EXPECT_EQ(cost_model::default_factor_threads(with_fronts({{100, 100}}, 200), 8), 4u);
  // Large front, less than 3e8 work: at most 4.
  EXPECT_EQ(cost_model::default_factor_threads(with_fronts({{1, 600}}), 8), 4u);
  EXPECT_EQ(cost_model::default_factor_threads(with_fronts({{2000, 2000}}), 8), 8u);
  // Work beyond 2^64 saturates instead of wrapping to something cheap.
  EXPECT_EQ(cost_model::default_factor_threads(with_fronts({{1ULL << 40, 1ULL << 20}}), 8), 8u);
  SymbolicAnalysis empty;
  EXPECT_EQ(cost_model::default_factor_threads(empty, 8), 2u);
  // A cap of 0 takes the physical CPU count.
  EXPECT_EQ(cost_model::factor_threads(with_fronts({{2000, 2000}}), stats, 0, none), 16u);
}

TEST(CostModel, CalibratedChoice) {
  Calibration flat;
  flat.rate_real = flat.rate_complex = 10.0;
  flat.speedup_max = flat.speedup_4 = 1.0;
  flat.threads_max = 8;
  FactorStatistics stats;
  stats.total_ops = 1e11;
  stats.critical_path_ops = 1e6;
  stats.max_front = 1000;
  const SymbolicAnalysis a = with_fronts({{1000, 1000}});
  // No speedup: no larger count is 3 % faster.
  EXPECT_EQ(cost_model::factor_threads(a, stats, 32, MachineCalibration{32, flat}), 1u);

  Calibration good = flat;
  good.speedup_max = 7.0;
  good.speedup_4 = 3.6;
  const MachineCalibration machine{32, good};
  const std::size_t many = cost_model::factor_threads(a, stats, 32, machine);
  EXPECT_GE(many, 8u);
  // A cap of 3 evaluates only 2 threads.
  EXPECT_EQ(cost_model::factor_threads(a, stats, 3, machine), 2u);
  // A critical path as long as the whole work: nothing to gain.
  stats.critical_path_ops = stats.total_ops;
  EXPECT_EQ(cost_model::factor_threads(a, stats, 32, machine), 1u);
}
