#include "fd/boundary_inputs.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/text_format.hpp"

namespace quellon::fd {

Status check_power(double power, std::string_view what) {
  if (!(power >= 0.0) || !std::isfinite(power))
    return fail(Error::value(fmt::format("{}: power must be non-negative and finite, got {}", what, text::plain(power))));
  return {};
}

}  // namespace quellon::fd
