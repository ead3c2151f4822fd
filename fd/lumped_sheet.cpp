/*
 * Holds what lumped ports and elements share: the sheet's size, the unit current direction, and
 * the series impedance with its check. Both create methods call check_series before size, so bad
 * circuit values are reported before the face is measured.
 */
#include "fd/lumped_sheet.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "common/text_format.hpp"
#include "fd/waveguide.hpp"

namespace quellon::fd::lumped_sheet {

Result<SheetSize> size(double width, double height, const Vec3& direction, const BoundaryInputs& in,
                       std::string_view what) {
  // Provisional values: a size that was not given as positive is replaced below by the measured
  // one, which is already normalised.
  SheetSize out{width / in.l0, height / in.l0};
  // The negated tests treat NaN like a missing size. With both sizes given, the direction is not
  // examined at all.
  if (!(width > 0.0) || !(height > 0.0)) {
    QUELLON_TRY(unit, unit_direction(direction, what));
    const LumpedFaceSize face = waveguide::lumped_face_size(in.mesh, in.faces, unit);
    if (!(width > 0.0)) out.w = face.width;
    if (!(height > 0.0)) out.h = face.length;
  }
  // Catches an infinite given size as well as a face measured with no extent.
  if (!(out.w > 0.0) || !std::isfinite(out.w) || !(out.h > 0.0) || !std::isfinite(out.h))
    return fail(Error::value(fmt::format(
        "{}: the sheet needs a positive width and gap length, got width {} and length {} (m); give width and "
        "height, or a direction along which the face has an extent",
        what, text::plain(out.w * in.l0), text::plain(out.h * in.l0))));
  return out;
}

Result<Vec3> unit_direction(const Vec3& direction, std::string_view what) {
  // hypot avoids overflow in the squares, so a long but finite vector still normalises.
  const double len = std::hypot(direction[0], direction[1], direction[2]);
  if (!(len > 0.0) || !std::isfinite(len))
    return fail(Error::value(fmt::format("{}: the direction ({}, {}, {}) must be nonzero and finite", what,
                                         text::plain(direction[0]), text::plain(direction[1]),
                                         text::plain(direction[2]))));
  return Vec3{direction[0] / len, direction[1] / len, direction[2] / len};
}

std::complex<double> series_impedance(double r, double l, std::optional<double> c, double omega) {
  double x = omega * l;
  // At omega = 1e10, l = 1 nH gives +10 ohm and c = 10 pF gives -10 ohm, so the reactances cancel
  // and r remains.
  if (c && *c > 0.0) x -= 1.0 / (omega * *c);
  return {r, x};
}

Status check_series(double r, double l, std::optional<double> c, std::string_view what) {
  // A missing capacitance is tested as 0, which is finite and passes.
  for (const auto& [name, v] : {std::pair{"r", r}, std::pair{"l", l}, std::pair{"c", c.value_or(0.0)}})
    if (!std::isfinite(v))
      return fail(Error::value(fmt::format("{}: {} must be finite, got {}", what, name, text::plain(v))));
  // A zero or negative c counts as none here, matching series_impedance; a positive c alone is
  // accepted.
  if (r == 0.0 && l == 0.0 && !(c && *c > 0.0))
    return fail(Error::value(fmt::format(
        "{}: zero impedance (r = 0, l = 0 and no capacitance) is a short circuit; use a PEC face instead", what)));
  return {};
}

}  // namespace quellon::fd::lumped_sheet
