#include "geometry-kernel/csg/triangulate.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/csg/box_grid.hpp"
#include "geometry-kernel/csg/tri_mesh.hpp"
#include "geometry-kernel/exact/determinant.hpp"
#include "geometry-kernel/exact/incircle_uv.hpp"
#include "geometry-kernel/exact/order.hpp"

namespace tessark {

namespace {

using Triple = std::array<std::size_t, 3>;
using Edge = std::pair<std::size_t, std::size_t>;
using arrange::ExactSegment;
using arrange::SegmentSource;
using triangulate::Constraint;
using triangulate::ConstraintBox;

constexpr std::size_t kTriangulateNone = NONE;
// Stores and constraint lists from this size on are searched through a grid.
constexpr std::size_t kGridFrom = 48;

Edge ordered(std::size_t a, std::size_t b) { return a < b ? Edge{a, b} : Edge{b, a}; }

// A cut source by its variant and the bit patterns of its doubles: a Plane by its
// triangle's nine, an Edge by a marker word and its two points' six.
struct SourceKey {
  std::array<std::uint64_t, 10> w{};
  bool operator==(const SourceKey&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const SourceKey& k) {
    return H::combine(std::move(h), k.w);
  }
};

SourceKey key_of(const SegmentSource& s) {
  SourceKey k;
  if (s.kind == SegmentSource::Kind::Plane) {
    for (int i = 0; i < 9; ++i) k.w[1 + i] = std::bit_cast<std::uint64_t>(s.plane.v[i / 3][i % 3]);
  } else {
    k.w[0] = ~std::uint64_t{0};
    for (int i = 0; i < 3; ++i) {
      k.w[1 + i] = std::bit_cast<std::uint64_t>(s.start[i]);
      k.w[4 + i] = std::bit_cast<std::uint64_t>(s.end[i]);
    }
  }
  return k;
}

// The segments' sources numbered by first appearance. The table holds the index of each
// source's first segment and compares keys through it: a few bytes per entry, where
// thousands of distinct keys would otherwise fill it with 80-byte copies.
std::vector<std::uint32_t> source_ids(std::span<const ExactSegment> segments) {
  std::vector<SourceKey> keys(segments.size());
  for (std::size_t s = 0; s < segments.size(); ++s) keys[s] = key_of(segments[s].source);
  struct ByKey {
    const std::vector<SourceKey>* keys;
    std::size_t operator()(std::size_t s) const { return absl::Hash<SourceKey>{}((*keys)[s]); }
  };
  struct SameKey {
    const std::vector<SourceKey>* keys;
    bool operator()(std::size_t a, std::size_t b) const { return (*keys)[a] == (*keys)[b]; }
  };
  absl::flat_hash_set<std::size_t, ByKey, SameKey> firsts(segments.size(), ByKey{&keys}, SameKey{&keys});
  std::vector<std::uint32_t> ids(segments.size());
  std::uint32_t next = 0;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    auto [it, added] = firsts.insert(s);
    ids[s] = added ? next++ : ids[*it];
  }
  return ids;
}

std::string coordinates_text(const PointStore& store, std::size_t i) {
  std::optional<Vec3> x = i < store.size() ? store.point(i).to_f64() : std::nullopt;
  return x ? to_text(*x) : std::string();
}

// The constrained edges as lists of higher ends by lower end (a few per point): the
// Delaunay pass asks about every edge it takes from its queue.
class ConstrainedEdges {
 public:
  ConstrainedEdges(std::size_t points, const std::vector<Edge>& edges) : first_(points + 1, 0) {
    for (auto [u, v] : edges) ++first_[std::min(u, v) + 1];
    for (std::size_t i = 0; i < points; ++i) first_[i + 1] += first_[i];
    high_.resize(first_[points]);
    std::vector<std::size_t> next(first_.begin(), first_.end() - 1);
    for (auto [u, v] : edges) high_[next[std::min(u, v)]++] = std::max(u, v);
  }
  bool contains(std::size_t lo, std::size_t hi) const {
    for (std::size_t k = first_[lo]; k < first_[lo + 1]; ++k)
      if (high_[k] == hi) return true;
    return false;
  }

 private:
  std::vector<std::size_t> first_, high_;
};

class Cdt {
 public:
  Cdt(Projection proj, std::vector<ExactPoint> seeds, bool exact_incircle)
      : proj_(proj), outside_(flip(proj.orientation)), store_(std::move(seeds), static_cast<int>(proj.axis)),
        exact_incircle_(exact_incircle) {}

