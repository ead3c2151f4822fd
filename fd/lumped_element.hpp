#pragma once
// A passive lumped R-L-C element spread over a face as a sheet impedance.
#include <complex>
#include <optional>

#include "common/result.hpp"
#include "fd/boundary_inputs.hpp"

namespace quellon::fd {

struct LumpedElement : PlainSurfaceTerm, PassiveModel {
  std::optional<double> c;  // F
  double r = 0.0;           // ohm
  double l = 0.0;           // H
  double w = 0.0;           // normalised sheet width
  double h = 0.0;           // normalised gap length

  static Result<LumpedElement> create(const FaceSpec::LumpedElement& spec, const BoundaryInputs& in);

  double beta(const FreqContext&) const { return 0.0; }
  std::complex<double> gamma(const FreqContext& ctx) const;
};

}  // namespace quellon::fd
