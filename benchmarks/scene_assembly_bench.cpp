// Scene assembly of 10, 100 and 1000 overlapping solids (boxes and 24-segment cylinders,
// alternating) with one sheet across them, stage by stage (snap and facet input,
// arrangement, classification and emission, welding and the rest, self-check), with 1
// and 8 threads, beside CGAL in the same run: the regions folded from the last solid to
// the first with PMP::corefine_and_compute_difference (each solid minus the union of the
// later ones) and corefine_and_compute_union (that union grown), on Epeck.
#include <benchmark/benchmark.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Surface_mesh.h>

#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/scene/assemble.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"

namespace {

using tessark::FacetedSolid;
using tessark::Tri;
using tessark::Vec3;

// A closed cylinder of `segments` sides around the z axis: flat caps entering whole,
// the side triangle by triangle.
FacetedSolid cylinder(const Vec3& c, double r, double h, int segments) {
  std::vector<Vec3> bottom, top;
  const double pi = 3.141592653589793;
  for (int i = 0; i < segments; ++i) {
    const double a = 2 * pi * i / segments;
    bottom.push_back({c[0] + r * std::cos(a), c[1] + r * std::sin(a), c[2]});
    top.push_back({c[0] + r * std::cos(a), c[1] + r * std::sin(a), c[2] + h});
  }
  FacetedSolid s;
  std::vector<Tri> tris;
  for (int i = 1; i + 1 < segments; ++i) tris.push_back({{bottom[0], bottom[i + 1], bottom[i]}});
  s.push_face(tessark::PlanarFacet::make(std::vector<Vec3>(bottom.rbegin(), bottom.rend())), tris, 0);
  s.push_carrier({tessark::Carrier::Plane{bottom[0], {0, 0, -1}}});
  tris.clear();
  for (int i = 1; i + 1 < segments; ++i) tris.push_back({{top[0], top[i], top[i + 1]}});
  s.push_face(tessark::PlanarFacet::make(top), tris, 1);
  s.push_carrier({tessark::Carrier::Plane{top[0], {0, 0, 1}}});
  for (int i = 0; i < segments; ++i) {
    const int j = (i + 1) % segments;
    s.triangles.push_back({{bottom[i], bottom[j], top[j]}});
    s.triangles.push_back({{bottom[i], top[j], top[i]}});
    s.triangle_faces.insert(s.triangle_faces.end(), 2, 2);
  }
  s.push_carrier({tessark::Carrier::Facets{}});
  return s;
}

// n solids in a cube of side about n^(1/3) · 1.2, so that each overlaps a few others,
// and a sheet through the middle.
struct Case {
  std::vector<FacetedSolid> objects;
  std::vector<std::uint32_t> ids;
  std::vector<tessark::SheetEntry> sheets;
};

const Case& scene(int n) {
  static std::map<int, std::unique_ptr<Case>> cases;
  auto& slot = cases[n];
  if (slot) return *slot;
  slot = std::make_unique<Case>();
  std::mt19937_64 rng(68);
  const double side = 1.2 * std::cbrt(static_cast<double>(n));
  std::uniform_real_distribution<double> at(0, side), size(0.6, 1.4);
  for (int i = 0; i < n; ++i) {
    const Vec3 lo{at(rng), at(rng), at(rng)};
    if (i % 2 == 0)
      slot->objects.push_back(tessark::testing::box_solid(lo, {lo[0] + size(rng), lo[1] + size(rng), lo[2] + size(rng)}));
    else
      slot->objects.push_back(cylinder(lo, 0.5 * size(rng), size(rng), 24));
    slot->ids.push_back(static_cast<std::uint32_t>(i + 1));
  }
  const double h = side / 2 + 0.123456789, lo = -1, hi = side + 2;
  FacetedSolid sheet;
  const Vec3 a{lo, lo, h}, b{hi, lo, h}, c{hi, hi, h}, d{lo, hi, h};
  const Tri tris[2] = {{{a, b, c}}, {{a, c, d}}};
  sheet.push_face(tessark::PlanarFacet::make({a, b, c, d}), tris, 0);
  sheet.push_carrier({tessark::Carrier::Plane{a, {0, 0, 1}}});
  slot->sheets.push_back({std::move(sheet), 1});
  return *slot;
}

double timing(const tessark::log::Session& s, std::string_view name) {
  for (const auto& t : s.timings)
    if (t.name == name) return t.seconds;
  return 0;
}

void BM_SceneAssembly(benchmark::State& state) {
  const Case& c = scene(static_cast<int>(state.range(0)));
  const auto threads = static_cast<std::size_t>(state.range(1));
  double t_arrange = 0, t_classify = 0, t_check = 0, t_whole = 0;
  std::size_t triangles = 0;
  for (auto _ : state) {
    quellon::pool::run_with_threads(threads, [&] {
      tessark::log::begin();
      const auto t0 = std::chrono::steady_clock::now();
      auto plc = tessark::scene::assemble(tessark::Scene{c.objects, c.ids, c.sheets});
      t_whole += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const tessark::log::Session s = tessark::log::end(t0);
      if (!plc.ok()) {
        state.SkipWithError(tessark::to_text(plc.error()).c_str());
        return;
      }
      t_arrange += timing(s, "assemble.arrange");
      t_classify += timing(s, "assemble.classify_emit");
      t_check += timing(s, "assemble.check");
      triangles = plc->triangles.size();
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plc_triangles"] = static_cast<double>(triangles);
  state.counters["arrange_s"] = t_arrange / n;
  state.counters["classify_emit_s"] = t_classify / n;
  state.counters["check_s"] = t_check / n;
  // Snap, facet input, welding and the rest.
  state.counters["other_s"] = (t_whole - t_arrange - t_classify - t_check) / n;
  state.counters["whole_s"] = t_whole / n;
}

void BM_SceneFold_CGAL(benchmark::State& state) {
  using Epeck = CGAL::Exact_predicates_exact_constructions_kernel;
  using Mesh = CGAL::Surface_mesh<Epeck::Point_3>;
  namespace PMP = CGAL::Polygon_mesh_processing;
  const Case& c = scene(static_cast<int>(state.range(0)));
  auto to_cgal = [](const FacetedSolid& s) {
    Mesh out;
    std::map<Vec3, Mesh::Vertex_index> v;
    for (const Tri& t : s.triangles) {
      std::array<Mesh::Vertex_index, 3> f;
      for (int k = 0; k < 3; ++k) {
        auto [it, added] = v.try_emplace(t.v[k]);
        if (added) it->second = out.add_vertex(Epeck::Point_3(t.v[k][0], t.v[k][1], t.v[k][2]));
        f[k] = it->second;
      }
      out.add_face(f[0], f[1], f[2]);
    }
    return out;
  };
  std::size_t faces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Mesh> meshes;
    for (const FacetedSolid& s : c.objects) meshes.push_back(to_cgal(s));
    state.ResumeTiming();
    Mesh later = meshes.back();
    faces = later.number_of_faces();
    for (std::size_t k = meshes.size() - 1; k-- > 0;) {
      Mesh region, grown;
      Mesh a = meshes[k], b = later;
      if (!PMP::corefine_and_compute_difference(a, b, region)) state.SkipWithError("CGAL difference failed");
      faces += region.number_of_faces();
      Mesh a2 = meshes[k];
      if (!PMP::corefine_and_compute_union(a2, later, grown)) state.SkipWithError("CGAL union failed");
      later = std::move(grown);
    }
  }
  state.counters["region_triangles"] = static_cast<double>(faces);
}

// Time covers the whole assembly; the counters split it by stage.
BENCHMARK(BM_SceneAssembly)->ArgsProduct({{10, 100, 1000}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SceneFold_CGAL)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
