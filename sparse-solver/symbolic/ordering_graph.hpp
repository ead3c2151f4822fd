#pragma once
// One ordering candidate: an ordering kind and seed (or a permutation given by the
// caller) turned into the permutation of the matrix columns, its elimination tree,
// the column counts of L and nnz(L). Computed orderings run on the ordering graph,
// built at most once per analysis and shared by every candidate; on a compressed
// graph the tree and counts are computed per supervariable and expanded to columns.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/index.hpp"
#include "sparse-solver/numeric/settings.hpp"
#include "sparse-solver/ordering-core/lib.hpp"
#include "sparse-solver/ordering/elimination_tree.hpp"
#include "sparse-solver/solver_error.hpp"
#include "sparse-solver/sparse/symmetric_pattern.hpp"
#include "sparse-solver/symbolic/lower_rows.hpp"
#include "sparse-solver/symbolic/supervariables.hpp"

namespace kestrix {
namespace column_counts {
struct EtreeAndCounts;
}

// What every candidate of one analysis reads: the pattern, the ordering settings and
// the ordering graph, built by the first reader (others wait) and kept, with the text
// of its failure when it could not be built.
class OrderingContext {
 public:
  OrderingContext(const SymmetricPattern& pattern, const OrderingSettings& settings, std::stop_token stop = {})
      : pattern_(pattern), settings_(settings), stop_(std::move(stop)) {}

  const SymmetricPattern& pattern() const { return pattern_; }
  const OrderingSettings& settings() const { return settings_; }
  // The caller's stop request: no candidate starts after it, and nested dissection
  // stops at its next step.
  const std::stop_token& stop() const { return stop_; }
  // The graph, built on first use.
  const quellon::Result<OrderingGraph, std::string>& graph();

 private:
  const SymmetricPattern& pattern_;
  const OrderingSettings& settings_;
  std::stop_token stop_;
  std::once_flag once_;
  std::optional<quellon::Result<OrderingGraph, std::string>> graph_;
};

// The result of one ordering: new column k is matrix column perm[k].
struct CandidateSymbolic {
  std::vector<Index> perm;
  EliminationTree etree;          // of P A P^T in the new numbering
  std::vector<Index> col_counts;  // of L, diagonal included
  Index nnz_l = 0;
  OrderingChoice ordering = OrderingChoice::Auto;
  // Rows below the diagonal in this numbering, when the counts kept them.
  std::shared_ptr<const CandidateLowerRows> lower{};
};

namespace ordering_graph {

// Runs the ordering `kind` on a validated graph with the settings' parameters
// (nested dissection takes the seed, the graph's vertex weights and the stop request).
// Auto is resolved by the race and never reaches here: it is an internal error.
quellon::Result<std::vector<std::int32_t>, OrderingError> compute_ordering(OrderingChoice kind,
                                                                           const GraphView& graph,
                                                                           const OrderingSettings& settings,
                                                                           std::uint64_t seed,
                                                                           const OrderingGraph& ordering_graph,
                                                                           std::stop_token stop = {});

// InvalidInput unless `given` is a permutation of 0 .. n - 1.
quellon::Result<void, SolverError> check_given(Index n, std::span<const Index> given);

// One candidate: the given permutation when there is one, else the ordering `kind`
// with `seed`. Failures are InvalidInput with the message the user sees, or
// Interrupted when the context's stop request came before or during the ordering.
quellon::Result<CandidateSymbolic, SolverError> run_candidate(OrderingContext& context,
                                                              std::optional<std::span<const Index>> given,
                                                              OrderingChoice kind, std::uint64_t seed);

// The tree and counts of a supervariable ordering expanded to the matrix columns:
// each supervariable's members form a chain with counts falling by one.
CandidateSymbolic expand_supervariables(const OrderingGraph& graph, std::vector<Index> ord);

// The candidate of a column ordering's tree and counts (which it takes over), with
// nnz(L) summed.
CandidateSymbolic candidate_of(column_counts::EtreeAndCounts&& tc, OrderingChoice kind);

}  // namespace ordering_graph
}  // namespace kestrix
