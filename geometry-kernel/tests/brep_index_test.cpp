// The B-rep facet index against analytic cases and a linear scan of its facets.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "geometry-kernel/brep/index.hpp"
#include "geometry-kernel/tests/prim_test_support.hpp"

using namespace tessark;

namespace {

// Serves in three roles: a bound that excludes nothing, the answer when no facet is hit, and the
// starting point of a minimum.
constexpr double kIndexInf = std::numeric_limits<double>::infinity();
constexpr double kIndexNaN = std::numeric_limits<double>::quiet_NaN();

// The unit right triangle in z = 0, shifted by (dx, dy, dz).
BrepFacet unit_facet(double dx = 0, double dy = 0, double dz = 0) {
  // The right angle sits at the shift and the legs run along +x and +y, so the hypotenuse lies on
  // x + y = dx + dy + 1.
  return {Vec3{dx, dy, dz}, Vec3{dx + 1, dy, dz}, Vec3{dx, dy + 1, dz}};
}

}  // namespace

TEST(BrepIndex, EmptyIndexLeavesEveryHitAsSet) {
  const BrepIndex index = BrepIndex::build({});
  // Without nodes there is no root box to test, so the queries below must return before they read
  // one.
  EXPECT_TRUE(index.tree.nodes.empty());
  const Vec3 p{1, 2, 3};
  struct Case {
    double bound, expected;
  };
  // With no facet to beat it the bound comes back unchanged. A NaN bound counts as no bound and
  // comes back as infinity.
  for (const Case& c : {Case{2.5, 2.5}, Case{0.0, 0.0}, Case{kIndexInf, kIndexInf}, Case{kIndexNaN, kIndexInf}})
    EXPECT_EQ(index.distance(p, c.bound), c.expected) << c.bound;
  const FacetValues values = index.facet_values({});
  // One hit with recognisable values, facet 7 at 3.5, passes through four queries in turn, so a
  // write by any of them shows in the checks at the end.
  const FacetHit start{0, 7, 3.5};
  FacetHit hit = start;
  index.nearest_facet_bounded(p, hit);
  index.nearest_facet(p, [](std::uint32_t) { return true; }, hit);
  index.graded_min(values, p, 0.5, hit);
  index.min_value_within(values, p, 10.0, hit);
  EXPECT_EQ(hit.found, 0u);
  EXPECT_EQ(hit.facet, start.facet);
  EXPECT_EQ(hit.value, start.value);
}

TEST(BrepIndex, DistanceCases) {
  // Facets 0 and 1 are the same triangle: ties go to the one met first.
  const BrepIndex index = BrepIndex::build({unit_facet(), unit_facet(), unit_facet(5, 5, 0)});
  struct Case {
    const char* what;
    Vec3 p;
    double bound;
    double expected;
  };
  // The foot of the perpendicular is (0.5, 0.5), inside the edge, and (0.9 + 0.9 - 1) / √2 is
  // about 0.566. The point is inside the facet's bounding box, so a distance measured to the box
  // alone would give 0.
  const double off = 0.8 / std::sqrt(2.0);  // (0.9, 0.9) from the hypotenuse x + y = 1
  const Case cases[] = {
      {"inside the box, off the facet", {0.9, 0.9, 0}, kIndexInf, off},
      {"above the inside", {0.25, 0.25, 0.5}, kIndexInf, 0.5},
      {"exactly at the bound", {0.25, 0.25, 0.5}, 0.5, 0.5},
      {"below the bound", {0.25, 0.25, 0.5}, 0.75, 0.5},
      {"beyond the bound", {0.25, 0.25, 0.5}, 0.25, 0.25},
      {"NaN bound", {0.25, 0.25, 0.5}, kIndexNaN, 0.5},
      {"beyond a corner", {-3, -4, 0}, kIndexInf, 5.0},
  };
  // The result is the smaller of the bound and the true distance: a facet 0.5 away under a bound
  // of 0.25 gives 0.25.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(index.distance(c.p, c.bound), c.expected) << c.what;

  // A facet exactly at the bound is not found; the first of two equal facets is.
  FacetHit at_bound{0, 0, 0.25};
  // A hit holds the squared distance, so the starting value 0.25 stands for a bound of 0.5,
  // exactly the height of the point. A facet must be strictly closer to replace it.
  index.nearest_facet_bounded({0.25, 0.25, 0.5}, at_bound);
  EXPECT_EQ(at_bound.found, 0u);
  FacetHit tie;
  index.nearest_facet_bounded({0.25, 0.25, 0.5}, tie);
  EXPECT_EQ(tie.found, 1u);
  EXPECT_EQ(tie.facet, 0u);
  EXPECT_EQ(tie.value, 0.25);
  // The filter passes the second copy only.
  FacetHit filtered;
  // Facet 0 is just as close but is rejected. If a rejected facet tightened the bound, the strict
  // comparison would then lose facet 1.
  index.nearest_facet({0.25, 0.25, 0.5}, [](std::uint32_t f) { return f == 1; }, filtered);
  EXPECT_EQ(filtered.facet, 1u);
}

