/*
 * Checks how the KSX_LOG environment variable becomes a log level and what a log line looks like.
 * The first three tests pass inputs straight to the parsing and formatting functions. The others
 * need a fresh process: an EXPECT_EXIT child changes the variable, logs and exits with a status,
 * and the parent matches that status and the child's stderr. The variable must be changed before
 * the child's first log call, which fixes the level.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sparse-solver/log.hpp"

using namespace kestrix;

TEST(SolverLog, LevelMappingOfKsxLog) {
  struct Case {
    const char* value;
    LogLevel level;
  };
  // Only outer white space is trimmed, so "de bug" falls back to Warning. The literal "\xff"
  // "debug" is split because the hex escape would otherwise take d, e and b as further digits.
  const Case cases[] = {
      {"debug", LogLevel::Debug},     {"  DEBUG\n", LogLevel::Debug}, {"Info", LogLevel::Info},
      {"WARN", LogLevel::Warning},    {"warning", LogLevel::Warning}, {"error", LogLevel::Error},
      {"Off", LogLevel::Off},         {"none", LogLevel::Off},        {"disabled", LogLevel::Off},
      {"0", LogLevel::Off},           {"verbose", LogLevel::Warning}, {"", LogLevel::Warning},
      {"\u3000info\u00a0", LogLevel::Info},  // Unicode white space is trimmed too
      {"\xff" "debug", LogLevel::Warning},   // not UTF-8
      {"de bug", LogLevel::Warning},
  };
  for (const auto& c : cases) EXPECT_EQ(log::parse_level(c.value), c.level) << '"' << c.value << '"';
}

TEST(SolverLog, ValuesThatNameNoLevelAreReported) {
  const std::string tail =
      " is not a log level (debug, info, warn, warning, error, off, none, disabled, 0): "
      "ignored, using warning";
  struct Case {
    const char* value;
    std::string message;
  };
  // An empty message means nothing to report. Blank values count as unset, so they stay silent
  // although they name no level.
  const Case cases[] = {
      {"debug", ""},
      {" Warn\n", ""},
      {"0", ""},
      {"", ""},
      {" \t", ""},
      {"verbose", "KSX_LOG=\"verbose\"" + tail},
      {"de bug", "KSX_LOG=\"de bug\"" + tail},
      {"1", "KSX_LOG=\"1\"" + tail},
      {"\xff", "KSX_LOG=\"\xff\"" + tail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log::unknown_level_message(c.value), c.message) << '"' << c.value << '"';
}

TEST(SolverLog, LineFormat) {
  // The first argument is seconds since the epoch, shown as time of day: 1796997909 modulo 86400
  // is 50709, which is 14:05:09.
  EXPECT_EQ(log::format_line(5, LogLevel::Debug, "analysis: symmetric pattern: 0.8 ms"),
            "00:00:05 - DEBUG - analysis: symmetric pattern: 0.8 ms");
  // 2026-12-12 14:05:09 UTC.
  EXPECT_EQ(log::format_line(1796997909, LogLevel::Warning, "x"), "14:05:09 - WARNING - x");
  // A negative time is clamped to zero; wrapping would print 23:59:50.
  EXPECT_EQ(log::format_line(-10, LogLevel::Error, "y"), "00:00:00 - ERROR - y");
}

// The level is read once per process: each case runs in a fresh process.
class SolverLogDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for the child, so it cannot inherit a level the
  // parent has already read.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SolverLogDeathTest, UnsetGivesWarning) {
  // The anchors at both ends make the match fail if a dropped line is printed.
  EXPECT_EXIT(
      {
        unsetenv("KSX_LOG");
        log::write(LogLevel::Debug, "dropped debug");
        log::write(LogLevel::Info, "dropped info");
        log::write(LogLevel::Warning, "kept warning");
        log::write(LogLevel::Error, "kept error");
        std::exit(log::enabled(LogLevel::Info) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "^[0-9][0-9]:[0-9][0-9]:[0-9][0-9] - WARNING - kept warning\n"
                                    "[0-9:]+ - ERROR - kept error\n$");
}

TEST_F(SolverLogDeathTest, DebugAdmitsEverythingAndIsReadOnce) {
  EXPECT_EXIT(
      {
        setenv("KSX_LOG", "  DEBUG\n", 1);
        log::write(LogLevel::Debug, "first");
        setenv("KSX_LOG", "off", 1);  // too late: the level is fixed
        log::DebugTimer timer("analysis: finish");
        timer.finish();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "DEBUG - first\n.*DEBUG - analysis: finish: [0-9]+\\.[0-9] ms\n$");
}

TEST_F(SolverLogDeathTest, UnknownValueIsReportedOnceAndReadAsWarning) {
  // The dropped Info call already reads the level, so the report precedes the first kept line.
  EXPECT_EXIT(
      {
        setenv("KSX_LOG", "verbose", 1);
        log::write(LogLevel::Info, "dropped info");
        log::write(LogLevel::Warning, "kept warning");
        std::exit(log::level() == LogLevel::Warning ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^KSX_LOG=\"verbose\" is not a log level \\(debug, info, warn, warning, error, off, none, "
      "disabled, 0\\): ignored, using warning\n[0-9:]+ - WARNING - kept warning\n$");
}

TEST_F(SolverLogDeathTest, OffDropsEvenWarnings) {
  // With logging off the timer must return exactly 0.0 and stderr must stay empty.
  EXPECT_EXIT(
      {
        setenv("KSX_LOG", "Off", 1);
        log::write(LogLevel::Warning, "dropped");
        log::write(LogLevel::Error, "dropped");
        log::DebugTimer timer("phase");
        std::exit(timer.finish() == 0.0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}
