/*
 * Validates a port's incident power and derives one element order for a model's faces.
 */
#include "fd/boundary_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/text_format.hpp"

namespace quellon::fd {

Status check_power(double power, std::string_view what) {
  // Negating the comparison also rejects NaN; positive infinity needs the second test.
  if (!(power >= 0.0) || !std::isfinite(power))
    return fail(Error::value(fmt::format("{}: power must be non-negative and finite, got {}", what, text::plain(power))));
  return {};
}

std::uint8_t face_element_order(const BoundaryInputs& in) {
  if (in.face_order.empty()) return 2;
  // An empty face list therefore gives 1, a missing table 2.
  std::uint8_t p = 1;
  for (const auto f : in.faces)
    if (f < in.face_order.size() && in.face_order[f] <= 2) p = std::max(p, in.face_order[f]);
  return p;
}

}  // namespace quellon::fd
