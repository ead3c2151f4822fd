#pragma once
// Approximate minimum degree and approximate minimum fill orderings on the quotient
// graph: elements, supervariables found by hashing, mass elimination, aggressive
// absorption and dense-row removal. Deterministic and single-threaded.
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/ordering-core/lib.hpp"
#include "sparse-solver/ordering-core/quotient_graph/workspace.hpp"

namespace kestrix::quotient_graph {

using Permutation = std::vector<std::int32_t>;

// perm[k] = the vertex placed at position k; a vertex of smallest approximate
// external degree is eliminated at every step. Errors are those of
// Workspace::create (WorkspaceOverflow, NotSymmetric).
quellon::Result<Permutation, OrderingError> amd(const GraphView& graph, double dense_alpha,
                                                bool aggressive);

// The same elimination choosing a vertex of smallest approximate fill score, with
// aggressive absorption always on.
quellon::Result<Permutation, OrderingError> amf(const GraphView& graph, double dense_alpha);

enum class Pivoting { MinDegree, MinFill };

// Bucket counts the two orderings build their workspace with.
std::size_t bucket_count(Pivoting rule, std::size_t n);

// Runs the elimination on a fresh workspace (built with bucket_count(rule, n)
// buckets) and returns the permutation; the workspace is spent afterwards.
Permutation eliminate(Workspace& ws, Pivoting rule, bool aggressive);

}  // namespace kestrix::quotient_graph