TEST(BrepIndex, ValueQueryCases) {
  // The facets start at x = 0, 3 and 6 with values 5, 2 and 7, so the least value belongs to
  // neither end of the row.
  const BrepIndex index = BrepIndex::build({unit_facet(), unit_facet(3, 0, 0), unit_facet(6, 0, 0)});
  const FacetValues values = index.facet_values({5.0, 2.0, 7.0});
  // Slope 0: the least value, wherever the point is; an equal start value is not beaten.
  for (const Vec3& p : {Vec3{0, 0, 0}, Vec3{100, -50, 9}}) {
    FacetHit hit;
    // The score is the value plus slope times distance, so slope 0 leaves the value alone to
    // decide.
    index.graded_min(values, p, 0.0, hit);
    EXPECT_EQ(hit.found, 1u);
    EXPECT_EQ(hit.facet, 1u);
    EXPECT_EQ(hit.value, 2.0);
    FacetHit equal{0, 0, 2.0};
    index.graded_min(values, p, 0.0, equal);
    EXPECT_EQ(equal.found, 0u);
  }
  // Slope 1 at (0.25, 0.25, 0): 5 + 0 against 2 + 2.75 (facet 1's edge x = 3) and 7 + 5.75.
  FacetHit graded;
  // The point lies on facet 0, yet facet 1 wins with 4.75 against 5. The distance enters
  // unsquared: squared, facet 1 would score 2 + 7.5625 and lose.
  index.graded_min(values, {0.25, 0.25, 0}, 1.0, graded);
  EXPECT_EQ(graded.facet, 1u);
  EXPECT_DOUBLE_EQ(graded.value, 4.75);

  // Radius 0 on a facet reports its value; a start value equal to it is not beaten.
  FacetHit on;
  // Facets 0 and 1 have lower values but are out of reach, so the radius has to be applied before
  // values are compared.
  index.min_value_within(values, {6.25, 0.25, 0}, 0.0, on);
  EXPECT_EQ(on.found, 1u);
  EXPECT_EQ(on.facet, 2u);
  EXPECT_EQ(on.value, 7.0);
  FacetHit equal{0, 0, 7.0};
  index.min_value_within(values, {6.25, 0.25, 0}, 0.0, equal);
  EXPECT_EQ(equal.found, 0u);
  // A facet at exactly the radius counts: facet 1 lies 2 from x = 1 along y = 0.
  FacetHit reach;
  // The point is a corner of facet 0, so both facets 0 and 1 are in reach and the lower value, 2,
  // wins over 5.
  index.min_value_within(values, {1, 0, 0}, 2.0, reach);
  EXPECT_EQ(reach.facet, 1u);
  FacetHit short_of;
  // With radius 1.5 facet 1 drops out, leaving facet 0 despite its higher value.
  index.min_value_within(values, {1, 0, 0}, 1.5, short_of);
  EXPECT_EQ(short_of.facet, 0u);
}

TEST(BrepIndex, NodeValuesIgnoreNaN) {
  std::vector<BrepFacet> facets;
  for (int i = 0; i < 40; ++i) facets.push_back(unit_facet(2.0 * i, 0, 0));
  const BrepIndex index = BrepIndex::build(facets);
  // The minima must be carried up through a real tree, which a single node would not exercise.
  ASSERT_GT(index.tree.nodes.size(), 1u);
  const FacetValues all_nan = index.facet_values(std::vector<double>(40, kIndexNaN));
  // A NaN counts as no value, so a node without any other value gets the minimum of an empty set,
  // infinity.
  for (double v : all_nan.node_values) EXPECT_EQ(v, kIndexInf);
  std::vector<double> some(40, kIndexNaN);
  some[17] = 3.0;
  some[30] = -1.0;
  const FacetValues mixed = index.facet_values(some);
  // Node 0 spans the whole tree, so it must combine the 3 of facet 17 and the -1 of facet 30 into
  // -1.
  EXPECT_EQ(mixed.node_values[0], -1.0);
  // Every node holds the least non-NaN value of its facets.
  for (std::size_t n = 0; n < index.tree.nodes.size(); ++n) {
    const BvhNode& node = index.tree.nodes[n];
    // A node with count 0 has no range of facets to scan, so it is passed over here.
    if (node.count == 0) continue;
    double least = kIndexInf;
    // A node's range runs over positions in the tree's order; `order` turns a position into the
    // facet number that indexes the values.
    for (std::uint32_t k = node.first; k < node.first + node.count; ++k)
      if (!std::isnan(some[index.tree.order[k]])) least = std::min(least, some[index.tree.order[k]]);
    EXPECT_EQ(mixed.node_values[n], least) << n;
  }
}

