// Block planning on size-field stand-ins (octrees built by hand): the element estimate
// beside its integral, the block target, the plans of a unit cube, the clearance of
// every cut from the points, the snap to earlier cuts, the clearance sweep beside its
// direct definition, and the fallback decision on made-up mesher errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/text_format.hpp"
#include "geometry-kernel/csg/tri.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tet/mesher/block_driver.hpp"
#include "geometry-kernel/tet/mesher/block_plan.hpp"

using namespace tessark;

namespace {

// A size field over the cube around [lo, hi] (the field's own root cube) refined
// uniformly to `depth`, each leaf holding `size` at its cell's centre.
SizeField plan_field(const Vec3& lo, const Vec3& hi, int depth, const std::function<double(const Vec3&)>& size) {
  const Vec3 centre{0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1]), 0.5 * (lo[2] + hi[2])};
  const double half = 0.5 * std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}) * 1.0001;
  struct Cell {
    Index node;
    int ix, iy, iz;
  };
  std::vector<SizeNode> nodes(1);
  std::vector<Cell> level{{0, 0, 0, 0}};
  for (int d = 0; d < depth; ++d) {
    std::vector<Cell> next;
    for (const Cell& c : level) {
      nodes[c.node].children = static_cast<Index>(nodes.size());
      for (int o = 0; o < 8; ++o) {
        nodes.emplace_back();
        next.push_back(Cell{static_cast<Index>(nodes.size() - 1), 2 * c.ix + (o & 1), 2 * c.iy + ((o >> 1) & 1),
                            2 * c.iz + ((o >> 2) & 1)});
      }
    }
    level = std::move(next);
  }
  const double cell = 2.0 * half / static_cast<double>(1 << depth);
  for (const Cell& c : level) {
    const Vec3 at{centre[0] - half + (c.ix + 0.5) * cell, centre[1] - half + (c.iy + 0.5) * cell,
                  centre[2] - half + (c.iz + 0.5) * cell};
    nodes[c.node].size = size(at);
  }
  return SizeField(std::move(nodes), lo, hi, 0.0);
}

SizeField plan_constant_field(double h) { return SizeField({SizeNode{h}}, Vec3{0, 0, 0}, Vec3{1, 1, 1}, 0.0); }

std::vector<Vec3> plan_box_corners(const Vec3& lo, const Vec3& hi) {
  std::vector<Vec3> out;
  for (int i = 0; i < 8; ++i) out.push_back(Vec3{(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2]});
  return out;
}

std::vector<double> plan_sizes(const std::vector<Vec3>& points, const SizeField& field) {
  std::vector<double> out;
  for (const Vec3& p : points) out.push_back(std::min(field.size_at(p), 1e300));
  return out;
}

// The clearance score as defined: the points within 4 hmax of x, their smallest
// distance over size, capped at 4.
void plan_direct_scores(std::span<const blocks::AxisPoint> sorted, double hmax, std::span<const double> positions,
                        std::span<double> scores) {
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const double x = positions[i];
    double smallest = std::numeric_limits<double>::infinity();
    for (const blocks::AxisPoint& p : sorted)
      if (std::abs(x - p.c) <= 4.0 * hmax) {
        const double r = std::abs(x - p.c) / p.h;
        if (r < smallest) smallest = r;
      }
    scores[i] = std::min(4.0, smallest);
  }
}

