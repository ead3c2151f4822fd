#pragma once
// The one-byte answer of every exact sign decision. Predicates on points that may be
// undefined (homogeneous weight zero) answer Undefined instead of a sign.
#include <cstdint>
#include <string_view>

namespace tessark {

enum class Sign : std::uint8_t { Negative = 0, Zero = 1, Positive = 2, Undefined = 255 };

// The sign of a double; NaN counts as Zero.
inline Sign sign_of(double x) { return x > 0 ? Sign::Positive : (x < 0 ? Sign::Negative : Sign::Zero); }

// Negative and Positive exchanged; Zero and Undefined unchanged.
inline Sign flip(Sign s) {
  return (s == Sign::Negative || s == Sign::Positive) ? static_cast<Sign>(2 - static_cast<int>(s)) : s;
}

// The sign of a product: s turned over by a Negative factor; a Zero or Undefined factor
// leaves s unchanged (callers test those first).
inline Sign times(Sign s, Sign factor) { return factor == Sign::Negative ? flip(s) : s; }

// "Negative", "Zero", "Positive" ("Undefined" for 255).
std::string_view to_text(Sign s);

}  // namespace tessark
