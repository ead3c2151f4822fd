// The volume mesher's orientation and in-sphere decisions. The tie-break is checked
// against its meaning: the sign of the in-sphere determinant with every point's lifted
// coordinate raised by an infinitesimal, larger for points earlier in the descending
// order, evaluated exactly in GMP rationals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <compare>
#include <random>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/tests/exact_oracle.hpp"
#include "geometry-kernel/tet/predicates.hpp"

using namespace tessark;
using tessark::testing::q;

namespace {

// Counts orientation calls that reach the adaptive predicate inside a scope.
struct CountScope {
  CountScope() {
    predicates::call_count::reset();
    predicates::call_count::enable(true);
  }
  ~CountScope() { predicates::call_count::enable(false); }
  std::uint64_t calls() const { return predicates::call_count::orient3d(); }
};

mpq_class det(std::vector<std::vector<mpq_class>> m) {
  const std::size_t n = m.size();
  mpq_class d = 1;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t r = c;
    while (r < n && m[r][c] == 0) ++r;
    if (r == n) return 0;
    if (r != c) {
      std::swap(m[r], m[c]);
      d = -d;
    }
    d *= m[c][c];
    for (std::size_t k = c + 1; k < n; ++k) {
      const mpq_class f = m[k][c] / m[c][c];
      for (std::size_t j = c; j < n; ++j) m[k][j] -= f * m[c][j];
    }
  }
  return d;
}

// det of the rows (x, y, z, x^2 + y^2 + z^2 + lift_i, 1).
mpq_class lifted_det(const std::array<Vec3, 5>& pts, const std::array<mpq_class, 5>& lift) {
  std::vector<std::vector<mpq_class>> m;
  for (int i = 0; i < 5; ++i) {
    const mpq_class x = q(pts[i][0]), y = q(pts[i][1]), z = q(pts[i][2]);
    m.push_back({x, y, z, x * x + y * y + z * z + lift[i], 1});
  }
  return det(m);
}

// The perturbed in-sphere answer: roles in descending lexicographic (total) order, the
// r-th lifted by eps^(r+1); inside when the sign matches that of the tetrahedron's
// centroid.
bool perturbed_insphere(const Vec3& c0, const Vec3& c1, const Vec3& c2, const Vec3& c3, const Vec3& p) {
  std::array<Vec3, 5> pts{c0, c1, c2, c3, p};
  std::array<int, 5> roles{0, 1, 2, 3, 4};
  std::stable_sort(roles.begin(), roles.end(), [&](int a, int b) {
    for (int k = 0; k < 3; ++k)
      if (auto o = std::strong_order(pts[a][k], pts[b][k]); o != 0) return o > 0;
    return false;
  });
  const mpq_class eps(1, mpz_class(1) << 200);
  std::array<mpq_class, 5> lift;
  mpq_class e = eps;
  for (int r = 0; r < 5; ++r, e *= eps) lift[roles[r]] = e;
  std::array<Vec3, 5> inside = pts;
  for (int k = 0; k < 3; ++k) inside[4][k] = (c0[k] + c1[k] + c2[k] + c3[k]) / 4;
  const int s_in = sgn(lifted_det(inside, {0, 0, 0, 0, 0}));
  EXPECT_NE(s_in, 0);
  return sgn(lifted_det(pts, lift)) == s_in;
}

// The corners ordered positive (two swapped when needed); false when flat.
bool make_positive(std::array<Vec3, 4>& c) {
  const std::int8_t s = predicates::orient3d_sign(c[0], c[1], c[2], c[3]);
  if (s < 0) std::swap(c[0], c[1]);
  return s != 0;
}

std::vector<Vec3> cube_corners() {
  std::vector<Vec3> v;
  for (int i = 0; i < 8; ++i) v.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
  return v;
}

// The 30 integer points on x^2 + y^2 + z^2 = 9.
std::vector<Vec3> sphere_points() {
  std::vector<Vec3> v;
  for (int x = -3; x <= 3; ++x)
    for (int y = -3; y <= 3; ++y)
      for (int z = -3; z <= 3; ++z)
        if (x * x + y * y + z * z == 9) v.push_back({double(x), double(y), double(z)});
  return v;
}

}  // namespace

TEST(TetPredicates, AxisFastPath) {
  struct Case {
    const char* what;
    std::array<Vec3, 4> p;
    int sign;
    int calls;
  };
  const Case cases[] = {
      {"equal z", {{{0, 0, 2}, {1, 0, 2}, {0, 1, 2}, {5, 7, 2}}}, 0, 0},
      {"equal x, -0.0 and +0.0", {{{0.0, 0, 0}, {-0.0, 1, 0}, {0.0, 0, 1}, {-0.0, 3, 4}}}, 0, 0},
      {"tilted plane", {{{0, 0, 0}, {1, 1, 0}, {0, 1, 1}, {1, 2, 1}}}, 0, 1},
      {"positive", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, 1, 1},
      {"negative", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, -1, 1},
      {"NaN", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, std::nan(""), 1}}}, 0, 1},
  };
  for (const Case& c : cases) {
    CountScope count;
    EXPECT_EQ(predicates::orient3d_sign(c.p[0], c.p[1], c.p[2], c.p[3]), c.sign) << c.what;
    EXPECT_EQ(count.calls(), std::uint64_t(c.calls)) << c.what;
  }
}

