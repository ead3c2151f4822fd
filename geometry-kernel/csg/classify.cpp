/*
 * Decides where a point of a query triangle lies relative to a triangle mesh: inside, outside, or
 * on the surface with the same or opposite orientation. A uniform grid over the triangles' widened
 * boxes narrows the candidates, and sign predicates then decide. Contact with the surface is
 * tested first; only then is a segment cast to a target beyond the mesh's box and its signed
 * crossings summed, with a new target whenever a crossing is ambiguous. The grid hands out
 * indices, so the triangle list passed to a classification must be the one the grid was built
 * from.
 */
#include "geometry-kernel/csg/classify.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/predicates.hpp"

namespace tessark::classify {

namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr int kAttempts = kRayAttempts;

// Stops on an undefined predicate result, so that callers compare real signs only; two undefined
// signs would otherwise count as equal.
Sign checked(Sign s, const char* what) {
  QUELLON_ASSERT(s != Sign::Undefined, what);
  return s;
}

// The fold of boxes over points or boxes: NaN-ignoring minimum and maximum from the
// largest finite double and its negative.
Box6 empty_box() { return {kMax, kMax, kMax, -kMax, -kMax, -kMax}; }

// About one cell per triangle, at most 64^3, the cells near cubes: an axis that would
// get one layer gets one and its share goes to the others, so that a flat layout is cut
// in the plane rather than into thin slices of its height. Logarithms keep extents of
// any magnitude finite.
std::array<std::size_t, 3> grid_dims(const Box6& all, std::size_t triangles) {
  std::array<std::size_t, 3> dims{1, 1, 1};
  const double target = static_cast<double>(std::min<std::size_t>(triangles, std::size_t{1} << 18));
  if (target < 2) return dims;
  std::array<bool, 3> cut{};
  // An axis without extent, or with one that overflows, keeps a single layer, as its logarithm
  // would not be finite.
  for (int k = 0; k < 3; ++k) cut[k] = all[3 + k] - all[k] > 0 && std::isfinite(all[3 + k] - all[k]);
  for (;;) {
    double log_volume = 0;
    int axes = 0;
    for (int k = 0; k < 3; ++k)
      if (cut[k]) {
        log_volume += std::log(all[3 + k] - all[k]);
        ++axes;
      }
    if (axes == 0) return dims;
    // Logarithm of the cell edge that gives the target count over the axes still cut. For extents
    // 10 x 10 x 0.1 and 1000 triangles the edge is about 0.215; z spans less than half of it and
    // is dropped. The second pass gets an edge of about 0.316 and dims of 32 x 32 x 1.
    const double log_cell = (log_volume - std::log(target)) / axes;
    bool dropped = false;
    for (int k = 0; k < 3; ++k)
      if (cut[k] && std::log(all[3 + k] - all[k]) - log_cell < std::log(1.5)) {
        cut[k] = false;
        dropped = true;
      }
    if (dropped) continue;
    for (int k = 0; k < 3; ++k)
      if (cut[k])
        dims[k] = std::max<std::size_t>(
            1, static_cast<std::size_t>(std::floor(std::exp(std::log(all[3 + k] - all[k]) - log_cell) + 0.5)));
    return dims;
  }
}

}  // namespace

