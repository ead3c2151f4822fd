#include "td/time_unit.hpp"

#include <cmath>

#include "common/text_format.hpp"

namespace quellon::td {

TimeUnit TimeUnit::of_session(double c) {
  constexpr double C0 = 299792458.0;
  if (!(c > 0.0) || !std::isfinite(c)) return {false};
  const double decades = std::log10(c / C0);
  const double nearest = std::round(decades);
  // Within rounding of a power of ten: the mesh unit is a decimal part or multiple of
  // the metre.
  return {std::fabs(c / (C0 * std::pow(10.0, nearest)) - 1.0) < 1e-9};
}

std::string TimeUnit::time(double t, int digits) const {
  return seconds ? text::with_unit(t, "s", digits) : text::significant(t, digits);
}

std::string TimeUnit::frequency(double f, int digits) const {
  return seconds ? text::with_unit(f, "Hz", digits) : text::significant(f, digits);
}

std::string TimeUnit::named_time(double t, int digits) const {
  return seconds ? time(t, digits) : time(t, digits) + " in the session's time unit";
}

std::string TimeUnit::named_frequency(double f) const {
  return seconds ? text::exponent(f, 4) + " Hz" : text::significant(f, 5) + " in the inverse of the session's time unit";
}

}  // namespace quellon::td
