// The adaptive predicates on doubles against the exact sign computed with GMP rationals,
// on random, near-degenerate and exactly degenerate inputs and at extreme magnitudes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/tests/exact_oracle.hpp"

using namespace tessark;
using tessark::testing::q;
using tessark::testing::sign_of;
using P = std::array<double, 3>;

namespace {

Sign sgn(double v) { return tessark::sign_of(v); }

mpq_class det2(const mpq_class& a, const mpq_class& b, const mpq_class& c, const mpq_class& d) {
  return a * d - b * c;
}
mpq_class det3(const mpq_class* m) {
  return m[0] * det2(m[4], m[5], m[7], m[8]) - m[1] * det2(m[3], m[5], m[6], m[8]) +
         m[2] * det2(m[3], m[4], m[6], m[7]);
}

Sign ref_orient2d(const P& a, const P& b, const P& c) {
  return sign_of((q(a[0]) - q(c[0])) * (q(b[1]) - q(c[1])) - (q(a[1]) - q(c[1])) * (q(b[0]) - q(c[0])));
}
Sign ref_orient3d(const P& a, const P& b, const P& c, const P& d) {
  mpq_class m[9];
  const P* rows[3] = {&a, &b, &c};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) m[3 * r + k] = q((*rows[r])[k]) - q(d[k]);
  return sign_of(det3(m));
}
Sign ref_incircle(const P& a, const P& b, const P& c, const P& d) {
  mpq_class m[9];
  const P* rows[3] = {&a, &b, &c};
  for (int r = 0; r < 3; ++r) {
    m[3 * r] = q((*rows[r])[0]) - q(d[0]);
    m[3 * r + 1] = q((*rows[r])[1]) - q(d[1]);
    m[3 * r + 2] = m[3 * r] * m[3 * r] + m[3 * r + 1] * m[3 * r + 1];
  }
  return sign_of(det3(m));
}
Sign ref_insphere(const P& a, const P& b, const P& c, const P& d, const P& e) {
  // Expansion of the lifted 4x4 determinant along its last column.
  mpq_class x[4][4];
  const P* rows[4] = {&a, &b, &c, &d};
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 3; ++k) x[r][k] = q((*rows[r])[k]) - q(e[k]);
    x[r][3] = x[r][0] * x[r][0] + x[r][1] * x[r][1] + x[r][2] * x[r][2];
  }
  mpq_class det = 0;
  for (int r = 0; r < 4; ++r) {
    mpq_class m[9];
    int k = 0;
    for (int rr = 0; rr < 4; ++rr) {
      if (rr == r) continue;
      for (int c = 0; c < 3; ++c) m[k * 3 + c] = x[rr][c];
      ++k;
    }
    mpq_class term = x[r][3] * det3(m);
    det += ((r + 3) % 2 == 0) ? term : mpq_class(-term);
  }
  return sign_of(det);
}

struct Gen {
  std::mt19937_64 rng{2024};
  double uni(double lo = -1, double hi = 1) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
  P point() { return {uni(), uni(), uni()}; }
  // A few units in the last place away from x.
  double wiggle(double x) {
    int steps = static_cast<int>(rng() % 7) - 3;
    for (; steps > 0; --steps) x = std::nextafter(x, 2.0);
    for (; steps < 0; ++steps) x = std::nextafter(x, -2.0);
    return x;
  }
};

P scaled(const P& p, double s) { return {p[0] * s, p[1] * s, p[2] * s}; }

// Runs every configuration at its own scale and at power-of-two scales that push the
// coordinates into the tiny and huge ranges (scaling by 2^k keeps degeneracy exact).
template <class F>
void at_scales(F&& f) {
  for (double s : {1.0, 0x1p-700, 0x1p-1000, 0x1p600, 0x1p900}) f(s);
}

}  // namespace

TEST(AdaptivePredicates, ClassicalSigns) {
  P o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
  EXPECT_GT(adaptive::orient2d(o.data(), x.data(), y.data()), 0);
  EXPECT_LT(adaptive::orient2d(o.data(), y.data(), x.data()), 0);
  P zm{0, 0, -1};
  EXPECT_GT(adaptive::orient3d(o.data(), x.data(), y.data(), zm.data()), 0);
  EXPECT_LT(adaptive::orient3d(o.data(), x.data(), y.data(), z.data()), 0);
  P mid{0.5, 0.5, 0}, far{2, 2, 0}, on{1, 1, 0};
  EXPECT_GT(adaptive::incircle(o.data(), x.data(), y.data(), mid.data()), 0);
  EXPECT_EQ(adaptive::incircle(o.data(), x.data(), y.data(), on.data()), 0);
  EXPECT_LT(adaptive::incircle(o.data(), x.data(), y.data(), far.data()), 0);
  // (o, x, y, zm) is positive: its centroid is inside the sphere, a far point outside.
  P centroid{0.25, 0.25, -0.25}, away{5, 5, 5};
  EXPECT_GT(adaptive::insphere(o.data(), x.data(), y.data(), zm.data(), centroid.data()), 0);
  EXPECT_LT(adaptive::insphere(o.data(), x.data(), y.data(), zm.data(), away.data()), 0);
  P nan{std::nan(""), 0, 0};
  EXPECT_TRUE(std::isnan(adaptive::orient2d(o.data(), x.data(), nan.data())));
  EXPECT_TRUE(std::isnan(adaptive::orient3d(o.data(), x.data(), y.data(), nan.data())));
  EXPECT_TRUE(std::isnan(adaptive::incircle(o.data(), x.data(), y.data(), nan.data())));
  EXPECT_TRUE(std::isnan(adaptive::insphere(o.data(), x.data(), y.data(), zm.data(), nan.data())));
}

