#include "geom/rfic/outline_checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "geometry-kernel/exact/adaptive.hpp"

namespace quellon::rfic {
namespace {

// An edge with its ends in lexicographic order, -0 read as 0: the same segment drawn in
// either direction gives the same record.
struct OutlineEdge {
  Point2 lo, hi;
  std::size_t ring;
};

bool outline_point_less(const Point2& a, const Point2& b) { return a[0] < b[0] || (a[0] == b[0] && a[1] < b[1]); }

std::vector<OutlineEdge> outline_edges(std::span<const Ring2> rings) {
  std::vector<OutlineEdge> edges;
  std::size_t n = 0;
  for (const Ring2& r : rings) n += r.size();
  edges.reserve(n);
  for (std::size_t r = 0; r < rings.size(); ++r) {
    const Ring2& ring = rings[r];
    for (std::size_t k = 0; k < ring.size(); ++k) {
      Point2 a = ring[k], b = ring[(k + 1) % ring.size()];
      for (Point2* p : {&a, &b}) (*p)[0] += 0.0, (*p)[1] += 0.0;
      if (outline_point_less(b, a)) std::swap(a, b);
      edges.push_back({a, b, r});
    }
  }
  return edges;
}

// Where a point lies against a ring, decided exactly.
enum class OutlineWhere : std::uint8_t { Inside, Outside, AtVertex, OnEdge };

int outline_side(const Point2& a, const Point2& b, const Point2& p) {
  const double o = tessark::adaptive::orient2d(a.data(), b.data(), p.data());
  return o > 0 ? 1 : (o < 0 ? -1 : 0);
}

// The edges of one ring in vertical slabs, so that a point meets only the edges whose
// x range holds it. Long edges are filed in every slab they span; the slab count is cut
// until that filing stays within a few times the edge count.
class OutlineLocator {
 public:
  explicit OutlineLocator(const Ring2& ring) : ring_(ring) {
    lo_ = hi_ = ring[0][0];
    for (const Point2& p : ring) lo_ = std::min(lo_, p[0]), hi_ = std::max(hi_, p[0]);
    const std::size_t n = ring.size();
    std::size_t slabs = std::max<std::size_t>(1, n / 4);
    for (;; slabs /= 2) {
      width_ = (hi_ - lo_) / static_cast<double>(slabs);
      if (slabs == 1 || !(width_ > 0.0) || filed(slabs) <= 8 * n) break;
    }
    if (!(width_ > 0.0)) slabs = 1;
    slabs_.assign(slabs, {});
    for (std::size_t k = 0; k < n; ++k) {
      const auto [first, last] = span_of(k);
      for (std::size_t s = first; s <= last; ++s) slabs_[s].push_back(static_cast<std::uint32_t>(k));
    }
  }

  // Where p lies; `budget` pays one for each edge looked at.
  OutlineWhere locate(const Point2& p, std::uint64_t& budget) const {
    if (p[0] < lo_ || p[0] > hi_) return OutlineWhere::Outside;
    bool inside = false;
    const std::vector<std::uint32_t>& edges = slabs_[slab(p[0])];
    budget -= std::min<std::uint64_t>(budget, edges.size());
    for (std::uint32_t k : edges) {
      const Point2& a = ring_[k];
      const Point2& b = ring_[(k + 1) % ring_.size()];
      if (p == a || p == b) return OutlineWhere::AtVertex;
      const int side = outline_side(a, b, p);
      if (side == 0 && std::min(a[0], b[0]) <= p[0] && p[0] <= std::max(a[0], b[0]) &&
          std::min(a[1], b[1]) <= p[1] && p[1] <= std::max(a[1], b[1]))
        return OutlineWhere::OnEdge;
      // The vertical ray upwards from p crosses the edge: x in [min, max), p below it.
      if ((a[0] <= p[0]) != (b[0] <= p[0]) && side == (a[0] < b[0] ? -1 : 1)) inside = !inside;
    }
    return inside ? OutlineWhere::Inside : OutlineWhere::Outside;
  }

 private:
  std::size_t slab(double x) const {
    if (slabs_.size() == 1) return 0;
    const double s = std::floor((x - lo_) / width_);
    return static_cast<std::size_t>(std::clamp(s, 0.0, static_cast<double>(slabs_.size() - 1)));
  }
  std::pair<std::size_t, std::size_t> span_of(std::size_t k) const {
    const Point2& a = ring_[k];
    const Point2& b = ring_[(k + 1) % ring_.size()];
    return {slab(std::min(a[0], b[0])), slab(std::max(a[0], b[0]))};
  }
  // How many entries `slabs` slabs would file.
  std::size_t filed(std::size_t slabs) const {
    const double w = (hi_ - lo_) / static_cast<double>(slabs);
    std::size_t total = 0;
    for (std::size_t k = 0; k < ring_.size(); ++k) {
      const Point2& a = ring_[k];
      const Point2& b = ring_[(k + 1) % ring_.size()];
      total += static_cast<std::size_t>(std::fabs(b[0] - a[0]) / w) + 2;
    }
    return total;
  }