  RetriangulationResult run(const Tri& reference, std::vector<Triple> seed_triangles,
                            std::span<const ExactPoint> points, std::span<const ExactSegment> segments);

 private:
  // Whether u-v and x-y cross at one point inside both.
  bool crosses(std::size_t u, std::size_t v, std::size_t x, std::size_t y) {
    Sign a = store_.orient(u, v, x);
    if (a == Sign::Zero) return false;
    Sign b = store_.orient(u, v, y);
    if (b == Sign::Zero || a == b) return false;
    Sign c = store_.orient(x, y, u);
    if (c == Sign::Zero) return false;
    Sign d = store_.orient(x, y, v);
    return d != Sign::Zero && c != d;
  }
  // Whether the quadrilateral p, c, q, d with diagonal p-q is strictly convex.
  bool strictly_convex(std::size_t c, std::size_t d, std::size_t p, std::size_t q) {
    Sign s1 = store_.orient(c, d, p);
    if (s1 == Sign::Zero) return false;
    Sign s2 = store_.orient(c, d, q);
    return s2 != Sign::Zero && s1 != s2;
  }
  std::size_t apex(const std::pair<std::size_t, int>& e) const {
    return mesh_.corner(e.first, (e.second + 2) % 3);
  }
  bool has_edge(std::size_t u, std::size_t v) const {
    // In a clean mesh u's fan holds every triangle at u, so one walk around u answers for
    // both directions.
    if (hints_) return mesh_.fan_has_corner(u, v);
    return mesh_.find_edge(u, v).has_value() || mesh_.find_edge(v, u).has_value();
  }
  // An edge (p, q) waiting in a flip queue, with a triangle that held it when it was
  // queued (NONE when unknown).
  struct Queued {
    std::size_t p, q, hint;
    // The apexes (c, d) with which a recovery found p-q's quadrilateral not strictly
    // convex, when it put the edge back; NONE otherwise.
    std::size_t kept_c = NONE, kept_d = NONE;
  };
  using Side = std::pair<std::size_t, int>;
  // The two sides of the edge p-q: e1 holding (p, q), e2 holding (q, p); false when either
  // is absent. The same answer as find_edge in both directions: in a mesh where every
  // directed edge is held once and every vertex's fan reaches all its triangles, a
  // triangle holding the edge is the one find_edge finds, so a still valid hint saves the
  // walk around p.
  bool sides(std::size_t p, std::size_t q, std::size_t hint, Side& e1, Side& e2) const;
  // Whether every directed edge of the mesh is held once and every vertex's fan reaches
  // all its triangles (splits and flips keep both).
  bool is_clean() const;

  void add_crossings(const Tri& reference, std::span<const ExactSegment> segments,
                     const std::vector<std::uint32_t>& ids, const std::vector<Edge>& ends);
  std::optional<std::string> insert(std::size_t i);
  std::vector<Edge> split_constraints(const std::vector<Constraint>& constraints);
  std::optional<std::string> recover(std::size_t u, std::size_t v);
  std::optional<std::string> delaunay(const ConstrainedEdges& constrained);
  Sign incircle(std::size_t p, std::size_t q, std::size_t c, std::size_t d);

