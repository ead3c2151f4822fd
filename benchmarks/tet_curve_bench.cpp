// curve::resample over 10^5 edges (circular arcs, elliptical arcs and cubic splines
// under a constant size field, and the same kinds under a field graded from a size
// point) at 1 and 8 threads, beside gmsh's 1-D meshing (OpenCASCADE curves) of the same
// curves in the same run. Ours: wall time of all edges on the pool (one parallel loop,
// edges independent) and the number of segments. gmsh: the wall time of generate(1)
// with MeshSizeMax = the constant size and MeshSizeFromCurvature = 2π/√(8 tol), and its
// line elements; it sees the constant size on every edge (no graded field) and a
// curvature rule of its own, so the counts are printed side by side, not compared.
// Runs alternate ours and gmsh's; medians of QUELLON_BENCH_RUNS runs (default 5).
//
//   tet_curve_bench [EDGES]     (default 100000; QUELLON_BENCH_NO_PEER=1 skips gmsh)
//
// The machine may be shared: quote the medians and the load; pin with taskset.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "benchmarks/support/timing.hpp"
#include "geometry-kernel/tests/curve_support.hpp"
#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tet/curve/kinds.hpp"
#include "geometry-kernel/tet/curve/resample.hpp"

namespace {

using namespace tessark;
using namespace tessark::vec3;

constexpr double TOL = 1e-3;    // relative chord deviation
constexpr double SIZE = 0.2;    // the constant field
constexpr double BOX = 10.0;    // curves lie in [0, BOX]^3
constexpr std::size_t TABLE = 65, SAMPLES = 33;

struct Edge {
  std::unique_ptr<CurveKind> curve;
  CurvePolyline polyline;
  bool graded = false;
};

// A random unit vector and a unit vector perpendicular to it.
std::pair<Vec3, Vec3> random_frame(std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  const Vec3 z = unit_or_same(Vec3{g(rng), g(rng), g(rng)});
  const Vec3 t{g(rng), g(rng), g(rng)};
  const Vec3 x = unit_or_same(sub(t, scale(z, dot(z, t))));
  return {z, x};
}

std::vector<Edge> make_edges(std::size_t count, const std::string& gmsh_file) {
  std::mt19937_64 rng(81);
  std::uniform_real_distribution<double> u01(0, 1);
  auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * u01(rng); };
  std::ofstream out(gmsh_file);
  out.precision(17);
  std::vector<Edge> edges;
  edges.reserve(count);
  for (std::size_t e = 0; e < count; ++e) {
    Edge edge;
    edge.graded = e % 2 == 1;
    const Vec3 centre{uniform(2, BOX - 2), uniform(2, BOX - 2), uniform(2, BOX - 2)};
    const auto [z, x] = random_frame(rng);
    const Vec3 y = cross(z, x);
    std::function<Vec3(double)> at;
    double t0 = 0, t1 = 1;
    switch ((e / 2) % 3) {
      case 0: {
        const double r = uniform(0.05, 1.5), a1 = uniform(0, 3), sweep = uniform(0.3, 2 * std::numbers::pi - 0.01);
        edge.curve = std::make_unique<ArcCurve>(centre, x, y, r, a1, sweep);
        const CurveKind& arc = *edge.curve;
        at = [&arc](double s) { return arc.point_at(s); };
        t1 = arc.param_end();
        out << "A " << centre[0] << ' ' << centre[1] << ' ' << centre[2] << ' ' << z[0] << ' ' << z[1] << ' ' << z[2] << ' '
            << x[0] << ' ' << x[1] << ' ' << x[2] << ' ' << r << ' ' << a1 << ' ' << a1 + sweep << '\n';
        break;
      }
      case 1: {
        const double a = uniform(0.1, 1.5), b = a * uniform(0.2, 1.0), a1 = uniform(0, 3),
                     sweep = uniform(0.3, 2 * std::numbers::pi - 0.01);
        auto ellipse = std::make_unique<EllipseCurve>();
        ellipse->center = centre;
        ellipse->u_axis = x;
        ellipse->v_axis = y;
        ellipse->a = a;
        ellipse->b = b;
        at = [=](double t) { return add(centre, add(scale(x, a * std::cos(t)), scale(y, b * std::sin(t)))); };
        ellipse->table = testing::arc_length_table(at, a1, a1 + sweep, TABLE);
        t0 = a1;
        t1 = a1 + sweep;
        edge.curve = std::move(ellipse);
        out << "E " << centre[0] << ' ' << centre[1] << ' ' << centre[2] << ' ' << z[0] << ' ' << z[1] << ' ' << z[2] << ' '
            << x[0] << ' ' << x[1] << ' ' << x[2] << ' ' << a << ' ' << b << ' ' << a1 << ' ' << a1 + sweep << '\n';
        break;
      }
      default: {
        auto nurbs = std::make_shared<NurbsCurve>();
        nurbs->degree = 3;
        const std::size_t n = 6 + e % 5;
        Vec3 p = centre, dir = x;
        const double leg = uniform(0.1, 0.6);
        out << "S " << n;
        for (std::size_t i = 0; i < n; ++i) {
          nurbs->control_points.push_back(p);
          nurbs->weights.push_back(1.0);
          out << ' ' << p[0] << ' ' << p[1] << ' ' << p[2];
          // Turn by up to about 70 degrees per leg.
          const auto [dz, dx] = random_frame(rng);
          dir = unit_or_same(add(dir, scale(dx, 1.2 * u01(rng))));
          p = add(p, scale(dir, leg));
        }
        out << '\n';
        nurbs->knots.assign(4, 0.0);
        for (std::size_t k = 1; k + 3 < n; ++k) nurbs->knots.push_back(static_cast<double>(k) / static_cast<double>(n - 3));
        nurbs->knots.insert(nurbs->knots.end(), 4, 1.0);
        auto spline = std::make_unique<SplineCurve>();
        at = [nurbs](double t) { return nurbs->eval(t); };
        spline->table = testing::arc_length_table(at, 0, 1, TABLE);
        spline->curve = nurbs;
        edge.curve = std::move(spline);
      }
    }
    edge.polyline = testing::polyline_through(testing::sample(at, t0, t1, SAMPLES));
    edges.push_back(std::move(edge));
  }
  return edges;
}

