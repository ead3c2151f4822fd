// Symbolic analysis of a 3D 7-point grid (100^3 by default; QUELLON_BENCH_GRID sets
// the edge) under a given geometric nested-dissection ordering: symmetric pattern,
// elimination tree, column counts, postorder and supernodes. CHOLMOD's
// cholmod_analyze_p with the same ordering runs beside it when SuiteSparse is there.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "benchmarks/support/grid.hpp"
#include "sparse-solver/kestrix.hpp"

#ifdef QUELLON_HAVE_CHOLMOD
#include <cholmod.h>
#endif

namespace {

using U = std::vector<std::uint64_t>;

// Lower triangle of the 7-point Laplacian on an m^3 grid and its geometric ND order.
struct Grid {
  std::uint64_t m = 0, n = 0;
  U col_ptr, row_idx, perm;
};

const Grid& grid() {
  static const Grid g = [] {
    quellon::bench::GridPattern p = quellon::bench::grid_pattern(quellon::bench::grid_edge(100));
    return Grid{p.m, p.n, std::move(p.col_ptr), std::move(p.row_idx), quellon::bench::grid_nested_dissection(p.m)};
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
