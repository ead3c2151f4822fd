/*
 * Turns measured region thicknesses into upper bounds on mesh size where a region is thin compared
 * with the bend of its boundary. layer_spots pairs a triangle's smaller thickness with the bend
 * radius of its carrier; from those spots layer_caps derives a size per triangle and
 * layer_tolerances a permitted deviation per face. layer_edge_caps combines these tolerances with
 * thicknesses gathered at vertices to bound the chords of bent edges. Infinity stands for no bound
 * throughout, so bounds combine with std::fmin.
 */
#include "geometry-kernel/tet/sizing/layers.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "geometry-kernel/brep/build.hpp"
#include "geometry-kernel/tet/sizing/facet_size.hpp"

namespace tessark::sizing {

namespace {

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// The key is the exact bit pattern: positions match only when their coordinates are bit-identical,
// without tolerance, and 0.0 and -0.0 are different keys.
std::array<std::uint64_t, 3> vertex_position_bits(const Vec3& p) {
  return {std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1]), std::bit_cast<std::uint64_t>(p[2])};
}

}  // namespace

double LayerSpot::size() const {
  if (!(thickness > 0.0)) return kUnbounded;
  // Solves h^2 / 8R = LAYER_SAG * thickness for h: thickness 1 and radius 10 give sqrt(8 * 10 *
  // 0.05 * 1) = 2, whose sag 4 / 80 is 0.05.
  return std::sqrt(8.0 * radius * LAYER_SAG * thickness);
}

std::vector<LayerSpot> layer_spots(const Plc& plc, std::span<const brep::SideThickness> sides) {
  const std::size_t n = plc.triangles.size();
  std::vector<LayerSpot> out(n);
  // Inputs of the wrong length give n spots without a layer, so the result can still be indexed by
  // triangle.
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
    // The negated comparison also skips NaN, which std::fmin returns when both sides are NaN.
    if (!(d >= floor) || !std::isfinite(d)) continue;
    const double radius = triangle_bend(plc, t);
    // A plane's infinite radius passes this test, so a flat side of a thin region gets a spot too:
    // its size() is infinite, but layer_tolerances still counts its thickness. On a tie the front
    // region is recorded.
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
  // The thinnest spot sets the bound for its whole face: thicknesses 0.2 and 0.1 give 0.01 and
  // 0.005, and 0.005 stays.
  for (std::size_t f = 0; f < brep.faces.size(); ++f)
    for (const std::uint32_t t : brep.faces[f].facets)
      if (t < spots.size() && spots[t].thickness > 0.0) out[f] = std::fmin(out[f], LAYER_SAG * spots[t].thickness);
  return out;
}

double edge_bend(const BrepEdge& edge) {
  if (const auto* circle = std::get_if<BrepCurve::Circle>(&edge.curve.value))
    return circle->radius > 0.0 ? circle->radius : kUnbounded;
  if (const auto* ellipse = std::get_if<BrepCurve::Ellipse>(&edge.curve.value)) {
    const double a = std::fmax(ellipse->radius_a, ellipse->radius_b), b = std::fmin(ellipse->radius_a, ellipse->radius_b);
    // The tightest bend is at the ends of the long axis: radii 4 and 2 give 2 * 2 / 4 = 1.
    return a > 0.0 && b > 0.0 ? b * b / a : kUnbounded;
  }
  // Three consecutive distinct points of the chain, each time.
  double bend = kUnbounded;
  // Ring of the last three distinct points: slot seen % 3 is the next to be overwritten, so once
  // seen reaches 3 the oldest point sits at (seen - 3) % 3.
  std::array<Vec3, 3> last{};
  std::size_t seen = 0;
  for (const Vec3& p : edge.points) {
    // A repeated point would give a zero-length side and hide the turn between its neighbours.
    if (seen > 0 && p == last[(seen - 1) % 3]) continue;
    last[seen % 3] = p;
    if (++seen < 3) continue;
    const Vec3 &a = last[(seen - 3) % 3], &b = last[(seen - 2) % 3], &c = last[(seen - 1) % 3];
    const Vec3 ab = vec3::sub(b, a), bc = vec3::sub(c, b), ca = vec3::sub(a, c);
    // A turn sharper than 45 degrees is a corner of the chain, not a bend to follow.
    if (!(vec3::dot(ab, bc) >= 0.7071067811865476 * vec3::norm(ab) * vec3::norm(bc))) continue;
    const double twice_area = vec3::norm(vec3::cross(ab, vec3::scale(ca, -1.0)));
    if (!(twice_area > 0.0)) continue;
    // Circumradius as the product of the sides over four times the area: (-3, 4), (0, 5), (3, 4)
    // give 60 / (2 * 6) = 5.
    bend = std::fmin(bend, vec3::norm(ab) * vec3::norm(bc) * vec3::norm(ca) / (2.0 * twice_area));
  }
  return bend;
}

