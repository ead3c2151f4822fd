// The finish stage refuses candidates from the cosine of their smallest dihedral angle
// without the arc cosine; the answer must be that of the exact quality, also for bounds
// a rounding step away from a tetrahedron's own quality (a wrong answer there changes
// which moves and flips are accepted).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "geometry-kernel/tet/finish/quality_bound.hpp"
#include "geometry-kernel/tet/quality.hpp"

namespace tessark {
namespace {

using quality::Point3;

TEST(FinishQualityBound, AgreesWithTheExactQualityNearAndAwayFromTheBound) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double inf = std::numeric_limits<double>::infinity();
  int checked = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    // Regular-ish, flattened (slivers, needles) and exactly flat tetrahedra.
    const double flat = trial % 4 == 0 ? 0.0 : std::pow(10.0, -double(trial % 9));
    Point3 p[4] = {{0, 0, 0}, {1, 0, 0}, {0.5, 0.9, 0}, {0.5, 0.3, flat}};
    for (auto& q : p)
      for (double& x : q) x += 0.05 * unit(rng);
    if (trial % 4 == 0) p[3][2] = p[0][2] = p[1][2] = p[2][2] = 0.25;
    const double cosine = quality::tet_min_dihedral_cos(p[0], p[1], p[2], p[3]);
    const double q = quality::tet_min_dihedral_deg(p[0], p[1], p[2], p[3]);
    ASSERT_EQ(quality::dihedral_deg(cosine), q);
    for (double bound : {q, std::nextafter(q, inf), std::nextafter(q, -inf), q + 1e-12, q - 1e-12, q + 1e-7,
                         q - 1e-7, q + 0.001, q - 0.001, q * 2.0, 0.5 * q, 25.0, 0.0, -1.0, 180.0, 1e-300}) {
      ASSERT_EQ(improve::QualityBound(bound).at_most(cosine), q <= bound) << "quality " << q << " bound " << bound;
      ++checked;
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(improve::QualityBound(nan).at_most(0.5));
  EXPECT_FALSE(improve::QualityBound(inf).at_most(nan));
  EXPECT_TRUE(improve::QualityBound(inf).at_most(-1.0));
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace tessark
