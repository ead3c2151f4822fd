#pragma once
// A coaxial port driven and read in the TEM mode of a line of radii ri < ro. Its
// propagation constant and impedance are the line's; its field is the static field of
// the meshed cross-section (the potential held at 1 on the inner outline and 0 on the
// outer, at the elements' order), so that a faceted face carries exactly the discrete
// line's mode; both it and the circular field that serves a face without two outlines
// are scaled to carry the port's power on the meshed face.
#include <complex>
#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "fd/boundary_inputs.hpp"

namespace quellon::fd {

struct CoaxPort : PlainSurfaceTerm, ModalReadout {
  Vec3 origin{};  // centre of the cross-section
  Vec3 x_axis{};
  Vec3 y_axis{};
  Vec3 z_axis{};  // along the line
  std::uint64_t number = 0;
  double power = 0.0;  // W
  double er = 1.0;
  double ri = 0.0;  // normalised radii
  double ro = 0.0;
  std::optional<PortMode> tem;  // the meshed face's static field, when it has two outlines
  double field_scale = 0.0;     // makes the field carry `power` on the meshed face

  static Result<CoaxPort> create(const FaceSpec::Coax& spec, const BoundaryInputs& in);

  std::uint64_t port_number() const { return number; }
  double incident_power() const { return power; }
  double beta(const FreqContext& ctx) const { return ctx.k0 * std::sqrt(er); }
  std::complex<double> gamma(const FreqContext& ctx) const { return {0.0, beta(ctx)}; }
  // The line's characteristic impedance eta0 / sqrt(er) / (2 pi) ln(ro / ri).
  double impedance(const FreqContext&) const;
  std::optional<Vec3> mode_field(const FreqContext& ctx, const Vec3& x) const;
  // The field's shape before scaling: the static field, or the circular 1/rho field.
  Vec3 shape(const Vec3& x) const;
  std::optional<CVec3> source_term(const FreqContext& ctx, const Vec3& x) const {
    return port_terms::incident_source(beta(ctx), *mode_field(ctx, x));
  }
};

}  // namespace quellon::fd
