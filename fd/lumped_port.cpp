/*
 * Builds a lumped port from its face specification and derives its boundary coefficient, its
 * source and its readout data. The source and the readout take their voltage from the same helper,
 * so the drive and its reference agree.
 */
#include "fd/lumped_port.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/text_format.hpp"
#include "fd/lumped_sheet.hpp"

namespace quellon::fd {
namespace {

// Peak voltage, from P = V^2 / (2 z0): 1 W into 50 ohm gives 10 V.
double voltage(double power, double z0) { return std::sqrt(2.0 * power * z0); }

}  // namespace

Result<LumpedPort> LumpedPort::create(const FaceSpec::Lumped& spec, const BoundaryInputs& in) {
  const std::string what = fmt::format("LumpedPort on tag {}", spec.tag);
  // The negated test also refuses a NaN z0.
  if (!(spec.z0 > 0.0) || !std::isfinite(spec.z0))
    return fail(Error::value(fmt::format("{}: z0 must be a positive resistance, got {}", what, text::plain(spec.z0))));
  QUELLON_TRY_STATUS(lumped_sheet::check_series(spec.z0, spec.l, spec.c, what));
  QUELLON_TRY_STATUS(check_power(spec.power, what));
  // Needed even when both sizes are given: size looks at the direction only when it has to measure
  // the face, but the port's field and source use it at every frequency.
  QUELLON_TRY(direction, lumped_sheet::unit_direction(spec.direction, what));
  QUELLON_TRY(sheet, lumped_sheet::size(spec.width, spec.height, spec.direction, in, what));
  LumpedPort p;
  p.c = spec.c;
  p.z0 = spec.z0;
  p.l = spec.l;
  p.w = sheet.w;
  p.h = sheet.h;
  p.number = in.port_number;
  p.power = spec.power;
  p.direction = direction;
  return p;
}

std::complex<double> LumpedPort::gamma(const FreqContext& ctx) const {
  return port_terms::sheet_gamma(ctx.k0, lumped_sheet::series_impedance(z0, l, c, ctx.omega) * (w / h));
}

// Driven by the resistive sheet alone: the reactances do not enter the source.
std::optional<CVec3> LumpedPort::source_term(const FreqContext& ctx, const Vec3&) const {
  const double v = voltage(power, z0);
  // eta0 over the sheet resistance z0 w / h, times the gap field V / h.
  const double amp = ctx.k0 * (constants::ETA0 / (z0 * w / h)) * (v / h);
  return port_terms::incident_source(amp, direction);
}

std::optional<LumpedExcitation> LumpedPort::lumped_excitation() const {
  return LumpedExcitation{direction, h, voltage(power, z0)};
}

}  // namespace quellon::fd
