#pragma once
// UTF-8 text as read from files and environment values: validation, repair of
// ill-formed bytes, code points, Unicode white space, lower and upper case.
#include <cstddef>
#include <string>
#include <string_view>

namespace quellon::utf8 {

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool valid(std::string_view s);

// Appends `bytes` to `out` as well-formed UTF-8: every ill-formed part becomes U+FFFD,
// one per maximal subpart (the longest start of a well-formed sequence, or a single
// byte that starts none), as Unicode recommends and Python's "replace" decoding does.
void append_replacing_invalid(std::string& out, std::string_view bytes);

// The code point starting at s[i] of valid UTF-8 text; `len` receives its byte length.
inline char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t c = b(0);
  if (c < 0x80) return len = 1, c;
  if (c < 0xE0) return len = 2, ((c & 0x1F) << 6) | (b(1) & 0x3F);
  if (c < 0xF0) return len = 3, ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return len = 4, ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Unicode white space (the White_Space property).
inline bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The next maximal run of non-white-space characters of valid UTF-8 text at or after
// s[pos], with pos moved past it; an empty view (pos at the end) when none is left.
// ASCII bytes take a short path.
inline std::string_view next_token(std::string_view s, std::size_t& pos) {
  auto white_at = [&](std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    len = 1;
    return c < 0x80 ? (c == ' ' || (c >= 0x09 && c <= 0x0D)) : is_whitespace(decode(s, i, len));
  };
  std::size_t i = pos, len = 1;
  while (i < s.size() && white_at(i, len)) i += len;
  const std::size_t start = i;
  while (i < s.size() && !white_at(i, len)) i += len;
  pos = i;
  return s.substr(start, i - start);
}
// Calls on_token(begin, end) for each maximal run of non-white-space characters of
// valid UTF-8 text.
template <class F>
void split_whitespace(std::string_view s, F&& on_token) {
  std::size_t pos = 0;
  for (std::string_view t = next_token(s, pos); !t.empty(); t = next_token(s, pos))
    on_token(static_cast<std::size_t>(t.data() - s.data()), pos);
}
// `s` without leading and trailing Unicode white space; `s` must be valid UTF-8.
std::string_view trim_whitespace(std::string_view s);

// `s` with ASCII capitals folded to lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Full Unicode lower-casing of valid UTF-8 text, as Python's str.lower does it: the
// one-to-many mapping of U+0130 and the final form of capital sigma at a word's end
// included.
std::string to_lower(std::string_view s);

// Valid UTF-8 text in upper case by the full Unicode mapping, as Python's str.upper
// (so "straße" is "STRASSE" and the dotless "ı" becomes "I").
std::string to_upper(std::string_view s);

// Appends code point `c` to `out` as UTF-8.
void append_code_point(std::string& out, char32_t c);

}  // namespace quellon::utf8
