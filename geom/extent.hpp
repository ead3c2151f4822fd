#pragma once
// Where a face key or an object lies in the built model.
#include <array>

#include "geometry-kernel/tessark.hpp"

namespace quellon {

struct Extent {
  tessark::Vec3 bbox_min{};
  tessark::Vec3 bbox_max{};
  tessark::Vec3 centroid{};  // area-weighted; for an object the centre of its box
  double area = 0.0;         // for an object 0
};

// (xmin, ymin, zmin, xmax, ymax, zmax)
using Box6 = std::array<double, 6>;

// Whether `extent` lies flat on a face of `box` within `t`: along some axis it is
// thinner than t and its minimum lies within t of the box's minimum or maximum there.
// All comparisons are strict, so NaN never passes.
bool lies_flat_on_box(const Extent& extent, const Box6& box, double t);

}  // namespace quellon
