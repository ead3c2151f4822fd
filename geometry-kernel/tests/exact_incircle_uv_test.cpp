// The in-circle shortcut on exact projected doubles against the interval filter it stands
// in for: where it answers, the filter must give the same sign (or leave an exact zero
// open), on random, cocircular and nearly cocircular points cut from vertical lines by
// tilted planes (implicit points whose x and y are exact, whose intervals are not points).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/incircle_uv.hpp"
#include "geometry-kernel/exact/point.hpp"
#include "geometry-kernel/exact/predicates.hpp"

using namespace tessark;

namespace {

using UV = std::array<double, 2>;

// The point (x, y) on the plane through three points that tilt with `k`, seen along z.
ExactPoint cut_point(const UV& xy, double k) {
  const Vec3 lo{xy[0], xy[1], 0.0}, hi{xy[0], xy[1], 1.0};
  return ExactPoint::line_plane(lo, hi, {0.1, 0.3, 0.7}, {1.3, 0.1, 0.7 + 0.37 * k}, {0.2, 1.7, 0.7 - 0.11 * k});
}

std::optional<Sign> shortcut(const std::array<ProjectedPoint, 4>& pp, const std::array<UV, 4>& uv) {
  std::array<ExactUvPoint, 4> q;
  for (int k = 0; k < 4; ++k) q[k] = *exact_uv_point(pp[k], uv[k]);
  return incircle_from_exact_uv(q[0], q[1], q[2], q[3]);
}

// Checks one quadruple; whether the shortcut answered.
bool check(const std::array<UV, 4>& uv, double k) {
  std::array<ProjectedPoint, 4> pp{ProjectedPoint(cut_point(uv[0], k), 2), ProjectedPoint(cut_point(uv[1], k + 1), 2),
                                   ProjectedPoint(cut_point(uv[2], k + 2), 2), ProjectedPoint(cut_point(uv[3], k + 3), 2)};
  for (const ProjectedPoint& p : pp) EXPECT_TRUE(p.has_intervals() && !p.is_explicit());
  std::optional<Sign> fast = shortcut(pp, uv);
  const Sign filter = incircle_projected_filter(pp[0], pp[1], pp[2], pp[3]);
  const double exact = adaptive::incircle(uv[0].data(), uv[1].data(), uv[2].data(), uv[3].data());
  if (!fast) return false;
  if (*fast == Sign::Zero) {
    EXPECT_EQ(exact, 0.0);
    EXPECT_EQ(filter, Sign::Undefined);
  } else {
    EXPECT_EQ(*fast, filter);
    EXPECT_EQ(*fast, sign_of(exact));
  }
  return true;
}

TEST(IncircleExactUv, AgreesWithTheFilterOnRandomPoints) {
  std::mt19937_64 rng(7);
  for (double offset : {0.0, 1e3, 1e6}) {
    std::uniform_real_distribution<double> coord(offset, offset + 10.0);
    int answered = 0, total = 400;
    for (int n = 0; n < total; ++n) {
      std::array<UV, 4> uv;
      for (UV& p : uv) p = {coord(rng), coord(rng)};
      answered += check(uv, n % 5);
    }
    // The shortcut is meant to settle ordinary inputs, not to pass everything on.
    EXPECT_GT(answered, total * 9 / 10) << "offset " << offset;
  }
}

TEST(IncircleExactUv, CocircularAndNearlyCocircular) {
  // Rectangle corners are cocircular; one corner moved by a few ulps is not.
  struct Case {
    double x0, y0, x1, y1;
  };
  const Case cases[] = {{0.25, 0.25, 0.75, 0.75}, {10.25, 3.5, 10.75, 4.0}, {1e6 + 0.25, 2.0, 1e6 + 0.75, 2.5}};
  for (const Case& c : cases) {
    const std::array<UV, 4> rect{UV{c.x0, c.y0}, UV{c.x1, c.y0}, UV{c.x1, c.y1}, UV{c.x0, c.y1}};
    for (int rot = 0; rot < 4; ++rot) {
      std::array<UV, 4> uv{rect[rot], rect[(rot + 1) % 4], rect[(rot + 2) % 4], rect[(rot + 3) % 4]};
      ASSERT_TRUE(check(uv, rot));
      for (int steps : {1, 4, 64}) {
        std::array<UV, 4> moved = uv;
        for (int s = 0; s < steps; ++s) moved[3][0] = std::nextafter(moved[3][0], 1e300);
        check(moved, rot);
      }
    }
  }
}

TEST(IncircleExactUv, CocircularButNoRectangle) {
  // An isosceles trapezoid and a square turned by 45 degrees are cocircular without
  // sharing two u and two v values; three rectangle corners and a fourth point moved
  // along the fourth corner's column share the u values only and are not cocircular.
  const std::array<UV, 4> cases[] = {
      {UV{0, 0}, UV{4, 0}, UV{3, 2}, UV{1, 2}},
      {UV{1, 0}, UV{2, 1}, UV{1, 2}, UV{0, 1}},
      {UV{0, 0}, UV{2, 0}, UV{2, 1}, UV{0, 1.5}},
  };
  for (const auto& uv : cases) {
    ASSERT_TRUE(check(uv, 1));
    std::optional<Sign> fast = [&] {
      std::array<ProjectedPoint, 4> pp{ProjectedPoint(cut_point(uv[0], 1), 2), ProjectedPoint(cut_point(uv[1], 2), 2),
                                       ProjectedPoint(cut_point(uv[2], 3), 2), ProjectedPoint(cut_point(uv[3], 4), 2)};
      return shortcut(pp, uv);
    }();
    const bool cocircular = adaptive::incircle(uv[0].data(), uv[1].data(), uv[2].data(), uv[3].data()) == 0.0;
    EXPECT_EQ(fast == Sign::Zero, cocircular);
  }
}

}  // namespace
