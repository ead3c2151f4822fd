#pragma once
// The least a mesh of a model at a sizing can hold, from the largest sizes its regions
// and faces allow, and the refusal of a mesh whose memory would not fit what the
// process may still take (MemAvailable, a cgroup limit, ulimit -v): made before the
// size field, the surfaces and the volume are built, so that a size far too fine for
// the model fails at once instead of filling memory. Thin regions and thin parts count
// at the sizes the thin rule gives them; a refusal they cause names them and the size
// at which the mesh would fit.
#include <span>
#include <string>
#include <vector>

#include "common/memory_budget.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/sizing.hpp"

namespace tessark::mesher {

// Per region of volume V whose sizes are at most h: at least 4 V / h^3 tetrahedra (a
// uniform mesh of size h has about 6); per face triangle of area A whose sizes are at
// most h (the larger of its two sides'): at least 2 A / h^2 surface triangles.
inline constexpr double TETS_PER_CUBE = 4.0;
inline constexpr double TRIANGLES_PER_SQUARE = 2.0;
// Thin regions and parts count as they are meshed: their least counts by the rules
// above lie 2 to 3 times below, so far that a film that cannot fit would pass and run
// for minutes. A layer one element across is prisms of two face triangles, each split
// into three tetrahedra; the layer beside a thin face of area A, where the size grows
// from h0 to h1 at the grading g, holds GRADED_TETS / (2 g) A (1 / h0^2 - 1 / h1^2)
// tetrahedra (measured: 10.8 and 11.4 beside films of 1e-4 and 3e-4 between blocks,
// where a uniform mesh holds 6.3 per cube of its size).
inline constexpr double THIN_TETS_PER_TRIANGLE = 1.5;
inline constexpr double GRADED_TETS = 10.0;
// What an element takes at the pipeline's peak, surface stage and solver mesh included
// (about 450 bytes per tetrahedron measured on boxes of 10^5 to 10^6).
inline constexpr double BYTES_PER_TET = 400.0;
inline constexpr double BYTES_PER_TRIANGLE = 200.0;

struct LeastCounts {
  double tetrahedra = 0.0;
  double triangles = 0.0;
};

// What the thin rule did to a sizing: its thin regions (sizing::thin_regions of the
// sizing before the rule capped them) and the thin parts it sizes.
struct ThinSizing {
  std::span<const sizing::ThinRegion> regions;
  std::span<const sizing::ThinPart> parts;
};

// The largest size the sizing allows in region `region` (0: outside every region):
// its own size when the sizing has one, the global size (maxh, else an eighth of the
// model's extent) and the refinement cap, whichever is least.
double largest_size(const MeshSizing& sizing, double hmax, std::uint32_t region);

// The least counts of `sizing` (as apply_cells_across completes it), thin regions and
// parts at their typical counts: the faces of a thin region and the triangles of thin
// parts at their thin sizes, a thin region or part one element across, and the regions
// beside a thin region with the layer in which its size grows back to theirs.
LeastCounts least_counts(const Plc& plc, const MeshSizing& sizing, const ThinSizing& thin = {});

// The thin parts that the mesh of `sizing` (completed) keeps: all of them when its least
// counts with them fit in memory, none when only those without them fit. When neither
// fits, throws memory::OutOfMemory with the text of memory::check ("mesh (at least {}
// tetrahedra and {} surface triangles): estimated peak ... exceeds the ... this process
// can reach (...); ..."), which ends, when meshing the thin regions coarser would fit,
// by naming them (`labels`: entry r names region r) and the size at which they fit,
// else with "use a larger maxh, fewer cells_across or a smaller target_elements, or
// raise the limit".
std::vector<sizing::ThinPart> fit_in_memory(const Plc& plc, const MeshSizing& sizing,
                                            std::span<const sizing::ThinRegion> regions,
                                            std::vector<sizing::ThinPart> parts,
                                            std::span<const std::string> labels = {});
std::vector<sizing::ThinPart> fit_in_memory(const Plc& plc, const MeshSizing& sizing,
                                            std::span<const sizing::ThinRegion> regions,
                                            std::vector<sizing::ThinPart> parts, std::span<const std::string> labels,
                                            const quellon::memory::Headroom& headroom);

// fit_in_memory without thin regions or parts.
void refuse_beyond_memory(const Plc& plc, const MeshSizing& sizing);

}  // namespace tessark::mesher
