/*
 * Lays a lattice over the outer loop's parameter box and keeps the nodes that the domain contains
 * and no loop segment crowds. interior_grid turns the largest probed derivatives into two steps,
 * then divides the loops by those steps so that one clearance constant serves both directions.
 * SegmentCells is built once from the scaled loops and queried for each contained node. It holds
 * only a span of them, so they must outlive it. A box with fewer than two lines in a direction
 * returns its steps and counts without points.
 */
#include "geometry-kernel/step/tessellate/interior_grid.hpp"

#include <algorithm>
#include <cmath>

#include "common/numeric_cast.hpp"

namespace tessark::tessellate {

namespace {

// Keeps probe offsets and step limits above zero when the box is flat in a direction.
constexpr double kBoxFloor = 1e-12;
constexpr double kProbeStep = 1e-4;
constexpr double kMaxLines = 200;
constexpr double kClearance = 0.33;

// Loop segments bucketed in a grid of cells over the plane of (u / h_u, v / h_v), each
// cell at least one grid step wide. A segment is entered in the cells of points along
// it no more than a cell apart, so that every segment passing within the clearance of
// a point is entered in the point's cell or one of its eight neighbours.
class SegmentCells {
 public:
  // The two extra cells a direction are the margins that cell_of clamps into. cells_ is sized from
  // nx_ and ny_, so it must stay declared after them.
  SegmentCells(std::span<const FaceLoop> loops, Point2 origin, Point2 cell, std::size_t nx, std::size_t ny)
      : loops_(loops), origin_(origin), cell_(cell), nx_(nx + 2), ny_(ny + 2), cells_(nx_ * ny_) {
    for (std::size_t l = 0; l < loops.size(); ++l) {
      const std::vector<Point2>& pts = loops[l].params;
      for (std::size_t i = 0; i < pts.size(); ++i) {
        const Point2 &p = pts[i], &q = pts[(i + 1) % pts.size()];
        // The longer span, in cells, sets the pieces: 2.5 cells in u and 0.4 in v give 3 pieces
        // and 4 sampled points.
        const double pieces = std::ceil(std::max(std::abs(q[0] - p[0]) / cell_[0], std::abs(q[1] - p[1]) / cell_[1]));
        // A zero-length segment has 0 pieces; raising that to 1 avoids 0 / 0 below and still
        // enters it.
        const std::size_t count = std::max<std::size_t>(1, quellon::saturating_cast<std::size_t>(std::min(pieces, 1e6)));
        for (std::size_t k = 0; k <= count; ++k) {
          const double f = static_cast<double>(k) / static_cast<double>(count);
          std::vector<Segment>& list = cells_[index({p[0] + f * (q[0] - p[0]), p[1] + f * (q[1] - p[1])})];
          // A segment's samples come one after another, so looking at the list's last entry is
          // enough to prevent duplicates.
          if (list.empty() || list.back().loop != l || list.back().start != i) list.push_back({l, i});
        }
      }
    }
  }

  // Whether a segment lies within the clearance of p (all in scaled coordinates).
  bool near(const Point2& p) const {
    const auto [cx, cy] = cell_of(p);
    // The indices are unsigned, so the lower bound is tested before subtracting: 0 - 1 would wrap.
    for (std::size_t x = cx == 0 ? 0 : cx - 1; x <= std::min(cx + 1, nx_ - 1); ++x)
      for (std::size_t y = cy == 0 ? 0 : cy - 1; y <= std::min(cy + 1, ny_ - 1); ++y)
        for (const Segment& s : cells_[x * ny_ + y]) {
          const std::vector<Point2>& pts = loops_[s.loop].params;
          if (distance2(p, pts[s.start], pts[(s.start + 1) % pts.size()]) <= kClearance * kClearance) return true;
        }
    return false;
  }

 private:
  struct Segment {
    std::size_t loop, start;
  };
  std::pair<std::size_t, std::size_t> cell_of(const Point2& p) const {
    // Cell 0 and the last cell are margins that also take everything beyond them.
    const auto at = [](double x, std::size_t n) {
      // The shift by one makes room for the lower margin: 0.4 falls in cell 1, -0.2 in cell 0.
      const double k = std::floor(x) + 1;
      return k <= 0 ? std::size_t{0} : std::min(quellon::saturating_cast<std::size_t>(k), n - 1);
    };
    return {at((p[0] - origin_[0]) / cell_[0], nx_), at((p[1] - origin_[1]) / cell_[1], ny_)};
  }
  std::size_t index(const Point2& p) const {
    const auto [x, y] = cell_of(p);
    return x * ny_ + y;
  }
  // Squared distance from p to the segment a-b, the projection clamped to its ends.
  static double distance2(const Point2& p, const Point2& a, const Point2& b) {
    const double ex = b[0] - a[0], ey = b[1] - a[1], len2 = ex * ex + ey * ey;
    // Coincident ends leave t at 0, which measures the distance to a.
    double t = len2 > 0 ? ((p[0] - a[0]) * ex + (p[1] - a[1]) * ey) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    const double dx = a[0] + t * ex - p[0], dy = a[1] + t * ey - p[1];
    return dx * dx + dy * dy;
  }