TEST(BrepIndex, BrokenInvariantsAreInternalErrors) {
  const BrepIndex index = BrepIndex::build({unit_facet(), unit_facet(2, 0, 0)});
  EXPECT_EQ(tessark::testing::internal_error_of([&] { index.facet_values({1.0}); }), "one value per facet");
  Plc plc;
  plc.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  // The second triangle names vertex 3, one past the last of the three vertices.
  plc.triangles = {{0, 1, 2}, {0, 2, 3}};
  EXPECT_EQ(tessark::testing::internal_error_of([&] { BrepIndex::from_plc(plc); }), "index out of bounds");
}

TEST(BrepIndex, FromPlcTakesTheTrianglesInOrder) {
  Plc plc;
  plc.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // The second triangle lists its vertices in descending order, so a build that sorted or rotated
  // the corners would fail the comparison below.
  plc.triangles = {{0, 1, 2}, {3, 1, 0}};
  const auto index = BrepIndex::from_plc(plc);
  ASSERT_EQ(index->facets.size(), 2u);
  EXPECT_EQ(index->facets[1], (BrepFacet{Vec3{0, 0, 1}, Vec3{1, 0, 0}, Vec3{0, 0, 0}}));
  EXPECT_EQ(index->distance({0.25, 0.25, -2}, kIndexInf), 2.0);
}

namespace {

// 5000 random facets, every fifth a segment (a, b, a), with planted ties: exact copies
// of earlier facets and of their values.
struct Soup {
  std::vector<BrepFacet> facets;
  std::vector<double> values;
  std::vector<Vec3> points;
};

Soup random_soup() {
  // The fixed seed makes each call return the same soup, so the tests that use it work on equal
  // data.
  std::mt19937_64 rng(87);
  std::uniform_real_distribution<double> u(0, 1), small(-0.05, 0.05), value(0.01, 0.2);
  Soup s;
  for (int i = 0; i < 5000; ++i) {
    // Copying starts at i = 102, which repeats facet 34 and its value. Since i / 3 is less than i
    // here, the source already exists.
    if (i >= 100 && i % 17 == 0) {
      s.facets.push_back(s.facets[i / 3]);
      s.values.push_back(s.values[i / 3]);
      continue;
    }
    const Vec3 a{u(rng), u(rng), u(rng)};
    const Vec3 b = vec3::add(a, Vec3{small(rng), small(rng), small(rng)});
    // Setting c equal to a gives a facet without area, which the distance code must treat as a
    // segment.
    const Vec3 c = i % 5 == 0 ? a : vec3::add(a, Vec3{small(rng), small(rng), small(rng)});
    s.facets.push_back({a, b, c});
    // The shared value 0.1 makes facets at different places tie in value, besides the ties from
    // the copies.
    s.values.push_back(i % 11 == 0 ? 0.1 : value(rng));
  }
  // The range goes 0.1 beyond the unit cube on all sides, so some queries start outside the cloud
  // of facets.
  std::uniform_real_distribution<double> wide(-0.1, 1.1);
  for (int q = 0; q < 10000; ++q) s.points.push_back({wide(rng), wide(rng), wide(rng)});
  return s;
}

// The four lists run parallel to the query points: entry q answers point q.
struct Answers {
  std::vector<FacetHit> nearest, filtered, graded, within;
};

bool every_third(std::uint32_t f) { return f % 3 == 0; }

Answers query_all(const BrepIndex& index, const FacetValues& values, const std::vector<Vec3>& points) {
  Answers a;
  for (const Vec3& p : points) {
    FacetHit h;
    index.nearest_facet_bounded(p, h);
    a.nearest.push_back(h);
    // A hit is also the starting bound of the query it is given to, so without the reset the last
    // result would cut off the next search.
    h = {};
    index.nearest_facet(p, every_third, h);
    a.filtered.push_back(h);
    h = {};
    index.graded_min(values, p, 0.5, h);
    a.graded.push_back(h);
    h = {};
    // The scan in RandomQueriesMatchALinearScan repeats this radius and the slope 0.5 above;
    // change them together.
    index.min_value_within(values, p, 0.04, h);
    a.within.push_back(h);
  }
  return a;
}

// Checks `hit` against a scan: the least of measure(f) over the facets `use` passes
// (with measure NaN-free), bit for bit; the facet is one of those giving it.
template <class Use, class Measure>
void expect_scan(const FacetHit& hit, std::size_t count, Use&& use, Measure&& measure, const char* what, int q) {
  double best = kIndexInf;
  for (std::uint32_t f = 0; f < count; ++f)
    if (use(f)) best = std::min(best, measure(f));
  // Infinity here means that no facet passed `use`, which holds because the measures are finite.
  // The hit then names no facet to check.
  if (best == kIndexInf) {
    EXPECT_EQ(hit.found, 0u) << what << " " << q;
    return;
  }
  ASSERT_EQ(hit.found, 1u) << what << " " << q;
  EXPECT_EQ(hit.value, best) << what << " " << q;
  // Equal facets may be met in any order by the tree, so the facet is checked by its measure and
  // not by its number.
  EXPECT_TRUE(use(hit.facet) && measure(hit.facet) == best) << what << " " << q;
}

}  // namespace

