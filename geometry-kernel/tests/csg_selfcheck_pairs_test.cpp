// The self-check's candidate pairs against brute force: on meshes made to exercise each
// way the candidates are found (fans in one plane and across planes, thin parallel
// triangles, soups that cross everywhere, folds and duplicates), improper_pairs gives
// exactly the pairs that testing every pair of triangles gives.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "geometry-kernel/csg/near_pairs.hpp"
#include "geometry-kernel/csg/selfcheck.hpp"
#include "geometry-kernel/csg/tri.hpp"

using namespace tessark;
using selfcheck::IndexPair;
using selfcheck::TriangleIndices;

namespace {

struct ScpMesh {
  std::vector<Vec3> points;
  std::vector<TriangleIndices> tris;
  std::uint32_t add(const Vec3& p) {
    points.push_back(p);
    return static_cast<std::uint32_t>(points.size() - 1);
  }
};

// Every pair tested, every triangle checked for area.
std::vector<IndexPair> scp_brute(const ScpMesh& m) {
  std::vector<IndexPair> out;
  for (std::uint32_t i = 0; i < m.tris.size(); ++i) {
    const Tri t{{m.points[m.tris[i][0]], m.points[m.tris[i][1]], m.points[m.tris[i][2]]}};
    if (t.is_degenerate()) out.emplace_back(i, i);
    for (std::uint32_t j = i + 1; j < m.tris.size(); ++j)
      if (selfcheck::meets_improperly(m.points, m.tris, i, j)) out.emplace_back(i, j);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<IndexPair> scp_checked(const ScpMesh& m) {
  auto r = selfcheck::improper_pairs(m.points, m.tris);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<IndexPair>{};
}

// A fan of n triangles around an apex in the plane z = 0 (wrapping through the +x
// direction), two walls standing on it, and planted faults: a wedge overlapping two of
// the fan's, a triangle folded onto its neighbour, one repeated.
ScpMesh scp_fan(int n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(0.9, 1.1);
  ScpMesh m;
  const std::uint32_t apex = m.add({0.25, -0.5, 0.0});
  std::vector<std::uint32_t> rim;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * M_PI * (k + 0.5) / n - 0.3, r = jitter(rng);
    rim.push_back(m.add({0.25 + r * std::cos(a), -0.5 + r * std::sin(a), 0.0}));
  }
  for (int k = 0; k < n; ++k) m.tris.push_back({apex, rim[k], rim[(k + 1) % n]});
  const std::uint32_t up = m.add({0.25, -0.5, 1.0}), out = m.add({2.0, -0.5, 0.5});
  m.tris.push_back({apex, up, rim[0]});
  m.tris.push_back({apex, out, up});
  m.tris.push_back({apex, rim[3], rim[6]});                   // overlaps the wedges between
  m.tris.push_back({rim[10], apex, m.add({0.3, -0.45, 0})});  // folds onto a neighbour
  const TriangleIndices again = m.tris[5];
  m.tris.push_back(again);
  m.tris.push_back({apex, rim[n - 1], rim[1]});  // across the zero direction
  return m;
}

// Thin rungs across a curved strip, as the cap of a trace drawn with many points: rung
// k joins outer point k to inner points k and k + 1. Planted: one rung crossing three
// others without a shared index, one outer point repeated at another index.
ScpMesh scp_rungs(int n) {
  ScpMesh m;
  std::vector<std::uint32_t> outer, inner;
  for (int k = 0; k <= n; ++k) {
    const double a = 1.5 * M_PI * k / n;
    outer.push_back(m.add({5.0 * std::cos(a), 5.0 * std::sin(a), 0.0}));
    inner.push_back(m.add({4.0 * std::cos(a), 4.0 * std::sin(a), 0.0}));
  }
  for (int k = 0; k < n; ++k) {
    m.tris.push_back({outer[k], inner[k], inner[k + 1]});
    m.tris.push_back({outer[k], inner[k + 1], outer[k + 1]});
  }
  const Vec3 a = m.points[outer[n / 2 - 2]], b = m.points[inner[n / 2 + 2]];
  m.tris.push_back({m.add(a), m.add(b), m.add({(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, 1e-3})});
  m.tris.push_back({m.add(m.points[outer[n / 3]]), m.add({9, 9, 9}), m.add({9, 8, 9})});
  return m;
}

// Random triangles in a unit cube, some small and some long and thin.
ScpMesh scp_soup(int n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  ScpMesh m;
  for (int k = 0; k < n; ++k) {
    const Vec3 c{u(rng), u(rng), u(rng)};
    const double s = k % 3 == 0 ? 0.6 : 0.08;
    const std::uint32_t a = m.add(c);
    const std::uint32_t b = m.add({c[0] + s * (u(rng) - 0.5), c[1] + s * (u(rng) - 0.5), c[2] + s * (u(rng) - 0.5)});
    const std::uint32_t d = m.add({c[0] + 0.02 * u(rng), c[1] + 0.02 * u(rng), c[2]});
    m.tris.push_back({a, b, d});
  }
  // Some share corners with earlier ones.
  for (int k = 0; k + 2 < n; k += 7) m.tris.push_back({m.tris[k][0], m.tris[k + 1][1], m.tris[k + 2][2]});
  return m;
}

// A grid of squares on z = 0 cut into triangles, one vertex pulled over its neighbours
// (folds) and one triangle given twice.
ScpMesh scp_grid(int n) {
  ScpMesh m;
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) m.add({static_cast<double>(i), static_cast<double>(j), 0.0});
  const auto at = [&](int i, int j) { return static_cast<std::uint32_t>(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      m.tris.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      m.tris.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  m.points[at(n / 2, n / 2)] = {n / 2 + 1.5, n / 2 + 0.25, 0.0};
  const TriangleIndices again = m.tris[3];
  m.tris.push_back(again);
  return m;
}

}  // namespace

TEST(CsgSelfCheckPairs, EqualToBruteForce) {
  struct Case {
    const char* name;
    ScpMesh mesh;
  };
  const Case cases[] = {
      {"small fan", scp_fan(12, 1)},
      {"large fan", scp_fan(90, 2)},
      {"rungs", scp_rungs(120)},
      {"soup", scp_soup(160, 3)},
      {"grid", scp_grid(9)},
  };
  for (const Case& c : cases) {
    const std::vector<IndexPair> want = scp_brute(c.mesh);
    EXPECT_EQ(scp_checked(c.mesh), want) << c.name;
    EXPECT_FALSE(want.empty()) << c.name << ": the planted faults meet";
  }
}

// The candidates of a clean fan and of clean rungs grow with the triangles, not with
// their square: a fan's triangles pair with their neighbours only, and the rungs with
// the few nearby.
TEST(CsgSelfCheckPairs, CandidatesOfThinTrianglesStayFew) {
  for (int n : {200, 800}) {
    ScpMesh fan = scp_fan(n, 4);
    fan.tris.resize(static_cast<std::size_t>(n));
    EXPECT_LE(selfcheck::near_pairs(fan.points, fan.tris).size(), 2u * n) << n;
    ScpMesh rungs = scp_rungs(n);
    rungs.tris.resize(2 * static_cast<std::size_t>(n));
    EXPECT_LE(selfcheck::near_pairs(rungs.points, rungs.tris).size(), 8u * n) << n;
    EXPECT_TRUE(scp_checked(rungs).empty());
  }
}
