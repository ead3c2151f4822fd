// Chord-deviation rules: the step tables at given radii and the order of rule keys.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geometry-kernel/tet/sizing/rule.hpp"

using namespace tessark;

namespace {

// An infinite radius stands for a plane in the table. Both the relative and the fourth-root rule
// must return infinity there, which leaves the size to other limits.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Braced as absolute flag, order, tolerance. The 1 is only a filler, since a case below gives a
// relative rule order 2 and expects the same steps.
CurvatureRule relative(double tol) { return {CurvatureRule::RELATIVE, 1, tol}; }
CurvatureRule absolute(double tol, std::uint8_t order) { return {CurvatureRule::ABSOLUTE, order, tol}; }

struct StepCase {
  const char* what;
  CurvatureRule rule;
  double radius;
  double edge;     // CurvatureRule::step
  double surface;  // CurvatureRule::surface_step
};

// Relative rules step R sqrt(8 tol): tol 0.01 at R 1 gives sqrt(0.08) = 0.2828. Absolute order 1
// steps sqrt(12 tol R) on edges and sqrt(8 tol R) on surfaces: at R 2, sqrt(0.024) = 0.1549 and
// sqrt(0.016) = 0.1265. Orders 0, 2 and 7 step (c tol R^3)^(1/4), with c 960 on edges and 182 on
// surfaces, capped at R pi/4: the surface value is 1.456^0.25 = 1.098.
TEST(CurvatureRule, StepsAtRadius) {
  // The relative step at R 1 once the tolerance has been raised to its floor of 1e-12.
  const double floor_step = std::sqrt(8e-12);
  const StepCase cases[] = {
      {"relative 0.01 at R 1", relative(0.01), 1.0, 0.282842712474619, 0.282842712474619},
      {"relative 0.01 scales with R", relative(0.01), 3.0, 3 * 0.282842712474619, 3 * 0.282842712474619},
      {"relative rules ignore the order", {CurvatureRule::RELATIVE, 2, 0.01}, 1.0, 0.282842712474619,
       0.282842712474619},
      {"absolute 0.001 order 1 at R 2", absolute(0.001, 1), 2.0, 0.15491933384829668, 0.12649110640673517},
      // The edge's fourth-root step (7.68^0.25 = 1.66) is capped at a quarter turn, R pi/4.
      {"absolute 0.001 order 2 at R 2", absolute(0.001, 2), 2.0, 1.5707963267948966, 1.0984754208992882},
      {"order 0 is a fourth-root order", absolute(0.001, 0), 2.0, 1.5707963267948966, 1.0984754208992882},
      {"order 7 is a fourth-root order", absolute(0.001, 7), 2.0, 1.5707963267948966, 1.0984754208992882},
      // Tight bends: (c * tol * R^3)^(1/4) exceeds R pi/4 on both columns.
      {"fourth root capped at small R", absolute(0.001, 2), 1e-6, 0.7853981633974483e-6, 0.7853981633974483e-6},
      {"relative tol 0 floored at 1e-12", relative(0.0), 1.0, floor_step, floor_step},
      {"relative tol 1e-15 floored", relative(1e-15), 2.0, 2 * floor_step, 2 * floor_step},
      {"relative tol NaN floored", relative(NaN), 1.0, floor_step, floor_step},
      {"relative tol just above the floor", relative(2e-12), 1.0, std::sqrt(16e-12), std::sqrt(16e-12)},
      {"absolute tol is not floored", absolute(0.0, 1), 2.0, 0.0, 0.0},
      {"plane: relative rule, no limit", relative(0.01), kInfinity, kInfinity, kInfinity},
      {"plane: fourth-root rule, no limit", absolute(0.001, 2), kInfinity, kInfinity, kInfinity},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(c.rule.step(c.radius), c.edge);
    EXPECT_DOUBLE_EQ(c.rule.surface_step(c.radius), c.surface);
  }
}

TEST(CurvatureRule, KeyIsTheSurfaceStepAtUnitRadius) {
  const CurvatureRule rules[] = {relative(0.01), relative(0.0), absolute(0.001, 1), absolute(0.001, 2),
                                 absolute(0.5, 2), absolute(2.0, 1)};
  // Compared exactly, not within rounding, so that ordering rules by key is the same as ordering
  // them by their surface step at R 1.
  for (const CurvatureRule& r : rules) EXPECT_EQ(r.key(), r.surface_step(1.0));
  EXPECT_DOUBLE_EQ(absolute(0.001, 1).key(), std::sqrt(0.008));
  EXPECT_DOUBLE_EQ(absolute(0.001, 2).key(), std::pow(0.182, 0.25));
  // A large absolute tolerance reaches the quarter-turn cap.
  EXPECT_DOUBLE_EQ(absolute(1.0, 2).key(), 0.7853981633974483);
}

// Keys let relative and absolute rules be ranked together. Relative 0.01 has key 0.2828 and
// absolute 0.001 of order 1 has sqrt(0.008) = 0.0894, so the absolute one is stricter. Absolute
// 0.01 of order 2 would give 1.82^0.25 = 1.16 and is capped at 0.785, still above the 0.0894 of
// relative 0.001.
TEST(CurvatureRule, SmallerKeyIsStricter) {
  struct Pair {
    const char* what;
    CurvatureRule stricter, looser;
  };
  const Pair pairs[] = {
      {"smaller relative tolerance", relative(0.001), relative(0.01)},
      {"smaller absolute tolerance, order 1", absolute(1e-4, 1), absolute(1e-3, 1)},
      {"smaller absolute tolerance, order 2", absolute(1e-4, 2), absolute(1e-3, 2)},
      {"absolute 0.001 below relative 0.01", absolute(0.001, 1), relative(0.01)},
      {"relative 0.001 below absolute 0.01 of order 2", relative(0.001), absolute(0.01, 2)},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.what);
    EXPECT_LT(p.stricter.key(), p.looser.key());
  }
}

}  // namespace
