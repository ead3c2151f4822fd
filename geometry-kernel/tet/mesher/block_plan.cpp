/*
 * Cuts a large model's box into blocks by recursive axis-aligned planes. plan_model samples the
 * size field at the model's points and hands them to plan_blocks, which estimates the tetrahedra
 * in slabs, derives a target per block and works through a stack of boxes. A box either becomes a
 * leaf or is cut at the candidate whose clearance score is best, its points being parted between
 * two new boxes. Cuts already made feed back into later choices through snapping, so the order in
 * which boxes leave the stack shapes the result. near_cut reads the finished cut list.
 */
#include "geometry-kernel/tet/mesher/block_plan.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "common/cancel.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/csg/tri.hpp"
#include "geometry-kernel/exact/log.hpp"

namespace tessark::blocks {
namespace {

// A block waiting to be planned: its box, its node and the points inside it.
struct PendingBlock {
  Vec3 lo{};
  Vec3 hi{};
  // Index into the plan's nodes of the placeholder leaf that this block overwrites once it is
  // planned.
  std::uint32_t node = 0;
  std::vector<std::uint32_t> points;
};

// The best cut found so far for a block.
struct CutChoice {
  std::uint64_t axis = 0;
  double position = 0.0;
  double score = 0.0;
  // Distance from the median of the estimate as a fraction of the block's extent; it decides
  // between equal scores.
  double dist = 0.0;
};

// The position at which the running sum of `estimates` reaches q of their sum `total`,
// interpolated inside its slab; hi when no slab with a positive estimate reaches it.
double plan_quantile(const SlabEstimates& estimates, double total, double q, double lo, double hi) {
  const double w = (hi - lo) / static_cast<double>(SLAB_COUNT);
  // With estimates 10 and 30 in the first two slabs, a total of 40 and q = 0.5, the target is 20:
  // slab 1 raises the sum from 10 to 40, so the result is lo + w * (1 + 10/30).
  const double target = q * total;
  double run = 0.0;
  for (std::size_t k = 0; k < SLAB_COUNT; ++k) {
    const double before = run;
    run += estimates[k];
    // The test for a positive estimate also keeps the division below from dividing by zero.
    if (estimates[k] > 0.0 && run >= target)
      return lo + w * (static_cast<double>(k) + (target - before) / estimates[k]);
  }
  return hi;
}

// Earlier cut positions on one axis with a clearance of at least 1, ascending, each
// with its place in cut order, for the snap of later candidates.
struct SnapTarget {
  double position = 0.0;
  double score = 0.0;
  // Counts only the earlier cuts on this axis that pass through the block, so it is not an index
  // into the plan's cuts.
  std::size_t order = 0;
};

// Among `targets` (ascending by position, then order), the one closest to x within
// `reach`, the earliest in cut order among equally close ones.
const SnapTarget* plan_snap(std::span<const SnapTarget> targets, double x, double reach) {
  // First target at or above x. The two walks below start here, one upward and one downward, and
  // both feed the same best.
  const auto up = std::lower_bound(targets.begin(), targets.end(), x,
                                   [](const SnapTarget& t, double v) { return t.position < v; });
  const SnapTarget* best = nullptr;
  double best_distance = 0.0;
  // A false return means beyond reach, which ends the walk, since targets further on are no
  // closer. With targets at 9 and 11, x = 10 and reach 2, both lie at distance 1 and the one cut
  // first wins.
  const auto offer = [&](const SnapTarget& t) {
    const double d = std::abs(t.position - x);
    if (!(d <= reach)) return false;
    if (!best || d < best_distance || (d == best_distance && t.order < best->order)) {
      best = &t;
      best_distance = d;
    }
    return true;
  };
  // Distances grow monotonically away from x on each side; equal ones may repeat.
  for (auto it = up; it != targets.end(); ++it) {
    const double d = std::abs(it->position - x);
    // The comparison is strict, so a target exactly as far as the best is still offered and can
    // win by its cut order.
    if (best && d > best_distance) break;
    if (!offer(*it)) break;
  }
  for (auto it = up; it != targets.begin();) {
    --it;
    const double d = std::abs(it->position - x);
    if (best && d > best_distance) break;
    if (!offer(*it)) break;
  }
  return best;
}

void log_cut(std::uint64_t axis, double position, const Vec3& lo, const Vec3& hi) {
  log::record(log::Level::Debug, "mesher.blocks",
              "cut x" + std::to_string(axis) + " = " + quellon::text::plain(position) + " over " + to_text(lo) + ".." +
                  to_text(hi));
}

}  // namespace

SlabEstimates estimate_slabs(const Vec3& lo, const Vec3& hi, int a, int b, int c, const SizeField& field) {
  SlabEstimates out{};
  const double w = (hi[a] - lo[a]) / static_cast<double>(SLAB_COUNT);
  const double extent_b = hi[b] - lo[b], extent_c = hi[c] - lo[c];
  // 2048 is 32 slabs times 8 x 8 cells. A box of side 8 with size 1 throughout has cells of volume
  // 0.25, each adding 2.125, which makes 136 per slab and 4352 = 8.5 * 512 in total.
  const double cell_volume = (hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]) / 2048.0;
  for (std::size_t k = 0; k < SLAB_COUNT; ++k) {
    Vec3 centre{};
    centre[a] = lo[a] + (static_cast<double>(k) + 0.5) * w;
    for (int j = 0; j < 8; ++j) {
      centre[b] = lo[b] + (j + 0.5) / 8.0 * extent_b;
      for (int i = 0; i < 8; ++i) {
        centre[c] = lo[c] + (i + 0.5) / 8.0 * extent_c;
        const double h = field.size_at(centre);
        if (h > 0.0 && std::isfinite(h)) out[k] += 8.5 * cell_volume / (h * h * h);
      }
    }
  }
  return out;
}

