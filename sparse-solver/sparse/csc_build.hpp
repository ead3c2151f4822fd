#pragma once
// The triplet-to-CSC builder shared by CscMatrix::from_triplets (which refuses
// triplets above the diagonal) and the front end's matrix build (which drops them).
#include <span>

#include "sparse-solver/sparse/csc.hpp"

namespace kestrix {

enum class UpperTriplets { Refuse, Drop };

// Every column index is checked (dropped triplets included) before any row; a
// dropped triplet is otherwise not looked at. Messages name the triplet by its
// index in the input.
template <class T>
Result<CscMatrix<T>, SolverError> build_lower_csc(std::size_t n, std::span<const std::size_t> rows,
                                                  std::span<const std::size_t> cols, std::span<const T> values,
                                                  UpperTriplets upper);

}  // namespace kestrix
