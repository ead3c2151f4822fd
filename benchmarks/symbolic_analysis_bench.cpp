// The sparse solver's symbolic analysis beside CHOLMOD's (when SuiteSparse is there):
//
// - BM_kestrix_analyze / BM_cholmod_analyze: the whole analysis with its choice of
//   ordering: our race (minimum degree, minimum fill and RCM, nested dissection
//   through its gates) on 1 and 8 threads, CHOLMOD's cholmod_analyze with its default
//   methods (arg 1 = 0: AMD, then METIS only when AMD's factor looks costly by its own
//   rule) and made to try both (arg 1 = 1: AMD and METIS, the smaller factor kept, as
//   our race does whenever its gates open). Counters: nnz_L and the ordering used
//   (ours: 1 Amd, 2 Amf, 3 MetisND, 4 Rcm).
// - BM_kestrix_supernodal / BM_cholmod_supernodal: the supernodal symbolic steps alone
//   for one given permutation (ours: pattern, tree and counts, finish, schedule rows;
//   CHOLMOD: cholmod_analyze_p, supernodal), under minimum degree (arg 1 = 0) and
//   nested dissection (arg 1 = 1).
//
// Models (first argument): 0 a 3D 7-point grid 50^3, 1 a 2D 5-point grid 700^2, 2 a
// structured Nedelec edge pattern 24^3, 3 the Nedelec pattern of the unstructured
// gmsh mesh named by QUELLON_BENCH_MSH (see nedelec_mesh.py).
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "geom/msh_reader.hpp"
#include "sparse-solver/kestrix.hpp"
#include "sparse-solver/tests/support/ordering_patterns.hpp"

#ifdef QUELLON_HAVE_CHOLMOD
#include <cholmod.h>
#endif

