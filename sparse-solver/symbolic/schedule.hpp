#pragma once
// What the left-looking supernodal factorisation needs beyond the supernode list:
// the rows of every front, which earlier supernodes update each supernode, and the
// tree links for the parallel bottom-up walk. Built once per analysis, on first use.
#include <cstdint>
#include <span>
#include <vector>

#include "sparse-solver/symbolic/supernode.hpp"

namespace kestrix {

struct LeftLookingSchedule {
  // Supernode s owns rows[row_ptr[s] .. row_ptr[s + 1]]: its own columns in order,
  // then the rows below its last column, strictly ascending.
  std::vector<std::uint64_t> row_ptr;
  std::vector<std::uint32_t> rows;
  // updates[update_ptr[t] .. update_ptr[t + 1]]: ascending supernodes whose rows below
  // their own columns hit a column of t.
  std::vector<std::uint64_t> update_ptr;
  std::vector<std::uint32_t> updates;
  std::vector<std::uint64_t> parent;  // NONE for a root
  std::vector<std::uint64_t> leaves;  // childless supernodes in walk order
};

// Bytes the schedule's lists reserve (8 per 64-bit and 4 per 32-bit entry, by capacity).
std::uint64_t storage_bytes(const LeftLookingSchedule& schedule);

namespace schedule {

// `colptr`/`rowidx` hold the full pattern of P A P^T (rows ascending per column) over
// n columns; supernodes are in assembly order. n must be below 2^32.
LeftLookingSchedule left_looking_schedule(std::span<const Supernode> supernodes,
                                          std::span<const std::uint64_t> colptr,
                                          std::span<const std::uint64_t> rowidx,
                                          std::uint64_t n);

}  // namespace schedule
}  // namespace kestrix