// The leaves of the plan's tree reached from the root, their block numbers.
std::vector<std::uint32_t> plan_leaf_blocks(const BlockPlan& plan) {
  std::vector<std::uint32_t> out, stack{0};
  while (!stack.empty()) {
    const BlockNode node = plan.nodes.at(stack.back());
    stack.pop_back();
    if (const auto* leaf = std::get_if<BlockNode::Leaf>(&node.value)) {
      out.push_back(leaf->block);
      continue;
    }
    const auto& split = std::get<BlockNode::Split>(node.value);
    stack.push_back(split.lower);
    stack.push_back(split.upper);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the tree's shape: every node reached once, blocks 0..n-1 once each, one cut
// per split; and that no cut passes within one local size of a point of its block.
void expect_sound_plan(const BlockPlan& plan, const std::vector<Vec3>& points, const std::vector<double>& sizes,
                       const std::string& what) {
  const std::vector<std::uint32_t> blocks = plan_leaf_blocks(plan);
  EXPECT_EQ(plan.nodes.size(), 2 * blocks.size() - 1) << what;
  EXPECT_EQ(plan.cuts.size() + 1, blocks.size()) << what;
  for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], i) << what;
  for (const BlockCut& cut : plan.cuts)
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Vec3& p = points[i];
      bool inside = true;
      for (int k = 0; k < 3; ++k) inside = inside && cut.lo[k] <= p[k] && p[k] <= cut.hi[k];
      if (!inside) continue;
      EXPECT_GE(std::abs(p[cut.axis] - cut.position), sizes[i])
          << what << ": the cut x" << cut.axis << " = " << cut.position << " passes by point " << i;
    }
}

// The corners of `count` boxes at random places of the unit cube, every coordinate on a
// grid of step `step`: points that share coordinates and leave gaps, as models do.
std::vector<Vec3> plan_feature_points(std::mt19937_64& rng, int count, double step) {
  std::uniform_int_distribution<int> cell(0, static_cast<int>(std::lround(1.0 / step)) - 2);
  std::uniform_int_distribution<int> width(1, 2);
  std::vector<Vec3> out;
  for (int b = 0; b < count; ++b) {
    Vec3 lo{}, hi{};
    for (int k = 0; k < 3; ++k) {
      const int c = cell(rng);
      lo[k] = c * step;
      hi[k] = std::min(c + width(rng), static_cast<int>(std::lround(1.0 / step))) * step;
    }
    for (const Vec3& p : plan_box_corners(lo, hi)) out.push_back(p);
  }
  return out;
}

std::vector<std::string> plan_records(const log::Session& s, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : s.records)
    if (r.stage == "mesher.blocks" && r.level == level) out.push_back(r.message);
  return out;
}

}  // namespace