// Adds in the same order as the running sum in plan_quantile, so both arrive at the same total.
double slab_sum(const SlabEstimates& estimates) {
  double sum = 0.0;
  for (double e : estimates) sum += e;
  return sum;
}

std::optional<PlanBox> planning_box(std::span<const Vec3> points) {
  if (points.empty()) return std::nullopt;
  Vec3 lo = points[0], hi = points[0];
  for (const Vec3& p : points)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  PlanBox box;
  // The margin comes from the diagonal, not from each axis, so a flat model still gets a box with
  // some thickness. Points that all coincide give a box of zero volume, whose estimate is 0 and
  // which is therefore not cut.
  const double margin = 0.01 * vec3::norm(vec3::sub(hi, lo));
  for (int k = 0; k < 3; ++k) {
    box.lo[k] = lo[k] - margin;
    box.hi[k] = hi[k] + margin;
  }
  return box;
}

std::optional<double> block_target(double estimate, std::size_t threads) {
  // Written as a negated comparison so that a NaN estimate also yields no target.
  if (!(estimate >= MIN_BLOCK_ELEMENTS)) return std::nullopt;
  // 8,000,000 tetrahedra on 16 threads give 8,000,000 / 64 = 125,000; 1,000,000 on 8 threads give
  // 31,250, which the clamp raises to 100,000. A thread count of 0 is read as 1.
  const double t = estimate / (4.0 * static_cast<double>(std::max<std::size_t>(threads, 1)));
  return std::clamp(t, MIN_BLOCK_TARGET, MAX_BLOCK_TARGET);
}

void clearance_scores(std::span<const AxisPoint> sorted, double hmax, std::span<const double> positions,
                      std::span<double> scores) {
  (void)hmax;  // every point's size is at most hmax: one beyond 4 hmax scores 4 or more
  std::fill(scores.begin(), scores.end(), MAX_CLEARANCE);
  // Positions are visited through this index list, so the scores keep the caller's order. NaN
  // positions are left out because they would break the sort's ordering; they keep the score
  // MAX_CLEARANCE.
  std::vector<std::uint32_t> order;
  order.reserve(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i)
    if (!std::isnan(positions[i])) order.push_back(static_cast<std::uint32_t>(i));
  std::sort(order.begin(), order.end(), [&](std::uint32_t l, std::uint32_t r) {
    return positions[l] < positions[r] || (positions[l] == positions[r] && l < r);
  });

  // A point hides another on its far side whose size is not larger: its ratio is never
  // the smaller one. What stays forms a stack of sizes falling toward x, and the scan
  // from x stops once the distance over the largest size left reaches the best ratio.
  std::vector<AxisPoint> stack;
  // The nearest point is at the back and the largest size at the front. Pushing size 3 onto sizes
  // 5, 2 drops the 2 and leaves 5, 3; an equal size is dropped too, as the new point is nearer.
  const auto push = [&](const AxisPoint& p) {
    if (!(p.h > 0.0)) return;  // a ratio of +inf or NaN never counts
    while (!stack.empty() && stack.back().h <= p.h) stack.pop_back();
    stack.push_back(p);
  };
  const auto scan = [&](double x, double best, bool below) {
    if (stack.empty()) return best;
    const double largest = stack.front().h;
    for (std::size_t s = stack.size(); s-- > 0;) {
      const double d = below ? x - stack[s].c : stack[s].c - x;
      // Points deeper in the stack are farther away and no larger than `largest`, so their ratios
      // cannot fall below d / largest, and nothing deeper can improve on best.
      if (d / largest >= best) break;
      const double ratio = d / stack[s].h;
      if (ratio < best) best = ratio;
    }
    return best;
  };

  // The upward sweep scores against the points at or below each position. Both positions and
  // points ascend, so each point is pushed at most once.
  std::size_t next = 0;
  for (std::uint32_t i : order) {
    const double x = positions[i];
    while (next < sorted.size() && sorted[next].c <= x) push(sorted[next++]);
    scores[i] = scan(x, scores[i], true);
  }
  // The downward sweep needs an empty stack, as its points lie on the other side. It passes the
  // first sweep's score in as best, so the final score is the smaller of the two.
  stack.clear();
  std::size_t left = sorted.size();
  for (std::size_t k = order.size(); k-- > 0;) {
    const std::uint32_t i = order[k];
    const double x = positions[i];
    while (left > 0 && sorted[left - 1].c >= x) push(sorted[--left]);
    scores[i] = scan(x, scores[i], false);
  }
}

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> split_points(std::span<const Vec3> points,
                                                                                std::span<const std::uint32_t> indices,
                                                                                std::uint64_t axis, double position) {
  std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> out;
  for (std::uint32_t i : indices) (points[i][axis] < position ? out.first : out.second).push_back(i);
  return out;
}

