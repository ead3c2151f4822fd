#pragma once
// Small UTF-8 helpers for reading environment values.
#include <string>
#include <string_view>

namespace kestrix::utf8 {

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool valid(std::string_view s);

// `s` without leading and trailing Unicode white space; `s` must be valid UTF-8.
std::string_view trim_whitespace(std::string_view s);

// `s` with ASCII capitals folded to lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace kestrix::utf8
