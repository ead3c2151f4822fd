/*
 * Resolves a face to its surface through two checked lookups, and scales the recovery tolerance to
 * the model's size.
 */
#include "geometry-kernel/brep/model.hpp"

#include <algorithm>

#include "geometry-kernel/brep/build.hpp"

namespace tessark {

const Surface& BrepModel::face_surface(std::size_t face) const {
  return build::at(surfaces, build::at(faces, face, "face").surface, "surface");
}

namespace brep {

double tol(std::span<const Vec3> points) {
  const build::Box box = build::point_box(points);
  double extent = 1.0;
  for (int k = 0; k < 3; ++k) extent = std::fmax(extent, box.max[k] - box.min[k]);
  // A box 50 wide gives 5e-8, one 0.2 wide stays at 1e-9.
  return extent * 1e-9;
}

}  // namespace brep

}  // namespace tessark
