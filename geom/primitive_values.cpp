/*
 * Turns an out-of-range argument of a primitive solid or sheet into a value error before the
 * kernel sees it. Two entry points visit the record's variant and run small per-argument checks in
 * sequence, and the first failure ends the visit and becomes the result. The checks share the
 * kernel's magnitude tests, so their limits are the kernel's own, and the refusal helpers word
 * every message as name, requirement and the value received. Nothing is stored or changed.
 */
#include "geom/primitive_values.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "common/overloaded.hpp"
#include "common/text_format.hpp"

namespace quellon::geometry {
namespace {

using tessark::PrimitiveSpec;
using tessark::Vec3;
using tessark::Sheet;
namespace magnitude = tessark::magnitude;

// Does no testing itself: callers reach it once a check has failed, and `what` must read on after
// "must be".
Status refuse_value(std::string_view name, std::string_view what, double got) {
  return fail(Error::value(fmt::format("{} must be {}, got {}", name, what, text::record(got))));
}

// Both ends are formatted from the kernel's constants, so the messages follow if those limits
// change.
std::string range_text() {
  return fmt::format("{} to {}", text::exponent(magnitude::kSmallestLength, 2),
                     text::exponent(magnitude::kLargestCoordinate, 2));
}

// A positive length in the kernel's range.
Status positive_length(std::string_view name, double x) {
  if (magnitude::length_ok(x)) return {};
  return refuse_value(name, "a length from " + range_text(), x);
}

// A length either way along an axis (a height).
Status signed_length(std::string_view name, double x) {
  // Only the magnitude is tested, so a height of -5 is judged as 5, while the message below shows
  // the value with its sign.
  if (magnitude::length_ok(std::fabs(x))) return {};
  return refuse_value(name, "a length from " + range_text() + " either way", x);
}

// 0 or a positive length (a cone's top radius).
Status length_or_zero(std::string_view name, double x) {
  // Zero needs its own test because the length range starts at a smallest positive length; a cone
  // with r2 = 0 ends in a point.
  if (x == 0.0 || magnitude::length_ok(x)) return {};
  return refuse_value(name, "0 or a length from " + range_text(), x);
}

// Prints all three components, since the callers test them together and don't record which one
// failed.
Status refuse_triple(std::string_view name, std::string_view what, const Vec3& v) {
  return fail(Error::value(fmt::format("{} must be {}, got ({}, {}, {})", name, what, text::record(v[0]),
                                       text::record(v[1]), text::record(v[2]))));
}

// A point in the kernel's coordinate range.
Status point(std::string_view name, const Vec3& v) {
  if (magnitude::coordinate_ok(v[0]) && magnitude::coordinate_ok(v[1]) && magnitude::coordinate_ok(v[2])) return {};
  return refuse_triple(name, fmt::format("three numbers within ±{}", text::exponent(magnitude::kLargestCoordinate, 2)),
                       v);
}

// A direction: in range and not zero.
Status direction(std::string_view name, const Vec3& v) {
  // The zero vector lies within the coordinate range, so the range test alone would let it
  // through. One nonzero component is enough: (0, 0, 1) passes.
  const bool zero = v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0;
  // The result of `point` serves only as a yes or no here; its own message is dropped for the one
  // below, which states both requirements.
  if (!zero && point(name, v)) return {};
  return refuse_triple(name,
                       fmt::format("three numbers within ±{}, not all zero",
                                   text::exponent(magnitude::kLargestCoordinate, 2)),
                       v);
}

// Three positive lengths (a box's or wedge's size).
Status sizes(std::string_view name, const Vec3& v) {
  if (magnitude::length_ok(v[0]) && magnitude::length_ok(v[1]) && magnitude::length_ok(v[2])) return {};
  return refuse_triple(name, "three lengths from " + range_text(), v);
}

// For counts, which are unsigned integers and so are printed directly instead of through the
// number formatting used for lengths.
Status at_least(std::string_view name, std::uint64_t n, std::uint64_t least) {
  if (n >= least) return {};
  return fail(Error::value(fmt::format("{} must be at least {}, got {}", name, least, n)));
}

}  // namespace

Status check_primitive(const PrimitiveSpec& spec) {
  // A lambda for an exact kind is preferred over the generic one at the end, which accepts
  // whatever is left. A kind added to the variant therefore compiles without a lambda of its own
  // and passes unchecked.
  return std::visit(
      Overloaded{
          [](const PrimitiveSpec::Box& b) -> Status {
            // A failure returns from the lambda at once, so the order of these lines decides which
            // bad argument is reported.
            QUELLON_TRY_STATUS(sizes("size", b.size));
            return point("position", b.position);
          },
          [](const PrimitiveSpec::Cylinder& c) -> Status {
            QUELLON_TRY_STATUS(positive_length("radius", c.radius));
            QUELLON_TRY_STATUS(signed_length("height", c.height));
            QUELLON_TRY_STATUS(point("position", c.position));
            return direction("axis", c.axis);
          },
          [](const PrimitiveSpec::Sphere& s) -> Status {
            QUELLON_TRY_STATUS(positive_length("radius", s.radius));
            return point("position", s.position);
          },
          [](const PrimitiveSpec::Cone& c) -> Status {
            QUELLON_TRY_STATUS(positive_length("r1", c.r1));
            QUELLON_TRY_STATUS(length_or_zero("r2", c.r2));
            QUELLON_TRY_STATUS(signed_length("height", c.height));
            QUELLON_TRY_STATUS(point("position", c.position));
            return direction("axis", c.axis);
          },
          [](const PrimitiveSpec::Wedge& w) -> Status {
            QUELLON_TRY_STATUS(sizes("size", w.size));
            // Comes after the size check, so size[0] is already a valid length when it serves as
            // the limit and appears in the message. Both ends are allowed: with size[0] = 2, 0 and
            // 2 pass and 2.5 is refused. The negated form also refuses NaN, for which each
            // comparison is false.
            if (!(w.top_x >= 0.0 && w.top_x <= w.size[0]))
              return refuse_value("top_x", fmt::format("from 0 to size[0] = {}", text::record(w.size[0])), w.top_x);
            return point("position", w.position);
          },
          [](const PrimitiveSpec::Torus& t) -> Status {
            QUELLON_TRY_STATUS(positive_length("major_radius", t.major_radius));
            QUELLON_TRY_STATUS(positive_length("minor_radius", t.minor_radius));
            // Equal radii are refused too: a major radius of 3 takes a minor radius of 2.9 but not
            // 3.
            if (!(t.minor_radius < t.major_radius))
              return refuse_value("minor_radius",
                                  fmt::format("below major_radius = {}", text::record(t.major_radius)),
                                  t.minor_radius);
            QUELLON_TRY_STATUS(point("position", t.position));
            return direction("axis", t.axis);
          },
          [](const PrimitiveSpec::Helix& h) -> Status {
            QUELLON_TRY_STATUS(positive_length("radius", h.radius));
            // Pitch is held to the coordinate range, not the length range, so it may be negative.
            if (!magnitude::coordinate_ok(h.pitch))
              return refuse_value("pitch",
                                  fmt::format("a number within ±{}", text::exponent(magnitude::kLargestCoordinate, 2)),
                                  h.pitch);
            // Written as a negated range so that NaN is refused along with zero and negative
            // turns.
            if (!(h.turns > 0.0 && h.turns <= magnitude::kLargestCoordinate))
              return refuse_value("turns", "positive and finite", h.turns);
            QUELLON_TRY_STATUS(positive_length("wire_radius", h.wire_radius));
            QUELLON_TRY_STATUS(point("position", h.position));
            // The bound is inclusive: 8 points per turn pass, 7 do not.
            QUELLON_TRY_STATUS(at_least("points_per_turn", h.points_per_turn, 8));
            return at_least("segments", h.segments, 3);
          },
          [](const auto&) -> Status { return {}; },
      },
      spec.value);
}

Status check_sheet(const Sheet& sheet) {
  return std::visit(Overloaded{
                        [](const Sheet::Plate& p) -> Status {
                          QUELLON_TRY_STATUS(point("corner", p.corner));
                          QUELLON_TRY_STATUS(direction("u", p.u));
                          return direction("v", p.v);
                        },
                        [](const Sheet::Disc& d) -> Status {
                          QUELLON_TRY_STATUS(positive_length("radius", d.radius));
                          // The message uses the spelling "center" of the Python argument,
                          // although the field is `centre`.
                          QUELLON_TRY_STATUS(point("center", d.centre));
                          return direction("axis", d.axis);
                        },
                        [](const auto&) -> Status { return {}; },
                    },
                    sheet.value);
}

}  // namespace quellon::geometry
