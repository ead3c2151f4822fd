/*
 * Looks up one solution in a sweep result and hands on the result's own pointer, not a copy.
 */
#include "fd/stored_solution.hpp"

#include <fmt/format.h>

namespace quellon::fd {

Result<const std::vector<std::complex<double>>*> stored_solution(const SweepResult& result, std::size_t freq_idx,
                                                                  std::size_t port_idx, std::size_t n_dofs) {
  const auto* u = result.solution(freq_idx, port_idx);
  // Only the length is compared. A null pointer skips the test and returns as a success, so
  // callers must check the pointer too.
  if (u && u->size() != n_dofs)
    return fail(Error::value(fmt::format("the result's solutions hold {} DOFs but this simulation has {}: the result "
                                         "comes from another simulation",
                                         u->size(), n_dofs)));
  return u;
}

}  // namespace quellon::fd