BlockPlan plan_blocks(std::span<const Vec3> points, std::span<const double> point_sizes, const SizeField& field,
                      std::size_t threads) {
  return plan_blocks(points, point_sizes, field, threads, clearance_scores);
}

BlockPlan plan_blocks(std::span<const Vec3> points, std::span<const double> point_sizes, const SizeField& field,
                      std::size_t threads, const ClearanceScorer& scorer) {
  BlockPlan plan = BlockPlan::make(points);
  const std::optional<PlanBox> box = planning_box(points);
  if (!box) return plan;
  // Only the sum matters here, so the choice of slab axis is arbitrary.
  const std::optional<double> target = block_target(slab_sum(estimate_slabs(box->lo, box->hi, 0, 1, 2, field)), threads);
  if (!target) return plan;
  // A block is cut only from twice the target upward, so that a cut near the median leaves about
  // one target on either side. With a target of 125,000, a block estimated below 250,000 becomes a
  // leaf.
  const double split_below = 2.0 * *target;

  std::vector<PendingBlock> stack;
  stack.push_back(PendingBlock{box->lo, box->hi, 0, {}});
  stack.back().points.resize(points.size());
  std::iota(stack.back().points.begin(), stack.back().points.end(), 0u);
  std::uint32_t next_block = 0;

  std::vector<AxisPoint> sorted;
  std::vector<double> positions, scores;
  std::vector<SnapTarget> snaps;
  while (!stack.empty()) {
    PendingBlock block = std::move(stack.back());
    stack.pop_back();
    double hmax = 0.0;
    for (std::uint32_t i : block.points) hmax = std::max(hmax, point_sizes[i]);
    const Vec3 extent = vec3::sub(block.hi, block.lo);
    // An axis shorter than half the longest one is not cut, which keeps blocks from becoming thin
    // plates. With extents 10, 6 and 4, half is 5 and the third axis is skipped.
    const double half = 0.5 * std::max({extent[0], extent[1], extent[2]});

    std::optional<CutChoice> best;
    bool small = false;
    for (int a = 0; a < 3 && !small; ++a) {
      if (!(extent[a] >= half)) continue;
      const SlabEstimates estimates = estimate_slabs(block.lo, block.hi, a, (a + 1) % 3, (a + 2) % 3, field);
      const double total = slab_sum(estimates);
      // The sampling differs from axis to axis, so a later axis can still find the block small;
      // that overrides a cut already chosen on an earlier axis.
      if (total < split_below) {
        small = true;
        break;
      }
      const double q25 = plan_quantile(estimates, total, 0.25, block.lo[a], block.hi[a]);
      const double q50 = plan_quantile(estimates, total, 0.5, block.lo[a], block.hi[a]);
      const double q75 = plan_quantile(estimates, total, 0.75, block.lo[a], block.hi[a]);

      // The block's points along a; equal coordinates in point order.
      std::vector<std::uint32_t> by_coordinate = block.points;
      std::sort(by_coordinate.begin(), by_coordinate.end(), [&](std::uint32_t l, std::uint32_t r) {
        return points[l][a] < points[r][a] || (points[l][a] == points[r][a] && l < r);
      });
      sorted.clear();
      for (std::uint32_t i : by_coordinate) sorted.push_back(AxisPoint{points[i][a], point_sizes[i]});

      positions = {q25, q50, q75};
      for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        const AxisPoint &p = sorted[i], &q = sorted[i + 1];
        // The point between two neighbours where both clearance ratios are equal. For coordinates
        // 0 and 10 with sizes 1 and 4 it is (0 * 4 + 10 * 1) / 5 = 2, and 2/1 = 8/4.
        const double gap = (p.c * q.h + q.c * p.h) / (p.h + q.h);
        // Staying strictly between the outer quantiles leaves about a quarter of the estimate or
        // more on each side. A NaN gap, from two sizes of 0, fails the test as well.
        if (gap > q25 && gap < q75) positions.push_back(gap);
      }
      // Positions from this index on are earlier cuts. They are scored in the same call but serve
      // only as snap targets, not as candidates.
      const std::size_t candidates = positions.size();
      std::vector<std::size_t> earlier;
      for (std::size_t k = 0; k < plan.cuts.size(); ++k) {
        const BlockCut& cut = plan.cuts[k];
        // The strict bounds leave out the planes that already form the block's own faces.
        if (cut.axis == static_cast<std::uint64_t>(a) && cut.position > block.lo[a] && cut.position < block.hi[a]) {
          earlier.push_back(k);
          positions.push_back(cut.position);
        }
      }
      scores.assign(positions.size(), 0.0);
      scorer(sorted, hmax, positions, scores);

      snaps.clear();
      for (std::size_t e = 0; e < earlier.size(); ++e)
        if (scores[candidates + e] >= 1.0) snaps.push_back(SnapTarget{positions[candidates + e], scores[candidates + e], e});
      std::sort(snaps.begin(), snaps.end(), [](const SnapTarget& l, const SnapTarget& r) {
        return l.position < r.position || (l.position == r.position && l.order < r.order);
      });

      for (std::size_t i = 0; i < candidates; ++i) {
        double position = positions[i], score = scores[i];
        // Snapping lets neighbouring blocks share one plane instead of getting two planes close
        // together. The candidate takes the target's score too, even if its own was higher.
        if (const SnapTarget* snap = plan_snap(snaps, position, hmax)) {
          position = snap->position;
          score = snap->score;
        }
        if (!(score >= 1.0)) continue;
        const double dist = std::abs(position - q50) / extent[a];
        // Scores are capped, so ties are common and closeness to the median settles them. On a
        // full tie the first candidate found stays, which favours the lower axis.
        if (!best || score > best->score || (score == best->score && dist < best->dist))
          best = CutChoice{static_cast<std::uint64_t>(a), position, score, dist};
      }
    }

    if (small || !best) {
      // Leaves are numbered in the order they leave the stack, without gaps.
      plan.nodes[block.node] = BlockNode::leaf(next_block++);
      continue;
    }
    const std::uint64_t axis = best->axis;
    const double position = best->position;
    // Must be read before the two placeholders are appended; the children then sit at this index
    // and the next.
    const auto lower_node = static_cast<std::uint32_t>(plan.nodes.size());
    plan.nodes.push_back(BlockNode::leaf(0));
    plan.nodes.push_back(BlockNode::leaf(0));
    plan.nodes[block.node] = BlockNode::split(axis, position, lower_node, lower_node + 1);
    log_cut(axis, position, block.lo, block.hi);
    plan.cuts.push_back(BlockCut{axis, position, block.lo, block.hi});

    auto [below, above] = split_points(points, block.points, axis, position);
    PendingBlock lower{block.lo, block.hi, lower_node, std::move(below)};
    lower.hi[axis] = position;
    PendingBlock upper{block.lo, block.hi, lower_node + 1, std::move(above)};
    upper.lo[axis] = position;
    // The upper half is pushed last and so planned first. Swapping the two would change the block
    // numbers and the order of cuts that snapping depends on.
    stack.push_back(std::move(lower));
    stack.push_back(std::move(upper));
  }
  return plan;
}

