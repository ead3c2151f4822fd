#include "geom/rfic/region.hpp"

#include <algorithm>
#include <cmath>

#include "geom/polygon_boolean.hpp"

namespace quellon::rfic::region {
namespace {

Point2 add(const Point2& p, double s, const Point2& v) { return {p[0] + s * v[0], p[1] + s * v[1]}; }

double distance(const Point2& p, const Point2& q) { return std::hypot(q[0] - p[0], q[1] - p[1]); }

// A band or join as a counter-clockwise one-ring piece; a flat one is left out.
void push_positive(std::vector<RegionPolygon>& pieces, Ring2 ring) {
  const double a2 = twice_signed_area(ring);
  if (!(a2 != 0.0)) return;
  if (a2 < 0.0) std::reverse(ring.begin(), ring.end());
  pieces.push_back({std::move(ring)});
}

// Outer ring counter-clockwise, holes clockwise.
RegionPolygon normalised(RegionPolygon polygon) {
  for (std::size_t r = 0; r < polygon.size(); ++r) {
    const double a2 = twice_signed_area(polygon[r]);
    if ((r == 0 && a2 < 0.0) || (r > 0 && a2 > 0.0)) std::reverse(polygon[r].begin(), polygon[r].end());
  }
  return polygon;
}

// The bands of the edges of one ring, and the joins at its vertices.
void add_bands(const Ring2& ring, bool outer, double d, std::vector<RegionPolygon>& pieces) {
  const std::size_t n = ring.size();
  if (n < 3) return;
  // Normals point away from the material: out of an outer ring, into a hole.
  const double s = (outer != (twice_signed_area(ring) <= 0.0)) ? 1.0 : -1.0;
  auto normal = [&](const Point2& p, const Point2& q) -> Point2 {
    const double len = distance(p, q);
    return {s * (q[1] - p[1]) / len, -s * (q[0] - p[0]) / len};
  };
  Point2 n1{0.0, 0.0};
  for (std::size_t k = 0; k < n; ++k) {
    const Point2& p = ring[k];
    const Point2& prev = ring[(k + n - 1) % n];
    const Point2& next = ring[(k + 1) % n];
    const double in_len = distance(prev, p);
    if (in_len > 0.0) n1 = normal(prev, p);
    if (!(distance(p, next) > 0.0) || !(in_len > 0.0)) continue;
    const Point2 n2 = normal(p, next);
    push_positive(pieces, {p, next, add(next, d, n2), add(p, d, n2)});
    const double v = 1.0 + n1[0] * n2[0] + n1[1] * n2[1];
    if (v > 0.5) {
      const Point2 mitre = add(p, d / v, {n1[0] + n2[0], n1[1] + n2[1]});
      push_positive(pieces, {p, add(p, d, n1), mitre, add(p, d, n2)});
    } else {
      push_positive(pieces, {p, add(p, d, n1), add(p, d, n2)});
    }
  }
}

}  // namespace

double twice_signed_area(const Ring2& ring) {
  double a2 = 0.0;
  for (std::size_t k = 0, n = ring.size(); k < n; ++k) {
    const Point2& p = ring[k];
    const Point2& q = ring[(k + 1) % n];
    a2 += p[0] * q[1] - p[1] * q[0];
  }
  return a2;
}

Result<std::vector<RegionPolygon>> union_(const std::vector<RegionPolygon>& polygons) {
  // The boolean refuses a run without a single ring it can use.
  const bool any_area = std::any_of(polygons.begin(), polygons.end(), [](const RegionPolygon& p) {
    return std::any_of(p.begin(), p.end(), [](const Ring2& r) { return r.size() >= 3; });
  });
  if (!any_area) return std::vector<RegionPolygon>{};
  return polygon_boolean(polygons, {}, PolygonOverlay::Union, RingOrientation::AsGiven);
}

Result<std::vector<RegionPolygon>> grow(const std::vector<RegionPolygon>& polygons, double distance) {
  std::vector<RegionPolygon> pieces;
  pieces.reserve(polygons.size());
  for (const RegionPolygon& polygon : polygons) pieces.push_back(normalised(polygon));
  const std::size_t copies = pieces.size();
  for (std::size_t k = 0; k < copies; ++k) {
    for (std::size_t r = 0; r < pieces[k].size(); ++r) {
      const Ring2 ring = pieces[k][r];  // pieces may reallocate while bands are added
      add_bands(ring, r == 0, distance, pieces);
    }
  }
  return union_(pieces);
}

}  // namespace quellon::rfic::region
