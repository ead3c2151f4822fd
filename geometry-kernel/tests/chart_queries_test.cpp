// The chart queries. Crossing chords: the cases of the rule, then random, graded and
// degenerate sets against an all-pairs test by the same rule (orientations exact in GMP
// rationals) and, on generic pairs, against shapely's `crosses`; sets that once hung
// the grid (one chord a million median lengths long, mostly zero-length chords,
// non-finite points). Nearest facet: cases, then a linear scan. Triangle overlap: cases,
// then shapely's intersection area.
#include <gmpxx.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/internal_error.hpp"
#include "common/tests/support/source_dir.hpp"
#include "geometry-kernel/tet/surface/chart_queries.hpp"

using namespace tessark;

namespace {

using Chords = std::vector<Edge2>;
using Indices = std::vector<std::size_t>;

// The exact sign of orient2d(a, b, c); none for a non-finite coordinate. Decided in
// doubles when the value clearly exceeds its rounding, else in rationals.
std::optional<int> exact_orient(const Point2& a, const Point2& b, const Point2& c) {
  for (const Point2* p : {&a, &b, &c})
    if (!std::isfinite((*p)[0]) || !std::isfinite((*p)[1])) return std::nullopt;
  const double l = (a[0] - c[0]) * (b[1] - c[1]), r = (a[1] - c[1]) * (b[0] - c[0]);
  const double sum = std::fabs(l) + std::fabs(r);
  if (sum > 1e-250 && sum < 1e250 && std::fabs(l - r) > 1e-12 * sum) return l > r ? 1 : -1;
  const mpq_class det = (mpq_class(a[0]) - c[0]) * (mpq_class(b[1]) - c[1]) -
                        (mpq_class(a[1]) - c[1]) * (mpq_class(b[0]) - c[0]);
  return sgn(det);
}

bool inside_by_dot(const Point2& a, const Point2& b, const Point2& c) {
  const double ex = b[0] - a[0], ey = b[1] - a[1];
  const double dot = ex * (c[0] - a[0]) + ey * (c[1] - a[1]);
  return 0.0 < dot && dot < ex * ex + ey * ey;
}

// Whether the boxes of a-b and c-d lie apart by more than 1e-9 of their extents: far
// beyond any rounding of the rule's dot products, so such chords cannot cross. (Only a
// shortcut of the oracle; NaN compares false and keeps the pair.)
bool apart(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  for (int k = 0; k < 2; ++k) {
    const double lo1 = std::min(a[k], b[k]), hi1 = std::max(a[k], b[k]);
    const double lo2 = std::min(c[k], d[k]), hi2 = std::max(c[k], d[k]);
    const double margin = 1e-9 * ((hi1 - lo1) + (hi2 - lo2));
    if (lo2 - hi1 > margin || lo1 - hi2 > margin) return true;
  }
  return false;
}

// Every pair tested by the rule: chords sharing an endpoint index never cross; they
// cross when each separates the other's endpoints strictly, or when an endpoint of one
// lies on the other's line strictly inside it.
Indices all_pairs(const std::vector<Point2>& pts, const Chords& chords) {
  std::vector<char> hit(chords.size(), 0);
  for (std::size_t i = 0; i < chords.size(); ++i)
    for (std::size_t j = i + 1; j < chords.size(); ++j) {
      const auto [a, b] = chords[i];
      const auto [c, d] = chords[j];
      if (a == c || a == d || b == c || b == d) continue;
      if (apart(pts[a], pts[b], pts[c], pts[d])) continue;
      const auto o1 = exact_orient(pts[a], pts[b], pts[c]), o2 = exact_orient(pts[a], pts[b], pts[d]);
      const auto o3 = exact_orient(pts[c], pts[d], pts[a]), o4 = exact_orient(pts[c], pts[d], pts[b]);
      if (!o1 || !o2 || !o3 || !o4) continue;
      const bool cross = (*o1 * *o2 < 0 && *o3 * *o4 < 0) || (*o1 == 0 && inside_by_dot(pts[a], pts[b], pts[c])) ||
                         (*o2 == 0 && inside_by_dot(pts[a], pts[b], pts[d])) ||
                         (*o3 == 0 && inside_by_dot(pts[c], pts[d], pts[a])) ||
                         (*o4 == 0 && inside_by_dot(pts[c], pts[d], pts[b]));
      if (cross) hit[i] = hit[j] = 1;
    }
  Indices out;
  for (std::size_t i = 0; i < hit.size(); ++i)
    if (hit[i]) out.push_back(i);
  return out;
}

struct ChordSet {
  std::string name;
  std::vector<Point2> points;
  Chords chords;
};

// n chords with their own two endpoints: midpoints from `place`, lengths from `length`,
// uniform directions.
template <class Place, class Length>
ChordSet random_chords(std::string name, std::size_t n, std::mt19937_64& rng, Place place, Length length) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  ChordSet s{std::move(name), {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    const Point2 m = place();
    const double l = length(m), a = 2 * M_PI * unit(rng);
    s.points.push_back({m[0] - 0.5 * l * std::cos(a), m[1] - 0.5 * l * std::sin(a)});
    s.points.push_back({m[0] + 0.5 * l * std::cos(a), m[1] + 0.5 * l * std::sin(a)});
    s.chords.push_back({2 * i, 2 * i + 1});
  }
  return s;
}

// A scratch directory for the shapely script, removed on destruction.
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/quellon_chart_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir = tmpl;
  }
  ~Scratch() {
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }
};