TriangleGrid TriangleGrid::build(std::span<const Tri> tris, double tolerance) {
  TriangleGrid g;
  g.boxes_.reserve(tris.size());
  Box6 all = empty_box();
  for (const Tri& t : tris) {
    Box6 b = empty_box();
    for (const Vec3& v : t.v)
      for (int k = 0; k < 3; ++k) {
        // Widening by the tolerance lets a lookup with a rounded point still find a triangle that
        // the exact point touches.
        b[k] = detail::min_num(b[k], v[k] - tolerance);
        b[3 + k] = detail::max_num(b[3 + k], v[k] + tolerance);
      }
    for (int k = 0; k < 3; ++k) {
      all[k] = detail::min_num(all[k], b[k]);
      all[3 + k] = detail::max_num(all[3 + k], b[3 + k]);
    }
    g.boxes_.push_back(b);
  }
  g.dims_ = grid_dims(all, tris.size());
  for (int k = 0; k < 3; ++k) {
    g.origin_[k] = all[k];
    // The lower bound keeps index() from dividing by zero when the mesh is flat on this axis.
    g.cell_size_[k] =
        std::max((all[3 + k] - all[k]) / static_cast<double>(g.dims_[k]), std::numeric_limits<double>::min());
  }
  // Counted, then filled: each cell's list ascends with the triangle index.
  const std::size_t nx = g.dims_[0], ny = g.dims_[1];
  std::vector<std::size_t> count(nx * ny * g.dims_[2] + 1, 0);
  auto for_cells = [&](const Box6& b, auto&& f) {
    std::size_t lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      lo[k] = g.index(k, b[k]);
      hi[k] = g.index(k, b[3 + k]);
    }
    for (std::size_t i = lo[0]; i <= hi[0]; ++i)
      for (std::size_t j = lo[1]; j <= hi[1]; ++j)
        for (std::size_t k = lo[2]; k <= hi[2]; ++k) f(i + nx * (j + ny * k));
  };
  g.first_cells_.reserve(g.boxes_.size());
  for (const Box6& b : g.boxes_) {
    // The lowest cell of each triangle is kept so that box_candidates can report a triangle once
    // without a set of visited ones.
    g.first_cells_.push_back({static_cast<std::uint32_t>(g.index(0, b[0])), static_cast<std::uint32_t>(g.index(1, b[1])),
                              static_cast<std::uint32_t>(g.index(2, b[2]))});
    for_cells(b, [&](std::size_t c) { ++count[c + 1]; });
  }
  // Turns counts into row starts: cells with 2, 0 and 3 entries give 0, 2, 2, 5. The copy in
  // starts_ stays fixed while count advances as the write positions.
  for (std::size_t c = 0; c + 1 < count.size(); ++c) count[c + 1] += count[c];
  g.starts_ = count;
  g.entries_.resize(count.back());
  for (std::size_t t = 0; t < g.boxes_.size(); ++t)
    for_cells(g.boxes_[t], [&](std::size_t c) { g.entries_[count[c]++] = static_cast<std::uint32_t>(t); });
  return g;
}

std::size_t TriangleGrid::index(int axis, double c) const {
  double f = std::floor((c - origin_[axis]) / cell_size_[axis]);
  const std::size_t n = dims_[axis];
  // Coordinates outside the grid go to its border cells; the clamps also keep the cast below
  // within range.
  if (!(f > 0)) return 0;  // also NaN
  if (f >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::size_t>(f);
}

std::span<const std::uint32_t> TriangleGrid::cell(std::size_t position) const {
  QUELLON_ASSERT(position + 1 < starts_.size(), "index out of range");
  return {entries_.data() + starts_[position], starts_[position + 1] - starts_[position]};
}

// One cell is enough: index() never decreases with the coordinate, so a triangle whose box holds p
// is listed in p's cell. The result ascends without repeats, as each cell's list does.
std::vector<std::size_t> TriangleGrid::cell_candidates(const Vec3& p) const {
  std::vector<std::size_t> out;
  if (boxes_.empty()) return out;
  for (int k = 0; k < 3; ++k)
    if (p[k] < origin_[k] || p[k] > origin_[k] + cell_size_[k] * static_cast<double>(dims_[k])) return out;
  for (std::uint32_t t : cell(index(0, p[0]) + dims_[0] * (index(1, p[1]) + dims_[1] * index(2, p[2])))) {
    const Box6& b = boxes_[t];
    if (b[0] <= p[0] && p[0] <= b[3] && b[1] <= p[1] && p[1] <= b[4] && b[2] <= p[2] && p[2] <= b[5])
      out.push_back(t);
  }
  return out;
}

std::vector<std::size_t> TriangleGrid::box_candidates(const Vec3& lo, const Vec3& hi) const {
  std::vector<std::size_t> out;
  if (boxes_.empty()) return out;
  std::size_t a[3], z[3];
  for (int k = 0; k < 3; ++k) {
    a[k] = index(k, lo[k]);
    z[k] = index(k, hi[k]);
    if (z[k] < a[k]) return out;
  }
  // A triangle covering several cells of the range is taken in the first of them only.
  const std::size_t nx = dims_[0], ny = dims_[1];
  for (std::size_t k = a[2]; k <= z[2]; ++k)
    for (std::size_t j = a[1]; j <= z[1]; ++j)
      for (std::size_t i = a[0]; i <= z[0]; ++i)
        for (std::uint32_t t : cell(i + nx * (j + ny * k))) {
          const Box6& b = boxes_[t];
          if (!(b[0] <= hi[0] && b[3] >= lo[0] && b[1] <= hi[1] && b[4] >= lo[1] && b[2] <= hi[2] && b[5] >= lo[2]))
            continue;
          const std::array<std::uint32_t, 3>& first = first_cells_[t];
          // On each axis the cell must be the first of the range or the first of the triangle. A
          // triangle over x cells 2 to 5 is taken at 4 for the range 4 to 7, and at 2 for the
          // range 1 to 7.
          if ((i == a[0] || first[0] == i) && (j == a[1] || first[1] == j) && (k == a[2] || first[2] == k))
            out.push_back(t);
        }
  // The cells were walked in grid order, so the indices must be sorted to ascend.
  std::sort(out.begin(), out.end());
  return out;
}

// Signed crossing of the segment from q to r with t. The plane tests come first and settle
// triangles that have both ends on one side; the three edge tests then check whether the line
// passes within the triangle. The first field is false when the answer is ambiguous and another r
// is needed.
RayCrossing ray_crossing(PreparedPoint& q, const Vec3& r, const Tri& t) {
  const Vec3 &a = t.v[0], &b = t.v[1], &c = t.v[2];
  Sign sq = checked(orient3d_tri(a, b, c, q), "valid");
  if (sq == Sign::Zero) return {true, 0};
  Sign sr = sign_of(adaptive::orient3d(a.data(), b.data(), c.data(), r.data()));
  if (sr == Sign::Zero) return {false, 0};
  if (sr == sq) return {true, 0};
  Sign e1 = checked(orient3d_tri(r, a, b, q), "valid");
  // A zero means the line meets the line through an edge, where a crossing could be counted for
  // both neighbouring triangles or for neither.
  if (e1 == Sign::Zero) return {false, 0};
  Sign e2 = checked(orient3d_tri(r, b, c, q), "valid");
  if (e2 == Sign::Zero) return {false, 0};
  Sign e3 = checked(orient3d_tri(r, c, a, q), "valid");
  if (e3 == Sign::Zero) return {false, 0};
  // Equal signs put the line on the same side of all three edges. The crossing's sign follows the
  // side q starts from, so passing right through a closed, consistently oriented part adds 1 and
  // -1.
  if (e1 == e2 && e2 == e3) return {true, sq == Sign::Positive ? 1 : -1};
  return {true, 0};
}

bool on_surface_orientation(const Tri& query, const Tri& hit) {
  // Windings are comparable only in one projection, so hit is projected along the query's axis
  // rather than its own. For triangles in a common plane, equal windings mean normals that point
  // the same way.
  Projection proj = query.projection();
  Sign o = checked(orient2d_projected(hit.corner(0), hit.corner(1), hit.corner(2), static_cast<int>(proj.axis)),
                   "explicit points are always valid");
  return o == proj.orientation;
}

std::array<double, 3> attempt_uniforms(std::uint64_t attempt) {
  // An xorshift state of zero would stay zero, hence attempt + 1. The values depend on the attempt
  // alone, so results are repeatable.
  std::uint64_t x = (attempt + 1) * 0x9E3779B97F4A7C15ull;
  std::array<double, 3> u;
  for (double& v : u) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The top 53 bits scaled by 2^-53 give an exact double in [0, 1).
    v = static_cast<double>(x >> 11) * 0x1p-53;
  }
  return u;
}

