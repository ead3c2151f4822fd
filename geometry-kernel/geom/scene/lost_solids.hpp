#pragma once
// Solids that assembly leaves without a trace although nothing drawn covers them: a
// solid thinner than the merge of nearly equal coordinates, its faces merged into one,
// would otherwise drop out of the mesh without a word.
#include <cstddef>
#include <optional>

#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::scene {

struct LostSolid {
  std::size_t index = 0;   // in Scene::objects
  double thickness = 0.0;  // twice its volume over its boundary area, as drawn
  Vec3 at{};               // a point of its boundary that no later solid covers
};

// The first solid of `scene`, in order, that is thinner than `resolution` as drawn,
// whose region keeps less than half that thickness in `plc` (the complex assembled from
// the scene; none where the region encloses no volume there), and that is not covered
// by the solids after it (which own what they overlap): a point of its largest facets
// lies outside all of them.
std::optional<LostSolid> lost_thin_solid(const Scene& scene, const Plc& plc, double resolution);

}  // namespace tessark::scene
