/*
 * Tries the axes in turn and accepts at the first where the extent is both thin and touching the
 * box.
 */
#include "geom/extent.hpp"

#include <cmath>

namespace quellon {

bool lies_flat_on_box(const Extent& extent, const Box6& box, double t) {
  for (int axis = 0; axis < 3; ++axis) {
    const double lo = extent.bbox_min[axis];
    if (std::abs(extent.bbox_max[axis] - lo) < t &&
        (std::abs(lo - box[axis]) < t || std::abs(lo - box[axis + 3]) < t)) {
      return true;
    }
  }
  return false;
}

}  // namespace quellon
