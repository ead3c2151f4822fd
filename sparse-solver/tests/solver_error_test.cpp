/*
 * Pins the text form of solver errors: a bare name when there is no payload, a quoted message in
 * parentheses, or named numbers in braces. The comparisons are exact, so spacing and punctuation
 * count as well.
 */
#include <gtest/gtest.h>

#include "sparse-solver/solver_error.hpp"

using kestrix::SolverError;
using kestrix::to_text;

TEST(SolverError, TextForms) {
  struct Case {
    SolverError error;
    const char* text;
  };
  const Case cases[] = {
      {SolverError::interrupted(), "Interrupted"},
      {SolverError::numerically_rank_deficient(), "NumericallyRankDeficient"},
      {SolverError::structurally_singular(), "StructurallySingular"},
      {SolverError::invalid_input("factor_numeric: matrix does not match the analyzed pattern"),
       "InvalidInput(\"factor_numeric: matrix does not match the analyzed pattern\")"},
      {SolverError::dimension_mismatch(6, 5), "DimensionMismatch { expected: 6, got: 5 }"},
      {SolverError::io_error("cannot read"), "IoError(\"cannot read\")"},
      {SolverError::singular_basis(3), "SingularBasis { column: 3 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.error), c.text);
}

TEST(SolverError, MessageIsEscapedInsideQuotes) {
  EXPECT_EQ(to_text(SolverError::invalid_input("say \"hi\"\nnext\t\\ end")),
            "InvalidInput(\"say \\\"hi\\\"\\nnext\\t\\\\ end\")");
  // The input is the four characters a, 0x01, z and carriage return. A control character without a
  // short escape is written as its hex code in braces, while the carriage return has the short
  // form.
  EXPECT_EQ(to_text(SolverError::io_error(std::string("a\x01z\r", 4))), "IoError(\"a\\u{1}z\\r\")");
  // Non-ASCII text passes through unchanged.
  EXPECT_EQ(to_text(SolverError::invalid_input("n \u2260 m")), "InvalidInput(\"n \u2260 m\")");
}