// Runs the shapely script on the chords and triangle pairs; its JSON answer.
nlohmann::json shapely_answer(const ChordSet& set, const std::vector<std::array<Triangle2, 2>>& pairs) {
  Scratch scratch;
  EXPECT_FALSE(scratch.dir.empty());
  nlohmann::json input;
  input["points"] = set.points;
  nlohmann::json chords = nlohmann::json::array();
  for (const auto& [a, b] : set.chords) chords.push_back({a, b});
  input["chords"] = chords;
  input["triangle_pairs"] = pairs;
  std::ofstream(scratch.dir + "/in.json") << input.dump();
  const std::string cmd = std::string(QUELLON_PYTHON) + " " + quellon::test_support::source_dir() +
                          "/geometry-kernel/tests/shapely_chart_queries.py " + scratch.dir + "/in.json " +
                          scratch.dir + "/out.json";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return nlohmann::json::parse(std::ifstream(scratch.dir + "/out.json"));
}

}  // namespace

TEST(CrossingChords, RuleCases) {
  struct Case {
    const char* name;
    std::vector<Point2> points;
    Chords chords;
    Indices crossing;
  };
  const std::vector<Case> cases{
      {"an X", {{0, 0}, {2, 2}, {0, 2}, {2, 0}}, {{0, 1}, {2, 3}}, {0, 1}},
      {"a shared endpoint index, overlapping collinearly", {{0, 0}, {2, 0}, {1, 0}}, {{0, 1}, {0, 2}}, {}},
      {"a shared endpoint index at an angle", {{0, 0}, {2, 0}, {1, 1}}, {{0, 1}, {2, 0}}, {}},
      {"a T: an endpoint on the other's interior", {{0, 0}, {2, 0}, {1, 0}, {1, 1}}, {{0, 1}, {2, 3}}, {0, 1}},
      {"end to end on one line, distinct indices", {{0, 0}, {1, 0}, {1, 0}, {2, 0}}, {{0, 1}, {2, 3}}, {}},
      {"corner to corner, distinct indices", {{0, 0}, {1, 0}, {1, 0}, {1, 1}}, {{0, 1}, {2, 3}}, {}},
      {"partial collinear overlap", {{0, 0}, {2, 0}, {1, 0}, {3, 0}}, {{0, 1}, {2, 3}}, {0, 1}},
      {"one inside the other on a line", {{0, 0}, {3, 0}, {1, 0}, {2, 0}}, {{0, 1}, {2, 3}}, {0, 1}},
      {"coincident chords, distinct indices", {{0, 0}, {1, 0}, {0, 0}, {1, 0}}, {{0, 1}, {2, 3}}, {}},
      {"parallel apart", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{0, 1}, {2, 3}}, {}},
      {"a zero-length chord inside another", {{0, 0}, {2, 0}, {1, 0}, {1, 0}}, {{0, 1}, {2, 3}}, {0, 1}},
      {"one chord", {{0, 0}, {1, 1}}, {{0, 1}}, {}},
      {"no chord", {}, {}, {}},
      {"one chord crossing three, listed once; the rest untouched",
       {{0, 1}, {4, 1}, {1, 0}, {1, 2}, {2, 0}, {2, 2}, {3, 0}, {3, 2}, {5, 0}, {6, 1}},
       {{8, 9}, {2, 3}, {0, 1}, {4, 5}, {6, 7}},
       {1, 2, 3, 4}},
      {"chords out of point order", {{2, 0}, {0, 2}, {0, 0}, {2, 2}}, {{3, 2}, {1, 0}}, {0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(surface::crossing_chords(c.points, c.chords), c.crossing) << c.name;
    if (c.chords.size() >= 2) {
      EXPECT_EQ(all_pairs(c.points, c.chords), c.crossing) << c.name << " (oracle)";
    }
  }
  const std::vector<Point2> two{{0, 0}, {1, 1}};
  const Chords beyond{{0, 1}, {1, 2}};
  EXPECT_THROW(surface::crossing_chords(two, beyond), quellon::InternalError);
}

TEST(CrossingChords, GenericSetsMatchAllPairsAndShapely) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto uniform = [&] { return Point2{unit(rng), unit(rng)}; };
  std::vector<ChordSet> sets;
  sets.push_back(random_chords("uniform", 3000, rng, uniform, [&](const Point2&) { return 0.01 + 0.03 * unit(rng); }));
  // Graded: dense toward x = 0, lengths over four decades following the density.
  sets.push_back(random_chords(
      "graded", 3000, rng, [&] { return Point2{std::pow(unit(rng), 3.0), unit(rng)}; },
      [&](const Point2& m) { return 0.5 * std::pow(10.0, -4.0 * (1.0 - m[0])) * (0.5 + unit(rng)); }));
  // The uniform set scaled by powers of two (every test scales exactly): tiny
  // orientations must not vanish in a product.
  for (int e : {-600, 500}) {
    ChordSet s = sets[0];
    s.name = "uniform scaled by 2^" + std::to_string(e);
    for (Point2& p : s.points) p = {std::ldexp(p[0], e), std::ldexp(p[1], e)};
    sets.push_back(std::move(s));
  }
  for (const ChordSet& s : sets) {
    const Indices ours = surface::crossing_chords(s.points, s.chords);
    EXPECT_EQ(ours, all_pairs(s.points, s.chords)) << s.name;
    EXPECT_GT(ours.size(), 50u) << s.name;
    EXPECT_LT(ours.size(), s.chords.size()) << s.name;
    if (s.name == "uniform" || s.name == "graded") {
      const nlohmann::json ref = shapely_answer(s, {});
      EXPECT_EQ(ours, ref["crossing"].get<Indices>()) << s.name << " against shapely";
    }
  }
  EXPECT_EQ(surface::crossing_chords(sets[2].points, sets[2].chords), surface::crossing_chords(sets[0].points, sets[0].chords));
}

