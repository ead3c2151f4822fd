// B-rep recovery (build_brep) on complexes of about 1e5 and 1e6 triangles, stage by
// stage (face grouping, absorption of thin faces, boundary chains, edges and curves,
// loops and surfaces with the internal co-edges and vertex faces, numbering), with 1 and
// 8 threads, beside scene assembly of the same scene in the same run: recovery is the
// step after assembly and should cost well under a quarter of it. No outside tool
// recovers a B-rep from facets, so assembly is the yardstick.
//
// Scene: a row of units, each a box pierced by a 96-segment cylinder of 16 rows (the
// later solid owns the overlap, so assembly cuts the box's faces along it) and a
// level-4 icosphere beside them; 12 units make about 1e5 triangles, 120 about 1e6.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/brep/absorb_faces.hpp"
#include "geometry-kernel/brep/build_brep.hpp"
#include "geometry-kernel/brep/chain_edges.hpp"
#include "geometry-kernel/brep/face_loops.hpp"
#include "geometry-kernel/brep/number_output.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/prim/icosphere.hpp"
#include "geometry-kernel/geom/scene/assemble.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"

namespace {

using tessark::FacetedSolid;
using tessark::Plc;
using tessark::Vec3;

struct Case {
  std::vector<FacetedSolid> objects;
  std::vector<std::uint32_t> ids;
  Plc plc;
};

const Case& scene(int units) {
  static std::map<int, std::unique_ptr<Case>> cases;
  auto& slot = cases[units];
  if (slot) return *slot;
  slot = std::make_unique<Case>();
  for (int i = 0; i < units; ++i) {
    const double x = 3.0 * i;
    slot->objects.push_back(tessark::testing::box_solid({x, 0, 0}, {x + 1, 1, 1}));
    slot->objects.push_back(tessark::prim::cylinder({x + 0.45, 0.55, -0.5}, {0, 0, 2}, 96, 16, 0.3));
    slot->objects.push_back(tessark::prim::icosphere({x + 1.0, 2.2, 0.5}, 4, 0.6));
  }
  for (std::size_t k = 0; k < slot->objects.size(); ++k) slot->ids.push_back(static_cast<std::uint32_t>(k + 1));
  auto plc = tessark::scene::assemble(tessark::Scene{slot->objects, slot->ids, {}});
  if (plc.ok()) slot->plc = std::move(plc).value();
  return *slot;
}

double seconds_since(std::chrono::steady_clock::time_point& t) {
  const auto now = std::chrono::steady_clock::now();
  const double s = std::chrono::duration<double>(now - t).count();
  t = now;
  return s;
}

void BM_SceneAssembly(benchmark::State& state) {
  const Case& c = scene(static_cast<int>(state.range(0)));
  const auto threads = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    quellon::pool::run_with_threads(threads, [&] {
      auto plc = tessark::scene::assemble(tessark::Scene{c.objects, c.ids, {}});
      if (!plc.ok()) state.SkipWithError(tessark::to_text(plc.error()).c_str());
      benchmark::DoNotOptimize(plc);
    });
  }
  state.counters["plc_triangles"] = static_cast<double>(c.plc.triangles.size());
}

// build_brep's stages run one by one, in its order, each timed.
void BM_BuildBrep(benchmark::State& state) {
  namespace build = tessark::build;
  const Plc& plc = scene(static_cast<int>(state.range(0))).plc;
  if (plc.triangles.empty()) state.SkipWithError("the scene does not assemble");
  const auto threads = static_cast<std::size_t>(state.range(1));
  std::map<std::string, double> stage;
  std::size_t faces = 0, edges = 0;
  for (auto _ : state) {
    quellon::pool::run_with_threads(threads, [&] {
      auto t = std::chrono::steady_clock::now();
      const double tol = tessark::brep::tol(plc.vertices);
      const build::VertexPairMap sides = build::triangle_sides(plc);
      build::FaceGroups groups = build::group_faces(plc, sides);
      stage["group_s"] += seconds_since(t);
      groups = build::absorb_thin_faces(plc, sides, std::move(groups), tol);
      stage["absorb_s"] += seconds_since(t);
      const build::BoundaryNetwork network = build::boundary_chains(plc, sides, groups, tol);
      stage["chains_s"] += seconds_since(t);
      build::ChainEdges chains = build::chain_edges(plc, groups.faces, network, tol);
      stage["edges_s"] += seconds_since(t);
      build::LoopsAndSurfaces loops = build::face_loops(plc, groups.faces, chains, tol);
      build::internal_coedges(loops.coedges, chains, network);
      build::vertex_faces(chains, plc, groups.triangle_face);
      stage["loops_s"] += seconds_since(t);
      const tessark::BrepModel model =
          build::number_output(plc, std::move(groups.faces), std::move(loops.surfaces), std::move(chains.edges),
                               std::move(loops.coedges), std::move(chains.vertices));
      stage["number_s"] += seconds_since(t);
      faces = model.faces.size();
      edges = model.edges.size();
    });
  }
  const double n = static_cast<double>(state.iterations());
  for (const auto& [name, total] : stage) state.counters[name] = total / n;
  state.counters["plc_triangles"] = static_cast<double>(plc.triangles.size());
  state.counters["faces"] = static_cast<double>(faces);
  state.counters["edges"] = static_cast<double>(edges);
}

// The driver itself, to check that the stages above add up to it.
void BM_BuildBrepWhole(benchmark::State& state) {
  const Plc& plc = scene(static_cast<int>(state.range(0))).plc;
  const auto threads = static_cast<std::size_t>(state.range(1));
  for (auto _ : state)
    quellon::pool::run_with_threads(threads, [&] { benchmark::DoNotOptimize(tessark::build_brep(plc)); });
}

BENCHMARK(BM_SceneAssembly)->ArgsProduct({{12, 120}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildBrep)->ArgsProduct({{12, 120}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildBrepWhole)->ArgsProduct({{12, 120}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