  Projection proj_;
  Sign outside_;  // the orientation of an edge and a point strictly outside it
  PointStore store_;
  TriMesh mesh_;
  bool exact_incircle_;
  bool hints_ = false;  // whether queue hints may stand in for find_edge
  // First-in first-out flip queue: entries from `head_` on are waiting.
  std::vector<Queued> queue_;
  std::size_t head_ = 0;
  std::vector<std::size_t> fan_;  // scratch of recover
  // The orientation of (u, v, w) per point w during one recovery of u-v, valid where the
  // point's stamp equals the recovery's round: the walk and the flips meet each point
  // several times.
  std::vector<std::uint32_t> side_round_of_;
  std::vector<Sign> side_;
  std::uint32_t side_round_ = 0;
};

bool Cdt::sides(std::size_t p, std::size_t q, std::size_t hint, Side& e1, Side& e2) const {
  auto in = [&](std::size_t t, std::size_t x, std::size_t y) {
    const auto& c = mesh_.records[t].corner;
    for (int k = 0; k < 3; ++k)
      if (c[k] == x && c[(k + 1) % 3] == y) return k;
    return -1;
  };
  if (hints_) {
    // A triangle with the edge in either direction: the hint, else the one holding (p, q)
    // in the fan of q, the later point of an edge from a queue (an early one, such as a
    // seed corner, can be a corner of thousands). The other side lies across it.
    std::optional<Side> near;
    bool back = false;
    for (int b = 0; hint < mesh_.size() && !near && b < 2; ++b) {
      const int k = b ? in(hint, q, p) : in(hint, p, q);
      if (k >= 0) {
        near = Side{hint, k};
        back = b == 1;
      }
    }
    if (!near) near = mesh_.find_edge_into(p, q);
    if (!near) return false;
    const std::size_t n = mesh_.neighbour(near->first, near->second);
    if (n == kTriangulateNone) return false;
    const Side far{n, back ? in(n, p, q) : in(n, q, p)};
    QUELLON_ASSERT(far.second >= 0, "neighbours share their edge");
    e1 = back ? far : *near;
    e2 = back ? *near : far;
    return true;
  }
  auto f1 = mesh_.find_edge(p, q);
  if (!f1) return false;
  auto f2 = mesh_.find_edge(q, p);
  if (!f2) return false;
  e1 = *f1;
  e2 = *f2;
  return true;
}

bool Cdt::is_clean() const {
  const std::size_t n = mesh_.size();
  absl::flat_hash_set<Edge> directed;
  directed.reserve(3 * n);
  std::vector<std::size_t> incident;
  for (std::size_t t = 0; t < n; ++t) {
    const TriMesh::Triple c = mesh_.corners(t);
    for (int k = 0; k < 3; ++k) {
      if (!directed.insert({c[k], c[(k + 1) % 3]}).second) return false;
      if (c[k] >= incident.size()) incident.resize(c[k] + 1, 0);
      ++incident[c[k]];
    }
  }
  for (std::size_t v = 0; v < incident.size(); ++v)
    if (incident[v] > 0 && mesh_.vertex_fan(v).size() != incident[v]) return false;
  return true;
}

void Cdt::add_crossings(const Tri& reference, std::span<const ExactSegment> segments,
                        const std::vector<std::uint32_t>& ids, const std::vector<Edge>& ends) {
  const std::size_t n = segments.size();
  auto test = [&](std::size_t i, std::size_t j) {
    if (ids[i] == ids[j]) return;
    auto [ai, bi] = ends[i];
    auto [aj, bj] = ends[j];
    if (!crosses(ai, bi, aj, bj)) return;
    std::optional<ExactPoint> x = triangulate::constraint_crossing_point(segments[i].source, segments[j].source, reference);
    QUELLON_ASSERT(x.has_value(), "strictly crossing constraints have intersecting lines");
    std::size_t k = store_.insert(std::move(*x));
    store_.add_source(k, ids[i]);
    store_.add_source(k, ids[j]);
  };
  if (n < kGridFrom) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) test(i, j);
    return;
  }
  // Strictly crossing segments have overlapping boxes; the ends' Cartesian intervals
  // enclose them (a point without intervals makes an unbounded box).
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<Box2> boxes(n);
  for (std::size_t s = 0; s < n; ++s) {
    Box2 b{{kInf, kInf}, {-kInf, -kInf}};
    for (std::size_t end : {ends[s].first, ends[s].second}) {
      ProjectedPoint& p = store_.projected(end);
      if (!p.has_intervals()) {
        b = {{-kInf, -kInf}, {kInf, kInf}};
        break;
      }
      b.lo = {std::min(b.lo[0], p.iu().lo), std::min(b.lo[1], p.iv().lo)};
      b.hi = {std::max(b.hi[0], p.iu().hi), std::max(b.hi[1], p.iv().hi)};
    }
    boxes[s] = b;
  }
  BoxGrid2 grid(boxes);
  std::vector<std::size_t> near;
  for (std::size_t i = 0; i < n; ++i) {
    grid.query(boxes[i], near);
    for (std::size_t j : near)
      if (j > i) test(i, j);
  }
}