TEST(CrossingChords, DegenerateSetsMatchAllPairs) {
  std::mt19937_64 rng(23);
  std::vector<ChordSet> sets;
  {
    // Chords between points of a small lattice (some listed twice under other
    // indices): collinear overlaps, T junctions, shared indices, repeats, zero length.
    ChordSet s{"lattice", {}, {}};
    for (int r = 0; r < 2; ++r)
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) s.points.push_back({0.5 * i, 0.25 * j});
    for (int k = 0; k < 700; ++k) s.chords.push_back({rng() % s.points.size(), rng() % s.points.size()});
    sets.push_back(std::move(s));
  }
  {
    // One chord a million median lengths long, and one 10^12: the grid once gave such
    // a chord every cell its box covers (10^12 cells and more).
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    ChordSet s = random_chords("very long chords", 3000, rng, [&] { return Point2{unit(rng), unit(rng)}; },
                               [&](const Point2&) { return 0.02 * (0.5 + unit(rng)); });
    for (double l : {2e4, 2e10}) {
      const std::size_t i = s.points.size();
      s.points.push_back({-0.5 * l, 0.3 - 1e-5 * l});
      s.points.push_back({0.5 * l, 0.7 + 1e-5 * l});
      s.chords.push_back({i, i + 1});
    }
    sets.push_back(std::move(s));
  }
  {
    // Mostly zero-length chords (the median, and so the cell, is 1e-300), some of them
    // on the interior of a unit chord, and a few unit chords across them.
    ChordSet s{"mostly zero length", {}, {}};
    for (int k = 0; k < 1500; ++k) {
      const double x = static_cast<double>(rng() % 1024) / 1024.0;
      const double y = k % 3 == 0 ? 0.5 : static_cast<double>(rng() % 1024) / 1024.0;
      s.points.push_back({x, y});
      s.points.push_back({x, y});
      s.chords.push_back({s.points.size() - 2, s.points.size() - 1});
    }
    s.points.push_back({-0.25, 0.5});
    s.points.push_back({1.25, 0.5});
    s.chords.push_back({s.points.size() - 2, s.points.size() - 1});
    for (int k = 0; k < 40; ++k) {
      s.points.push_back({static_cast<double>(rng() % 1024) / 1024.0, 0.0});
      s.points.push_back({static_cast<double>(rng() % 1024) / 1024.0, 1.0});
      s.chords.push_back({s.points.size() - 2, s.points.size() - 1});
    }
    sets.push_back(std::move(s));
  }
  {
    // Non-finite endpoints never cross; the other chords are unaffected.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    ChordSet s = random_chords("non-finite points", 1000, rng, [&] { return Point2{unit(rng), unit(rng)}; },
                               [&](const Point2&) { return 0.05; });
    for (std::size_t k = 0; k < 60; ++k) s.points[rng() % s.points.size()] = k % 2 ? Point2{inf, 0.5} : Point2{0.5, nan};
    sets.push_back(std::move(s));
  }
  {
    // Far from the origin: coordinates near 2^40 with chords a few ulps long, and a
    // chord across all of them.
    ChordSet s{"far from the origin", {}, {}};
    const double base = std::ldexp(1.0, 40), ulp = std::ldexp(1.0, 40 - 52);
    for (int k = 0; k < 800; ++k) {
      const double x = base + ulp * static_cast<double>(rng() % 64), y = base + ulp * static_cast<double>(rng() % 64);
      s.points.push_back({x, y});
      s.points.push_back({x + ulp * static_cast<double>(rng() % 4), y + ulp * static_cast<double>(rng() % 4)});
      s.chords.push_back({s.points.size() - 2, s.points.size() - 1});
    }
    sets.push_back(std::move(s));
  }
  for (const ChordSet& s : sets) {
    const Indices ours = surface::crossing_chords(s.points, s.chords);
    EXPECT_EQ(ours, all_pairs(s.points, s.chords)) << s.name;
    EXPECT_GT(ours.size(), 10u) << s.name;
  }
}

