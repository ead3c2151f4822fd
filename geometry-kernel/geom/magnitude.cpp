/*
 * Words the reasons for refusing a number, or returns nothing when it is acceptable. The limits
 * come from the header, and length_error hands values that are too large to coordinate_error.
 */
#include "geometry-kernel/geom/magnitude.hpp"

#include <fmt/format.h>

#include "common/text_format.hpp"

namespace tessark::magnitude {

using quellon::text::exponent;

std::optional<std::string> coordinate_error(double value) {
  if (coordinate_ok(value)) return std::nullopt;
  // NaN fails the range test too, so it is singled out before the range message.
  if (std::isnan(value)) return std::string("NaN is no number");
  return fmt::format("{} lies beyond {}, where products of lengths overflow double precision", exponent(value, 3),
                     exponent(kLargestCoordinate, 3));
}

std::optional<std::string> length_error(double value) {
  if (length_ok(value)) return std::nullopt;
  // Written as a negation to catch NaN along with zero and negatives.
  if (!(value > 0.0)) return fmt::format("{} is not a positive length", quellon::text::plain(value));
  if (value < kSmallestLength)
    return fmt::format("{} lies below {}, where powers of lengths underflow double precision", exponent(value, 3),
                       exponent(kSmallestLength, 3));
  // Only values above the largest coordinate get here, so a message always results.
  return coordinate_error(value);
}

std::optional<std::string> extent_error(double extent) {
  // Zero, negative and NaN extents pass without a message.
  if (!(extent > 0.0 && extent < kSmallestExtent)) return std::nullopt;
  return fmt::format("spans {}, less than the {} units the kernel resolves (scale the model up)", exponent(extent, 3),
                     exponent(kSmallestExtent, 0));
}

std::optional<std::string> relative_error(double feature, double extent) {
  // For an extent of 1000 the limit is 1e-9, so 5e-10 is reported.
  if (!(feature < kSmallestRelative * extent)) return std::nullopt;
  return fmt::format("{} lies below {} of the model's extent {}, too small for double precision to place",
                     exponent(feature, 3), exponent(kSmallestRelative, 0), exponent(extent, 3));
}

}  // namespace tessark::magnitude
