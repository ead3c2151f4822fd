#include "geometry-kernel/csg/near_pairs.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/cancel.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/tri.hpp"
#include "geometry-kernel/exact/adaptive.hpp"

namespace tessark::selfcheck {
namespace {

using PairLists = tbb::enumerable_thread_specific<std::vector<IndexPair>>;

IndexPair np_pair(std::uint32_t a, std::uint32_t b) { return a < b ? IndexPair{a, b} : IndexPair{b, a}; }

// How many indices two triangles share.
int np_shared(const TriangleIndices& a, const TriangleIndices& b) {
  int n = 0;
  for (std::uint32_t x : a) n += (x == b[0]) + (x == b[1]) + (x == b[2]);
  return n;
}

// --- triangles that share an edge ---------------------------------------------------

void np_edge_pairs(std::span<const TriangleIndices> triangles, std::span<const std::uint32_t> live,
                   std::vector<IndexPair>& out) {
  struct EdgeOf {
    std::uint64_t key;  // the smaller index, then the larger
    std::uint32_t tri;
  };
  std::vector<EdgeOf> edges;
  edges.reserve(3 * live.size());
  for (std::uint32_t t : live)
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = triangles[t][k], b = triangles[t][(k + 1) % 3];
      edges.push_back({(std::uint64_t{std::min(a, b)} << 32) | std::max(a, b), t});
    }
  std::sort(edges.begin(), edges.end(),
            [](const EdgeOf& x, const EdgeOf& y) { return x.key < y.key || (x.key == y.key && x.tri < y.tri); });
  for (std::size_t first = 0; first < edges.size();) {
    std::size_t last = first + 1;
    while (last < edges.size() && edges[last].key == edges[first].key) ++last;
    for (std::size_t i = first; i < last; ++i)
      for (std::size_t j = i + 1; j < last; ++j)
        if (edges[i].tri != edges[j].tri) out.push_back(np_pair(edges[i].tri, edges[j].tri));
    first = last;
  }
}

// --- triangles that share a vertex --------------------------------------------------

// A vertex with more triangles than this has its pairs sorted out by plane and angle.
constexpr std::size_t kAllPairsUpTo = 16;
// More planes than this through one vertex: every pair is taken.
constexpr std::size_t kMostPlanes = 16;

// A direction from the apex in the projection of a plane: the corner it points to.
// Angles are measured from the first kept coordinate's axis, counter-clockwise in the
// projection; `Zero` and `Full` bound the range of a piece cut at that axis.
struct NpAngle {
  enum Kind : std::uint8_t { Zero, Point, Full } kind = Point;
  Vec3 p{};
};

struct NpFan {
  const std::span<const Vec3> points;
  const Vec3& apex;
  Axis axis;