namespace {

Triangle3 facet_at(const Vec3& centroid, double size) {
  return {Vec3{centroid[0] - size, centroid[1], centroid[2]}, Vec3{centroid[0] + size, centroid[1] - size, centroid[2]},
          Vec3{centroid[0], centroid[1] + size, centroid[2]}};
}

Vec3 centroid_of(const Triangle3& t) {
  Vec3 c;
  for (int k = 0; k < 3; ++k) c[k] = (t[0][k] + t[1][k] + t[2][k]) / 3.0;
  return c;
}

// The facets stored at their centroids.
PointGrid3<> facet_grid(const std::vector<Triangle3>& facets, double cell) {
  PointGrid3<> g({0, 0, 0}, cell);
  for (std::size_t i = 0; i < facets.size(); ++i) g.insert(centroid_of(facets[i]), i);
  return g;
}

double distance2(const Vec3& a, const Vec3& b) {
  double d = 0;
  for (int k = 0; k < 3; ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
  return d;
}

}  // namespace

TEST(NearestFacet, Cases) {
  const std::vector<Triangle3> none;
  EXPECT_EQ(atlas::nearest_facet(PointGrid3<>({0, 0, 0}, 1.0), {0, 0, 0}, none, {0, 0, 0}), std::nullopt);

  // One facet far away, and one very far away: shell after shell, or the occupied
  // cells, up to the last occupied shell.
  for (double far : {1000.5, 3e15}) {
    const std::vector<Triangle3> facets{facet_at({far, 0.5, -far}, 0.1)};
    EXPECT_EQ(atlas::nearest_facet(facet_grid(facets, 1.0), {0.5, 0.5, 0.5}, facets, {0.5, 0.5, 0.5}), 0u) << far;
  }

  // Two facets 2e9 cells apart and a point between them, nearer the second: a billion
  // empty shells lie between the point and either facet.
  const std::vector<Triangle3> apart{facet_at({0.5, 0.5, 0.5}, 0.1), facet_at({2e9 + 0.5, 0.5, 0.5}, 0.1)};
  EXPECT_EQ(atlas::nearest_facet(facet_grid(apart, 1.0), {1.2e9, 0.5, 0.5}, apart, {1.2e9, 0.5, 0.5}), 1u);
  EXPECT_EQ(atlas::nearest_facet(facet_grid(apart, 1.0), {0.8e9, 7.5, 0.5}, apart, {0.8e9, 7.5, 0.5}), 0u);

  // Ties: the same distance in two cells goes to the cell scanned first (x ascending),
  // whatever the insertion order; in one cell, to the first in the list.
  const std::vector<Triangle3> tie{facet_at({1.5, 0.5, 0.5}, 0.1), facet_at({-0.5, 0.5, 0.5}, 0.1),
                                   facet_at({0.5, 2.5, 0.5}, 0.2), facet_at({0.5, 2.5, 0.5}, 0.1)};
  const auto g = facet_grid(tie, 1.0);
  EXPECT_EQ(atlas::nearest_facet(g, {0.5, 0.5, 0.5}, tie, {0.5, 0.5, 0.5}), 1u);
  EXPECT_EQ(atlas::nearest_facet(g, {0.5, 2.5, 0.5}, tie, {0.5, 2.5, 0.5}), 2u);

  // A nearer facet in the next shell is found: the first one found, at a cell corner,
  // is farther than the shell's reach.
  const std::vector<Triangle3> corner{facet_at({1.95, 1.95, 1.95}, 0.01), facet_at({2.05, 0.5, 0.5}, 0.01)};
  EXPECT_EQ(atlas::nearest_facet(facet_grid(corner, 1.0), {0.5, 0.5, 0.5}, corner, {0.5, 0.5, 0.5}), 1u);

  // A stored index beyond the facets is an internal error.
  PointGrid3<> bad({0, 0, 0}, 1.0);
  bad.insert({0, 0, 0}, 5);
  EXPECT_THROW(atlas::nearest_facet(bad, {0, 0, 0}, tie, {0, 0, 0}), quellon::InternalError);
}

TEST(NearestFacet, MatchesALinearScan) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Set {
    const char* name;
    std::vector<Triangle3> facets;
    double cell;
  };
  std::vector<Set> sets;
  {
    Set s{"clustered in space", {}, 0.02};
    for (int i = 0; i < 4000; ++i) {
      const double r = std::pow(unit(rng), 2.0);
      s.facets.push_back(facet_at({r * unit(rng), r * unit(rng), r * unit(rng)}, 0.01));
    }
    sets.push_back(std::move(s));
  }
  {
    // A flat sheet one cell thick, with holes: thin shells.
    Set s{"flat sheet", {}, 0.05};
    for (int i = 0; i < 3000; ++i) {
      const double x = unit(rng), y = unit(rng);
      if (std::hypot(x - 0.5, y - 0.5) < 0.3) continue;
      s.facets.push_back(facet_at({x, y, 0.01}, 0.02));
    }
    sets.push_back(std::move(s));
  }
  for (const Set& s : sets) {
    const auto grid = facet_grid(s.facets, s.cell);
    for (int q = 0; q < 600; ++q) {
      const double spread = q % 3 == 0 ? 1.0 : (q % 3 == 1 ? 30.0 : 1e9);
      const Vec3 p{spread * (unit(rng) - 0.3), spread * (unit(rng) - 0.3), spread * (unit(rng) - 0.5) * 0.1};
      double best = std::numeric_limits<double>::infinity();
      for (const Triangle3& f : s.facets) best = std::min(best, distance2(centroid_of(f), p));
      const std::optional<std::uint64_t> found = atlas::nearest_facet(grid, p, s.facets, p);
      ASSERT_TRUE(found.has_value()) << s.name;
      EXPECT_EQ(distance2(centroid_of(s.facets[*found]), p), best) << s.name << " query " << q;
    }
  }
}

