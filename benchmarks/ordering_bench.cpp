// Fill-reducing orderings against their peers on model patterns: time per ordering
// and nnz(L) of the resulting Cholesky factor side by side (counter nnzL). Minimum
// degree and fill run beside SuiteSparse AMD (whose time includes its own
// symmetrisation of the input), nested dissection beside METIS_NodeND on larger
// models; ours runs in an arena of the given thread count (second argument), METIS
// is sequential; both run with the seeds 1, 2 and 3 (third argument), whose spread
// shows how much of a fill difference is the draw of one seed. With QUELLON_BENCH_MSH
// naming a tetrahedral MSH file (see nedelec_mesh.py) the Nedelec pattern of that
// unstructured mesh joins as model 6.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "geom/msh_reader.hpp"
#include "sparse-solver/kestrix.hpp"
#include "sparse-solver/tests/support/ordering_patterns.hpp"

namespace kt = kestrix::testing;

namespace {

enum Model { Grid2d, Grid3d, Nedelec, Grid2dLarge, Grid3dLarge, NedelecLarge, NedelecMesh };

kt::Pattern mesh_pattern() {
  const char* path = std::getenv("QUELLON_BENCH_MSH");
  if (!path) throw std::runtime_error("QUELLON_BENCH_MSH is not set");
  auto mesh = quellon::msh::read_msh(path);
  if (!mesh.ok()) throw std::runtime_error(mesh.error().message);
  return kt::nedelec_pattern(mesh->tets);
}

const kt::Pattern& model(int m) {
  static std::map<int, kt::Pattern> cache;
  auto it = cache.find(m);
  if (it != cache.end()) return it->second;
  kt::Pattern p;
  switch (m) {
    case Grid2d: p = kt::grid2d(500, 500); break;
    case Grid3d: p = kt::grid3d(50, 50, 50); break;
    case Nedelec: p = kt::nedelec_edges(24, 24, 24); break;
    case Grid2dLarge: p = kt::grid2d(1000, 1000); break;
    case Grid3dLarge: p = kt::grid3d(80, 80, 80); break;
    case NedelecLarge: p = kt::nedelec_edges(30, 30, 30); break;
    default: p = mesh_pattern(); break;
  }
  return cache.emplace(m, std::move(p)).first->second;
}

const char* model_name(int m) {
  switch (m) {
    case Grid2d: return "grid2d_500x500";
    case Grid3d: return "grid3d_50x50x50";
    case Nedelec: return "nedelec_tets_24x24x24";
    case Grid2dLarge: return "grid2d_1000x1000";
    case Grid3dLarge: return "grid3d_80x80x80";
    case NedelecLarge: return "nedelec_tets_30x30x30";
    default: return "nedelec_gmsh_via";
  }
}

template <class Order>
void run(benchmark::State& state, Order order) {
  const kt::Pattern& g = model(static_cast<int>(state.range(0)));
  state.SetLabel(model_name(static_cast<int>(state.range(0))));
  std::vector<std::int32_t> perm;
  tbb::task_arena arena(state.range(1) > 0 ? static_cast<int>(state.range(1)) : 1);
  for (auto _ : state) {
    arena.execute([&] { perm = order(g); });
    benchmark::DoNotOptimize(perm.data());
  }
  state.counters["n"] = static_cast<double>(g.n);
  state.counters["nnzA"] = static_cast<double>(g.adjncy.size());
  state.counters["nnzL"] = static_cast<double>(kt::cholesky_nnz(g, perm));
  // 48 bits of an FNV-1a hash of the permutation (exact in a double): equal hashes
  // for one and eight threads show the result does not depend on the thread count.
  std::uint64_t h = 14695981039346656037ULL;
  for (std::int32_t v : perm) h = (h ^ static_cast<std::uint32_t>(v)) * 1099511628211ULL;
  state.counters["perm_hash"] = static_cast<double>(h >> 16);
}

void BM_KestrixAmd(benchmark::State& state) {
  run(state, [](const kt::Pattern& g) { return *kestrix::quotient_graph::amd(g.view(), 10.0, true); });
}
void BM_SuiteSparseAmd(benchmark::State& state) {
  run(state, [](const kt::Pattern& g) { return kt::suitesparse_amd(g); });
}
void BM_KestrixAmf(benchmark::State& state) {
  run(state, [](const kt::Pattern& g) { return *kestrix::quotient_graph::amf(g.view(), 10.0); });
}
void BM_KestrixRcm(benchmark::State& state) {
  run(state, [](const kt::Pattern& g) { return *kestrix::rcm::reverse_cuthill_mckee(g.view()); });
}

void BM_KestrixNd(benchmark::State& state) {
  kestrix::NdOptions options;
  options.seed = static_cast<std::uint64_t>(state.range(2));
  run(state, [&](const kt::Pattern& g) { return *kestrix::node_nd::order(g.view(), std::nullopt, options); });
}
void BM_MetisNodeNd(benchmark::State& state) {
  const int seed = static_cast<int>(state.range(2));
  run(state, [&](const kt::Pattern& g) { return kt::metis_node_nd(g, seed); });
}

// The unstructured mesh model when a mesh file is given.
std::vector<std::int64_t> nd_models() {
  if (std::getenv("QUELLON_BENCH_MSH")) return {3, 4, 5, 6};
  return {3, 4, 5};
}

}  // namespace

BENCHMARK(BM_KestrixAmd)->ArgsProduct({{0, 1, 2}, {1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuiteSparseAmd)->ArgsProduct({{0, 1, 2}, {1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KestrixAmf)->ArgsProduct({{0, 1, 2}, {1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KestrixRcm)->ArgsProduct({{0, 1, 2}, {1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KestrixNd)->ArgsProduct({nd_models(), {1, 8}, {1, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MetisNodeNd)->ArgsProduct({nd_models(), {1}, {1, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
