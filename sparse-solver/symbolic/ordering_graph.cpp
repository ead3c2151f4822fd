/*
 * Turns an ordering kind, or a permutation supplied by the caller, into a column order with its
 * tree and counts. run_candidate drives the steps: a supplied permutation is checked and counted
 * directly on the pattern, while a computed one takes the shared graph from OrderingContext, goes
 * through compute_ordering and is verified. It is then counted on the pattern or, when the graph
 * is compressed, through expand_supervariables. Ordering failures come back as Result values.
 */
#include "sparse-solver/symbolic/ordering_graph.hpp"

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <numeric>

#include "common/internal_error.hpp"
#include "sparse-solver/log.hpp"
#include "sparse-solver/metis/node_nd.hpp"
#include "sparse-solver/ordering-core/quotient_graph/algo.hpp"
#include "sparse-solver/ordering-core/rcm.hpp"
#include "sparse-solver/symbolic/column_counts.hpp"

namespace kestrix {

// A failed Result is stored like a good one and handed to every later caller; only an exception
// leaves the flag unset, so that the next caller builds again. The reference stays valid as long
// as the context.
const quellon::Result<OrderingGraph, std::string>& OrderingContext::graph() {
  // Isolated: see OnceCell.
  std::call_once(once_, [&] {
    tbb::this_task_arena::isolate(
        [&] { graph_.emplace(supervariables::build_ordering_graph(pattern_, settings_.supervariable_ratio)); });
  });
  return *graph_;
}

namespace ordering_graph {
namespace {

SolverError invalid_ordering(std::string message) { return SolverError::invalid_input(std::move(message)); }

// The Index{0} start makes the sum run in Index; a plain 0 would accumulate in int.
Index sum(std::span<const Index> counts) { return std::accumulate(counts.begin(), counts.end(), Index{0}); }

}  // namespace

quellon::Result<std::vector<std::int32_t>, OrderingError> compute_ordering(OrderingChoice kind,
                                                                           const GraphView& graph,
                                                                           const OrderingSettings& settings,
                                                                           std::uint64_t seed,
                                                                           const OrderingGraph& ordering_graph,
                                                                           std::stop_token stop) {
  switch (kind) {
    case OrderingChoice::Auto:
      quellon::internal_error("ordering dispatch: Auto is resolved by the race, not dispatched");
    case OrderingChoice::Amd:
      return quotient_graph::amd(graph, settings.amd_dense, settings.amd_aggressive);
    case OrderingChoice::Amf:
      return quotient_graph::amf(graph, settings.amf_dense);
    case OrderingChoice::MetisND: {
      if (graph.xadj().size() != graph.n() + 1) return quellon::fail(OrderingError{OrderingError::Kind::InvalidStructure});
      std::optional<std::span<const std::int32_t>> weights;
      if (ordering_graph.vertex_weights) weights = std::span<const std::int32_t>(*ordering_graph.vertex_weights);
      // Only this ordering is handed the stop token; the others run to their end once started.
      return node_nd::order(graph, weights, NdOptions{seed, settings.nd_options, std::move(stop)});
    }
    case OrderingChoice::Rcm:
      return rcm::reverse_cuthill_mckee(graph);
  }
  quellon::internal_error("ordering dispatch: unknown ordering choice");
}

// Counts on the compressed graph, then spreads each position k over the columns offset[k] ..
// offset[k + 1] - 1. ord must be a permutation of the graph's vertices, which run_candidate has
// checked, so each slot of iord is written once.
CandidateSymbolic expand_supervariables(const OrderingGraph& graph, std::vector<Index> ord) {
  const SupervariableMap& map = *graph.compression;
  const Index nv = graph.vertices();
  std::vector<Index> iord(nv);
  for (Index k = 0; k < nv; ++k) iord[ord[k]] = k;
  std::vector<Index> weights(nv);
  for (Index v = 0; v < nv; ++v) weights[v] = map.weight(v);
  const column_counts::WeightedCounts wc = column_counts::supervariable_counts(graph.xadj, graph.adjncy, ord, iord, weights);

  const Index n = map.supervariable_members.size();
  std::vector<Index> offset(nv + 1, 0);
  for (Index k = 0; k < nv; ++k) offset[k + 1] = offset[k] + weights[ord[k]];
  CandidateSymbolic out;
  out.perm.reserve(n);
  out.col_counts.resize(n);
  out.etree.n = n;
  // Columns that get no parent below, the last ones of root supervariables, keep NONE.
  out.etree.parent.assign(n, NONE);
  for (Index k = 0; k < nv; ++k) {
    const Index v = ord[k];
    // Members are appended in position order, so perm lines up with the offsets used for the
    // counts and parents.
    out.perm.insert(out.perm.end(), map.supervariable_members.begin() + static_cast<std::ptrdiff_t>(map.supervariable_ptr[v]),
                    map.supervariable_members.begin() + static_cast<std::ptrdiff_t>(map.supervariable_ptr[v + 1]));
    const Index s = offset[k], e = offset[k + 1];
    for (Index i = 0; s + i < e; ++i) {
      // Take weights 2 and 3, with position 1 the parent of position 0 and counts 5 and 3. The
      // offsets are 0, 2, 5; columns 0 and 1 get counts 5 and 4, columns 2 to 4 get 3, 2, 1, and
      // nnz(L) is 15. Column 0 has parent 1.
      out.col_counts[s + i] = wc.counts[k] - i;
      if (s + i + 1 < e) out.etree.parent[s + i] = s + i + 1;
    }
    // Only the last column of the chain leaves the supervariable, and it points at the first
    // column of the parent's chain: in the example above, column 1 gets parent offset[1] = 2.
    if (s < e && wc.etree.has_parent(k)) out.etree.parent[e - 1] = offset[wc.etree.parent[k]];
  }
  out.nnz_l = sum(out.col_counts);
  return out;
}

CandidateSymbolic candidate_of(column_counts::EtreeAndCounts&& tc, OrderingChoice kind) {
  CandidateSymbolic out{std::move(tc.perm), std::move(tc.etree), std::move(tc.col_counts), 0, kind,
                        std::move(tc.lower)};
  // Summed from out, since the vectors of tc have been moved away.
  out.nnz_l = sum(out.col_counts);
  return out;
}

quellon::Result<void, SolverError> check_given(Index n, std::span<const Index> given) {
  std::vector<char> seen(n, 0);
  bool ok = given.size() == n;
  for (std::size_t k = 0; ok && k < given.size(); ++k) {
    const Index c = given[k];
    // The range test comes first because it guards the index into seen. The right length with no
    // repeats means every column appears: for n = 3, the ordering 0, 2, 2 fails at k = 2.
    ok = c < n && !seen[c];
    if (ok) seen[c] = 1;
  }
  if (!ok) return quellon::fail(invalid_ordering(fmt::format("given ordering is not a permutation of 0..{}", n)));
  return {};
}

quellon::Result<CandidateSymbolic, SolverError> run_candidate(OrderingContext& context,
                                                              std::optional<std::span<const Index>> given,
                                                              OrderingChoice kind, std::uint64_t seed) {
  const SymmetricPattern& pattern = context.pattern();
  const Index n = pattern.n;
  // Tested before context.graph(), so a stopped analysis does not start building the graph.
  if (context.stop().stop_requested()) return quellon::fail(SolverError::interrupted());
  if (given) {
    QUELLON_TRY_STATUS(check_given(n, *given));
    // This path never asks for the ordering graph; the permutation is copied because the result
    // owns its perm.
    return candidate_of(column_counts::etree_and_counts(pattern, std::vector<Index>(given->begin(), given->end())),
                        kind);
  }

  const auto& built = context.graph();
  if (!built.ok()) return quellon::fail(invalid_ordering(built.error()));
  const OrderingGraph& graph = built.value();
  const Index nv = graph.vertices();
  const auto view = GraphView::create(nv, graph.xadj, graph.adjncy);
  if (!view) return quellon::fail(invalid_ordering("malformed CSC pattern"));

  log::DebugTimer order_timer(fmt::format("analysis: ordering {} seed {}", to_text(kind), seed));
  auto ordering = compute_ordering(kind, *view, context.settings(), seed, graph, context.stop());
  order_timer.finish();
  // Interruption is singled out before the general failure, otherwise a stop would be reported as
  // invalid input.
  if (!ordering.ok() && ordering.error().kind == OrderingError::Kind::Interrupted)
    return quellon::fail(SolverError::interrupted());
  if (!ordering.ok()) return quellon::fail(invalid_ordering(fmt::format("ordering failed: {}", ordering.error().text())));

  const std::vector<std::int32_t>& ord32 = ordering.value();
  std::vector<Index> ord(ord32.size());
  {
    std::vector<char> seen(nv, 0);
    bool ok = ord32.size() == nv;
    for (std::size_t k = 0; ok && k < ord32.size(); ++k) {
      const std::int32_t v = ord32[k];
      // The counting steps use these values as indices, so each is checked for range and repeats
      // before it is widened to Index.
      ok = v >= 0 && static_cast<Index>(v) < nv && !seen[static_cast<Index>(v)];
      if (ok) {
        seen[static_cast<Index>(v)] = 1;
        ord[k] = static_cast<Index>(v);
      }
    }
    if (!ok) return quellon::fail(invalid_ordering("ordering is not a permutation"));
  }

  log::DebugTimer tail_timer(fmt::format("analysis: prefix tail {} (etree, column counts)", to_text(kind)));
  CandidateSymbolic out;
  // Without compression a vertex is a matrix column, so ord already is the column permutation. The
  // compressed path leaves the result's lower rows null.
  if (!graph.compression) {
    out = candidate_of(column_counts::etree_and_counts(pattern, std::move(ord)), kind);
  } else {
    out = expand_supervariables(graph, std::move(ord));
  }
  // expand_supervariables leaves the kind at its default Auto, so it is set here for both paths.
  out.ordering = kind;
  tail_timer.finish();
  return out;
}

}  // namespace ordering_graph
}  // namespace kestrix