// The search as written out: shells c +- r (only their cells inside the occupied
// bounds can hold anything) in x, y, z order, each cell's list in order, ties keeping
// the earlier, stopping once the best lies within r cells or the last occupied shell
// is done.
std::optional<std::uint64_t> shell_scan(const PointGrid3<>& g, const Vec3& p, const std::vector<Triangle3>& facets) {
  const auto c = g.cell_of(p);
  std::int64_t r_min = 0, r_max = 0;
  for (int k = 0; k < 3; ++k) {
    r_min = std::max({r_min, g.lowest[k] - c[k], c[k] - g.highest[k]});
    r_max = std::max({r_max, c[k] - g.lowest[k], g.highest[k] - c[k]});
  }
  std::optional<std::uint64_t> best;
  double best_d2 = 0;
  for (std::int64_t r = r_min;; ++r) {
    for (std::int64_t x = std::max(c[0] - r, g.lowest[0]); x <= std::min(c[0] + r, g.highest[0]); ++x)
      for (std::int64_t y = std::max(c[1] - r, g.lowest[1]); y <= std::min(c[1] + r, g.highest[1]); ++y)
        for (std::int64_t z = std::max(c[2] - r, g.lowest[2]); z <= std::min(c[2] + r, g.highest[2]); ++z) {
          if (std::max({std::abs(x - c[0]), std::abs(y - c[1]), std::abs(z - c[2])}) != r) continue;
          for (std::uint64_t f : g.values_in({x, y, z})) {
            const double d2 = distance2(centroid_of(facets[f]), p);
            if (!best || d2 < best_d2) best = f, best_d2 = d2;
          }
        }
    const double reach = static_cast<double>(r) * g.cell_size;
    if ((best && reach > 0 && best_d2 <= reach * reach) || r + 1 > r_max) return best;
  }
}

