#include "sparse-solver/symbolic/race.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include "common/internal_error.hpp"
#include "sparse-solver/ordering/postorder.hpp"
#include "sparse-solver/symbolic/relabeled_pattern.hpp"

namespace kestrix::race {
namespace {

using CandidateResult = quellon::Result<CandidateSymbolic, SolverError>;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

std::uint64_t saturating_square(std::uint64_t c) {
  return c > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint64_t>::max() : c * c;
}

bool is_race_candidate(OrderingChoice c) { return c != OrderingChoice::Auto && c != OrderingChoice::MetisND; }

// Sum of squared column counts, saturating.
std::uint64_t square_sum(std::span<const Index> counts) {
  std::uint64_t total = 0;
  for (const Index c : counts) total = saturating_add(total, saturating_square(c));
  return total;
}

// Race entrants do not keep their rows below the diagonal: several would be held at
// once, each up to half the pattern's size, for a faster finish of only one.
void drop_lower_rows(CandidateResult& result) {
  if (result.ok()) result.value().lower.reset();
}

}  // namespace

quellon::Result<void, SolverError> check_candidates(const OrderingSettings& settings) {
  if (settings.candidates.empty()) return quellon::fail(SolverError::invalid_input("ordering race without candidates"));
  for (const OrderingChoice c : settings.candidates)
    if (!is_race_candidate(c))
      return quellon::fail(SolverError::invalid_input(
          fmt::format("{} is not a race candidate (nested dissection joins by its own gates)", to_text(c))));
  return {};
}

std::uint64_t cost(const CandidateSymbolic& candidate, std::uint64_t parallelism) {
  const Index n = candidate.col_counts.size();
  QUELLON_ASSERT(candidate.etree.n == n && candidate.etree.parent.size() == n, "race cost: tree and counts differ in size");
  std::vector<std::uint64_t> acc(n, 0);
  std::uint64_t span = 0, total = 0;
  for (Index i = 0; i < n; ++i) {
    const std::uint64_t sq = saturating_square(candidate.col_counts[i]);
    const std::uint64_t d = saturating_add(acc[i], sq);
    span = std::max(span, d);
    total = saturating_add(total, sq);
    const Index q = candidate.etree.parent[i];
    if (q != NONE) {
      QUELLON_ASSERT(q < n, "race cost: parent out of range");
      acc[q] = std::max(acc[q], d);
    }
  }
  return std::max(span, total / std::max<std::uint64_t>(parallelism, 1));
}

CandidateResult run(OrderingContext& context, std::size_t threads) {
  const OrderingSettings& settings = context.settings();
  const SymmetricPattern& pattern = context.pattern();
  const Index n = pattern.n;
  const Index entries = pattern.colptr.empty() ? 0 : pattern.colptr.back();
  const bool early = n > settings.race_min_n && threads >= 2;
  const bool instant = early && (n + entries) / 2 >= settings.early_nd_entries;

  struct Slot {
    std::atomic<bool> claimed{false};
    std::optional<CandidateResult> result;
  };
  std::vector<Slot> slots(std::max<std::uint64_t>(settings.nd_seeds, 1));
  tbb::task_group scope;
  auto claim = [&](std::size_t i) {
    if (slots[i].claimed.exchange(true)) return;
    scope.run([&context, &slots, &settings, i] {
      slots[i].result.emplace(ordering_graph::run_candidate(context, std::nullopt, OrderingChoice::MetisND, settings.seed + i));
      drop_lower_rows(*slots[i].result);
    });
  };
  if (instant) claim(0);

  const std::vector<OrderingChoice>& list = settings.candidates;
  std::vector<std::optional<CandidateResult>> main(list.size());
  auto compute = [&](std::size_t k) {
    main[k].emplace(ordering_graph::run_candidate(context, std::nullopt, list[k], settings.seed));
    drop_lower_rows(*main[k]);
    if (early && main[k]->ok() && cost(main[k]->value(), settings.cost_parallelism) >= settings.nd_cost_threshold)
      claim(0);
  };
  try {
    tbb::parallel_invoke([&] { compute(0); },
                         [&] { tbb::parallel_for(std::size_t{1}, list.size(), [&](std::size_t k) { compute(k); }); });
  } catch (...) {
    scope.wait();
    throw;
  }

  std::optional<std::size_t> best;
  std::optional<SolverError> failure;
  for (std::size_t k = 0; k < main.size(); ++k) {
    if (!main[k]->ok()) {
      failure = main[k]->error();
      continue;
    }
    if (!best || main[k]->value().nnz_l < main[*best]->value().nnz_l) best = k;
  }

  std::size_t slots_used = 0;
  if (best && n > settings.race_min_n) {
    const CandidateSymbolic& b = main[*best]->value();
    if (cost(b, settings.cost_parallelism) >= settings.nd_cost_threshold) {
      slots_used = 1;
      if (settings.wide_nd && square_sum(b.col_counts) >= settings.wide_nd_work) slots_used = slots.size();
    }
  }
  for (std::size_t i = 0; i < slots_used; ++i) claim(i);
  scope.wait();
  if (context.stop().stop_requested()) return quellon::fail(SolverError::interrupted());

  if (!best) {
    if (failure) return quellon::fail(std::move(*failure));
    return quellon::fail(SolverError::invalid_input("ordering race: no candidate succeeded"));
  }
  std::optional<std::size_t> slot_best;
  for (std::size_t i = 0; i < slots_used; ++i) {
    if (!slots[i].result || !slots[i].result->ok()) continue;
    if (!slot_best || slots[i].result->value().nnz_l < slots[*slot_best].result->value().nnz_l) slot_best = i;
  }
  if (slot_best && slots[*slot_best].result->value().nnz_l < main[*best]->value().nnz_l)
    return std::move(*slots[*slot_best].result);
  return std::move(*main[*best]);
}

EliminationTree relabel_tree(const EliminationTree& tree, std::span<const Index> post, std::span<const Index> ipost) {
  QUELLON_ASSERT(post.size() == tree.n && ipost.size() == tree.n, "relabel tree: postorder length differs from n");
  EliminationTree out;
  out.n = tree.n;
  out.parent.assign(tree.n, NONE);
  for (Index k = 0; k < tree.n; ++k) {
    const Index old = post[k];
    QUELLON_ASSERT(old < tree.n, "relabel tree: postorder entry out of range");
    if (tree.has_parent(old)) out.parent[k] = ipost[tree.parent[old]];
  }
  return out;
}

namespace {

// The tree and the counts in a postorder's numbering, for the supernode steps:
// where[j] is the new position of candidate column j.
template <class Idx>
struct NumberedTree {
  // Every entry is written by each renumbering, so the lists are left uninitialised.
  Index n = 0;
  std::unique_ptr<Idx[]> parent;
  std::unique_ptr<Index[]> counts;
  std::unique_ptr<std::uint8_t[]> nchild;  // children counted up to two

