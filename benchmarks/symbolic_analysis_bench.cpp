// Symbolic analysis of a 3D 7-point grid (100^3 by default; QUELLON_BENCH_GRID sets
// the edge) under a given geometric nested-dissection ordering: symmetric pattern,
// elimination tree, column counts, postorder and supernodes. CHOLMOD's
// cholmod_analyze_p with the same ordering runs beside it when SuiteSparse is there.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "sparse-solver/kestrix.hpp"

#ifdef QUELLON_HAVE_CHOLMOD
#include <cholmod.h>
#endif

namespace {

using U = std::vector<std::uint64_t>;

std::uint64_t grid_edge() {
  const char* env = std::getenv("QUELLON_BENCH_GRID");
  const long v = env ? std::atol(env) : 0;
  return v > 1 ? static_cast<std::uint64_t>(v) : 100;
}

// Lower triangle of the 7-point Laplacian on an m^3 grid, columns in x-fastest order.
struct Grid {
  std::uint64_t m = 0, n = 0;
  U col_ptr, row_idx, perm;
};

const Grid& grid() {
  static const Grid g = [] {
    Grid g;
    g.m = grid_edge();
    const std::uint64_t m = g.m;
    g.n = m * m * m;
    g.col_ptr.push_back(0);
    for (std::uint64_t z = 0; z < m; ++z)
      for (std::uint64_t y = 0; y < m; ++y)
        for (std::uint64_t x = 0; x < m; ++x) {
          const std::uint64_t j = x + m * (y + m * z);
          g.row_idx.push_back(j);
          if (x + 1 < m) g.row_idx.push_back(j + 1);
          if (y + 1 < m) g.row_idx.push_back(j + m);
          if (z + 1 < m) g.row_idx.push_back(j + m * m);
          g.col_ptr.push_back(g.row_idx.size());
        }
    // Geometric nested dissection: the middle plane of the longest side goes last,
    // the two halves before it; positions are handed out from the top down.
    struct Box {
      std::array<std::uint64_t, 3> lo, hi;
    };
    g.perm.assign(g.n, 0);
    std::uint64_t next = g.n;
    std::vector<Box> stack{{{0, 0, 0}, {m, m, m}}};
    const auto take = [&](const Box& b) {
      for (std::uint64_t z = b.lo[2]; z < b.hi[2]; ++z)
        for (std::uint64_t y = b.lo[1]; y < b.hi[1]; ++y)
          for (std::uint64_t x = b.lo[0]; x < b.hi[0]; ++x) g.perm[--next] = x + m * (y + m * z);
    };
    while (!stack.empty()) {
      const Box b = stack.back();
      stack.pop_back();
      int d = 0;
      for (int k = 1; k < 3; ++k)
        if (b.hi[k] - b.lo[k] > b.hi[d] - b.lo[d]) d = k;
      const std::uint64_t len = b.hi[d] - b.lo[d];
      if (len < 3) {
        take(b);
        continue;
      }
      const std::uint64_t mid = b.lo[d] + len / 2;
      Box sep = b, left = b, right = b;
      sep.lo[d] = mid;
      sep.hi[d] = mid + 1;
      left.hi[d] = mid;
      right.lo[d] = mid + 1;
      take(sep);
      stack.push_back(left);
      stack.push_back(right);
    }
    return g;
  }();
  return g;
}

struct Outcome {
  std::uint64_t nnz_l = 0;
  std::uint64_t supernodes = 0;
};

// The analysis steps after the ordering, as the finish phase runs them.
Outcome analyse(const Grid& g) {
  using namespace kestrix;
  const SymmetricPattern pattern = csc::symmetric_pattern(g.n, g.col_ptr, g.row_idx);
  column_counts::EtreeAndCounts tc = column_counts::etree_and_counts(pattern, g.perm);
  Outcome out;
  out.nnz_l = std::accumulate(tc.col_counts.begin(), tc.col_counts.end(), std::uint64_t{0});
  const U post = postorder::size_ordered_postorder(tc.etree);
  EliminationTree tree = race::relabel_tree(tc.etree, post, postorder::inverse(post));
  U counts = postorder::gather(tc.col_counts, post);
  const SupernodeSettings settings;
  const AmalgamationMode mode = supernode::resolve_amalgamation_mode(settings, tree);
  if (mode == AmalgamationMode::Renumber) {
    const std::vector<std::uint8_t> mask = supernode::mergeable_mask(
        supernode::fundamental_supernodes(tree, counts), counts, settings.small_width);
    const U post2 = postorder::merge_aware_postorder(tree, mask);
    tree = race::relabel_tree(tree, post2, postorder::inverse(post2));
    counts = postorder::gather(counts, post2);
  }
  const std::vector<Supernode> list = supernode::amalgamate(
      supernode::fundamental_supernodes(tree, counts), counts, g.n, settings, mode);
  out.supernodes = list.size();
  return out;
}

void BM_kestrix_symbolic(benchmark::State& state) {
  const Grid& g = grid();
  Outcome out;
  for (auto _ : state) {
    out = analyse(g);
    benchmark::DoNotOptimize(out);
  }
  state.counters["n"] = static_cast<double>(g.n);
  state.counters["nnz_L"] = static_cast<double>(out.nnz_l);
  state.counters["supernodes"] = static_cast<double>(out.supernodes);
}
BENCHMARK(BM_kestrix_symbolic)->Unit(benchmark::kMillisecond)->Iterations(5);

#ifdef QUELLON_HAVE_CHOLMOD
// cholmod_analyze_p with the given ordering; arg 0 = simplicial (etree, postorder,
// counts), arg 1 = supernodal (adds supernodes and their row structures).
void BM_cholmod_analyze(benchmark::State& state) {
  const Grid& g = grid();
  cholmod_common c;
  cholmod_start(&c);
  c.nmethods = 1;
  c.method[0].ordering = CHOLMOD_GIVEN;
  c.postorder = 1;
  c.supernodal = state.range(0) ? CHOLMOD_SUPERNODAL : CHOLMOD_SIMPLICIAL;
  cholmod_sparse* a = cholmod_allocate_sparse(g.n, g.n, g.row_idx.size(), 1, 1, -1, CHOLMOD_PATTERN, &c);
  auto* ap = static_cast<int*>(a->p);
  auto* ai = static_cast<int*>(a->i);
  for (std::uint64_t j = 0; j <= g.n; ++j) ap[j] = static_cast<int>(g.col_ptr[j]);
  for (std::uint64_t k = 0; k < g.row_idx.size(); ++k) ai[k] = static_cast<int>(g.row_idx[k]);
  std::vector<int> perm(g.perm.begin(), g.perm.end());
  double nnz_l = 0, supernodes = 0;
  for (auto _ : state) {
    cholmod_factor* l = cholmod_analyze_p(a, perm.data(), nullptr, 0, &c);
    nnz_l = c.lnz;
    supernodes = l->is_super ? static_cast<double>(l->nsuper) : 0;
    cholmod_free_factor(&l, &c);
  }
  state.counters["nnz_L"] = nnz_l;
  state.counters["supernodes"] = supernodes;
  cholmod_free_sparse(&a, &c);
  cholmod_finish(&c);
}
BENCHMARK(BM_cholmod_analyze)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
#endif

}  // namespace

BENCHMARK_MAIN();
