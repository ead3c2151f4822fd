/*
 * Routes a scaling choice to the routine that computes its factors, or checks and copies factors
 * given by the caller. Only the external choice can return an error value; the computed ones
 * always yield a vector.
 */
#include "sparse-solver/scaling/scaling.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/text_format.hpp"
#include "sparse-solver/scaling/infnorm.hpp"
#include "sparse-solver/scaling/mc64.hpp"

namespace kestrix::scaling {

namespace {

quellon::Result<std::vector<double>, SolverError> external(const std::vector<double>& factors,
                                                           std::size_t n) {
  // The length is settled first, since the loop below indexes by n. The message then names the
  // first bad factor only.
  if (factors.size() != n) {
    return quellon::fail(SolverError::invalid_input(
        fmt::format("external scaling has length {} but matrix has n={}", factors.size(), n)));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double f = factors[i];
    if (f == 0.0 || !std::isfinite(f)) {
      std::string msg = fmt::format("external scaling factor {} is ", i);
      quellon::text::append_plain(msg, f);
      msg += " (factors must be finite and nonzero)";
      return quellon::fail(SolverError::invalid_input(std::move(msg)));
    }
  }
  return factors;
}

}  // namespace

quellon::Result<std::vector<double>, SolverError> compute_scaling(const CscMatrix<double>& a,
                                                                  const Scaling& choice) {
  // There is no default case: a kind outside the enumerators falls through to the internal error.
  // Identity and External use nothing of the matrix but its order.
  switch (choice.kind) {
    case Scaling::Kind::InfNorm: return infnorm::equilibrate(a);
    case Scaling::Kind::OnePassInfNorm: return infnorm::one_pass(a);
    case Scaling::Kind::Mc64Symmetric: return mc64::symmetric_scaling(a);
    case Scaling::Kind::Identity: return std::vector<double>(a.n, 1.0);
    case Scaling::Kind::External: return external(choice.external, a.n);
  }
  quellon::internal_error("scaling: unknown choice");
}

}  // namespace kestrix::scaling
