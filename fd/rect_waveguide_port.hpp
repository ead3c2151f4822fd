#pragma once
// A rectangular waveguide port driven and read in one TE_mn mode of an a x b guide
// laid on the face frame (u across the width, v across the height).
#include <complex>
#include <cstdint>

#include "common/result.hpp"
#include "fd/boundary_inputs.hpp"
#include "fd/waveguide.hpp"

namespace quellon::fd {

struct RectWaveguidePort : PlainSurfaceTerm, ModalReadout {
  ModeFrame frame;  // u across the width, v across the height
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  double a = 0.0;  // normalised width along u
  double b = 0.0;  // normalised height along v
  std::uint64_t number = 0;
  double power = 0.0;  // W
  double er = 1.0;
  double shape_norm = 0.0;  // the integral of |shape|^2 over the meshed face

  static Result<RectWaveguidePort> create(const FaceSpec::Rectangular& spec, const BoundaryInputs& in);

  std::uint64_t port_number() const { return number; }
  double incident_power() const { return power; }
  // The propagation constant; 0 at and below the mode's cut-off, where the port
  // neither absorbs, drives nor reads anything.
  double beta(const FreqContext& ctx) const;
  std::complex<double> gamma(const FreqContext& ctx) const { return {0.0, beta(ctx)}; }
  // The TE wave impedance omega mu0 / beta; +inf below cut-off.
  double impedance(const FreqContext& ctx) const;
  // The TE_mn field carrying `power` on the meshed face; zero below cut-off.
  std::optional<Vec3> mode_field(const FreqContext& ctx, const Vec3& x) const;
  // The field's shape: (-ky cos(kx x) sin(ky y) u + kx sin(kx x) cos(ky y) v) / kc with
  // (x, y) from the guide's corner.
  Vec3 shape(const Vec3& x) const;
  std::optional<CVec3> source_term(const FreqContext& ctx, const Vec3& x) const;
};

}  // namespace quellon::fd
