/*
 * Turns a Floquet face specification into a uniform incident plane wave: create runs the scan and
 * power checks before it measures the face and fixes the frame, area and angles, and mode_field
 * later builds the field from these alone, whatever the frequency or point.
 */
#include "fd/floquet_port.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/core.hpp"
#include "fd/waveguide.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::fd {

namespace v3 = tessark::vec3;

Result<FloquetPort> FloquetPort::create(const FaceSpec::Floquet& spec, const BoundaryInputs& in) {
  QUELLON_TRY_STATUS(face_rules::check_floquet_scan(spec, "frequency-domain"));
  QUELLON_TRY_STATUS(check_power(spec.power, fmt::format("FloquetPort on tag {}", spec.tag)));
  const PortFaceFrame frame = waveguide::port_face_frame(in.mesh, in.faces);
  FloquetPort p;
  p.frame = waveguide::mode_frame(frame);
  p.number = in.port_number;
  p.power = spec.power;
  p.area = frame.extent_u * frame.extent_v;
  p.theta = spec.scan_theta_deg * constants::DEG;
  p.phi = spec.scan_phi_deg * constants::DEG;
  p.mode_nr = spec.mode_nr;
  return p;
}

std::optional<Vec3> FloquetPort::mode_field(const FreqContext&, const Vec3&) const {
  const double te = mode_nr == 1 ? 1.0 : 0.0;
  const double tm = 1.0 - te;
  const double ct = std::cos(theta), st = std::sin(theta);
  const double cp = std::cos(phi), sp = std::sin(phi);
  // Chosen so that |E|^2 / (2 eta0) through the projected area, area cos(theta), carries the
  // port's power.
  const double amp = std::sqrt(2.0 * constants::ETA0 * power / (ct * area));
  // The three components form a unit vector; at theta = phi = 0, TE gives (0, 1, 0) and TM (-1, 0,
  // 0).
  const double c1 = -te * sp - tm * ct * cp;
  const double c2 = te * cp - tm * ct * sp;
  const double c3 = -tm * st;
  return v3::add(v3::add(v3::scale(frame.u, amp * c1), v3::scale(frame.v, amp * c2)),
                 v3::scale(frame.normal, amp * c3));
}

}  // namespace quellon::fd
