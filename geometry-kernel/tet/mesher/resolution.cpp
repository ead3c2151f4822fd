/*
 * Decides whether a model has a feature too small to mesh, before any meshing is tried. The limit
 * is a fixed share of the diagonal of the box around the vertices, so it scales with the model.
 * Region thicknesses are tested first, and face radii are looked at only if no region is too thin.
 * Either refusal quotes a nearby point, so that the user can find the feature.
 */
#include "geometry-kernel/tet/mesher/resolution.hpp"

#include <cmath>
#include <limits>
#include <variant>

#include "common/overloaded.hpp"
#include "geometry-kernel/brep/build.hpp"
#include "geometry-kernel/tet/mesher/errors.hpp"

namespace tessark::mesher {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The radius of a carrier that bends the same everywhere; +inf for the others (a cone
// narrows to its apex, which is no feature).
double constant_radius(const Carrier& carrier) {
  return std::visit(quellon::Overloaded{
                        [](const Carrier::Cylinder& c) { return c.radius; },
                        [](const Carrier::Sphere& c) { return c.radius; },
                        [](const Carrier::Tube& c) { return c.radius; },
                        [](const Carrier::Torus& c) { return c.minor_radius; },
                        [](const auto&) { return INF; },
                    },
                    carrier.value);
}

// Indexes the vertices unchecked; the range test at the start of below_resolution covers the
// triangles it is called with.
Vec3 triangle_centroid(const Plc& plc, std::size_t t) {
  Vec3 c{0.0, 0.0, 0.0};
  for (const std::uint32_t v : plc.triangles[t]) c = vec3::add(c, vec3::scale(plc.vertices[v], 1.0 / 3.0));
  return c;
}

}  // namespace

std::optional<quellon::Error> below_resolution(const Plc& plc, std::span<const std::string> labels) {
  if (plc.vertices.empty()) return std::nullopt;
  const build::Box box = build::point_box(plc.vertices);
  const double extent = vec3::norm(vec3::sub(box.max, box.min));
  const double resolution = kResolutionShare * extent;
  const std::size_t n = std::min({plc.triangles.size(), plc.triangle_regions.size(), plc.triangle_faces.size()});
  // A corner out of range ends the check with no refusal, since the centroids below could not be
  // computed.
  for (std::size_t t = 0; t < n; ++t)
    for (const std::uint32_t v : plc.triangles[t])
      if (v >= plc.vertices.size()) return std::nullopt;
  // A point of each region to name it by.
  const auto point_of = [&](std::uint32_t region) -> Vec3 {
    for (std::size_t t = 0; t < n; ++t)
      if (plc.triangle_regions[t].front == region || plc.triangle_regions[t].back == region)
        return triangle_centroid(plc, t);
    return box.min;
  };
  // The comparison is strict. With an extent of 100 and a share of 1e-6 the limit is 1e-4, so a
  // thickness of 5e-5 is refused and one of exactly 1e-4 passes.
  for (const auto& [region, thickness] : plc.region_thickness())
    if (thickness < resolution) return too_thin_error(labels, region, point_of(region), thickness, extent);
  std::optional<std::size_t> finest;
  double radius = INF;
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint32_t face = plc.triangle_faces[t];
    if (face >= plc.carriers.size()) continue;
    const double r = constant_radius(plc.carriers[face]);
    // Radii of 3e-5 and then 2e-5 under a limit of 1e-4 leave the second as finest; an equal
    // radius later on does not replace the first.
    if (r < radius && r < resolution) radius = r, finest = t;
  }
  if (!finest) return std::nullopt;
  const RegionPair regions = plc.triangle_regions[*finest];
  return quellon::Error::runtime(
      "cannot mesh: " + region_text(labels, regions.back != 0 ? regions.back : regions.front) +
      " has a face " + near_text(triangle_centroid(plc, *finest)) + " that bends with a radius of " + length_text(radius) +
      ", below the kernel's resolution of " + length_text(resolution) + ", 1e-6 of the model's extent (" +
      length_text(extent) + ", the diagonal of its box): the mesh cannot follow it. Draw it larger, or mesh that part "
      "on its own.");
}

}  // namespace tessark::mesher
