/*
 * Turns doubles into text, and escapes strings for display. Most number forms share one path: NaN
 * and infinities are written first, then the sign and zero are dealt with, and the magnitude goes
 * through to_chars in scientific form into a digit string with an exponent, which a positional or
 * scientific layout prints. The forms with a given number of decimals instead use the to_chars
 * text itself, in a buffer sized for that number. A to_chars failure is reported as an internal
 * error.
 */
#include "common/text_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "common/internal_error.hpp"

namespace quellon::text {
namespace {

// Shortest round-trip digits of a finite non-zero |x|: x = 0.d1d2d3... * 10^(exp10 + 1),
// i.e. exp10 is the decimal exponent of the first digit.
struct Digits {
  // Filled without a bounds check: the callers produce at most 17 significant digits. There is no
  // terminator, so len must go with it.
  char buf[32];
  int len = 0;
  int exp10 = 0;
};

// The digits and exponent of a scientific-form text [begin, end), trailing zeros dropped.
Digits read_scientific(const char* begin, const char* end) {
  Digits d;
  const char* p = begin;
  // The point is skipped: "1.250e-01" gives the digits 125, once the trailing zero is dropped, and
  // exp10 -1.
  for (; p < end && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') d.buf[d.len++] = *p;
  }
  // p at 'e'; the buffer is not terminated, so parse within bounds.
  if (p < end) ++p;
  // from_chars accepts a minus but no plus; left in place, the plus would make the parse fail and
  // exp10 stay 0.
  if (p < end && *p == '+') ++p;
  std::from_chars(p, end, d.exp10);
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  return d;
}

// Takes a magnitude: a minus sign would be lost, as read_scientific keeps digits alone. With no
// precision given, to_chars writes the fewest digits that read back as the same double.
Digits shortest_digits(double ax) {
  char tmp[64];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, ax, std::chars_format::scientific);
  if (r.ec != std::errc{}) internal_error("to_chars failed in shortest_digits");
  return read_scientific(tmp, r.ptr);
}

// A true result means the text is complete, so callers add no sign; a NaN with its sign bit set is
// still "NaN".
bool special(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Positional layout of the digits; `point_zero` adds ".0" to integral values.
void append_positional(std::string& out, const Digits& d, bool point_zero) {
  if (d.exp10 >= 0) {
    int int_len = d.exp10 + 1;
    // Places past the stored digits become zeros: digits 12 with exp10 2 give "120".
    for (int i = 0; i < int_len; ++i) out += i < d.len ? d.buf[i] : '0';
    if (d.len > int_len) {
      out += '.';
      out.append(d.buf + int_len, d.len - int_len);
    } else if (point_zero) {
      out += ".0";
    }
  } else {
    out += "0.";
    // For 0.0033 exp10 is -3, so two zeros go between the point and the digits 33.
    out.append(static_cast<size_t>(-d.exp10 - 1), '0');
    out.append(d.buf, d.len);
  }
}

void append_scientific(std::string& out, const Digits& d) {
  out += d.buf[0];
  if (d.len > 1) {
    out += '.';
    out.append(d.buf + 1, d.len - 1);
  }
  out += 'e';
  char eb[16];
  // Integer to_chars writes neither a plus nor leading zeros, which gives "e16" and "e-7".
  auto r = std::to_chars(eb, eb + sizeof eb, d.exp10);
  out.append(eb, static_cast<size_t>(r.ptr - eb));
}

}  // namespace

void append_plain(std::string& out, double x) {
  if (special(out, x)) return;
  // signbit also catches negative zero, which x < 0 would miss.
  if (std::signbit(x)) out += '-';
  double ax = std::fabs(x);
  if (ax == 0.0) {
    out += '0';
    return;
  }
  append_positional(out, shortest_digits(ax), false);
}

void append_record(std::string& out, double x) {
  if (special(out, x)) return;
  if (std::signbit(x)) out += '-';
  double ax = std::fabs(x);
  if (ax == 0.0) {
    out += "0.0";
    return;
  }
  Digits d = shortest_digits(ax);
  if (ax >= 1e16 || ax < 1e-4)
    append_scientific(out, d);
  else
    append_positional(out, d, true);
}

DigitSpan shortest_digit_span(double x) {
  if (!std::isfinite(x) || x == 0.0) return {};
  const Digits d = shortest_digits(std::abs(x));
  // The last digit lies len - 1 places below the first: 4500 has digits 45 and exp10 3, so its
  // last exponent is 2.
  return {d.len, d.exp10 - (d.len - 1)};
}

std::string plain(double x) {
  std::string s;
  append_plain(s, x);
  return s;
}

std::string record(double x) {
  std::string s;
  append_record(s, x);
  return s;
}

std::string fixed(double x, int decimals) {
  std::string s;
  if (special(s, x)) return s;
  if (decimals < 0) decimals = 0;
  // 309 integer digits + point + decimals + sign.
  std::string buf(static_cast<size_t>(decimals) + 330, '\0');
  // x goes in with its sign, so a small negative value that rounds to zero keeps the minus: -0.001
  // to 2 decimals is "-0.00".
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
  if (r.ec != std::errc{}) internal_error("to_chars failed in text::fixed");
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

std::string exponent(double x, int decimals) {
  std::string s;
  if (special(s, x)) return s;
  if (decimals < 0) decimals = 0;
  // Beyond the decimals, 32 bytes leave ample room for the sign, first digit, point and exponent.
  std::string buf(static_cast<size_t>(decimals) + 32, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific,
                         decimals);
  if (r.ec != std::errc{}) internal_error("to_chars failed in text::exponent");
  // Rewrite the "e+09" / "e-01" tail as "e9" / "e-1".
  const char* e = static_cast<const char*>(std::memchr(buf.data(), 'e', r.ptr - buf.data()));
  if (!e) internal_error("to_chars gave no exponent");
  // Copies up to and including the 'e'; the exponent is then parsed and printed again, so 1234.5
  // to 2 decimals goes from "1.23e+03" to "1.23e3".
  s.assign(static_cast<const char*>(buf.data()), e + 1);
  const char* q = e + 1;
  if (q < r.ptr && *q == '+') ++q;
  int ex = 0;
  std::from_chars(q, r.ptr, ex);
  char eb[16];
  auto er = std::to_chars(eb, eb + sizeof eb, ex);
  s.append(eb, static_cast<size_t>(er.ptr - eb));
  return s;
}

std::string exponent(double x) {
  std::string s;
  if (special(s, x)) return s;
  if (std::signbit(x)) s += '-';
  double ax = std::fabs(x);
  if (ax == 0.0) {
    s += "0e0";
    return s;
  }
  append_scientific(s, shortest_digits(ax));
  return s;
}

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test for < 0x20 and be
    // escaped; as unsigned they are copied unchanged, which keeps UTF-8 text intact.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string significant(double x, int digits) {
  std::string s;
  if (special(s, x)) return s;
  if (std::signbit(x)) s += '-';
  const double ax = std::fabs(x);
  if (ax == 0.0) return s + "0";
  if (digits < 1) digits = 1;
  // Rounded once, in the scientific form; its digits are then laid out as plain's are.
  char tmp[64];
  // The precision counts digits after the point, hence the minus one; the cap of 17 also keeps the
  // result within Digits.
  auto r = std::to_chars(tmp, tmp + sizeof tmp, ax, std::chars_format::scientific, std::min(digits, 17) - 1);
  if (r.ec != std::errc{}) internal_error("to_chars failed in text::significant");
  const Digits d = read_scientific(tmp, r.ptr);
  // The exponent is that of the rounded value: 999999.6 to 6 digits becomes 1.00000e+06 and prints
  // as "1e6".
  if (d.exp10 < -4 || d.exp10 >= 6)
    append_scientific(s, d);
  else
    append_positional(s, d, false);
  return s;
}

std::string with_unit(double x, std::string_view unit, int digits) {
  std::string s;
  if (special(s, x)) return s + " " + std::string(unit);
  const double ax = std::fabs(x);
  // Zero has no exponent to choose a prefix by; negative zero loses its sign here, unlike in the
  // other forms.
  if (ax == 0.0) return "0 " + std::string(unit);
  if (digits < 1) digits = 1;
  // The prefix follows the exponent of the rounded value: 999.96 ps to 4 digits is 1 ns.
  char tmp[64];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, ax, std::chars_format::scientific, std::min(digits, 17) - 1);
  if (r.ec != std::errc{}) internal_error("to_chars failed in text::with_unit");
  const int exp10 = read_scientific(tmp, r.ptr).exp10;
  static constexpr const char* kPrefixes[] = {"f", "p", "n", "\u00b5", "m", "", "k", "M", "G", "T"};
  // Division rounding down for negative exponents too: -1 to -3 give group -1 (m), -4 gives -2.
  // The clamp keeps the index inside the table, so 1e18 stays at T and prints as "1e6 T" before
  // the unit.
  const int group = std::clamp(exp10 >= 0 ? exp10 / 3 : -((2 - exp10) / 3), -5, 4);
  // Scales the unrounded x, sign included, and leaves the rounding to significant: the 999.96 ps
  // above becomes about 0.99996 and prints as 1.
  const double scaled = x / std::pow(10.0, 3 * group);
  return significant(scaled, digits) + " " + kPrefixes[group + 5] + std::string(unit);
}

}  // namespace quellon::text
