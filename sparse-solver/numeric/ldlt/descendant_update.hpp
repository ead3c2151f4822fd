#pragma once
// Left-looking updates: just before supernode j is pivoted, every earlier supernode k
// whose off-diagonal rows fall into j's columns subtracts L_k,r D_k L_k,c^T from j's
// panel, either record by record on the task's thread or in parallel column slices
// of j.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "sparse-solver/dense/lower_product.hpp"
#include "sparse-solver/dense/scratch_vector.hpp"
#include "sparse-solver/numeric/ldlt/bunch_kaufman.hpp"
#include "sparse-solver/numeric/ldlt/scratch_pool.hpp"
#include "sparse-solver/numeric/ldlt/thread_buffers.hpp"

namespace kestrix {

// A factored descendant panel, rows still in elimination numbering, with its D at the
// final positions of its columns.
template <class T>
struct SourcePanel {
  const T* panel = nullptr;             // nrows x ncols, leading dimension nrows
  std::size_t nrows = 0, ncols = 0;
  const std::uint32_t* rows = nullptr;  // nrows elimination indices: own columns, then ascending rows
  const T* d_diag = nullptr;            // ncols entries each
  const T* d_sub = nullptr;
  const std::uint8_t* kind = nullptr;
};

// One descendant and the positions [s, e) of its off-diagonal rows that lie in j's columns.
template <class T>
struct UpdateRecord {
  SourcePanel<T> source;
  std::uint64_t s = 0, e = 0;
};

// The update's thresholds (from LdltSettings) and the caller's stop request: once it
// is seen, the records still to come are left out (the factorisation is abandoned).
struct UpdateSettings {
  std::uint64_t small_update_work = 4096;
  std::uint64_t product_parallel_work = 1000000;  // T1
  std::uint64_t update_parallel_work = 100000000; // T2
  dense::ProductSettings product;
  std::stop_token stop;
};

// Scratch of one update slice: W = L rows times D, v = the sums of a small update,
// rel = the target panel row of each source row. The product C lives in the run's
// per-thread buffers (all zero between uses).
template <class T>
struct UpdateWorkspace {
  ScratchVector<T> w, v;
  ScratchVector<std::uint32_t> rel;
};

template <class T>
std::size_t scratch_bytes(const UpdateWorkspace<T>& u) {
  return scratch_bytes(u.w) + scratch_bytes(u.v) + scratch_bytes(u.rel);
}

// Whether j's update runs as parallel column slices, and their width.
struct UpdatePlan {
  std::size_t chunk = 32;          // columns per slice: ncols_j / 16 clamped to [32, 256]
  bool chunked = false;            // parallel column slices
  std::uint64_t product_threshold; // the threshold each product of the sequential form gets
};

UpdatePlan plan_update(std::size_t ncols_j, unsigned __int128 work, const UpdateSettings& s);

// sum over records of (rows of k from s on) * ncols_k * (e - s), saturating.
template <class T>
unsigned __int128 update_work(std::span<const UpdateRecord<T>> records);

// How j's update is carried out, fixed from all its records: its column slices and the
// kernel choice of its form. Records applied in consecutive parts under one form give
// every entry the same subtractions, in list order, as all of them at once.
struct UpdateForm {
  std::size_t width = 0, slices = 0;  // slice width in columns, slice count
  bool allow_small = true;            // small records take the loops
  std::uint64_t threshold = dense::kNeverParallel;  // records whose product reaches it take the row product
  bool parallel = false;              // tiles of cells may run in parallel
  std::size_t cell_rows = 0;          // panel rows per cell (0: a share's rows in one piece)
  std::size_t total_rows = 0;         // panel rows of all slices
};

// The form of an update of `work` (update_work of all records) on an nrows x ncols panel.
UpdateForm plan_form(std::size_t nrows, std::size_t ncols, unsigned __int128 work, const UpdateSettings& s);

// Applies the records, in list order, to j's panel under `form` (`first` = j's first
// column). `map` gives each elimination row of j its panel row.
template <class T>
void apply_updates(bunch_kaufman::PanelView<T> target, std::uint64_t first, std::span<const UpdateRecord<T>> records,
                   std::span<const std::int32_t> map, const UpdateSettings& settings, const UpdateForm& form,
                   ScratchPool<UpdateWorkspace<T>>& pool, ThreadBuffers<T>& products);

// Applies every record, in list order, to j's panel under the form of all of them.
template <class T>
void update_from_descendants(bunch_kaufman::PanelView<T> target, std::uint64_t first,
                             std::span<const UpdateRecord<T>> records, std::span<const std::int32_t> map,
                             const UpdateSettings& settings, ScratchPool<UpdateWorkspace<T>>& pool,
                             ThreadBuffers<T>& products);

extern template unsigned __int128 update_work<double>(std::span<const UpdateRecord<double>>);
extern template unsigned __int128 update_work<std::complex<double>>(
    std::span<const UpdateRecord<std::complex<double>>>);
extern template void apply_updates<double>(bunch_kaufman::PanelView<double>, std::uint64_t,
                                           std::span<const UpdateRecord<double>>, std::span<const std::int32_t>,
                                           const UpdateSettings&, const UpdateForm&,
                                           ScratchPool<UpdateWorkspace<double>>&, ThreadBuffers<double>&);
extern template void apply_updates<std::complex<double>>(
    bunch_kaufman::PanelView<std::complex<double>>, std::uint64_t,
    std::span<const UpdateRecord<std::complex<double>>>, std::span<const std::int32_t>, const UpdateSettings&,
    const UpdateForm&, ScratchPool<UpdateWorkspace<std::complex<double>>>&, ThreadBuffers<std::complex<double>>&);
extern template void update_from_descendants<double>(bunch_kaufman::PanelView<double>, std::uint64_t,
                                                     std::span<const UpdateRecord<double>>,
                                                     std::span<const std::int32_t>, const UpdateSettings&,
                                                     ScratchPool<UpdateWorkspace<double>>&, ThreadBuffers<double>&);
extern template void update_from_descendants<std::complex<double>>(
    bunch_kaufman::PanelView<std::complex<double>>, std::uint64_t,
    std::span<const UpdateRecord<std::complex<double>>>, std::span<const std::int32_t>, const UpdateSettings&,
    ScratchPool<UpdateWorkspace<std::complex<double>>>&, ThreadBuffers<std::complex<double>>&);

}  // namespace kestrix
