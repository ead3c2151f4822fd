#pragma once
// The values of port, boundary and layer records, checked when they are placed: a
// width of NaN or -1, an infinite power or a zero direction would reach the solvers
// and come back as silent NaN or zero results. Each message names the argument as the
// Python call spells it.
#include "common/result.hpp"
#include "geom/physics_record.hpp"

namespace quellon::geometry {

// The largest length (m), power (W) or relative permittivity a record takes: their
// squares and products with each other stay far inside double precision.
inline constexpr double kLargestValue = 1e100;
// The smallest nonzero length a record takes.
inline constexpr double kSmallestLength = 1e-100;

// ValueError for the first bad value of the record, in the order of the Python
// call's arguments; nothing for kinds without values (PEC, far field, periodic, ABC,
// PMC).
Status check_values(const PhysicsKind& kind);

}  // namespace quellon::geometry
