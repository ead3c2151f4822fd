#include "geometry-kernel/geom/polygon.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/csg/box_grid.hpp"
#include "geometry-kernel/csg/triangulate.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/predicates.hpp"
#include "geometry-kernel/exact/scalar.hpp"

namespace tessark::polygon {

namespace {

constexpr int kParityAttempts = 32;

// The sign of the area sum when a floating-point evaluation settles it: the error of
// n products and n - 1 sums stays below (n + 2) 2^-53 of the sum of the products'
// magnitudes; underflowed products are covered while that sum is at least 2^-900.
std::optional<Sign> orientation_filtered(std::span<const Point2> p) {
  const std::size_t n = p.size();
  double sum = 0, magnitude = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& a = p[i];
    const Point2& b = p[i + 1 == n ? 0 : i + 1];
    const double l = a[0] * b[1], r = b[0] * a[1];
    sum += l - r;
    magnitude += std::fabs(l) + std::fabs(r);
  }
  const double bound = (static_cast<double>(n) + 4) * 0x1p-52 * magnitude;
  if (!(magnitude >= 0x1p-900 && magnitude <= 0x1p1000) || !(std::fabs(sum) > bound)) return std::nullopt;
  return sign_of(sum);
}

Sign orient(const ExactPoint& a, const ExactPoint& b, const ExactPoint& c) {
  const Sign s = orient2d_projected(a, b, c, 2);
  QUELLON_ASSERT(s != Sign::Undefined, "valid");
  return s;
}

Sign orient(const Point2& a, const Point2& b, const Point2& c) {
  const double d = adaptive::orient2d(a.data(), b.data(), c.data());
  QUELLON_ASSERT(d == d, "valid");
  return sign_of(d);
}

// The sign of orient(a, b, centroid of v) when floating point settles it. The
// orientation is affine in its last point, so three times it is the sum of orient(a, b,
// v_i); evaluated in doubles, each term errs by at most 4 units of 2^-53 of its two
// products' magnitudes and the sum by 2 more: 16 units leave ample room, and underflow
// is covered while the magnitude is at least 2^-900.
std::optional<Sign> orient_to_centroid(const Point2& a, const Point2& b, const std::array<Point2, 3>& v) {
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  double sum = 0, magnitude = 0;
  for (const Point2& p : v) {
    const double l = dx * (p[1] - a[1]), r = dy * (p[0] - a[0]);
    sum += l - r;
    magnitude += std::fabs(l) + std::fabs(r);
  }
  if (!(magnitude >= 0x1p-900 && magnitude <= 0x1p1000) || !(std::fabs(sum) > 16 * 0x1p-53 * magnitude))
    return std::nullopt;
  return sign_of(sum);
}

// A loop edge as the doubles and the exact points of its ends.
struct Segment {
  Point2 a, b;
  ExactPoint pa, pb;
};

// The xorshift step of the parity targets.
std::uint64_t step(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// The even-odd parity of points against all loop edges, counted along the segment from
// the point to a pseudo-random target beyond the loops' box. Only the edges whose boxes
// meet the segment can cross or touch it, so only those are tested, found through a grid
// along the segment: every other edge neither changes the count nor makes the attempt
// degenerate at the segment. An attempt is abandoned for a new target when a tested edge
// whose line misses the point has the target on its line or an end on the segment's line.
class Parity {
 public:
  Parity(const std::vector<Segment>& segments, Point2 lo, Point2 hi)
      : segments_(segments), boxes_(box_list(segments)), grid_(boxes_), lo_(lo), hi_(hi), seen_(segments.size(), 0) {
    const double extent = std::max(hi[0] - lo[0], hi[1] - lo[1]);
    const double magnitude = std::max({std::fabs(lo[0]), std::fabs(lo[1]), std::fabs(hi[0]), std::fabs(hi[1])});
    // Far above the rounding of the points along the segment (a few units in the last
    // place of the coordinates), far below the grid's cells.
    margin_ = 1e-12 * (magnitude + 2) + 1e-12 * extent;
    const double cells = std::ceil(std::sqrt(static_cast<double>(std::max<std::size_t>(segments.size(), 1))));
    // Square pieces: a flat box (all loops on one line) would otherwise cut the segment
    // into pieces of its zero height.
    cell_ = std::max(extent / cells, margin_);
    // Targets beyond the box by about its extent: a fixed offset of 1 would vanish in
    // the rounding of large coordinates and leave every target on one spot.
    const double reach = std::max({1.0, extent, magnitude * 1e-6});
    for (int t = 1; t <= kParityAttempts; ++t) {
      const std::uint64_t s = static_cast<std::uint64_t>(t) * 0x9E3779B97F4A7C15ull;
      const std::uint64_t r1 = step(s), r2 = step(r1);
      const double u1 = static_cast<double>(r1 >> 11) * 0x1p-53, u2 = static_cast<double>(r2 >> 11) * 0x1p-53;
      targets_.push_back({hi[0] + (1 + u1) * reach, hi[1] + (1 + u2) * reach});
    }
  }

  // Whether the centroid c of a triangle (near `approx`, within `error` per coordinate)
  // is inside by the even-odd rule; `corners` are the triangle's corners when all are
  // explicit.
  bool inside(const ExactPoint& c, const std::optional<std::array<Point2, 3>>& corners, const Point2& approx,
              double error) {
    const double pad = error + margin_;
    if (approx[0] + pad < lo_[0] || approx[0] - pad > hi_[0] || approx[1] + pad < lo_[1] || approx[1] - pad > hi_[1])
      return false;  // outside every loop's box: even for every target
    for (const Point2& t : targets_) {
      collect(approx, t, pad);
      const ExactPoint target(t[0], t[1], 0);
      // orient(x, y, c), and orient(c, t, x) as orient(t, x, c).
      auto to_centre = [&](const Point2& x, const Point2& y, const ExactPoint& ex, const ExactPoint& ey) {
        if (corners)
          if (std::optional<Sign> s = orient_to_centroid(x, y, *corners)) return *s;
        return orient(ex, ey, c);
      };
      bool generic = true, odd = false;
      for (std::size_t i : candidates_) {
        const Segment& s = segments_[i];
        const Sign o1 = to_centre(s.a, s.b, s.pa, s.pb);
        if (o1 == Sign::Zero) continue;
        const Sign o2 = orient(s.a, s.b, t), o3 = to_centre(t, s.a, target, s.pa), o4 = to_centre(t, s.b, target, s.pb);
        if (o2 == Sign::Zero || o3 == Sign::Zero || o4 == Sign::Zero) {
          generic = false;
          break;
        }
        if (o1 != o2 && o3 != o4) odd = !odd;
      }
      if (generic) return odd;
    }
    quellon::internal_error("no generic parity target found in " + std::to_string(kParityAttempts) + " attempts");
  }

 private:
  static std::vector<Box2> box_list(const std::vector<Segment>& segments) {
    std::vector<Box2> boxes;
    boxes.reserve(segments.size());
    for (const Segment& s : segments)
      boxes.push_back({{std::min(s.a[0], s.b[0]), std::min(s.a[1], s.b[1])},
                       {std::max(s.a[0], s.b[0]), std::max(s.a[1], s.b[1])}});
    return boxes;
  }

  // The edges whose boxes meet the segment from c to t inside the loops' box: the
  // segment cut into pieces of about a grid cell, each piece's box widened by `pad`.
  void collect(const Point2& c, const Point2& t, double pad) {
    candidates_.clear();
    if (++round_ == 0) {
      std::fill(seen_.begin(), seen_.end(), 0);
      round_ = 1;
    }
    const Point2 d{t[0] - c[0], t[1] - c[1]};
    // Where the segment leaves the loops' box (the target lies beyond it on both axes).
    double end = 1;
    for (int k = 0; k < 2; ++k)
      if (d[k] > 0) end = std::min(end, (hi_[k] + pad - c[k]) / d[k]);
    end = std::clamp(end, 0.0, 1.0);
    const double steps = std::max(std::fabs(d[0]), std::fabs(d[1])) * end / cell_;
    const std::size_t pieces = static_cast<std::size_t>(std::clamp(std::ceil(steps), 1.0, 1e6));
    Point2 from = c;
    for (std::size_t k = 1; k <= pieces; ++k) {
      const double f = end * static_cast<double>(k) / static_cast<double>(pieces);
      const Point2 to{c[0] + f * d[0], c[1] + f * d[1]};
      const Box2 piece{{std::min(from[0], to[0]) - pad, std::min(from[1], to[1]) - pad},
                       {std::max(from[0], to[0]) + pad, std::max(from[1], to[1]) + pad}};
      grid_.query(piece, near_);
      for (std::size_t i : near_)
        if (seen_[i] != round_) {
          seen_[i] = round_;
          candidates_.push_back(i);
        }
      from = to;
    }
  }

  const std::vector<Segment>& segments_;
  std::vector<Box2> boxes_;
  BoxGrid2 grid_;
  Point2 lo_, hi_;
  double margin_ = 0;
  double cell_ = 1;
  std::vector<Point2> targets_;
  std::vector<std::uint32_t> seen_;
  std::uint32_t round_ = 0;
  std::vector<std::size_t> near_, candidates_;
};

}  // namespace

Sign orientation2d(std::span<const Point2> points) {
  if (points.empty()) return Sign::Zero;
  if (std::optional<Sign> s = orientation_filtered(points)) return *s;
  Exact sum;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point2& a = points[i];
    const Point2& b = points[i + 1 == points.size() ? 0 : i + 1];
    sum = sum + Exact::from_f64(a[0]) * Exact::from_f64(b[1]);
    sum = sum + (Exact::from_f64(b[0]) * Exact::from_f64(a[1])).neg();
  }
  return sum.sign();
}