TEST(BlockPlan, EstimatesIntegrateEightAndAHalfOverTheCubedSize) {
  // Constant size: 8.5 V / h^3 over the widened unit cube, V = (1 + 0.02 sqrt 3)^3.
  const std::optional<blocks::PlanBox> box = blocks::planning_box(plan_box_corners({0, 0, 0}, {1, 1, 1}));
  ASSERT_TRUE(box);
  const double side = 1.0 + 0.02 * std::sqrt(3.0);
  EXPECT_NEAR(side * side * side, 1.107564617673514, 1e-15);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(box->hi[k] - box->lo[k], side, 1e-15);
  struct Case {
    double h;
    double expected;
    bool plans;
  };
  for (const Case c : {Case{0.026, 535634, true}, Case{0.027, 478296, false}}) {
    const SizeField field = plan_constant_field(c.h);
    const blocks::SlabEstimates slabs = blocks::estimate_slabs(box->lo, box->hi, 0, 1, 2, field);
    EXPECT_EQ(std::round(blocks::slab_sum(slabs)), c.expected) << c.h;
    for (double s : slabs) EXPECT_NEAR(s, c.expected / 32, 1e-6 * c.expected) << c.h;
    const std::vector<Vec3> corners = plan_box_corners({0, 0, 0}, {1, 1, 1});
    const BlockPlan plan = blocks::plan_blocks(corners, plan_sizes(corners, field), field, 8);
    EXPECT_EQ(!plan.cuts.empty(), c.plans) << c.h;
  }

  // Sizes by octant, h = 0.02 below the middle in z and 0.04 above: along z the slabs
  // below carry 8 times those above; along x every slab carries the same.
  const Vec3 lo{0, 0, 0}, hi{1, 1, 1};
  const SizeField graded = plan_field(lo, hi, 1, [](const Vec3& p) { return p[2] < 0.5 ? 0.02 : 0.04; });
  // The slabs of a box that is the field's root cube meet no octant boundary.
  const double s = 1.0001, o = 0.5 - 0.5 * s;
  const Vec3 cube_lo{o, o, o}, cube_hi{o + s, o + s, o + s};
  const double cell = s * s * s / 2048;
  const blocks::SlabEstimates along_z = blocks::estimate_slabs(cube_lo, cube_hi, 2, 0, 1, graded);
  for (std::size_t k = 0; k < 32; ++k)
    EXPECT_NEAR(along_z[k], 64 * 8.5 * cell / std::pow(k < 16 ? 0.02 : 0.04, 3), 1e-9 * along_z[0]) << k;
  const blocks::SlabEstimates along_x = blocks::estimate_slabs(cube_lo, cube_hi, 0, 1, 2, graded);
  for (std::size_t k = 0; k < 32; ++k)
    EXPECT_NEAR(along_x[k], 32 * 8.5 * cell * (1 / std::pow(0.02, 3) + 1 / std::pow(0.04, 3)), 1e-9 * along_x[0]);
  // A size that is not a positive number adds nothing.
  for (const double bad : {0.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    const SizeField odd = plan_field(lo, hi, 1, [&](const Vec3& p) { return p[0] < 0.5 ? bad : 0.5; });
    const blocks::SlabEstimates e = blocks::estimate_slabs(cube_lo, cube_hi, 0, 1, 2, odd);
    for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(e[k], 0.0) << bad;
    EXPECT_GT(e[16], 0.0);
  }
}

TEST(BlockPlan, TargetFollowsTheThreadsWithinItsBounds) {
  struct Case {
    double estimate;
    std::size_t threads;
    std::optional<double> target;
  };
  for (const Case c : {Case{499999, 8, std::nullopt}, Case{500000, 8, 100000}, Case{500000, 1, 125000},
                       Case{4e6, 8, 125000}, Case{1e7, 8, 250000}, Case{1e6, 1, 250000}, Case{1e9, 64, 250000},
                       Case{std::nan(""), 8, std::nullopt}})
    EXPECT_EQ(blocks::block_target(c.estimate, c.threads), c.target) << c.estimate << " on " << c.threads;
}

TEST(BlockPlan, UnitCubePlansFollowThePoolSize) {
  // Constant size h over the unit cube: the estimate halves with every cut, and a block
  // below twice the target stays whole.
  struct Case {
    double h;
    std::size_t threads;
    std::size_t blocks;
  };
  const std::vector<Vec3> corners = plan_box_corners({0, 0, 0}, {1, 1, 1});
  for (const Case c : {Case{0.027, 8, 1}, Case{0.026, 8, 4}, Case{0.02, 8, 8}, Case{0.02, 1, 4}, Case{0.015, 1, 8}}) {
    const SizeField field = plan_constant_field(c.h);
    const std::vector<double> sizes = plan_sizes(corners, field);
    log::begin();
    const BlockPlan plan = blocks::plan_blocks(corners, sizes, field, c.threads);
    const log::Session session = log::end(log::Clock::now());
    const std::string what = "h " + std::to_string(c.h) + " on " + std::to_string(c.threads);
    EXPECT_EQ(plan.cuts.size() + 1, c.blocks) << what;
    expect_sound_plan(plan, corners, sizes, what);
    EXPECT_NEAR(plan.tolerance, 1e-9 * std::sqrt(3.0), 1e-24);
    const std::vector<std::string> lines = plan_records(session, log::Level::Debug);
    ASSERT_EQ(lines.size(), plan.cuts.size()) << what;
    if (plan.cuts.empty()) continue;
    // The first cut halves the cube through its middle, in x.
    const BlockCut& first = plan.cuts[0];
    EXPECT_EQ(first.axis, 0u) << what;
    EXPECT_NEAR(first.position, 0.5, 1e-12) << what;
    EXPECT_EQ(lines[0], "cut x0 = " + quellon::text::plain(first.position) + " over " + to_text(first.lo) + ".." +
                            to_text(first.hi));
    // The upper child is planned first: the second cut lies in x >= 0.5.
    if (plan.cuts.size() > 1) {
      EXPECT_GE(plan.cuts[1].lo[0], first.position) << what;
    }
  }
}

TEST(BlockPlan, ABlockBelowTwiceTheTargetAlongAnyAxisStaysWhole) {
  // A thin slab of fine size in x that the slab centres along x sample and the cell
  // centres of the other axes miss: the sum along x is far larger than along y.
  const std::vector<Vec3> corners = plan_box_corners({0, 0, 0}, {1, 1, 1});
  const std::optional<blocks::PlanBox> box = blocks::planning_box(corners);
  const double fine_below = box->lo[0] + (box->hi[0] - box->lo[0]) / 32;
  const SizeField field =
      plan_field(box->lo, box->hi, 5, [&](const Vec3& p) { return p[0] < fine_below ? 0.003 : 0.06; });
  const double along_x = blocks::slab_sum(blocks::estimate_slabs(box->lo, box->hi, 0, 1, 2, field));
  const double along_y = blocks::slab_sum(blocks::estimate_slabs(box->lo, box->hi, 1, 2, 0, field));
  ASSERT_GT(along_x, 1e6);
  ASSERT_LT(along_y, 1e5);  // below 2T for any target
  const BlockPlan cube = blocks::plan_blocks(corners, plan_sizes(corners, field), field, 1);
  EXPECT_TRUE(cube.cuts.empty());
  // The same points flattened in y and z (only x is long enough to cut) are cut.
  std::vector<Vec3> flat = corners;
  for (Vec3& p : flat) p[1] = p[2] = std::min(p[1], 0.3);
  const BlockPlan bar = blocks::plan_blocks(flat, plan_sizes(flat, field), field, 1);
  EXPECT_FALSE(bar.cuts.empty());
}

TEST(BlockPlan, NoCutPassesWithinALocalSizeOfAPointAndTheSweepScoresAsDefined) {
  // Feature corners on a grid of 0.05 under a size growing in x, several pools.
  std::mt19937_64 rng(107);
  int cut_plans = 0;
  for (int round = 0; round < 6; ++round) {
    const std::vector<Vec3> points = plan_feature_points(rng, 10 + 15 * round, 0.05);
    const std::optional<blocks::PlanBox> box = blocks::planning_box(points);
    const SizeField field = plan_field(box->lo, box->hi, 4, [](const Vec3& p) { return 0.009 + 0.02 * p[0] * p[0]; });
    const std::vector<double> sizes = plan_sizes(points, field);
    for (std::size_t threads : {1u, 3u, 8u}) {
      const std::string what = "round " + std::to_string(round) + " on " + std::to_string(threads);
      const BlockPlan plan = blocks::plan_blocks(points, sizes, field, threads);
      expect_sound_plan(plan, points, sizes, what);
      cut_plans += plan.cuts.size() > 2;
      // The direct scores give the same plan, cut for cut.
      const BlockPlan direct = blocks::plan_blocks(points, sizes, field, threads, plan_direct_scores);
      ASSERT_EQ(direct.cuts.size(), plan.cuts.size()) << what;
      for (std::size_t k = 0; k < plan.cuts.size(); ++k) {
        EXPECT_EQ(direct.cuts[k].axis, plan.cuts[k].axis) << what;
        EXPECT_EQ(direct.cuts[k].position, plan.cuts[k].position) << what;
        EXPECT_EQ(direct.cuts[k].lo, plan.cuts[k].lo) << what;
        EXPECT_EQ(direct.cuts[k].hi, plan.cuts[k].hi) << what;
      }
      ASSERT_EQ(direct.nodes.size(), plan.nodes.size()) << what;
      EXPECT_EQ(plan_leaf_blocks(direct), plan_leaf_blocks(plan)) << what;
    }
  }
  EXPECT_GT(cut_plans, 6);  // the fixture does exercise cutting
}

TEST(BlockPlan, ClearanceSweepEqualsTheDirectScoresBitForBit) {
  // Random points with repeated coordinates, sizes of zero and of very different
  // magnitudes; positions on points, between them and far away.
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = round < 4 ? static_cast<std::size_t>(round) : 10 + rng() % 400;
    std::uniform_real_distribution<double> coordinate(0.0, 1.0);
    std::vector<blocks::AxisPoint> points;
    for (std::size_t i = 0; i < n; ++i) {
      double c = coordinate(rng);
      if (i > 0 && rng() % 4 == 0) c = points[rng() % points.size()].c;  // repeats
      if (rng() % 5 == 0) c = std::round(c * 20) / 20;
      double h = std::exp(std::uniform_real_distribution<double>(std::log(1e-4), std::log(0.2))(rng));
      if (rng() % 17 == 0) h = 0.0;
      points.push_back(blocks::AxisPoint{c, h});
    }
    std::sort(points.begin(), points.end(), [](const auto& l, const auto& r) { return l.c < r.c; });
    double hmax = 0.0;
    for (const auto& p : points) hmax = std::max(hmax, p.h);
    std::vector<double> positions;
    for (int k = 0; k < 300; ++k) {
      const std::uint64_t pick = rng() % 4;
      if (pick == 0 && !points.empty()) positions.push_back(points[rng() % points.size()].c);
      else if (pick == 1 && points.size() > 1) {
        const std::size_t i = rng() % (points.size() - 1);
        const auto &p = points[i], &q = points[i + 1];
        positions.push_back((p.c * q.h + q.c * p.h) / (p.h + q.h));
      } else
        positions.push_back(std::uniform_real_distribution<double>(-0.5, 1.5)(rng));
    }
    std::vector<double> fast(positions.size()), direct(positions.size());
    blocks::clearance_scores(points, hmax, positions, fast);
    plan_direct_scores(points, hmax, positions, direct);
    for (std::size_t k = 0; k < positions.size(); ++k)
      ASSERT_EQ(fast[k], direct[k]) << "round " << round << ", position " << positions[k];
  }
}

