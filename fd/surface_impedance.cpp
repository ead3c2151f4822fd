/*
 * Turns a face's specification into a checked impedance model, then evaluates it per frequency.
 * create settles which of two forms applies: a given zs, returned unchanged at every frequency, or
 * a conductor whose impedance follows from skin depth and thickness. The evaluation methods rely
 * on the checks made there and test nothing again. edges stays empty unless a conductor that is
 * not a sheet has a usable lowest frequency, and element_term then yields no tensor.
 */
#include "fd/surface_impedance.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/text_format.hpp"

namespace quellon::fd {

using Complex = std::complex<double>;

Result<SurfaceImpedance> SurfaceImpedance::create(const FaceSpec::SurfaceImpedance& spec, const BoundaryInputs& in) {
  const std::string what = fmt::format("SurfaceImpedance on tag {}", spec.tag);
  SurfaceImpedance s;
  s.thickness = spec.thickness;
  s.two_sided = spec.two_sided;
  s.sheet = spec.sheet;
  s.conductor = {spec.zs ? 0.0 : spec.conductivity, spec.mur, spec.er};
  if (spec.zs) {
    s.zs = Complex((*spec.zs)[0], (*spec.zs)[1]);
    if (!std::isfinite(s.zs->real()) || !std::isfinite(s.zs->imag()) || *s.zs == 0.0)
      return fail(Error::value(fmt::format("{}: zs must be finite and nonzero, got ({}, {})", what,
                                           text::plain(s.zs->real()), text::plain(s.zs->imag()))));
    // Returns before the conductor checks, so mur, er and thickness are not validated when zs is
    // given; surface_impedance returns zs before it reads them.
    return s;
  }
  // Without these the impedance is infinite or NaN at every frequency.
  if (!(spec.conductivity > 0.0) || !std::isfinite(spec.conductivity))
    return fail(Error::value(fmt::format("{}: the conductivity must be positive and finite without zs, got {}", what,
                                         text::plain(spec.conductivity))));
  if (!(spec.mur > 0.0) || !std::isfinite(spec.mur) || !std::isfinite(spec.er))
    return fail(Error::value(fmt::format("{}: mur must be positive and er finite, got mur {} and er {}", what,
                                         text::plain(spec.mur), text::plain(spec.er))));
  if (spec.thickness && !(*spec.thickness > 0.0))
    return fail(Error::value(
        fmt::format("{}: the thickness must be positive, got {}", what, text::plain(*spec.thickness))));
  if (!spec.sheet && in.f_min > 0.0 && std::isfinite(in.f_min)) {
    // Skin depth shrinks as frequency rises, so the lowest frequency gives the widest edge zone,
    // and one list built here serves the whole band.
    const double delta = sibc_edge::skin_depth(s.conductor, constants::TWO_PI * in.f_min);
    s.edges = sibc_edge::build(in.mesh, in.faces, 8.0 * delta / in.l0);
  }
  return s;
}

Complex SurfaceImpedance::surface_impedance(double omega) const {
  if (zs) return *zs;
  const double sigma = conductor.conductivity;
  const double mu = conductor.mur * constants::MU0;
  const double eps = conductor.er * constants::EPS0;
  const double rs = 1.0 / (sigma * sibc_edge::skin_depth(conductor, omega));
  Complex z(rs, rs);
  if (thickness) {
    // With fields on both faces the midplane is a symmetry plane, so each face sees half the
    // metal: 2 um becomes t = 1 um.
    const double t = (two_sided || sheet) ? *thickness / 2.0 : *thickness;
    const Complex gc = Complex(0.0, omega) * std::sqrt(mu * Complex(eps, -sigma / omega));
    // std::tanh stays finite for thick conductors, where cosh and sinh overflow.
    z /= std::tanh(gc * t);
  }
  // The two faces of a sheet act in parallel. For a thin good conductor tanh(gc * t) is about gc *
  // t, and halving leaves the expected 1 / (sigma * thickness).
  if (sheet) z /= 2.0;
  return z;
}

std::optional<MaterialTensor> SurfaceImpedance::element_term(const FreqContext& ctx, std::size_t i) const {
  if (!edges || zs || sheet || i >= edges->size()) return std::nullopt;
  return sibc_edge::edge_tensor(conductor, (*edges)[i], ctx, gamma(ctx));
}

}  // namespace quellon::fd
