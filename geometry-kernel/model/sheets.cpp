// The faceting of sheet shapes and KernelModel::add_sheet.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <utility>
#include <variant>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/model/kernel_model.hpp"

namespace tessark {
namespace {

using quellon::Error;
using quellon::fail;
using SheetResult = quellon::Result<FacetedSolid>;

// The corners run c, c+u, c+u+v, c+v, and both triangles keep that sense, so their normals point
// along u × v like the carrier's. With u = (2,0,0) and v = (0,1,0) the triangles turn
// counterclockwise about +z.
SheetResult facet(const Sheet::Plate& p) {
  const Vec3 c = p.corner, cu = vec3::add(c, p.u), cuv = vec3::add(cu, p.v), cv = vec3::add(c, p.v);
  FacetedSolid sheet;
  const Tri triangles[2] = {Tri{{c, cu, cuv}}, Tri{{c, cuv, cv}}};
  sheet.push_face(PlanarFacet::make({c, cu, cuv, cv}), triangles, 0);
  // The normal is passed unnormalised: its length is the area of the plate.
  sheet.push_carrier(Carrier{Carrier::Plane{c, vec3::cross(p.u, p.v)}});
  // Its corners: where nothing else meets its outline, the mesh would cut them off.
  for (const Vec3& corner : {c, cu, cuv, cv})
    if (std::find(sheet.points.begin(), sheet.points.end(), corner) == sheet.points.end())
      sheet.points.push_back(corner);
  return sheet;
}

// A fan of triangles from the centre to n rim points, with the exact circle kept beside them as
// the edge curve.
SheetResult facet(const Sheet::Disc& d) {
  const double length = vec3::norm(d.axis);
  // The negated comparison also refuses a NaN length, which `length <= 0.0` would let through.
  if (!(length > 0.0)) return fail(Error::value("axis must be nonzero"));
  QUELLON_ASSERT(d.segments >= 3, "assertion failed: segments >= 3");
  const Vec3 a = vec3::scale(d.axis, 1.0 / length);
  // The helper vector must not be nearly parallel to the axis, or the cross product below would
  // lose its direction. Switching to y once |a[0]| reaches 0.9 keeps the length of that product
  // above about 0.43.
  const Vec3 e = std::abs(a[0]) >= 0.9 ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
  const Vec3 x = vec3::direction(vec3::cross(a, e));
  // a and x are perpendicular unit vectors, so y needs no normalising. The rim then turns
  // counterclockwise about a, and the fan faces along the axis.
  const Vec3 y = vec3::cross(a, x);
  const std::uint64_t n = d.segments;
  std::vector<Vec3> rim;
  rim.reserve(n + 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double t = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    rim.push_back(vec3::add(d.centre, vec3::scale(vec3::add(vec3::scale(x, std::cos(t)), vec3::scale(y, std::sin(t))),
                                                  d.radius)));
  }
  FacetedSolid sheet;
  for (std::uint64_t i = 0; i < n; ++i) {
    sheet.triangles.push_back(Tri{{d.centre, rim[i], rim[(i + 1) % n]}});
    sheet.triangle_faces.push_back(0);
  }
  sheet.push_carrier(Carrier{Carrier::Plane{d.centre, a}});
  // The curve's polyline is closed by repeating its first point, n + 1 points for n segments. This
  // must follow the fan, which indexes the rim modulo n, and come before the rim is moved away.
  rim.push_back(rim.front());
  sheet.edge_curves.push_back({EdgeCurve::Circle{d.centre, a, x, d.radius}, std::move(rim)});
  return sheet;
}

// The outline lies in the xy directions at `position`. Loops that cross must not reach this call;
// add_sheet refuses them first.
SheetResult facet(const Sheet::Polygon& p) {
  return FacetedSolid::planar_sheet(p.outer, p.holes, p.position, {1, 0, 0}, {0, 1, 0});
}

// Samples the patch on a regular parameter grid of n × m cells, two triangles each, and keeps the
// exact surface as the carrier.
SheetResult facet(const Sheet::Nurbs& s) {
  QUELLON_ASSERT(s.segments[0] >= 1 && s.segments[1] >= 1, "assertion failed: segments[0] >= 1 && segments[1] >= 1");
  // The domain entries are indices into the knot vectors, not parameters: the first two for u, the
  // last two for v. They are checked before the knots are read through them.
  QUELLON_ASSERT(s.domain[0] < s.knots_u.size() && s.domain[1] < s.knots_u.size() &&
                     s.domain[2] < s.knots_v.size() && s.domain[3] < s.knots_v.size(),
                 "NURBS sheet domain indices lie inside the knot vectors");
  QUELLON_TRY(surface, NurbsSurface::create({s.degrees[0], s.degrees[1]}, {s.knots_u, s.knots_v},
                                            {s.counts[0], s.counts[1]}, s.control_points, s.weights));
  const double u0 = s.knots_u[s.domain[0]], u1 = s.knots_u[s.domain[1]];
  const double v0 = s.knots_v[s.domain[2]], v1 = s.knots_v[s.domain[3]];
  const std::uint64_t n = s.segments[0], m = s.segments[1];
  std::vector<Vec3> grid;  // point (i, j) is entry i * (m + 1) + j
  grid.reserve((n + 1) * (m + 1));
  // Both loops include their upper end, so the patch's borders are sampled: n = 2 and m = 3 give 3
  // · 4 = 12 points, and point (1, 2) is entry 1 · 4 + 2 = 6.
  for (std::uint64_t i = 0; i <= n; ++i)
    for (std::uint64_t j = 0; j <= m; ++j)
      grid.push_back(surface.point_at(u0 + (u1 - u0) * static_cast<double>(i) / static_cast<double>(n),
                                      v0 + (v1 - v0) * static_cast<double>(j) / static_cast<double>(m)));
  FacetedSolid sheet;
  auto at = [&](std::uint64_t i, std::uint64_t j) { return grid[i * (m + 1) + j]; };
  // Only an area of exactly zero is dropped; a very thin triangle stays. The face list grows with
  // the triangle list, so the two stay parallel.
  auto keep = [&](const Vec3& a, const Vec3& b, const Vec3& c) {
    if (vec3::norm(vec3::cross(vec3::sub(b, a), vec3::sub(c, a))) == 0.0) return;  // a pole's zero-area cell half
    sheet.triangles.push_back(Tri{{a, b, c}});
    sheet.triangle_faces.push_back(0);
  };
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < m; ++j) {
      // Both halves share the diagonal from (i, j) to (i + 1, j + 1) and turn the same way in (u,
      // v), so the sheet has one consistent side.
      keep(at(i, j), at(i + 1, j), at(i + 1, j + 1));
      keep(at(i, j), at(i + 1, j + 1), at(i, j + 1));
    }
  // On a closed or collapsed patch several corners can coincide; the exact comparison adds such a
  // point once.
  for (const Vec3& corner : {at(0, 0), at(n, 0), at(n, m), at(0, m)})
    if (std::find(sheet.points.begin(), sheet.points.end(), corner) == sheet.points.end())
      sheet.points.push_back(corner);
  sheet.push_carrier(Carrier{Carrier::Nurbs{std::make_shared<const NurbsSurface>(std::move(surface))}});
  return sheet;
}

}  // namespace

