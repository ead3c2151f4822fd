#include "common/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace quellon {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace quellon
