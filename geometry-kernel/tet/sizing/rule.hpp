#pragma once
// Chord-deviation rules: how long a step may be where a face or an edge bends with
// radius R, and the rules the size field takes for every face and edge of a model.
#include <cstdint>
#include <vector>

namespace tessark {

// The chord-deviation criterion of one face or one edge. `tol` is relative to the bend
// radius when `absolute` is RELATIVE and a length when it is ABSOLUTE; `order` picks the
// square-root rules (1) or the fourth-root rules (any other value) and is read only for
// absolute rules. UNCLAIMED marks, inside the size-field construction, a triangle that
// no face has given a rule yet; the step functions treat it as absolute.
struct CurvatureRule {
  static constexpr std::uint8_t RELATIVE = 0;
  static constexpr std::uint8_t ABSOLUTE = 1;
  static constexpr std::uint8_t UNCLAIMED = 2;

  std::uint8_t absolute = RELATIVE;
  std::uint8_t order = 1;
  double tol = 0.0;

  // The longest step along an edge curve or feature line of bend radius R.
  double step(double radius) const;
  // The longest edge of a surface triangle where the surface bends with radius R.
  double surface_step(double radius) const;
  // The surface step at R = 1: of two rules, the one with the smaller key is stricter.
  double key() const { return surface_step(1.0); }
};

// The rule of every face and every edge of a model, in face and edge order.
struct SizeSources {
  std::vector<CurvatureRule> face_rules;
  std::vector<CurvatureRule> edge_rules;
};

}  // namespace tessark
