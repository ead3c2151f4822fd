#pragma once
// The rows below the diagonal of every column of P A P^T in a candidate's numbering,
// as the tree and count walk leaves them: the finish builds the final permuted pattern
// from them, reading the columns in the order of the postorder rather than the
// symmetric pattern's columns scattered over the permutation.
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrix {

// Column k's rows below the diagonal are rows[begin(k) .. ptr[k + 1]], in no
// particular order, repeated entries kept. Whole columns hold in rows[ptr[k] ..
// ptr[k + 1]] all of column k, its rows at or above the diagonal first; without
// `below` the rows below are told by their value alone, and begin() does not apply.
struct CandidateLowerRows {
  std::vector<std::uint32_t> ptr;          // n + 1 offsets into rows
  std::unique_ptr<std::uint32_t[]> rows;
  std::unique_ptr<std::uint32_t[]> below;  // first row below the diagonal; null: ptr[k]
  bool whole = false;

  std::uint32_t begin(std::uint64_t k) const { return below ? below[k] : ptr[k]; }
};

}  // namespace kestrix
