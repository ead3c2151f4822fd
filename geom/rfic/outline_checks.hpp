#pragma once
// Checks of a drawn polygon with holes that the kernel's own checks leave out: faults
// that pass the extrusion yet leave the conductor's solid open or ambiguous, so that
// the mesher fails on them much later ("region N is not closed") or the kernel spends
// its memory on a thousand coincident copies. Found exactly, before anything is built.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "geom/sheet_outline.hpp"

namespace quellon::rfic {

// One fault of a polygon. Rings are numbered as given: 0 the outline, k the (k-1)-th hole.
struct OutlineFault {
  enum class Kind : std::uint8_t {
    SharedEdge,   // rings `ring` and `other` (the same ring twice, possibly) both run along from .. to
    HoleOutside,  // hole `ring` has the vertex `from` outside the outline
    TouchesEdge,  // hole `ring` has the vertex `from` inside an edge of ring `other`
    HoleInHole,   // hole `ring` has the vertex `from` inside hole `other`
  };
  Kind kind = Kind::SharedEdge;
  std::size_t ring = 0;
  std::size_t other = 0;
  Point2 from{};
  Point2 to{};  // SharedEdge only
};

// The first fault of the polygon `rings` (the outline, then the holes; each of at least
// three finite points, consecutive points distinct, no two edges crossing at a point
// inside both). The checks run in the order of the kinds above: an edge run along twice
// (an outline traced twice, a hole given twice), then each hole against the outline in
// hole order, then the holes against each other. Vertices of two rings may coincide.
// The checks of holes spend a bounded amount of work; past it they find nothing more.
std::optional<OutlineFault> outline_fault(std::span<const Ring2> rings);

// The same, adding to `work` the work of the hole checks: one for each edge a vertex is
// tested against and for each pair of holes looked at.
std::optional<OutlineFault> outline_fault(std::span<const Ring2> rings, std::uint64_t& work);

}  // namespace quellon::rfic
