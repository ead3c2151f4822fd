#pragma once
// A Floquet port of a periodic unit cell at normal incidence: a plane wave of TE (s)
// or TM (p) polarisation over the cell's face.
#include <complex>
#include <cstdint>

#include "common/result.hpp"
#include "fd/boundary_inputs.hpp"
#include "fd/waveguide.hpp"

namespace quellon::fd {

struct FloquetPort : PlainSurfaceTerm, ModalReadout {
  ModeFrame frame;
  std::uint64_t number = 0;
  double power = 0.0;  // W
  double area = 0.0;   // normalised area of the unit cell
  double theta = 0.0;  // scan angles, rad
  double phi = 0.0;
  std::uint32_t mode_nr = 0;  // 1: TE (s), otherwise TM (p)

  static Result<FloquetPort> create(const FaceSpec::Floquet& spec, const BoundaryInputs& in);

  std::uint64_t port_number() const { return number; }
  double incident_power() const { return power; }
  double beta(const FreqContext& ctx) const { return ctx.k0 * std::cos(theta); }
  std::complex<double> gamma(const FreqContext& ctx) const { return {0.0, beta(ctx)}; }
  double impedance(const FreqContext&) const { return constants::ETA0; }
  std::optional<Vec3> mode_field(const FreqContext& ctx, const Vec3& x) const;
  std::optional<CVec3> source_term(const FreqContext& ctx, const Vec3& x) const {
    return port_terms::incident_source(beta(ctx), *mode_field(ctx, x));
  }
};

}  // namespace quellon::fd
