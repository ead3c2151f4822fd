#pragma once
// Regions of a layout layer: planar polygons with holes in metres, united and grown
// outwards (the outline of conformal passivation over metal).
#include <vector>

#include "common/result.hpp"
#include "geom/sheet_outline.hpp"

namespace quellon::rfic::region {

// One polygon with holes: the outer ring, then the holes; open rings, either
// orientation.
using RegionPolygon = Shape2;

// The union of `polygons` under the non-zero rule, every ring counted with its own
// orientation: opposite copies cancel. The result's outer rings run counter-clockwise,
// its holes clockwise; every vertex lies on the boolean's integer grid. Fails only on
// coordinates that are not finite.
Result<std::vector<RegionPolygon>> union_(const std::vector<RegionPolygon>& polygons);

// The region grown outwards by `distance`: outer rings pushed out, holes narrowed (a
// hole narrower than twice the distance closes). Every ring is first taken with outer
// boundaries counter-clockwise and holes clockwise, and every edge band and corner join
// is added counter-clockwise, so neighbouring metal never cancels a band. Corners turning
// by less than 120 degrees get a mitre, sharper ones a bevel at the distance. Rings of
// fewer than 3 points add no bands.
Result<std::vector<RegionPolygon>> grow(const std::vector<RegionPolygon>& polygons, double distance);

// Twice the signed area of a ring (positive counter-clockwise).
double twice_signed_area(const Ring2& ring);

}  // namespace quellon::rfic::region
