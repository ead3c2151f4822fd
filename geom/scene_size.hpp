#pragma once
// How large the built scene is: its bounding box, and own sizes for objects thinner
// than a base size.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "geom/extent.hpp"
#include "geom/geometry.hpp"
#include "geom/geometry_cache.hpp"

namespace quellon {

// The box over every face record of the built model (built first when needed); with
// no records (+inf, +inf, +inf, -inf, -inf, -inf). The build's error as is.
Result<Box6> scene_bbox(const Geometry& geometry);

// The box over the faces of object `id`: those its kernel solid bounds, or for a sheet
// the records that stand for the whole sheet; none: (+inf, +inf, +inf, -inf, -inf, -inf).
Box6 object_box(const GeometryBuild& built, const Geometry& geometry, ObjectId id);

// Gives every live object without an own or material size whose smallest positive box
// side t is below `base_maxh` the own size t / resolution (at least `min_maxh`), in id
// order; (label, size) per object sized: its name, else "vol@(x,y,z)mm" or
// "sheet@(x,y,z)mm" with the box centre in millimetres. A build error stops it; sizes
// set before stay.
Result<std::vector<std::pair<std::string, double>>> auto_refine(Geometry& geometry, double base_maxh,
                                                                double resolution,
                                                                std::optional<double> min_maxh);

}  // namespace quellon
