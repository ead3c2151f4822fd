#include "common/internal_error.hpp"

namespace quellon {

void internal_error(const std::string& msg) { throw InternalError(msg); }

}  // namespace quellon
