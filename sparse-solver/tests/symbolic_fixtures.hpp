#pragma once
// Small patterns and an independent reference for the symbolic tests: the factor's
// structure formed by dense boolean elimination, O(n^3), for n of a few dozen.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "sparse-solver/index.hpp"
#include "sparse-solver/sparse/symmetric_pattern.hpp"

namespace kestrix::testing {

// A matrix pattern as stored: column offsets and row indices.
struct StoredPattern {
  std::uint64_t n = 0;
  std::vector<std::uint64_t> col_ptr{0};
  std::vector<std::uint64_t> row_idx;
};

// Stores (row, col) entries column by column, in the order given.
inline StoredPattern stored(std::uint64_t n,
                            const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries) {
  StoredPattern s;
  s.n = n;
  s.col_ptr.assign(n + 1, 0);
  for (const auto& [r, c] : entries) ++s.col_ptr[c + 1];
  for (std::uint64_t j = 0; j < n; ++j) s.col_ptr[j + 1] += s.col_ptr[j];
  s.row_idx.resize(entries.size());
  std::vector<std::uint64_t> pos(s.col_ptr.begin(), s.col_ptr.end() - 1);
  for (const auto& [r, c] : entries) s.row_idx[pos[c]++] = r;
  return s;
}

inline SymmetricPattern symmetric(const StoredPattern& s) {
  return csc::symmetric_pattern(s.n, s.col_ptr, s.row_idx);
}

// Lower triangle with the diagonal of a matrix whose off-diagonal couplings are `edges`.
inline SymmetricPattern lower_from_edges(std::uint64_t n,
                                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  for (std::uint64_t j = 0; j < n; ++j) entries.emplace_back(j, j);
  for (auto [a, b] : edges) entries.emplace_back(std::max(a, b), std::min(a, b));
  std::sort(entries.begin(), entries.end(),
            [](auto x, auto y) { return std::pair(x.second, x.first) < std::pair(y.second, y.first); });
  return symmetric(stored(n, entries));
}

inline SymmetricPattern tridiagonal(std::uint64_t n) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> e;
  for (std::uint64_t j = 0; j + 1 < n; ++j) e.emplace_back(j, j + 1);
  return lower_from_edges(n, e);
}

inline SymmetricPattern dense(std::uint64_t n) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> e;
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = j + 1; i < n; ++i) e.emplace_back(i, j);
  return lower_from_edges(n, e);
}

// Column 0 coupled to every other column.
inline SymmetricPattern arrow(std::uint64_t n) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> e;
  for (std::uint64_t i = 1; i < n; ++i) e.emplace_back(i, 0);
  return lower_from_edges(n, e);
}

inline std::vector<std::uint64_t> identity(std::uint64_t n) {
  std::vector<std::uint64_t> p(n);
  std::iota(p.begin(), p.end(), 0);
  return p;
}

inline std::vector<std::uint64_t> inverse(const std::vector<std::uint64_t>& p) {
  std::vector<std::uint64_t> inv(p.size());
  for (std::uint64_t k = 0; k < p.size(); ++k) inv[p[k]] = k;
  return inv;
}

// A random matrix pattern stored in any mix of triangles, with repeats and with or
// without diagonal entries, rows of a column in random order.
inline StoredPattern random_stored(std::mt19937_64& rng, std::uint64_t n, double density) {
  std::bernoulli_distribution pick(density), coin(0.5), rare(0.1);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  for (std::uint64_t j = 0; j < n; ++j) {
    if (!rare(rng)) entries.emplace_back(j, j);
    for (std::uint64_t i = j + 1; i < n; ++i) {
      if (!pick(rng)) continue;
      if (coin(rng)) entries.emplace_back(i, j); else entries.emplace_back(j, i);
      if (rare(rng)) entries.emplace_back(j, i);
    }
  }
  std::shuffle(entries.begin(), entries.end(), rng);
  return stored(n, entries);
}

// Dense boolean elimination of P A P^T: full[i][j] (i > j) says L(i, j) is nonzero.
struct DenseFactor {
  std::vector<std::vector<std::uint8_t>> full;
  std::uint64_t n = 0;

  std::vector<std::uint64_t> counts() const {
    std::vector<std::uint64_t> c(n, 1);
    for (std::uint64_t j = 0; j < n; ++j)
      for (std::uint64_t i = j + 1; i < n; ++i) c[j] += full[i][j];
    return c;
  }
  // parent(j) = smallest i > j with L(i, j) nonzero; ~0 for a root.
  std::vector<std::uint64_t> parents() const {
    std::vector<std::uint64_t> p(n, NONE);
    for (std::uint64_t j = 0; j < n; ++j)
      for (std::uint64_t i = j + 1; i < n; ++i)
        if (full[i][j]) { p[j] = i; break; }
    return p;
  }
};

inline DenseFactor dense_factor(const SymmetricPattern& pat, const std::vector<std::uint64_t>& perm) {
  const std::uint64_t n = pat.n;
  const std::vector<std::uint64_t> iperm = inverse(perm);
  DenseFactor f;
  f.n = n;
  f.full.assign(n, std::vector<std::uint8_t>(n, 0));
  for (std::uint64_t c = 0; c < n; ++c)
    for (std::uint64_t p = pat.colptr[c]; p < pat.colptr[c + 1]; ++p) {
      const std::uint64_t a = iperm[pat.rowidx[p]], b = iperm[c];
      f.full[a][b] = f.full[b][a] = 1;
    }
  for (std::uint64_t k = 0; k < n; ++k)
    for (std::uint64_t i = k + 1; i < n; ++i) {
      if (!f.full[i][k]) continue;
      for (std::uint64_t j = k + 1; j < n; ++j)
        if (f.full[j][k]) f.full[i][j] = f.full[j][i] = 1;
    }
  return f;
}

}  // namespace kestrix::testing
