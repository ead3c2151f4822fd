#include "sparse-solver/ordering/amd.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "common/internal_error.hpp"
#include "sparse-solver/ordering/sort_by_key.hpp"

namespace kestrix::amd {

void fill_permuted_columns(const SymmetricPattern& pattern, std::span<const Index> perm,
                           std::span<const Index> iperm, Index first, Index last, PermutedPattern& out) {
  for (Index k = first; k < last; ++k) {
    const Index c = perm[k];
    Index* dst = out.rowidx.data() + out.colptr[k];
    for (Index p = pattern.colptr[c]; p < pattern.colptr[c + 1]; ++p) *dst++ = iperm[pattern.rowidx[p]];
    detail::sort_ascending(std::span<Index>(out.rowidx.data() + out.colptr[k], out.colptr[k + 1] - out.colptr[k]));
  }
}

PermutedPattern permute_symmetric_pattern(const SymmetricPattern& pattern, std::span<const Index> perm) {
  const Index n = pattern.n;
  QUELLON_ASSERT(perm.size() == n && pattern.colptr.size() == n + 1, "permuted pattern: sizes differ from n");
  std::vector<Index> iperm(n);
  for (Index k = 0; k < n; ++k) iperm[perm[k]] = k;
  PermutedPattern out;
  out.n = n;
  out.colptr.assign(n + 1, 0);
  for (Index c = 0; c < n; ++c) out.colptr[iperm[c] + 1] = pattern.colptr[c + 1] - pattern.colptr[c];
  for (Index k = 0; k < n; ++k) out.colptr[k + 1] += out.colptr[k];
  const Index total = out.colptr[n];
  out.rowidx.resize(total);

  const auto threads = static_cast<Index>(std::max(1, tbb::this_task_arena::max_concurrency()));
  if (total < kParallelFillEntries || threads == 1) {
    fill_permuted_columns(pattern, perm, iperm, 0, n, out);
    return out;
  }
  // Ranges of about total / (8 t) entries, cut at column boundaries.
  const Index target = (total + 8 * threads - 1) / (8 * threads);
  std::vector<Index> cuts{0};
  for (Index s = 0; s < n;) {
    Index e = s + 1;
    while (e < n && out.colptr[e] - out.colptr[s] < target) ++e;
    cuts.push_back(e);
    s = e;
  }
  tbb::parallel_for(std::size_t{0}, cuts.size() - 1,
                    [&](std::size_t r) { fill_permuted_columns(pattern, perm, iperm, cuts[r], cuts[r + 1], out); });
  return out;
}

}  // namespace kestrix::amd
