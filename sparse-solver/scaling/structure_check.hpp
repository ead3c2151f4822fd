#pragma once
// The scalings read a matrix that has passed the solver's checks; a broken structure
// here is an internal error, caught before any index is used.
#include <string>

#include "common/internal_error.hpp"
#include "sparse-solver/sparse/csc.hpp"

namespace kestrix::detail {

template <class T>
inline void check_structure(const CscMatrix<T>& a, const char* what) {
  const std::string where = std::string(what) + ": ";
  QUELLON_ASSERT(a.col_ptr.size() == a.n + 1, where + "col_ptr holds n + 1 offsets");
  QUELLON_ASSERT(a.values.size() == a.row_idx.size(), where + "one value per entry");
  QUELLON_ASSERT(a.col_ptr[0] == 0 && a.col_ptr[a.n] == a.row_idx.size(),
                 where + "offsets span the entries");
  for (std::size_t j = 0; j < a.n; ++j) {
    QUELLON_ASSERT(a.col_ptr[j] <= a.col_ptr[j + 1], where + "offsets ascend");
  }
  for (std::size_t r : a.row_idx) QUELLON_ASSERT(r < a.n, where + "rows below n");
}

}  // namespace kestrix::detail
