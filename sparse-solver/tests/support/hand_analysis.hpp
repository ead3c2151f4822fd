/*
 * Turns a sparsity pattern and a starting permutation into the supernodes and schedule of a
 * factorisation, and checks a finished factor by multiplying it out densely. The starting
 * permutation can come from amd_order or identity_perm; analyse then renumbers it by postorders,
 * so the perm it returns may differ from the one passed in. Supernodes, schedule and perm all
 * refer to that final numbering. factor_error needs no analysis: it reads the layout and the pivot
 * order from the factor itself.
 */
#pragma once
// A symbolic analysis put together by hand from the landed symbolic steps (column
// counts, postorders, supernodes, schedule) for a given fill-reducing permutation, as
// the finish phase does it; and the dense reconstruction of a NumericFactor.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <numeric>
#include <vector>

#include "sparse-solver/numeric/ldlt/factor_structure.hpp"
#include "sparse-solver/numeric/ldlt/numeric_factor.hpp"
#include "sparse-solver/ordering-core/quotient_graph/algo.hpp"
#include "sparse-solver/ordering/postorder.hpp"
#include "sparse-solver/sparse/csc.hpp"
#include "sparse-solver/sparse/symmetric_pattern.hpp"
#include "sparse-solver/symbolic/column_counts.hpp"
#include "sparse-solver/symbolic/race.hpp"
#include "sparse-solver/symbolic/schedule.hpp"
#include "sparse-solver/symbolic/supernode.hpp"

namespace kestrix::testing {

struct HandAnalysis {
  Index n = 0;
  std::vector<Index> perm, iperm;
  std::vector<Supernode> supernodes;
  LeftLookingSchedule schedule;

