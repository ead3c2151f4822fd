#pragma once
// T-junction repair of a welded complex: a vertex lying inside an edge of a neighbouring
// triangle leaves a crack the mesher cannot close; the repair merges such vertices or
// splits the triangles of the edge into fans through them, in rounds, until none is
// left.
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/geom/scene/plc.hpp"

namespace tessark::scene {

// Replaces the triangles and their three parallel lists; the vertices are only read.
// eps is the weld tolerance of assembly.
void repair_t_junctions(std::span<const Vec3> vertices, double eps, std::vector<PlcTriangle>& triangles,
                        std::vector<std::uint32_t>& triangle_sheets, std::vector<std::uint32_t>& triangle_faces,
                        std::vector<RegionPair>& triangle_regions);

}  // namespace tessark::scene
