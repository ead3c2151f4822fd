#pragma once
// Symmetric scaling before the numeric factorisation: one positive factor d_i per
// index, the factorisation working on D A D. The input is the magnitude copy of the
// matrix (lower triangle); every choice of Scaling is served here.
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/numeric/settings.hpp"
#include "sparse-solver/solver_error.hpp"
#include "sparse-solver/sparse/csc.hpp"

namespace kestrix::scaling {

// The factors of `choice` for `a`. External factors must number n and be finite and
// nonzero (a zero or non-finite factor would make D A D singular or NaN); otherwise
// InvalidInput.
quellon::Result<std::vector<double>, SolverError> compute_scaling(const CscMatrix<double>& a,
                                                                  const Scaling& choice);

}  // namespace kestrix::scaling
