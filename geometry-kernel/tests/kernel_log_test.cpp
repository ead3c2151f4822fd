/*
 * Checks the kernel log's line layout, the parsing of its threshold and the session that collects
 * what a thread logs between begin and end. The threshold is shared by the whole process and is
 * taken from TESSARK_LOG inside begin, so the tests set the variable first, call begin next and
 * turn the threshold off again afterwards. It decides only what reaches stderr: a session keeps
 * records below it too, and end hands them over and leaves the lists empty.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "geometry-kernel/exact/log.hpp"

using namespace tessark;
using log::Level;

namespace {

// Sets TESSARK_LOG for one scope (unset with nullptr) and restores the old value.
class EnvScope {
 public:
  explicit EnvScope(const char* value) {
    // The text is copied before setenv or unsetenv runs, because either may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv("TESSARK_LOG")) old_ = old, had_ = true;
    if (value)
      setenv("TESSARK_LOG", value, 1);
    else
      unsetenv("TESSARK_LOG");
  }
  // Only the variable goes back. A threshold that begin has already read stays in force after the
  // scope ends.
  ~EnvScope() {
    if (had_)
      setenv("TESSARK_LOG", old_.c_str(), 1);
    else
      unsetenv("TESSARK_LOG");
  }

 private:
  std::string old_;
  // Tells a variable that was unset from one set to the empty string.
  bool had_ = false;
};

// Resets the process-wide threshold to off.
void reset_threshold() {
  EnvScope env("off");
  // Must run while env is alive, since begin is what reads "off"; end then empties the session it
  // opened.
  log::begin();
  (void)log::end(log::Clock::now());
}

}  // namespace

TEST(KernelLog, LineFormat) {
  // Seconds fill eight columns with three decimals, and the level is right-aligned in five.
  EXPECT_EQ(log::format_line(0.5, Level::Info, "mesh.total", "1.235s"), "[   0.500s  INFO mesh.total] 1.235s\n");
  EXPECT_EQ(log::format_line(0.0, Level::Debug, "brep.absorb", "x"), "[   0.000s DEBUG brep.absorb] x\n");
  // 12345.679 needs nine characters, so the field widens instead of cutting digits.
  EXPECT_EQ(log::format_line(12345.6789, Level::Warn, "a", ""), "[12345.679s  WARN a] \n");
  // A timing's message is its own seconds with three decimals.
  log::begin();
  log::timing("mesh.total", 1.23456);
  log::Session s = log::end(log::Clock::now());
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0].message, "1.235s");
  EXPECT_EQ(s.records[0].level, Level::Info);
}

TEST(KernelLog, ThresholdValues) {
  struct Case {
    const char* value;
    int threshold;
  };
  // The numbers rise with the level from 1 for debug to 4 for error, and 0 is off. Case and
  // surrounding white space do not matter, but the whole word must match: "WARNINGS" gives 0.
  const Case cases[] = {{"debug", 1},      {"TRACE", 1},     {"1", 2},      {"on", 2},   {"Yes", 2},
                        {"info", 2},       {"true", 2},      {"warn", 3},   {"  Warning\n", 3},
                        {"WARNINGS", 0},   {"error", 4},     {"", 0},       {"off", 0},  {"0", 0},
                        {"false", 0},      {"\xc2\xa0info\xe3\x80\x80", 2},  // Unicode white space trimmed
                        {"info\xff", 0}};                                   // invalid UTF-8
  for (const Case& c : cases) EXPECT_EQ(log::parse_threshold(c.value), c.threshold) << '"' << c.value << '"';
}

TEST(KernelLog, SessionCollectsAndPrintsByThreshold) {
  {
    EnvScope env("info");
    auto start = log::Clock::now();
    log::begin();
    ::testing::internal::CaptureStderr();
    // Below the info threshold, so it is not printed, yet it becomes records[0].
    log::record(Level::Debug, "volume.cdt", "hidden");
    log::record(Level::Warn, "mesher", "shown");
    // Each timing prints and records its own line, while equal names add up to one entry: 0.25 +
    // 0.5 = 0.75, exact in binary.
    log::timing("mesh.total", 0.25);
    log::timing("mesh.total", 0.5);
    // Metrics of one name are not merged and make no record, which leaves six records from the
    // eight calls.
    log::metric("mesh.tets", 10);
    log::metric("mesh.tets", 12);
    log::record_step_facets("facet");
    log::record_min_angle(Level::Info, "round");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("hidden"), std::string::npos);
    EXPECT_NE(err.find(" WARN mesher] shown\n"), std::string::npos);
    EXPECT_NE(err.find(" INFO mesh.total] 0.250s\n"), std::string::npos);
    EXPECT_NE(err.find(" INFO mesh.total] 0.500s\n"), std::string::npos);
    EXPECT_NE(err.find(" INFO mesher.min_angle] round\n"), std::string::npos);

    log::Session s = log::end(start);
    ASSERT_EQ(s.timings.size(), 1u);
    EXPECT_EQ(s.timings[0].name, "mesh.total");
    EXPECT_EQ(s.timings[0].seconds, 0.75);
    ASSERT_EQ(s.metrics.size(), 2u);
    EXPECT_EQ(s.metrics[1].value, 12);
    ASSERT_EQ(s.records.size(), 6u);
    EXPECT_EQ(s.records[0].stage, "volume.cdt");
    EXPECT_EQ(s.records[0].level, Level::Debug);
    EXPECT_EQ(s.records[2].message, "0.250s");
    EXPECT_EQ(s.records[3].message, "0.500s");
    EXPECT_EQ(s.records[4].stage, "step.facets");
    EXPECT_EQ(s.records[4].level, Level::Debug);
    EXPECT_GE(s.records[5].elapsed, s.records[0].elapsed);

    // A second end without new calls returns empty lists.
    log::Session again = log::end(start);
    EXPECT_TRUE(again.timings.empty());
    EXPECT_TRUE(again.metrics.empty());
    EXPECT_TRUE(again.records.empty());
  }
  {
    // With the variable unset, begin keeps the threshold; nothing prints once it is off.
    reset_threshold();
    EnvScope env(nullptr);
    log::begin();
    ::testing::internal::CaptureStderr();
    log::record(Level::Warn, "assemble", "quiet");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    log::Session s = log::end(log::Clock::now());
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0].message, "quiet");
  }
  reset_threshold();
}

TEST(KernelLog, ElapsedAndEnd) {
  reset_threshold();
  auto start = log::Clock::now();
  log::begin();
  // sleep_for waits at least this long, so only lower bounds are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double e = log::elapsed();
  EXPECT_GE(e, 0.02);
  log::Session s = log::end(start);
  EXPECT_GE(s.elapsed_ms, 20u);
  // The clock keeps running after end.
  EXPECT_GE(log::elapsed(), e);
  // A start in the future gives 0 milliseconds.
  EXPECT_EQ(log::end(log::Clock::now() + std::chrono::hours(1)).elapsed_ms, 0u);
}

// A thread without a session prints with elapsed 0.000 and keeps nothing.
TEST(KernelLog, ThreadWithoutSession) {
  {
    EnvScope env("debug");
    log::begin();
    (void)log::end(log::Clock::now());
  }
  std::string err;
  log::Session s;
  // The threshold set on the main thread holds here as well, but the session does not. err and s
  // are read only after join.
  std::thread worker([&] {
    EXPECT_EQ(log::elapsed(), 0.0);
    ::testing::internal::CaptureStderr();
    log::record(Level::Debug, "surface.refine", "on a worker");
    log::timing("volume.refine", 1.0);
    log::metric("volume.steiner_points", 3);
    err = ::testing::internal::GetCapturedStderr();
    s = log::end(log::Clock::now());
  });
  worker.join();
  EXPECT_EQ(err, "[   0.000s DEBUG surface.refine] on a worker\n[   0.000s  INFO volume.refine] 1.000s\n");
  EXPECT_TRUE(s.records.empty());
  EXPECT_TRUE(s.timings.empty());
  EXPECT_TRUE(s.metrics.empty());
  reset_threshold();
}
