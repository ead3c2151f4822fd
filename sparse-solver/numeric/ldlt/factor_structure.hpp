#pragma once
// What the numeric factorisation reads of a symbolic analysis: the fill-reducing
// permutation both ways, the supernodes in assembly order and the left-looking
// schedule (the supernodal row structure and, per supernode, the supernodes that
// update it). The analysis owns all of it; this is a view.
#include <cstdint>
#include <span>

#include "sparse-solver/index.hpp"
#include "sparse-solver/symbolic/schedule.hpp"
#include "sparse-solver/symbolic/supernode.hpp"

namespace kestrix {

struct FactorStructure {
  Index n = 0;
  std::span<const Index> perm;   // elimination index -> input index
  std::span<const Index> iperm;  // input index -> elimination index
  std::span<const Supernode> supernodes;
  const LeftLookingSchedule* schedule = nullptr;

  Index supernode_count() const { return supernodes.size(); }
  // Rows of supernode s: its own columns, then its off-diagonal rows ascending.
  std::span<const std::uint32_t> rows(Index s) const {
    return {schedule->rows.data() + schedule->row_ptr[s], schedule->row_ptr[s + 1] - schedule->row_ptr[s]};
  }
  // The supernodes whose panels the task of s reads.
  std::span<const std::uint32_t> sources(Index s) const {
    return {schedule->updates.data() + schedule->update_ptr[s], schedule->update_ptr[s + 1] - schedule->update_ptr[s]};
  }
};

}  // namespace kestrix