TEST(NearestFacet, TiesFollowTheShellOrderOnEveryPath) {
  // Sparse facets on a lattice (centroids at cell centres, many at equal distances,
  // some sharing a cell) in a box 60 cells wide: near queries scan shells; queries in
  // the emptiness between them, or far outside, go over the occupied cells.
  std::mt19937_64 rng(43);
  std::vector<Triangle3> facets;
  for (int i = 0; i < 40; ++i) {
    const double x = static_cast<double>(rng() % 60) + 0.5, y = static_cast<double>(rng() % 60) + 0.5;
    const double z = static_cast<double>(rng() % 60) + 0.5;
    facets.push_back(facet_at({x, y, z}, 0.25));
    if (i % 4 == 0) facets.push_back(facet_at({x, y, z}, 0.125));
  }
  // Facets at equal distances in different cells of one shell, inserted against the
  // scan order: the lowest x wins, then the lowest y, then the lowest z.
  for (double h : {2.0, 6.0, 20.0, 1000.0, 1e6}) {
    const Vec3 centre{0.5, 0.5, 0.5};
    std::vector<Triangle3> equal;
    for (const auto& [dx, dy, dz] : std::vector<std::array<double, 3>>{{h, -h, -h}, {-h, h, h}, {-h, h, -h}, {h, h, -h}})
      equal.push_back(facet_at({centre[0] + dx, centre[1] + dy, centre[2] + dz}, 0.25));
    const auto g = facet_grid(equal, 1.0);
    EXPECT_EQ(atlas::nearest_facet(g, centre, equal, centre), 2u) << h;
    if (h < 100) {
      EXPECT_EQ(shell_scan(g, centre, equal), 2u) << h;
    }
  }

  const auto grid = facet_grid(facets, 1.0);
  for (int q = 0; q < 400; ++q) {
    const double spread = q % 4 == 3 ? 1200.0 : 60.0;
    const Vec3 p{std::floor(spread * (static_cast<double>(rng() % 1000) / 1000.0 - 0.1)) + 0.5,
                 std::floor(60.0 * static_cast<double>(rng() % 1000) / 1000.0) + 0.5,
                 std::floor(spread * (static_cast<double>(rng() % 1000) / 1000.0 - 0.1)) + 0.5};
    EXPECT_EQ(atlas::nearest_facet(grid, p, facets, p), shell_scan(grid, p, facets)) << "query " << q;
  }
}

