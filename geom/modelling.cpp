/*
 * Turns points and vectors into checked kernel input, and carries out edits that span the object
 * list and the material store. The functions keep no state of their own: geometry and store are
 * passed in and changed in place. In the intersection and the removal, the checks on the objects
 * stand ahead of the first edit, and that order must stay.
 */
#include "geom/modelling.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "common/text_format.hpp"
#include "geom/key.hpp"
#include "geom/placement.hpp"

namespace quellon::geometry {

using tessark::Ring3;
using tessark::Sheet;

Result<Sheet> polygon_sheet(const Ring3& outer, const std::vector<Ring3>& holes) {
  if (outer.size() < 3) return fail(Error::value(kPolygonTooFew));
  // A hole of fewer points has no inside; the planar builder could not take it.
  for (const Ring3& h : holes) {
    if (h.size() < 3) return fail(Error::value(kPolygonHoleTooFew));
  }
  std::optional<Sheet> sheet = Sheet::from_points(outer, holes);
  if (!sheet) return fail(Error::not_implemented(kPolygonOffPlane));
  return std::move(*sheet);
}

std::optional<Vec3> unit_vector(const Vec3& v) {
  // Dividing by the largest component first keeps the squares in the norm from overflowing or
  // vanishing: {3e200, 4e200, 0} becomes {0.75, 1, 0} with norm 1.25, giving {0.6, 0.8, 0}.
  const double m = std::max({std::abs(v[0]), std::abs(v[1]), std::abs(v[2])});
  if (!(m > 0.0) || !std::isfinite(m)) return std::nullopt;
  const Vec3 w{v[0] / m, v[1] / m, v[2] / m};
  const double n = tessark::vec3::norm(w);
  return Vec3{w[0] / n, w[1] / n, w[2] / n};
}

ObjectId copy_object(Geometry& geometry, PhysicsStore& store, ObjectId id) {
  const ObjectId copy = geometry.copy(id);
  auto it = store.material_of.find(Target{Target::Object{id}});
  // A source without a material leaves the store and its version untouched.
  if (it != store.material_of.end()) {
    store.material_of.insert_or_assign(Target{Target::Object{copy}}, it->second);
    ++store.physics_version;
  }
  return copy;
}

Status intersect(Geometry& geometry, PhysicsStore& store, ObjectId target, const std::vector<ObjectId>& tools) {
  QUELLON_TRY_STATUS(geometry.check_solids({target}));
  QUELLON_TRY_STATUS(geometry.check_solids(tools));
  geometry.add_intersection(target, tools);
  for (ObjectId tool : tools) {
    const Key key{Key::Object{tool}};
    QUELLON_TRY_STATUS(place_material(geometry, store, nullptr, {&key, 1}, std::nullopt, std::nullopt));
  }
  return {};
}

Status remove_objects(Geometry& geometry, const std::vector<ObjectId>& ids) {
  const auto& objects = geometry.objects();
  for (const ObjectId id : ids) {
    const auto* step = std::get_if<ObjectShape::StepSolid>(&objects[id].shape.value);
    if (!step || !objects[id].live) continue;
    // `kin` takes the file's live solids, `left` those of them not in `ids`. With live solids 2, 3
    // and 5, removing {2, 5} leaves {3} and is refused; {2, 3, 5} leaves none and passes.
    std::vector<ObjectId> kin, left;
    for (ObjectId k = 0; k < objects.size(); ++k) {
      const auto* other = std::get_if<ObjectShape::StepSolid>(&objects[k].shape.value);
      if (!other || other->path != step->path || !objects[k].live) continue;
      kin.push_back(k);
      if (std::find(ids.begin(), ids.end(), k) == ids.end()) left.push_back(k);
    }
    if (!left.empty())
      return fail(Error::value(fmt::format(
          "remove: object {} is one of the {} solids of STEP file {} (objects {}), which go together: the file is "
          "read whole at every build. Remove all of them at once, remove([{}]), or none",
          id, kin.size(), text::quoted(step->path), fmt::join(kin, ", "), fmt::join(kin, ", "))));
  }
  // Kept apart from the loop above, since a refusal over a later id would otherwise come after
  // earlier objects were gone.
  for (const ObjectId id : ids) geometry.remove(id);
  return {};
}

}  // namespace quellon::geometry
