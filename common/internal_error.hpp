#pragma once
// Broken internal invariants. They stop the current call; the binding layer turns
// an escaping InternalError into the module's panic exception.
#include <stdexcept>
#include <string>

namespace quellon {

class InternalError : public std::logic_error {
 public:
  explicit InternalError(const std::string& msg) : std::logic_error(msg) {}
};

[[noreturn]] void internal_error(const std::string& msg);

}  // namespace quellon

// Internal invariant check that stays on in release builds.
#define QUELLON_ASSERT(cond, msg)                  \
  do {                                             \
    if (!(cond)) ::quellon::internal_error((msg)); \
  } while (0)