// The classical failure case of naive orientation: a 256 x 256 grid of points a few ulps
// apart near (0.5, 0.5) against the line through (12, 12) and (24, 24).
TEST(AdaptivePredicates, Orient2dGrid) {
  P b{12, 12, 0}, c{24, 24, 0};
  int zeros = 0, pos = 0, neg = 0;
  for (int i = 0; i < 256; ++i) {
    for (int j = 0; j < 256; ++j) {
      P a{0.5 + i * 0x1p-53, 0.5 + j * 0x1p-53, 0};
      Sign want = ref_orient2d(a, b, c);
      ASSERT_EQ(sgn(adaptive::orient2d(a.data(), b.data(), c.data())), want) << i << " " << j;
      ASSERT_EQ(sgn(adaptive::orient2d(b.data(), c.data(), a.data())), want) << i << " " << j;
      zeros += want == Sign::Zero;
      pos += want == Sign::Positive;
      neg += want == Sign::Negative;
    }
  }
  EXPECT_GT(zeros, 0);
  EXPECT_GT(pos, 0);
  EXPECT_GT(neg, 0);
}

TEST(AdaptivePredicates, Orient2dRandomAndCollinear) {
  Gen g;
  at_scales([&](double s) {
    for (int i = 0; i < 4000; ++i) {
      P a = scaled(g.point(), s), b = scaled(g.point(), s), c;
      switch (i % 4) {
        case 0:
          c = scaled(g.point(), s);
          break;
        case 1: {  // near the line a-b
          double t = g.uni(-2, 3);
          c = {g.wiggle(a[0] + t * (b[0] - a[0])), g.wiggle(a[1] + t * (b[1] - a[1])), 0};
          break;
        }
        case 2:  // exactly on the diagonal x = y, with inexact differences
          a[1] = a[0], b[1] = b[0], c = {g.uni() * s, 0, 0}, c[1] = c[0];
          break;
        default:  // repeated points
          c = a;
          break;
      }
      ASSERT_EQ(sgn(adaptive::orient2d(a.data(), b.data(), c.data())), ref_orient2d(a, b, c)) << i << " " << s;
    }
  });
}

TEST(AdaptivePredicates, Orient3dRandomAndCoplanar) {
  Gen g;
  at_scales([&](double s) {
    for (int i = 0; i < 3000; ++i) {
      P a = scaled(g.point(), s), b = scaled(g.point(), s), c = scaled(g.point(), s), d;
      switch (i % 5) {
        case 0:
          d = scaled(g.point(), s);
          break;
        case 4: {  // integer points in and next to the plane 3x + 5y + 7z = 3o far from the
                   // origin: a small lattice, and a wide one whose products need more
                   // than 53 bits
          const double o = std::floor(g.uni(-1e6, 1e6)), w = i % 10 == 4 ? 131072 : 40;
          P* q[4] = {&a, &b, &c, &d};
          for (P* v : q) {
            const double u = std::floor(g.uni(-w, w)), t = std::floor(g.uni(-w, w));
            *v = {o + 5 * u + 7 * t, -3 * u, -3 * t};
          }
          if (g.rng() % 2) d[g.rng() % 3] += 1;
          for (P* v : q) *v = scaled(*v, s);
          break;
        }
        case 1: {  // near the plane of a, b, c
          double u = g.uni(-1, 2), v = g.uni(-1, 2);
          for (int k = 0; k < 3; ++k) d[k] = g.wiggle(a[k] + u * (b[k] - a[k]) + v * (c[k] - a[k]));
          break;
        }
        case 2:  // exactly in the tilted plane z = x
          a[2] = a[0], b[2] = b[0], c[2] = c[0];
          d = scaled(g.point(), s);
          d[2] = d[0];
          break;
        default:  // nearly collinear corners
          c = {g.wiggle(2 * b[0] - a[0]), g.wiggle(2 * b[1] - a[1]), g.wiggle(2 * b[2] - a[2])};
          d = scaled(g.point(), s);
          break;
      }
      ASSERT_EQ(sgn(adaptive::orient3d(a.data(), b.data(), c.data(), d.data())), ref_orient3d(a, b, c, d))
          << i << " " << s;
    }
  });
}

