// The calibration file (key, name, contents, reading) and the factorisation's thread
// count with and without a calibration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "common/tests/support/scoped_env.hpp"

#include "sparse-solver/symbolic/calibration.hpp"
#include "sparse-solver/symbolic/cost_model.hpp"

using namespace kestrix;
using quellon::test_support::ScopedEnv;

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
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / calibration::file_name(42)) << "30 5 8 9\n";
  }
  ScopedEnv cache("KSX_CALIB_CACHE", dir.string());
  EXPECT_EQ(calibration::directory(), dir.string());
  const auto c = calibration::read(42);
  ASSERT_TRUE(c);
  EXPECT_DOUBLE_EQ(c->rate_complex, 9.0);
  EXPECT_FALSE(calibration::read(43));  // no such file

  // Planted or odd files give no calibration, at once and without reading much: a
  // link (even to a good file), a link to /dev/zero, a FIFO, a folder, a huge file.
  const auto at = [&](std::uint64_t key) { return dir / calibration::file_name(key); };
  std::filesystem::create_symlink(at(42), at(1));
  std::filesystem::create_symlink("/dev/zero", at(2));
  ASSERT_EQ(::mkfifo(at(3).c_str(), 0600), 0);
  std::filesystem::create_directory(at(4));
  {
    std::ofstream big(at(5));
    big << "30 5 8 9 ";
    big << std::string(calibration::kMaxFileBytes, ' ');
  }
  {
    std::ofstream(at(6)) << "30 5 8 9" << std::string(calibration::kMaxFileBytes - 8, ' ');  // at the bound
  }
  for (std::uint64_t refused : {1, 2, 3, 4, 5}) EXPECT_FALSE(calibration::read(refused)) << refused;
  EXPECT_TRUE(calibration::read(6));
  std::filesystem::remove_all(dir);
}

TEST(Calibration, DefaultDirectoryIsPerUser) {
  ScopedEnv cache("KSX_CALIB_CACHE", std::nullopt);
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "/home/ada/.xdg-cache");
    EXPECT_EQ(calibration::directory(), "/home/ada/.xdg-cache/quellon");
  }
  {
    // A relative XDG_CACHE_HOME is ignored; the home folder's .cache is the default.
    ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");
    ScopedEnv home("HOME", "/home/ada");
    EXPECT_EQ(calibration::directory(), "/home/ada/.cache/quellon");
  }
  {
    // Without HOME, the user database names the home folder.
    ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    const std::optional<std::string> d = calibration::directory();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->starts_with("/") && d->ends_with("/.cache/quellon")) << *d;
  }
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
