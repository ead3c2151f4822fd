#pragma once
// The stored solution of one (frequency, driven port) of a sweep result, as the
// result methods read it: none when the result holds none there, an error when it
// was solved in another basis (a result of another simulation).
#include <complex>
#include <cstddef>
#include <vector>

#include "common/result.hpp"
#include "fd/sweep_result.hpp"

namespace quellon::fd {

// Null for indices without a stored solution; a Value-kind error when its length is
// not n_dofs.
Result<const std::vector<std::complex<double>>*> stored_solution(const SweepResult& result, std::size_t freq_idx,
                                                                  std::size_t port_idx, std::size_t n_dofs);

}  // namespace quellon::fd
