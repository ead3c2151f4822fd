#pragma once
// Whole-tetrahedralisation checks of a RegionTets for the Delaunay tests: exact
// positivity, symmetric adjacency, an exact (GMP) volume sum and the Delaunay property
// under the mesher's own in-sphere decision.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <vector>

#include "geometry-kernel/tests/exact_oracle.hpp"
#include "geometry-kernel/tet/predicates.hpp"
#include "geometry-kernel/tet/volume/delaunay.hpp"

namespace tessark::testing {

using SortedTet = std::array<std::uint32_t, 4>;

// n uniform random points in the cube [lo, hi]^3.
inline std::vector<Vec3> random_points(std::size_t n, std::uint64_t seed, double lo = -1, double hi = 1) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<Vec3> p(n);
  for (Vec3& x : p) x = {u(rng), u(rng), u(rng)};
  return p;
}

inline SortedTet sorted_tet(TetCorners c) {
  std::sort(c.begin(), c.end());
  return c;
}

// Six times the volume of a positive tetrahedron, exactly.
inline mpq_class six_volume(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  std::array<std::array<mpq_class, 3>, 3> m;
  for (int k = 0; k < 3; ++k) m[0][k] = q(a[k]) - q(d[k]), m[1][k] = q(b[k]) - q(d[k]), m[2][k] = q(c[k]) - q(d[k]);
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The live tetrahedra (enclosing ones included) as sorted corner sets.
inline std::set<SortedTet> all_live(const RegionTets& rt) {
  std::set<SortedTet> out;
  for (std::uint32_t s = 0; s < rt.tets.slot_count(); ++s)
    if (rt.tets.live[s]) out.insert(sorted_tet(rt.tets.corners[s]));
  return out;
}

// Positive, symmetrically linked live tetrahedra that tile the enclosing tetrahedron
// (their exact volumes add up to its volume), and every interior face locally Delaunay:
// the far corner of the neighbour counts as outside. `brute` also tests every used
// vertex against every tetrahedron.
inline void expect_consistent(const RegionTets& rt, bool brute = false) {
  const auto& st = rt.tets;
  const auto& P = rt.points;
  mpq_class total = 0;
  std::set<std::uint32_t> used;
  std::size_t live = 0;
  for (std::uint32_t t = 0; t < st.slot_count(); ++t) {
    if (!st.live[t]) continue;
    ++live;
    const TetCorners& c = st.corners[t];
    used.insert(c.begin(), c.end());
    ASSERT_GT(predicates::orient3d_sign(P[c[0]], P[c[1]], P[c[2]], P[c[3]]), 0) << "slot " << t;
    total += six_volume(P[c[0]], P[c[1]], P[c[2]], P[c[3]]);
    for (unsigned f = 0; f < 4; ++f) {
      const FaceHandle h = st.neighbours[t][f];
      if (h == NONE) continue;
      ASSERT_TRUE(st.live[h / 4]);
      ASSERT_EQ(st.neighbours[h / 4][h % 4], t * 4 + f);
      const TetCorners& u = st.corners[h / 4];
      const std::uint32_t far = u[h % 4];
      ASSERT_EQ(std::count(c.begin(), c.end(), far), 0);
      EXPECT_FALSE(predicates::insphere(P[c[0]], P[c[1]], P[c[2]], P[c[3]], P[far]))
          << "slot " << t << " face " << f;
    }
  }
  EXPECT_EQ(total, six_volume(P[0], P[1], P[3], P[2])) << "the live tetrahedra tile the enclosing one";
  EXPECT_TRUE(st.live[rt.last]);
  EXPECT_EQ(st.free_slots.size() + live, st.slot_count());
  if (!brute) return;
  for (std::uint32_t t = 0; t < st.slot_count(); ++t) {
    if (!st.live[t]) continue;
    const TetCorners& c = st.corners[t];
    for (std::uint32_t v : used)
      if (std::count(c.begin(), c.end(), v) == 0) {
        EXPECT_FALSE(predicates::insphere(P[c[0]], P[c[1]], P[c[2]], P[c[3]], P[v])) << "slot " << t << " vertex " << v;
      }
  }
}

}  // namespace tessark::testing
