#pragma once
// Supervariables and the ordering graph. Columns whose closed patterns (their rows
// plus the column itself) are identical form one supervariable; when there are few
// enough of them the orderings run on the smaller quotient graph of supervariables,
// each weighted by its member count, instead of on the full pattern.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/index.hpp"
#include "sparse-solver/sparse/symmetric_pattern.hpp"

namespace kestrix {

// Column -> supervariable, and the members of each supervariable (ascending).
// Supervariables are numbered by their smallest column, the representative.
struct SupervariableMap {
  std::vector<Index> supervariable_of;       // n entries
  std::vector<Index> supervariable_ptr;      // supervariables + 1 offsets
  std::vector<Index> supervariable_members;  // n entries

  Index count() const { return supervariable_ptr.empty() ? 0 : supervariable_ptr.size() - 1; }
  Index weight(Index s) const { return supervariable_ptr[s + 1] - supervariable_ptr[s]; }
};

// The graph the orderings run on (32-bit, as GraphView takes it). A plain graph is
// the symmetric pattern itself, self-entries included; a compressed one has one
// vertex per supervariable, strictly ascending rows without self-entries, and the
// member counts as vertex weights (clamped to 2147483647).
struct OrderingGraph {
  std::vector<std::int32_t> xadj{0};
  std::vector<std::int32_t> adjncy;
  std::optional<SupervariableMap> compression;
  std::optional<std::vector<std::int32_t>> vertex_weights;

  Index vertices() const { return xadj.size() - 1; }
};

namespace supervariables {

// (closed-pattern length, 64-bit FNV-1a hash of the closed rows in ascending order).
std::pair<std::uint64_t, std::uint64_t> column_signature(const SymmetricPattern& pattern, Index c);

// Whether columns a and b have identical closed patterns.
bool same_closed_pattern(const SymmetricPattern& pattern, Index a, Index b);

// The supervariables of every column (signatures, groups of equal signature checked
// exactly), in parallel on the current pool.
SupervariableMap find_supervariables(const SymmetricPattern& pattern);

// The compressed graph when supervariable_ratio * n >= the number of supervariables,
// else the plain pattern. Fails (with the message the analysis reports) when the
// graph does not fit 32-bit indices.
quellon::Result<OrderingGraph, std::string> build_ordering_graph(const SymmetricPattern& pattern,
                                                                  double supervariable_ratio);

}  // namespace supervariables
}  // namespace kestrix
