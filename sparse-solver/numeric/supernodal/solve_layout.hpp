#pragma once
// The plan of the triangular sweeps over a factor: whole subtrees light enough for one
// worker, and the supernodes above them grouped by depth into levels. Updates that
// leave a subtree, and every update of a top supernode, go to private buffers whose
// slots `reduce_map` names, so that no two workers write the same memory. A factor
// whose structure does not nest along its forest gets a sequential plan.
#include <complex>
#include <cstdint>
#include <vector>

#include "sparse-solver/index.hpp"
#include "sparse-solver/numeric/ldlt/numeric_factor.hpp"

namespace kestrix::supernodal {

// The solve values of LdltSettings.
struct SolveSettings {
  std::uint64_t subtree_divisor = 128;
  std::uint64_t block_cols = 512;
  std::uint64_t sub_block_cols = 32;
  std::uint64_t big_node_entries = 262144;
  std::uint64_t parallel_min_entries = 1048576;

  bool operator==(const SolveSettings&) const = default;
};

struct Subtree {
  std::vector<std::uint32_t> nodes;             // root and descendants, ascending
  std::vector<std::uint32_t> ancestor_columns;  // columns of the root's proper ancestors, upward
};

template <class T>
struct SolveLayout {
  // The factor's supernodal part (M supernodes).
  std::vector<std::uint32_t> col_ptr;
  std::vector<std::uint64_t> row_offsets;
  std::vector<std::uint32_t> off_rows;
  std::vector<std::uint32_t> reduce_map;  // per off-diagonal entry: a private-buffer slot, NONE: straight into x
  std::vector<std::uint64_t> value_offsets;
  PanelValues<T> values;
  std::vector<std::uint32_t> spare_index;  // a kept layout's copy of the new factor's rows, for reuse

  std::vector<Subtree> subtrees;  // ascending by root
  std::vector<std::vector<std::uint32_t>> levels;  // level 0 holds the roots
  std::vector<std::vector<std::uint32_t>> top_ancestor_columns;  // per top supernode
  std::vector<std::uint32_t> top_index;  // position among the top supernodes; NONE inside a subtree
  std::vector<std::vector<std::uint64_t>> level_offsets;
  Index n = 0;
  SolveSettings settings;  // the two widths raised to at least 1

  std::size_t supernodes() const { return col_ptr.empty() ? 0 : col_ptr.size() - 1; }
};

// Plans the sweeps and takes over the factor's supernodal arrays (the D part stays).
template <class T>
SolveLayout<T> solve_layout(NumericFactor<T>& factor, const SolveSettings& settings);

// The same from the arrays themselves; `parents` of the wrong length are ignored.
template <class T>
SolveLayout<T> solve_layout(std::vector<std::uint32_t> col_ptr, std::vector<std::uint64_t> row_offsets,
                            std::vector<std::uint32_t> off_rows, std::vector<std::uint64_t> value_offsets,
                            PanelValues<T> values, Index n, const std::vector<Index>& parents,
                            const SolveSettings& settings);

// Predicted size of the layout from the symbolic data alone (for the storage plan).
struct SolveLayoutEstimate {
  std::uint64_t index_bytes = 0;
  std::uint64_t fixed_bytes = 0;
  std::uint64_t workspace_scalars = 0;
};

SolveLayoutEstimate solve_layout_estimate(const std::vector<Index>& parents, const std::vector<std::uint64_t>& ncols,
                                          const std::vector<std::uint64_t>& offrows, const SolveSettings& settings,
                                          std::uint64_t cpus);

extern template SolveLayout<double> solve_layout<double>(NumericFactor<double>&, const SolveSettings&);
extern template SolveLayout<std::complex<double>> solve_layout<std::complex<double>>(
    NumericFactor<std::complex<double>>&, const SolveSettings&);

}  // namespace kestrix::supernodal