std::vector<double> layer_edge_caps(const Plc& plc, const BrepModel& brep, std::span<const LayerSpot> spots,
                                    std::span<const brep::SideThickness> sides,
                                    std::span<const std::vector<std::uint32_t>> edge_faces) {
  std::vector<double> out(brep.edges.size(), kUnbounded);
  const std::vector<double> tolerances = layer_tolerances(brep, spots);
  const build::Box box = build::point_box(plc.vertices);
  const double floor = plc.vertices.empty() ? 0.0 : LAYER_FLOOR * vec3::norm(vec3::sub(box.max, box.min));
  // The thinnest region at each complex vertex, over the triangles at it.
  std::vector<double> vertex_thickness;
  // Without matching sides and regions this list and the map below stay empty, and edges are
  // capped by the face tolerances alone.
  if (sides.size() == plc.triangles.size() && plc.triangle_regions.size() == plc.triangles.size()) {
    vertex_thickness.assign(plc.vertices.size(), kUnbounded);
    for (std::size_t t = 0; t < plc.triangles.size(); ++t) {
      const RegionPair r = plc.triangle_regions[t];
      const double d =
          std::fmin(r.front != 0 ? sides[t].front : kUnbounded, r.back != 0 ? sides[t].back : kUnbounded);
      // Spreading the thickness to the corners lets an edge see a thin region through any triangle
      // that touches its chain.
      for (const std::uint32_t v : plc.triangles[t])
        if (v < vertex_thickness.size()) vertex_thickness[v] = std::fmin(vertex_thickness[v], d);
    }
  }
  // The complex's vertices by position, to find an edge's chain among them.
  absl::flat_hash_map<std::array<std::uint64_t, 3>, std::uint32_t> vertex_at;
  if (!vertex_thickness.empty())
    for (std::uint32_t v = 0; v < plc.vertices.size(); ++v) vertex_at.emplace(vertex_position_bits(plc.vertices[v]), v);
  for (std::size_t e = 0; e < out.size() && e < edge_faces.size(); ++e) {
    const double bend = edge_bend(brep.edges[e]);
    if (!std::isfinite(bend)) continue;
    // A chord of length h on a bend of radius R sags h^2 / 8R.
    double tolerance = kUnbounded;
    for (const std::uint32_t f : edge_faces[e])
      if (f < tolerances.size()) tolerance = std::fmin(tolerance, tolerances[f]);
    // The bend of an ellipse, an extrusion's profile or a NURBS curve is its sharpest:
    // capped by it along their whole length, their flat stretches were sampled far finer
    // than the faces they bound, which then failed to mesh.
    const BrepCurveKind kind = brep.edges[e].curve.kind();
    const bool uneven_bend = kind == BrepCurveKind::Ellipse || kind == BrepCurveKind::ExtrusionSection ||
                             kind == BrepCurveKind::Nurbs;
    if (!uneven_bend && std::isfinite(tolerance)) out[e] = std::sqrt(8.0 * bend * LAYER_EDGE_SAG_SHARE * tolerance);
    double thickness = kUnbounded;
    for (const Vec3& p : brep.edges[e].points)
      if (const auto it = vertex_at.find(vertex_position_bits(p)); it != vertex_at.end())
        thickness = std::fmin(thickness, vertex_thickness[it->second]);
    // The bend is finite here, so an infinite thickness, as when no chain point was found among
    // the vertices, fails the second test.
    if (thickness >= floor && thickness < bend)
      out[e] = std::fmin(out[e], std::sqrt(8.0 * bend * LAYER_SAG * thickness));
  }
  return out;
}

}  // namespace tessark::sizing