  // 0 for angles in [0, pi), 1 for [pi, 2 pi), read exactly from the coordinates.
  int half(const Vec3& p) const {
    const int k = static_cast<int>(axis), u = (k + 1) % 3, w = (k + 2) % 3;
    return (p[w] > apex[w] || (p[w] == apex[w] && p[u] > apex[u])) ? 0 : 1;
  }
  // -1, 0 or 1 as angle a is below, at or above angle b.
  int compare(const NpAngle& a, const NpAngle& b) const {
    if (a.kind != NpAngle::Point || b.kind != NpAngle::Point)
      return a.kind == b.kind ? 0 : (a.kind < b.kind ? -1 : 1);
    const int ha = half(a.p), hb = half(b.p);
    if (ha != hb) return ha < hb ? -1 : 1;
    const Sign s = orient2d_axis(apex, a.p, b.p, axis);
    return s == Sign::Positive ? -1 : (s == Sign::Negative ? 1 : 0);
  }
};

// The pairs of one plane's triangles around `apex` whose closed corner angles overlap,
// by a sweep over the angles (each angle below pi, cut in two where it spans the
// zero direction).
void np_plane_pairs(const NpFan& fan, std::span<const TriangleIndices> triangles, std::uint32_t apex,
                    std::span<const std::uint32_t> members, std::vector<IndexPair>& out) {
  struct Piece {
    NpAngle from, to;
    std::uint32_t tri;
  };
  std::vector<Piece> pieces;
  pieces.reserve(2 * members.size());
  for (std::uint32_t t : members) {
    Vec3 corners[2];
    int n = 0;
    for (std::uint32_t i : triangles[t])
      if (i != apex && n < 2) corners[n++] = fan.points[i];
    NpAngle b{NpAngle::Point, corners[0]}, c{NpAngle::Point, corners[1]};
    if (orient2d_axis(fan.apex, b.p, c.p, fan.axis) != Sign::Positive) std::swap(b, c);
    if (fan.compare(c, b) < 0) {
      pieces.push_back({b, {NpAngle::Full, {}}, t});
      pieces.push_back({{NpAngle::Zero, {}}, c, t});
    } else {
      pieces.push_back({b, c, t});
    }
  }
  std::sort(pieces.begin(), pieces.end(), [&](const Piece& x, const Piece& y) {
    const int c = fan.compare(x.from, y.from);
    return c < 0 || (c == 0 && x.tri < y.tri);
  });
  std::vector<const Piece*> open;
  for (const Piece& x : pieces) {
    std::erase_if(open, [&](const Piece* y) { return fan.compare(y->to, x.from) < 0; });
    for (const Piece* y : open)
      if (y->tri != x.tri) out.push_back(np_pair(x.tri, y->tri));
    open.push_back(&x);
  }
}

// Whether triangle t lies in the plane of triangle `rep` (both hold `apex`).
bool np_coplanar(std::span<const Vec3> points, const TriangleIndices& rep, const TriangleIndices& t) {
  const Tri r{{points[rep[0]], points[rep[1]], points[rep[2]]}};
  for (std::uint32_t i : t) {
    const Vec3& p = points[i];
    if (r.in_axis_plane(p)) continue;
    if (adaptive::orient3d(r.v[0].data(), r.v[1].data(), r.v[2].data(), p.data()) != 0.0) return false;
  }
  return true;
}

void np_vertex_pairs(std::span<const Vec3> points, std::span<const TriangleIndices> triangles, std::uint32_t v,
                     std::span<const std::uint32_t> around, std::vector<IndexPair>& out) {
  const auto all_pairs = [&](std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, bool same) {
    for (std::size_t i = 0; i < a.size(); ++i)
      for (std::size_t j = same ? i + 1 : 0; j < b.size(); ++j)
        if (np_shared(triangles[a[i]], triangles[b[j]]) == 1) out.push_back(np_pair(a[i], b[j]));
  };
  if (around.size() <= kAllPairsUpTo) {
    all_pairs(around, around, true);
    return;
  }
  // The triangles by plane: in one plane only overlapping corner angles can meet; across
  // planes every pair is a candidate (few: a fan lies in one plane).
  std::vector<std::vector<std::uint32_t>> planes;
  for (std::uint32_t t : around) {
    auto plane = std::find_if(planes.begin(), planes.end(), [&](const std::vector<std::uint32_t>& members) {
      return np_coplanar(points, triangles[members.front()], triangles[t]);
    });
    if (plane != planes.end()) {
      plane->push_back(t);
      continue;
    }
    if (planes.size() == kMostPlanes) {
      all_pairs(around, around, true);
      return;
    }
    planes.push_back({t});
  }
  for (std::size_t a = 0; a < planes.size(); ++a) {
    const TriangleIndices& rep = triangles[planes[a].front()];
    const Tri r{{points[rep[0]], points[rep[1]], points[rep[2]]}};
    const NpFan fan{points, points[v], r.projection().axis};
    if (planes[a].size() > 1) np_plane_pairs(fan, triangles, v, planes[a], out);
    for (std::size_t b = a + 1; b < planes.size(); ++b) all_pairs(planes[a], planes[b], false);
  }
}

// --- triangles that share nothing ---------------------------------------------------

// A box along three orthonormal axes holding some points: their projections on each
// axis lie in [min, max]. `lo` and `hi` are the points' box along the coordinate axes.
struct NpBox {
  Vec3 lo, hi;
  std::array<Vec3, 3> axes;
  std::array<double, 3> min, max;
};

// The interval of box `b` projected on the unit vector u (as a parallelepiped).
std::pair<double, double> np_projected(const NpBox& b, const Vec3& u) {
  double c = 0.0, r = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double d = vec3::dot(b.axes[k], u);
    c += 0.5 * (b.min[k] + b.max[k]) * d;
    r += 0.5 * (b.max[k] - b.min[k]) * std::fabs(d);
  }
  return {c - r, c + r};
}

// Whether the boxes are certainly apart: separated by more than `margin` along a
// coordinate axis or along one of either box's own axes. NaN answers no.
bool np_apart(const NpBox& a, const NpBox& b, double margin) {
  for (int k = 0; k < 3; ++k)
    if (a.hi[k] + margin < b.lo[k] || b.hi[k] + margin < a.lo[k]) return true;
  for (const auto& [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}})
    for (int k = 0; k < 3; ++k) {
      const auto [lo, hi] = np_projected(*y, x->axes[k]);
      if (x->max[k] + margin < lo || hi + margin < x->min[k]) return true;
    }
  return false;
}