TEST(BrepIndex, RandomQueriesMatchALinearScan) {
  const Soup s = random_soup();
  const BrepIndex index = BrepIndex::build(s.facets);
  const FacetValues values = index.facet_values(s.values);
  const Answers ours = query_all(index, values, s.points);
  const auto all = [](std::uint32_t) { return true; };
  int unique = 0;
  for (int q = 0; q < static_cast<int>(s.points.size()); ++q) {
    const Vec3& p = s.points[q];
    std::vector<double> d2(s.facets.size());
    // The squared distances are computed once per point and shared by the four scans. The results
    // are compared exactly, so this must round as the index does.
    for (std::size_t f = 0; f < s.facets.size(); ++f) d2[f] = brep::facet_distance_sq(p, s.facets[f]);
    const auto dist = [&](std::uint32_t f) { return d2[f]; };
    expect_scan(ours.nearest[q], s.facets.size(), all, dist, "nearest", q);
    expect_scan(ours.filtered[q], s.facets.size(), every_third, dist, "filtered", q);
    expect_scan(ours.graded[q], s.facets.size(), all,
                [&](std::uint32_t f) { return s.values[f] + 0.5 * std::sqrt(d2[f]); }, "graded", q);
    // The radius is compared in squared form and inclusively, so a facet exactly at 0.04 counts.
    expect_scan(ours.within[q], s.facets.size(), [&](std::uint32_t f) { return d2[f] <= 0.04 * 0.04; },
                [&](std::uint32_t f) { return s.values[f]; }, "within", q);
    // Where the nearest facet is unique it is the one reported.
    if (std::count(d2.begin(), d2.end(), ours.nearest[q].value) == 1) ++unique;
    // An ASSERT inside expect_scan leaves that function only, so the loop has to stop itself, or
    // one fault could print thousands of messages.
    if (::testing::Test::HasFailure()) break;
  }
  // Makes sure that ties stay rare: at over 9000 of the 10000 points a single facet gives the
  // least distance, so the scan pins down its number too.
  EXPECT_GT(unique, 9000);
}

TEST(BrepIndex, RayCrossingsOfTheUnitFacet) {
  const BrepFacet f = unit_facet(0, 0, 2);
  const Vec3 down{0, 0, -1};
  // Makes the slanted direction a unit vector, so t is a length: the ray drops 1 and moves 1 along
  // x to reach (0.25, 0.25, 2) after √2.
  const double s = std::sqrt(0.5);
  struct Case {
    const char* what;
    Vec3 origin, dir;
    double t;
  };
  const Case cases[] = {
      {"straight down", {0.25, 0.25, 5}, down, 3},
      {"up from below", {0.25, 0.25, -1}, {0, 0, 1}, 3},
      {"slanted", {-0.75, 0.25, 3}, {s, 0, -s}, std::sqrt(2.0)},
      {"through a corner", {0, 0, 3}, down, 1},
      {"through the hypotenuse", {0.5, 0.5, 4}, down, 2},
      {"beside it", {0.75, 0.75, 5}, down, kIndexInf},
      {"pointing away", {0.25, 0.25, 5}, {0, 0, 1}, kIndexInf},
      {"within its plane", {-1, 0.25, 2}, {1, 0, 0}, kIndexInf},
  };
  // Corners and edges count as crossed, while a ray parallel to the facet's plane gives infinity
  // even when it runs through the triangle.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(brep::ray_facet(c.origin, c.dir, f), c.t) << c.what;
  // A facet without area is never crossed.
  EXPECT_EQ(brep::ray_facet({0.25, 0, 5}, down, {Vec3{0, 0, 2}, Vec3{1, 0, 2}, Vec3{0, 0, 2}}), kIndexInf);
}

