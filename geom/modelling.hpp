#pragma once
// The modelling steps behind the Python methods that are more than one edit of the
// geometry model: the sheet that a polygon's points describe, the direction of an
// extrusion or a turn, and the edits that also move placed materials (a copy takes
// its source's material, an intersection empties its tools).
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "geom/geometry.hpp"
#include "geom/physics_store.hpp"

namespace quellon::geometry {

inline constexpr const char* kPolygonTooFew = "polygon needs at least 3 vertices";
inline constexpr const char* kPolygonHoleTooFew = "a polygon hole needs at least 3 vertices";
inline constexpr const char* kPolygonOffPlane =
    "polygon: a general polygon off the xy plane is not available yet (tobrak/tessark-dev#140); "
    "parallelograms work in any plane";
inline constexpr const char* kZeroAxis = "axis must be a nonzero vector";

// The sheet of a polygon given by 3-D points: a Polygon when the outer points are
// flat in z, else a Plate when they are the four corners of a parallelogram without
// holes. Fewer than 3 outer points, or a hole of fewer than 3, is a ValueError; any
// other polygon is NotImplemented.
Result<tessark::Sheet> polygon_sheet(const tessark::Ring3& outer, const std::vector<tessark::Ring3>& holes);

// The unit vector along `v`; none when `v` is zero or not finite. The vector is
// scaled before it is measured, so tiny and huge ones keep their direction.
std::optional<Vec3> unit_vector(const Vec3& v);

// A copy of object `id` (Geometry::copy) that also takes the material placed on the
// whole source object; that placement counts as a change of the placed materials.
ObjectId copy_object(Geometry& geometry, PhysicsStore& store, ObjectId id);

// Records that `target` becomes what it shares with every tool, then takes each
// tool's material away (each counted as a change, also where there was none).
// Refused before any change when the target or a tool is no solid.
Status intersect(Geometry& geometry, PhysicsStore& store, ObjectId target, const std::vector<ObjectId>& tools);

// Removes the objects `ids` (Geometry::remove each). The solids of one STEP file go
// together (each build reads the file whole): removing some of a file's live solids and
// not the others is refused before any change, naming the file and all its objects.
Status remove_objects(Geometry& geometry, const std::vector<ObjectId>& ids);

}  // namespace quellon::geometry