// The box of `pts` along `axes`.
template <class Points>
NpBox np_box_of(const Points& pts, const std::array<Vec3, 3>& axes) {
  NpBox b;
  b.axes = axes;
  constexpr double inf = std::numeric_limits<double>::infinity();
  b.lo = {inf, inf, inf};
  b.hi = {-inf, -inf, -inf};
  b.min = {inf, inf, inf};
  b.max = {-inf, -inf, -inf};
  for (const Vec3& p : pts)
    for (int k = 0; k < 3; ++k) {
      b.lo[k] = std::min(b.lo[k], p[k]);
      b.hi[k] = std::max(b.hi[k], p[k]);
      const double d = vec3::dot(p, axes[k]);
      b.min[k] = std::min(b.min[k], d);
      b.max[k] = std::max(b.max[k], d);
    }
  return b;
}

// Three orthonormal axes from a first direction and a second one not along it; the
// coordinate axes when the first has no length.
std::array<Vec3, 3> np_frame(const Vec3& first, const Vec3& second) {
  const Vec3 a = vec3::unit_or_same(first);
  if (!(vec3::dot(a, a) > 0.5)) return {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
  Vec3 b = vec3::sub(second, vec3::scale(a, vec3::dot(second, a)));
  b = vec3::unit_or_same(b);
  if (!(vec3::dot(b, b) > 0.5)) {
    // Any direction across the first.
    const Vec3 e = std::fabs(a[0]) < 0.6 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    b = vec3::unit_or_same(vec3::cross(a, e));
  }
  return {a, b, vec3::unit_or_same(vec3::cross(a, b))};
}

// The principal directions of points: the eigenvectors of their covariance, the
// largest spread first (Jacobi rotations on the 3 x 3 matrix).
template <class Points>
std::array<Vec3, 3> np_principal(const Points& pts, std::size_t n) {
  Vec3 mean{0, 0, 0};
  for (const Vec3& p : pts) mean = vec3::add(mean, p);
  mean = vec3::scale(mean, 1.0 / static_cast<double>(n));
  double m[3][3] = {};
  for (const Vec3& p : pts) {
    const Vec3 d = vec3::sub(p, mean);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[i][j] += d[i] * d[j];
  }
  double v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int sweep = 0; sweep < 12; ++sweep) {
    const double off = std::fabs(m[0][1]) + std::fabs(m[0][2]) + std::fabs(m[1][2]);
    if (!(off > 1e-30 * (std::fabs(m[0][0]) + std::fabs(m[1][1]) + std::fabs(m[2][2])))) break;
    for (int p = 0; p < 2; ++p)
      for (int q = p + 1; q < 3; ++q) {
        if (m[p][q] == 0.0) continue;
        const double theta = 0.5 * (m[q][q] - m[p][p]) / m[p][q];
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (int k = 0; k < 3; ++k) {
          const double mkp = m[k][p], mkq = m[k][q];
          m[k][p] = c * mkp - s * mkq;
          m[k][q] = s * mkp + c * mkq;
        }
        for (int k = 0; k < 3; ++k) {
          const double mpk = m[p][k], mqk = m[q][k];
          m[p][k] = c * mpk - s * mqk;
          m[q][k] = s * mpk + c * mqk;
        }
        for (int k = 0; k < 3; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
  }
  int order[3] = {0, 1, 2};
  std::sort(order, order + 3, [&](int a, int b) { return m[a][a] > m[b][b]; });
  const auto column = [&](int c) { return Vec3{v[0][c], v[1][c], v[2][c]}; };
  return np_frame(column(order[0]), column(order[1]));
}

// A triangle's box: along its longest edge, across it in its plane, and its normal.
NpBox np_triangle_box(const std::array<Vec3, 3>& c) {
  const Vec3 e[3] = {vec3::sub(c[1], c[0]), vec3::sub(c[2], c[1]), vec3::sub(c[0], c[2])};
  int longest = 0;
  for (int k = 1; k < 3; ++k)
    if (vec3::dot(e[k], e[k]) > vec3::dot(e[longest], e[longest])) longest = k;
  return np_box_of(c, np_frame(vec3::direction(e[longest]), e[(longest + 1) % 3]));
}

constexpr std::uint32_t kLeafSize = 4;
// Subtrees of more triangles than this are walked as tasks of their own.
constexpr std::uint32_t kTaskSize = 2048;

struct NpNode {
  NpBox box;
  std::uint32_t left = 0, right = 0;   // children, for an inner node
  std::uint32_t first = 0, count = 0;  // its triangles: order[first, first + count)
  std::array<std::uint32_t, 3> common{};  // the indices all its triangles hold
  std::uint8_t commons = 0;
  bool leaf() const { return left == 0; }
};

class NpTree {
 public:
  NpTree(std::span<const Vec3> points, std::span<const TriangleIndices> triangles, std::vector<std::uint32_t> live,
         double margin)
      : points_(points), triangles_(triangles), order_(std::move(live)), margin_(margin) {
    boxes_.resize(triangles.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, order_.size(), 1024),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i < r.end(); ++i) {
                          const std::uint32_t t = order_[i];
                          boxes_[t] = np_triangle_box(corners(t));
                        }
                      });
    quellon::cancel::check_loop();
    nodes_.reserve(2 * order_.size() / kLeafSize + 2);
    nodes_.emplace_back();  // the root
    build(0, 0, static_cast<std::uint32_t>(order_.size()));
  }

  // The pairs without a shared index whose boxes are not apart.
  void pairs(PairLists& out) const {
    if (!order_.empty()) within(0, out);
    quellon::cancel::check_loop();
  }

 private:
  std::array<Vec3, 3> corners(std::uint32_t t) const {
    return {points_[triangles_[t][0]], points_[triangles_[t][1]], points_[triangles_[t][2]]};
  }

  // Builds node `at` over order_[first, first + count); children split at the median of
  // the triangles' centres along the node's first principal direction (ties by index).
  void build(std::uint32_t at, std::uint32_t first, std::uint32_t count) {
    quellon::cancel::check();
    struct Corners {
      const NpTree& tree;
      std::uint32_t first, count;
      struct It {
        const NpTree* tree;
        std::uint32_t i;
        int k;
        const Vec3& operator*() const { return tree->points_[tree->triangles_[tree->order_[i]][k]]; }
        It& operator++() {
          if (++k == 3) k = 0, ++i;
          return *this;
        }
        bool operator!=(const It& o) const { return i != o.i || k != o.k; }
      };
      It begin() const { return {&tree, first, 0}; }
      It end() const { return {&tree, first + count, 0}; }
    } pts{*this, first, count};
    const std::array<Vec3, 3> axes = np_principal(pts, 3 * std::size_t{count});
    NpNode node;
    node.box = np_box_of(pts, axes);
    node.first = first;
    node.count = count;
    if (count > kLeafSize) {
      const Vec3& along = axes[0];
      const auto key = [&](std::uint32_t t) {
        const std::array<Vec3, 3> c = corners(t);
        return vec3::dot(vec3::add(vec3::add(c[0], c[1]), c[2]), along);
      };
      const std::uint32_t half = count / 2;
      std::nth_element(order_.begin() + first, order_.begin() + first + half, order_.begin() + first + count,
                       [&](std::uint32_t a, std::uint32_t b) {
                         const double ka = key(a), kb = key(b);
                         return ka < kb || (ka == kb && a < b);
                       });
      node.left = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      node.right = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      build(node.left, first, half);
      build(node.right, first + half, count - half);
      node.commons = intersect(nodes_[node.left], nodes_[node.right], node.common);
    } else {
      const TriangleIndices& t0 = triangles_[order_[first]];
      node.common = t0;
      node.commons = 3;
      for (std::uint32_t i = first + 1; i < first + count; ++i) {
        NpNode one;
        one.common = triangles_[order_[i]];
        one.commons = 3;
        node.commons = intersect(node, one, node.common);
      }
    }
    nodes_[at] = node;
  }

  // The indices both nodes' triangles all hold, into `out`; their number.
  static std::uint8_t intersect(const NpNode& a, const NpNode& b, std::array<std::uint32_t, 3>& out) {
    std::array<std::uint32_t, 3> both{};
    std::uint8_t n = 0;
    for (std::uint8_t i = 0; i < a.commons; ++i)
      for (std::uint8_t j = 0; j < b.commons; ++j)
        if (a.common[i] == b.common[j] && std::find(both.begin(), both.begin() + n, a.common[i]) == both.begin() + n)
          both[n++] = a.common[i];
    out = both;
    return n;
  }

  static bool share_common(const NpNode& a, const NpNode& b) {
    for (std::uint8_t i = 0; i < a.commons; ++i)
      for (std::uint8_t j = 0; j < b.commons; ++j)
        if (a.common[i] == b.common[j]) return true;
    return false;
  }

  void test(std::uint32_t i, std::uint32_t j, PairLists& out) const {
    if (np_shared(triangles_[i], triangles_[j]) != 0) return;
    if (np_apart(boxes_[i], boxes_[j], margin_)) return;
    out.local().push_back(np_pair(i, j));
  }

  void within(std::uint32_t at, PairLists& out) const {
    const NpNode& n = nodes_[at];
    if (n.commons > 0) return;  // every pair shares a vertex: the vertex pairs hold them
    if (n.leaf()) {
      for (std::uint32_t a = n.first; a < n.first + n.count; ++a)
        for (std::uint32_t b = a + 1; b < n.first + n.count; ++b) test(order_[a], order_[b], out);
      return;
    }
    if (n.count > kTaskSize) {
      tbb::parallel_invoke([&] { within(n.left, out); }, [&] { within(n.right, out); },
                           [&] { across(n.left, n.right, out); });
      return;
    }
    within(n.left, out);
    within(n.right, out);
    across(n.left, n.right, out);
  }

  void across(std::uint32_t pa, std::uint32_t pb, PairLists& out) const {
    const NpNode& a = nodes_[pa];
    const NpNode& b = nodes_[pb];
    if (share_common(a, b) || np_apart(a.box, b.box, margin_)) return;
    if (a.leaf() && b.leaf()) {
      for (std::uint32_t i = a.first; i < a.first + a.count; ++i)
        for (std::uint32_t j = b.first; j < b.first + b.count; ++j) test(order_[i], order_[j], out);
      return;
    }
    quellon::cancel::check();
    const bool split_a = !a.leaf() && (b.leaf() || a.count >= b.count);
    const std::uint32_t x = split_a ? a.left : pa, y = split_a ? pb : b.left;
    const std::uint32_t z = split_a ? a.right : pa, w = split_a ? pb : b.right;
    if (a.count + b.count > 2 * kTaskSize) {
      tbb::parallel_invoke([&] { across(x, y, out); }, [&] { across(z, w, out); });
      return;
    }
    across(x, y, out);
    across(z, w, out);
  }

  std::span<const Vec3> points_;
  std::span<const TriangleIndices> triangles_;
  std::vector<std::uint32_t> order_;
  double margin_;
  std::vector<NpBox> boxes_;  // by triangle index
  std::vector<NpNode> nodes_;
};

}  // namespace