// Everything that can be refused is settled before the first change to the model, so a returned
// error leaves it as it was. The result pairs the index of the new sheet with its number.
quellon::Result<std::pair<std::uint32_t, std::uint32_t>> KernelModel::add_sheet(const Sheet& sheet,
                                                                                std::uint32_t number,
                                                                                std::optional<double> size) {
  // The triangulation stops on crossing loops; refuse them while the model is untouched.
  if (const auto* p = std::get_if<Sheet::Polygon>(&sheet.value); p && polygon::loops_cross(p->outer, p->holes))
    return fail(Error::value(fmt::format("sheet {}: the polygon's edges cross each other", number)));
  auto faceted = std::visit([](const auto& shape) { return facet(shape); }, sheet.value);
  if (!faceted) return fail(std::move(faceted).error());
  // Sheets may share a number, and the smallest size given for it holds: 0.5, then 0.2, then 0.3
  // leaves 0.2. Without a size the entry is not touched.
  if (size) {
    auto [it, fresh] = sheet_sizes.try_emplace(number, *size);
    if (!fresh) it->second = std::min(it->second, *size);
  }
  reset_brep();
  // The new index is narrowed to 32 bits in the return value, so the count is checked before the
  // sheet is added.
  QUELLON_ASSERT(sheets.size() < std::numeric_limits<std::uint32_t>::max(), "sheet indices fit in 32 bits");
  sheets.push_back({std::move(faceted).value(), number});
  sheet_sources.push_back({sheet, {}});
  return std::pair{static_cast<std::uint32_t>(sheets.size() - 1), number};
}

}  // namespace tessark
