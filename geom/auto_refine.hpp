#pragma once
// Own sizes for objects thinner than a base size.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "geom/geometry.hpp"

namespace quellon::geometry {

// Gives every live object without an own or material size whose smallest positive
// face-box side t is below `base_maxh` the own size t / resolution (at least
// `min_maxh`), in id order; (label, size) per object sized: its name, else
// "vol@(x,y,z)mm" or "sheet@(x,y,z)mm" with the box centre in millimetres. Each size
// drops the cache, so the next object is measured on a rebuilt model. A build error
// stops it; sizes set before stay.
Result<std::vector<std::pair<std::string, double>>> auto_refine(Geometry& geometry, double base_maxh,
                                                                double resolution,
                                                                std::optional<double> min_maxh);

}  // namespace quellon::geometry
