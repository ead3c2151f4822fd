// The 2-D constrained Delaunay triangulation beside CGAL's (Epick, exact predicates) on
// the same input: 10^6 uniform random points with 10^4 constraints (two points of each
// cell of a 100 x 100 grid, so that none crosses another), in random order and sorted
// along a Hilbert curve (CGAL's hilbert_sort). Ours inserts in input order, as its
// record fixes; CGAL inserts a range through its own spatial sort. Then a polygon of a
// 10^4-vertex outline with 100 holes through polygon::triangulate, beside CGAL's CDT of
// the same loops with its faces marked inside by nesting depth. Single-threaded; pin
// with taskset. Counters: points (or vertices), triangles, seconds per run.
#include <benchmark/benchmark.h>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/hilbert_sort.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <list>
#include <numeric>
#include <random>
#include <vector>

#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/geom/polygon.hpp"

namespace {

using tessark::Edge2;
using tessark::Point2;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;

constexpr std::size_t kPoints = 1000000;
constexpr std::size_t kGrid = 100;

struct Input {
  std::vector<Point2> points;
  std::vector<Edge2> constraints;
};

// Uniform points in the unit square; the constraints join the first two points (by
// index) of each grid cell.
Input random_input() {
  Input in;
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> u(0, 1);
  in.points.resize(kPoints);
  for (Point2& p : in.points) p = {u(rng), u(rng)};
  std::vector<std::size_t> first(kGrid * kGrid, kPoints);
  for (std::size_t i = 0; i < kPoints; ++i) {
    const auto cx = std::min<std::size_t>(static_cast<std::size_t>(in.points[i][0] * kGrid), kGrid - 1);
    const auto cy = std::min<std::size_t>(static_cast<std::size_t>(in.points[i][1] * kGrid), kGrid - 1);
    std::size_t& f = first[cx + kGrid * cy];
    if (f == kPoints)
      f = i;
    else if (f != kPoints + 1) {
      in.constraints.push_back({f, i});
      f = kPoints + 1;
    }
  }
  return in;
}

// The same points renumbered along a Hilbert curve, constraints following them.
Input hilbert_input(const Input& in) {
  std::vector<std::size_t> order(in.points.size());
  std::iota(order.begin(), order.end(), 0);
  struct Traits {
    using Point_2 [[maybe_unused]] = std::size_t;  // the traits concept names it
    const std::vector<Point2>* p;
    struct Less_x_2 {
      const std::vector<Point2>* p;
      bool operator()(std::size_t a, std::size_t b) const { return (*p)[a][0] < (*p)[b][0]; }
    };
    struct Less_y_2 {
      const std::vector<Point2>* p;
      bool operator()(std::size_t a, std::size_t b) const { return (*p)[a][1] < (*p)[b][1]; }
    };
    Less_x_2 less_x_2_object() const { return {p}; }
    Less_y_2 less_y_2_object() const { return {p}; }
  };
  CGAL::hilbert_sort(order.begin(), order.end(), Traits{&in.points});
  Input out;
  std::vector<std::size_t> rank(in.points.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    out.points.push_back(in.points[order[k]]);
    rank[order[k]] = k;
  }
  for (auto [a, b] : in.constraints) out.constraints.push_back({rank[a], rank[b]});
  return out;
}

const Input& input(bool hilbert) {
  static const Input random = random_input();
  static const Input sorted = hilbert_input(random);
  return hilbert ? sorted : random;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(benchmark::State& state, double seconds, std::size_t points, std::size_t triangles) {
  state.counters["points"] = static_cast<double>(points);
  state.counters["triangles"] = static_cast<double>(triangles);
  state.counters["s_per_run"] = seconds / static_cast<double>(state.iterations());
}

void BM_Cdt2(benchmark::State& state) {
  const Input& in = input(state.range(0) == 1);
  double seconds = 0;
  std::size_t triangles = 0, missing = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    tessark::cdt2::Triangulation r = tessark::cdt2::triangulate(in.points, in.constraints);
    seconds += seconds_since(t0);
    triangles = tessark::cdt2::collect_triangles(r.cdt).size();
    missing = r.missing.size();
  }
  report(state, seconds, in.points.size(), triangles);
  state.counters["missing"] = static_cast<double>(missing);
}

void BM_Cdt2_CGAL(benchmark::State& state) {
  using Cdt = CGAL::Constrained_Delaunay_triangulation_2<K, CGAL::Default, CGAL::Exact_predicates_tag>;
  const Input& in = input(state.range(0) == 1);
  std::vector<K::Point_2> points;
  for (const Point2& p : in.points) points.emplace_back(p[0], p[1]);
  std::vector<std::pair<std::size_t, std::size_t>> pairs(in.constraints.begin(), in.constraints.end());
  double seconds = 0;
  std::size_t triangles = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Cdt cdt;
    cdt.insert_constraints(points.begin(), points.end(), pairs.begin(), pairs.end());
    seconds += seconds_since(t0);
    triangles = cdt.number_of_faces();
  }
  report(state, seconds, points.size(), triangles);
}

