#pragma once
// Resonant frequencies of an operator from its full spectrum (small operators only:
// a dense n_dof x n_dof matrix and all its eigenvalues).
#include <cstddef>
#include <vector>

#include "common/result.hpp"

namespace quellon::td {

struct DgOperator;

// Up to n (at least one) distinct oscillation frequencies |Im lambda| c / 2 pi, least
// damped first, returned ascending. Refuses (RuntimeError) an operator whose dense
// matrix would not fit in the available memory.
Result<std::vector<double>> cavity_resonances(const DgOperator& op, double c, std::size_t n);

}  // namespace quellon::td
