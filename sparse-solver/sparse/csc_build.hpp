#pragma once
// The triplet-to-CSC builder shared by CscMatrix::from_triplets (which refuses
// triplets above the diagonal) and the front end's matrix build (which drops them).
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "sparse-solver/sparse/csc.hpp"

namespace kestrix {

enum class UpperTriplets { Refuse, Drop };

// Slot of a triplet that was dropped (above the diagonal).
inline constexpr std::uint32_t kDroppedSlot = 0xFFFFFFFFu;

// Where the triplets landed in the built matrix.
struct TripletPlacement {
  // Per input triplet: its entry, or kDroppedSlot.
  std::vector<std::uint32_t> slots;
  // Per entry s: its triplets in input order, gather_idx[gather_ptr[s] .. gather_ptr[s+1]-1].
  std::vector<std::size_t> gather_ptr;
  std::vector<std::uint32_t> gather_idx;
};

// The message of triplets whose sum at (row, col) is not finite.
std::string summed_overflow(std::size_t row, std::size_t col);

// Refuses (InvalidInput) an order whose per-column arrays alone would not fit the
// memory available, before anything of that size is allocated.
Result<void, SolverError> check_order_fits_memory(std::size_t n);

// Every column index is checked (dropped triplets included) before any row; a
// dropped triplet is otherwise not looked at. Messages name the triplet by its
// index in the input. With `placement` (fewer than 2^32 - 1 triplets) it also
// records where every triplet landed. A stop request seen between blocks of triplets
// or columns fails the build with Interrupted.
template <class T>
Result<CscMatrix<T>, SolverError> build_lower_csc(std::size_t n, std::span<const std::size_t> rows,
                                                  std::span<const std::size_t> cols, std::span<const T> values,
                                                  UpperTriplets upper, TripletPlacement* placement,
                                                  const std::stop_token& stop = {});

}  // namespace kestrix
