#include "fd/wave_port.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/text_format.hpp"
#include "fd/sparam.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::fd {
namespace {

namespace v3 = tessark::vec3;

PortFormulation formulation_of(WaveModeKind k) {
  switch (k) {
    case WaveModeKind::Vector:
      return PortFormulation::Vector;
    case WaveModeKind::Te:
      return PortFormulation::Te;
    case WaveModeKind::Tm:
      return PortFormulation::Tm;
  }
  internal_error("unknown wave mode kind");
}

// sqrt of the integral of |e|^2 over the faces.
double mode_norm(const TetMesh& mesh, std::span<const Index> faces, const PortMode& mode) {
  const auto sum = sparam::integrate_triangles(mesh, faces, [&](const Vec3& p) {
    const Vec3 e = port_eigen::eval_mode_field(mode, p);
    return v3::dot(e, e);
  });
  return std::sqrt(std::max(sum.real(), 0.0));
}

}  // namespace

Result<WavePort> WavePort::create(const FaceSpec::WaveNumerical& spec, const BoundaryInputs& in) {
  if (!spec.f0)
    return fail(Error::value(fmt::format(
        "WavePort on tag {}: the frequency-domain backend needs f0 (the operating frequency of the 2D mode eigensolve)",
        spec.tag)));
  const std::string what = fmt::format("WavePort on tag {}", spec.tag);
  if (!(*spec.f0 > 0.0) || !std::isfinite(*spec.f0))
    return fail(Error::value(fmt::format("{}: f0 must be positive and finite, got {} Hz", what, text::plain(*spec.f0))));
  QUELLON_TRY_STATUS(check_power(spec.power, what));
  if (!in.mode_solver || !*in.mode_solver)
    return fail(Error::not_implemented(fmt::format(
        "WavePort on tag {}: the cross-section eigensolve needs a sparse solver, and none is available", spec.tag)));
  std::vector<std::uint8_t> pec, pmc;
  PortModeInputs pi;
  pi.face_triangles = in.faces;
  pi.formulation = formulation_of(spec.kind);
  pi.mode_index = spec.mode_index;
  pi.tet_er = in.tet_er;
  if (!spec.pec_tags.empty()) pi.pec_mask = pec = in.mesh.node_mask_of_tags(spec.pec_tags);
  if (!in.pmc_tags.empty()) pi.pmc_mask = pmc = in.mesh.node_mask_of_tags(in.pmc_tags);
  pi.k0 = constants::TWO_PI * *spec.f0 / constants::C0 * in.l0;
  auto solved = port_eigen::solve_port_modes(in.mesh, pi, *in.mode_solver);
  if (!solved)
    return fail(Error::runtime(fmt::format(
        "WavePort on tag {}: the cross-section eigensolve at f0 = {} GHz found no mode {}; the port face may be meshed "
        "too coarsely to carry it (refine the port faces) or the mode does not propagate at f0",
        spec.tag, text::fixed(*spec.f0 / 1e9, 4), spec.mode_index)));
  WavePort p;
  p.norm = mode_norm(in.mesh, in.faces, solved->mode);
  p.mode = std::move(solved->mode);
  p.number = in.port_number;
  p.power = spec.power;
  p.n_eff = solved->n_eff;
  p.use_n_eff = spec.kind == WaveModeKind::Vector;
  return p;
}

double WavePort::beta(const FreqContext& ctx) const {
  if (use_n_eff) return ctx.k0 * n_eff;
  return std::sqrt(std::max(ctx.k0 * ctx.k0 - mode.kc * mode.kc, 0.0));
}

// Scaled so that int |E|^2 / (2 Z) = power with Z the mode's wave impedance: eta0 k0 /
// beta for TE and vector modes, eta0 beta / k0 for TM.
std::optional<Vec3> WavePort::mode_field(const FreqContext& ctx, const Vec3& x) const {
  const double b = beta(ctx);
  if (!(norm > 0.0) || !(b > 0.0)) return Vec3{};
  const double ratio = mode.mode_class == PortModeClass::Tm ? b / ctx.k0 : ctx.k0 / b;
  const double s = std::sqrt(power * constants::TWO_ETA0 * ratio) / norm;
  return v3::scale(port_eigen::eval_mode_field(mode, x), s);
}

double WavePort::impedance(const FreqContext& ctx) const {
  const double r = mode.kc / ctx.k0;
  switch (mode.mode_class) {
    case PortModeClass::Te:
      return 1.0 - r * r > 0.0 ? constants::ETA0 / std::sqrt(1.0 - r * r) : std::numeric_limits<double>::infinity();
    case PortModeClass::Tm:
      return constants::ETA0 * std::sqrt(std::max(1.0 - r * r, 0.0));
    case PortModeClass::Vector:
      return constants::ETA0 * mode.impedance_value;
  }
  internal_error("unknown port mode class");
}

}  // namespace quellon::fd
