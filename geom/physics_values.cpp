/*
 * Checks the numbers in a physics kind and returns the first one that is out of range as an error
 * naming the parameter. check_values picks the checks by the kind's alternative, and for a face
 * record check_face picks again by the face type. Both are built from small range checks, which
 * share the limits kSmallestLength and kLargestValue. Nothing is changed or stored, so a record
 * that passes is exactly the one that came in.
 */
#include "geom/physics_values.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "common/overloaded.hpp"
#include "common/text_format.hpp"

namespace quellon::geometry {
namespace {

// Builds the error for the single-number checks, with the value as received; a vector needs three
// values and words its own.
Status refuse(std::string_view name, std::string_view what, double got) {
  return fail(Error::value(fmt::format("{} must be {}, got {}", name, what, text::record(got))));
}

// A power in watts: 0 (a passive port) up to kLargestValue.
Status check_power(double p) {
  // The test states what is accepted, because a comparison with NaN is false: NaN then falls
  // through to the refusal, as an infinity does. The other range checks rely on the same form.
  if (p >= 0.0 && p <= kLargestValue) return {};
  return refuse("power", "non-negative, finite and at most 1e100 W", p);
}

// A positive length; with `zero_takes_face`, 0 asks for the port face's own size.
Status check_length(std::string_view name, double x, bool zero_takes_face) {
  // Zero has to be let through before the range test, which would refuse it as shorter than
  // kSmallestLength.
  if (zero_takes_face && x == 0.0) return {};
  if (x >= kSmallestLength && x <= kLargestValue) return {};
  return refuse(name,
                zero_takes_face ? "0 (the port face's own size) or a length from 1e-100 to 1e100 m"
                                : "a length from 1e-100 to 1e100 m",
                x);
}

// A positive, finite quantity up to kLargestValue (a permittivity, an impedance).
Status check_positive(std::string_view name, double x) {
  if (x > 0.0 && x <= kLargestValue) return {};
  return refuse(name, "positive, finite and at most 1e100", x);
}

// Differs from check_positive only in accepting 0.
Status check_non_negative(std::string_view name, double x) {
  if (x >= 0.0 && x <= kLargestValue) return {};
  return refuse(name, "non-negative, finite and at most 1e100", x);
}

// Sets no limit on sign or size, so negative values pass.
Status check_finite(std::string_view name, double x) {
  if (std::isfinite(x)) return {};
  return refuse(name, "finite", x);
}

// Three finite components; with `direction`, not all zero either.
Status check_vector(std::string_view name, const Triple& v, bool direction) {
  const bool finite = std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
  // Only three exact zeros count as having no direction: (0, 0, 1e-200) passes, and the vector
  // need not have unit length.
  const bool zero = v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0;
  if (finite && !(direction && zero)) return {};
  return fail(Error::value(fmt::format("{} must be three finite numbers{}, got ({}, {}, {})", name,
                                       direction ? ", not all zero" : "", text::record(v[0]), text::record(v[1]),
                                       text::record(v[2]))));
}

// What a lumped port and a lumped element share: the inductance, the current's
// direction, the face size (0: measured on the face) and the optional capacitance.
Status check_lumped(double l, const Triple& direction, double width, double height, const std::optional<double>& c) {
  QUELLON_TRY_STATUS(check_non_negative("l", l));
  QUELLON_TRY_STATUS(check_vector("direction", direction, true));
  QUELLON_TRY_STATUS(check_length("width", width, true));
  QUELLON_TRY_STATUS(check_length("height", height, true));
  // A missing capacitance passes, but one given as 0 is refused, while an inductance of 0 is
  // accepted.
  if (c) QUELLON_TRY_STATUS(check_positive("c", *c));
  return {};
}

Status check_face(const FaceSpec& spec) {
  // The lambdas spell out Status because std::visit needs the same return type from all of them,
  // and a bare {} gives the compiler nothing to deduce it from.
  return std::visit(
      Overloaded{
          [](const FaceSpec::Rectangular& r) -> Status {
            QUELLON_TRY_STATUS(check_length("width", r.width, true));
            QUELLON_TRY_STATUS(check_length("height", r.height, true));
            QUELLON_TRY_STATUS(check_positive("er", r.er));
            return check_power(r.power);
          },
          [](const FaceSpec::Floquet& f) -> Status {
            QUELLON_TRY_STATUS(check_finite("scan_theta_deg", f.scan_theta_deg));
            QUELLON_TRY_STATUS(check_finite("scan_phi_deg", f.scan_phi_deg));
            return check_power(f.power);
          },
          [](const FaceSpec::UserDefined& u) -> Status {
            QUELLON_TRY_STATUS(check_vector("e_field", u.e_field, true));
            return check_power(u.power);
          },
          [](const FaceSpec::Coax& c) -> Status {
            // Neither radius may be 0 here, as a coax has no fallback to the size of its face.
            QUELLON_TRY_STATUS(check_length("ri", c.ri, false));
            QUELLON_TRY_STATUS(check_length("ro", c.ro, false));
            // Both radii are known to be in range by now, so this compares ordinary numbers. Equal
            // radii are refused too: ri=0.002 with ro=0.002 fails.
            if (!(c.ri < c.ro))
              return fail(Error::value(fmt::format("ri must be smaller than ro (the inner conductor lies inside the "
                                                   "outer one), got ri={}, ro={}",
                                                   text::record(c.ri), text::record(c.ro))));
            QUELLON_TRY_STATUS(check_positive("er", c.er));
            QUELLON_TRY_STATUS(check_power(c.power));
            // The origin is a position, so (0, 0, 0) is valid; the axis is a direction and must
            // not be all zero.
            if (c.origin) QUELLON_TRY_STATUS(check_vector("origin", *c.origin, false));
            if (c.z_axis) QUELLON_TRY_STATUS(check_vector("z_axis", *c.z_axis, true));
            return {};
          },
          [](const FaceSpec::Lumped& l) -> Status {
            QUELLON_TRY_STATUS(check_positive("z0", l.z0));
            QUELLON_TRY_STATUS(check_lumped(l.l, l.direction, l.width, l.height, l.c));
            return check_power(l.power);
          },
          [](const FaceSpec::LumpedElement& e) -> Status {
            // A resistance of 0 passes. The element has no power to check, which is the difference
            // from the lumped port above along with z0.
            QUELLON_TRY_STATUS(check_non_negative("r", e.r));
            return check_lumped(e.l, e.direction, e.width, e.height, e.c);
          },
          [](const FaceSpec::WaveNumerical& w) -> Status {
            QUELLON_TRY_STATUS(check_power(w.power));
            // The optional values are checked only when present; a frequency given as 0 is
            // refused, not treated as absent.
            if (w.f0) QUELLON_TRY_STATUS(check_positive("f0", *w.f0));
            if (w.polarisation) QUELLON_TRY_STATUS(check_vector("polarisation", *w.polarisation, true));
            return {};
          },
          [](const FaceSpec::SurfaceImpedance& s) -> Status {
            QUELLON_TRY_STATUS(check_non_negative("conductivity", s.conductivity));
            QUELLON_TRY_STATUS(check_positive("mur", s.mur));
            // Unlike the er of the rectangular and coax ports, this one may be zero or negative.
            QUELLON_TRY_STATUS(check_finite("er", s.er));
            // Leaving the thickness out is accepted, but 0 is not: the flag is false, so the value
            // must reach kSmallestLength.
            if (s.thickness) QUELLON_TRY_STATUS(check_length("thickness", *s.thickness, false));
            if (s.zs) {
              // The two parts are checked one by one so that the error names the one that failed;
              // either may be negative.
              QUELLON_TRY_STATUS(check_finite("zs[0]", (*s.zs)[0]));
              QUELLON_TRY_STATUS(check_finite("zs[1]", (*s.zs)[1]));
            }
            return {};
          },
          [](const FaceSpec::Abc&) -> Status { return {}; },
          [](const FaceSpec::Pmc&) -> Status { return {}; },
      },
      spec.value);
}

}  // namespace

Status check_values(const PhysicsKind& kind) {
  return std::visit(Overloaded{
                        [](const PhysicsKind::Face& f) { return check_face(f.spec); },
                        [](const PhysicsKind::Pml& p) -> Status {
                          // The direction may have any non-zero length, and inner_face may be
                          // negative or zero; the thickness, by contrast, must be a real length.
                          QUELLON_TRY_STATUS(check_vector("direction", p.spec.direction, true));
                          QUELLON_TRY_STATUS(check_finite("inner_face", p.spec.inner_face));
                          QUELLON_TRY_STATUS(check_length("thickness", p.spec.thickness, false));
                          QUELLON_TRY_STATUS(check_positive("er_base", p.spec.er_base));
                          QUELLON_TRY_STATUS(check_positive("ur_base", p.spec.ur_base));
                          // Both exponent and delta_max may be 0.
                          QUELLON_TRY_STATUS(check_non_negative("exponent", p.spec.exponent));
                          return check_non_negative("delta_max", p.spec.delta_max);
                        },
                        [](const PhysicsKind::Pec&) -> Status { return {}; },
                        [](const PhysicsKind::FarField&) -> Status { return {}; },
                        [](const PhysicsKind::Periodic&) -> Status { return {}; },
                    },
                    kind.value);
}

}  // namespace quellon::geometry
