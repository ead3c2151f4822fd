#pragma once
// Where the numbers of one factorisation live while it runs: one dense panel per
// supernode (its columns of L, rows in elimination order until the panel is
// finalised), the off-diagonal row indices the finalisation writes, and the packing
// of the finished panels into the NumericFactor.
#include <complex>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sparse-solver/numeric/factor_reuse.hpp"
#include "sparse-solver/numeric/ldlt/factor_structure.hpp"
#include "sparse-solver/numeric/ldlt/numeric_factor.hpp"
#include "sparse-solver/numeric/ldlt/scratch_pool.hpp"

namespace kestrix {

// Scratch of one panel finalisation.
template <class T>
struct PanelWorkspace {
  std::vector<std::uint32_t> permutation, full_permutation, row_scratch;
  std::vector<T> column;
  std::vector<std::uint8_t> row_mask;
};

template <class T>
std::size_t scratch_bytes(const PanelWorkspace<T>& w) {
  return scratch_bytes(w.permutation) + scratch_bytes(w.full_permutation) + scratch_bytes(w.row_scratch) +
         scratch_bytes(w.column) + scratch_bytes(w.row_mask);
}

// What a finalised panel holds: kept off-diagonal rows, stored values, exact zeros.
struct NodeRecord {
  std::uint64_t kept = 0, stored = 0, zeros = 0;
};

template <class T>
struct SupernodeStore {
  std::vector<std::uint64_t> value_offsets;  // N + 1: panel of s is nrows_s x ncols_s
  PanelValues<T> values;
  std::vector<std::uint64_t> row_offsets;    // N + 1: nrows_s - ncols_s rows when ncols_s > 0
  std::vector<std::uint32_t> off_rows;
  ScratchPool<PanelWorkspace<T>> workspaces;
  // Whether the values live in memory lent by an earlier factor (which still holds its
  // numbers) rather than in new zero memory.
  bool lent = false;

  T* panel(Index s) { return values.data() + value_offsets[s]; }
  const T* panel(Index s) const { return values.data() + value_offsets[s]; }
};

namespace store {

// A store for every supernode; the reused arrays are emptied and grown. Panel values
// are left to each node task to clear (`clear_panel`): their pages are then first
// written in parallel, by the tasks that fill them.
template <class T>
void allocate(SupernodeStore<T>& out, const FactorStructure& st, FactorReuse<T> reuse);

// Clears panel s before its task fills it: the lower part of its columns, all that the
// factorisation reads or writes (the rest of new memory is zero already), or the
// whole panel in lent memory.
template <class T>
void clear_panel(SupernodeStore<T>& store, Index s, std::size_t nrows, std::size_t ncols);

// Per-column arrays of a run, by final position, that the packing copies out.
template <class T>
struct ColumnArrays {
  std::vector<T> d_diag, d_sub;
  std::vector<std::uint8_t> kind;
  std::vector<Index> pivot_perm;
};

// Moves the finalised panels of the non-empty supernodes to the front and builds the
// factor. Every non-empty panel must have been finalised (its record written).
template <class T>
NumericFactor<T> pack(SupernodeStore<T>&& store, const FactorStructure& st, const std::vector<NodeRecord>& records,
                      ColumnArrays<T>&& columns);

}  // namespace store

extern template void store::allocate<double>(SupernodeStore<double>&, const FactorStructure&, FactorReuse<double>);
extern template void store::allocate<std::complex<double>>(SupernodeStore<std::complex<double>>&,
                                                           const FactorStructure&,
                                                           FactorReuse<std::complex<double>>);
extern template void store::clear_panel<double>(SupernodeStore<double>&, Index, std::size_t, std::size_t);
extern template void store::clear_panel<std::complex<double>>(SupernodeStore<std::complex<double>>&, Index, std::size_t,
                                                              std::size_t);
extern template NumericFactor<double> store::pack<double>(SupernodeStore<double>&&, const FactorStructure&,
                                                          const std::vector<NodeRecord>&, ColumnArrays<double>&&);
extern template NumericFactor<std::complex<double>> store::pack<std::complex<double>>(
    SupernodeStore<std::complex<double>>&&, const FactorStructure&, const std::vector<NodeRecord>&,
    ColumnArrays<std::complex<double>>&&);

}  // namespace kestrix