TEST(BlockPlan, LaterCutsSnapToAnEarlierCutNearby) {
  // A box long in y and flat in z: the root is cut in y, then each half in x. The lower
  // half's sizes shift its own middle in x by less than a size, and points across its
  // middle in y keep it from being cut there; its cut takes the upper half's position.
  std::vector<Vec3> corners = plan_box_corners({0, 0, 0}, {0.9, 2.0, 0.3});
  const std::optional<blocks::PlanBox> box = blocks::planning_box(corners);
  const double mid_y = 0.5 * (box->lo[1] + box->hi[1]), mid_x = 0.5 * (box->lo[0] + box->hi[0]);
  const double lower_mid_y = 0.5 * (box->lo[1] + mid_y);
  for (double dy : {-0.02, 0.0, 0.02})
    for (double x : {0.0, 0.9}) corners.push_back(Vec3{x, lower_mid_y + dy, 0.0});
  const SizeField field = plan_field(box->lo, box->hi, 5, [&](const Vec3& p) {
    if (p[1] >= mid_y) return 0.016;
    return p[0] < mid_x ? 0.016 : 0.0163;
  });
  const std::vector<double> sizes = plan_sizes(corners, field);
  const BlockPlan plan = blocks::plan_blocks(corners, sizes, field, 1);
  expect_sound_plan(plan, corners, sizes, "snap");
  ASSERT_EQ(plan.cuts.size(), 3u);
  EXPECT_EQ(plan.cuts[0].axis, 1u);
  ASSERT_EQ(plan.cuts[1].axis, 0u);
  ASSERT_EQ(plan.cuts[2].axis, 0u);
  EXPECT_GE(plan.cuts[1].lo[1], plan.cuts[0].position);  // the upper half first
  EXPECT_EQ(plan.cuts[2].position, plan.cuts[1].position);
  // Left alone, the lower half would be cut at the middle of its estimate.
  const BlockCut& lower = plan.cuts[2];
  const blocks::SlabEstimates e = blocks::estimate_slabs(lower.lo, lower.hi, 0, 1, 2, field);
  const double total = blocks::slab_sum(e);
  double run = 0.0, q50 = lower.hi[0];
  for (std::size_t k = 0; k < 32; ++k) {
    const double before = run;
    run += e[k];
    if (e[k] > 0 && run >= 0.5 * total) {
      q50 = lower.lo[0] + (lower.hi[0] - lower.lo[0]) / 32 * (k + (0.5 * total - before) / e[k]);
      break;
    }
  }
  EXPECT_GT(std::abs(q50 - lower.position), 0.003);
  EXPECT_LE(std::abs(q50 - lower.position), 0.0163);
}