std::optional<std::string> Cdt::insert(std::size_t i) {
  auto orientations = [&](std::size_t t, std::array<Sign, 3>& s) {
    const auto& c = mesh_.records[t].corner;
    for (int k = 0; k < 3; ++k) s[k] = store_.orient(c[k], c[(k + 1) % 3], i);
  };
  auto inside = [&](const std::array<Sign, 3>& s) { return s[0] != outside_ && s[1] != outside_ && s[2] != outside_; };
  std::array<Sign, 3> s{};
  const std::size_t count = mesh_.size();
  std::size_t t = std::min(mesh_.hint, count - 1), prev = kTriangulateNone, budget = count + 7;
  // The edge (x, y) last crossed, with i outside it: seen from the other side as (y, x),
  // i lies inside it, so that orientation is known without evaluating it.
  std::size_t crossed_x = kTriangulateNone, crossed_y = kTriangulateNone;
  bool found = false;
  for (; count > 0;) {
    // The first edge with i outside it and a neighbour other than prev decides the step;
    // the orientations after it are not needed then.
    const TriMesh::Record& r = mesh_.records[t];
    const auto& c = r.corner;
    int k = 0;
    for (; k < 3; ++k) {
      const std::size_t x = c[k], y = c[(k + 1) % 3];
      s[k] = x == crossed_y && y == crossed_x ? flip(outside_) : store_.orient(x, y, i);
      if (s[k] == outside_ && mesh_.neighbour(t, k) != prev) break;
    }
    if (k == 3 && inside(s)) {
      found = true;
      break;
    }
    if (k == 3 || mesh_.neighbour(t, k) == kTriangulateNone || budget == 0) break;
    --budget;
    prev = t;
    crossed_x = c[k];
    crossed_y = c[(k + 1) % 3];
    t = mesh_.neighbour(t, k);
  }
  if (!found) {
    for (t = 0; t < count; ++t) {
      orientations(t, s);
      if (inside(s)) {
        found = true;
        break;
      }
    }
  }
  if (!found) {
    return "vertex " + std::to_string(i) + " lies outside the facet\n  vertex: " + coordinates_text(store_, i) +
           " axis " + std::string(to_text(proj_.axis)) + " orientation " + std::string(to_text(proj_.orientation)) +
           "\n  seed corners: " + coordinates_text(store_, 0) + " | " + coordinates_text(store_, 1) +
           " | " + coordinates_text(store_, 2) + " (" + std::to_string(count) + " tris)";
  }
  int zeros = 0, e = -1;
  for (int k = 0; k < 3; ++k)
    if (s[k] == Sign::Zero) {
      ++zeros;
      e = k;
    }
  if (zeros == 0)
    mesh_.split_triangle(t, i);
  else if (zeros == 1)
    mesh_.split_edge(t, e, i);
  else
    return "vertex " + std::to_string(i) + " coincides with a corner";
  mesh_.hint = t;
  return std::nullopt;
}

std::vector<Edge> Cdt::split_constraints(const std::vector<Constraint>& constraints) {
  std::vector<Edge> edges;
  if (constraints.empty()) return edges;
  const std::size_t n = store_.size();
  const int u = (static_cast<int>(proj_.axis) + 1) % 3, v = (static_cast<int>(proj_.axis) + 2) % 3;
  std::optional<BoxGrid2> grid;
  std::vector<Box2> point_boxes;
  if (n >= kGridFrom && constraints.size() > 1) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    point_boxes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      ProjectedPoint& p = store_.projected(i);
      point_boxes.push_back(p.has_intervals() ? Box2{{p.iu().lo, p.iv().lo}, {p.iu().hi, p.iv().hi}}
                                              : Box2{{-kInf, -kInf}, {kInf, kInf}});
    }
    // The cells cover the constraints, which the queries are: seed corners far outside
    // them (a polygon's container) do not stretch the grid.
    Box2 region{{kInf, kInf}, {-kInf, -kInf}};
    for (const Constraint& c : constraints)
      for (const std::size_t end : {c.a, c.b}) {
        const Box2& b = point_boxes[end];
        region.lo = {std::min(region.lo[0], b.lo[0]), std::min(region.lo[1], b.lo[1])};
        region.hi = {std::max(region.hi[0], b.hi[0]), std::max(region.hi[1], b.hi[1])};
      }
    grid.emplace(point_boxes, region);
  }
  std::vector<std::size_t> near, on;
  for (const Constraint& c : constraints) {
    triangulate::ConstraintBox box = triangulate::constraint_box(store_, c);
    on.clear();
    auto consider = [&](std::size_t i) {
      if (triangulate::lies_on_constraint(store_, c, box, i)) on.push_back(i);
    };
    if (grid) {
      grid->query({{box.lo[u], box.lo[v]}, {box.hi[u], box.hi[v]}}, near);
      for (std::size_t i : near) consider(i);
    } else {
      for (std::size_t i = 0; i < n; ++i) consider(i);
    }
    auto before = [&](std::size_t x, std::size_t y) {
      return triangulate::order_along_constraint(store_, c.a, c.b, x, y);
    };
    if (on.size() < 21) {
      for (std::size_t k = 1; k < on.size(); ++k) {
        std::size_t x = on[k], j = k;
        for (; j > 0 && before(x, on[j - 1]); --j) on[j] = on[j - 1];
        on[j] = x;
      }
    } else {
      std::stable_sort(on.begin(), on.end(), before);
    }
    std::size_t from = c.a;
    for (std::size_t i : on) {
      edges.emplace_back(from, i);
      from = i;
    }
    edges.emplace_back(from, c.b);
  }
  return edges;
}

