/*
 * Builds a coaxial port from its face record and evaluates its impedance and field. create checks
 * the inputs, sets up a local frame and normalised radii, solves for the static field if a solver
 * is supplied, and last integrates the unscaled shape to find field_scale. mode_field is then
 * shape times that scale, so shape must be ready before the integration.
 */
#include "fd/coax_port.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/text_format.hpp"
#include "fd/sparam.hpp"
#include "fd/waveguide.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::fd {

namespace v3 = tessark::vec3;

Result<CoaxPort> CoaxPort::create(const FaceSpec::Coax& spec, const BoundaryInputs& in) {
  const std::string what = fmt::format("CoaxPort on tag {}", spec.tag);
  // The comparisons are negated so that NaN is refused too. A finite ro also bounds ri.
  if (!(spec.ri > 0.0) || !(spec.ro > spec.ri) || !std::isfinite(spec.ro))
    return fail(Error::value(fmt::format("{}: the radii must satisfy 0 < ri < ro, got ri {} and ro {} (m)", what,
                                         text::plain(spec.ri), text::plain(spec.ro))));
  if (!(spec.er > 0.0) || !std::isfinite(spec.er))
    return fail(Error::value(fmt::format("{}: er must be positive and finite, got {}", what, text::plain(spec.er))));
  QUELLON_TRY_STATUS(check_power(spec.power, what));
  const PortFaceFrame frame = waveguide::port_face_frame(in.mesh, in.faces);
  CoaxPort p;
  p.origin = frame.origin;
  // The record's origin is in metres, while the frame's origin comes from the mesh, which is
  // already divided by l0.
  if (spec.origin) p.origin = v3::scale(*spec.origin, 1.0 / in.l0);
  const Vec3 z = spec.z_axis.value_or(frame.normal);
  const double len = v3::norm(z);
  if (!(len > 0.0) || !std::isfinite(len))
    return fail(Error::value(fmt::format("{}: z_axis ({}, {}, {}) must be nonzero and finite", what,
                                         text::plain(z[0]), text::plain(z[1]), text::plain(z[2]))));
  p.z_axis = v3::scale(z, 1.0 / len);
  // The reference axis must not be nearly parallel to z_axis, or the projection below would leave
  // almost nothing to normalise. With |z_axis[0]| under 0.9 the remainder is longer than 0.43.
  const Vec3 r = std::abs(p.z_axis[0]) < 0.9 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 1.0, 0.0};
  const Vec3 x = v3::sub(r, v3::scale(p.z_axis, v3::dot(p.z_axis, r)));
  p.x_axis = v3::scale(x, 1.0 / v3::norm(x));
  p.y_axis = v3::cross(p.z_axis, p.x_axis);
  p.number = in.port_number;
  p.power = spec.power;
  p.er = spec.er;
  p.ri = spec.ri / in.l0;
  p.ro = spec.ro / in.l0;
  if (in.mode_solver && *in.mode_solver) {
    // The inner conductor is the outline nearer the axis than the geometric mean radius.
    const double split = std::sqrt(p.ri * p.ro);
    // Distance is measured in the cross-section, without the axial part. It reads p's origin, axes
    // and radii, so these are set first. For radii 1 and 4 the split is 2.
    const auto inner = [&p, split](const Vec3& x) {
      const Vec3 d = v3::sub(x, p.origin);
      return std::hypot(v3::dot(d, p.x_axis), v3::dot(d, p.y_axis)) < split;
    };
    p.tem = port_eigen::static_line_mode(in.mesh, in.faces, face_element_order(in), inner, *in.mode_solver);
  }
  const auto norm = sparam::integrate_triangles(in.mesh, in.faces, [&p](const Vec3& x) {
    const Vec3 e = p.shape(x);
    return v3::dot(e, e);
  });
  // A TEM field carries the integral of |E|^2 / (2 eta) with eta = eta0 / sqrt(er) the
  // wave impedance of the filling.
  const double eta = constants::ETA0 / std::sqrt(p.er);
  // Solves power = scale^2 * norm / (2 eta) for the scale. With power 1, er 4 and norm 2, eta is
  // about 188.4 and the scale about 13.7. A zero norm gives a zero field instead of a division by
  // zero.
  p.field_scale = norm.real() > 0.0 ? std::sqrt(2.0 * p.power * eta / norm.real()) : 0.0;
  return p;
}

double CoaxPort::impedance(const FreqContext&) const {
  return constants::ETA0 / std::sqrt(er) / constants::TWO_PI * std::log(ro / ri);
}

Vec3 CoaxPort::shape(const Vec3& x) const {
  if (tem) return port_eigen::eval_transverse_field(*tem, x);
  const Vec3 p = v3::sub(x, origin);
  const double xi = v3::dot(p, x_axis);
  const double eta = v3::dot(p, y_axis);
  const double rho = std::sqrt(xi * xi + eta * eta);
  // On the axis the circular field has no direction and would divide by zero.
  if (rho < 1e-30) return Vec3{};
  // (cos(phi) x + sin(phi) y) / rho, with phi = atan2(eta, xi).
  return v3::add(v3::scale(x_axis, xi / (rho * rho)), v3::scale(y_axis, eta / (rho * rho)));
}

std::optional<Vec3> CoaxPort::mode_field(const FreqContext&, const Vec3& x) const {
  return v3::scale(shape(x), field_scale);
}

}  // namespace quellon::fd
