#include "geometry-kernel/geom/scene/t_junctions.hpp"

namespace tessark::scene {

// Not built yet: the welded triangles are passed on as they are.
void repair_t_junctions(std::span<const Vec3>, double, std::vector<PlcTriangle>&, std::vector<std::uint32_t>&,
                        std::vector<std::uint32_t>&, std::vector<RegionPair>&) {}

}  // namespace tessark::scene
