/*
 * Maps a Sign to its fixed text; a value outside the four enumerators also gives "Undefined".
 */
#include "geometry-kernel/exact/sign.hpp"

namespace tessark {

std::string_view to_text(Sign s) {
  switch (s) {
    case Sign::Negative:
      return "Negative";
    case Sign::Zero:
      return "Zero";
    case Sign::Positive:
      return "Positive";
    case Sign::Undefined:
      return "Undefined";
  }
  return "Undefined";
}

}  // namespace tessark