  // The result carries the address of this object's schedule, so the HandAnalysis has to stay
  // alive and in place while the view is in use.
  FactorStructure view() const { return {n, perm, iperm, supernodes, &schedule}; }
};

// Analysis of the lower-triangle pattern under `perm0` (new column k is column perm0[k]).
inline HandAnalysis analyse(Index n, const std::vector<std::size_t>& col_ptr, const std::vector<std::size_t>& row_idx,
                            std::vector<Index> perm0, const SupernodeSettings& settings = {}) {
  using U = std::vector<std::uint64_t>;
  const U cp(col_ptr.begin(), col_ptr.end()), ri(row_idx.begin(), row_idx.end());
  const SymmetricPattern pattern = csc::symmetric_pattern(n, cp, ri);
  HandAnalysis a;
  a.n = n;
  if (n == 0) {
    a.schedule = schedule::left_looking_schedule({}, U{0}, U{}, 0);
    return a;
  }
  column_counts::EtreeAndCounts tc = column_counts::etree_and_counts(pattern, std::move(perm0));
  // Tree, counts and permutation are all moved by the same postorder, so that index k means the
  // same column in each of them.
  const U post = postorder::size_ordered_postorder(tc.etree);
  EliminationTree tree = race::relabel_tree(tc.etree, post, postorder::inverse(post));
  U counts = postorder::gather(tc.col_counts, post);
  U perm = postorder::gather(tc.perm, post);
  const AmalgamationMode mode = supernode::resolve_amalgamation_mode(settings, tree);
  if (mode == AmalgamationMode::Renumber) {
    const std::vector<std::uint8_t> mask = supernode::mergeable_mask(supernode::fundamental_supernodes(tree, counts),
                                                                     counts, settings.small_width);
    // A second renumbering pays only if some supernode is mergeable. It is computed from the
    // current tree, which is then replaced together with counts and perm.
    if (std::find(mask.begin(), mask.end(), 1) != mask.end()) {
      const U post2 = postorder::merge_aware_postorder(tree, mask);
      tree = race::relabel_tree(tree, post2, postorder::inverse(post2));
      counts = postorder::gather(counts, post2);
      perm = postorder::gather(perm, post2);
    }
  }
  // The fundamental supernodes are found afresh here because the branch above may have changed the
  // numbering.
  a.supernodes = supernode::amalgamate(supernode::fundamental_supernodes(tree, counts), counts, n, settings, mode);
  a.perm = perm;
  a.iperm.resize(n);
  for (Index k = 0; k < n; ++k) a.iperm[perm[k]] = k;
  // Full pattern of P A P^T, rows ascending per column.
  U pcol{0}, prow;
  for (Index k = 0; k < n; ++k) {
    const Index c = perm[k];
    const std::size_t start = prow.size();
    // Mapping through iperm breaks the row order, hence the sort of this column's tail alone. With
    // perm {2, 0, 1}, iperm is {1, 2, 0}; old column 2 with rows {1, 2} becomes new column 0 with
    // rows {2, 0}, sorted to {0, 2}.
    for (std::uint64_t q = pattern.colptr[c]; q < pattern.colptr[c + 1]; ++q) prow.push_back(a.iperm[pattern.rowidx[q]]);
    std::sort(prow.begin() + static_cast<std::ptrdiff_t>(start), prow.end());
    pcol.push_back(prow.size());
  }
  a.schedule = schedule::left_looking_schedule(a.supernodes, pcol, prow, n);
  return a;
}

inline std::vector<Index> identity_perm(Index n) {
  std::vector<Index> p(n);
  std::iota(p.begin(), p.end(), Index{0});
  return p;
}

// The approximate minimum degree order of a lower-triangle pattern.
inline std::vector<Index> amd_order(Index n, const std::vector<std::size_t>& col_ptr, const std::vector<std::size_t>& row_idx) {
  using U = std::vector<std::uint64_t>;
  const SymmetricPattern p = csc::symmetric_pattern(n, U(col_ptr.begin(), col_ptr.end()), U(row_idx.begin(), row_idx.end()));
  std::vector<std::int32_t> xadj{0}, adj;
  for (Index c = 0; c < n; ++c) {
    // Drops the diagonal and neighbouring repeats. The size test detects a column with no entry
    // yet, where adj.back() would belong to the previous column: if column 0 ends in row 2 and
    // column 1 begins with it, both are kept.
    for (std::uint64_t q = p.colptr[c]; q < p.colptr[c + 1]; ++q)
      if (p.rowidx[q] != c && (adj.size() == static_cast<std::size_t>(xadj.back()) || adj.back() != std::int32_t(p.rowidx[q])))
        adj.push_back(static_cast<std::int32_t>(p.rowidx[q]));
    xadj.push_back(static_cast<std::int32_t>(adj.size()));
  }
  const auto g = GraphView::create(n, xadj, adj);
  auto order = quotient_graph::amd(*g, 10.0, true);
  const auto& v = order.value();
  return std::vector<Index>(v.begin(), v.end());
}

// max |P S A S P^T - L D L^T| / max |A| by dense reconstruction (n of a few thousand at most).
template <class T>
double factor_error(const CscMatrix<T>& a, const NumericFactor<T>& f, const std::vector<double>* scaling = nullptr) {
  const std::size_t n = a.n;
  std::vector<T> dense(n * n, T(0));
  double amax = 0;
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t k = a.col_ptr[c]; k < a.col_ptr[c + 1]; ++k) {
      const std::size_t r = a.row_idx[k];
      // Scaling is indexed in the original numbering, before any permutation, and amax is taken
      // from the scaled values.
      const double s = scaling ? (*scaling)[r] * (*scaling)[c] : 1.0;
      dense[r + c * n] = dense[c + r * n] = a.values[k] * s;
      amax = std::max(amax, std::abs(a.values[k] * s));
    }
  std::vector<T> l(n * n, T(0));
  for (std::size_t i = 0; i < n; ++i) l[i + i * n] = T(1);
  for (std::size_t s = 0; s + 1 < f.col_ptr.size(); ++s) {
    const std::size_t c0 = f.col_ptr[s], nc = f.col_ptr[s + 1] - c0;
    // Each supernode is a column-major panel: nc rows of its own block, then the kept rows whose
    // global indices are in off_rows. With nc = 2 and kept = 3, ld is 5 and off-row 1 of column 1
    // is p[2 + 1 + 5] = p[8].
    const std::size_t kept = f.row_offsets[s + 1] - f.row_offsets[s], ld = nc + kept;
    const T* p = f.values.data() + f.value_offsets[s];
    for (std::size_t j = 0; j < nc; ++j) {
      for (std::size_t i = j + 1; i < nc; ++i) l[c0 + i + (c0 + j) * n] = p[i + j * ld];
      for (std::size_t r = 0; r < kept; ++r) l[f.off_rows[f.row_offsets[s] + r] + (c0 + j) * n] = p[nc + r + j * ld];
    }
  }
  // L D, then (L D) L^T against the permuted matrix.
  std::vector<T> ld(n * n, T(0));
  for (std::size_t j = 0; j < n; ++j) {
    // Bit 0 of kind marks the first column of a 2x2 pivot, and d_sub at that column couples it to
    // the next. For such a pivot at columns 0 and 1, column 0 of L D adds column 1 of L times
    // d_sub[0], and column 1 adds column 0 times the same value.
    const bool first2 = f.kind[j] & 1, second2 = j > 0 && (f.kind[j - 1] & 1);
    for (std::size_t i = 0; i < n; ++i) {
      T v = l[i + j * n] * f.d_diag[j];
      if (first2) v += l[i + (j + 1) * n] * f.d_sub[j];
      if (second2) v += l[i + (j - 1) * n] * f.d_sub[j - 1];
      ld[i + j * n] = v;
    }
  }
  double err = 0;
  std::vector<T> col(n);
  for (std::size_t j = 0; j < n; ++j) {
    std::fill(col.begin(), col.end(), T(0));
    // L(j, k) is zero for k > j, so the sum stops at j; by symmetry the rows from j down suffice
    // for the comparison.
    for (std::size_t k = 0; k <= j; ++k) {
      const T ljk = l[j + k * n];
      if (ljk == T(0)) continue;
      for (std::size_t i = j; i < n; ++i) col[i] += ld[i + k * n] * ljk;
    }
    for (std::size_t i = j; i < n; ++i) err = std::max(err, std::abs(col[i] - dense[f.pivot_perm[i] + f.pivot_perm[j] * n]));
  }
  return err / amax;
}

}  // namespace kestrix::testing
