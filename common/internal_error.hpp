#pragma once
// Broken internal invariants. They stop the current call; the binding layer turns
// an escaping InternalError into the module's panic exception, and its report names
// the place in the source where the invariant broke.
#include <source_location>
#include <stdexcept>
#include <string>

namespace quellon {

class InternalError : public std::logic_error {
 public:
  explicit InternalError(const std::string& msg,
                         std::source_location where = std::source_location::current())
      : std::logic_error(msg), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void internal_error(const std::string& msg,
                                 std::source_location where = std::source_location::current());

}  // namespace quellon

// Internal invariant check that stays on in release builds.
#define QUELLON_ASSERT(cond, msg)                  \
  do {                                             \
    if (!(cond)) ::quellon::internal_error((msg)); \
  } while (0)
