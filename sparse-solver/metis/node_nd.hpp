#pragma once
// Multilevel nested dissection: every connected graph is split by a small vertex
// separator (found on a coarsened copy and refined while uncoarsening) into two parts
// ordered first, recursively and in parallel, with the separator numbered last.
// Small or badly separable subgraphs are ordered by minimum degree. The permutation
// depends only on the pattern, the weights, the options and the seed, never on the
// number of threads.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/metis/graph.hpp"
#include "sparse-solver/ordering-core/lib.hpp"

namespace kestrix::node_nd {

using Permutation = std::vector<std::int32_t>;

// perm[k] = the input vertex placed at position k; Interrupted when the options' stop
// request is seen at a dissection step.
quellon::Result<Permutation, OrderingError> order(
    const GraphView& graph, std::optional<std::span<const std::int32_t>> vertex_weights,
    const NdOptions& options);

// Orders `graph` (whose vertex v is input vertex vmap[v]) into positions
// first .. first + nvtxs - 1 of `positions`, writing only its own vertices' entries.
quellon::Result<void, OrderingError> dissect(NdGraph graph, std::vector<std::int32_t> vmap,
                                             std::int32_t first, std::uint64_t seed,
                                             const NdOptions& options, std::span<std::int32_t> positions);

// The same by minimum degree alone.
quellon::Result<void, OrderingError> order_leaf(const NdGraph& graph, std::span<const std::int32_t> vmap,
                                                std::int32_t first, std::span<std::int32_t> positions);

// Component label per vertex (numbered in the order of their smallest vertex) and
// the number of components.
std::pair<std::vector<std::int32_t>, std::int32_t> components(const NdGraph& graph);

// The induced subgraph of the vertices labelled `label`, with their increasing list.
std::pair<NdGraph, std::vector<std::int32_t>> component_subgraph(const NdGraph& graph,
                                                                 std::span<const std::int32_t> labels,
                                                                 std::int32_t label);

// Every component's induced subgraph and vertex list, in label order, in linear time.
std::vector<std::pair<NdGraph, std::vector<std::int32_t>>> split_components(
    const NdGraph& graph, std::span<const std::int32_t> labels, std::int32_t count);

// The induced subgraph of an increasing vertex list.
NdGraph subgraph_of(const NdGraph& graph, std::span<const std::int32_t> list);

// Listed vertices in list order, each with its edges (in stored order) to vertices
// that have a local index (local[v] >= 0), renumbered.
NdGraph induced_subgraph(const NdGraph& graph, std::span<const std::int32_t> list,
                         std::span<const std::int32_t> local);

// out[i] = vmap[list[i]].
std::vector<std::int32_t> compose_map(std::span<const std::int32_t> list, std::span<const std::int32_t> vmap);

}  // namespace kestrix::node_nd
