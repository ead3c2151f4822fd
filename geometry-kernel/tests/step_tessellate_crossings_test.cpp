// Crossing bound segments in a face's parameter plane: the sweep that only tells
// whether any two cross and the listing with a budget, each against brute force over
// all pairs, on bounds of the shapes that made the listing quadratic (spiky stars,
// zigzags across the whole domain) and on random segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/step/tessellate/bound_crossings.hpp"

using namespace tessark;

namespace {

struct CrossingsFixture {
  std::string what;
  std::vector<Point2> points;
  std::vector<tessellate::SegmentIndices> segments;
};

std::vector<std::size_t> crossings_by_brute_force(const CrossingsFixture& f) {
  std::vector<std::size_t> out;
  for (std::size_t s = 0; s < f.segments.size(); ++s)
    for (std::size_t t = 0; t < f.segments.size(); ++t)
      if (s != t && cdt2::segments_cross(f.points, f.segments[s].first, f.segments[s].second, f.segments[t].first,
                                         f.segments[t].second)) {
        out.push_back(s);
        break;
      }
  return out;
}

CrossingsFixture crossings_loop(std::string what, std::vector<Point2> points) {
  CrossingsFixture f{std::move(what), std::move(points), {}};
  for (std::size_t i = 0; i < f.points.size(); ++i) f.segments.push_back({i, (i + 1) % f.points.size()});
  return f;
}

// A closed loop around the origin at random radii: simple, every spike long and thin.
std::vector<Point2> crossings_star(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> radius(0.02, 1.0);
  std::vector<Point2> p;
  for (std::size_t k = 0; k < n; ++k) {
    const double a = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n), r = radius(rng);
    p.push_back({r * std::cos(a), r * std::sin(a)});
  }
  return p;
}

// Back and forth across [0, 1] in u, rising in v, closed around on the right and below:
// simple, and every segment of the zigzag spans it in u.
std::vector<Point2> crossings_zigzag(std::size_t n) {
  std::vector<Point2> p;
  for (std::size_t k = 0; k < n; ++k) p.push_back({k % 2 == 0 ? 0.0 : 1.0, 0.01 * static_cast<double>(k)});
  p.push_back({2.0, 0.01 * static_cast<double>(n)});
  p.push_back({2.0, -1.0});
  return p;
}

std::vector<CrossingsFixture> crossings_fixtures() {
  std::vector<CrossingsFixture> out;
  out.push_back(crossings_loop("spiky star", crossings_star(3000, 1)));
  std::vector<Point2> swapped = crossings_star(3000, 2);
  std::swap(swapped[100], swapped[1600]);  // two spikes across the star
  out.push_back(crossings_loop("spiky star with two spikes moved across", swapped));
  std::vector<Point2> pinched = crossings_star(3000, 3);
  std::swap(pinched[700], pinched[701]);
  out.push_back(crossings_loop("spiky star with two neighbours swapped", pinched));
  out.push_back(crossings_loop("zigzag", crossings_zigzag(2000)));
  std::vector<Point2> cut = crossings_zigzag(2000);
  cut.back() = {0.5, 5.0};  // the last two segments now run through the zigzag
  out.push_back(crossings_loop("zigzag cut by its closing segment", cut));
  // Random short segments, some sharing an end, some with an end on another's inside.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> coord(0, 1);
  CrossingsFixture random{"random segments", {}, {}};
  for (std::size_t s = 0; s < 600; ++s) {
    random.points.push_back({coord(rng), coord(rng)});
    random.points.push_back({random.points.back()[0] + 0.1 * coord(rng), random.points.back()[1] + 0.1 * coord(rng)});
    random.segments.push_back({2 * s, 2 * s + 1});
    if (s % 7 == 0) random.segments.push_back({2 * s, (2 * s + 5) % (2 * s + 2)});
  }
  random.points.push_back({0.5, 0.5});
  random.points.push_back({0.5, 0.5});
  random.segments.push_back({random.points.size() - 2, random.points.size() - 1});  // a point
  out.push_back(std::move(random));
  // On a grid: ends on other segments, collinear overlaps and vertical segments.
  CrossingsFixture grid{"grid segments", {}, {}};
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 20; ++j) {
      grid.points.push_back({static_cast<double>(i), static_cast<double>(j)});
    }
  std::mt19937 pick(9);
  std::uniform_int_distribution<std::size_t> node(0, grid.points.size() - 1);
  for (int s = 0; s < 300; ++s) {
    const std::size_t a = node(pick), b = node(pick);
    if (a != b) grid.segments.push_back({a, b});
  }
  out.push_back(std::move(grid));
  return out;
}

TEST(StepBoundCrossings, SweepFindsACrossingExactlyWhereBruteForceDoes) {
  for (const CrossingsFixture& f : crossings_fixtures()) {
    SCOPED_TRACE(f.what);
    const std::vector<std::size_t> brute = crossings_by_brute_force(f);
    const std::vector<std::size_t> some = tessellate::some_crossing_segments(f.points, f.segments);
    EXPECT_EQ(some.empty(), brute.empty());
    for (std::size_t s : some) EXPECT_TRUE(std::binary_search(brute.begin(), brute.end(), s)) << s;
    EXPECT_TRUE(std::is_sorted(some.begin(), some.end()));
    EXPECT_EQ(std::adjacent_find(some.begin(), some.end()), some.end());
    // Within the budget the listing is brute force's; past it, no list.
    EXPECT_EQ(tessellate::every_crossing_segment(f.points, f.segments, std::uint64_t{1} << 40), brute);
    EXPECT_EQ(tessellate::every_crossing_segment(f.points, f.segments, 10), std::nullopt);
  }
  const std::vector<CrossingsFixture> fixtures = crossings_fixtures();
  ASSERT_TRUE(crossings_by_brute_force(fixtures[0]).empty());
  ASSERT_TRUE(crossings_by_brute_force(fixtures[3]).empty());
  ASSERT_FALSE(crossings_by_brute_force(fixtures[1]).empty());
  ASSERT_FALSE(crossings_by_brute_force(fixtures[4]).empty());
}

// A zigzag takes m^2 / 2 pair tests to list, far past the budget: the sweep answers, and
// what it finds crosses the closing segment that runs from the first corner steeply up
// just right of the zigzag's left corners.
TEST(StepBoundCrossings, BoundsAcrossTheWholeDomainAreAnsweredByTheSweep) {
  for (std::size_t n : {4000, 20000}) {
    SCOPED_TRACE(n);
    CrossingsFixture f = crossings_loop("zigzag", crossings_zigzag(n));
    EXPECT_TRUE(tessellate::crossing_segments(f.points, f.segments).empty());
    f.points.back() = {0.5, 1e9};
    const std::size_t closing = n + 1;
    const std::vector<std::size_t> found = tessellate::crossing_segments(f.points, f.segments);
    ASSERT_FALSE(found.empty());
    for (std::size_t s : found)
      EXPECT_TRUE(s == closing || cdt2::segments_cross(f.points, f.segments[s].first, f.segments[s].second,
                                                       f.segments[closing].first, f.segments[closing].second))
          << s;
  }
}

}  // namespace
