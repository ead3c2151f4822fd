/*
 * Sends text to standard error unless the environment, asked anew at each call, silences it.
 */
#include "common/diagnostics.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/utf8.hpp"

namespace quellon::diagnostics {

bool silences(std::string_view value) {
  // Invalid UTF-8 matches nothing, so the lines stay on; " OFF " becomes "off" and silences them.
  if (!utf8::valid(value)) return false;
  const std::string v = utf8::ascii_lower(utf8::trim_whitespace(value));
  return v == "off" || v == "none" || v == "disabled" || v == "0";
}

bool silenced() {
  const char* value = std::getenv("QUELLON_LOG");
  return value != nullptr && silences(value);
}

void write(std::string_view text) {
  if (text.empty() || silenced()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quellon::diagnostics
