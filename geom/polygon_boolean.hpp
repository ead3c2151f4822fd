#pragma once
// Two-dimensional polygon booleans on an integer grid (the integer boolean library
// behind a float adapter of our own).
#include <vector>

#include "common/result.hpp"
#include "geom/sheet_outline.hpp"

namespace quellon {

enum class PolygonOverlay {
  Intersection,  // the subject shapes within the union of the clip shapes
  Difference,    // the subject shapes less the union of the clip shapes
  Union,         // the subject and clip shapes together
};

enum class RingOrientation {
  Normalised,  // outer rings counter-clockwise, holes clockwise, as drawn or not
  AsGiven,     // every ring counts with its own orientation
};

// The overlay of two sets of shapes with the non-zero fill rule. Normalised: within
// each input shape the outer ring is taken counter-clockwise and the holes clockwise,
// so a hole is a hole whichever way its points run; AsGiven: the winding numbers of
// the rings as drawn add up (two opposite copies of a shape cancel). Coordinates go onto the grid 2^(29 - e)
// about the centre of the joint bounding box, e being log2 of its larger half side
// rounded half away from zero. Each result shape is an outer ring (counter-clockwise)
// followed by its holes (clockwise); an island inside a hole is a shape of its own.
// Nothing left gives an empty list.
Result<std::vector<Shape2>> polygon_boolean(const std::vector<Shape2>& subject,
                                            const std::vector<Shape2>& clip, PolygonOverlay overlay,
                                            RingOrientation orientation = RingOrientation::Normalised);

// The union of shapes of one ring each, as polygon_boolean (AsGiven) gives it up to the
// rounding of crossings onto its grid. Many rings that each wind once (counter-clockwise,
// not crossing themselves) are united in groups and then the groups pairwise: thousands
// sharing edges took one pass tens of seconds.
Result<std::vector<Shape2>> union_of_simple_rings(const std::vector<Shape2>& shapes);

}  // namespace quellon
