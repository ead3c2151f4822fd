#pragma once
// Building a frequency-domain problem in a test: the set-up's report captured, and
// environment variables set for the length of a scope.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "common/tests/support/scoped_env.hpp"
#include "fd/simulation.hpp"

namespace quellon::fd::test_problems {

using test_support::ScopedEnv;

struct BuiltProblem {
  Result<ProblemFD> problem;
  std::string report;  // what the set-up wrote to standard error
};

inline ProblemSettings settings_at(std::vector<double> frequencies, std::uint8_t order = 2) {
  ProblemSettings s;
  s.frequencies = std::move(frequencies);
  s.order = order;
  return s;
}

// ProblemFD::create with the report captured; `normalise` false sets QUELLON_NO_NORMALIZE.
inline BuiltProblem build_problem(TetMesh mesh, Model model, ProblemSettings settings, bool normalise = true,
                                  const SparseFactorMaker& mode_solver = sparse_ldlt_factor()) {
  ScopedEnv env("QUELLON_NO_NORMALIZE", normalise ? std::nullopt : std::optional<std::string>(""));
  testing::internal::CaptureStderr();
  auto p = ProblemFD::create(std::move(mesh), std::move(model), std::move(settings), mode_solver);
  std::string report = testing::internal::GetCapturedStderr();
  return {std::move(p), std::move(report)};
}

}  // namespace quellon::fd::test_problems
