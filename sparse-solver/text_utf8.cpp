/*
 * Checks, trims and lower-cases UTF-8 text held in string views. trim_whitespace() decodes without
 * bounds checks, so its input must be well formed, which valid() can establish first.
 * ascii_lower() works on single bytes and has no such need.
 */
#include "sparse-solver/text_utf8.hpp"

#include <cstdint>

namespace kestrix::utf8 {
namespace {

// Decodes the code point at s[i] (valid UTF-8 assumed) and its byte length.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  std::uint32_t c = b(0);
  if (c < 0x80) return len = 1, c;
  // For example, the bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  if (c < 0xE0) return len = 2, ((c & 0x1F) << 6) | (b(1) & 0x3F);
  if (c < 0xF0) return len = 3, ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return len = 4, ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

bool is_white(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool valid(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    // decode() may read len bytes here because the length and the continuation bytes were checked
    // above.
    std::size_t dummy;
    std::uint32_t cp = decode(s, i, dummy);
    // E0 80 80 decodes to 0, below its min of 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80
    // 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string_view trim_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    if (!is_white(decode(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;
  // Scans forward because decode() must start on a lead byte. For " a b ", begin is 1 and end
  // stops at 4; input that is all white space leaves both at s.size().
  for (std::size_t i = begin; i < s.size();) {
    std::size_t len;
    bool white = is_white(decode(s, i, len));
    i += len;
    if (!white) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace kestrix::utf8