// A wavy outline of 10^4 vertices around a 10 x 10 grid of 24-gon holes.
struct Polygon {
  tessark::polygon::Loop outer;
  std::vector<tessark::polygon::Loop> holes;
};

const Polygon& polygon() {
  static const Polygon poly = [] {
    Polygon p;
    const double pi = 3.141592653589793;
    for (int k = 0; k < 10000; ++k) {
      const double a = 2 * pi * k / 10000, r = 1 + 0.05 * std::sin(37 * a);
      p.outer.push_back({r * std::cos(a), r * std::sin(a)});
    }
    for (int i = 0; i < 10; ++i)
      for (int j = 0; j < 10; ++j) {
        tessark::polygon::Loop h;
        const double cx = -0.54 + 0.12 * i, cy = -0.54 + 0.12 * j;
        for (int k = 0; k < 24; ++k) {
          const double a = -2 * pi * k / 24;
          h.push_back({cx + 0.04 * std::cos(a), cy + 0.04 * std::sin(a)});
        }
        p.holes.push_back(std::move(h));
      }
    return p;
  }();
  return poly;
}

void BM_Polygon(benchmark::State& state) {
  const Polygon& p = polygon();
  double seconds = 0;
  std::size_t triangles = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<tessark::polygon::Triangle2> ts = tessark::polygon::triangulate(p.outer, p.holes);
    seconds += seconds_since(t0);
    triangles = ts.size();
  }
  report(state, seconds, p.outer.size() + 24 * p.holes.size(), triangles);
}

// CGAL's polygon-with-holes recipe: the loops as constraints, then faces marked inside
// by their nesting depth from the infinite face (odd depth inside).
void BM_Polygon_CGAL(benchmark::State& state) {
  using Fb = CGAL::Constrained_triangulation_face_base_2<K, CGAL::Triangulation_face_base_with_info_2<int, K>>;
  using Tds = CGAL::Triangulation_data_structure_2<CGAL::Triangulation_vertex_base_2<K>, Fb>;
  using Cdt = CGAL::Constrained_Delaunay_triangulation_2<K, Tds, CGAL::Exact_predicates_tag>;
  const Polygon& p = polygon();
  double seconds = 0;
  std::size_t triangles = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Cdt cdt;
    auto add = [&](const tessark::polygon::Loop& loop) {
      std::vector<K::Point_2> pts;
      for (const Point2& q : loop) pts.emplace_back(q[0], q[1]);
      cdt.insert_constraint(pts.begin(), pts.end(), true);
    };
    add(p.outer);
    for (const auto& h : p.holes) add(h);
    for (auto f = cdt.all_faces_begin(); f != cdt.all_faces_end(); ++f) f->info() = -1;
    std::list<Cdt::Edge> border;
    auto mark = [&](Cdt::Face_handle start, int depth) {
      if (start->info() != -1) return;
      std::list<Cdt::Face_handle> queue{start};
      while (!queue.empty()) {
        Cdt::Face_handle f = queue.front();
        queue.pop_front();
        if (f->info() != -1) continue;
        f->info() = depth;
        for (int i = 0; i < 3; ++i) {
          Cdt::Face_handle n = f->neighbor(i);
          if (n->info() != -1) continue;
          if (cdt.is_constrained({f, i}))
            border.push_back({f, i});
          else
            queue.push_back(n);
        }
      }
    };
    mark(cdt.infinite_face(), 0);
    while (!border.empty()) {
      Cdt::Edge e = border.front();
      border.pop_front();
      Cdt::Face_handle n = e.first->neighbor(e.second);
      if (n->info() == -1) mark(n, e.first->info() + 1);
    }
    std::size_t inside = 0;
    for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) inside += f->info() % 2 == 1;
    seconds += seconds_since(t0);
    triangles = inside;
  }
  report(state, seconds, p.outer.size() + 24 * p.holes.size(), triangles);
}

}  // namespace

// Argument 1: Hilbert-sorted input; 0: random order.
BENCHMARK(BM_Cdt2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Cdt2_CGAL)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Polygon)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Polygon_CGAL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_MAIN();
