#pragma once
// A surface impedance standing for an unmeshed conductor (or a given zs): the Robin
// term j k0 eta0 / Zs, with the thin-conductor edge correction near sharp edges.
#include <complex>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "fd/boundary_inputs.hpp"
#include "fd/sibc_edge.hpp"

namespace quellon::fd {

struct SurfaceImpedance : PassiveModel {
  std::optional<double> thickness;          // m
  std::optional<std::complex<double>> zs;   // given surface impedance, ohm
  std::optional<std::vector<SibcEdge>> edges;  // one per face, in face order
  ConductorParams conductor;                // conductivity 0 when zs is given
  bool two_sided = false;
  bool sheet = false;

  static Result<SurfaceImpedance> create(const FaceSpec::SurfaceImpedance& spec, const BoundaryInputs& in);

  // The surface impedance at angular frequency omega, ohm.
  std::complex<double> surface_impedance(double omega) const;

  double beta(const FreqContext&) const { return 0.0; }
  std::complex<double> gamma(const FreqContext& ctx) const {
    return port_terms::sheet_gamma(ctx.k0, surface_impedance(ctx.omega));
  }
  std::optional<MaterialTensor> element_term(const FreqContext& ctx, std::size_t i) const;
  bool separable() const { return !edges || zs || sheet; }
  std::optional<Vec3> voltage_axis() const { return std::nullopt; }
};

}  // namespace quellon::fd
