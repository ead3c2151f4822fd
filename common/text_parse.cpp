#include "common/text_parse.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quellon::text {
namespace {

// For a well-formed decimal text beyond the double range: whether its magnitude is at
// least 1 (so it overflows) rather than below 1 (so it underflows). Decided from the
// place of the first nonzero mantissa digit and the exponent, since either alone can
// mislead ("1000...0e-10" overflows, "0.000...01" without exponent underflows).
bool at_least_one(std::string_view t) {
  const std::size_t e = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::int64_t lead = -1;  // decimal exponent of the first nonzero digit
  bool found = false;
  for (std::size_t i = 0; i < mantissa.size() && !found; ++i) {
    if (mantissa[i] < '1' || mantissa[i] > '9') continue;
    found = true;
    lead = i < point ? static_cast<std::int64_t>(point - i - 1) : -static_cast<std::int64_t>(i - point);
  }
  if (!found) return false;
  std::int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view x = t.substr(e + 1);
    const bool negative = !x.empty() && x[0] == '-';
    if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
    // Saturate: any exponent beyond a billion decides the side on its own.
    for (char ch : x) exp = std::min<std::int64_t>(exp * 10 + (ch - '0'), 1'000'000'000);
    if (negative) exp = -exp;
  }
  return lead + exp >= 0;
}

}  // namespace

std::optional<double> parse_f64(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
  // from_chars also takes "nan(...)"; the decimal grammar here does not.
  if (t.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc::result_out_of_range && r.ptr == t.data() + t.size()) {
    // Correctly rounded overflow and underflow: infinity or zero with the sign.
    v = at_least_one(t) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

}  // namespace quellon::text
