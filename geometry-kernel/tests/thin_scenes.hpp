#pragma once
// Assembled complexes with thin parts, for the tests of local thickness, thin sizing
// and mesh estimates.
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/scene_test_support.hpp"

namespace tessark::testing {

// A unit block with a fin w thick fused on its top, one region (1): the fin spans x in
// [0.5, 0.5 + w], y in [0.25, 0.75] and z in [1, 1.2]; its broad sides are two
// triangles each.
inline Plc fin_on_block(double w) {
  OwnedScene scene;
  scene.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
  scene.solid(box_solid({0.5, 0.25, 1}, {0.5 + w, 0.75, 1.2}), 1);
  return assembled(scene);
}

// A film t thick (region 2) between two blocks 0.3 thick (regions 1 below, 3 above),
// all 1 x 1 across.
inline Plc film_between_blocks(double t) {
  OwnedScene scene;
  scene.solid(box_solid({0, 0, 0}, {1, 1, 0.3}), 1);
  scene.solid(box_solid({0, 0, 0.3}, {1, 1, 0.3 + t}), 2);
  scene.solid(box_solid({0, 0, 0.3 + t}, {1, 1, 0.6 + t}), 3);
  return assembled(scene);
}

}  // namespace tessark::testing
