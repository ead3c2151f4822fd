/*
 * Builds a TE_mn port from a face and evaluates its propagation constant, impedance and field.
 * Creation validates the input, fixes the guide's size in normalised lengths and integrates the
 * squared shape once. Later calls combine that stored integral with the frequency to scale the
 * field to the port's power.
 */
#include "fd/rect_waveguide_port.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/text_format.hpp"
#include "fd/sparam.hpp"
#include "fd/waveguide.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::fd {
namespace {

namespace v3 = tessark::vec3;

double index_to_double(std::uint64_t i) { return static_cast<double>(i); }

}  // namespace

Result<RectWaveguidePort> RectWaveguidePort::create(const FaceSpec::Rectangular& spec, const BoundaryInputs& in) {
  if (spec.mode[0] == 0 && spec.mode[1] == 0)
    return fail(Error::value(fmt::format(
        "RectWaveguidePort on tag {}: TE00 is not a waveguide mode; give a mode (m, n) with m or n above 0", spec.tag)));
  const std::string what = fmt::format("RectWaveguidePort on tag {}", spec.tag);
  // er <= 0 would leave the port below cut-off, silent, at every frequency.
  if (!(spec.er > 0.0) || !std::isfinite(spec.er))
    return fail(Error::value(fmt::format("{}: er must be positive and finite, got {}", what, text::plain(spec.er))));
  QUELLON_TRY_STATUS(check_power(spec.power, what));
  const PortFaceFrame frame = waveguide::port_face_frame(in.mesh, in.faces);
  RectWaveguidePort p;
  p.frame = waveguide::mode_frame(frame);
  p.m = spec.mode[0];
  p.n = spec.mode[1];
  // A width or height that is not positive falls back to the extent of the face itself.
  p.a = spec.width > 0.0 ? spec.width / in.l0 : frame.extent_u;
  p.b = spec.height > 0.0 ? spec.height / in.l0 : frame.extent_v;
  p.number = in.port_number;
  p.power = spec.power;
  p.er = spec.er;
  // Must follow the frame, mode numbers and size above, since the integrand calls shape on the
  // half-built port.
  p.shape_norm = sparam::integrate_triangles(in.mesh, in.faces, [&p](const Vec3& x) {
                   const Vec3 e = p.shape(x);
                   return v3::dot(e, e);
                 }).real();
  return p;
}

double RectWaveguidePort::beta(const FreqContext& ctx) const {
  const double kx = index_to_double(m) * constants::PI / a;
  const double ky = index_to_double(n) * constants::PI / b;
  // Negative below cut-off, where the result becomes 0 instead of the root of a negative number.
  const double b2 = ctx.k0 * (er * ctx.k0) - kx * kx - ky * ky;
  return b2 > 0.0 ? std::sqrt(b2) : 0.0;
}

double RectWaveguidePort::impedance(const FreqContext& ctx) const {
  const double bt = beta(ctx);
  // k0 and beta are both per normalised length, so l0 cancels and the result is in ohms.
  return bt > 0.0 ? ctx.k0 * constants::C0 * constants::MU0 / bt : std::numeric_limits<double>::infinity();
}

Vec3 RectWaveguidePort::shape(const Vec3& x) const {
  const double kx = index_to_double(m) * constants::PI / a;
  const double ky = index_to_double(n) * constants::PI / b;
  // Above zero because create refuses m = n = 0.
  const double kc = std::sqrt(kx * kx + ky * ky);
  const Vec3 p = v3::sub(x, frame.origin);
  // Half the width and height move the zero from the frame's origin to the guide's corner. For
  // TE10, xi = a/2 gives cu = 0 and cv = 1, the peak of the field.
  const double xi = v3::dot(p, frame.u) + 0.5 * a;
  const double eta = v3::dot(p, frame.v) + 0.5 * b;
  const double cu = -ky * std::cos(kx * xi) * std::sin(ky * eta) / kc;
  const double cv = kx * std::sin(kx * xi) * std::cos(ky * eta) / kc;
  return v3::add(v3::scale(frame.u, cu), v3::scale(frame.v, cv));
}

// Scaled so that the integral of |E|^2 / (2 Z) over the meshed face is `power`, with Z
// the TE wave impedance.
std::optional<Vec3> RectWaveguidePort::mode_field(const FreqContext& ctx, const Vec3& x) const {
  // Cut-off returns a zero vector, not an empty optional, so source_term can dereference the
  // result; it also keeps the infinite impedance out of the scaling.
  if (!(beta(ctx) > 0.0) || !(shape_norm > 0.0)) return Vec3{};
  return v3::scale(shape(x), std::sqrt(2.0 * impedance(ctx) * power / shape_norm));
}

std::optional<CVec3> RectWaveguidePort::source_term(const FreqContext& ctx, const Vec3& x) const {
  return port_terms::incident_source(beta(ctx), *mode_field(ctx, x));
}

}  // namespace quellon::fd
