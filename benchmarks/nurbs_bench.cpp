// NURBS surface evaluation and projection beside OpenCASCADE on the same surface: a
// rational bicubic with a 20 x 20 net (a gently waved height field, weights 0.5..2).
//   point_at      vs Geom_BSplineSurface::D0, at 10^5 random parameters
//   eval_derivs   vs Geom_BSplineSurface::D2 (point, first and second partials)
//   closest_params vs GeomAPI_ProjectPointOnSurf (Init once, Perform per point), for
//                 10^5 points off the surface along its normal by up to 0.3 (well inside
//                 the curvature radii, so the nearest point is the generating one and the
//                 offset is the true distance); the patch tree is built before timing and
//                 its build is timed apart (patch_build). dist_err_max and dist_err_mean
//                 are the found distance less the true one.
// Counters: seconds per point (per_point). Single-threaded; pin with taskset. Without
// OpenCASCADE (libocct-modeling-algorithms-dev) only our rows are built.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "geometry-kernel/geom/nurbs_surface.hpp"

#ifdef QUELLON_HAVE_OCCT
#include <GeomAPI_ProjectPointOnSurf.hxx>
#include <Geom_BSplineSurface.hxx>
#include <TColStd_Array1OfInteger.hxx>
#include <TColStd_Array1OfReal.hxx>
#include <TColStd_Array2OfReal.hxx>
#include <TColgp_Array2OfPnt.hxx>
#endif

namespace {

using tessark::NurbsSurface;
using tessark::Vec3;
namespace vec3 = tessark::vec3;

constexpr std::size_t kNet = 20, kDegree = 3, kPoints = 100000;

// Distinct knot values 0..1 of a clamped uniform vector with their multiplicities.
std::vector<double> clamped_knots() {
  std::vector<double> k(kDegree, 0.0);
  const std::size_t spans = kNet - kDegree;
  for (std::size_t i = 0; i <= spans; ++i) k.push_back(static_cast<double>(i) / static_cast<double>(spans));
  k.insert(k.end(), kDegree, 1.0);
  return k;
}

NurbsSurface make_surface() {
  std::mt19937_64 rng(20);
  std::uniform_real_distribution<double> w(0.5, 2.0);
  std::vector<Vec3> net;
  std::vector<double> weights;
  for (std::size_t i = 0; i < kNet; ++i)
    for (std::size_t j = 0; j < kNet; ++j) {
      const double x = static_cast<double>(i), y = static_cast<double>(j);
      net.push_back({x, y, 0.8 * std::sin(0.5 * x) * std::cos(0.4 * y)});
      weights.push_back(w(rng));
    }
  return std::move(NurbsSurface::create({kDegree, kDegree}, {clamped_knots(), clamped_knots()}, {kNet, kNet},
                                        std::move(net), std::move(weights)))
      .value();
}

const NurbsSurface& surface() {
  static const NurbsSurface s = [] {
    NurbsSurface t = make_surface();
    (void)t.patch_list();
    return t;
  }();
  return s;
}

std::vector<std::array<double, 2>> random_params() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::array<double, 2>> p(kPoints);
  for (auto& x : p) x = {u(rng), u(rng)};
  return p;
}

struct Query {
  Vec3 point;
  double distance;  // the true distance: the offset along the normal
};

const std::vector<Query>& queries() {
  static const std::vector<Query> qs = [] {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> h(-0.3, 0.3);
    std::vector<Query> out;
    for (const auto& [u, v] : random_params()) {
      const auto d = surface().eval_derivs(u, v);
      const Vec3 n = vec3::cross(d[1], d[2]);
      const double off = h(rng);
      out.push_back({vec3::add(d[0], vec3::scale(n, off / vec3::norm(n))), std::abs(off)});
    }
    return out;
  }();
  return qs;
}

