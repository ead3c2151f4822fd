#include "geometry-kernel/tet/sizing/rule.hpp"

#include <cmath>

namespace tessark {

namespace {

constexpr double QUARTER_PI = 0.7853981633974483;
// Relative tolerances below this are raised to it, so that a zero tolerance still
// allows a step.
constexpr double MIN_RELATIVE_TOL = 1e-12;

// The step of `rule` at radius R, with the constants of the square-root rule (sqrt(c2 *
// tol * R)) and of the fourth-root rule ((c4 * tol * R^3)^(1/4), at most a quarter turn).
// std::fmin and std::fmax ignore a NaN operand, as every minimum and maximum of the
// size field does.
double step_with(const CurvatureRule& rule, double radius, double c2, double c4) {
  if (rule.absolute == CurvatureRule::RELATIVE) return radius * std::sqrt(8.0 * std::fmax(rule.tol, MIN_RELATIVE_TOL));
  if (rule.order == 1) return std::sqrt(c2 * rule.tol * radius);
  return std::fmin(std::pow(c4 * rule.tol * (radius * radius * radius), 0.25), radius * QUARTER_PI);
}

}  // namespace

double CurvatureRule::step(double radius) const { return step_with(*this, radius, 12.0, 960.0); }

double CurvatureRule::surface_step(double radius) const { return step_with(*this, radius, 8.0, 182.0); }

}  // namespace tessark
