#include "geometry-kernel/tet/surface/planar.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"
#include "geometry-kernel/tet/surface/planar_stages.hpp"
#include "geometry-kernel/tet/surface/spacing_index.hpp"

namespace tessark::planar {

namespace {

using Triple = Cdt2::Triple;

constexpr double PI = 3.141592653589793;
constexpr int RELAX_PASSES = 4;
constexpr int REFINE_PASSES = 12;
constexpr int SMOOTH_SWEEPS = 12;
// The size test compares squared lengths: 0.8^2 rounds to 0.6400000000000001.
constexpr double RADIUS_RATIO2 = 0.8 * 0.8;
// The widest window of the candidate spacing filter, in cells on each side.
constexpr std::int64_t SPACING_WINDOW = 6;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

double cross(const Point2& o, const Point2& a, const Point2& b) {
  return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

double dist2(const Point2& a, const Point2& b) {
  const double du = a[0] - b[0], dv = a[1] - b[1];
  return du * du + dv * dv;
}

Point2 centroid(const Point2& a, const Point2& b, const Point2& c) {
  return {(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0};
}

// The cosine of the angle at a between a->b and a->c, clamped to [-1, 1]; the 1e-30
// keeps a zero-length edge from dividing by zero.
double planar_corner_cosine(const Point2& a, const Point2& b, const Point2& c) {
  const double bu = b[0] - a[0], bv = b[1] - a[1], cu = c[0] - a[0], cv = c[1] - a[1];
  const double cosine = (bu * cu + bv * cv) / (std::sqrt(bu * bu + bv * bv) * std::sqrt(cu * cu + cv * cv) + 1e-30);
  return std::clamp(cosine, -1.0, 1.0);
}

// The largest corner cosine: the cosine of the smallest angle.
double largest_cosine(const Point2& a, const Point2& b, const Point2& c) {
  return std::fmax(std::fmax(planar_corner_cosine(a, b, c), planar_corner_cosine(b, c, a)), planar_corner_cosine(c, a, b));
}

std::vector<Point2> joined(std::span<const Point2> a, std::span<const Point2> b) {
  std::vector<Point2> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

namespace detail {

double MeshContext::segment_cell() const {
  double sum = 0.0;
  for (const Edge2& s : segments) sum += std::sqrt(dist2(input[s.first], input[s.second]));
  return std::fmax(sum / static_cast<double>(std::max<std::size_t>(segments.size(), 1)), 1e-12);
}

std::vector<Triple> MeshContext::region_triangles(const Cdt2& cdt) const {
  std::vector<Triple> out = cdt2::collect_triangles(cdt);
  std::erase_if(out, [&](const Triple& t) {
    return !inside(centroid(cdt.points[t[0]], cdt.points[t[1]], cdt.points[t[2]]));
  });
  return out;
}

TriangleKey triangle_key(const Point2& a, const Point2& b, const Point2& c) {
  std::array<std::array<std::uint64_t, 2>, 3> corners{{{std::bit_cast<std::uint64_t>(a[0]), std::bit_cast<std::uint64_t>(a[1])},
                                                       {std::bit_cast<std::uint64_t>(b[0]), std::bit_cast<std::uint64_t>(b[1])},
                                                       {std::bit_cast<std::uint64_t>(c[0]), std::bit_cast<std::uint64_t>(c[1])}}};
  std::sort(corners.begin(), corners.end());
  return {corners[0][0], corners[0][1], corners[1][0], corners[1][1], corners[2][0], corners[2][1]};
}

namespace {

// ---------------------------------------------------------------------------------
// Stage 1: seeding.

struct LatticeLeaf {
  std::int64_t i = 0, j = 0;
  double size = 0.0;
};

// The lattice over the input's box: node (i, j) = (u_min + h i, v_min + h j), nu x nv
// cells. None when the box is empty (no finite coordinate) or the cell counts do not
// fit a 2^40 lattice (a box at infinity, a vanishing h).
struct Lattice {
  double h = 0.0, u_min = 0.0, v_min = 0.0, extent = 0.0;
  std::int64_t nu = 1, nv = 1;

  Point2 node(std::int64_t i, std::int64_t j) const {
    return {u_min + h * static_cast<double>(i), v_min + h * static_cast<double>(j)};
  }

  static std::optional<Lattice> over(std::span<const Point2> points, double h) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    double u0 = INF, u1 = -INF, v0 = INF, v1 = -INF;
    for (const Point2& p : points) {
      u0 = std::fmin(u0, p[0]);
      u1 = std::fmax(u1, p[0]);
      v0 = std::fmin(v0, p[1]);
      v1 = std::fmax(v1, p[1]);
    }
    if (!(u0 <= u1) || !(v0 <= v1)) return std::nullopt;
    constexpr std::int64_t LARGEST = std::int64_t{1} << 40;
    const auto nu = quellon::checked_cast<std::int64_t>(std::ceil((u1 - u0) / h));
    const auto nv = quellon::checked_cast<std::int64_t>(std::ceil((v1 - v0) / h));
    if (!nu || !nv || *nu > LARGEST || *nv > LARGEST) return std::nullopt;
    return Lattice{h, u0, v0, std::fmax(u1 - u0, v1 - v0), std::max<std::int64_t>(*nu, 1), std::max<std::int64_t>(*nv, 1)};
  }
};

// The quadtree's leaves over the lattice cells, by (i, j): a cell splits while it has
// more than one cell and is wider than half the size at its centre node. A leaf on the
// lower or left edge (i = 0 or j = 0) yields nothing.
std::vector<LatticeLeaf> lattice_leaves(const MeshContext& ctx, const Lattice& lattice) {
  struct Cell {
    std::int64_t i, j, side;
  };
  std::int64_t side = 1;
  while (side < std::max(lattice.nu, lattice.nv)) side *= 2;
  std::vector<LatticeLeaf> leaves;
  std::vector<Cell> stack{{0, 0, side}};
  while (!stack.empty()) {
    const Cell c = stack.back();
    stack.pop_back();
    if (c.i >= lattice.nu || c.j >= lattice.nv) continue;
    const std::int64_t half = c.side / 2;
    const double s = ctx.size(lattice.node(c.i + half, c.j + half));
    if (c.side > 1 && lattice.h * static_cast<double>(c.side) > s / 2) {
      stack.push_back({c.i, c.j, half});
      stack.push_back({c.i + half, c.j, half});
      stack.push_back({c.i, c.j + half, half});
      stack.push_back({c.i + half, c.j + half, half});
      continue;
    }
    if (c.i != 0 && c.j != 0) leaves.push_back({c.i, c.j, s});
  }
  std::sort(leaves.begin(), leaves.end(),
            [](const LatticeLeaf& a, const LatticeLeaf& b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });
  return leaves;
}

// Moves each seed toward the centroid of its Delaunay triangles, weighted by area over
// the squared mean size, while it stays in the region and half its size from the input
// points and the other seeds. Later seeds of a pass see the earlier moves. `placed`
// holds seed m live at slot m: a pass leaves each seed's current position live at its
// slot, and a spacing answer depends only on the live points, so the index serves every
// pass without being rebuilt.
void relax_seeds(const MeshContext& ctx, const SpacingIndex& boundary, SpacingIndex& placed,
                 std::span<const double> input_sizes, std::vector<Point2>& seeds) {
  const std::size_t n_in = ctx.input.size();
  std::vector<double> sigma(seeds.size());
  std::vector<Point2> acc(seeds.size());
  std::vector<double> wsum(seeds.size());
  std::vector<std::uint32_t> slot(seeds.size());
  for (std::size_t m = 0; m < seeds.size(); ++m) slot[m] = static_cast<std::uint32_t>(m);
  for (int pass = 0; pass < RELAX_PASSES && !seeds.empty(); ++pass) {
    quellon::cancel::check();
    for (std::size_t m = 0; m < seeds.size(); ++m) sigma[m] = ctx.size(seeds[m]);
    const std::vector<Point2> all = joined(ctx.input, seeds);
    std::fill(acc.begin(), acc.end(), Point2{0.0, 0.0});
    std::fill(wsum.begin(), wsum.end(), 0.0);
    if (all.size() >= 3) {
      const Cdt2 cdt = Cdt2::delaunay(all);
      auto z = [&](std::size_t x) { return x < n_in ? input_sizes[x] : sigma[x - n_in]; };
      for (const Triple& t : cdt2::collect_triangles(cdt)) {
        const Point2 &a = all[t[0]], &b = all[t[1]], &c = all[t[2]];
        const double area = std::fabs(cross(a, b, c)) / 2.0;
        const Point2 g = centroid(a, b, c);
        const double mu = std::fmax((z(t[0]) + z(t[1]) + z(t[2])) / 3.0, 1e-12);
        const double w = area / (mu * mu);
        for (std::size_t x : t) {
          if (x < n_in) continue;
          acc[x - n_in][0] += w * g[0];
          acc[x - n_in][1] += w * g[1];
          wsum[x - n_in] += w;
        }
      }
    }
    for (std::size_t m = 0; m < seeds.size(); ++m) {
      if (wsum[m] == 0.0) continue;
      const Point2 q{acc[m][0] / wsum[m], acc[m][1] / wsum[m]};
      const double r2 = (sigma[m] / 2) * (sigma[m] / 2);
      if (!ctx.inside(q) || !boundary.is_clear(q, r2) || !placed.is_clear(q, r2, slot[m])) continue;
      placed.retire(slot[m]);
      slot[m] = placed.push(q);
      seeds[m] = q;
    }
  }
}

}  // namespace

std::vector<Point2> seed(const MeshContext& ctx, double h) {
  if (!(h > 0) || !std::isfinite(h)) return {};
  const std::optional<Lattice> lattice = Lattice::over(ctx.input, h);
  if (!lattice) return {};
  const std::vector<LatticeLeaf> leaves = lattice_leaves(ctx, *lattice);
  // A spacing answer depends only on the points, not on the levels: levels up to the
  // largest leaf size serve the queries (a larger radius scans the top level with a
  // wider window), and a finely seeded face needs a few levels instead of dozens.
  double largest = 0.0;
  for (const LatticeLeaf& leaf : leaves) largest = std::fmax(largest, leaf.size);
  const double base = std::fmax(h / 2, 1e-9), extent = std::fmin(lattice->extent, largest);
  SpacingIndex boundary(base, extent);
  for (const Point2& p : ctx.input) boundary.push(p);

  std::vector<Point2> seeds;
  SpacingIndex placed(base, extent);
  std::size_t visited = 0;
  for (const LatticeLeaf& leaf : leaves) {
    if ((++visited & 4095) == 0) quellon::cancel::check();
    const Point2 p = lattice->node(leaf.i, leaf.j);
    const double r2 = (leaf.size / 2) * (leaf.size / 2);
    if (ctx.inside(p) && boundary.is_clear(p, r2) && placed.is_clear(p, r2)) {
      placed.push(p);
      seeds.push_back(p);
    }
  }
  std::vector<double> input_sizes(ctx.input.size());
  for (std::size_t k = 0; k < ctx.input.size(); ++k) input_sizes[k] = ctx.size(ctx.input[k]);
  relax_seeds(ctx, boundary, placed, input_sizes, seeds);
  return seeds;
}

// ---------------------------------------------------------------------------------
// Stage 2: clearance from the segments.

void drop_near_segments(const MeshContext& ctx, std::vector<Point2>& interior) {
  PointGrid2<std::uint32_t> grid({0.0, 0.0}, ctx.segment_cell());
  for (std::uint32_t k = 0; k < ctx.segments.size(); ++k) {
    const Point2 &a = ctx.input[ctx.segments[k].first], &b = ctx.input[ctx.segments[k].second];
    grid.insert_box(k, std::fmin(a[0], b[0]), std::fmin(a[1], b[1]), std::fmax(a[0], b[0]), std::fmax(a[1], b[1]));
  }
  const BoundaryClearance boundary{ctx.sizing, &grid, ctx.segments, ctx.input};
  std::erase_if(interior, [&](const Point2& p) { return !chart::clear_of_boundary(boundary, p); });
}

// ---------------------------------------------------------------------------------
// Stage 3: refinement.

DiametralCircles::DiametralCircles(const MeshContext& ctx) : grid({0.0, 0.0}, ctx.segment_cell()) {
  for (std::uint32_t k = 0; k < ctx.segments.size(); ++k) {
    const Point2 &a = ctx.input[ctx.segments[k].first], &b = ctx.input[ctx.segments[k].second];
    const Point2 m{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2};
    const double rho = std::sqrt(dist2(a, b)) / 2;
    centre.push_back(m);
    radius2.push_back(rho * rho);
    grid.insert_box(k, m[0] - rho, m[1] - rho, m[0] + rho, m[1] + rho);
  }
}

bool DiametralCircles::encroached(const Point2& c) const {
  for (std::uint32_t k : grid.values_in(grid.cell_of(c)))
    if (dist2(c, centre[k]) < radius2[k]) return true;
  return false;
}

std::vector<Candidate> propose(const MeshContext& ctx, const Cdt2& cdt, const DiametralCircles& circles,
                               absl::flat_hash_set<TriangleKey>& accepted) {
  std::vector<Candidate> out;
  const std::vector<Point2>& p = cdt.points;
  for (const Triple& t : ctx.region_triangles(cdt)) {
    const Point2 &a = p[t[0]], &b = p[t[1]], &c = p[t[2]];
    const TriangleKey key = triangle_key(a, b, c);
    if (accepted.contains(key)) continue;
    const double d = 2 * (a[0] * (b[1] - c[1]) + b[0] * (c[1] - a[1]) + c[0] * (a[1] - b[1]));
    if (std::fabs(d) < 1e-30) continue;
    const double la = a[0] * a[0] + a[1] * a[1], lb = b[0] * b[0] + b[1] * b[1], lc = c[0] * c[0] + c[1] * c[1];
    const Point2 centre{(la * (b[1] - c[1]) + lb * (c[1] - a[1]) + lc * (a[1] - b[1])) / d,
                        (la * (c[0] - b[0]) + lb * (a[0] - c[0]) + lc * (b[0] - a[0])) / d};
    const double s = ctx.size(centre);
    const double floor = std::fmax(s, 1e-12);
    const bool bad = largest_cosine(a, b, c) > ctx.cos_min || dist2(a, centre) / (floor * floor) > RADIUS_RATIO2;
    if (!bad) {
      accepted.insert(key);
      continue;
    }
    // A far circumcentre of a sliver can overflow; it is no point to insert.
    if (!std::isfinite(centre[0]) || !std::isfinite(centre[1])) continue;
    if (circles.encroached(centre) || !ctx.inside(centre)) continue;
    out.push_back({centre, s});
  }
  return out;
}

void add_spaced(const MeshContext& ctx, std::span<const Candidate> candidates, std::vector<Point2>& interior) {
  double smallest = NaN;
  for (const Candidate& c : candidates) smallest = std::fmin(smallest, c.size / 2);
  const double delta = std::fmax(smallest, 1e-9);
  PointGrid2<Point2> grid({0.0, 0.0}, delta);
  for (const Point2& p : ctx.input) grid.insert_point(p);
  for (const Point2& p : interior) grid.insert_point(p);
  auto crowded = [&](const Point2& q, double r) {
    if (!(r > 0)) return false;
    const std::int64_t k = quellon::saturating_cast<std::int64_t>(
        std::fmin(std::ceil(r / delta), static_cast<double>(SPACING_WINDOW)));
    const auto c = grid.cell_of(q);
    for (std::int64_t di = -k; di <= k; ++di)
      for (std::int64_t dj = -k; dj <= k; ++dj) {
        std::int64_t i = 0, j = 0;
        if (__builtin_add_overflow(c[0], di, &i) || __builtin_add_overflow(c[1], dj, &j)) continue;
        for (const Point2& x : grid.values_in({i, j}))
          if (dist2(q, x) < r * r) return true;
      }
    return false;
  };
  for (const Candidate& c : candidates) {
    if (crowded(c.point, c.size / 2)) continue;
    grid.insert_point(c.point);
    interior.push_back(c.point);
  }
}

void refine(const MeshContext& ctx, std::vector<Point2>& interior) {
  const DiametralCircles circles(ctx);
  absl::flat_hash_set<TriangleKey> accepted;
  for (int pass = 0; pass < REFINE_PASSES; ++pass) {
    quellon::cancel::check();
    const std::vector<Point2> all = joined(ctx.input, interior);
    if (all.size() < 3) return;
    const cdt2::Triangulation cdt = cdt2::triangulate(all, ctx.segments);
    const std::vector<Candidate> candidates = propose(ctx, cdt.cdt, circles, accepted);
    if (candidates.empty()) return;
    // A pass that keeps no candidate leaves the points as they were: the next one would
    // triangulate them again and propose the same candidates.
    const std::size_t before = interior.size();
    add_spaced(ctx, candidates, interior);
    if (interior.size() == before) return;
  }
}

// ---------------------------------------------------------------------------------
// Stage 4: smoothing.

namespace {

// Per point, the region triangles that have it as a corner, in triangle order.
struct Incidence {
  std::vector<std::size_t> start;
  std::vector<std::uint32_t> triangles;

  void build(std::span<const Triple> tris, std::size_t points) {
    start.assign(points + 1, 0);
    for (const Triple& t : tris)
      for (std::size_t x : t) ++start[x + 1];
    for (std::size_t x = 0; x < points; ++x) start[x + 1] += start[x];
    triangles.resize(start[points]);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::uint32_t k = 0; k < tris.size(); ++k)
      for (std::size_t x : tris[k]) triangles[fill[x]++] = k;
  }
  std::span<const std::uint32_t> of(std::size_t v) const {
    return std::span<const std::uint32_t>(triangles).subspan(start[v], start[v + 1] - start[v]);
  }
};

// The point with v moved to q.
inline const Point2& placed(std::span<const Point2> w, std::size_t x, std::size_t v, const Point2& q) {
  return x == v ? q : w[x];
}

}  // namespace

void smooth(const MeshContext& ctx, std::vector<Point2>& interior) {
  const std::size_t n_in = ctx.input.size();
  std::vector<Point2> w = joined(ctx.input, interior);
  if (w.size() < 3 || interior.empty()) return;
  cdt2::Triangulation td = cdt2::triangulate(w, ctx.segments);
  Cdt2& cdt = td.cdt;
  // Input points never move, so their sizes hold for every sweep.
  std::vector<double> z(w.size());
  for (std::size_t x = 0; x < n_in; ++x) z[x] = ctx.size(w[x]);
  Incidence incidence;
  std::vector<std::size_t> star;
  // A face graded down to a thin wire holds 10^5 points and more: a sweep of them takes
  // a while, so the stop request is read within sweeps too.
  for (int sweep = 0; sweep < SMOOTH_SWEEPS; ++sweep) {
    quellon::cancel::check();
    const std::vector<Triple> tris = ctx.region_triangles(cdt);
    for (std::size_t x = n_in; x < w.size(); ++x) z[x] = ctx.size(w[x]);
    incidence.build(tris, w.size());
    double d_max = 0.0;
    for (std::size_t v = n_in; v < w.size(); ++v) {
      if (((v - n_in) & 4095) == 4095) quellon::cancel::check();
      const std::span<const std::uint32_t> around = incidence.of(v);
      if (around.empty()) continue;
      const Point2 pv = w[v];
      double e_min = std::numeric_limits<double>::infinity(), wsum = 0.0;
      Point2 acc{0.0, 0.0};
      for (std::uint32_t k : around) {
        const Triple& t = tris[k];
        const Point2 &a = w[t[0]], &b = w[t[1]], &c = w[t[2]];
        e_min = std::fmin(e_min, std::fmin(std::fmin(dist2(a, b), dist2(b, c)), dist2(c, a)));
        const double mean = std::fmax((z[t[0]] + z[t[1]] + z[t[2]]) / 3.0, 1e-12);
        const double weight = std::fabs(cross(a, b, c)) / 2.0 / (mean * mean);
        acc[0] += weight * (a[0] + b[0] + c[0] - pv[0]);
        acc[1] += weight * (a[1] + b[1] + c[1] - pv[1]);
        wsum += weight;
      }
      if (!(wsum > 0)) continue;
      const Point2 target{acc[0] / (2 * wsum), acc[1] / (2 * wsum)};
      const Point2 q{pv[0] + 0.9 * (target[0] - pv[0]), pv[1] + 0.9 * (target[1] - pv[1])};
      if (!ctx.inside(q)) continue;
      const bool keeps_angles = std::all_of(around.begin(), around.end(), [&](std::uint32_t k) {
        const Triple& t = tris[k];
        return largest_cosine(placed(w, t[0], v, q), placed(w, t[1], v, q), placed(w, t[2], v, q)) <= ctx.cos_min;
      });
      if (!keeps_angles || !cdt.star_triangle(v, star)) continue;
      const bool keeps_orientation = std::all_of(star.begin(), star.end(), [&](std::size_t s) {
        const Triple& t = cdt.triangles[s];
        return cdt2::orient2d(placed(cdt.points, t[0], v, q), placed(cdt.points, t[1], v, q),
                              placed(cdt.points, t[2], v, q)) == Sign::Positive;
      });
      if (!keeps_orientation) continue;
      if (e_min > 0 && std::isfinite(e_min)) d_max = std::fmax(d_max, dist2(q, pv) / e_min);
      w[v] = q;
      cdt.points[v] = q;
    }
    if (d_max < 1e-4) break;
    if (sweep + 1 < SMOOTH_SWEEPS) cdt.legalize(td.constrained);
  }
  std::copy(w.begin() + static_cast<std::ptrdiff_t>(n_in), w.end(), interior.begin());
}

}  // namespace detail

PlanarMesh mesh(std::vector<Point2> points, std::vector<Edge2> segments, const ChartSizing& sizing,
                const ChartRegion& region, double h, double min_angle) {
  if (points.size() <= 2) return {std::move(points), {}};
  for (const Edge2& s : segments)
    QUELLON_ASSERT(s.first < points.size() && s.second < points.size(), "segment end out of range");
  const detail::MeshContext ctx{points, segments, sizing, region, std::cos(min_angle * PI / 180.0)};

  std::vector<Point2> interior = detail::seed(ctx, h);
  detail::drop_near_segments(ctx, interior);
  detail::refine(ctx, interior);
  detail::smooth(ctx, interior);

  PlanarMesh out{joined(points, interior), {}};
  const cdt2::Triangulation cdt = cdt2::triangulate(out.points, segments);
  out.triangles = ctx.region_triangles(cdt.cdt);
  return out;
}

}  // namespace tessark::planar
