/*
 * Supplies the geometry, field pattern and frequency behaviour of a port mode. gather_port_face
 * collects the triangles, distinct nodes and normal of a tag, and port_frame turns nodes and
 * normal into the axes that the rectangular and Floquet patterns are laid out on. mode_field then
 * evaluates (e, h) at a point by dispatching on the mode's type. Separately, mode_dispersion
 * reduces a mode and its medium to a small record, from which wave_impedance gives the complex
 * impedance at any k and matched_admittance the real value a port is set to.
 */
#include "td/port_mode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "common/overloaded.hpp"
#include "core/constants.hpp"
#include "core/core.hpp"

namespace quellon::td {
namespace {


Vec3 combine(double a, const Vec3& u, double b, const Vec3& v) {
  return {a * u[0] + b * v[0], a * u[1] + b * v[1], a * u[2] + b * v[2]};
}

// Crossing with n drops any normal part of e from h, and for a unit n and tangential e gives |h| =
// |e| with e x h along n.
ModeField with_companion(const Vec3& e, const Vec3& n) { return {e, cross(n, e)}; }

ModeField rectangular(const RectangularTe& p, const Vec3& x) {
  const PortFrame& f = p.frame;
  const Vec3 d{x[0] - f.origin[0], x[1] - f.origin[1], x[2] - f.origin[2]};
  const double u = d[0] * f.ex[0] + d[1] * f.ex[1] + d[2] * f.ex[2];
  const double v = d[0] * f.ey[0] + d[1] * f.ey[1] + d[2] * f.ey[2];
  const auto m = static_cast<double>(p.m), n = static_cast<double>(p.n);
  const double kx = m * constants::PI / f.a, ky = n * constants::PI / f.b;
  const double ma = m / f.a, nb = n / f.b;
  // The smallest positive double keeps TE(0, 0) from dividing 0 by 0; its field is then zero.
  const double scale = std::max({ma, nb, std::numeric_limits<double>::min()});
  // For TE(1, 0), nb is 0 and ma equals scale, so eu vanishes and ev = -sin(pi u / a), which
  // reaches -1 at mid-width, u = a / 2.
  const double eu = nb * std::cos(kx * u) * std::sin(ky * v) / scale;
  const double ev = -ma * std::sin(kx * u) * std::cos(ky * v) / scale;
  return with_companion(combine(eu, f.ex, ev, f.ey), f.ez);
}

ModeField coax(const CoaxTem& p, const Vec3& x) {
  const Vec3 d{x[0] - p.origin[0], x[1] - p.origin[1], x[2] - p.origin[2]};
  const double along = d[0] * p.axis[0] + d[1] * p.axis[1] + d[2] * p.axis[2];
  // Removing the part along the axis leaves the radial vector, so the result does not depend on
  // where along the axis the origin lies. This needs an axis of unit length.
  const Vec3 rho{d[0] - along * p.axis[0], d[1] - along * p.axis[1], d[2] - along * p.axis[2]};
  const double r = std::sqrt(rho[0] * rho[0] + rho[1] * rho[1] + rho[2] * rho[2]);
  // On the axis the radial direction is undefined and 1 / r^2 would blow up, so the field is zero
  // there.
  if (r < 1e-12) return {};
  // rho has length r, so |e| = r_inner / r: 1 at the inner conductor, 0.5 at twice its radius.
  const double s = p.r_inner / (r * r);
  return with_companion({rho[0] * s, rho[1] * s, rho[2] * s}, p.axis);
}

// e lies in the face at right angles to the direction phi: phi = 0 gives ey. theta has no effect
// on this pattern.
ModeField floquet_te(const FloquetTe& p) {
  const PortFrame& f = p.frame;
  return with_companion(combine(std::cos(p.phi), f.ey, -std::sin(p.phi), f.ex), f.ez);
}

ModeField floquet_tm(const FloquetTm& p) {
  const PortFrame& f = p.frame;
  const Vec3 in_plane = combine(std::cos(p.phi), f.ex, std::sin(p.phi), f.ey);
  // The e vector tilts out of the face by theta, so its transverse part shrinks to cos(theta), 0.5
  // at 60 degrees, and h with it. modal_coupling later removes the normal part.
  return with_companion(combine(std::cos(p.theta), in_plane, -std::sin(p.theta), f.ez), f.ez);
}

ModeField solved(const SolvedWave& p, const Vec3& x) {
  return with_companion(port_eigen::eval_mode_field(p.mode, x), p.mode.normal);
}

}  // namespace

std::optional<PortFace> gather_port_face(const TetMesh& mesh, std::int32_t tag) {
  const auto group = mesh.face_tags.find(tag);
  if (group == mesh.face_tags.end() || group->second.empty()) return std::nullopt;
  PortFace face;
  face.triangles = group->second;
  // The first triangle's normal stands for the whole face, which therefore has to be planar.
  const auto normal = mesh.boundary_normal(face.triangles.front());
  if (!normal) return std::nullopt;
  face.normal = *normal;
  // One flag per mesh node keeps shared vertices single: two triangles with a common edge give
  // four nodes, not six.
  std::vector<std::uint8_t> seen(mesh.nodes.size(), 0);
  for (const Index t : face.triangles) {
    if (t >= mesh.tris.size()) internal_error(fmt::format("index out of range: triangle {} of {}", t, mesh.tris.size()));
    for (const Index v : mesh.tris[t]) {
      if (v >= seen.size()) internal_error(fmt::format("index out of range: node {} of {}", v, seen.size()));
      if (seen[v]) continue;
      seen[v] = 1;
      face.nodes.push_back(mesh.nodes[v]);
    }
  }
  return face;
}

PortFrame port_frame(std::span<const Vec3> nodes, const Vec3& normal) {
  // Comparisons with NaN are false, so a NaN would otherwise pick an axis silently.
  for (const double c : normal)
    if (std::isnan(c)) internal_error("port normal has a NaN component");
  // The normal axis; ties go to the later index.
  unsigned axis = 0;
  // With >= a normal of (0.7, 0.7, 0) picks axis 1, and an all-zero normal ends at axis 2 with
  // sign +1.
  for (unsigned i = 1; i < 3; ++i)
    if (std::fabs(normal[i]) >= std::fabs(normal[axis])) axis = i;
  const double sign = normal[axis] < 0.0 ? -1.0 : 1.0;
  const unsigned t0 = axis == 0 ? 1 : 0, t1 = axis == 2 ? 1 : 2;
  double lo0 = std::numeric_limits<double>::max(), hi0 = -lo0, lo1 = lo0, hi1 = -lo0;
  for (const Vec3& p : nodes) {
    lo0 = std::min(lo0, p[t0]), hi0 = std::max(hi0, p[t0]);
    lo1 = std::min(lo1, p[t1]), hi1 = std::max(hi1, p[t1]);
  }
  const double wu = hi0 - lo0, wv = hi1 - lo1;
  // On a square face the lower-numbered axis becomes ex. A face normal to z spanning 1 in x and 2
  // in y gets ex = y, ey = x, a = 2 and b = 1.
  const bool first_long = wu >= wv;
  const unsigned long_axis = first_long ? t0 : t1, short_axis = first_long ? t1 : t0;
  const double lo_long = first_long ? lo0 : lo1, lo_short = first_long ? lo1 : lo0;
  PortFrame f;
  f.a = first_long ? wu : wv;
  f.b = first_long ? wv : wu;
  f.ex[long_axis] = 1.0;
  f.ey[short_axis] = 1.0;
  f.ez[axis] = sign;
  f.origin[long_axis] = lo_long;
  f.origin[short_axis] = lo_short;
  f.origin[axis] = nodes.empty() ? 0.0 : nodes.front()[axis];
  return f;
}

bool has_mode_field(const PortMode& mode) { return !std::holds_alternative<Absorbing>(mode); }

ModeDispersion mode_dispersion(const PortMode& mode, double eps, double mu) {
  ModeDispersion d;
  d.eps = eps;
  d.mu = mu;
  // The start value is final for coaxial and Floquet modes. Te and Tm modes never read it, since
  // wave_impedance uses the admittance of Kind::Fixed only.
  d.admittance = std::sqrt(eps / mu);
  const auto guided = [&](ModeDispersion::Kind kind, double kc) {
    d.kind = kind;
    d.kc = kc;
  };
  std::visit(Overloaded{
                 [&](const RectangularTe& p) {
                   const double kx = static_cast<double>(p.m) * constants::PI / p.frame.a;
                   const double ky = static_cast<double>(p.n) * constants::PI / p.frame.b;
                   guided(ModeDispersion::Kind::Te, std::sqrt(kx * kx + ky * ky));
                 },
                 [](const CoaxTem&) {},
                 [](const FloquetTe&) {},
                 [](const FloquetTm&) {},
                 [&](const SolvedWave& p) {
                   switch (p.mode.mode_class) {
                     case PortModeClass::Te:
                       guided(ModeDispersion::Kind::Te, p.mode.kc);
                       break;
                     case PortModeClass::Tm:
                       guided(ModeDispersion::Kind::Tm, p.mode.kc);
                       break;
                     case PortModeClass::Vector:
                       // The kind stays Fixed, so this one admittance serves at every k.
                       d.admittance = 1.0 / (p.mode.impedance_value * mu);
                       break;
                   }
                 },
                 [](const Absorbing&) {},
             },
             mode);
  return d;
}

std::complex<double> wave_impedance(const ModeDispersion& d, double k) {
  const double eta = std::sqrt(d.mu / d.eps);
  const double cap = 1e3 * eta;
  // Scales the magnitude down to the cap and keeps the phase.
  const auto capped = [cap](std::complex<double> z) { return std::abs(z) > cap ? z * (cap / std::abs(z)) : z; };
  if (d.kind == ModeDispersion::Kind::Fixed) return 1.0 / d.admittance;
  // beta = sqrt(k^2 eps mu - kc^2), or -j alpha below the cut-off.
  const double b2 = k * k * d.eps * d.mu - d.kc * d.kc;
  // The negative imaginary root makes the wave decay under exp(j omega t). With eps = mu = 1 and k
  // = 0.5 kc, beta = -0.866j kc, so TE gives Z = 0.577j and TM gives -1.732j.
  const std::complex<double> beta = b2 >= 0.0 ? std::complex<double>(std::sqrt(b2), 0.0)
                                              : std::complex<double>(0.0, -std::sqrt(-b2));
  const std::complex<double> zero(0.0, 0.0);
  if (d.kind == ModeDispersion::Kind::Te) {
    // Exactly at the cut-off the division would be by zero, and capped cannot rescale an infinite
    // value.
    if (beta == zero) return cap;
    return capped(k * d.mu / beta);
  }
  // Handled apart because k is the divisor below; the limit keeps the phase of beta, -j for a
  // positive kc.
  if (k == 0.0) return beta == zero ? std::complex<double>(cap) : beta / std::abs(beta) * cap;
  return capped(beta / (k * d.eps));
}

double default_match_wavenumber(const ModeDispersion& d) {
  return d.kind == ModeDispersion::Kind::Fixed ? 0.0 : 1.5 * d.kc / std::sqrt(d.eps * d.mu);
}

double matched_admittance(const ModeDispersion& d, double k) {
  if (d.kind == ModeDispersion::Kind::Fixed) return d.admittance;
  const double cut = d.kc / std::sqrt(d.eps * d.mu);
  // Near the cut-off the TE admittance tends to 0 and the TM one to infinity, and below it Z has
  // no real part to invert. At the default k = 1.5 kc in vacuum, beta = 1.118 kc, which gives Y =
  // 0.745 for TE and 1.342 for TM. A NaN k also falls back.
  if (!(k > 1.05 * cut)) k = default_match_wavenumber(d);
  return 1.0 / wave_impedance(d, k).real();
}

// std::visit needs one return type from every branch, hence the spelled-out optional on each
// lambda.
std::optional<ModeField> mode_field(const PortMode& mode, const Vec3& x) {
  return std::visit(Overloaded{
                        [&](const RectangularTe& p) -> std::optional<ModeField> { return rectangular(p, x); },
                        [&](const CoaxTem& p) -> std::optional<ModeField> { return coax(p, x); },
                        [](const FloquetTe& p) -> std::optional<ModeField> { return floquet_te(p); },
                        [](const FloquetTm& p) -> std::optional<ModeField> { return floquet_tm(p); },
                        [&](const SolvedWave& p) -> std::optional<ModeField> { return solved(p, x); },
                        [](const Absorbing&) -> std::optional<ModeField> { return std::nullopt; },
                    },
                    mode);
}

}  // namespace quellon::td
