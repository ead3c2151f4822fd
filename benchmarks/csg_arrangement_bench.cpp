// The planar arrangement of a slab facet crossed by 10^2, 10^3 and 10^4 square vias (four
// side facets each), with 1 and 8 threads (and 2 at 10^4, for runs on two cores): every
// stage from the boxes to the per-facet constrained triangulations. Beside it, CGAL's 2-D
// constrained Delaunay triangulation (Epick) of the same constraints on the slab: its
// outline and every via's square.
#include <benchmark/benchmark.h>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <cmath>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/planar.hpp"

namespace {

using tessark::Tri;
using tessark::Vec3;
using tessark::planar::InputFacet;

// Via i spans i + 0.25 to i + 0.75 along each axis, which leaves a gap of 0.5 to the next one, so
// no via touches another or the slab's outline. The slab's height 0.37 lies strictly between the
// vias' ends at -1 and 1, so every side facet crosses the slab.
constexpr double kPitch = 1.0, kHalf = 0.25, kSlabZ = 0.37;

// Vias per row of the square grid. The root is rounded, so a count that is no perfect square
// changes: 1000 gives 31.6, hence 32 a side and 1024 vias.
int side_of(long vias) { return static_cast<int>(std::lround(std::sqrt(static_cast<double>(vias)))); }

// The corners run o, o + du, o + du + dv, o + dv, so the winding follows du x dv: the slab is
// counterclockwise seen from above.
InputFacet rectangle(Vec3 o, Vec3 du, Vec3 dv) {
  std::vector<Vec3> loop{o, tessark::vec3::add(o, du), tessark::vec3::add(tessark::vec3::add(o, du), dv),
                         tessark::vec3::add(o, dv)};
  tessark::PlanarFacet f = tessark::PlanarFacet::make(loop);
  return {f, f.fan_triangles()};
}

// The slab's top facet, then the four side facets of every via, row by row.
std::vector<InputFacet> scene(long vias) {
  const int n = side_of(vias);
  const double size = n * kPitch;
  std::vector<InputFacet> facets{rectangle({0, 0, kSlabZ}, {size, 0, 0}, {0, size, 0})};
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double cx = (i + 0.5) * kPitch, cy = (j + 0.5) * kPitch, lo = -1.0, h = 2.0;
      Vec3 a{cx - kHalf, cy - kHalf, lo}, b{cx + kHalf, cy - kHalf, lo}, c{cx + kHalf, cy + kHalf, lo},
          d{cx - kHalf, cy + kHalf, lo};
      // a to d go counterclockwise, so each edge taken with the upward h winds its side facet
      // outward. All these coordinates are multiples of 0.25, which doubles hold exactly, so
      // neighbouring sides share their vertical edge without rounding.
      for (auto [p, q] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, d}, std::pair{d, a}})
        facets.push_back(rectangle(p, tessark::vec3::sub(q, p), {0, 0, h}));
    }
  return facets;
}

void BM_Arrangement(benchmark::State& state) {
  const std::vector<InputFacet> facets = scene(state.range(0));
  std::size_t slab_triangles = 0, constraints = 0;
  for (auto _ : state) {
    quellon::pool::run_with_threads(static_cast<std::size_t>(state.range(1)), [&] {
      auto r = tessark::planar::arrange_planar_facets(facets);
      // The return leaves only the lambda, before the failed result is read.
      if (!r.ok()) {
        state.SkipWithError(tessark::to_text(r.error()).c_str());
        return;
      }
      // Index 0 is the slab because scene puts it first.
      slab_triangles = r->triangulations[0].triangles.size();
      constraints = r->constraints[0].size();
    });
  }
  state.counters["facets"] = static_cast<double>(facets.size());
  state.counters["slab_constraints"] = static_cast<double>(constraints);
  state.counters["slab_triangles"] = static_cast<double>(slab_triangles);
}

void BM_Arrangement_CGAL(benchmark::State& state) {
  using K = CGAL::Exact_predicates_inexact_constructions_kernel;
  using Cdt = CGAL::Constrained_Delaunay_triangulation_2<K>;
  using P = K::Point_2;
  const int n = side_of(state.range(0));
  const double size = n * kPitch;
  std::size_t faces = 0;
  for (auto _ : state) {
    Cdt cdt;
    cdt.insert_constraint(P(0, 0), P(size, 0));
    cdt.insert_constraint(P(size, 0), P(size, size));
    cdt.insert_constraint(P(size, size), P(0, size));
    cdt.insert_constraint(P(0, size), P(0, 0));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double cx = (i + 0.5) * kPitch, cy = (j + 0.5) * kPitch;
        P a(cx - kHalf, cy - kHalf), b(cx + kHalf, cy - kHalf), c(cx + kHalf, cy + kHalf), d(cx - kHalf, cy + kHalf);
        // Each corner is given twice, and CGAL reuses the vertex it already has there. Constraints
        // meet only at such corners, so no crossing point has to be constructed.
        cdt.insert_constraint(a, b);
        cdt.insert_constraint(b, c);
        cdt.insert_constraint(c, d);
        cdt.insert_constraint(d, a);
      }
    // Finite faces, those inside the squares included. With 4 + 4 n^2 vertices, four of them on
    // the hull, that makes 8 n^2 + 2: 802 for n = 10.
    faces = cdt.number_of_faces();
  }
  state.counters["slab_triangles"] = static_cast<double>(faces);
}

BENCHMARK(BM_Arrangement)
    ->Args({100, 1})
    ->Args({100, 8})
    ->Args({1000, 1})
    ->Args({1000, 8})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Args({10000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Arrangement_CGAL)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
