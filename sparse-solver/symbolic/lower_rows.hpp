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
// particular order, repeated entries kept. With `below`, rows[ptr[k] .. ptr[k + 1]]
// is the whole column k, its other rows first.
struct CandidateLowerRows {
  std::vector<std::uint32_t> ptr;          // n + 1 offsets into rows
  std::unique_ptr<std::uint32_t[]> rows;
  std::unique_ptr<std::uint32_t[]> below;  // first row below the diagonal; null: ptr[k]

  std::uint32_t begin(std::uint64_t k) const { return below ? below[k] : ptr[k]; }
  bool whole_columns() const { return below != nullptr; }
};

}  // namespace kestrix
