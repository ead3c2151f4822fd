/*
 * Checks flat polygons and adds them to a geometry as sheets or prisms, with their mesh sizes and
 * materials. A polygon passes its own shape checks, then the duplicate and count checks, then a
 * size check against what was admitted before it, and only then becomes an object. The running
 * box, smallest feature, polygon count and set of placed polygons belong to the scene, so whether
 * a polygon is accepted depends on the earlier calls.
 */
#include "geom/layout_scene.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/text_format.hpp"

namespace quellon {
namespace {

namespace magnitude = tessark::magnitude;

std::string ring_name(std::size_t r) { return r == 0 ? std::string("the outer ring") : fmt::format("hole {}", r); }

// The diagonal of the box of the ring's points.
double ring_extent(const Ring2& ring, Point2& lo, Point2& hi) {
  // The corners are widened, not reset: a caller starts them at inf and -inf for one ring's own
  // box, or passes the same pair for several rings to gather their common box.
  for (const Point2& p : ring)
    for (int k = 0; k < 2; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  return std::hypot(hi[0] - lo[0], hi[1] - lo[1]);
}

// Whether every point of the ring lies on one line, exactly.
bool on_one_line(const Ring2& ring) {
  // The ring must not be empty; polygon_error calls this only after its three-point check.
  const Point2& a = ring[0];
  // The line needs two distinct points. With a repeated first point as the second one, orient2d
  // would be zero for any third point and a proper ring would look flat.
  const auto other = std::find_if(ring.begin(), ring.end(), [&](const Point2& p) { return p != a; });
  if (other == ring.end()) return true;
  return std::all_of(ring.begin(), ring.end(),
                     [&](const Point2& p) { return tessark::adaptive::orient2d(a.data(), other->data(), p.data()) == 0.0; });
}

// What tells two placed polygons apart, bit for bit.
std::vector<std::uint64_t> polygon_bits(const Polygon2& polygon, bool extrude, double z, double thickness) {
  // A flat sheet stores 0 here whatever thickness was passed, so sheets that differ only in that
  // unused argument count as the same.
  std::vector<std::uint64_t> bits{std::bit_cast<std::uint64_t>(z), extrude ? std::bit_cast<std::uint64_t>(thickness) : 0};
  for (const Ring2& ring : polygon) {
    // The size marks where a ring ends; without it one ring of six points and two rings of three
    // with the same coordinates would give equal bits.
    bits.push_back(ring.size());
    for (const Point2& p : ring)
      for (double x : p) bits.push_back(std::bit_cast<std::uint64_t>(x));
  }
  return bits;
}

}  // namespace

std::optional<std::string> polygon_error(const Polygon2& polygon) {
  if (polygon.empty()) return std::string("an empty polygon");
  constexpr double inf = LayoutScene::kNone;
  Point2 all_lo{inf, inf}, all_hi{-inf, -inf};
  std::vector<double> extents;
  for (std::size_t r = 0; r < polygon.size(); ++r) {
    const Ring2& ring = polygon[r];
    // The kernel cannot facet a ring of fewer than three points.
    if (ring.size() < 3) return fmt::format("{} has {} points, fewer than 3", ring_name(r), ring.size());
    for (const Point2& p : ring)
      for (double x : p)
        if (auto e = magnitude::coordinate_error(x)) return fmt::format("{}: a point {}", ring_name(r), *e);
    if (on_one_line(ring))
      return fmt::format("{} encloses no area (its {} points lie on one line)", ring_name(r), ring.size());
    Point2 lo{inf, inf}, hi{-inf, -inf};
    extents.push_back(ring_extent(ring, lo, hi));
    // Called only to widen the box of the whole polygon; the returned diagonal is not needed.
    ring_extent(ring, all_lo, all_hi);
  }
  const double extent = std::hypot(all_hi[0] - all_lo[0], all_hi[1] - all_lo[1]);
  // A second pass, because the whole extent is known only after the last ring. An outer ring of 3
  // by 4 with a hole of 0.3 by 0.4 compares 0.5 against 5 for the hole.
  for (std::size_t r = 0; r < polygon.size(); ++r)
    if (auto e = magnitude::relative_error(extents[r], extent))
      return fmt::format("{}'s extent {}", ring_name(r), *e);
  return std::nullopt;
}

Status LayoutScene::admit(const std::string& what, const Vec3& lo, const Vec3& hi, double feature) {
  // These checks come before the totals change, so a refused coordinate or size leaves the box and
  // smallest feature as they were.
  for (const Vec3& p : {lo, hi})
    for (double x : p)
      if (auto e = magnitude::coordinate_error(x)) return fail(Error::value(fmt::format("{}: a coordinate {}", what, *e)));
  if (auto e = magnitude::length_error(feature)) return fail(Error::value(fmt::format("{}: its size {}", what, *e)));
  for (int k = 0; k < 3; ++k) placed_lo[k] = std::min(placed_lo[k], lo[k]), placed_hi[k] = std::max(placed_hi[k], hi[k]);
  smallest = std::min(smallest, feature);
  const double extent = std::hypot(std::hypot(placed_hi[0] - placed_lo[0], placed_hi[1] - placed_lo[1]),
                                   placed_hi[2] - placed_lo[2]);
  // Both values cover all that was admitted so far: a feature of 0.5 accepted earlier is measured
  // again, against 13, once the box grows to 3 by 4 by 12. The message names the new object even
  // when the smallest feature belongs to an older one.
  if (auto e = magnitude::relative_error(smallest, extent))
    return fail(Error::value(fmt::format("{}: the layout's smallest feature {}", what, *e)));
  return {};
}

void LayoutScene::add_material(const std::vector<ObjectId>& ids, const NativeMaterialSpec& spec) {
  const std::uint64_t index = quellon::geometry::push_index(table.material_names, spec.air ? "air" : "dielectric");
  for (ObjectId id : ids) {
    geometry.set_material_maxh(id, spec.maxh);
    // A later material replaces an earlier one for the same object, where a plain insert would
    // keep the first.
    table.material_of.insert_or_assign(Target{Target::Object{id}}, index);
  }
  materials.push_back({index, spec});
}

Result<ObjectId> LayoutScene::add_polygon(const Polygon2& polygon, bool extrude,
                                          const std::optional<NativeMaterialSpec>& material,
                                          bool set_size, double z, double thickness, double maxh) {
  if (polygon.empty()) return fail(Error::value("an empty polygon"));
  // The label is built before polygon_error has run, so the outer ring may still be empty here.
  const Point2& first = polygon[0].empty() ? Point2{0.0, 0.0} : polygon[0][0];
  const std::string what = fmt::format("the polygon from ({}, {}) at z = {}", text::plain(first[0]),
                                       text::plain(first[1]), text::plain(z));
  if (auto e = polygon_error(polygon)) return fail(Error::value(fmt::format("{}: {}", what, *e)));
  // The insert both tests and records, so the polygon stays recorded even when a later step
  // refuses it.
  if (!placed.insert(polygon_bits(polygon, extrude, z, thickness)).second)
    return fail(Error::value(what + ": the same polygon is placed twice"));
  if (++polygons > kMaxLayoutPolygons)
    return fail(Error::value(fmt::format(
        "{}: the layout places more than {} polygons; a model of so many takes minutes to build and cannot be "
        "meshed in reasonable time (crop the layout or place fewer shapes)",
        what, kMaxLayoutPolygons)));
  constexpr double inf = kNone;
  Point2 lo{inf, inf}, hi{-inf, -inf};
  const double extent = ring_extent(polygon[0], lo, hi);
  // Thickness may be negative: z = 2 with -0.5 gives a top of 1.5, which is why the box below
  // orders the two heights and the feature takes the absolute value.
  const double top = extrude ? z + thickness : z;
  // A prism of no thickness is left to the callers, which name the layer.
  QUELLON_TRY_STATUS(admit(what, {lo[0], lo[1], std::min(z, top)}, {hi[0], hi[1], std::max(z, top)},
                           extrude && thickness != 0.0 ? std::min(extent, std::fabs(thickness)) : extent));
  const Ring3 outer = lift_points_at_z(polygon[0], z);
  std::vector<Ring3> holes;
  holes.reserve(polygon.size() - 1);
  for (std::size_t r = 1; r < polygon.size(); ++r) holes.push_back(lift_points_at_z(polygon[r], z));
  std::optional<tessark::Sheet> sheet = tessark::Sheet::from_points(outer, holes);
  if (!sheet) return fail(Error::value("a polygon off its plane"));

  // The sheet is pushed first because extrude works on an object's id; the prism is then known by
  // that same id. A failed extrude returns before size and material are set.
  const ObjectId id = geometry.push_sheet({std::move(*sheet)}, std::nullopt);
  if (extrude) QUELLON_TRY_STATUS(geometry.extrude(id, {0.0, 0.0, thickness}));
  if (set_size) geometry.set_object_maxh(id, maxh);
  if (material) add_material({id}, *material);
  return id;
}

Result<std::vector<ObjectId>> LayoutScene::add_prisms(const std::vector<Polygon2>& polygons,
                                                      const std::optional<NativeMaterialSpec>& material,
                                                      double z, double thickness, double maxh) {
  std::vector<ObjectId> ids;
  ids.reserve(polygons.size());
  for (const Polygon2& polygon : polygons) {
    // No material is passed here, so the batch shares the single entry added after the loop
    // instead of getting one per prism. The first failure returns at once, without removing the
    // prisms already added or giving them the material.
    QUELLON_TRY(id, add_polygon(polygon, true, std::nullopt, true, z, thickness, maxh));
    ids.push_back(id);
  }
  if (material) add_material(ids, *material);
  return ids;
}

}  // namespace quellon
