#include "geom/layout_scene.hpp"

#include <algorithm>

namespace quellon {

void LayoutScene::add_material(const std::vector<ObjectId>& ids, const NativeMaterialSpec& spec) {
  const std::uint64_t index = quellon::geometry::push_index(table.material_names, spec.air ? "air" : "dielectric");
  for (ObjectId id : ids) {
    geometry.set_material_maxh(id, spec.maxh);
    table.material_of.insert_or_assign(Target{Target::Object{id}}, index);
  }
  materials.push_back({index, spec});
}

Result<ObjectId> LayoutScene::add_polygon(const Polygon2& polygon, bool extrude,
                                          const std::optional<NativeMaterialSpec>& material,
                                          bool set_size, double z, double thickness, double maxh) {
  if (polygon.empty()) return fail(Error::value("an empty polygon"));
  // The kernel cannot facet a ring of fewer than three points; refuse it here rather
  // than stop the later model build.
  if (std::any_of(polygon.begin(), polygon.end(), [](const Ring2& r) { return r.size() < 3; })) {
    return fail(Error::value("a polygon ring needs at least 3 points"));
  }
  const Ring3 outer = lift_points_at_z(polygon[0], z);
  std::vector<Ring3> holes;
  holes.reserve(polygon.size() - 1);
  for (std::size_t r = 1; r < polygon.size(); ++r) holes.push_back(lift_points_at_z(polygon[r], z));
  std::optional<tessark::Sheet> sheet = tessark::Sheet::from_points(outer, holes);
  if (!sheet) return fail(Error::value("a polygon off its plane"));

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
    QUELLON_TRY(id, add_polygon(polygon, true, std::nullopt, true, z, thickness, maxh));
    ids.push_back(id);
  }
  if (material) add_material(ids, *material);
  return ids;
}

}  // namespace quellon
