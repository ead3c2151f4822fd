/*
 * Turns a broken invariant into a thrown InternalError carrying the caller's location.
 */
#include "common/internal_error.hpp"

namespace quellon {

void internal_error(const std::string& msg, std::source_location where) {
  throw InternalError(msg, where);
}

}  // namespace quellon
