#pragma once
// Matching-based symmetric scaling: from a maximum-product matching of the symmetric
// matrix (a minimum-cost matching on logarithmic costs) and its duals, one factor per
// index such that every scaled entry has magnitude at most 1 and the matched entries
// exactly 1 when the matrix has a perfect matching.
#include <vector>

#include "sparse-solver/sparse/csc.hpp"

namespace kestrix::mc64 {

// Factors for the lower-triangle matrix `a` (values taken in absolute value). Every
// factor is positive and finite; indices without a nonzero entry or left unmatched
// (structurally singular matrix) get 1. Never fails.
std::vector<double> symmetric_scaling(const CscMatrix<double>& a);

}  // namespace kestrix::mc64
