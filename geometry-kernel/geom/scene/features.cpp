#include "geometry-kernel/geom/scene/features.hpp"

namespace tessark::scene {

// Not built yet: the complex gets no feature edges, corners or edge curves.
void attach_features(Plc&, double, const Scene&) {}

}  // namespace tessark::scene