namespace {

namespace kt = kestrix::testing;
using U = std::vector<std::uint64_t>;

// A lower-triangle pattern with the diagonal, and the permutations of the second
// benchmark (computed once, outside the timings).
struct Model {
  const char* name;
  std::uint64_t n = 0;
  U col_ptr, row_idx;
  U amd, nd;
};

Model make_model(const char* name, const kt::Pattern& g) {
  Model m{name, g.n, {0}, {}, {}, {}};
  for (std::size_t j = 0; j < g.n; ++j) {
    m.row_idx.push_back(j);
    for (std::int32_t p = g.xadj[j]; p < g.xadj[j + 1]; ++p)
      if (static_cast<std::size_t>(g.adjncy[static_cast<std::size_t>(p)]) > j)
        m.row_idx.push_back(static_cast<std::uint64_t>(g.adjncy[static_cast<std::size_t>(p)]));
    m.col_ptr.push_back(m.row_idx.size());
  }
  const auto amd = *kestrix::quotient_graph::amd(g.view(), 10.0, true);
  const auto nd = *kestrix::node_nd::order(g.view(), std::nullopt, kestrix::NdOptions{});
  m.amd.assign(amd.begin(), amd.end());
  m.nd.assign(nd.begin(), nd.end());
  return m;
}

const Model& model(int k) {
  static std::map<int, Model> cache;
  if (auto it = cache.find(k); it != cache.end()) return it->second;
  switch (k) {
    case 0: return cache.emplace(k, make_model("grid3d_50", kt::grid3d(50, 50, 50))).first->second;
    case 1: return cache.emplace(k, make_model("grid2d_700", kt::grid2d(700, 700))).first->second;
    case 2: return cache.emplace(k, make_model("nedelec_tets_24", kt::nedelec_edges(24, 24, 24))).first->second;
    default: {
      const char* path = std::getenv("QUELLON_BENCH_MSH");
      if (!path) throw std::runtime_error("QUELLON_BENCH_MSH is not set");
      auto mesh = quellon::msh::read_msh(path);
      if (!mesh.ok()) throw std::runtime_error(mesh.error().message);
      return cache.emplace(k, make_model("nedelec_gmsh_via", kt::nedelec_pattern(mesh->tets))).first->second;
    }
  }
}

std::vector<std::int64_t> models() {
  if (std::getenv("QUELLON_BENCH_MSH")) return {0, 1, 2, 3};
  return {0, 1, 2};
}

void BM_kestrix_analyze(benchmark::State& state) {
  const Model& m = model(static_cast<int>(state.range(0)));
  state.SetLabel(m.name);
  kestrix::LdltSettings settings;
  settings.threads = kestrix::ThreadCount::fixed(static_cast<std::size_t>(state.range(1)));
  double nnz_l = 0, ordering = 0;
  for (auto _ : state) {
    auto a = kestrix::analysis::analyze_in_pool(m.n, m.col_ptr, m.row_idx, settings);
    if (!a.ok()) throw std::runtime_error(a.error().message);
    nnz_l = static_cast<double>(a->nnz_l);
    ordering = static_cast<double>(a->ordering);
  }
  state.counters["nnz_L"] = nnz_l;
  state.counters["ordering"] = ordering;
}

void BM_kestrix_supernodal(benchmark::State& state) {
  const Model& m = model(static_cast<int>(state.range(0)));
  state.SetLabel(m.name);
  kestrix::LdltSettings settings;
  settings.ordering_settings.given_ordering = std::make_shared<const U>(state.range(1) ? m.nd : m.amd);
  double nnz_l = 0, supernodes = 0;
  tbb::task_arena one(1);
  for (auto _ : state) {
    one.execute([&] {
      auto a = kestrix::analysis::analyze(m.n, m.col_ptr, m.row_idx, settings);
      if (!a.ok()) throw std::runtime_error(a.error().message);
      benchmark::DoNotOptimize(a->schedule().rows.data());
      nnz_l = static_cast<double>(a->nnz_l);
      supernodes = static_cast<double>(a->supernodes.size());
    });
  }
  state.counters["nnz_L"] = nnz_l;
  state.counters["supernodes"] = supernodes;
}

#ifdef QUELLON_HAVE_CHOLMOD
cholmod_sparse* cholmod_pattern(const Model& m, cholmod_common* c) {
  cholmod_sparse* a = cholmod_allocate_sparse(m.n, m.n, m.row_idx.size(), 1, 1, -1, CHOLMOD_PATTERN, c);
  auto* ap = static_cast<int*>(a->p);
  auto* ai = static_cast<int*>(a->i);
  for (std::uint64_t j = 0; j <= m.n; ++j) ap[j] = static_cast<int>(m.col_ptr[j]);
  for (std::uint64_t k = 0; k < m.row_idx.size(); ++k) ai[k] = static_cast<int>(m.row_idx[k]);
  return a;
}

void BM_cholmod_analyze(benchmark::State& state) {
  const Model& m = model(static_cast<int>(state.range(0)));
  state.SetLabel(m.name);
  cholmod_common c;
  cholmod_start(&c);
  c.supernodal = CHOLMOD_SUPERNODAL;
  if (state.range(1) == 1) {
    c.nmethods = 2;
    c.method[0].ordering = CHOLMOD_AMD;
    c.method[1].ordering = CHOLMOD_METIS;
  }
  cholmod_sparse* a = cholmod_pattern(m, &c);
  double nnz_l = 0, ordering = 0;
  for (auto _ : state) {
    cholmod_factor* l = cholmod_analyze(a, &c);
    nnz_l = c.lnz;
    ordering = l->ordering;  // CHOLMOD_AMD 2, CHOLMOD_METIS 3, CHOLMOD_NESDIS 4
    cholmod_free_factor(&l, &c);
  }
  state.counters["nnz_L"] = nnz_l;
  state.counters["ordering"] = ordering;
  cholmod_free_sparse(&a, &c);
  cholmod_finish(&c);
}

void BM_cholmod_supernodal(benchmark::State& state) {
  const Model& m = model(static_cast<int>(state.range(0)));
  state.SetLabel(m.name);
  cholmod_common c;
  cholmod_start(&c);
  c.nmethods = 1;
  c.method[0].ordering = CHOLMOD_GIVEN;
  c.postorder = 1;
  c.supernodal = CHOLMOD_SUPERNODAL;
  cholmod_sparse* a = cholmod_pattern(m, &c);
  const U& given = state.range(1) ? m.nd : m.amd;
  std::vector<int> perm(given.begin(), given.end());
  double nnz_l = 0, supernodes = 0;
  for (auto _ : state) {
    cholmod_factor* l = cholmod_analyze_p(a, perm.data(), nullptr, 0, &c);
    nnz_l = c.lnz;
    supernodes = static_cast<double>(l->nsuper);
    cholmod_free_factor(&l, &c);
  }
  state.counters["nnz_L"] = nnz_l;
  state.counters["supernodes"] = supernodes;
  cholmod_free_sparse(&a, &c);
  cholmod_finish(&c);
}
#endif

}  // namespace

BENCHMARK(BM_kestrix_analyze)->ArgsProduct({models(), {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_kestrix_supernodal)->ArgsProduct({models(), {0, 1}})->Unit(benchmark::kMillisecond);
#ifdef QUELLON_HAVE_CHOLMOD
BENCHMARK(BM_cholmod_analyze)->ArgsProduct({models(), {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cholmod_supernodal)->ArgsProduct({models(), {0, 1}})->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_MAIN();
