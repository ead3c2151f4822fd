#pragma once
// The volume the chords of curved faces move between regions: each boundary triangle
// of a volume mesh stands a little off the surface it was meshed on, and the region
// behind it misses (or gains) the lens between them. Measured per triangle by the
// edge-midpoint rule (exact for a quadratic gap), so linear in the boundary triangles.
#include <cstdint>
#include <span>
#include <vector>

namespace tessark {

struct VolumeMesh;
struct BrepModel;
struct RegionQuality;

struct ChordVolume {
  std::uint32_t region = 0;
  // The volume its tetrahedra hold.
  double meshed = 0.0;
  // The volume its drawn faces hold beyond its mesh (negative: the mesh holds more).
  double lost = 0.0;
  // The longest edge of its curved boundary triangles, weighted by the volume each
  // moves: the chord length that makes the loss.
  double chord = 0.0;
};

// Per region of `regions` (the quality report's, with their volumes), in its order: the
// volume the chords of its curved faces (every surface but a plane, a faceted file
// surface by its own triangles) leave out of it. A boundary triangle's surface is its
// B-rep face's.
std::vector<ChordVolume> chord_volumes(const VolumeMesh& mesh, const BrepModel& brep,
                                       std::span<const RegionQuality> regions);

}  // namespace tessark
