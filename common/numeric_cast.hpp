#pragma once
// Double-to-integer conversion. A plain cast of NaN, an infinity or an out-of-range
// value is undefined behaviour, so every such conversion goes through here.
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>

namespace quellon {

namespace detail {
// Smallest double above every value of T (2^digits, exact) and the lowest value.
template <std::integral T>
inline double int_upper_bound() {
  return std::ldexp(1.0, std::numeric_limits<T>::digits);
}
}  // namespace detail

// Truncates toward zero; none for NaN, infinities and values outside T's range.
template <std::integral T>
std::optional<T> checked_cast(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  double t = std::trunc(x);
  if (t >= detail::int_upper_bound<T>()) return std::nullopt;
  if (t < static_cast<double>(std::numeric_limits<T>::min())) return std::nullopt;
  return static_cast<T>(t);
}

// Truncates toward zero; NaN gives 0 and out-of-range values give T's nearest bound.
template <std::integral T>
T saturating_cast(double x) {
  if (std::isnan(x)) return 0;
  double t = std::trunc(x);
  if (t >= detail::int_upper_bound<T>()) return std::numeric_limits<T>::max();
  if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return static_cast<T>(t);
}

}  // namespace quellon
