#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/unicode_case_data.hpp"

namespace quellon::utf8 {

bool valid(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t min;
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
    std::size_t decoded_len;
    char32_t cp = decode(s, i, decoded_len);
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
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

namespace {

constexpr char32_t kCapitalSigma = 0x3A3;

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The run of a sorted table that holds `c`, or null.
template <class Run, std::size_t N>
const Run* run_of(const Run (&runs)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(runs), std::end(runs), c,
                             [](char32_t x, const Run& r) { return x < r.first; });
  if (it == std::begin(runs)) return nullptr;
  --it;
  return c <= it->last ? &*it : nullptr;
}

char32_t simple_lower(char32_t c) {
  const detail::LowerRun* r = run_of(detail::kLowerRuns, c);
  if (!r || (c - r->first) % r->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r->delta);
}

// 1 Cased, 2 Case_Ignorable, 0 neither.
int case_class(char32_t c) {
  const detail::CaseClassRun* r = run_of(detail::kCaseClassRuns, c);
  return r ? r->cls : 0;
}

// The code points of `s` (valid UTF-8).
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) out += decode(s, i, len);
  return out;
}

// Whether the capital sigma at `i` ends a word: a cased letter before it and none after
// it, case-ignorable characters passed over on both sides.
bool final_sigma(const std::u32string& text, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && case_class(text[j - 1]) == 2) --j;
  if (j == 0 || case_class(text[j - 1]) != 1) return false;
  std::size_t k = i + 1;
  while (k < text.size() && case_class(text[k]) == 2) ++k;
  return k == text.size() || case_class(text[k]) != 1;
}

}  // namespace

std::string to_lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
    return ascii_lower(s);
  const std::u32string text = code_points(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == 0x130) {  // capital I with dot above: i and a combining dot
      append(out, U'i');
      append(out, 0x307);
    } else if (c == kCapitalSigma) {
      append(out, final_sigma(text, i) ? 0x3C2 : 0x3C3);
    } else {
      append(out, simple_lower(c));
    }
  }
  return out;
}

}  // namespace quellon::utf8

namespace quellon::utf8 {
// Stand-in until the repair by maximal subparts lands: Python's own decoder semantics
// are approximated by replacing each invalid byte.
void append_replacing_invalid(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t j = i + 1;
    while (j <= bytes.size() && j - i <= 4 && !valid(bytes.substr(i, j - i))) ++j;
    if (j <= bytes.size() && j - i <= 4) {
      out.append(bytes.substr(i, j - i));
      i = j;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}
}  // namespace quellon::utf8
