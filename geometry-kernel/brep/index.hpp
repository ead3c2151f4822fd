#pragma once
// BrepIndex: distance questions about the surface of a meshing model, answered over its
// facets (the complex's triangles) through one box tree: the nearest facet (optionally
// among those a filter passes), the distance below a bound, the least facet value plus
// slope × distance (graded sizes) and the least facet value within a radius. Immutable
// once built and read by any number of threads without locks; the per-facet values
// live beside it in FacetValues, owned by whoever attached them.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/bvh.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/once_cell.hpp"

namespace tessark {

// A facet's corners a, b, c: nine contiguous doubles, in the triangle's corner order.
using BrepFacet = std::array<Vec3, 3>;

// The running answer of a query. The caller sets found = 0 and value to its bound; the
// query lowers value and sets found and facet at every strictly better facet. value is
// a squared distance, a graded value or a facet value, as each query states.
struct FacetHit {
  std::uint32_t found = 0;
  std::uint32_t facet = 0;
  double value = std::numeric_limits<double>::infinity();
};

// Values attached to the facets of one index: the caller's list, and per tree node the
// least value below it (NaN ignored, +inf where nothing else is left).
struct FacetValues {
  std::vector<double> facet_values;
  std::vector<double> node_values;
};

struct BrepIndex {
  std::vector<BrepFacet> facets;  // facet index = position
  Bvh tree;                       // over the facets' boxes; no nodes without facets

  // The index over the complex's triangles, in their order; a corner past the vertex
  // list is an internal error ("index out of bounds").
  static std::shared_ptr<const BrepIndex> from_plc(const Plc& plc);
  // The index over a triangle list of the caller's.
  static BrepIndex build(std::vector<BrepFacet> facets);

  // The node minima of `values`, one value per facet (else an internal error).
  FacetValues facet_values(std::vector<double> values) const;

  // The nearest facet among those with filter(facet) true; hit.value is squared.
  template <class Filter>
  void nearest_facet(const Vec3& p, Filter&& filter, FacetHit& hit) const;
  // The nearest facet of all; hit.value is squared.
  void nearest_facet_bounded(const Vec3& p, FacetHit& hit) const;
  // The distance from p to the surface when a facet lies strictly nearer than a finite
  // bound, else the bound; for an infinite (or NaN) bound the distance, +inf without
  // facets.
  double distance(const Vec3& p, double bound) const;
  // The least value(f) + slope × distance(p, f) below hit.value (slope >= 0 keeps the
  // pruning exact).
  void graded_min(const FacetValues& values, const Vec3& p, double slope, FacetHit& hit) const;
  // The least value(f) below hit.value among the facets within `radius` of p (a facet at
  // exactly the radius counts).
  void min_value_within(const FacetValues& values, const Vec3& p, double radius, FacetHit& hit) const;
  // The first facet other than `skip` that the ray origin + t dir (t > 0, dir of unit
  // length) meets before hit.value; hit.value is t. A ray through an edge meets the
  // facets on both sides.
  void first_crossing(const Vec3& origin, const Vec3& dir, std::uint32_t skip, FacetHit& hit) const;

  // Walks the tree from the root: key(node index) is a lower bound of what the node can give
  // and prunes it when not below hit.value (NaN keys do not prune); the child with the
  // smaller key goes first (left on ties); leaf(facet, hit) tries each facet of a leaf
  // in tree order. Allocates nothing.
  template <class Key, class Leaf>
  void descend(Key&& key, Leaf&& leaf, FacetHit& hit) const;
};

namespace brep {

// The squared distance from p to the closed facet f (degenerate facets included).
double facet_distance_sq(const Vec3& p, const BrepFacet& f);

// Where the ray origin + t dir meets the closed facet f: t, or +inf when it misses (or
// runs within the facet's plane).
double ray_facet(const Vec3& origin, const Vec3& dir, const BrepFacet& f);

// Where the ray origin + t dir (t >= 0) enters the box: 0 inside, +inf when it misses.
double ray_box(const Vec3& origin, const Vec3& inverse_dir, const Aabb& box);

}  // namespace brep

// The model's one index, built from its complex by the first user; later users (on any
// thread) share it. Copies and moves start empty, like every derived cell.
class BrepIndexSlot {
 public:
  std::shared_ptr<const BrepIndex> get_or_build(const Plc& plc) const {
    return cell_.get_or_init([&] { return BrepIndex::from_plc(plc); });
  }
  // The index when built, else null.
  std::shared_ptr<const BrepIndex> get() const {
    const auto* built = cell_.get();
    return built ? *built : nullptr;
  }

 private:
  OnceCell<std::shared_ptr<const BrepIndex>> cell_;
};

template <class Key, class Leaf>
void BrepIndex::descend(Key&& key, Leaf&& leaf, FacetHit& hit) const {
  if (tree.nodes.empty()) return;
  struct Pending {
    std::uint32_t node;
    double key;
  };
  // One pending sibling per level: 40 binned levels plus at most 32 median halvings.
  std::array<Pending, 96> stack;
  std::size_t top = 0;
  stack[top++] = {0, key(0u)};
  while (top > 0) {
    const Pending p = stack[--top];
    if (p.key >= hit.value) continue;
    const BvhNode& n = tree.nodes[p.node];
    if (n.count > 0) {
      for (std::uint32_t k = n.first; k < n.first + n.count; ++k) leaf(tree.order[k], hit);
      continue;
    }
    QUELLON_ASSERT(top + 2 <= stack.size(), "brep index depth");
    const double kl = key(n.left), kr = key(n.right);
    // The first child is popped first; the second is tested against the value current
    // once the first is done.
    if (kl > kr) {
      stack[top++] = {n.left, kl};
      stack[top++] = {n.right, kr};
    } else {
      stack[top++] = {n.right, kr};
      stack[top++] = {n.left, kl};
    }
  }
}

template <class Filter>
void BrepIndex::nearest_facet(const Vec3& p, Filter&& filter, FacetHit& hit) const {
  descend([&](std::uint32_t n) { return tree.nodes[n].bounds.distance2(p); },
          [&](std::uint32_t f, FacetHit& h) {
            if (!filter(f)) return;
            const double e = brep::facet_distance_sq(p, facets[f]);
            if (e < h.value) h = {1, f, e};
          },
          hit);
}

}  // namespace tessark
