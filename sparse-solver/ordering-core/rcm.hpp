#pragma once
// Reverse Cuthill-McKee: a bandwidth-reducing ordering. Every connected component is
// numbered breadth-first from a pseudo-peripheral root, neighbours of lower degree
// first, and the whole numbering is reversed. Deterministic and single-threaded.
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/ordering-core/lib.hpp"

namespace kestrix::rcm {

// Level structure rooted at one vertex: its depth and the vertices of its deepest
// level in the order they were reached.
struct LevelStructure {
  std::int32_t eccentricity = 0;
  std::vector<std::int32_t> last_level;
};

// perm[k] = the vertex placed at position k. Fails with NotSymmetric for a graph
// with a one-sided edge.
quellon::Result<std::vector<std::int32_t>, OrderingError> reverse_cuthill_mckee(
    const GraphView& graph);

// Breadth-first search from `root` over its component. `level` must be -1 on every
// vertex of the component and is -1 again on return; `reached` is scratch.
LevelStructure level_structure(std::int32_t root, const GraphView& graph,
                               std::vector<std::int32_t>& level,
                               std::vector<std::int32_t>& reached);

// Root of the numbering of start's component: the start vertex, improved by trying
// the lowest-degree vertex of the deepest level while that deepens the structure
// (at most 16 improvements).
std::int32_t pseudo_peripheral_root(std::int32_t start, const GraphView& graph,
                                    const std::vector<std::int32_t>& degree,
                                    std::vector<std::int32_t>& level,
                                    std::vector<std::int32_t>& reached);

}  // namespace kestrix::rcm
