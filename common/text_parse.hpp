#pragma once
// Reading the decimal numbers of text files and attributes, the counterpart of
// text_format. One grammar for every reader:
//   real     an optional sign, then digits with an optional fraction ("5", "5.", "5.25")
//            or a fraction alone (".5"), and an optional exponent ("1E10", "2e-3"); or
//            one of the words inf, infinity, nan in any letter case. Values beyond the
//            double range round to an infinity or to zero with the sign ("1e999",
//            "1e-400"). No blanks, hexadecimal, "nan(...)" payloads or a second sign.
//   integer  an optional "+" (or "-" for signed types) and decimal digits that fit T.
#include <charconv>
#include <optional>
#include <string_view>

namespace quellon::text {

std::optional<double> parse_f64(std::string_view t);

template <class T>
std::optional<T> parse_integer(std::string_view t) {
  const bool plus = !t.empty() && t[0] == '+';
  if (plus) t.remove_prefix(1);
  if (t.empty() || t[0] == '+' || (plus && t[0] == '-')) return std::nullopt;
  T v{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace quellon::text
