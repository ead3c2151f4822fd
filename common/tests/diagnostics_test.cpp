/*
 * Checks which QUELLON_LOG values silence the diagnostics, and that write() consults the variable
 * afresh at each call, by comparing captured stderr with the line passed in.
 */
#include "common/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/tests/support/scoped_env.hpp"

using namespace quellon;

TEST(Diagnostics, TheOffWordsSilenceInAnyCaseAndBlanks) {
  struct Case {
    std::string value;
    bool silent;
  };
  // The whole word has to match once blanks and case are put aside: "of" and "00" stay loud, and
  // so does the empty string.
  const Case cases[] = {
      {"off", true},  {" OFF\n", true}, {"None", true},   {"disabled", true}, {"0", true},
      {"", false},    {"on", false},    {"of", false},    {"warning", false}, {"00", false},
      {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(diagnostics::silences(c.value), c.silent) << '"' << c.value << '"';
}

TEST(Diagnostics, WriteFollowsTheVariableAtEveryCall) {
  const char* line = "  a report line\n";
  {
    test_support::ScopedEnv quiet("QUELLON_LOG", "off");
    ::testing::internal::CaptureStderr();
    diagnostics::write(line);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  // The empty optional unsets the variable, which must report just as "warning" does.
  for (const std::optional<std::string>& value : {std::optional<std::string>("warning"), std::optional<std::string>()}) {
    test_support::ScopedEnv loud("QUELLON_LOG", value);
    ::testing::internal::CaptureStderr();
    diagnostics::write(line);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  }
}