TEST(AdaptivePredicates, IncircleRandomAndCocircular) {
  Gen g;
  at_scales([&](double s) {
    for (int i = 0; i < 3000; ++i) {
      P a, b, c, d;
      double cx = g.uni(), cy = g.uni(), r = g.uni(0.1, 2);
      auto on_circle = [&](bool jitter) {
        double t = g.uni(0, 6.283185307179586);
        P p{cx + r * std::cos(t), cy + r * std::sin(t), 0};
        if (jitter) p = {g.wiggle(p[0]), g.wiggle(p[1]), 0};
        return scaled(p, s);
      };
      switch (i % 3) {
        case 0:
          a = scaled(g.point(), s), b = scaled(g.point(), s), c = scaled(g.point(), s), d = scaled(g.point(), s);
          break;
        case 1:
          a = on_circle(false), b = on_circle(false), c = on_circle(false), d = on_circle(true);
          break;
        default: {  // the corners of an axis-parallel rectangle: exactly cocircular
          double x0 = g.uni() * s, x1 = g.uni() * s, y0 = g.uni() * s, y1 = g.uni() * s;
          a = {x0, y0, 0}, b = {x1, y0, 0}, c = {x1, y1, 0}, d = {x0, y1, 0};
          break;
        }
      }
      ASSERT_EQ(sgn(adaptive::incircle(a.data(), b.data(), c.data(), d.data())), ref_incircle(a, b, c, d))
          << i << " " << s;
    }
  });
}

TEST(AdaptivePredicates, InsphereRandomAndCospherical) {
  Gen g;
  at_scales([&](double s) {
    for (int i = 0; i < 1500; ++i) {
      P p[5];
      double cx = g.uni(), cy = g.uni(), cz = g.uni(), r = g.uni(0.1, 2);
      auto on_sphere = [&](bool jitter) {
        double t = g.uni(0, 6.283185307179586), u = g.uni(-1, 1), w = std::sqrt(1 - u * u);
        P v{cx + r * w * std::cos(t), cy + r * w * std::sin(t), cz + r * u};
        if (jitter) v = {g.wiggle(v[0]), g.wiggle(v[1]), g.wiggle(v[2])};
        return scaled(v, s);
      };
      switch (i % 4) {
        case 0:
          for (P& v : p) v = scaled(g.point(), s);
          break;
        case 1:
          for (int k = 0; k < 4; ++k) p[k] = on_sphere(false);
          p[4] = on_sphere(true);
          break;
        case 2: {  // integer points on x^2 + y^2 + z^2 = 125 around an integer centre, the
                   // last sometimes one step off: exact in doubles
          static const std::vector<P> ring = [] {
            std::vector<P> v;
            for (int x = -11; x <= 11; ++x)
              for (int y = -11; y <= 11; ++y)
                for (int z = -11; z <= 11; ++z)
                  if (x * x + y * y + z * z == 125) v.push_back({double(x), double(y), double(z)});
            return v;
          }();
          const double ox = std::floor(g.uni(-1e3, 1e3)), oy = std::floor(g.uni(-1e3, 1e3));
          for (P& v : p) {
            v = ring[g.rng() % ring.size()];
            v = {v[0] + ox, v[1] + oy, v[2]};
          }
          if (i % 8 == 6) {  // five corners of a wide integer box: terms beyond 53 bits
            const double w = 8192;
            const double x[2] = {ox + std::floor(g.uni(-w, w)), ox + std::floor(g.uni(-w, w))};
            const double y[2] = {std::floor(g.uni(-w, w)), std::floor(g.uni(-w, w))};
            const double z[2] = {oy + std::floor(g.uni(-w, w)), oy + std::floor(g.uni(-w, w))};
            for (P& v : p) {
              const int bits = static_cast<int>(g.rng() % 8);
              v = {x[bits & 1], y[(bits >> 1) & 1], z[(bits >> 2) & 1]};
            }
          }
          if (g.rng() % 2) p[4][g.rng() % 3] += 1;
          for (P& v : p) v = scaled(v, s);
          break;
        }
        default: {  // five corners of an axis-parallel box: exactly cospherical
          double x[2] = {g.uni() * s, g.uni() * s}, y[2] = {g.uni() * s, g.uni() * s}, z[2] = {g.uni() * s, g.uni() * s};
          for (int k = 0; k < 5; ++k) {
            int bits = static_cast<int>(g.rng() % 8);
            p[k] = {x[bits & 1], y[(bits >> 1) & 1], z[(bits >> 2) & 1]};
          }
          break;
        }
      }
      ASSERT_EQ(sgn(adaptive::insphere(p[0].data(), p[1].data(), p[2].data(), p[3].data(), p[4].data())),
                ref_insphere(p[0], p[1], p[2], p[3], p[4]))
          << i << " " << s;
    }
  });
}