  void renumber(std::span<const Idx> parent0, std::span<const Idx> counts0, const postorder::VisitOrder<Idx>& v,
                const Idx* where) {
    if (!parent || n != parent0.size()) {
      n = parent0.size();
      parent = std::make_unique_for_overwrite<Idx[]>(n);
      counts = std::make_unique_for_overwrite<Index[]>(n);
      nchild = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    }
    const auto root = static_cast<Idx>(NONE);
    for (Index j = 0; j < n; ++j) {
      const Idx k = where[j];
      parent[k] = parent0[j] == root ? root : where[parent0[j]];
      counts[k] = counts0[j];
      nchild[k] = v.children_up_to_two(j);
    }
  }

  std::span<const Index> count_list() const { return {counts.get(), n}; }
  std::span<const std::uint8_t> nchild_list() const { return {nchild.get(), n}; }

  BasicFundamentalSupernodes<Idx> fundamental() const {
    return supernode::fundamental_supernodes(std::span<const Idx>(parent.get(), n), count_list(), nchild_list());
  }
};

// The finish with the tree kept in Idx entries. Both postorders are orders of the
// candidate tree's children lists: the merge-aware one, defined on the tree
// renumbered by the first, visits each node's children in that tree's index order,
// which is the first postorder's visiting order. So the lists are built once, ordered
// and placed for the first postorder, then regrouped and placed again for the second,
// and the permutation and counts are renumbered once, by the composition.
// `colptr` holds the symmetric pattern's offsets (`entries` its last) and `full` the
// pattern itself, read only by the parallel fill. Without them the candidate's
// columns, kept whole, are the only source.
template <class Idx>
FinishedAnalysis finish_with(CandidateSymbolic c, std::span<const Index> colptr, Index entries,
                             const SymmetricPattern* full, std::vector<Index>* spare_rows,
                             const SupernodeSettings& settings) {
  const Index n = c.etree.n;
  QUELLON_ASSERT(c.etree.parent.size() == n && c.perm.size() == n && c.col_counts.size() == n,
                 "finish: candidate lists differ in length");
  // The tree, the counts and the permutation in Idx entries: with 32 bits the
  // candidate's 64-bit lists go at once, before the work arrays of the postorders and
  // supernodes.
  std::unique_ptr<Idx[]> narrow_parent, narrow_counts, narrow_perm;
  std::span<const Idx> parent0, counts0;
  if constexpr (std::is_same_v<Idx, Index>) {
    parent0 = c.etree.parent;
    counts0 = c.col_counts;
  } else {
    narrow_parent = std::make_unique_for_overwrite<Idx[]>(n);
    narrow_counts = std::make_unique_for_overwrite<Idx[]>(n);
    narrow_perm = std::make_unique_for_overwrite<Idx[]>(n);
    for (Index j = 0; j < n; ++j) {
      narrow_parent[j] = static_cast<Idx>(c.etree.parent[j]);
      narrow_counts[j] = static_cast<Idx>(c.col_counts[j]);
      narrow_perm[j] = static_cast<Idx>(c.perm[j]);
    }
    c.etree = EliminationTree{};
    c.col_counts = std::vector<Index>();
    c.perm = std::vector<Index>();
    parent0 = std::span<const Idx>(narrow_parent.get(), n);
    counts0 = std::span<const Idx>(narrow_counts.get(), n);
  }
  postorder::VisitOrder<Idx> visits;
  postorder::build_visits(parent0, visits);
  postorder::order_visits<Idx>(visits, nullptr, nullptr);
  const auto where = std::make_unique_for_overwrite<Idx[]>(n);
  postorder::place_visits(visits, static_cast<Idx*>(nullptr), where.get());
  NumberedTree<Idx> tree;
  tree.renumber(parent0, counts0, visits, where.get());
  const AmalgamationMode mode = supernode::resolve_amalgamation_mode(settings, tree.nchild_list());
  if (mode == AmalgamationMode::Renumber && n > 0) {
    const std::vector<std::uint8_t> mask =
        supernode::mergeable_mask(tree.fundamental(), tree.count_list(), settings.small_width);
    if (std::find(mask.begin(), mask.end(), 1) != mask.end()) {
      postorder::order_visits<Idx>(visits, mask.data(), where.get());
      postorder::place_visits(visits, static_cast<Idx*>(nullptr), where.get());
      tree.renumber(parent0, counts0, visits, where.get());
    }
  }
  // What the renumbering alone needed goes before the supernodes are built, so that
  // their lists reuse its space rather than raise the peak.
  visits = postorder::VisitOrder<Idx>{};
  narrow_parent.reset();
  narrow_counts.reset();
  c.col_counts = std::vector<Index>();
  c.etree = EliminationTree{};
  FinishedAnalysis out;
  if (n > 0) out.supernodes = supernode::amalgamate(tree.fundamental(), tree.count_list(), n, settings, mode);
  tree = NumberedTree<Idx>{};
  // The candidate's rows stand in for the sequential fill; the parallel one stays with
  // the pattern's columns.
  const bool sequential =
      !amd::fills_in_parallel(entries, static_cast<Index>(std::max(1, tbb::this_task_arena::max_concurrency())));
  bool built = false;
  if constexpr (std::is_same_v<Idx, std::uint32_t>) {
    // Whole columns need neither permutation: the pattern, the largest list, is made
    // and its source released before those are.
    if (c.lower && sequential && !full) {
      out.pattern = relabeled_pattern::from_whole_columns(*c.lower, where.get());
      c.lower.reset();
      built = true;
    }
  }
  // Both directions in one pass: the candidate's permutation and `where` are
  // permutations already.
  std::vector<Index> perm(n);
  out.iperm.resize(n);
  for (Index j = 0; j < n; ++j) {
    const Idx k = where[j];
    Index original;
    if constexpr (std::is_same_v<Idx, Index>) original = c.perm[j];
    else original = narrow_perm[j];
    perm[k] = original;
    out.iperm[original] = k;
  }
  // The candidate's permutation goes as well before the pattern is built.
  c.perm = std::vector<Index>();
  narrow_perm.reset();
  if constexpr (std::is_same_v<Idx, std::uint32_t>) {
    if (!built && c.lower && sequential) {
      QUELLON_ASSERT(!colptr.empty(), "finish: candidate rows below the diagonal without the pattern's offsets");
      std::vector<Index> storage;
      if (spare_rows) storage = std::move(*spare_rows);
      out.pattern = relabeled_pattern::from_lower_rows(colptr, out.iperm, *c.lower, where.get(), std::move(storage));
      built = true;
    }
  }
  if (!built) {
    QUELLON_ASSERT(full, "finish: a parallel fill without the symmetric pattern");
    out.pattern = amd::permute_symmetric_pattern(*full, perm, out.iperm);
  }
  c.lower.reset();
  out.perm = std::move(perm);
  out.n = n;
  out.nnz_l = c.nnz_l;
  out.amalgamation_mode = mode;
  out.ordering = c.ordering;
  return out;
}

}  // namespace

FinishedAnalysis finish(CandidateSymbolic c, const SymmetricPattern& pattern, const SupernodeSettings& settings) {
  // The largest 32-bit value marks a root.
  if (c.etree.n < std::numeric_limits<std::uint32_t>::max())
    return finish_with<std::uint32_t>(std::move(c), pattern.colptr, pattern.colptr.back(), &pattern, nullptr, settings);
  return finish_with<std::uint64_t>(std::move(c), pattern.colptr, pattern.colptr.back(), &pattern, nullptr, settings);
}

FinishedAnalysis finish(CandidateSymbolic c, SymmetricPattern&& pattern, const SupernodeSettings& settings) {
  if (c.etree.n < std::numeric_limits<std::uint32_t>::max())
    return finish_with<std::uint32_t>(std::move(c), pattern.colptr, pattern.colptr.back(), &pattern, &pattern.rowidx,
                                      settings);
  return finish_with<std::uint64_t>(std::move(c), pattern.colptr, pattern.colptr.back(), &pattern, &pattern.rowidx,
                                    settings);
}

FinishedAnalysis finish(CandidateSymbolic c, const SupernodeSettings& settings) {
  QUELLON_ASSERT(c.lower && c.lower->whole && c.lower->ptr.size() == c.etree.n + 1 &&
                     c.etree.n < std::numeric_limits<std::uint32_t>::max(),
                 "finish: the candidate's columns are not kept whole in 32 bits");
  const Index entries = c.lower->ptr.back();
  return finish_with<std::uint32_t>(std::move(c), {}, entries, nullptr, nullptr, settings);
}

}  // namespace kestrix::race
