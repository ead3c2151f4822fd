#pragma once
// T-junction repair of a welded complex: a vertex lying inside an edge of a neighbouring
// triangle leaves a crack the mesher cannot close; the repair merges such vertices or
// splits the triangles of the edge into fans through them, in rounds, until none is
// left.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"

namespace tessark::scene {

// A repair still finding junctions after its last round: the face of the first
// triangle on the edge of the junction with the smallest vertex index (assembly names
// that face's object), and the text "T-junction repair did not converge in 64 rounds,
// still at [x, y, z]" with that vertex's position.
struct TJunctionStall {
  std::uint32_t face = 0;
  std::string message;
};

// The most rounds the repair runs.
inline constexpr int kTJunctionRounds = 64;

// Replaces the triangles and their three parallel lists; the vertices are only read.
// eps is the weld tolerance of assembly: a vertex of a triangle lies inside an edge when
// it is within eps of the edge's line and its projection more than eps inside both ends. Each round
// either merges the junction vertices closer than eps along one edge (the larger index
// into the smaller; triangles that collapse go) or, when there are none, splits the
// triangles of each junction edge (ascending, an edge waiting when one of its triangles
// was split this round) into fans through its inner vertices, dropping slivers whose
// third corner lies inside the edge. A repair that still finds junctions in its last
// round fails after that round's changes.
quellon::Result<void, TJunctionStall> repair_t_junctions(std::span<const Vec3> vertices, double eps,
                                                         std::vector<PlcTriangle>& triangles,
                                                         std::vector<std::uint32_t>& triangle_sheets,
                                                         std::vector<std::uint32_t>& triangle_faces,
                                                         std::vector<RegionPair>& triangle_regions);

}  // namespace tessark::scene
