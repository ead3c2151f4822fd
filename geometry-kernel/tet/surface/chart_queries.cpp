#include "geometry-kernel/tet/surface/chart_queries.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/tet/surface/grid_nearest.hpp"

namespace tessark {

namespace surface {

namespace {

// A chord covers at most this many cells per axis at its own level.
constexpr std::int64_t kCellsPerAxis = 4;
// Beyond this level every cell size is infinite: all chords share cell 0.
constexpr int kLastLevel = 2200;

// IEEE total order as a signed integer key (negative values below -0.0 below +0.0,
// NaNs at the ends by sign).
std::int64_t total_order_key(double x) {
  const auto b = std::bit_cast<std::int64_t>(x);
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

// Whether c lies strictly inside a-b by the plain floating-point projection.
bool strictly_inside(const Point2& a, const Point2& b, const Point2& c) {
  const double ex = b[0] - a[0], ey = b[1] - a[1];
  const double dot = ex * (c[0] - a[0]) + ey * (c[1] - a[1]);
  return 0.0 < dot && dot < ex * ex + ey * ey;
}

bool opposite(double s, double t) { return (s < 0.0 && t > 0.0) || (s > 0.0 && t < 0.0); }

// The crossing rule of two chords that share no endpoint index.
bool chords_cross(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  const double o1 = adaptive::orient2d(a.data(), b.data(), c.data());
  const double o2 = adaptive::orient2d(a.data(), b.data(), d.data());
  const double o3 = adaptive::orient2d(c.data(), d.data(), a.data());
  const double o4 = adaptive::orient2d(c.data(), d.data(), b.data());
  // Signs, not the product o1 * o2, which underflows to zero for tiny charts.
  if (opposite(o1, o2) && opposite(o3, o4)) return true;
  return (o1 == 0.0 && strictly_inside(a, b, c)) || (o2 == 0.0 && strictly_inside(a, b, d)) ||
         (o3 == 0.0 && strictly_inside(c, d, a)) || (o4 == 0.0 && strictly_inside(c, d, b));
}

// The box of a chord, widened by 2^-40 of its extent: the touching tests round their
// dot products, and may find an endpoint "inside" a chord it misses by a few ulps of
// the chord's length; the widened boxes still meet then.
struct Box {
  double lo[2], hi[2];
};

bool boxes_meet(const Box& s, const Box& t) {
  return s.lo[0] <= t.hi[0] && t.lo[0] <= s.hi[0] && s.lo[1] <= t.hi[1] && t.lo[1] <= s.hi[1];
}

// The cells [lo, hi] that a box covers at one cell size.
struct CellRange {
  std::int64_t lo[2], hi[2];
};

CellRange cells_of(const Box& b, double cell) {
  CellRange r;
  for (int k = 0; k < 2; ++k) {
    r.lo[k] = grid_cell(b.lo[k], 0.0, cell);
    r.hi[k] = grid_cell(b.hi[k], 0.0, cell);
  }
  return r;
}

// Calls f(x, y) for the cells of r, x outer. Offsets from r.lo, so a range that ends
// at the largest integer stops.
template <class F>
void for_each_cell(const CellRange& r, F&& f) {
  for (std::int64_t dx = 0; dx <= r.hi[0] - r.lo[0]; ++dx)
    for (std::int64_t dy = 0; dy <= r.hi[1] - r.lo[1]; ++dy) f(r.lo[0] + dx, r.lo[1] + dy);
}

bool fits(const CellRange& r) {
  for (int k = 0; k < 2; ++k)
    if (static_cast<__int128>(r.hi[k]) - r.lo[k] >= kCellsPerAxis) return false;
  return true;
}

// A chord listed in a cell, with two bits: the cell is the chord's first column (1),
// its first row (2). Two chords share a lowest common cell where the pair's bits cover
// both, so a pair is tested there only, without reading the chords' ranges.
struct Member {
  std::uint32_t chord;
  std::uint32_t starts;
};

std::uint32_t starts_at(const CellRange& r, std::int64_t x, std::int64_t y) {
  return (x == r.lo[0] ? 1u : 0u) | (y == r.lo[1] ? 2u : 0u);
}

// The chord grid of one level: the cells its own chords cover, each with the list of
// those chords (a counting sort over cell ids), plus the lookup from cell to id.
class LevelGrid {
 public:
  LevelGrid(std::span<const std::uint32_t> owners, std::span<const CellRange> ranges) {
    lo_[0] = lo_[1] = std::numeric_limits<std::int64_t>::max();
    hi_[0] = hi_[1] = std::numeric_limits<std::int64_t>::min();
    std::size_t entries = 0;
    for (std::uint32_t c : owners) {
      const CellRange& r = ranges[c];
      for (int k = 0; k < 2; ++k) {
        lo_[k] = std::min(lo_[k], r.lo[k]);
        hi_[k] = std::max(hi_[k], r.hi[k]);
      }
      entries += static_cast<std::size_t>((r.hi[0] - r.lo[0] + 1) * (r.hi[1] - r.lo[1] + 1));
    }
    const double width = static_cast<double>(static_cast<__int128>(hi_[0]) - lo_[0] + 1);
    const double height = static_cast<double>(static_cast<__int128>(hi_[1]) - lo_[1] + 1);
    // A dense id over the occupied bounds while that costs little more than the
    // entries; a hash of the occupied cells otherwise (sparse or graded sets).
    dense_ = width * height <= 4.0 * static_cast<double>(entries) + 1024.0;
    if (dense_) height_ = static_cast<std::int64_t>(height);

    std::vector<std::uint32_t> cell_of_entry;
    cell_of_entry.reserve(entries);
    for (std::uint32_t c : owners) for_each_cell(ranges[c], [&](std::int64_t x, std::int64_t y) {
        cell_of_entry.push_back(assign_id(x, y));
      });
    const std::size_t ids = dense_ ? static_cast<std::size_t>(width * height) : ids_.size();
    start_.assign(ids + 1, 0);
    for (std::uint32_t id : cell_of_entry) ++start_[id + 1];
    for (std::size_t i = 0; i < ids; ++i) start_[i + 1] += start_[i];
    members_.resize(entries);
    std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
    std::size_t e = 0;
    for (std::uint32_t c : owners) for_each_cell(ranges[c], [&](std::int64_t x, std::int64_t y) {
        members_[fill[cell_of_entry[e++]]++] = {c, starts_at(ranges[c], x, y)};
      });
  }

  std::size_t cell_count() const { return start_.size() - 1; }
  std::span<const Member> members(std::size_t id) const {
    return {members_.data() + start_[id], members_.data() + start_[id + 1]};
  }
  // The id of cell (x, y), or none when no chord of this level covers it.
  std::optional<std::size_t> find(std::int64_t x, std::int64_t y) const {
    if (dense_) {
      const std::size_t id = static_cast<std::size_t>((x - lo_[0]) * height_ + (y - lo_[1]));
      if (start_[id] == start_[id + 1]) return std::nullopt;
      return id;
    }
    auto it = ids_.find(std::array<std::int64_t, 2>{x, y});
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  // The occupied cell bounds, to clip a query range.
  bool clip(CellRange& r) const {
    for (int k = 0; k < 2; ++k) {
      r.lo[k] = std::max(r.lo[k], lo_[k]);
      r.hi[k] = std::min(r.hi[k], hi_[k]);
      if (r.hi[k] < r.lo[k]) return false;
    }
    return true;
  }

 private:
  std::uint32_t assign_id(std::int64_t x, std::int64_t y) {
    if (dense_) return static_cast<std::uint32_t>((x - lo_[0]) * height_ + (y - lo_[1]));
    return static_cast<std::uint32_t>(ids_.try_emplace(std::array<std::int64_t, 2>{x, y}, ids_.size()).first->second);
  }

  std::int64_t lo_[2], hi_[2];
  bool dense_ = false;
  std::int64_t height_ = 0;
  absl::flat_hash_map<std::array<std::int64_t, 2>, std::size_t> ids_;
  std::vector<std::size_t> start_;
  std::vector<Member> members_;
};

}  // namespace

std::vector<std::size_t> crossing_chords(std::span<const Point2> points, std::span<const Edge2> chords) {
  const std::size_t n = chords.size();
  if (n < 2) return {};
  QUELLON_ASSERT(n < std::numeric_limits<std::uint32_t>::max(), "crossing chords: too many chords");

  std::vector<double> lengths(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto [a, b] = chords[i];
    QUELLON_ASSERT(a < points.size() && b < points.size(), "crossing chords: endpoint beyond the point list");
    lengths[i] = std::hypot(points[b][0] - points[a][0], points[b][1] - points[a][1]);
  }
  // The upper median in IEEE total order; fmax ignores a NaN median.
  std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(n / 2), lengths.end(),
                   [](double x, double y) { return total_order_key(x) < total_order_key(y); });
  // The cell is also kept above 2^-50 of the largest coordinate, so that no finite
  // point lands in a saturated cell (with mostly zero-length chords the median is 0,
  // and every point would share the cell at the integer limit).
  double largest = 0.0;
  for (const Point2& p : points)
    for (double x : p)
      if (std::isfinite(x)) largest = std::max(largest, std::fabs(x));
  const double cell = std::max(std::fmax(lengths[n / 2], 1e-300), std::ldexp(largest, -50));

  // Boxes and levels. A chord with a non-finite coordinate never crosses (its
  // orientations are NaN) and stays out of the grid.
  constexpr double kMax = std::numeric_limits<double>::max();
  std::vector<Box> boxes(n);
  std::vector<int> level(n, -1);
  std::vector<std::uint32_t> level_count(kLastLevel + 2, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& a = points[chords[i].first];
    const Point2& b = points[chords[i].second];
    if (!std::isfinite(a[0]) || !std::isfinite(a[1]) || !std::isfinite(b[0]) || !std::isfinite(b[1])) continue;
    Box& box = boxes[i];
    double extent = 0.0;
    for (int k = 0; k < 2; ++k) {
      const double lo = std::min(a[k], b[k]), hi = std::max(a[k], b[k]);
      double pad = std::ldexp(hi - lo, -40);
      if (!std::isfinite(pad)) pad = std::ldexp(hi, -40) - std::ldexp(lo, -40);
      box.lo[k] = std::max(lo - pad, -kMax);
      box.hi[k] = std::min(hi + pad, kMax);
      extent = std::max(extent, box.hi[k] - box.lo[k]);
    }
    const double ratio = extent / cell;
    int l = ratio <= 1.0 ? 0 : std::clamp(std::ilogb(ratio) - 1, 0, kLastLevel);
    while (l < kLastLevel && !fits(cells_of(box, std::ldexp(cell, l)))) ++l;
    level[i] = l;
    ++level_count[static_cast<std::size_t>(l) + 1];
  }

  // Chords by level (stable), and each level's first position.
  std::vector<std::uint32_t> level_start(kLastLevel + 2, 0);
  for (int l = 0; l <= kLastLevel; ++l) level_start[l + 1] = level_start[l] + level_count[l + 1];
  std::vector<std::uint32_t> by_level(level_start[kLastLevel + 1]);
  {
    std::vector<std::uint32_t> fill(level_start.begin(), level_start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      if (level[i] >= 0) by_level[fill[level[i]]++] = static_cast<std::uint32_t>(i);
  }

  std::vector<std::uint8_t> crossing(n, 0);
  auto test = [&](std::uint32_t y, std::uint32_t z) {
    if (crossing[y] && crossing[z]) return;
    if (!boxes_meet(boxes[y], boxes[z])) return;
    const Edge2& cy = chords[y];
    const Edge2& cz = chords[z];
    if (cy.first == cz.first || cy.first == cz.second || cy.second == cz.first || cy.second == cz.second) return;
    if (chords_cross(points[cy.first], points[cy.second], points[cz.first], points[cz.second]))
      crossing[y] = crossing[z] = 1;
  };

  // Level by level: pairs of the level's own chords in the cells they share, then
  // every chord of a finer level against them in the level's cells. Each pair is
  // tested once, in the lowest cell that both cover.
  std::vector<CellRange> ranges(n);
  for (int l = 0; l <= kLastLevel; ++l) {
    if (level_count[static_cast<std::size_t>(l) + 1] == 0) continue;
    const double s = std::ldexp(cell, l);
    const std::span<const std::uint32_t> owners(by_level.data() + level_start[l],
                                                 by_level.data() + level_start[l + 1]);
    Box owner_box{{kMax, kMax}, {-kMax, -kMax}};
    for (std::uint32_t c : owners) {
      ranges[c] = cells_of(boxes[c], s);
      for (int k = 0; k < 2; ++k) {
        owner_box.lo[k] = std::min(owner_box.lo[k], boxes[c].lo[k]);
        owner_box.hi[k] = std::max(owner_box.hi[k], boxes[c].hi[k]);
      }
    }
    const LevelGrid grid(owners, ranges);

    for (std::size_t id = 0; id < grid.cell_count(); ++id) {
      const std::span<const Member> list = grid.members(id);
      for (std::size_t i = 0; i < list.size(); ++i)
        for (std::size_t j = i + 1; j < list.size(); ++j)
          if ((list[i].starts | list[j].starts) == 3u) test(list[i].chord, list[j].chord);
    }

    for (std::uint32_t pos = 0; pos < level_start[l]; ++pos) {
      const std::uint32_t y = by_level[pos];
      if (!boxes_meet(boxes[y], owner_box)) continue;
      const CellRange ry = cells_of(boxes[y], s);
      CellRange clipped = ry;
      if (!grid.clip(clipped)) continue;
      for_each_cell(clipped, [&](std::int64_t cx, std::int64_t cy) {
        const std::optional<std::size_t> id = grid.find(cx, cy);
        if (!id) return;
        const std::uint32_t y_starts = starts_at(ry, cx, cy);
        for (const Member& z : grid.members(*id))
          if ((y_starts | z.starts) == 3u) test(y, z.chord);
      });
    }
  }

  std::vector<std::size_t> result;
  for (std::size_t i = 0; i < n; ++i)
    if (crossing[i]) result.push_back(i);
  return result;
}

}  // namespace surface

namespace atlas {

namespace {

// The squared distance from q to the centroid of facet f.
double centroid_distance2(std::span<const Triangle3> facets, std::uint64_t f, const Vec3& q) {
  QUELLON_ASSERT(f < facets.size(), "nearest facet: facet index beyond the facet list");
  const Triangle3& t = facets[f];
  double d2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double e = (t[0][k] + t[1][k] + t[2][k]) / 3.0 - q[k];
    d2 += e * e;
  }
  return d2;
}

}  // namespace

std::optional<std::uint64_t> nearest_facet(const PointGrid3<>& grid, const Vec3& p, std::span<const Triangle3> facets,
                                           const Vec3& q) {
  return nearest_in_shells(grid, p, 0, [&](std::uint64_t f) { return centroid_distance2(facets, f, q); });
}

bool triangle_edge_separates(const Triangle2& a, const Triangle2& b, double tol) {
  auto cross = [](const Point2& o, const Point2& e, const Point2& u) {
    return (e[0] - o[0]) * (u[1] - o[1]) - (e[1] - o[1]) * (u[0] - o[0]);
  };
  const double area = cross(a[0], a[1], a[2]);
  const double sigma = std::isnan(area) ? area : (std::signbit(area) ? -1.0 : 1.0);
  for (int k = 0; k < 3; ++k) {
    const Point2& from = a[k];
    const Point2& to = a[(k + 1) % 3];
    bool separates = true;
    for (const Point2& u : b) separates = separates && sigma * cross(from, to, u) <= tol;
    if (separates) return true;
  }
  return false;
}

}  // namespace atlas

namespace chart {

bool triangles_overlap(std::span<const Triangle2> triangles, std::uint32_t i, const Triangle2& t) {
  QUELLON_ASSERT(i < triangles.size(), "triangles overlap: index out of range");
  const Triangle2& a = triangles[i];
  // The largest coordinate magnitude; comparisons skip a NaN as fmax would, without
  // a library call per coordinate.
  double m = 0.0;
  for (const Triangle2* tri : {&a, &t})
    for (const Point2& p : *tri)
      for (const double x : {std::fabs(p[0]), std::fabs(p[1])})
        if (x > m) m = x;
  m = std::fmax(m, 1e-300);
  const double tol = 1e-10 * m * m;
  return !atlas::triangle_edge_separates(a, t, tol) && !atlas::triangle_edge_separates(t, a, tol);
}

}  // namespace chart
}  // namespace tessark