struct Ours {
  double seconds = 0;
  double busy = 0;  // processor time over wall time: the threads that really ran
  std::uint64_t segments = 0;
};

Ours run_ours(const std::vector<Edge>& edges, const SizeField& constant, const SizeField& graded, int threads) {
  const CurvatureRule rule{CurvatureRule::RELATIVE, 1, TOL};
  std::vector<std::uint32_t> counts(edges.size());
  tbb::task_arena arena(threads);
  const std::clock_t cpu_start = std::clock();
  const auto start = std::chrono::steady_clock::now();
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, edges.size(), [&](std::size_t i) {
      const Edge& e = edges[i];
      auto r = curve::resample(*e.curve, rule, EdgeSizing{e.graded ? graded : constant, e.polyline},
                               0.5, 0.0, static_cast<std::uint32_t>(i));
      counts[i] = r.ok() ? static_cast<std::uint32_t>(r->size() - 1) : 0;
    });
  });
  Ours o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.busy = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC / o.seconds;
  for (std::uint32_t c : counts) o.segments += c;
  return o;
}

struct Peer {
  std::uint64_t elements = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const char* runs_env = std::getenv("QUELLON_BENCH_RUNS");
  const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 5;
  const char* tmp = std::getenv("TMPDIR");
  const std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/quellon_curve_bench.txt";

  const std::vector<Edge> edges = make_edges(count, file);
  const SizeField constant = testing::constant_size_field({0, 0, 0}, {BOX, BOX, BOX}, SIZE);
  const SizeField graded = testing::graded_size_field({0, 0, 0}, {BOX, BOX, BOX}, {BOX / 2, BOX / 2, BOX / 2}, 0.01, 0.5, 10);
  std::printf("%zu edges (arcs, ellipses, splines; half under a graded field), tol %g, size %g, %d runs\n", count, TOL,
              SIZE, runs);
  std::printf("%-8s %12s %12s %8s %14s %12s %14s\n", "threads", "ours s", "ours us/edge", "busy", "ours segments",
              "gmsh s", "gmsh elements");
  double one_thread = 0;
  for (int threads : {1, 8}) {
    // Ours before and after gmsh's runs (gmsh builds its curves once per process).
    std::vector<double> ours;
    Ours last;
    for (int r = 0; r < runs; ++r) ours.push_back((last = run_ours(edges, constant, graded, threads)).seconds);
    std::vector<double> peer;
    Peer p;
    {
      const std::string out = file + ".out";
      const std::string cmd = "python3 " + std::string(QUELLON_SOURCE_DIR) + "/benchmarks/tet_curve_gmsh.py " + file + " " +
                              std::to_string(TOL) + " " + std::to_string(SIZE) + " " + std::to_string(threads) + " " +
                              std::to_string(runs) + " > " + out;
      if (!std::getenv("QUELLON_BENCH_NO_PEER") && std::system(cmd.c_str()) == 0) {
        std::ifstream in(out);
        double seconds = 0;
        while (in >> seconds >> p.elements) peer.push_back(seconds);
      }
    }
    for (int r = 0; r < runs; ++r) ours.push_back(run_ours(edges, constant, graded, threads).seconds);
    const double m = quellon::bench::median(ours);
    if (threads == 1) one_thread = m;
    std::printf("%-8d %12.4f %12.3f %8.2f %14llu %12.4f %14llu\n", threads, m, 1e6 * m / static_cast<double>(count),
                last.busy, static_cast<unsigned long long>(last.segments), peer.empty() ? -1.0 : quellon::bench::median(peer),
                static_cast<unsigned long long>(p.elements));
    if (threads == 8) std::printf("speed-up 8 threads over 1: %.2f\n", one_thread / m);
  }
  // gmsh sees the constant size everywhere: our count under the same field, for scale.
  std::printf("ours with every edge under the constant field: %llu segments\n",
              static_cast<unsigned long long>(run_ours(edges, constant, constant, 8).segments));
  return 0;
}
