#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geom/rfic/outline_checks.hpp"

using namespace quellon;
using namespace quellon::rfic;

namespace {

Ring2 oc_rect(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// A fault as "kind ring other (x, y)", or "none".
std::string oc_text(const std::optional<OutlineFault>& f) {
  if (!f) return "none";
  static const char* kinds[] = {"shared", "outside", "touches", "in-hole"};
  return std::string(kinds[static_cast<int>(f->kind)]) + " " + std::to_string(f->ring) + " " +
         std::to_string(f->other) + " (" + std::to_string(static_cast<int>(f->from[0])) + ", " +
         std::to_string(static_cast<int>(f->from[1])) + ")";
}

// Whether p lies inside the ring by counting crossings of the ray to +x (p on no edge).
bool oc_inside(const Ring2& ring, const Point2& p) {
  bool in = false;
  for (std::size_t k = 0; k < ring.size(); ++k) {
    const Point2& a = ring[k];
    const Point2& b = ring[(k + 1) % ring.size()];
    if ((a[1] > p[1]) != (b[1] > p[1]) && p[0] < a[0] + (p[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1])) in = !in;
  }
  return in;
}

}  // namespace

TEST(RficOutlineChecks, FaultsOfDrawnPolygons) {
  const Ring2 outline = oc_rect(0, 0, 40, 20);
  const Ring2 twice = [&] {
    Ring2 r = outline;
    r.insert(r.end(), outline.begin(), outline.end());
    return r;
  }();
  const Ring2 hole = oc_rect(5, 5, 10, 10);
  const Ring2 hole_reversed = {{5, 5}, {5, 10}, {10, 10}, {10, 5}};
  struct Case {
    std::vector<Ring2> rings;
    std::string expect;
  };
  const Case cases[] = {
      {{outline}, "none"},
      {{outline, hole}, "none"},
      // Touching in a vertex is a drawing the kernel takes.
      {{outline, {{0, 0}, {10, 5}, {5, 10}}}, "none"},
      {{outline, hole, oc_rect(10, 10, 15, 15)}, "none"},
      {{twice}, "shared 0 0 (0, 0)"},
      {{{{0, 0}, {10, 0}, {10, 5}, {15, 5}, {10, 5}, {10, 10}, {0, 10}}}, "shared 0 0 (10, 5)"},
      {{outline, hole, hole_reversed}, "shared 1 2 (5, 5)"},
      {{outline, hole, oc_rect(20, 5, 25, 10), hole}, "shared 1 3 (5, 5)"},
      {{outline, oc_rect(0, 0, 40, 5)}, "shared 0 1 (0, 0)"},
      {{outline, oc_rect(0, 0, 5, 5)}, "touches 1 0 (5, 0)"},
      {{outline, hole, oc_rect(50, 5, 60, 15)}, "outside 2 0 (50, 5)"},
      {{outline, {{20, 0}, {25, 5}, {15, 5}}}, "touches 1 0 (20, 0)"},
      {{outline, oc_rect(5, 5, 20, 15), oc_rect(8, 8, 12, 12)}, "in-hole 2 1 (8, 8)"},
      {{outline, oc_rect(8, 8, 12, 12), oc_rect(5, 5, 20, 15)}, "in-hole 1 2 (8, 8)"},
      {{outline, oc_rect(5, 5, 20, 15), {{20, 10}, {25, 12}, {22, 16}}}, "touches 2 1 (20, 10)"},
  };
  for (const Case& c : cases) EXPECT_EQ(oc_text(outline_fault(c.rings)), c.expect) << c.expect;
}

// A comb whose long base edges span every slab of the locator and whose teeth stand
// on slab borders: small holes around half-integer points are inside exactly when a
// plain crossing count says so.
TEST(RficOutlineChecks, HolesAgainstACombAgreeWithACrossingCount) {
  Ring2 comb = {{0, 0}, {80, 0}, {80, 2}};
  for (int t = 39; t >= 0; --t) {
    const double x = 2.0 * t, h = 10 + t % 3;
    for (const Point2& p : {Point2{x + 1, 2}, Point2{x + 1, h}, Point2{x, h}, Point2{x, 2}}) comb.push_back(p);
  }
  std::size_t inside = 0, outside = 0;
  for (double y = -0.5; y < 14; y += 1.0) {
    for (double x = -0.5; x < 82; x += 0.5) {
      const Point2 p{x + 0.25, y};
      const Ring2 dot = {{p[0] - 0.1, p[1] - 0.1}, {p[0] + 0.1, p[1] - 0.1}, {p[0], p[1] + 0.1}};
      const bool in = oc_inside(comb, p);
      (in ? inside : outside) += 1;
      const auto f = outline_fault(std::vector<Ring2>{comb, dot});
      ASSERT_EQ(f.has_value(), !in) << x << ", " << y << ": " << oc_text(f);
      if (f) {
        EXPECT_EQ(f->kind, OutlineFault::Kind::HoleOutside);
      }
    }
  }
  EXPECT_GT(inside, 100u);
  EXPECT_GT(outside, 100u);
}

// A thousand copies of one hole are one shared edge, found without comparing the
// copies pairwise.
TEST(RficOutlineChecks, ManyCopiesOfAHole) {
  std::vector<Ring2> rings{oc_rect(0, 0, 100, 100)};
  for (int k = 0; k < 1000; ++k) rings.push_back(oc_rect(10, 10, 20, 20));
  EXPECT_EQ(oc_text(outline_fault(rings)), "shared 1 2 (10, 10)");
}

// The work of the checks grows with the drawing, not with its square: a sawtooth outline
// of n vertices around two staggered rows of n/10 square holes, at n and 10 n. Testing
// each hole vertex against every outline edge, or every pair of holes, would grow the
// work a hundredfold.
TEST(RficOutlineChecks, WorkGrowsLinearly) {
  const auto work_at = [](int n) {
    Ring2 outline;
    const int teeth = n - 2;
    for (int i = 0; i < teeth; ++i) outline.push_back({double(i), 20.0 + (i % 2)});
    outline.push_back({double(teeth - 1), 0.0});
    outline.push_back({0.0, 0.0});
    std::reverse(outline.begin(), outline.end());  // counter-clockwise, as the others
    std::vector<Ring2> rings{outline};
    for (int k = 0; k < n / 10; ++k) {
      const double x = 10.0 * (k / 2) + 5.0 * (k % 2) + 1.0, y = k % 2 ? 12.0 : 3.0;
      rings.push_back(oc_rect(x, y, x + 6.0, y + 5.0));
    }
    std::uint64_t work = 0;
    EXPECT_EQ(oc_text(outline_fault(rings, work)), "none") << n;
    return work;
  };
  const std::uint64_t small = work_at(400), large = work_at(4000);
  EXPECT_GT(small, 0u);
  EXPECT_LE(large, 15 * small) << small << " -> " << large;
}