void per_point(benchmark::State& state, std::size_t points) {
  state.counters["per_point"] = benchmark::Counter(
      static_cast<double>(points), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The found distances against the true ones.
void distance_errors(benchmark::State& state, const std::vector<double>& found) {
  double max_err = 0.0, sum = 0.0;
  for (std::size_t k = 0; k < found.size(); ++k) {
    const double e = found[k] - queries()[k].distance;
    max_err = std::max(max_err, std::abs(e));
    sum += std::abs(e);
  }
  state.counters["dist_err_max"] = max_err;
  state.counters["dist_err_mean"] = sum / static_cast<double>(found.size());
}

void BM_point_at(benchmark::State& state) {
  const NurbsSurface& s = surface();
  const auto params = random_params();
  for (auto _ : state)
    for (const auto& [u, v] : params) benchmark::DoNotOptimize(s.point_at(u, v));
  per_point(state, kPoints);
}
BENCHMARK(BM_point_at)->Unit(benchmark::kMillisecond);

void BM_eval_derivs(benchmark::State& state) {
  const NurbsSurface& s = surface();
  const auto params = random_params();
  for (auto _ : state)
    for (const auto& [u, v] : params) benchmark::DoNotOptimize(s.eval_derivs(u, v));
  per_point(state, kPoints);
}
BENCHMARK(BM_eval_derivs)->Unit(benchmark::kMillisecond);

void BM_closest_params(benchmark::State& state) {
  const NurbsSurface& s = surface();
  const auto& qs = queries();
  std::vector<double> found(qs.size());
  for (auto _ : state)
    for (std::size_t k = 0; k < qs.size(); ++k) {
      const auto [u, v] = s.closest_params(qs[k].point);
      found[k] = vec3::norm(vec3::sub(s.point_at(u, v), qs[k].point));
    }
  per_point(state, kPoints);
  distance_errors(state, found);
  state.counters["patches"] = static_cast<double>(s.patch_list().size());
}
BENCHMARK(BM_closest_params)->Unit(benchmark::kMillisecond);

void BM_patch_build(benchmark::State& state) {
  const NurbsSurface base = make_surface();
  for (auto _ : state) {
    state.PauseTiming();
    NurbsSurface fresh = base;
    state.ResumeTiming();
    benchmark::DoNotOptimize(fresh.patch_list().data());
  }
}
BENCHMARK(BM_patch_build)->Unit(benchmark::kMillisecond);

#ifdef QUELLON_HAVE_OCCT

Handle(Geom_BSplineSurface) occt_surface() {
  const NurbsSurface& s = surface();
  TColgp_Array2OfPnt poles(1, kNet, 1, kNet);
  TColStd_Array2OfReal weights(1, kNet, 1, kNet);
  for (std::size_t i = 0; i < kNet; ++i)
    for (std::size_t j = 0; j < kNet; ++j) {
      const Vec3& p = s.control_points[i * kNet + j];
      poles.SetValue(static_cast<int>(i + 1), static_cast<int>(j + 1), gp_Pnt(p[0], p[1], p[2]));
      weights.SetValue(static_cast<int>(i + 1), static_cast<int>(j + 1), s.weights[i * kNet + j]);
    }
  const std::size_t spans = kNet - kDegree;
  TColStd_Array1OfReal knots(1, static_cast<int>(spans + 1));
  TColStd_Array1OfInteger mults(1, static_cast<int>(spans + 1));
  for (std::size_t i = 0; i <= spans; ++i) {
    knots.SetValue(static_cast<int>(i + 1), static_cast<double>(i) / static_cast<double>(spans));
    mults.SetValue(static_cast<int>(i + 1), i == 0 || i == spans ? static_cast<int>(kDegree + 1) : 1);
  }
  return new Geom_BSplineSurface(poles, weights, knots, knots, mults, mults, kDegree, kDegree);
}

void BM_occt_D0(benchmark::State& state) {
  const Handle(Geom_BSplineSurface) s = occt_surface();
  const auto params = random_params();
  gp_Pnt p;
  for (auto _ : state)
    for (const auto& [u, v] : params) {
      s->D0(u, v, p);
      benchmark::DoNotOptimize(p);
    }
  per_point(state, kPoints);
  // The two evaluations agree (a check that both describe one surface).
  double worst = 0;
  for (const auto& [u, v] : params) {
    s->D0(u, v, p);
    const Vec3 q = surface().point_at(u, v);
    worst = std::max(worst, std::hypot(p.X() - q[0], p.Y() - q[1], p.Z() - q[2]));
  }
  state.counters["max_diff_to_ours"] = worst;
}
BENCHMARK(BM_occt_D0)->Unit(benchmark::kMillisecond);

void BM_occt_D2(benchmark::State& state) {
  const Handle(Geom_BSplineSurface) s = occt_surface();
  const auto params = random_params();
  gp_Pnt p;
  gp_Vec d1u, d1v, d2u, d2v, d2uv;
  for (auto _ : state)
    for (const auto& [u, v] : params) {
      s->D2(u, v, p, d1u, d1v, d2u, d2v, d2uv);
      benchmark::DoNotOptimize(p);
      benchmark::DoNotOptimize(d2uv);
    }
  per_point(state, kPoints);
}
BENCHMARK(BM_occt_D2)->Unit(benchmark::kMillisecond);

void BM_occt_project(benchmark::State& state) {
  const Handle(Geom_BSplineSurface) s = occt_surface();
  const auto& qs = queries();
  GeomAPI_ProjectPointOnSurf proj;
  proj.Init(s, 0.0, 1.0, 0.0, 1.0);
  std::vector<double> found(qs.size());
  double missed = 0;
  for (auto _ : state) {
    missed = 0;
    for (std::size_t k = 0; k < qs.size(); ++k) {
      proj.Perform(gp_Pnt(qs[k].point[0], qs[k].point[1], qs[k].point[2]));
      if (proj.NbPoints() > 0) {
        found[k] = proj.LowerDistance();
      } else {
        found[k] = qs[k].distance;
        missed += 1;
      }
    }
  }
  per_point(state, kPoints);
  distance_errors(state, found);
  state.counters["no_answer"] = missed;
}
BENCHMARK(BM_occt_project)->Unit(benchmark::kMillisecond);

#endif

}  // namespace

BENCHMARK_MAIN();
