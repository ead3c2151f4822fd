/*
 * Checks the solver settings: their defaults, the warnings from validate, what a copy made by
 * with_threads shares with its source, and the text forms of the enums and scalings. Settings
 * without effect on the LDL^T path are reported as strings and do not raise an error.
 */
#include <gtest/gtest.h>

#include <limits>

#include "sparse-solver/numeric/settings.hpp"

using namespace kestrix;

TEST(LdltSettings, DefaultsValidateWithoutWarning) {
  LdltSettings s;
  EXPECT_TRUE(s.validate().empty());
  EXPECT_EQ(s.threads, ThreadCount::automatic(0));
  EXPECT_EQ(s.scaling.kind, Scaling::Kind::OnePassInfNorm);
  EXPECT_EQ(s.pivoting.perturbation.kind, PivotPerturbation::Kind::Off);
  EXPECT_EQ(s.ordering_settings.choice, OrderingChoice::Auto);
  EXPECT_EQ(s.ordering_settings.candidates,
            (std::vector<OrderingChoice>{OrderingChoice::Amd, OrderingChoice::Amf, OrderingChoice::Rcm}));
}

TEST(LdltSettings, ValidateReportsIgnoredSettings) {
  const std::string pivot_05 =
      "pivoting.threshold = 0.5 is ignored by the LDL^T path (Bunch-Kaufman pivots the fully-summed block)";
  const std::string matching = "matching is ignored by the LDL^T path (an LU setting)";
  struct Case {
    double threshold;
    bool matching_on;
    double tolerance;
    std::vector<std::string> warnings;
  };
  // Threshold 0.1, matching on and tolerance 1e-10 are the values that stay silent. A change to
  // either matching field gives the same single warning, and the pivoting warning comes first when
  // both apply. The last two rows fix the number format: 0.00001 is written without an exponent,
  // and NaN, which compares unequal to everything, is reported too.
  const Case cases[] = {
      {0.5, true, 1e-10, {pivot_05}},
      {0.1, false, 1e-10, {matching}},
      {0.1, true, 1e-8, {matching}},
      {0.5, false, 1e-10, {pivot_05, matching}},
      {0.00001, true, 1e-10,
       {"pivoting.threshold = 0.00001 is ignored by the LDL^T path (Bunch-Kaufman pivots the fully-summed block)"}},
      {std::numeric_limits<double>::quiet_NaN(), true, 1e-10,
       {"pivoting.threshold = NaN is ignored by the LDL^T path (Bunch-Kaufman pivots the fully-summed block)"}},
  };
  for (const auto& c : cases) {
    LdltSettings s;
    s.pivoting.threshold = c.threshold;
    s.matching.enabled = c.matching_on;
    s.matching.tolerance = c.tolerance;
    // Whole lists are compared, so an extra warning, another order or a changed word fails.
    EXPECT_EQ(s.validate(), c.warnings);
  }
}

TEST(LdltSettings, WithThreadsCopiesOwnedListsAndSharesHandles) {
  LdltSettings s;
  s.ordering_settings.given_ordering = std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{1, 0});
  std::stop_source source;
  s.stop = source.get_token();
  LdltSettings c = s.with_threads(6);
  EXPECT_EQ(c.threads, ThreadCount::fixed(6));
  c.ordering_settings.candidates.push_back(OrderingChoice::MetisND);
  // The push went to the copy's own vector, so the source keeps its three candidates.
  EXPECT_EQ(s.ordering_settings.candidates.size(), 3u);
  // Shared pointers compare by address, so this proves one shared ordering and not merely equal
  // contents.
  EXPECT_EQ(c.ordering_settings.given_ordering, s.ordering_settings.given_ordering);
  EXPECT_EQ(c.stop, s.stop);

  s.threads = ThreadCount::current();
  // An automatic count became fixed above, but the Current mode survives and only its number
  // changes.
  EXPECT_EQ(s.with_threads(3).threads.mode, ThreadCount::Mode::Current);
  EXPECT_EQ(s.with_threads(3).threads.count, 3u);
}

TEST(LdltSettings, TextForms) {
  EXPECT_EQ(to_text(OrderingChoice::Auto), "Auto");
  EXPECT_EQ(to_text(OrderingChoice::MetisND), "MetisND");
  EXPECT_EQ(to_text(OrderingChoice::Rcm), "Rcm");
  EXPECT_EQ(to_text(AmalgamationMode::Renumber), "Renumber");
  EXPECT_EQ(to_text(Scaling::of(Scaling::Kind::OnePassInfNorm)), "OnePassInfNorm");
  EXPECT_EQ(to_text(Scaling::of(Scaling::Kind::Mc64Symmetric)), "Mc64Symmetric");
  // Numbers keep a decimal point when whole (1.0), and the exponent has no padding zero (2e-5).
  EXPECT_EQ(to_text(Scaling::external_factors({1.0, 0.5, 2e-5})), "External([1.0, 0.5, 2e-5])");
  EXPECT_EQ(to_text(Scaling::external_factors({})), "External([])");
}