double ray_scale(const Box6& box) {
  const double extent = std::max({box[3] - box[0], box[4] - box[1], box[5] - box[2]});
  return extent > 0 && std::isfinite(extent) ? extent : 1.0;
}

Vec3 ray_target(const Vec3& p, const Box6& box, std::uint64_t attempt) {
  const auto [u1, u2, u3] = attempt_uniforms(attempt);
  const double extent = std::max({box[3] - box[0], box[4] - box[1], box[5] - box[2]});
  // The first half of the attempts takes the short way out through the nearest face; the rest head
  // for +x with offsets scaled by the whole box, in case the short rays keep meeting edges.
  if (attempt >= kAttempts / 2) {
    const double scale = ray_scale(box);
    return {box[3] + scale * (u1 + 0.5), p[1] + (u2 - 0.5) * (scale * 0.02), p[2] + (u3 - 0.5) * (scale * 0.02)};
  }
  // The nearest face: the least distance from p to a face, negative where p lies outside.
  int axis = 0;
  bool up = true;
  double nearest = box[3] - p[0];
  for (int k = 0; k < 3; ++k)
    for (const bool to_max : {true, false}) {
      const double d = to_max ? box[3 + k] - p[k] : p[k] - box[k];
      // The strict comparison keeps the earlier face on a tie, starting with +x.
      if (d < nearest) {
        nearest = d;
        axis = k;
        up = to_max;
      }
    }
  // A flat box still gets a ray of some length across its thin side.
  double width = std::max(box[3 + axis] - box[axis], 1e-3 * extent);
  if (!(width > 0) || !std::isfinite(width)) width = 1.0;
  const int v = (axis + 1) % 3, w = (axis + 2) % 3;
  Vec3 r;
  // Starting from the farther of the face and p puts the target beyond both. In a box from 0 to 10
  // on each axis, p = (5, 5, 9) leaves through the top: z falls between 15 and 25, while x and y
  // shift by at most 0.1, which keeps the segment's box slim and its candidates few.
  r[axis] = up ? std::max(box[3 + axis], p[axis]) + width * (u1 + 0.5) : std::min(box[axis], p[axis]) - width * (u1 + 0.5);
  r[v] = p[v] + (u2 - 0.5) * (width * 0.02);
  r[w] = p[w] + (u3 - 0.5) * (width * 0.02);
  return r;
}