  std::span<const FaceLoop> loops_;
  Point2 origin_, cell_;
  std::size_t nx_, ny_;
  std::vector<std::vector<Segment>> cells_;
};

std::size_t line_count(double extent, double step) {
  const double n = std::ceil(extent / step);
  // Clamping comes before the cast, so an infinite quotient from a zero step becomes 200 lines.
  return quellon::saturating_cast<std::size_t>(std::clamp(std::isnan(n) ? 1.0 : n, 1.0, kMaxLines));
}

}  // namespace

InteriorGrid interior_grid(const DomainSurface& surface, std::span<const FaceLoop> loops, const DomainInside& inside,
                           double c, double a) {
  InteriorGrid grid;
  // Needs at least one loop, and at least one point in the first.
  const std::vector<Point2>& outer = loops[0].params;
  double u_min = outer[0][0], u_max = u_min, v_min = outer[0][1], v_max = v_min;
  for (const Point2& p : outer) {
    u_min = std::min(u_min, p[0]), u_max = std::max(u_max, p[0]);
    v_min = std::min(v_min, p[1]), v_max = std::max(v_max, p[1]);
  }
  const double du = u_max - u_min, dv = v_max - v_min;
  const double du1 = std::max(du, kBoxFloor), dv1 = std::max(dv, kBoxFloor);

  double g_u = 0, g_v = 0, k_uu = 0, k_vv = 0, k_uv = 0;
  for (int i = 0; i <= 4; ++i)
    for (int j = 0; j <= 4; ++j) {
      const auto s = surface.derivative_sizes(u_min + (i / 4.0) * du1, v_min + (j / 4.0) * dv1, kProbeStep * du1,
                                              kProbeStep * dv1);
      // std::max keeps its first argument when the second is NaN, so a NaN probe leaves the
      // maximum as it was.
      g_u = std::max(g_u, s[0]), g_v = std::max(g_v, s[1]);
      k_uu = std::max(k_uu, s[2]), k_vv = std::max(k_vv, s[3]), k_uv = std::max(k_uv, s[4]);
    }
  grid.largest_du = g_u, grid.largest_dv = g_v;

  // An arc with second derivative k strays about k h² / 8 from its chord and turns about k h / g.
  // With c = 0.01, k = 2, g = 1 and a = 0.3 the limits are 0.2 and 0.15, so 0.15 wins unless the
  // box is narrower.
  double h_u = k_uu > 0 ? std::min({std::sqrt(8 * c / k_uu), a * g_u / k_uu, du1}) : du1;
  double h_v = k_vv > 0 ? std::min({std::sqrt(8 * c / k_vv), a * g_v / k_vv, dv1}) : dv1;
  // The mixed derivative lifts a cell's middle by about k_uv h_u h_v / 4. Scaling both steps by
  // the root brings the product down to c: a twist of 4c halves each step.
  if (const double twist = k_uv * h_u * h_v / 4; twist > c) {
    const double f = std::sqrt(c / twist);
    h_u *= f, h_v *= f;
  }
  // Compares step lengths in space and shrinks the longer to four times the shorter, so the limits
  // above still hold. A zero divisor cannot occur, as its side of the comparison would be 0.
  if (h_u * g_u > 4 * h_v * g_v) h_u = 4 * h_v * g_v / g_u;
  if (h_v * g_v > 4 * h_u * g_u) h_v = 4 * h_u * g_u / g_v;
  grid.step_u = h_u, grid.step_v = h_v;
  grid.lines_u = line_count(du1, h_u), grid.lines_v = line_count(dv1, h_v);
  // Nodes run from 1 to lines - 1, so a single line has none. The negated comparisons also catch
  // NaN steps.
  if (grid.lines_u < 2 || grid.lines_v < 2 || !(h_u > 0) || !(h_v > 0)) return grid;

  // The clearance is measured in steps: the loops scaled by 1 / h.
  std::vector<FaceLoop> scaled(loops.size());
  for (std::size_t l = 0; l < loops.size(); ++l)
    for (const Point2& p : loops[l].params) scaled[l].params.push_back({p[0] / h_u, p[1] / h_v});
  const double width_u = du / h_u, width_v = dv / h_v;
  // Where the line count was capped, cells widen to match: 1000 steps over 200 lines give cells 5
  // steps wide, not 1000 cells.
  const Point2 cell{std::max(1.0, width_u / static_cast<double>(grid.lines_u)),
                    std::max(1.0, width_v / static_cast<double>(grid.lines_v))};
  const SegmentCells cells(scaled, {u_min / h_u, v_min / h_v}, cell,
                           quellon::saturating_cast<std::size_t>(std::ceil(width_u / cell[0])) + 1,
                           quellon::saturating_cast<std::size_t>(std::ceil(width_v / cell[1])) + 1);
  for (std::size_t i = 1; i < grid.lines_u; ++i)
    for (std::size_t j = 1; j < grid.lines_v; ++j) {
      const Point2 p{u_min + du * static_cast<double>(i) / static_cast<double>(grid.lines_u),
                     v_min + dv * static_cast<double>(j) / static_cast<double>(grid.lines_v)};
      // contains takes plain parameters, near takes them scaled like the loops.
      if (!inside.contains(p) || cells.near({p[0] / h_u, p[1] / h_v})) continue;
      grid.params.push_back(p);
      grid.points.push_back(surface.point_at(p));
    }
  return grid;
}

}  // namespace tessark::tessellate