TEST(TrianglesOverlap, Cases) {
  const Triangle2 base{Point2{0, 0}, Point2{2, 0}, Point2{0, 2}};
  const std::vector<Triangle2> stored{base};
  struct Case {
    const char* name;
    Triangle2 t;
    bool overlap;
  };
  const std::vector<Case> cases{
      {"identical", base, true},
      {"identical, clockwise", {Point2{0, 0}, Point2{0, 2}, Point2{2, 0}}, true},
      {"across the shared edge", {Point2{2, 0}, Point2{0, 2}, Point2{2, 2}}, false},
      {"across the shared edge, a hair inside", {Point2{2, 0}, Point2{0, 2}, Point2{0.999, 0.999}}, true},
      // Within the scale-relative tolerance: a sliver along the shared edge, as rounding
      // of chart coordinates leaves it, still counts as the other side.
      {"across the shared edge, in by less than the tolerance",
       {Point2{2, 0}, Point2{0, 2}, Point2{1 - 1e-12, 1 - 1e-12}},
       false},
      {"on the same side of the shared edge", {Point2{2, 0}, Point2{0, 2}, Point2{0.5, 0.5}}, true},
      {"sharing one corner", {Point2{2, 0}, Point2{3, 0}, Point2{3, 1}}, false},
      {"inside", {Point2{0.2, 0.2}, Point2{0.5, 0.2}, Point2{0.2, 0.5}}, true},
      {"containing", {Point2{-1, -1}, Point2{5, -1}, Point2{-1, 5}}, true},
      {"star of David", {Point2{0, 1.5}, Point2{1.5, -0.5}, Point2{-0.5, -0.5}}, true},
      {"apart", {Point2{3, 3}, Point2{4, 3}, Point2{3, 4}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chart::triangles_overlap(stored, 0, c.t), c.overlap) << c.name;
    const std::vector<Triangle2> swapped{c.t};
    EXPECT_EQ(chart::triangles_overlap(swapped, 0, base), c.overlap) << c.name << " (swapped)";
  }
  EXPECT_THROW(chart::triangles_overlap(stored, 1, base), quellon::InternalError);

  // The separating-edge test itself: the sign of the area decides the side, the
  // tolerance is inclusive, and a NaN area separates nothing.
  EXPECT_TRUE(atlas::triangle_edge_separates(base, {Point2{0, -1}, Point2{1, -1}, Point2{1, -2}}, 0.0));
  EXPECT_TRUE(atlas::triangle_edge_separates({Point2{0, 0}, Point2{0, 2}, Point2{2, 0}},
                                             {Point2{0, -1}, Point2{1, -1}, Point2{1, -2}}, 0.0));
  EXPECT_TRUE(atlas::triangle_edge_separates(base, {Point2{0, 0}, Point2{1, 0}, Point2{1, -2}}, 0.0));
  EXPECT_FALSE(atlas::triangle_edge_separates(base, {Point2{0, 0.5}, Point2{1, -1}, Point2{1, -2}}, 0.0));
  EXPECT_TRUE(atlas::triangle_edge_separates(base, {Point2{0, 0.5}, Point2{1, -1}, Point2{1, -2}}, 1.0));
  EXPECT_FALSE(atlas::triangle_edge_separates(
      {Point2{std::numeric_limits<double>::quiet_NaN(), 0}, Point2{1, 0}, Point2{0, 1}}, base, 1.0));
}

TEST(TrianglesOverlap, MatchesShapelyIntersectionArea) {
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto random_triangle = [&](double cx, double cy, double size) {
    Triangle2 t;
    for (Point2& p : t) p = {cx + size * (unit(rng) - 0.5), cy + size * (unit(rng) - 0.5)};
    return t;
  };
  std::vector<std::array<Triangle2, 2>> pairs;
  for (int k = 0; k < 1500; ++k) {
    const double scale = std::pow(10.0, static_cast<int>(rng() % 7) - 3);
    const Triangle2 a = random_triangle(0, 0, scale);
    if (k % 4 == 0) {
      // A neighbour across one of a's edges (no overlap) or folded onto a (overlap).
      const int e = static_cast<int>(rng() % 3);
      const Point2 p = a[e], q = a[(e + 1) % 3], o = a[(e + 2) % 3];
      const double s = k % 8 == 0 ? -0.7 : 0.7;
      pairs.push_back({a, Triangle2{q, p, Point2{0.5 * (p[0] + q[0]) - s * (o[0] - 0.5 * (p[0] + q[0])),
                                                 0.5 * (p[1] + q[1]) - s * (o[1] - 0.5 * (p[1] + q[1]))}}});
    } else {
      pairs.push_back({a, random_triangle(scale * (unit(rng) - 0.5), scale * (unit(rng) - 0.5), scale)});
    }
  }
  const nlohmann::json ref = shapely_answer(ChordSet{"none", {{0, 0}, {1, 1}}, {{0, 1}}}, pairs);
  const auto areas = ref["areas"].get<std::vector<double>>();
  ASSERT_EQ(areas.size(), pairs.size());
  int overlapping = 0, apart = 0;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto& [a, b] = pairs[k];
    const double m = std::max({std::fabs(a[0][0]), std::fabs(a[1][0]), std::fabs(a[2][0]), std::fabs(a[0][1]),
                               std::fabs(a[1][1]), std::fabs(a[2][1])});
    // Off the tolerance: a clear positive area, or none at all.
    if (areas[k] > 1e-6 * m * m) {
      EXPECT_TRUE(chart::triangles_overlap({&a, 1}, 0, b)) << "pair " << k << " area " << areas[k];
      ++overlapping;
    } else if (areas[k] == 0.0) {
      EXPECT_FALSE(chart::triangles_overlap({&a, 1}, 0, b)) << "pair " << k;
      ++apart;
    }
  }
  EXPECT_GT(overlapping, 300);
  EXPECT_GT(apart, 200);
}