std::vector<IndexPair> near_pairs(std::span<const Vec3> points, std::span<const TriangleIndices> triangles) {
  quellon::pool::ensure_started();
  // The triangles with area; the largest coordinate magnitude sets the margin that
  // covers the rounding of the boxes' projections.
  std::vector<std::uint32_t> live;
  live.reserve(triangles.size());
  for (std::uint32_t t = 0; t < triangles.size(); ++t) {
    const Tri tri{{points[triangles[t][0]], points[triangles[t][1]], points[triangles[t][2]]}};
    if (!tri.is_degenerate()) live.push_back(t);
  }
  double largest = 0.0;
  for (const Vec3& p : points) largest = std::max({largest, std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
  const double margin = 1e-12 * largest;

  std::vector<IndexPair> out;
  np_edge_pairs(triangles, live, out);

  // Each vertex's triangles, as offsets into one list.
  std::vector<std::uint32_t> start(points.size() + 1, 0);
  for (std::uint32_t t : live)
    for (std::uint32_t i : triangles[t]) ++start[i + 1];
  for (std::size_t i = 0; i < points.size(); ++i) start[i + 1] += start[i];
  std::vector<std::uint32_t> around(start.back());
  {
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::uint32_t t : live)
      for (std::uint32_t i : triangles[t]) around[fill[i]++] = t;
  }
  PairLists lists;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points.size(), 256), [&](const tbb::blocked_range<std::size_t>& r) {
    quellon::cancel::check();
    std::vector<IndexPair>& local = lists.local();
    for (std::size_t v = r.begin(); v < r.end(); ++v)
      if (start[v + 1] - start[v] >= 2)
        np_vertex_pairs(points, triangles, static_cast<std::uint32_t>(v),
                        std::span<const std::uint32_t>(around).subspan(start[v], start[v + 1] - start[v]), local);
  });
  quellon::cancel::check_loop();

  NpTree(points, triangles, std::move(live), margin).pairs(lists);
  for (const std::vector<IndexPair>& part : lists) out.insert(out.end(), part.begin(), part.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tessark::selfcheck
