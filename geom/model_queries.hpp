#pragma once
// What the built kernel model answers about a geometry: the face keys bounding an
// object, where keys and objects lie, the edges of a solid, the kernel solids of
// voids, and the selections by the scene's box. Every query that needs the model
// builds it first when the cache is empty and returns the stored build error when
// the build failed. An object id past the object list is an internal error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "geom/extent.hpp"
#include "geom/face_key.hpp"
#include "geom/geometry.hpp"
#include "geom/kernel_build.hpp"
#include "geom/key.hpp"
#include "geom/loaded_mesh.hpp"

namespace quellon::geometry {

// The keys bounding object `id`: a sheet's one whole-sheet key; for a solid one key
// per face record on its kernel solid, with the first object holding the far solid as
// other (none for the outside or the solid itself), sorted and each key once; nothing
// for a removed solid or one that built into nothing.
Result<std::vector<FaceKey>> faces_of(const Geometry& g, ObjectId id);

// The faces `key` selects together: their total area (from -0.0), area-weighted
// centroid and bounding box; no face gives the origin and the empty box.
Result<Extent> extent_of(const Geometry& g, const FaceKey& key);

// The box around every face of object `id`, its centre as centroid and area 0; an
// object without faces gives all zeros.
Result<Extent> face_extents_of(const Geometry& g, ObjectId id);

// The box around every face record; (+inf, +inf, +inf, -inf, -inf, -inf) for a
// geometry without live objects, a RuntimeError when its objects leave no face.
Result<Box6> model_bbox(const Geometry& g);

// The positions of the extents that lie flat on a face of `box` within `t`, ascending.
std::vector<std::size_t> select_on_box(std::span<const Extent> extents, const Box6& box, double t);

// The positions whose centroid along `axis` (0, 1, 2) lies within `t` of the least (or,
// with `max`, the greatest) of them, NaN passed over, ascending.
std::vector<std::size_t> select_extreme(std::span<const Extent> extents, int axis, bool max, double t);

// The tolerance of the selections on a scene box: 1e-9 of its largest side.
double selection_tolerance(const Box6& scene);

// The kernel solid ids of the live void objects that built into a solid, in id order.
Result<std::vector<std::uint32_t>> void_kernel_ids(const Geometry& g);

// The first object, in id order, that built into kernel solid `solid`; none also when
// the build failed.
std::optional<ObjectId> has_kernel_solid(const Geometry& g, std::uint32_t solid);

// An edge where two faces of one solid object meet: their roles, smaller first, and
// the edge's midpoint.
struct ObjectEdge {
  std::uint32_t role_a = 0;
  std::uint32_t role_b = 0;
  Vec3 midpoint{};
};

// The edges of the built model on which exactly two solid faces of object `id` meet,
// sorted by role pair, each pair once (its first edge in model order).
Result<std::vector<ObjectEdge>> edges_of(const Geometry& g, ObjectId id);
// The same over a topology's edges and the face records (in face order) of its faces.
std::vector<ObjectEdge> object_edges(std::span<const tessark::TopoEdge> edges, std::span<const FaceRecord> faces,
                                     ObjectId id);

// The walls of the named solids turned into voids, and the wall thickness 2V/S.
struct Hollow {
  std::vector<FaceKey> walls;
  double thickness = 0.0;
};

// Makes the live solids named `name` voids and gives their walls and thickness: V is
// their closed-form volume (a primitive with no closed form, or one that an
// intersection cuts, is refused), S the area of their walls. None when no live solid
// has the name. A refused call changes nothing: the volumes and walls are checked
// before the flags are set (the kernel model does not depend on them).
Result<std::optional<Hollow>> hollow(Geometry& g, std::string_view name);

// Where each key lies, in key order: a face key's faces, an object's box, an edge's
// midpoint (ValueError "object {} has no edge {}" when its roles, in the key's order,
// name none), a group's box in the loaded mesh (KeyError without a loaded mesh or the
// group). The first failure ends the call.
Result<std::vector<Extent>> extents_of_keys(const Geometry& g, const LoadedMesh* loaded, std::span<const Key> keys);

// The model's face numbers, in face order, that any of `keys` selects.
Result<std::vector<std::uint32_t>> face_ids(const Geometry& g, std::span<const FaceKey> keys);

}  // namespace quellon::geometry
