#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/unicode_case_data.hpp"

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

constexpr char32_t kCapitalSigma = 0x3A3;

// The run of a sorted table that holds `c`, or null.
template <class Run, std::size_t N>
const Run* run_of(const Run (&runs)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(runs), std::end(runs), c,
                             [](char32_t x, const Run& r) { return x < r.first; });
  if (it == std::begin(runs)) return nullptr;
  --it;
  return c <= it->last ? &*it : nullptr;
}

// `c` mapped by the one-to-one runs of a case table.
template <std::size_t N>
char32_t simple_map(const detail::CaseRun (&runs)[N], char32_t c) {
  const detail::CaseRun* r = run_of(runs, c);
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

// Appends the upper case of code point c (one to three code points).
void append_upper(std::string& out, char32_t c) {
  const auto& expansions = detail::kUpperExpansions;
  auto e = std::lower_bound(std::begin(expansions), std::end(expansions), c,
                            [](const detail::UpperExpansion& x, char32_t v) { return x.code_point < v; });
  if (e != std::end(expansions) && e->code_point == c) {
    for (char32_t u : e->upper)
      if (u != 0) append_code_point(out, u);
    return;
  }
  append_code_point(out, simple_map(detail::kUpperRuns, c));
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
      append_code_point(out, U'i');
      append_code_point(out, 0x307);
    } else if (c == kCapitalSigma) {
      append_code_point(out, final_sigma(text, i) ? 0x3C2 : 0x3C3);
    } else {
      append_code_point(out, simple_map(detail::kLowerRuns, c));
    }
  }
  return out;
}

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