BlockPlan plan_model(const Plc& plc, const SizeField& field, const MeshSizing& sizing, std::size_t threads) {
  if (!sizing.periodic_pairs.empty()) return BlockPlan::make(plc.vertices);
  std::vector<double> sizes(plc.vertices.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sizes.size(), 4096),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i < range.end(); ++i) {
                        const double h = field.size_at(plc.vertices[i]);
                        // The finite cap keeps the sum of two sizes finite in the gap formula.
                        sizes[i] = h < 1e300 ? h : 1e300;  // a NaN reads as 1e300 too
                      }
                    });
  quellon::cancel::check_loop();
  return plan_blocks(plc.vertices, sizes, field, threads);
}

bool near_cut(const Vec3& p, const BlockPlan& plan, const SizeField& field) {
  // With a local size of 0.5 the reach is 2. An infinite size puts the point near whatever cut the
  // plan has, while a NaN size puts it near none.
  const double m = 4.0 * field.size_at(p);
  for (const BlockCut& cut : plan.cuts) {
    const auto a = static_cast<int>(cut.axis);
    if (!(std::abs(p[a] - cut.position) <= m)) continue;
    bool inside = true;
    for (int k : {(a + 1) % 3, (a + 2) % 3}) inside = inside && cut.lo[k] - m <= p[k] && p[k] <= cut.hi[k] + m;
    if (inside) return true;
  }
  return false;
}

}  // namespace tessark::blocks
