#include "geometry-kernel/geom/cdt2.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/index.hpp"

namespace tessark {

namespace {

constexpr std::size_t kNone = NONE;

inline int next(int k) { return k == 2 ? 0 : k + 1; }
inline int prev(int k) { return k == 0 ? 2 : k - 1; }

inline double checked(double d) {
  if (d != d) quellon::internal_error("explicit points are valid");
  return d;
}

// Exact orientation and in-circle signs of points given by index.
struct Predicates {
  const Point2* p;
  Sign orient(std::size_t a, std::size_t b, std::size_t c) const {
    return sign_of(checked(adaptive::orient2d(p[a].data(), p[b].data(), p[c].data())));
  }
  // Whether d lies strictly inside the circle through the counter-clockwise a, b, c.
  bool in_circle(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const {
    return checked(adaptive::incircle(p[a].data(), p[b].data(), p[c].data(), p[d].data())) > 0;
  }
  bool cross(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const {
    const Sign t = orient(a, b, c);
    if (t == Sign::Zero) return false;
    const Sign u = orient(a, b, d);
    if (u == Sign::Zero || u == t) return false;
    const Sign v = orient(c, d, a);
    if (v == Sign::Zero) return false;
    const Sign w = orient(c, d, b);
    return w != Sign::Zero && w != v;
  }
};

Edge2 key(std::size_t a, std::size_t b) { return a < b ? Edge2{a, b} : Edge2{b, a}; }

// The corner position of v in t, or -1.
inline int corner_of(const Cdt2::Triple& t, std::size_t v) { return t[0] == v ? 0 : (t[1] == v ? 1 : (t[2] == v ? 2 : -1)); }

// The index k with edge (x, y) = (t[k], t[k+1]), or -1.
inline int edge_of(const Cdt2::Triple& t, std::size_t x, std::size_t y) {
  const int k = corner_of(t, x);
  return k >= 0 && t[next(k)] == y ? k : -1;
}

// Lexicographic (x, y): the order of points along any line through them.
bool before(const Point2& a, const Point2& b) { return a[0] < b[0] || (a[0] == b[0] && a[1] < b[1]); }

// The last point inserted into each cell of a grid over the input's box (about four
// points a cell): a start for locating a point far from the last one.
class LastInCell {
 public:
  LastInCell(std::size_t points, const Point2& lo, const Point2& hi) {
    const double n = static_cast<double>(points);
    cells_ = static_cast<std::size_t>(std::clamp(std::ceil(std::sqrt(n / 4)), 1.0, 4096.0));
    lo_ = lo;
    for (int k = 0; k < 2; ++k) {
      const double extent = hi[k] - lo[k];
      scale_[k] = extent > 0 && std::isfinite(extent) ? static_cast<double>(cells_) / extent : 0;
    }
    last_.assign(cells_ * cells_, kNone);
  }
  void set(const Point2& p, std::size_t i) { last_[cell(p, 0) + cells_ * cell(p, 1)] = i; }
  // A point of p's cell, else of the nearest cells around it (two rings), else NONE.
  std::size_t near(const Point2& p) const {
    const std::size_t cx = cell(p, 0), cy = cell(p, 1);
    for (std::size_t ring = 0; ring <= 2; ++ring)
      for (std::size_t y = cy > ring ? cy - ring : 0; y <= std::min(cy + ring, cells_ - 1); ++y)
        for (std::size_t x = cx > ring ? cx - ring : 0; x <= std::min(cx + ring, cells_ - 1); ++x)
          if (std::size_t v = last_[x + cells_ * y]; v != kNone) return v;
    return kNone;
  }

 private:
  std::size_t cell(const Point2& p, int k) const {
    const double c = (p[k] - lo_[k]) * scale_[k];
    if (!(c > 0)) return 0;  // NaN too
    return c >= static_cast<double>(cells_ - 1) ? cells_ - 1 : static_cast<std::size_t>(c);
  }

  std::size_t cells_ = 1;
  Point2 lo_{}, scale_{};
  std::vector<std::size_t> last_;
};

// The incremental Delaunay build: the cavity search's stamps, the free slots, the grid
// of recent points and the scratch lists live here, outside the record.
class Builder {
 public:
  Builder(Cdt2& cdt, const Point2& lo, const Point2& hi)
      : cdt_(cdt),
        pred_{cdt.points.data()},
        grid_(cdt.input_count, lo, hi),
        mark_(cdt.triangles.size(), 0) {}

  void insert(std::size_t i);

 private:
  static constexpr std::size_t kShortWalk = 8, kGridWalk = 256;

  // The visibility walk from slot t toward point i: at each triangle, the step across
  // its first edge (in corner order) with i strictly outside and a neighbour; the slot
  // where no edge gives a step, or NONE after max_steps steps.
  std::size_t walk(std::size_t t, std::size_t i, std::size_t max_steps) const;
  // The walk from the hint (at most 2T + 16 steps), else the first live slot with i
  // inside or on it, else the hint.
  std::size_t locate(std::size_t i);
  std::size_t new_slot();
  // Links the new triangles around the inserted point across their edges at it.
  void link_fan();
  void link(std::size_t s1, int k1, std::size_t s2, int k2) {
    cdt_.neighbours[s1][k1] = s2;
    cdt_.neighbours[s2][k2] = s1;
  }

  struct Boundary {
    std::size_t from, to, outside;
    int outside_edge;  // the entry of `outside` across (to, from)
  };
  // The new fan edges at p waiting for their twins, by their other vertex: (vertex -> p)
  // in entry 1 of its slot, or (p -> vertex) in entry 2. A short list is searched; a
  // large cavity's edges go into a hash map.
  class OpenEdges {
   public:
    void reset(bool large) {
      large_ = large;
      list_.clear();
      map_.clear();
    }
    void put(std::size_t vertex, std::size_t slot) {
      if (large_)
        map_.emplace(vertex, slot);
      else
        list_.push_back({vertex, slot});
    }
    // The slot waiting at `vertex`, removed; NONE when there is none.
    std::size_t take(std::size_t vertex) {
      if (large_) {
        auto it = map_.find(vertex);
        if (it == map_.end()) return kNone;
        const std::size_t slot = it->second;
        map_.erase(it);
        return slot;
      }
      for (std::size_t k = 0; k < list_.size(); ++k)
        if (list_[k].first == vertex) {
          const std::size_t slot = list_[k].second;
          list_[k] = list_.back();
          list_.pop_back();
          return slot;
        }
      return kNone;
    }

   private:
    bool large_ = false;
    std::vector<std::pair<std::size_t, std::size_t>> list_;
    absl::flat_hash_map<std::size_t, std::size_t> map_;
  };

  Cdt2& cdt_;
  Predicates pred_;
  LastInCell grid_;
  bool from_grid_last_ = false;
  std::size_t hint_ = 0;
  // Per slot: 2 r when inside the cavity of round r, 2 r + 1 when tested outside it.
  std::vector<std::uint64_t> mark_;
  std::uint64_t round_ = 0;
  std::vector<std::size_t> free_, stack_, bad_, created_;
  std::vector<Boundary> boundary_;
  OpenEdges into_p_, out_of_p_;
};

std::size_t Builder::walk(std::size_t t, std::size_t i, std::size_t max_steps) const {
  const auto& tri = cdt_.triangles;
  const auto& nb = cdt_.neighbours;
  std::size_t from = kNone;
  // The edge just crossed has i on its positive side from here: it never decides a step.
  for (std::size_t steps = 0;; ++steps) {
    const Cdt2::Triple& c = tri[t];
    const Cdt2::Triple& n = nb[t];
    int k = 0;
    for (; k < 3; ++k)
      if (n[k] != from && n[k] != kNone && pred_.orient(c[k], c[next(k)], i) == Sign::Negative) break;
    if (k == 3) return t;
    if (steps == max_steps) return kNone;
    from = t;
    t = n[k];
  }
}

std::size_t Builder::locate(std::size_t i) {
  const std::size_t slots = cdt_.triangles.size(), budget = 2 * slots + 16;
  // Spatially coherent input is found a few steps from the hint; other input from a
  // triangle of the last point inserted in i's grid cell (or one near it). Where i lies
  // strictly inside a triangle, that triangle is the one answer of every walk and of the
  // scan; on an edge the walk from the hint decides, as always. Whichever start served
  // the last point is tried first.
  auto from_hint = [&] { return walk(hint_, i, std::min(kShortWalk, budget)); };
  auto from_grid = [&]() -> std::size_t {
    const std::size_t start = grid_.near(cdt_.points[i]);
    if (start == kNone) return kNone;
    const std::size_t t = walk(cdt_.vertex_triangle[start], i, kGridWalk);
    if (t == kNone) return kNone;
    const Cdt2::Triple& c = cdt_.triangles[t];
    const bool strictly_inside = pred_.orient(c[0], c[1], i) == Sign::Positive &&
                                 pred_.orient(c[1], c[2], i) == Sign::Positive &&
                                 pred_.orient(c[2], c[0], i) == Sign::Positive;
    return strictly_inside ? t : kNone;
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool grid = (attempt == 0) == from_grid_last_;
    if (std::size_t t = grid ? from_grid() : from_hint(); t != kNone) {
      from_grid_last_ = grid;
      return t;
    }
  }
  if (std::size_t t = walk(hint_, i, budget); t != kNone) return t;
  for (std::size_t s = 0; s < slots; ++s) {
    if (!cdt_.alive[s]) continue;
    const Cdt2::Triple& c = cdt_.triangles[s];
    if (pred_.orient(c[0], c[1], i) != Sign::Negative && pred_.orient(c[1], c[2], i) != Sign::Negative &&
        pred_.orient(c[2], c[0], i) != Sign::Negative)
      return s;
  }
  return hint_;
}

std::size_t Builder::new_slot() {
  if (!free_.empty()) {
    const std::size_t s = free_.back();
    free_.pop_back();
    return s;
  }
  cdt_.triangles.push_back({});
  cdt_.neighbours.push_back({kNone, kNone, kNone});
  cdt_.alive.push_back(0);
  mark_.push_back(0);
  return cdt_.triangles.size() - 1;
}

void Builder::insert(std::size_t i) {
  auto& tri = cdt_.triangles;
  auto& nb = cdt_.neighbours;
  const std::size_t t = locate(i);
  const Cdt2::Triple& c0 = tri[t];
  // Inside or on the located triangle, only a corner fails to lie strictly inside its
  // circumcircle.
  if (!pred_.in_circle(c0[0], c0[1], c0[2], i)) return;

  round_ += 1;
  const std::uint64_t inside = 2 * round_, outside = inside + 1;
  mark_[t] = inside;
  bad_.assign(1, t);
  stack_.assign(1, t);
  boundary_.clear();
  while (!stack_.empty()) {
    const std::size_t u = stack_.back();
    stack_.pop_back();
    for (int k = 0; k < 3; ++k) {
      const std::size_t w = nb[u][k];
      if (w != kNone && mark_[w] == inside) continue;
      if (w != kNone && mark_[w] != outside) {
        const Cdt2::Triple& cw = tri[w];
        if (pred_.in_circle(cw[0], cw[1], cw[2], i)) {
          mark_[w] = inside;
          bad_.push_back(w);
          stack_.push_back(w);
          continue;
        }
        mark_[w] = outside;
      }
      int back = -1;
      if (w != kNone) {
        const Cdt2::Triple& n = nb[w];
        back = n[0] == u ? 0 : (n[1] == u ? 1 : 2);
        QUELLON_ASSERT(n[back] == u, "neighbour links are symmetric");
      }
      boundary_.push_back({tri[u][k], tri[u][next(k)], w, back});
    }
  }
  for (std::size_t s : bad_) {
    cdt_.alive[s] = 0;
    free_.push_back(s);
  }
  created_.clear();
  for (const Boundary& e : boundary_) {
    const std::size_t s = new_slot();
    tri[s] = {e.from, e.to, i};
    nb[s] = {e.outside, kNone, kNone};
    cdt_.alive[s] = 1;
    if (e.outside != kNone) nb[e.outside][e.outside_edge] = s;
    cdt_.vertex_triangle[e.from] = s;
    cdt_.vertex_triangle[e.to] = s;
    cdt_.vertex_triangle[i] = s;
    created_.push_back(s);
  }
  link_fan();
  hint_ = created_.back();
  grid_.set(cdt_.points[i], i);
}

void Builder::link_fan() {
  const auto& tri = cdt_.triangles;
  const bool large = created_.size() > 32;
  into_p_.reset(large);
  out_of_p_.reset(large);
  for (std::size_t s : created_) {
    const std::size_t a = tri[s][0], b = tri[s][1];
    // (b, p) meets a stored (p, b); (p, a) meets a stored (a, p).
    if (std::size_t o = out_of_p_.take(b); o != kNone)
      link(s, 1, o, 2);
    else
      into_p_.put(b, s);
    if (std::size_t o = into_p_.take(a); o != kNone)
      link(s, 2, o, 1);
    else
      out_of_p_.put(a, s);
  }
}

// The input points on the closed segment a-b sorted along it, with a range-minimum tree
// of their indices: the first input point (by index) strictly inside any piece of a-b.
class CollinearPoints {
 public:
  CollinearPoints(const Cdt2& cdt, const Predicates& pred, std::size_t a, std::size_t b) : points_(cdt.points) {
    const Point2 &pa = cdt.points[a], &pb = cdt.points[b];
    const double x0 = std::min(pa[0], pb[0]), x1 = std::max(pa[0], pb[0]);
    const double y0 = std::min(pa[1], pb[1]), y1 = std::max(pa[1], pb[1]);
    for (std::size_t i = 0; i < cdt.input_count; ++i) {
      const Point2& p = cdt.points[i];
      if (p[0] < x0 || p[0] > x1 || p[1] < y0 || p[1] > y1) continue;
      if (pred.orient(a, b, i) == Sign::Zero) sorted_.push_back(i);
    }
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [&](std::size_t x, std::size_t y) { return before(points_[x], points_[y]); });
    width_ = 1;
    while (width_ < sorted_.size()) width_ *= 2;
    tree_.assign(2 * width_, kNone);
    for (std::size_t k = 0; k < sorted_.size(); ++k) tree_[width_ + k] = sorted_[k];
    for (std::size_t k = width_; k-- > 1;) tree_[k] = std::min(tree_[2 * k], tree_[2 * k + 1]);
  }

  // The smallest index among the listed points strictly between u and v, or NONE.
  std::size_t first_between(std::size_t u, std::size_t v) const {
    const Point2 *lo = &points_[u], *hi = &points_[v];
    if (before(*hi, *lo)) std::swap(lo, hi);
    auto by_point = [&](std::size_t x, const Point2& p) { return before(points_[x], p); };
    auto point_by = [&](const Point2& p, std::size_t x) { return before(p, points_[x]); };
    std::size_t l = std::upper_bound(sorted_.begin(), sorted_.end(), *lo, point_by) - sorted_.begin();
    std::size_t r = std::lower_bound(sorted_.begin(), sorted_.end(), *hi, by_point) - sorted_.begin();
    std::size_t best = kNone;
    for (l += width_, r += width_; l < r; l /= 2, r /= 2) {
      if (l & 1) best = std::min(best, tree_[l++]);
      if (r & 1) best = std::min(best, tree_[--r]);
    }
    return best;
  }

 private:
  const std::vector<Point2>& points_;
  std::vector<std::size_t> sorted_;
  std::size_t width_ = 1;
  std::vector<std::size_t> tree_;
};

// Whether input point i splits a-b: on its line with the parameter along the longer
// coordinate difference strictly between 0 and 1.
bool splits(const Cdt2& cdt, const Predicates& pred, std::size_t a, std::size_t b, std::size_t i) {
  if (i == a || i == b || pred.orient(a, b, i) != Sign::Zero) return false;
  const Point2 &pa = cdt.points[a], &pb = cdt.points[b], &p = cdt.points[i];
  const int axis = std::fabs(pb[0] - pa[0]) > std::fabs(pb[1] - pa[1]) ? 0 : 1;
  const double u = (p[axis] - pa[axis]) / (pb[axis] - pa[axis]);
  return u > 0 && u < 1;
}

// Constraint recovery of one segment.
class Recovery {
 public:
  Recovery(Cdt2& cdt, ConstrainedEdgeSet& set) : cdt_(cdt), set_(set), pred_{cdt.points.data()} {}