std::string no_ray_target_message() {
  return "no generic ray target found in " + std::to_string(kAttempts) + " attempts";
}

bool coplanar_with(const Tri& plane, const Tri& t) {
  for (const Vec3& c : t.v)
    if (!plane.in_axis_plane(c) &&
        adaptive::orient3d(plane.v[0].data(), plane.v[1].data(), plane.v[2].data(), c.data()) != 0)
      return false;
  return true;
}

namespace {

// classify_point's decisions; with `in_query_plane` (q lies in query's plane) a triangle
// in that plane holds q's plane, and the exact test on q, which a zero result makes
// costly, is left out.
std::optional<Location> classify_locate(PreparedPoint& q, const Vec3& p, const Tri& query,
                                        std::span<const Tri> tris, const TriangleGrid& grid, const Box6& box,
                                        bool in_query_plane) {
  auto in_plane_of = [&](const Tri& t) {
    if (in_query_plane && coplanar_with(query, t)) return true;
    return checked(orient3d_tri(t.v[0], t.v[1], t.v[2], q), "valid") == Sign::Zero;
  };
  // Surface contact must be settled before any ray is cast, because ray_crossing counts nothing
  // for a triangle whose plane holds q.
  for (std::size_t t : grid.cell_candidates(p)) {
    QUELLON_ASSERT(t < tris.size(), "index out of range");
    const Tri& hit = tris[t];
    if (!in_plane_of(hit)) continue;
    // q is known to lie in the plane here, so containment in the projection decides containment in
    // the triangle.
    if (!hit.contains_projected(q.point(), hit.projection())) continue;
    return on_surface_orientation(query, hit) ? Location::OnSame : Location::OnOpposite;
  }
  int counted = 0;
  for (std::uint64_t attempt = 0;; ++attempt) {
    const Vec3 r = ray_target(p, box, attempt);
    Vec3 lo, hi;
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(p[k], r[k]);
      hi[k] = std::max(p[k], r[k]);
    }
    std::vector<std::size_t> near = grid.box_candidates(lo, hi);
    // No triangle's box meets the segment's box, so the way out of the mesh is free.
    if (near.empty()) return Location::Outside;
    ++counted;
    int sum = 0;
    bool clean = true;
    for (std::size_t t : near) {
      QUELLON_ASSERT(t < tris.size(), "index out of range");
      // q in the triangle's plane: no crossing.
      if (in_query_plane && coplanar_with(query, tris[t])) continue;
      RayCrossing x = ray_crossing(q, r, tris[t]);
      if (!x.clean) {
        // One ambiguous crossing spoils the whole sum, so the remaining triangles are skipped and
        // the next target is tried.
        clean = false;
        break;
      }
      sum += x.crossing;
    }
    // Nested parts can sum to more than 1 and still count as inside; zero and negative sums are
    // outside.
    if (clean) return sum >= 1 ? Location::Inside : Location::Outside;
    if (counted == kAttempts) return std::nullopt;
  }
}

}  // namespace

// p stands in for q in the grid lookups and the segment's box, while the sign tests use q itself,
// so the grid's tolerance has to cover the distance between them. Running out of attempts is an
// internal error here.
Location classify_point(PreparedPoint& q, const Vec3& p, const Tri& query, std::span<const Tri> tris,
                        const TriangleGrid& grid, const Box6& box) {
  std::optional<Location> where = classify_locate(q, p, query, tris, grid, box, false);
  if (!where) quellon::internal_error(no_ray_target_message());
  return *where;
}

// Requires q to lie in the query triangle's plane, which lets coplanar triangles skip the test on
// q. Returns no location when every attempt was ambiguous, leaving the caller to choose what
// follows.
std::optional<Location> try_classify_point(PreparedPoint& q, const Vec3& p, const Tri& query,
                                           std::span<const Tri> tris, const TriangleGrid& grid, const Box6& box) {
  return classify_locate(q, p, query, tris, grid, box, true);
}

}  // namespace tessark::classify
