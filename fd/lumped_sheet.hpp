#pragma once
// The sheet that lumped ports and lumped elements spread their impedance over: its
// size (given, or measured on the face along the current) and the series R-L-C
// impedance that becomes the sheet impedance (R + jX) w / h.
#include <complex>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "fd/boundary_inputs.hpp"

namespace quellon::fd {

// Normalised width across and gap length along the current.
struct SheetSize {
  double w = 0.0;
  double h = 0.0;
};

namespace lumped_sheet {

// w = width / l0 when width > 0, else the face's width across `direction`; h likewise
// from height and the face's length along it. The direction counts only as an axis
// (its length does not matter) and must be nonzero and finite when a size is measured;
// both sizes must come out positive and finite. `what` starts the messages.
Result<SheetSize> size(double width, double height, const Vec3& direction, const BoundaryInputs& in,
                       std::string_view what);

// The direction scaled to unit length; a zero or non-finite one is refused.
Result<Vec3> unit_direction(const Vec3& direction, std::string_view what);

// r + j (omega l - 1 / (omega c)), the capacitance only when c > 0.
std::complex<double> series_impedance(double r, double l, std::optional<double> c, double omega);

// Refuses non-finite series values, and an element whose impedance is zero at every
// frequency (r = l = 0, no c).
Status check_series(double r, double l, std::optional<double> c, std::string_view what);

}  // namespace lumped_sheet
}  // namespace quellon::fd
