#pragma once
// A numerical wave port: driven and read in a mode of its face that a two-dimensional
// eigen-solve finds at the port's frequency f0 (scalar TE or TM, or the full vector
// field for inhomogeneous or multi-conductor faces).
#include <complex>
#include <cstdint>

#include "common/result.hpp"
#include "fd/boundary_inputs.hpp"

namespace quellon::fd {

struct WavePort : PlainSurfaceTerm, ModalReadout {
  PortMode mode;
  std::uint64_t number = 0;
  double power = 0.0;   // W
  double norm = 0.0;    // sqrt of the integral of |e|^2 of the solved mode over the face
  double n_eff = 0.0;   // effective index at f0
  bool use_n_eff = false;  // vector mode: beta = k0 n_eff at every frequency

  static Result<WavePort> create(const FaceSpec::WaveNumerical& spec, const BoundaryInputs& in);

  std::uint64_t port_number() const { return number; }
  double beta(const FreqContext& ctx) const;
  std::complex<double> gamma(const FreqContext& ctx) const { return {0.0, beta(ctx)}; }
  // The mode scaled to carry `power`; zero where beta or the mode's norm vanishes.
  std::optional<Vec3> mode_field(const FreqContext& ctx, const Vec3& x) const;
  std::optional<CVec3> source_term(const FreqContext& ctx, const Vec3& x) const {
    return port_terms::incident_source(beta(ctx), *mode_field(ctx, x));
  }
  // The mode's wave impedance, ohm (+inf for a TE mode below cut-off).
  double impedance(const FreqContext& ctx) const;
};

}  // namespace quellon::fd
