#pragma once
// Block planning: whether a model is large enough to be meshed in blocks and, if so,
// where to cut its box. The box is cut recursively with axis-aligned planes, each cut
// at the candidate position (a quantile of the estimated tetrahedra, or a gap between
// the model's points weighted by their sizes) with the best clearance from the points,
// so that no cut passes within one local size of a point. The block target follows the
// pool's thread count, so the plan can differ between machines.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/mesher/blocks.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"

namespace tessark::blocks {

// Below this many estimated tetrahedra a model is meshed whole.
inline constexpr double MIN_BLOCK_ELEMENTS = 500000.0;
// The block target's bounds.
inline constexpr double MIN_BLOCK_TARGET = 100000.0;
inline constexpr double MAX_BLOCK_TARGET = 250000.0;
// Clearance scores are capped here; a position scoring below 1 is never cut.
inline constexpr double MAX_CLEARANCE = 4.0;

inline constexpr std::size_t SLAB_COUNT = 32;
using SlabEstimates = std::array<double, SLAB_COUNT>;

// The tetrahedra expected in each of 32 slabs of the box [lo, hi] along axis `a`: per
// slab 8 x 8 cells over axes b and c, each adding 8.5 x its volume / h^3 for the size h
// at its centre when h is positive and finite.
SlabEstimates estimate_slabs(const Vec3& lo, const Vec3& hi, int a, int b, int c, const SizeField& field);

// The slab estimates summed in slab order.
double slab_sum(const SlabEstimates& estimates);

// The box that planning starts from: the points' bounding box widened by 1 % of its
// diagonal on every side. None without points.
struct PlanBox {
  Vec3 lo{};
  Vec3 hi{};
};
std::optional<PlanBox> planning_box(std::span<const Vec3> points);

// The block target for an estimate of `estimate` tetrahedra on `threads` threads:
// estimate / (4 threads) within [1e5, 2.5e5]; none below MIN_BLOCK_ELEMENTS, where the
// model is meshed whole.
std::optional<double> block_target(double estimate, std::size_t threads);

// A point of a block seen along one axis: its coordinate and its size.
struct AxisPoint {
  double c = 0.0;
  double h = 0.0;
};

// The clearance score of every position x of `positions` from `sorted` (ascending in
// c): min(4, the smallest |x - c| / h over the points with |x - c| <= 4 hmax), 4 when
// there is none; a ratio that is not a number (a point of size 0 on x) is passed over.
// One sweep each way over the points, keeping only the points that no nearer point of
// larger size hides; the scores equal those of the direct definition bit for bit.
void clearance_scores(std::span<const AxisPoint> sorted, double hmax, std::span<const double> positions,
                      std::span<double> scores);

// A scorer with the signature of clearance_scores (tests plan with the direct one).
using ClearanceScorer =
    std::function<void(std::span<const AxisPoint>, double, std::span<const double>, std::span<double>)>;

// The plan of the model whose points are `points`, with `point_sizes` (per point, the
// size field there, at most 1e300), the size field and the pool's thread count. A plan
// without cuts means the model is meshed whole. Writes one DEBUG record per cut under
// "mesher.blocks".
BlockPlan plan_blocks(std::span<const Vec3> points, std::span<const double> point_sizes, const SizeField& field,
                      std::size_t threads);
BlockPlan plan_blocks(std::span<const Vec3> points, std::span<const double> point_sizes, const SizeField& field,
                      std::size_t threads, const ClearanceScorer& scorer);

// The plan of a model for one sizing: none (a single leaf) when the sizing has periodic
// pairs, whose faces must mesh alike; otherwise plan_blocks over the complex's points
// with their sizes, taken in parallel.
BlockPlan plan_model(const Plc& plc, const SizeField& field, const MeshSizing& sizing, std::size_t threads);

// `indices` parted by the cut at `position` on `axis`: the points below it, then those
// at or above it, each in the given order.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> split_points(std::span<const Vec3> points,
                                                                                std::span<const std::uint32_t> indices,
                                                                                std::uint64_t axis, double position);

// Whether p lies within 4 local sizes of a cut's rectangle: within 4h of its plane and,
// on the two other axes, within 4h of the cut block's extent.
bool near_cut(const Vec3& p, const BlockPlan& plan, const SizeField& field);

}  // namespace tessark::blocks