  const Ring2& ring_;
  double lo_ = 0.0, hi_ = 0.0, width_ = 0.0;
  std::vector<std::vector<std::uint32_t>> slabs_;
};

// The first vertex of `ring` (hole `r`) that lies outside `around` or inside one of its
// edges, or, when `inside_is_fault`, strictly inside it.
std::optional<OutlineFault> outline_vertex_fault(const Ring2& ring, std::size_t r, const OutlineLocator& around,
                                                 std::size_t other, bool inside_is_fault, std::uint64_t& budget) {
  for (const Point2& p : ring) {
    if (budget == 0) return std::nullopt;
    const OutlineWhere w = around.locate(p, budget);
    if (w == OutlineWhere::OnEdge) return OutlineFault{OutlineFault::Kind::TouchesEdge, r, other, p, {}};
    if (!inside_is_fault && w == OutlineWhere::Outside)
      return OutlineFault{OutlineFault::Kind::HoleOutside, r, 0, p, {}};
    if (inside_is_fault && w == OutlineWhere::Inside)
      return OutlineFault{OutlineFault::Kind::HoleInHole, r, other, p, {}};
  }
  return std::nullopt;
}

std::array<double, 4> outline_box(const Ring2& ring) {
  std::array<double, 4> b{ring[0][0], ring[0][1], ring[0][0], ring[0][1]};
  for (const Point2& p : ring) b = {std::min(b[0], p[0]), std::min(b[1], p[1]), std::max(b[2], p[0]), std::max(b[3], p[1])};
  return b;
}

// The holes' faults (rings 1 and on): each hole against the outline, then the holes
// whose boxes meet against each other, paying `budget` for the work.
std::optional<OutlineFault> hole_fault(std::span<const Ring2> rings, std::uint64_t& budget) {
  const OutlineLocator outline(rings[0]);
  for (std::size_t r = 1; r < rings.size(); ++r)
    if (auto f = outline_vertex_fault(rings[r], r, outline, 0, false, budget)) return f;

  // Holes against holes: only pairs whose boxes meet, found by a sweep along x; each
  // pair is looked at both ways, holes in order.
  std::vector<std::array<double, 4>> boxes;
  boxes.reserve(rings.size());
  for (const Ring2& ring : rings) boxes.push_back(outline_box(ring));
  std::vector<std::size_t> order;
  for (std::size_t r = 1; r < rings.size(); ++r) order.push_back(r);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return boxes[a][0] < boxes[b][0] || (boxes[a][0] == boxes[b][0] && a < b);
  });
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < order.size(); ++i)
    for (std::size_t j = i + 1; j < order.size() && boxes[order[j]][0] <= boxes[order[i]][2] && budget > 0; ++j) {
      --budget;
      const auto &a = boxes[order[i]], &b = boxes[order[j]];
      if (a[1] <= b[3] && b[1] <= a[3]) pairs.emplace_back(std::min(order[i], order[j]), std::max(order[i], order[j]));
    }
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::optional<OutlineLocator>> locators(rings.size());
  const auto locator = [&](std::size_t r) -> const OutlineLocator& {
    if (!locators[r]) locators[r].emplace(rings[r]);
    return *locators[r];
  };
  for (const auto& [a, b] : pairs) {
    if (auto f = outline_vertex_fault(rings[b], b, locator(a), a, true, budget)) return f;
    if (auto f = outline_vertex_fault(rings[a], a, locator(b), b, true, budget)) return f;
  }
  return std::nullopt;
}

}  // namespace

std::optional<OutlineFault> outline_fault(std::span<const Ring2> rings) {
  std::uint64_t work = 0;
  return outline_fault(rings, work);
}

std::optional<OutlineFault> outline_fault(std::span<const Ring2> rings, std::uint64_t& work) {
  if (rings.empty()) return std::nullopt;
  std::vector<OutlineEdge> edges = outline_edges(rings);
  std::sort(edges.begin(), edges.end(), [](const OutlineEdge& a, const OutlineEdge& b) {
    if (a.lo != b.lo) return outline_point_less(a.lo, b.lo);
    if (a.hi != b.hi) return outline_point_less(a.hi, b.hi);
    return a.ring < b.ring;
  });
  for (std::size_t k = 1; k < edges.size(); ++k)
    if (edges[k].lo == edges[k - 1].lo && edges[k].hi == edges[k - 1].hi)
      return OutlineFault{OutlineFault::Kind::SharedEdge, edges[k - 1].ring, edges[k].ring, edges[k].lo, edges[k].hi};
  if (rings.size() < 2) return std::nullopt;

  // The holes' checks are bounded: an adversarial drawing (thousands of holes whose boxes
  // all meet, an outline of long edges across every slab) is left to the mesher past it.
  constexpr std::uint64_t kBudget = std::uint64_t{1} << 26;
  std::uint64_t budget = kBudget;
  std::optional<OutlineFault> fault = hole_fault(rings, budget);
  work += kBudget - budget;
  return fault;
}

}  // namespace quellon::rfic
