#pragma once
// NumericFactor: the result of a numeric factorisation, P S A S P^T = L D L^T. The
// finished panels of the supernodes with at least one column are packed back to back;
// D is block diagonal with 1x1 and 2x2 pivots (see bunch_kaufman.hpp for the
// convention).
#include <complex>
#include <cstdint>
#include <vector>

#include "sparse-solver/index.hpp"
#include "sparse-solver/numeric/panel_values.hpp"

namespace kestrix {

template <class T>
struct NumericFactor {
  // Packed supernodes (those with ncols > 0), M of them, in supernode order.
  std::vector<std::uint64_t> value_offsets;  // M + 1
  std::vector<std::uint32_t> off_rows;       // final row indices, supernode after supernode
  std::vector<std::uint64_t> row_offsets;    // M + 1
  std::vector<std::uint32_t> col_ptr;        // M + 1: cumulative ncols
  PanelValues<T> values;                     // panel of s: ld = ncols + kept rows, column-major
  std::vector<Index> parents;                // per packed supernode: its packed parent, or NONE
  Index n = 0;
  // Per final position.
  std::vector<T> d_diag, d_sub;
  std::vector<std::uint8_t> kind;          // bit 0: first column of a 2x2 pivot
  std::vector<Index> pivot_perm;           // final position -> input index
  std::uint64_t zero_count = 0;            // exact zeros among the stored strictly-lower entries
  std::uint64_t perturbed = 0;
  std::uint64_t positive = 0, negative = 0, zero = 0;  // inertia

  std::size_t supernodes() const { return col_ptr.empty() ? 0 : col_ptr.size() - 1; }
};

}  // namespace kestrix
