#pragma once
// The least a mesh of a model at a sizing can hold, from the largest sizes its regions
// and faces allow, and the refusal of a mesh whose memory would not fit what the
// process may still take (MemAvailable, a cgroup limit, ulimit -v): made before the
// size field, the surfaces and the volume are built, so that a size far too fine for
// the model fails at once instead of filling memory.
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/sizing.hpp"

namespace tessark::mesher {

// Per region of volume V whose sizes are at most h: at least 4 V / h^3 tetrahedra (a
// uniform mesh of size h has about 6); per face triangle of area A whose sizes are at
// most h (the larger of its two sides'): at least 2 A / h^2 surface triangles.
inline constexpr double TETS_PER_CUBE = 4.0;
inline constexpr double TRIANGLES_PER_SQUARE = 2.0;
// What an element takes at the pipeline's peak, surface stage and solver mesh included
// (about 450 bytes per tetrahedron measured on boxes of 10^5 to 10^6).
inline constexpr double BYTES_PER_TET = 400.0;
inline constexpr double BYTES_PER_TRIANGLE = 200.0;

struct LeastCounts {
  double tetrahedra = 0.0;
  double triangles = 0.0;
};

// The largest size the sizing allows in region `region` (0: outside every region):
// its own size when the sizing has one, the global size (maxh, else an eighth of the
// model's extent) and the refinement cap, whichever is least.
double largest_size(const MeshSizing& sizing, double hmax, std::uint32_t region);

LeastCounts least_counts(const Plc& plc, const MeshSizing& sizing);

// Throws memory::OutOfMemory with the text of memory::check ("mesh (at least {}
// tetrahedra and {} surface triangles): estimated peak ... exceeds the ... this process
// can reach (...); use a larger maxh ...") when the least counts do not fit.
void refuse_beyond_memory(const Plc& plc, const MeshSizing& sizing);

}  // namespace tessark::mesher
