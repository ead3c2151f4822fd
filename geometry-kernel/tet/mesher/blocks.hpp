#pragma once
// The block plan: a binary partition of space by axis-aligned planes, planned by the
// block driver over a large model, and the list of cuts that made it. The cut model is
// built from it; every leaf is one block.
#include <cmath>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

// One node of the partition: a leaf holding its block number, or a split of space at
// `position` along `axis` (0 x, 1 y, 2 z) into a lower child (smaller coordinates) and
// an upper child, both node indices.
struct BlockNode {
  struct Leaf {
    std::uint32_t block = 0;
    bool operator==(const Leaf&) const = default;
  };
  struct Split {
    std::uint64_t axis = 0;
    double position = 0.0;
    std::uint32_t lower = 0;
    std::uint32_t upper = 0;
    bool operator==(const Split&) const = default;
  };
  std::variant<Leaf, Split> value{Leaf{}};

  static BlockNode leaf(std::uint32_t block) { return BlockNode{Leaf{block}}; }
  static BlockNode split(std::uint64_t axis, double position, std::uint32_t lower, std::uint32_t upper) {
    return BlockNode{Split{axis, position, lower, upper}};
  }
  bool is_leaf() const { return std::holds_alternative<Leaf>(value); }
  bool operator==(const BlockNode&) const = default;
};

// One cut in the order the plan made it: the plane at `position` on `axis` through the
// box `lo`..`hi` of the block it split, so the cut's rectangle is that box's section.
struct BlockCut {
  std::uint64_t axis = 0;
  double position = 0.0;
  Vec3 lo{};
  Vec3 hi{};
  bool operator==(const BlockCut&) const = default;
};

struct BlockPlan {
  std::vector<BlockNode> nodes;  // node 0 is the root
  std::vector<BlockCut> cuts;
  // Coordinates this close to a split position count as lying in its plane.
  double tolerance = 1e-300;

  // A new plan over a model with these points: one leaf (block 0), no cuts, and the
  // tolerance 1e-9 × the diagonal of the points' box (at least 1e-300 before scaling).
  static BlockPlan make(std::span<const Vec3> points) {
    BlockPlan plan;
    plan.nodes.push_back(BlockNode::leaf(0));
    double d = 0.0;
    if (!points.empty()) {
      Vec3 lo = points[0], hi = points[0];
      for (const Vec3& p : points)
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::fmin(lo[k], p[k]);
          hi[k] = std::fmax(hi[k], p[k]);
        }
      d = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                    (hi[2] - lo[2]) * (hi[2] - lo[2]));
    }
    plan.tolerance = 1e-9 * std::fmax(d, 1e-300);
    return plan;
  }
};

}  // namespace tessark
