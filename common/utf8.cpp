#include "common/utf8.hpp"

#include <algorithm>
#include <span>

#include "common/unicode_upper_table.hpp"


namespace quellon::utf8 {

namespace {

// The length of the well-formed sequence at s[i], or 0 when there is none; `prefix`
// then receives the length of its maximal subpart (at least 1). The ranges are
// those of the Unicode table of well-formed byte sequences: the second byte's range
// depends on the lead (no overlongs, surrogates or code points above U+10FFFF).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& prefix) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = byte(0);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead < 0x80) {
    return prefix = 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    prefix = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const unsigned char b = byte(k);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  prefix = k;
  return k == len ? len : 0;
}

}  // namespace

bool valid(std::string_view s) {
  std::size_t i = 0, prefix;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(s, i, prefix);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_replacing_invalid(std::string& out, std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::size_t i = 0, done = 0, prefix;
  out.reserve(out.size() + bytes.size());
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(bytes, i, prefix);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(bytes.substr(done, i - done));
    out.append(kReplacement);
    i += prefix;
    done = i;
  }
  out.append(bytes.substr(done));
}

std::string_view trim_whitespace(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  split_whitespace(s, [&](std::size_t b, std::size_t e) {
    if (begin == s.size()) begin = b;
    end = e;
  });
  return begin == s.size() ? std::string_view{} : s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Appends the upper case of code point c (one to three code points).
void append_upper(std::string& out, char32_t c) {
  using namespace detail;
  const std::span<const UpperExpansion> expansions(kUpperExpansions, kUpperExpansionCount);
  auto e = std::lower_bound(expansions.begin(), expansions.end(), c,
                            [](const UpperExpansion& x, char32_t v) { return x.code_point < v; });
  if (e != expansions.end() && e->code_point == c) {
    for (std::uint32_t u : e->upper)
      if (u != 0) append_code_point(out, u);
    return;
  }
  const std::span<const UpperRun> runs(kUpperRuns, kUpperRunCount);
  auto r = std::upper_bound(runs.begin(), runs.end(), c, [](char32_t v, const UpperRun& x) { return v < x.first; });
  if (r != runs.begin()) {
    --r;
    if (c <= r->last && (c - r->first) % r->stride == 0) c = static_cast<char32_t>(static_cast<std::int64_t>(c) + r->delta);
  }
  append_code_point(out, c);
}

}  // namespace

std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char ch = s[i];
    if (static_cast<unsigned char>(ch) < 0x80) {
      out.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
      ++i;
      continue;
    }
    std::size_t len;
    append_upper(out, decode(s, i, len));
    i += len;
  }
  return out;
}

}  // namespace quellon::utf8
