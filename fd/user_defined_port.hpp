#pragma once
// A port driven by a fixed user field vector, absorbing like a first-order boundary.
#include <complex>
#include <cstdint>

#include "common/result.hpp"
#include "fd/boundary_inputs.hpp"

namespace quellon::fd {

struct UserDefinedPort : PlainSurfaceTerm, ModalReadout {
  std::uint64_t number = 0;
  Vec3 e_field{};  // as given

  static Result<UserDefinedPort> create(const FaceSpec::UserDefined& spec, const BoundaryInputs& in);

  std::uint64_t port_number() const { return number; }
  double beta(const FreqContext& ctx) const { return ctx.k0; }
  std::complex<double> gamma(const FreqContext& ctx) const { return {0.0, ctx.k0}; }
  std::optional<Vec3> mode_field(const FreqContext&, const Vec3&) const { return e_field; }
  std::optional<CVec3> source_term(const FreqContext& ctx, const Vec3&) const {
    return port_terms::incident_source(ctx.k0, e_field);
  }
  double impedance(const FreqContext&) const { return 1.0; }
  // Driven by a field, not a power.
  double incident_power() const { return 0.0; }
};

}  // namespace quellon::fd