std::optional<std::string> Cdt::recover(std::size_t u, std::size_t v) {
  if (has_edge(u, v)) return std::nullopt;
  auto fail = [&](const char* head, const char* tail) {
    return std::string(head) + std::to_string(u) + "-" + std::to_string(v) + tail;
  };
  if (side_round_of_.size() < store_.size()) {
    side_round_of_.resize(store_.size(), 0);
    side_.resize(store_.size(), Sign::Zero);
  }
  if (++side_round_ == 0) {
    std::fill(side_round_of_.begin(), side_round_of_.end(), 0);
    side_round_ = 1;
  }
  auto side = [&](std::size_t w) {
    if (side_round_of_[w] != side_round_) {
      side_round_of_[w] = side_round_;
      side_[w] = store_.orient(u, v, w);
    }
    return side_[w];
  };
  // crosses(u, v, x, y) with the first two orientations remembered.
  auto crosses_uv = [&](std::size_t x, std::size_t y) {
    Sign a = side(x);
    if (a == Sign::Zero) return false;
    Sign b = side(y);
    if (b == Sign::Zero || a == b) return false;
    Sign c = store_.orient(x, y, u);
    if (c == Sign::Zero) return false;
    Sign d = store_.orient(x, y, v);
    return d != Sign::Zero && c != d;
  };
  // Entry: the triangle at u whose opposite edge u-v crosses.
  std::size_t t = kTriangulateNone, x = 0, y = 0;
  mesh_.vertex_fan(u, fan_);
  for (std::size_t f : fan_) {
    const auto& c = mesh_.records[f].corner;
    int i = c[0] == u ? 0 : (c[1] == u ? 1 : 2);
    std::size_t cx = c[(i + 1) % 3], cy = c[(i + 2) % 3];
    if (crosses_uv(cx, cy)) {
      t = f;
      x = cx;
      y = cy;
      break;
    }
  }
  queue_.clear();
  head_ = 0;
  if (t != kTriangulateNone) {
    for (;;) {
      auto [lo, hi] = ordered(x, y);
      queue_.push_back({lo, hi, t});
      const auto& c = mesh_.records[t].corner;
      int e = 0;
      while (e < 3 && !(c[e] == x && c[(e + 1) % 3] == y)) ++e;
      QUELLON_ASSERT(e < 3, "edge of the triangle");
      std::size_t n = mesh_.neighbour(t, e);
      if (n == kTriangulateNone) return fail("constraint ", " leaves the facet");
      const auto& cn = mesh_.records[n].corner;
      std::size_t z = kTriangulateNone;
      for (std::size_t w : cn)
        if (w != x && w != y) {
          z = w;
          break;
        }
      QUELLON_ASSERT(z != kTriangulateNone, "third vertex");
      if (z == v) break;
      if (crosses_uv(x, z))
        y = z;
      else
        x = z;
      t = n;
    }
  }
  std::size_t stall = 0;
  while (head_ < queue_.size()) {
    const Queued item = queue_[head_++];
    const std::size_t p = item.p, q = item.q;
    Side e1, e2;
    if (!sides(p, q, item.hint, e1, e2)) continue;
    std::size_t c = apex(e1), d = apex(e2);
    // The quadrilateral the edge was put back with is still not strictly convex.
    const bool unchanged = c == item.kept_c && d == item.kept_d;
    if (!unchanged && strictly_convex(c, d, p, q)) {
      mesh_.flip(e1.first, e2.first, p, q);
      stall = 0;
      if (crosses_uv(c, d)) {
        auto [lo, hi] = ordered(c, d);
        queue_.push_back({lo, hi, e1.first});
      }
    } else {
      if (++stall > queue_.size() - head_) return fail("edge recovery stalled for constraint ", "");
      queue_.push_back({p, q, e1.first, c, d});
    }
    // Keep the queue's storage from growing without bound over a long recovery.
    if (head_ > 4096 && head_ * 2 > queue_.size()) {
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  if (!has_edge(u, v)) return fail("constraint edge ", " is absent after recovery");
  return std::nullopt;
}

Sign Cdt::incircle(std::size_t p, std::size_t q, std::size_t c, std::size_t d) {
  // Implicit points with exact projected doubles (axis-parallel cuts) are settled on those
  // doubles wherever that gives the filter's own answer; an exact zero is one the filter
  // leaves open.
  const ExactUvPoint *up = store_.uv_point(p), *uq = store_.uv_point(q), *uc = store_.uv_point(c),
                     *ud = store_.uv_point(d);
  if (up && uq && uc && ud &&
      !(store_.is_explicit(p) && store_.is_explicit(q) && store_.is_explicit(c) && store_.is_explicit(d))) {
    if (std::optional<Sign> s = incircle_from_exact_uv(*up, *uq, *uc, *ud))
      return *s != Sign::Zero || exact_incircle_ ? *s : Sign::Undefined;
  }
  ProjectedPoint &pp = store_.projected(p), &pq = store_.projected(q), &pc = store_.projected(c),
                 &pd = store_.projected(d);
  Sign s = incircle_projected_filter(pp, pq, pc, pd);
  if (s != Sign::Undefined || !exact_incircle_) return s;
  std::array<Exact, 16> m;
  const std::size_t rows[4] = {p, q, c, d};
  for (int r = 0; r < 4; ++r) {
    const auto& h = store_.projected(rows[r]).homogeneous();
    QUELLON_ASSERT(!h[2].is_zero(), "all triangulation points are valid");
    m[4 * r] = h[0] * h[2];
    m[4 * r + 1] = h[1] * h[2];
    m[4 * r + 2] = h[0] * h[0] + h[1] * h[1];
    m[4 * r + 3] = h[2] * h[2];
  }
  return det4_exact(m).sign();
}

std::optional<std::string> Cdt::delaunay(const ConstrainedEdges& constrained) {
  queue_.clear();
  head_ = 0;
  for (std::size_t t = 0; t < mesh_.size(); ++t) {
    const auto& c = mesh_.records[t].corner;
    for (int k = 0; k < 3; ++k)
      if (c[k] < c[(k + 1) % 3]) queue_.push_back({c[k], c[(k + 1) % 3], t});
  }
  const std::uint64_t triangles = mesh_.size();
  const std::uint64_t limit = 64 * triangles * triangles + 1000;
  std::uint64_t count = 0;
  auto smaller = [&](std::size_t a, std::size_t b) {
    Ordering o = compare_points(store_.point(a), store_.point(b));
    QUELLON_ASSERT(o != Ordering::Undefined, "valid");
    return o == Ordering::Less ? a : b;
  };
  while (head_ < queue_.size()) {
    if (count == limit) return std::string("the Delaunay pass did not converge");
    const Queued item = queue_[head_++];
    const std::size_t p = item.p, q = item.q;
    if ((++count & 4095) == 0) quellon::cancel::check();
    if (head_ > 4096 && head_ * 2 > queue_.size()) {
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    if (constrained.contains(p, q)) continue;
    Side e1, e2;
    if (!sides(p, q, item.hint, e1, e2)) continue;
    std::size_t c = apex(e1), d = apex(e2);
    Sign s = incircle(p, q, c, d);
    bool do_flip;
    if (s == Sign::Undefined) {
      continue;
    } else if (s == proj_.orientation) {
      do_flip = strictly_convex(c, d, p, q);
    } else if (s == Sign::Zero) {
      std::size_t m = smaller(smaller(p, q), smaller(c, d));
      do_flip = (m == c || m == d) && strictly_convex(c, d, p, q);
    } else {
      do_flip = false;
    }
    if (!do_flip) continue;
    mesh_.flip(e1.first, e2.first, p, q);
    // After the flip e1's triangle holds p-c and p-d, e2's holds q-d and q-c.
    for (auto [a, b, t] : {std::array<std::size_t, 3>{p, c, e1.first}, std::array<std::size_t, 3>{p, d, e1.first},
                           std::array<std::size_t, 3>{q, d, e2.first}, std::array<std::size_t, 3>{q, c, e2.first}}) {
      auto [lo, hi] = ordered(a, b);
      queue_.push_back({lo, hi, t});
    }
  }
  return std::nullopt;
}

RetriangulationResult Cdt::run(const Tri& reference, std::vector<Triple> seed_triangles,
                               std::span<const ExactPoint> points, std::span<const ExactSegment> segments) {
  const std::size_t n0 = store_.size();
  store_.expect(n0 + points.size() + 2 * segments.size());
  {
    // Points that are all explicit (a polygon's corners) are indexed over their own box,
    // in the store's projection.
    constexpr double kMax = std::numeric_limits<double>::max();
    std::array<double, 2> lo{kMax, kMax}, hi{-kMax, -kMax};
    const int u = (store_.axis() + 1) % 3, v = (store_.axis() + 2) % 3;
    bool all_explicit = true;
    auto grow = [&](const ExactPoint& p) {
      if (!p.is_explicit()) {
        all_explicit = false;
        return;
      }
      const Vec3 x = p.xyz();
      lo = {std::min(lo[0], x[u]), std::min(lo[1], x[v])};
      hi = {std::max(hi[0], x[u]), std::max(hi[1], x[v])};
    };
    for (const ExactPoint& p : points) grow(p);
    for (const arrange::ExactSegment& s : segments) {
      grow(s.p);
      grow(s.q);
    }
    if (all_explicit) store_.expect_region(lo, hi);
  }
  for (const ExactPoint& p : points) store_.insert(p);
  std::vector<std::uint32_t> ids = source_ids(segments);
  std::vector<Edge> ends(segments.size());
  std::vector<Constraint> constraints;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    std::size_t a = store_.insert(segments[s].p);
    std::size_t b = store_.insert(segments[s].q);
    store_.add_source(a, ids[s]);
    store_.add_source(b, ids[s]);
    ends[s] = {a, b};
    if (a != b) constraints.push_back({a, b, ids[s]});
  }
  add_crossings(reference, segments, ids, ends);
  if (store_.size() == n0 && constraints.empty() && seed_triangles.size() == 1) {
    // Every point was a seed corner: one seed triangle has no edge to flip.
    store_.check_valid();
    return Retriangulation{store_.take_points(), std::move(seed_triangles), proj_.axis, proj_.orientation};
  }
  mesh_ = TriMesh::from_seeds(std::move(seed_triangles));
  mesh_.hint = 0;
  hints_ = is_clean();
  // A polygon's caps hold one facet of every outline corner: insertion, recovery and the
  // Delaunay pass each see a stop request.
  for (std::size_t i = n0; i < store_.size(); ++i) {
    quellon::cancel::check();
    if (auto failure = insert(i)) return quellon::fail(std::move(*failure));
  }
  // Every point has coordinates (the doubles themselves are computed where a box test of
  // the constraint splitting needs them).
  store_.check_valid();
  std::vector<Edge> pieces = split_constraints(constraints);
  for (auto [u, v] : pieces) {
    quellon::cancel::check();
    if (auto failure = recover(u, v)) return quellon::fail(std::move(*failure));
  }
  for (auto [u, v] : pieces)
    if (!has_edge(u, v))
      return quellon::fail("constraint edge " + std::to_string(u) + "-" + std::to_string(v) +
                           " is missing after recovery");
  if (auto failure = delaunay(ConstrainedEdges(store_.size(), pieces))) return quellon::fail(std::move(*failure));
  Retriangulation out;
  out.points = store_.take_points();
  out.triangles = mesh_.triangle_list();
  out.axis = proj_.axis;
  out.orientation = proj_.orientation;
  return out;
}

}  // namespace

RetriangulationResult triangulate_constrained(Projection proj, const Tri& reference, std::vector<ExactPoint> seed_points,
                                              std::vector<std::array<std::size_t, 3>> seed_triangles,
                                              std::span<const ExactPoint> points,
                                              std::span<const arrange::ExactSegment> segments, bool exact_incircle) {
  Cdt cdt(proj, std::move(seed_points), exact_incircle);
  return cdt.run(reference, std::move(seed_triangles), points, segments);
}

namespace triangulate {

RetriangulationResult triangulate_cut_triangle(const Tri& t, std::span<const ExactPoint> points,
                                               std::span<const arrange::ExactSegment> segments) {
  Projection proj = t.projection();
  std::vector<ExactPoint> seeds{t.corner(0), t.corner(1), t.corner(2)};
  // Nothing to insert (no segments, and every point a corner, as where neighbours of one
  // surface touch at a shared vertex): the single seed triangle is the result.
  bool only_corners = segments.empty();
  for (std::size_t i = 0; only_corners && i < points.size(); ++i) {
    const ExactPoint& p = points[i];
    only_corners = p.is_explicit() && (ExactPoint::exact_eq(p, seeds[0]) || ExactPoint::exact_eq(p, seeds[1]) ||
                                       ExactPoint::exact_eq(p, seeds[2]));
  }
  if (only_corners) return Retriangulation{std::move(seeds), {{0, 1, 2}}, proj.axis, proj.orientation};
  return triangulate_constrained(proj, t, std::move(seeds), {{0, 1, 2}}, points, segments, true);
}

std::optional<ExactPoint> constraint_crossing_point(const SegmentSource& s1, const SegmentSource& s2,
                                                    const Tri& reference) {
  using Kind = SegmentSource::Kind;
  auto checked = [](ExactPoint p) -> std::optional<ExactPoint> {
    if (p.w_sign() == Sign::Zero) return std::nullopt;
    return p;
  };
  if (s1.kind == Kind::Plane && s2.kind == Kind::Plane)
    return checked(ExactPoint::three_planes({reference.v, s1.plane.v, s2.plane.v}));
  if (s1.kind == Kind::Plane || s2.kind == Kind::Plane) {
    const SegmentSource& plane = s1.kind == Kind::Plane ? s1 : s2;
    const SegmentSource& edge = s1.kind == Kind::Plane ? s2 : s1;
    return checked(ExactPoint::line_plane(edge.start, edge.end, plane.plane.v[0], plane.plane.v[1], plane.plane.v[2]));
  }
  return line_line(s1.start, s1.end, s2.start, s2.end);
}

ConstraintBox constraint_box(PointStore& store, const Constraint& c) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto &ia = store.cartesian(c.a), &ib = store.cartesian(c.b);
  if (!ia || !ib) return {{-kInf, -kInf, -kInf}, {kInf, kInf, kInf}};
  double length2 = 0;
  for (int k = 0; k < 3; ++k) {
    double d = std::max((*ia)[k].hi, (*ib)[k].hi) - std::min((*ia)[k].lo, (*ib)[k].lo);
    length2 += d * d;
  }
  double tol = std::max(std::sqrt(length2), std::numeric_limits<double>::min()) * 1e-9;
  ConstraintBox box;
  for (int k = 0; k < 3; ++k) {
    box.lo[k] = std::min((*ia)[k].lo, (*ib)[k].lo) - tol;
    box.hi[k] = std::max((*ia)[k].hi, (*ib)[k].hi) + tol;
  }
  return box;
}

bool lies_on_constraint(PointStore& store, const Constraint& c, const ConstraintBox& box, std::size_t i) {
  if (i == c.a || i == c.b) return false;
  if (const auto& x = store.cartesian(i)) {
    for (int k = 0; k < 3; ++k)
      if ((*x)[k].hi < box.lo[k] || (*x)[k].lo > box.hi[k]) return false;
  }
  if (!store.has_source(i, c.id)) {
    std::optional<bool> on_line = collinear(store.point(c.a), store.point(c.b), store.point(i));
    QUELLON_ASSERT(on_line.has_value(), "valid");
    if (!*on_line) return false;
  }
  std::optional<bool> between = strictly_between(store.point(c.a), store.point(c.b), store.point(i));
  QUELLON_ASSERT(between.has_value(), "valid");
  return *between;
}

bool order_along_constraint(PointStore& store, std::size_t a, std::size_t b, std::size_t x, std::size_t y) {
  Sign s = dot_sign(store.point(a), store.point(b), store.point(x), store.point(y));
  QUELLON_ASSERT(s != Sign::Undefined, "valid");
  return s == Sign::Positive;
}

}  // namespace triangulate
}  // namespace tessark