  void run(std::size_t a, std::size_t b);

 private:
  enum class Walk { Edge, Crossed, ThroughPoint };
  // Whether a-b is an edge, runs through a point, or else the edges it crosses from a to
  // b (into `crossed_`).
  Walk walk(std::size_t a, std::size_t b);
  // Makes a-b an edge by flips: false when it runs through a point.
  bool recover(std::size_t a, std::size_t b);
  // The flips by crossed edge slots, in first-in first-out order with a budget of
  // 50 m + 100 turns, can take an edge and its flipped twin in turns: a queue entry names
  // a slot and an edge index, and an older entry of the slot names the diagonal just made.
  // When they leave a-b crossed, the recovery goes on with entries named by their ends,
  // and a flipped diagonal that still crosses goes to the back of the queue.
  void flip_by_ends(std::size_t a, std::size_t b);
  std::size_t split_point(std::size_t top_a, std::size_t top_b, std::size_t a, std::size_t b);

  Cdt2& cdt_;
  ConstrainedEdgeSet& set_;
  Predicates pred_;
  std::optional<CollinearPoints> line_;
  std::vector<std::size_t> star_;
  std::vector<std::pair<std::size_t, int>> crossed_;
};

void Recovery::run(std::size_t a, std::size_t b) {
  // Pieces waiting after a split: the part before the split point is done first, as a
  // recursive insertion would, without a stack frame per point.
  std::vector<Edge2> pending{{a, b}};
  while (!pending.empty()) {
    const auto [u, v] = pending.back();
    pending.pop_back();
    if (u == v) continue;
    set_.insert(key(u, v));
    if (recover(u, v)) continue;
    const std::size_t i = split_point(a, b, u, v);
    if (i == kNone) continue;  // given up; it stays in the set
    pending.push_back({i, v});
    pending.push_back({u, i});
  }
}

std::size_t Recovery::split_point(std::size_t top_a, std::size_t top_b, std::size_t a, std::size_t b) {
  // Every piece lies on the segment top_a-top_b: its points are listed once.
  if (!line_) line_.emplace(cdt_, pred_, top_a, top_b);
  const std::size_t first = line_->first_between(a, b);
  if (first == kNone || splits(cdt_, pred_, a, b, first)) return first;
  // The floating-point parameter test can refuse a point that is exactly between near
  // an end: the plain search decides then.
  for (std::size_t i = 0; i < cdt_.input_count; ++i)
    if (splits(cdt_, pred_, a, b, i)) return i;
  return kNone;
}

Recovery::Walk Recovery::walk(std::size_t a, std::size_t b) {
  auto& tri = cdt_.triangles;
  auto& nb = cdt_.neighbours;
  if (!cdt_.star_triangle(a, star_)) return Walk::ThroughPoint;
  for (std::size_t s : star_)
    if (corner_of(tri[s], b) >= 0) return Walk::Edge;
  crossed_.clear();
  for (std::size_t s : star_) {
    const int c = corner_of(tri[s], a);
    QUELLON_ASSERT(c >= 0, "star triangle holds a");
    if (pred_.cross(a, b, tri[s][next(c)], tri[s][prev(c)])) {
      crossed_.push_back({s, next(c)});
      break;
    }
  }
  if (crossed_.empty()) return Walk::ThroughPoint;
  for (;;) {
    const auto [t, k] = crossed_.back();
    const std::size_t n = nb[t][k];
    if (n == kNone || corner_of(tri[n], b) >= 0) return Walk::Crossed;
    const std::size_t e0 = tri[t][k], e1 = tri[t][next(k)];
    const int j = edge_of(tri[n], e1, e0);
    if (j < 0) return Walk::ThroughPoint;
    const std::size_t o = tri[n][prev(j)];
    if (pred_.cross(a, b, e0, o))
      crossed_.push_back({n, next(j)});
    else if (pred_.cross(a, b, o, e1))
      crossed_.push_back({n, prev(j)});
    else
      return Walk::ThroughPoint;  // through the corner o
    QUELLON_ASSERT(crossed_.size() <= tri.size(), "the crossing walk ends");
  }
}

bool Recovery::recover(std::size_t a, std::size_t b) {
  const Walk w = walk(a, b);
  if (w != Walk::Crossed) return w == Walk::Edge;
  auto& tri = cdt_.triangles;
  auto& nb = cdt_.neighbours;
  // Flips in first-in first-out order until nothing crosses or the budget is spent.
  auto crosses_ab = [&](std::size_t t, int k) { return pred_.cross(a, b, tri[t][k], tri[t][next(k)]); };
  std::size_t head = 0;
  const std::size_t budget = 50 * crossed_.size() + 100;
  for (std::size_t iteration = 0; iteration < budget && head < crossed_.size(); ++iteration) {
    const auto [t, k] = crossed_[head++];
    if (!cdt_.alive[t] || nb[t][k] == kNone || !crosses_ab(t, k)) continue;
    if (!cdt_.flippable(t, k)) {
      crossed_.push_back({t, k});
      continue;
    }
    cdt_.flip(t, k);
    const std::size_t other = nb[t][2];
    for (std::size_t s : {t, other}) {
      if (s == kNone || !cdt_.alive[s]) continue;
      for (int e = 0; e < 3; ++e)
        if (crosses_ab(s, e)) crossed_.push_back({s, e});
    }
  }
  if (walk(a, b) == Walk::Crossed) flip_by_ends(a, b);
  return true;
}

void Recovery::flip_by_ends(std::size_t a, std::size_t b) {
  auto& tri = cdt_.triangles;
  struct Entry {
    std::size_t u, w, slot;
  };
  std::vector<Entry> queue;
  for (auto [t, k] : crossed_) queue.push_back({tri[t][k], tri[t][next(k)], t});
  // The slot and edge index of u-w in either direction: its last known slot, else a
  // triangle around u.
  auto find = [&](const Entry& e, std::size_t& t, int& k) {
    auto in = [&](std::size_t s) {
      if (!cdt_.alive[s]) return false;
      int j = edge_of(tri[s], e.u, e.w);
      if (j < 0) j = edge_of(tri[s], e.w, e.u);
      if (j < 0) return false;
      t = s;
      k = j;
      return true;
    };
    if (in(e.slot)) return true;
    if (!cdt_.star_triangle(e.u, star_)) return false;
    for (std::size_t s : star_)
      if (in(s)) return true;
    return false;
  };
  const std::size_t m = queue.size();
  const std::size_t budget = 16 * m * m + 200 * m + 1000;
  std::size_t head = 0;
  for (std::size_t turn = 0; turn < budget && head < queue.size(); ++turn) {
    const Entry e = queue[head++];
    std::size_t t = 0;
    int k = 0;
    if (!find(e, t, k) || !pred_.cross(a, b, e.u, e.w)) continue;
    if (!cdt_.flippable(t, k)) {
      queue.push_back({e.u, e.w, t});
      continue;
    }
    cdt_.flip(t, k);
    // The new diagonal is t's edge (q, p).
    if (pred_.cross(a, b, tri[t][2], tri[t][0])) queue.push_back({tri[t][2], tri[t][0], t});
  }
}

}  // namespace

Cdt2 Cdt2::delaunay(std::span<const Point2> input) {
  Cdt2 cdt;
  const std::size_t n = input.size();
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  if (n > 0) {
    x0 = x1 = input[0][0];
    y0 = y1 = input[0][1];
    for (const Point2& p : input) {
      x0 = std::min(x0, p[0]);
      x1 = std::max(x1, p[0]);
      y0 = std::min(y0, p[1]);
      y1 = std::max(y1, p[1]);
    }
  }
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const double r = 1000 * std::max({x1 - x0, y1 - y0, 1e-12});
  cdt.points.reserve(n + 3);
  cdt.points.assign(input.begin(), input.end());
  cdt.points.push_back({cx - r, cy - r});
  cdt.points.push_back({cx + r, cy - r});
  cdt.points.push_back({cx, cy + r});
  cdt.input_count = n;
  const bool ccw = cdt2::orient2d(cdt.points[n], cdt.points[n + 1], cdt.points[n + 2]) != Sign::Negative;
  cdt.triangles.reserve(2 * n + 8);
  cdt.neighbours.reserve(2 * n + 8);
  cdt.alive.reserve(2 * n + 8);
  cdt.triangles.push_back(ccw ? Triple{n, n + 1, n + 2} : Triple{n, n + 2, n + 1});
  cdt.neighbours.push_back({kNone, kNone, kNone});
  cdt.alive.push_back(1);
  cdt.vertex_triangle.assign(n + 3, kNone);
  cdt.vertex_triangle[n] = cdt.vertex_triangle[n + 1] = cdt.vertex_triangle[n + 2] = 0;
  Builder builder(cdt, {x0, y0}, {x1, y1});
  for (std::size_t i = 0; i < n; ++i) builder.insert(i);
  return cdt;
}

void Cdt2::insert_constraint(std::size_t a, std::size_t b, ConstrainedEdgeSet& set) {
  QUELLON_ASSERT(a < input_count && b < input_count, "constraint ends are input points");
  Recovery(*this, set).run(a, b);
}

void Cdt2::legalize(const ConstrainedEdgeSet& set) {
  const Predicates pred{points.data()};
  const std::size_t slots = triangles.size();
  const std::uint64_t budget = 40 * static_cast<std::uint64_t>(slots) + 200;
  std::uint64_t visits = 0;
  // A slot is left alone when nothing of it or its neighbours changed since a visit of it
  // flipped nothing: its edges would give the same answers. The clock counts flips.
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> changed(slots, 0), settled(slots, kNever);
  std::uint64_t clock = 0;
  auto unchanged = [&](std::size_t t) {
    const std::uint64_t at = settled[t];
    if (at == kNever || changed[t] > at) return false;
    for (std::size_t w : neighbours[t])
      if (w != kNone && changed[w] > at) return false;
    return true;
  };
  bool flipped = true;
  while (flipped && (visits == 0 || visits < budget)) {
    flipped = false;
    for (std::size_t t = 0; t < slots; ++t) {
      if (!alive[t]) continue;
      ++visits;
      if (unchanged(t)) continue;
      bool here = false;
      for (int k = 0; k < 3; ++k) {
        const Triple& c = triangles[t];
        const std::size_t w = neighbours[t][k];
        if (w == kNone || !alive[w]) continue;
        // A visit of w that flipped nothing answered this edge from its side, and neither
        // triangle changed since: the answer stands (in-circle and convexity tests of the
        // quadrilateral do not depend on the side).
        if (settled[w] != kNever && changed[w] <= settled[w] && changed[t] <= settled[w]) continue;
        const int j = edge_of(triangles[w], c[next(k)], c[k]);
        if (j < 0) continue;
        const std::size_t d = triangles[w][prev(j)];
        if (!pred.in_circle(c[k], c[next(k)], c[prev(k)], d)) continue;
        if (!set.empty() && set.contains(key(c[k], c[next(k)]))) continue;
        if (!flippable(t, k)) continue;
        const std::size_t outer_t = neighbours[t][next(k)], outer_w = neighbours[w][next(j)];
        flip(t, k);
        ++clock;
        for (std::size_t s : {t, w, outer_t, outer_w})
          if (s != kNone) changed[s] = clock;
        here = flipped = true;
      }
      if (!here) settled[t] = clock;
    }
  }
}

void Cdt2::flip(std::size_t t, int k) {
  const Triple ct = triangles[t];
  const Triple nt = neighbours[t];
  const std::size_t e0 = ct[k], e1 = ct[next(k)], p = ct[prev(k)];
  const std::size_t o = nt[k];
  QUELLON_ASSERT(o != kNone && o < triangles.size(), "flipped edge has a neighbour");
  const int j = edge_of(triangles[o], e1, e0);
  if (j < 0) quellon::internal_error("shared edge is reversed in the neighbour");
  const Triple no = neighbours[o];
  const std::size_t q = triangles[o][prev(j)];
  const std::size_t t_pe0 = nt[prev(k)], t_e1p = nt[next(k)];
  const std::size_t o_e0q = no[next(j)], o_qe1 = no[prev(j)];
  triangles[t] = {p, e0, q};
  neighbours[t] = {t_pe0, o_e0q, o};
  triangles[o] = {p, q, e1};
  neighbours[o] = {t, o_qe1, t_e1p};
  if (o_e0q != kNone) {
    const int m = edge_of(triangles[o_e0q], q, e0);
    QUELLON_ASSERT(m >= 0, "neighbours share their edge");
    neighbours[o_e0q][m] = t;
  }
  if (t_e1p != kNone) {
    const int m = edge_of(triangles[t_e1p], p, e1);
    QUELLON_ASSERT(m >= 0, "neighbours share their edge");
    neighbours[t_e1p][m] = o;
  }
  vertex_triangle[e0] = vertex_triangle[p] = t;
  vertex_triangle[q] = vertex_triangle[e1] = o;
}

bool Cdt2::flippable(std::size_t t, int k) const {
  const std::size_t o = neighbours[t][k];
  if (o == kNone) return false;
  const Triple& ct = triangles[t];
  const std::size_t e0 = ct[k], e1 = ct[next(k)], p = ct[prev(k)];
  const int j = edge_of(triangles[o], e1, e0);
  if (j < 0) return false;
  const std::size_t q = triangles[o][prev(j)];
  const Predicates pred{points.data()};
  const Sign s0 = pred.orient(p, q, e0);
  if (s0 == Sign::Zero) return false;
  const Sign s1 = pred.orient(p, q, e1);
  return s1 != Sign::Zero && s1 != s0;
}

bool Cdt2::star_triangle(std::size_t v, std::vector<std::size_t>& out) const {
  out.clear();
  const std::size_t first = v < vertex_triangle.size() ? vertex_triangle[v] : kNone;
  if (first == kNone || !alive[first] || corner_of(triangles[first], v) < 0) return false;
  out.push_back(first);
  // Membership by linear search while the list is short, then through a set.
  absl::flat_hash_set<std::size_t> listed;
  auto add = [&](std::size_t s) {
    if (s == kNone) return;
    if (out.size() < 32) {
      if (std::find(out.begin(), out.end(), s) != out.end()) return;
    } else {
      if (listed.empty()) listed.insert(out.begin(), out.end());
      if (!listed.insert(s).second) return;
    }
    out.push_back(s);
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int c = corner_of(triangles[out[i]], v);
    QUELLON_ASSERT(c >= 0, "star triangle holds v");
    const Triple& n = neighbours[out[i]];
    add(n[c]);
    add(n[prev(c)]);
  }
  return true;
}

namespace cdt2 {

Sign orient2d(const Point2& a, const Point2& b, const Point2& c) {
  return sign_of(checked(adaptive::orient2d(a.data(), b.data(), c.data())));
}

bool segments_cross(std::span<const Point2> points, std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
  return Predicates{points.data()}.cross(a, b, c, d);
}

std::vector<Cdt2::Triple> collect_triangles(const Cdt2& cdt) {
  std::vector<Cdt2::Triple> out;
  const std::size_t n = cdt.input_count;
  for (std::size_t s = 0; s < cdt.triangles.size(); ++s) {
    const Cdt2::Triple& t = cdt.triangles[s];
    if (cdt.alive[s] && t[0] < n && t[1] < n && t[2] < n) out.push_back(t);
  }
  return out;
}

std::vector<Edge2> missing_constraints(const Cdt2& cdt, std::span<const Edge2> constraints) {
  const Predicates pred{cdt.points.data()};
  std::vector<Edge2> missing;
  std::vector<std::size_t> star;
  // Whether a-b is a chain of edges: from a, step to the neighbour on the segment toward
  // b (in a valid triangulation at most one lies on that ray).
  auto present = [&](std::size_t a, std::size_t b) {
    const Point2& pb = cdt.points[b];
    std::size_t v = a;
    for (;;) {
      if (!cdt.star_triangle(v, star)) return false;
      std::size_t step = kNone;
      for (std::size_t s : star) {
        const Cdt2::Triple& t = cdt.triangles[s];
        for (std::size_t w : t) {
          if (w == b) return true;
          if (w == v || w >= cdt.input_count || pred.orient(a, b, w) != Sign::Zero) continue;
          const Point2 &pv = cdt.points[v], &pw = cdt.points[w];
          const bool toward = before(pv, pb) ? before(pv, pw) && before(pw, pb) : before(pw, pv) && before(pb, pw);
          if (toward) step = w;
        }
      }
      if (step == kNone) return false;
      v = step;
    }
  };
  for (const Edge2& c : constraints)
    if (c.first != c.second && !present(c.first, c.second)) missing.push_back(c);
  return missing;
}

Triangulation triangulate(std::span<const Point2> points, std::span<const Edge2> constraints) {
  Triangulation r{Cdt2::delaunay(points), {}, {}};
  for (const Edge2& c : constraints) r.cdt.insert_constraint(c.first, c.second, r.constrained);
  r.cdt.legalize(r.constrained);
  r.missing = missing_constraints(r.cdt, constraints);
  return r;
}

}  // namespace cdt2
}  // namespace tessark