TEST(BlockPlan, APointOnACutGoesToTheUpperBlock) {
  const std::vector<Vec3> points{{0.2, 0, 0}, {0.5, 1, 0}, {0.7, 0, 0}, {0.5, 0, 1}, {0.49999999999999994, 0, 0}};
  const std::vector<std::uint32_t> all{4, 3, 2, 1, 0};
  const auto [below, above] = blocks::split_points(points, all, 0, 0.5);
  EXPECT_EQ(below, (std::vector<std::uint32_t>{4, 0}));
  EXPECT_EQ(above, (std::vector<std::uint32_t>{3, 2, 1}));
}

TEST(BlockPlan, NoPointsAndPeriodicPairsGiveNoBlocks) {
  const SizeField field = plan_constant_field(0.02);
  const BlockPlan empty = blocks::plan_blocks({}, {}, field, 8);
  EXPECT_TRUE(empty.cuts.empty());
  ASSERT_EQ(empty.nodes.size(), 1u);
  EXPECT_EQ(empty.nodes[0], BlockNode::leaf(0));

  Plc plc;
  plc.vertices = plan_box_corners({0, 0, 0}, {1, 1, 1});
  MeshSizing sizing;
  EXPECT_EQ(blocks::plan_model(plc, field, sizing, 8).cuts.size(), 7u);  // 1.2e6 tetrahedra in eight blocks
  sizing.periodic_pairs = {PeriodicPair{{1, 0, 0}, 0, 1}};
  const BlockPlan periodic = blocks::plan_model(plc, field, sizing, 8);
  EXPECT_TRUE(periodic.cuts.empty());
  EXPECT_EQ(periodic.nodes.size(), 1u);
}