TEST(BrepIndex, RandomRaysMatchALinearScan) {
  const Soup s = random_soup();
  const BrepIndex index = BrepIndex::build(s.facets);
  std::mt19937_64 rng(31);
  std::normal_distribution<double> n(0, 1);
  int crossed = 0;
  for (int q = 0; q < 3000; ++q) {
    Vec3 dir{n(rng), n(rng), n(rng)};
    // Scaling three independent normal values to length 1 gives directions spread evenly over the
    // sphere.
    dir = vec3::scale(dir, 1.0 / vec3::norm(dir));
    const Vec3& from = s.points[q];
    // Leaves out one facet per ray, here facet q. A planted copy of it has another number and can
    // still be hit.
    const auto skip = static_cast<std::uint32_t>(q % s.facets.size());
    FacetHit hit;
    index.first_crossing(from, dir, skip, hit);
    double best = kIndexInf;
    for (std::uint32_t f = 0; f < s.facets.size(); ++f) {
      const double t = brep::ray_facet(from, dir, s.facets[f]);
      if (f != skip && t > 0.0) best = std::min(best, t);
    }
    if (best == kIndexInf) {
      EXPECT_EQ(hit.found, 0u) << q;
      continue;
    }
    ++crossed;
    ASSERT_EQ(hit.found, 1u) << q;
    EXPECT_EQ(hit.value, best) << q;
    // Recomputing the crossing accepts any of several identical facets, as the copies give the
    // same t.
    EXPECT_EQ(brep::ray_facet(from, dir, s.facets[hit.facet]), best) << q;
  }
  // Keeps the test from passing on misses alone: over 800 of the 3000 rays must hit something.
  EXPECT_GT(crossed, 800);
}

TEST(BrepIndex, ConcurrentQueriesAndFirstUsersAgree) {
  const Soup s = random_soup();
  Plc plc;
  for (const BrepFacet& f : s.facets) {
    // Taken before the three corners are added, so each triangle gets vertices of its own and
    // triangle k stands for facet k of the soup.
    const auto base = static_cast<std::uint32_t>(plc.vertices.size());
    for (const Vec3& c : f) plc.vertices.push_back(c);
    plc.triangles.push_back({base, base + 1, base + 2});
  }
  // The slot is const and starts empty; get_or_build fills it on first use all the same.
  const BrepIndexSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes to its own element without a lock and
  // nothing is reallocated.
  std::vector<std::shared_ptr<const BrepIndex>> seen(kThreads);
  std::vector<Answers> answers(kThreads);
  // Holds the threads until all eight have arrived, so that they compete for the first build.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t; the rest is
    // captured by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = slot.get_or_build(plc);
      const FacetValues values = seen[t]->facet_values(s.values);
      answers[t] = query_all(*seen[t], values, s.points);
    });
  }
  // The results may be read only after the joins, which order the threads' writes before the
  // checks.
  for (std::thread& th : threads) th.join();
  // Compares pointers, not contents: all threads must have received the same index object, however
  // many tried to build it.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << t;
  EXPECT_EQ(slot.get(), seen[0]);
  const auto same = [](const std::vector<FacetHit>& a, const std::vector<FacetHit>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].found != b[i].found || a[i].facet != b[i].facet || a[i].value != b[i].value) return false;
    return a.size() == b.size();
  };
  // Stricter than the scan: even among tied facets the same number must come back, since the
  // threads walk the same tree in the same order.
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_TRUE(same(answers[t].nearest, answers[0].nearest)) << t;
    EXPECT_TRUE(same(answers[t].filtered, answers[0].filtered)) << t;
    EXPECT_TRUE(same(answers[t].graded, answers[0].graded)) << t;
    EXPECT_TRUE(same(answers[t].within, answers[0].within)) << t;
  }
}