std::vector<Triangle2> triangulate(std::span<const Point2> outer, std::span<const Loop> holes) {
  QUELLON_ASSERT(outer.size() >= 3, "polygon needs at least 3 vertices");
  Point2 lo = outer[0], hi = outer[0];
  auto grow = [&](std::span<const Point2> loop) {
    for (const Point2& p : loop)
      for (int k = 0; k < 2; ++k) {
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
  };
  grow(outer);
  for (const Loop& h : holes) grow(h);
  const double s = std::max({hi[0] - lo[0], hi[1] - lo[1], 1.0});
  const Tri container{{Vec3{lo[0] - s, lo[1] - s, 0}, Vec3{hi[0] + 3 * s, lo[1] - s, 0},
                       Vec3{lo[0] - s, hi[1] + 3 * s, 0}}};

  std::vector<Segment> segments;
  std::vector<arrange::ExactSegment> constraints;
  auto add_loop = [&](std::span<const Point2> loop) {
    for (std::size_t i = 0; i < loop.size(); ++i) {
      const Point2& a = loop[i];
      const Point2& b = loop[i + 1 == loop.size() ? 0 : i + 1];
      const Vec3 a3{a[0], a[1], 0}, b3{b[0], b[1], 0};
      segments.push_back({a, b, ExactPoint(a3), ExactPoint(b3)});
      constraints.push_back({{arrange::SegmentSource::Kind::Edge, {}, a3, b3}, ExactPoint(a3), ExactPoint(b3)});
    }
  };
  add_loop(outer);
  for (const Loop& h : holes) add_loop(h);

  RetriangulationResult cut = triangulate::triangulate_cut_triangle(container, {}, constraints);
  if (!cut.ok()) quellon::internal_error("a polygon's edges triangulate inside its container: " + cut.error());
  const Retriangulation& r = *cut;

  Parity parity(segments, lo, hi);
  std::vector<Triangle2> out;
  for (std::size_t n = 0; n < r.triangles.size(); ++n) {
    if ((n & 1023) == 0) quellon::cancel::check();
    const auto& tri = r.triangles[n];
    std::array<Point2, 3> approx{};
    double magnitude = 0;
    bool all_explicit = true;
    for (int k = 0; k < 3; ++k) {
      const ExactPoint& p = r.points[tri[k]];
      all_explicit = all_explicit && p.is_explicit();
      const std::optional<Vec3> x = p.is_explicit() ? std::optional<Vec3>(p.xyz()) : p.to_f64();
      QUELLON_ASSERT(x.has_value(), "valid");
      approx[k] = {(*x)[0], (*x)[1]};
      magnitude = std::max({magnitude, std::fabs((*x)[0]), std::fabs((*x)[1])});
    }
    const Point2 centre{(approx[0][0] + approx[1][0] + approx[2][0]) / 3,
                        (approx[0][1] + approx[1][1] + approx[2][1]) / 3};
    // The rounding of the vertices and of the mean: a few units in the last place.
    const double error = 1e-13 * magnitude + std::numeric_limits<double>::denorm_min();
    const ExactPoint c = ExactPoint::centroid(r.points[tri[0]], r.points[tri[1]], r.points[tri[2]]);
    if (!parity.inside(c, all_explicit ? std::optional(approx) : std::nullopt, centre, error)) continue;
    for (int k = 0; k < 3; ++k)
      QUELLON_ASSERT(r.points[tri[k]].is_explicit(), "simple polygon input produces only explicit vertices");
    out.push_back({approx[0], approx[1], approx[2]});
  }
  return out;
}

bool loops_cross(std::span<const Point2> outer, std::span<const Loop> holes) {
  struct Edge {
    Point2 a, b;
    double min_x, max_x;
  };
  std::vector<Edge> edges;
  auto add_loop = [&](std::span<const Point2> loop) {
    for (std::size_t i = 0; i < loop.size(); ++i) {
      const Point2& a = loop[i];
      const Point2& b = loop[(i + 1) % loop.size()];
      edges.push_back({a, b, std::min(a[0], b[0]), std::max(a[0], b[0])});
    }
  };
  add_loop(outer);
  for (const Loop& h : holes) add_loop(h);
  // A sweep in x: only edges whose x ranges overlap are compared.
  std::sort(edges.begin(), edges.end(), [](const Edge& p, const Edge& q) { return p.min_x < q.min_x; });
  auto side = [](const Point2& p, const Point2& q, const Point2& r) {
    const double o = adaptive::orient2d(p.data(), q.data(), r.data());
    return o > 0 ? 1 : (o < 0 ? -1 : 0);
  };
  for (std::size_t i = 0; i < edges.size(); ++i)
    for (std::size_t j = i + 1; j < edges.size() && edges[j].min_x <= edges[i].max_x; ++j) {
      const Edge &e = edges[i], &f = edges[j];
      const int s1 = side(e.a, e.b, f.a), s2 = side(e.a, e.b, f.b);
      if (s1 == 0 || s2 == 0 || s1 == s2) continue;
      const int s3 = side(f.a, f.b, e.a), s4 = side(f.a, f.b, e.b);
      if (s3 != 0 && s4 != 0 && s3 != s4) return true;
    }
  return false;
}

}  // namespace tessark::polygon