namespace {

// One cut at x = 0.5 over the box [0, 1]^3, and a field of size 0.25: a point is near
// the cut within 1 of its plane and of the box on the other axes.
BlockPlan fallback_plan() {
  BlockPlan plan = BlockPlan::make(plan_box_corners({0, 0, 0}, {1, 1, 1}));
  plan.cuts.push_back(BlockCut{0, 0.5, {0, 0, 0}, {1, 1, 1}});
  return plan;
}

MeshError fallback_not_closed(const Vec3& at) { return MeshError{MeshError::RegionNotClosed{3, 4, at}}; }

MeshError fallback_missing(std::vector<std::pair<std::uint32_t, Vec3>> spots) {
  SurfaceError::RegionsMissEdges missing{7, {}};
  for (const auto& [face, at] : spots) missing.spots.push_back(Near{face, "plane", 1, at, 1.0, 0.25});
  return MeshError{MeshError::Surface{SurfaceError{std::move(missing)}}};
}

// Cut faces 0 and 1 lie on model face 5, face 2 alone on model face 6, face 3 on a cut.
CutModel fallback_cut_model() {
  CutModel cut;
  cut.region_origins = {0, 1, 1};
  cut.face_origins = {{1, 5}, {1, 5}, {1, 6}, {0, 0}};
  return cut;
}

}  // namespace

