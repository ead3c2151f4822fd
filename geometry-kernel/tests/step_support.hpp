#pragma once
// Helpers of the STEP reader's tests: a value as short text.
#include <span>
#include <string>

#include "common/text_format.hpp"
#include "geometry-kernel/step/lexer.hpp"

namespace tessark::step_test {

// The value as written in a file, except that strings are shown without doubling
// their apostrophes and reals in the shortest round-trip form with a point (1000.0).
inline std::string show(const Part21Value& v);

// A list of values as "(a,b)".
inline std::string show(std::span<const Part21Value> items) {
  std::string out = "(";
  for (const Part21Value& item : items) out += (out.size() > 1 ? "," : "") + show(item);
  return out + ")";
}

inline std::string show(const Part21Value& v) {
  using Kind = Part21Value::Kind;
  switch (v.kind()) {
    case Kind::Ref:
      return "#" + std::to_string(v.ref_id());
    case Kind::Integer:
      return std::to_string(v.integer_value());
    case Kind::Real:
      return quellon::text::record(v.real_value());
    case Kind::String:
      return "'" + std::string(v.text()) + "'";
    case Kind::Enum:
      return "." + std::string(v.text()) + ".";
    case Kind::List:
      return show(v.items());
    case Kind::Typed:
      return std::string(v.keyword()) + "(" + show(v.inner()) + ")";
    case Kind::Omitted:
      return "$";
    case Kind::Derived:
      return "*";
  }
  return "?";
}

}  // namespace tessark::step_test
