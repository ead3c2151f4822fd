#include "geometry-kernel/tet/sizing/layers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry-kernel/brep/build.hpp"
#include "geometry-kernel/tet/sizing/facet_size.hpp"

namespace tessark::sizing {

namespace {

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

}  // namespace

double LayerSpot::size() const {
  if (!(thickness > 0.0)) return kUnbounded;
  return std::sqrt(8.0 * radius * LAYER_SAG * thickness);
}

std::vector<LayerSpot> layer_spots(const Plc& plc, std::span<const brep::SideThickness> sides) {
  const std::size_t n = plc.triangles.size();
  std::vector<LayerSpot> out(n);
  if (sides.size() != n || plc.triangle_faces.size() < n || plc.triangle_regions.size() < n) return out;
  // Below the kernel's resolution a thickness is no layer but round-off (a ray that meets
  // the next facet about an apex).
  const build::Box box = build::point_box(plc.vertices);
  const double floor = plc.vertices.empty() ? 0.0 : LAYER_FLOOR * vec3::norm(vec3::sub(box.max, box.min));
  for (std::size_t t = 0; t < n; ++t) {
    const RegionPair regions = plc.triangle_regions[t];
    const double front = regions.front != 0 ? sides[t].front : kUnbounded;
    const double back = regions.back != 0 ? sides[t].back : kUnbounded;
    const double d = std::fmin(front, back);
    if (!(d >= floor) || !std::isfinite(d)) continue;
    const double radius = triangle_bend(plc, t);
    if (d < radius) out[t] = {d, radius, front <= back ? regions.front : regions.back};
  }
  return out;
}

double triangle_bend(const Plc& plc, std::size_t t) {
  if (t >= plc.triangles.size() || t >= plc.triangle_faces.size()) return kUnbounded;
  const std::uint32_t face = plc.triangle_faces[t];
  if (face >= plc.carriers.size()) return kUnbounded;
  const Carrier& carrier = plc.carriers[face];
  if (carrier.kind() == CarrierKind::Plane || carrier.kind() == CarrierKind::Facets) return kUnbounded;
  const PlcTriangle& tri = plc.triangles[t];
  if (tri[0] >= plc.vertices.size() || tri[1] >= plc.vertices.size() || tri[2] >= plc.vertices.size()) return kUnbounded;
  const std::array<Vec3, 3> corners{plc.vertices[tri[0]], plc.vertices[tri[1]], plc.vertices[tri[2]]};
  Vec3 g;
  for (int a = 0; a < 3; ++a) g[a] = (corners[0][a] + corners[1][a] + corners[2][a]) / 3.0;
  return tree::bend_radius(carrier.to_surface(corners), g).value_or(kUnbounded);
}

std::vector<double> layer_caps(std::span<const LayerSpot> spots) {
  std::vector<double> out(spots.size());
  std::transform(spots.begin(), spots.end(), out.begin(), [](const LayerSpot& s) { return s.size(); });
  return out;
}

std::vector<double> layer_tolerances(const BrepModel& brep, std::span<const LayerSpot> spots) {
  std::vector<double> out(brep.faces.size(), kUnbounded);
  for (std::size_t f = 0; f < brep.faces.size(); ++f)
    for (const std::uint32_t t : brep.faces[f].facets)
      if (t < spots.size() && spots[t].thickness > 0.0) out[f] = std::fmin(out[f], LAYER_SAG * spots[t].thickness);
  return out;
}

std::vector<double> layer_edge_caps(const BrepModel& brep, std::span<const LayerSpot> spots,
                                    std::span<const std::vector<std::uint32_t>> edge_faces) {
  std::vector<double> out(brep.edges.size(), kUnbounded);
  const std::vector<double> tolerances = layer_tolerances(brep, spots);
  for (std::size_t e = 0; e < out.size() && e < edge_faces.size(); ++e) {
    const auto* circle = std::get_if<BrepCurve::Circle>(&brep.edges[e].curve.value);
    if (!circle || !(circle->radius > 0.0)) continue;
    double tolerance = kUnbounded;
    for (const std::uint32_t f : edge_faces[e])
      if (f < tolerances.size()) tolerance = std::fmin(tolerance, tolerances[f]);
    // A chord of length h on a circle of radius R sags h^2 / 8R.
    if (std::isfinite(tolerance)) out[e] = std::sqrt(8.0 * circle->radius * LAYER_EDGE_SAG_SHARE * tolerance);
  }
  return out;
}

}  // namespace tessark::sizing
