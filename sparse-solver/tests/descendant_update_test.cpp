#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <numeric>
#include <random>
#include <vector>

#include "common/thread_pool.hpp"
#include "sparse-solver/numeric/ldlt/descendant_update.hpp"
#include "sparse-solver/tests/support/dense_reference.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix {
namespace {

using cd = std::complex<double>;

// A factored descendant: its rows (own columns, then off-diagonal rows), panel and D.
template <class T>
struct Descendant {
  std::vector<std::uint32_t> rows;
  std::size_t ncols;
  std::vector<T> panel, d_diag, d_sub;
  std::vector<std::uint8_t> kind;

  SourcePanel<T> view() const {
    return {panel.data(), rows.size(), ncols, rows.data(), d_diag.data(), d_sub.data(), kind.data()};
  }
};

template <class T>
Descendant<T> descendant(std::mt19937_64& rng, std::uint32_t first, std::size_t ncols, std::vector<std::uint32_t> off,
                         std::vector<std::size_t> two_by_two) {
  Descendant<T> d;
  d.ncols = ncols;
  for (std::uint32_t c = 0; c < ncols; ++c) d.rows.push_back(first + c);
  d.rows.insert(d.rows.end(), off.begin(), off.end());
  d.panel = testing::random_panel<T>(rng, d.rows.size(), ncols, 1.0);
  d.d_diag.resize(ncols);
  d.d_sub.assign(ncols, T(0));
  d.kind.assign(ncols, 0);
  for (T& x : d.d_diag) x = testing::random_scalar<T>(rng);
  for (std::size_t l : two_by_two) {
    d.kind[l] = 1;
    d.d_sub[l] = testing::random_scalar<T>(rng);
  }
  return d;
}

// The record of a descendant against target columns [first, first + ncols).
template <class T>
UpdateRecord<T> record(const Descendant<T>& d, std::uint64_t first, std::size_t ncols) {
  const auto off = d.rows.begin() + static_cast<std::ptrdiff_t>(d.ncols);
  const std::uint64_t s = std::lower_bound(off, d.rows.end(), first) - off;
  const std::uint64_t e = std::lower_bound(off, d.rows.end(), first + ncols) - off;
  return {d.view(), s, e};
}

// target(map[r], c - first) -= (L_off D L_off^T)(r, c) for every row r >= c of the descendant.
template <class T>
void brute_force_update(std::vector<T>& target, std::size_t ld, std::uint64_t first, std::size_t ncols, const Descendant<T>& d,
                 const std::vector<std::int32_t>& map) {
  const std::size_t nr = d.rows.size(), nc = d.ncols;
  std::vector<T> dm(nc * nc, T(0));
  for (std::size_t l = 0; l < nc; ++l) {
    dm[l + l * nc] = d.d_diag[l];
    if (d.kind[l]) dm[l + 1 + l * nc] = dm[l + (l + 1) * nc] = d.d_sub[l];
  }
  for (std::size_t a = nc; a < nr; ++a)
    for (std::size_t b = nc; b <= a; ++b) {
      const std::uint32_t r = d.rows[a], c = d.rows[b];
      if (c < first || c >= first + ncols) continue;
      T s(0);
      for (std::size_t l = 0; l < nc; ++l)
        for (std::size_t q = 0; q < nc; ++q) s += d.panel[a + l * nr] * dm[l + q * nc] * d.panel[b + q * nr];
      target[static_cast<std::size_t>(map[r]) + (c - first) * ld] -= s;
    }
}

// The records of descendants against j's columns, a random starting panel, and that
// panel with every update applied by brute force.
template <class T>
struct UpdateCase {
  std::vector<UpdateRecord<T>> records;
  std::vector<T> start, want;
};

template <class T>
UpdateCase<T> update_case(std::mt19937_64& rng, const std::vector<Descendant<T>>& ds, std::uint64_t first,
                          std::size_t ncols_j, std::size_t nrows, const std::vector<std::int32_t>& map) {
  UpdateCase<T> c;
  for (const auto& d : ds) c.records.push_back(record(d, first, ncols_j));
  c.start = testing::random_panel<T>(rng, nrows, ncols_j, 1.0);
  c.want = c.start;
  for (const auto& d : ds) brute_force_update(c.want, nrows, first, ncols_j, d, map);
  return c;
}

template <class T>
void updates_match_brute_force(std::size_t ncols_j) {
  std::mt19937_64 rng(41 + ncols_j);
  const std::uint64_t first = 10;
  std::vector<std::uint32_t> rows_j(ncols_j);
  std::iota(rows_j.begin(), rows_j.end(), static_cast<std::uint32_t>(first));
  for (std::uint32_t r : {120u, 125u, 130u, 140u}) rows_j.push_back(r);
  std::vector<std::int32_t> map(200, -1);
  for (std::size_t i = 0; i < rows_j.size(); ++i) map[rows_j[i]] = static_cast<std::int32_t>(i);
  const std::uint32_t last = static_cast<std::uint32_t>(first + ncols_j - 1);

  // A small descendant with rows before j's columns, one touching only j's last column,
  // and a wide one with 2x2 pivots whose rows cover both halves of j.
  std::vector<std::uint32_t> wide_rows;
  for (std::uint32_t r = static_cast<std::uint32_t>(first); r <= last; r += 2) wide_rows.push_back(r);
  wide_rows.insert(wide_rows.end(), {120, 125, 140});
  const std::vector<Descendant<T>> ds = {
      descendant<T>(rng, 0, 5, {7, 10, 12, 13, 40, 41, last, 120, 130}, {}),
      descendant<T>(rng, 5, 3, {last, 125, 140}, {0}),
      descendant<T>(rng, 200, 40, wide_rows, {0, 10, 38}),
  };
  const std::size_t nrows = rows_j.size();
  const auto [records, start, want] = update_case(rng, ds, first, ncols_j, nrows, map);

  struct Form {
    const char* name;
    std::uint64_t small, t1, t2;
  };
  const Form forms[] = {{"default", 4096, 1000000, 100000000},
                        {"small path for all", ~0ull, ~0ull, ~0ull},
                        {"product path for all", 0, ~0ull, ~0ull},
                        {"heavy (chunked when wide enough)", 0, 0, 0}};
  quellon::pool::run_with_threads(4, [&] {
    for (const Form& f : forms) {
      UpdateSettings s;
      s.small_update_work = f.small;
      s.product_parallel_work = f.t1;
      s.update_parallel_work = f.t2;
      s.product.block_cols = 16;
      s.product.split_intensity = 1;  // complex blocks through the split kernel as well
      ScratchPool<UpdateWorkspace<T>> pool;
      ThreadBuffers<T> products;
      std::vector<T> got = start;
      update_from_descendants<T>({got.data(), nrows, ncols_j}, first, records, map, s, pool, products);
      // The product buffers are left all zero for the next use.
      std::vector<T> again = start;
      update_from_descendants<T>({again.data(), nrows, ncols_j}, first, records, map, s, pool, products);
      EXPECT_EQ(again, got) << f.name;
      std::vector<T> diff(got.size());
      for (std::size_t i = 0; i < got.size(); ++i) diff[i] = got[i] - want[i];
      EXPECT_LT(testing::frob(diff) / testing::frob(want), 1e-14) << f.name << ", " << ncols_j << " columns";
      for (std::size_t c = 0; c < ncols_j; ++c)
        for (std::size_t i = 0; i < c; ++i) EXPECT_EQ(got[i + c * nrows], start[i + c * nrows]) << "above the diagonal";
    }
  });
}

TEST(DescendantUpdate, RealMatchesBruteForce) {
  updates_match_brute_force<double>(63);
  updates_match_brute_force<double>(64);
}
TEST(DescendantUpdate, ComplexMatchesBruteForce) {
  updates_match_brute_force<cd>(63);
  updates_match_brute_force<cd>(100);
}

// A tall target (many off-diagonal rows) under heavy work: the parallel form cuts j's
// panel into tiles of rows, and must give every entry the bits that the same form gives on
// one thread, record by record, whatever kernels the library picks: through the library
// products and through the split kernel (real products underneath).
template <class T>
void tiles_match_one_thread(std::size_t ncols_j, std::uint64_t split_intensity) {
  std::mt19937_64 rng(59 + ncols_j);
  const std::uint64_t first = 100;
  std::vector<std::uint32_t> rows_j(ncols_j);
  std::iota(rows_j.begin(), rows_j.end(), static_cast<std::uint32_t>(first));
  for (std::uint32_t r = 2000; r < 2700; r += 2) rows_j.push_back(r);
  std::vector<std::int32_t> map(4000, -1);
  for (std::size_t i = 0; i < rows_j.size(); ++i) map[rows_j[i]] = static_cast<std::int32_t>(i);
  // Descendants whose rows are random parts of j's rows, some columns of j among them.
  std::vector<Descendant<T>> ds;
  for (std::size_t d = 0; d < 10; ++d) {
    std::vector<std::uint32_t> off;
    const std::size_t keep = 2 + rng() % 9;
    for (const std::uint32_t r : rows_j)
      if (rng() % 10 < keep) off.push_back(r);
    if (off.empty() || off.front() >= first + ncols_j) off.insert(off.begin(), static_cast<std::uint32_t>(first));
    const std::size_t nk = 1 + rng() % 24;
    std::vector<std::size_t> twos;
    for (std::size_t l = 0; l + 1 < nk; l += 5) twos.push_back(l);
    ds.push_back(descendant<T>(rng, 0, nk, off, twos));
  }
  const std::size_t nrows = rows_j.size();
  const auto [records, start, want] = update_case(rng, ds, first, ncols_j, nrows, map);

  UpdateSettings s;
  s.product_parallel_work = 100000;  // heavy: parallel forms, products above this through the row product
  s.update_parallel_work = 0;
  s.product.block_cols = 16;
  s.product.split_intensity = split_intensity;
  s.product.split_block = 48;
  const auto run = [&](std::size_t threads) {
    std::vector<T> got = start;
    quellon::pool::run_with_threads(threads, [&] {
      ScratchPool<UpdateWorkspace<T>> pool;
      ThreadBuffers<T> products;
      update_from_descendants<T>({got.data(), nrows, ncols_j}, first, records, map, s, pool, products);
    });
    return got;
  };
  const std::vector<T> one = run(1);
  for (const std::size_t threads : {2, 3, 8})
    EXPECT_TRUE(run(threads) == one) << ncols_j << " columns: tiles of " << threads << " threads changed entries";
  std::vector<T> diff(one.size());
  for (std::size_t i = 0; i < one.size(); ++i) diff[i] = one[i] - want[i];
  EXPECT_LT(testing::frob(diff) / testing::frob(want), 1e-13) << ncols_j << " columns";
}

TEST(DescendantUpdate, RealTilesMatchOneThread) {
  tiles_match_one_thread<double>(40, 64);   // one slice
  tiles_match_one_thread<double>(300, 64);  // column slices
}
TEST(DescendantUpdate, ComplexTilesMatchOneThread) {
  tiles_match_one_thread<cd>(40, 64);
  tiles_match_one_thread<cd>(300, 64);
  tiles_match_one_thread<cd>(40, 4);  // some blocks through the split kernel
  tiles_match_one_thread<cd>(300, 4);
}

TEST(DescendantUpdate, ColumnChunkRules) {
  UpdateSettings s;  // T1 = 1e6, T2 = 1e8
  const unsigned __int128 heavy = 100000000, light = 99999999;
  struct Case {
    std::size_t ncols;
    unsigned __int128 work;
    bool chunked;
    std::size_t chunk;
    std::uint64_t threshold;
  };
  const Case cases[] = {
      {63, heavy, false, 32, 1000000},  // 2 * 32 > 63: never split; its products may run in parallel
      {64, heavy, true, 32, dense::kNeverParallel},
      {64, light, false, 32, dense::kNeverParallel},
      {1024, heavy, true, 64, dense::kNeverParallel},
      {8192, heavy, true, 256, dense::kNeverParallel},
      {511, heavy, true, 32, dense::kNeverParallel},
  };
  for (const Case& c : cases) {
    const UpdatePlan p = plan_update(c.ncols, c.work, s);
    EXPECT_EQ(p.chunked, c.chunked) << c.ncols;
    EXPECT_EQ(p.chunk, c.chunk) << c.ncols;
    EXPECT_EQ(p.product_threshold, c.threshold) << c.ncols;
  }
}

}  // namespace
}  // namespace kestrix
