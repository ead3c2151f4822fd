#pragma once
// First-order absorbing boundary: the Robin term j k0 lets a wave at normal incidence
// leave without reflection.
#include <complex>

#include "common/result.hpp"
#include "fd/boundary_inputs.hpp"

namespace quellon::fd {

struct AbcBoundary : PlainSurfaceTerm, PassiveModel {
  static Result<AbcBoundary> create(const FaceSpec::Abc& spec, const BoundaryInputs& in);

  double beta(const FreqContext& ctx) const { return ctx.k0; }
  std::complex<double> gamma(const FreqContext& ctx) const { return {0.0, ctx.k0}; }
};

}  // namespace quellon::fd