TEST(BlockFallback, OnlyFailuresThatACutMayHaveCausedFallBack) {
  const BlockPlan plan = fallback_plan();
  const SizeField field = plan_constant_field(0.25);
  const CutModel cut = fallback_cut_model();
  const double beyond = std::nextafter(1.5, 2.0);
  struct Case {
    const char* what;
    MeshError error;
    bool falls_back;
  };
  const std::vector<Case> cases{
      {"a chart failure anywhere", MeshError{MeshError::Surface{SurfaceError{SurfaceError::EmptyMesh{2}}}}, true},
      {"not closed one size-times-4 from the plane", fallback_not_closed({1.5, 0.5, 0.5}), true},
      {"not closed just beyond", fallback_not_closed({beyond, 0.5, 0.5}), false},
      {"not closed past the cut's edge", fallback_not_closed({0.5, 2.0, 0.5}), true},
      {"not closed beyond the cut's edge", fallback_not_closed({0.5, 0.5, std::nextafter(2.0, 3.0)}), false},
      {"not filled near", MeshError{MeshError::RegionNotFilled{2, CdtStuck{{0, 1, 2}, {0.2, 0.1, 0.9}}}}, true},
      {"not filled away", MeshError{MeshError::RegionNotFilled{2, CdtStuck{{0, 1, 2}, {-0.6, 0.1, 0.9}}}}, false},
      {"missing edges without spots", fallback_missing({}), true},
      {"missing edges on a cut face", fallback_missing({{3, {0.5, 0.5, 0.5}}}), true},
      {"missing edges on a split model face", fallback_missing({{1, {0.6, 0.5, 0.5}}, {0, {0.4, 0, 0}}}), true},
      {"missing edges on a whole model face", fallback_missing({{1, {0.6, 0.5, 0.5}}, {2, {0.6, 0.5, 0.5}}}), false},
      {"missing edges with a spot away", fallback_missing({{3, {0.5, 0.5, 0.5}}, {0, {2.0, 0.5, 0.5}}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(blocks::falls_back(c.error, plan, cut, field), c.falls_back) << c.what;
}

TEST(BlockFallback, ACutFailureNearACutMeshesWholeAndOneAwayIsReturned) {
  const BlockPlan plan = fallback_plan();
  const SizeField field = plan_constant_field(0.25);
  const CutModel cut = fallback_cut_model();
  VolumeMesh whole;
  whole.vertex_count = 42;
  struct Case {
    const char* what;
    const CutModel* cut;
    std::optional<Vec3> fails_at;  // where the cut model fails, when it does
    bool whole_fails;
    std::vector<bool> runs;        // per run, whether it had the cut model
    std::optional<std::string> line;
  };
  const std::vector<Case> cases{
      {"cut model meshes", &cut, std::nullopt, false, {true}, std::nullopt},
      {"fails away from the cut", &cut, Vec3{3, 0, 0}, false, {true}, std::nullopt},
      {"fails near the cut", &cut, Vec3{0.5, 0.5, 0.5}, false, {true, false},
       "in blocks: region 3 is not closed (4 open edges, one at [0.5, 0.5, 0.5]); meshed whole instead"},
      {"fails near the cut, whole fails too", &cut, Vec3{0.5, 0.5, 0.5}, true, {true, false},
       "in blocks: region 3 is not closed (4 open edges, one at [0.5, 0.5, 0.5]); meshed whole instead"},
      {"whole from the start", nullptr, Vec3{0.5, 0.5, 0.5}, false, {false}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<bool> runs;
    const mesher::BlockMesher mesher = [&](const CutModel* given) -> quellon::Result<VolumeMesh, MeshError> {
      runs.push_back(given != nullptr);
      if (given && c.fails_at) return quellon::fail(fallback_not_closed(*c.fails_at));
      if (!given && (c.whole_fails || (!c.cut && c.fails_at)))
        return quellon::fail(MeshError{MeshError::RegionNotClosed{9, 1, {0, 0, 0}}});
      return whole;
    };
    log::begin();
    auto result = mesher::mesh_with_fallback(plan, c.cut, field, mesher);
    const log::Session session = log::end(log::Clock::now());
    EXPECT_EQ(runs, c.runs) << c.what;
    const std::vector<std::string> lines = plan_records(session, log::Level::Info);
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{}) << c.what;
    const bool first_failure_returned = c.fails_at && runs.size() == 1;
    if (c.whole_fails || (!c.cut && c.fails_at)) {
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_EQ(std::get<MeshError::RegionNotClosed>(result.error().value).region, 9u) << c.what;
    } else if (first_failure_returned) {
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_EQ(std::get<MeshError::RegionNotClosed>(result.error().value).region, 3u) << c.what;
    } else {
      ASSERT_TRUE(result.ok()) << c.what;
      EXPECT_EQ(result->vertex_count, 42u) << c.what;
    }
  }
}