TEST(TetPredicates, InsphereDecidedCases) {
  std::array<Vec3, 4> t{{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2}}};
  ASSERT_TRUE(make_positive(t));
  struct Case {
    Vec3 p;
    bool inside;
  };
  // Circumsphere: centre (1, 1, 1), radius sqrt(3).
  const Case cases[] = {{{1, 1, 1}, true}, {{0.5, 0.5, 0.5}, true}, {{3, 3, 3}, false}, {{-1, -1, -1}, false}};
  for (const Case& c : cases) {
    CountScope count;
    EXPECT_EQ(predicates::insphere(t[0], t[1], t[2], t[3], c.p), c.inside);
    EXPECT_EQ(count.calls(), 0u) << "no tie-break for a point off the sphere";
  }
}

TEST(TetPredicates, InsphereTiesOnCubeCorners) {
  const std::vector<Vec3> v = cube_corners();
  int ties = 0;
  for (int a = 0; a < 8; ++a)
    for (int b = a + 1; b < 8; ++b)
      for (int c = b + 1; c < 8; ++c)
        for (int d = c + 1; d < 8; ++d) {
          std::array<Vec3, 4> t{v[a], v[b], v[c], v[d]};
          if (!make_positive(t)) continue;
          for (int e = 0; e < 8; ++e) {
            const bool got = predicates::insphere(t[0], t[1], t[2], t[3], v[e]);
            EXPECT_EQ(got, perturbed_insphere(t[0], t[1], t[2], t[3], v[e])) << a << b << c << d << " p " << e;
            EXPECT_EQ(got, predicates::insphere(t[0], t[1], t[2], t[3], v[e])) << "stable";
            if (e == a || e == b || e == c || e == d) {
              EXPECT_TRUE(got) << "p at a corner is inside";
            }
            ++ties;
          }
        }
  EXPECT_EQ(ties, 58 * 8);
}

TEST(TetPredicates, InsphereTiesOnSpherePoints) {
  const std::vector<Vec3> v = sphere_points();
  ASSERT_EQ(v.size(), 30u);
  std::mt19937 rng(5);
  int checked = 0;
  while (checked < 400) {
    std::array<Vec3, 4> t{v[rng() % 30], v[rng() % 30], v[rng() % 30], v[rng() % 30]};
    if (!make_positive(t)) continue;
    const Vec3& p = v[rng() % 30];
    ASSERT_EQ(predicates::insphere(t[0], t[1], t[2], t[3], p), perturbed_insphere(t[0], t[1], t[2], t[3], p));
    ++checked;
  }
}

TEST(TetPredicates, CosphericalPointAfterAllCornersIsOutside) {
  // (3, 0, 0) is the largest of the 30 sphere points; every tetrahedron of others.
  const std::vector<Vec3> v = sphere_points();
  const Vec3 top{3, 0, 0};
  int n = 0;
  for (std::size_t a = 0; a < v.size(); a += 3)
    for (std::size_t b = a + 1; b < v.size(); b += 4)
      for (std::size_t c = b + 1; c < v.size(); c += 5)
        for (std::size_t d = c + 1; d < v.size(); d += 2) {
          std::array<Vec3, 4> t{v[a], v[b], v[c], v[d]};
          if (std::find(t.begin(), t.end(), top) != t.end() || !make_positive(t)) continue;
          EXPECT_FALSE(predicates::insphere(t[0], t[1], t[2], t[3], top));
          ++n;
        }
  EXPECT_GT(n, 50);
}

TEST(TetPredicates, SignedZeroOrdersTheTieBreak) {
  // The largest corner carries -0.0 in z; p is the same point with +0.0 or -0.0.
  std::array<Vec3, 4> t{{{0, 0, 0}, {1, 0, -0.0}, {0, 1, 0}, {0, 0, 1}}};
  ASSERT_TRUE(make_positive(t));
  const Vec3 plus{1, 0, 0.0}, minus{1, 0, -0.0};
  // Equal bits: the corner comes first and p counts as inside.
  EXPECT_TRUE(predicates::insphere(t[0], t[1], t[2], t[3], minus));
  // +0.0 sorts before -0.0: p is the largest point and counts as outside.
  EXPECT_FALSE(predicates::insphere(t[0], t[1], t[2], t[3], plus));
  EXPECT_EQ(predicates::insphere(t[0], t[1], t[2], t[3], plus), perturbed_insphere(t[0], t[1], t[2], t[3], plus));
  EXPECT_EQ(predicates::insphere(t[0], t[1], t[2], t[3], minus), perturbed_insphere(t[0], t[1], t[2], t[3], minus));
}

TEST(TetPredicates, FlatTetrahedronWithAllCofactorsZeroIsAnInternalError) {
  const Vec3 a{1, 2, 3};
  try {
    predicates::insphere(a, a, a, a, a);
    FAIL() << "no error";
  } catch (const quellon::InternalError& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: a positive tet has a nonzero cofactor");
  }
}
