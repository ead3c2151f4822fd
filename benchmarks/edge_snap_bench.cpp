// curve::snap_point and curve::sample_chord on 10^6 points near one edge (a circular
// arc, an elliptical arc, a cubic B-spline), the edge recorded with 16, 250 and 4000
// points (65 to 16001 samples), at 1 and 8 threads, beside gmsh's batched
// getClosestPoint on the same OpenCASCADE curve in the same run. Ours: wall time of one
// parallel loop over the points; gmsh: the wall time of one getClosestPoint call (its
// Python list conversion included). Accuracy: the largest amount by which our point is
// farther from the query than gmsh's, over all points, relative to the curve length
// (negative: ours is never farther).
//
//   edge_snap_bench [POINTS]    (default 1000000; QUELLON_BENCH_NO_PEER=1 skips gmsh;
//                                QUELLON_BENCH_RUNS runs, default 3, medians quoted)
//
// The machine may be shared: quote the medians and the load; pin with taskset.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchmarks/support/timing.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/tet/curve/discretise.hpp"

namespace {

using namespace tessark;
using namespace tessark::vec3;
using quellon::bench::Clock;
using quellon::bench::median;
using quellon::bench::seconds_since;

struct Shape {
  const char* kind;  // the peer script's name
  BrepCurve curve;
  std::function<Vec3(double)> f;
  double t0, t1;
};

NurbsCurve bench_spline(std::vector<Vec3>& ctrl) {
  NurbsCurve c;
  c.degree = 3;
  for (int i = 0; i < 12; ++i) ctrl.push_back({0.4 * i, std::sin(0.9 * i), 0.3 * std::cos(0.5 * i)});
  c.control_points = ctrl;
  c.weights.assign(ctrl.size(), 1.0);
  const int inner = static_cast<int>(ctrl.size()) - 3;
  c.knots.assign(4, 0.0);
  for (int k = 1; k < inner; ++k) c.knots.push_back(static_cast<double>(k) / inner);
  c.knots.insert(c.knots.end(), 4, 1.0);
  return c;
}

std::vector<Vec3> along(const Shape& s, std::size_t n) {
  std::vector<Vec3> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(s.f(s.t0 + (s.t1 - s.t0) * static_cast<double>(k) / static_cast<double>(n - 1)));
  return out;
}

double run(tbb::task_arena& arena, const std::vector<Vec3>& points, std::vector<Vec3>& out,
           const std::function<Vec3(const Vec3&)>& op) {
  const auto start = Clock::now();
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points.size(), 4096), [&](const auto& r) {
      for (std::size_t i = r.begin(); i < r.end(); ++i) out[i] = op(points[i]);
    });
  });
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const char* runs_env = std::getenv("QUELLON_BENCH_RUNS");
  const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 3;
  const char* tmp = std::getenv("TMPDIR");
  const std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/quellon_edge_snap_bench.bin";

  std::vector<Vec3> ctrl;
  auto spline = std::make_shared<const NurbsCurve>(bench_spline(ctrl));
  const std::vector<Shape> shapes{
      {"circle", BrepCurve{BrepCurve::Circle{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 1}},
       [](double a) { return Vec3{std::cos(a), std::sin(a), 0}; }, 0, 5},
      {"ellipse", BrepCurve{BrepCurve::Ellipse{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 2, 0.7}},
       [](double a) { return Vec3{2 * std::cos(a), 0.7 * std::sin(a), 0}; }, 0, 5},
      {"bspline", BrepCurve{BrepCurve::Nurbs{0, 1, spline}}, [&](double t) { return spline->eval(t); }, 0, 1},
  };
  std::printf("%zu points per curve, %d runs; ns per point (medians)\n", count, runs);
  std::printf("%-8s %6s %8s %12s %12s %12s %12s %12s %14s\n", "curve", "edge", "threads", "snap ns", "chord ns",
              "gmsh ns", "snap/gmsh", "worse by/L", "chord off/L");
  for (const Shape& s : shapes) {
    // Points within 0.1 of the curve, on random parameters.
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> unit(0, 1), off(-0.1, 0.1);
    std::vector<Vec3> points(count);
    for (Vec3& p : points) p = add(s.f(s.t0 + (s.t1 - s.t0) * unit(rng)), Vec3{off(rng), off(rng), off(rng)});

    // The peer, once per curve (its curve does not depend on the recorded points).
    std::vector<double> peer;
    std::vector<Vec3> theirs;
    if (!std::getenv("QUELLON_BENCH_NO_PEER")) {
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(points.data()),
                                                  static_cast<std::streamsize>(points.size() * sizeof(Vec3)));
      {
        std::ofstream c(file + ".ctrl");
        c.precision(17);
        for (const Vec3& q : ctrl) c << q[0] << " " << q[1] << " " << q[2] << "\n";
      }
      const std::string cmd = "python3 " + std::string(QUELLON_SOURCE_DIR) + "/benchmarks/edge_snap_gmsh.py " + s.kind +
                              " " + file + " " + file + ".out " + std::to_string(runs) + " > " + file + ".times";
      if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(file + ".times");
        for (double x; in >> x;) peer.push_back(x);
        theirs.resize(count);
        std::ifstream(file + ".out", std::ios::binary)
            .read(reinterpret_cast<char*>(theirs.data()), static_cast<std::streamsize>(count * sizeof(Vec3)));
      }
    }
    const double peer_ns = peer.empty() ? NAN : 1e9 * median(peer) / static_cast<double>(count);

    for (std::size_t n : {16u, 250u, 4000u}) {
      const BrepModel m{{}, {BrepEdge{along(s, n), {}, s.curve, 0, 0}}, {}, {}, {}};
      const BrepSnap snap = curve::discretise_edges(m);
      const double length = snap.entries[0]->curve->param_end();
      for (int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        std::vector<Vec3> ours(count), chords(count);
        std::vector<double> t_snap, t_chord;
        for (int r = 0; r < runs; ++r) {
          t_snap.push_back(run(arena, points, ours, [&](const Vec3& p) { return *curve::snap_point(snap, 1, 0, p); }));
          t_chord.push_back(run(arena, points, chords, [&](const Vec3& p) { return *curve::sample_chord(snap, 1, 0, p); }));
        }
        double worse = -INFINITY, chord_off = 0;
        for (std::size_t i = 0; i < count; ++i) {
          const double d = norm(sub(ours[i], points[i]));
          if (!theirs.empty()) worse = std::max(worse, d - norm(sub(theirs[i], points[i])));
          chord_off = std::max(chord_off, norm(sub(chords[i], points[i])) - d);
        }
        const double snap_ns = 1e9 * median(t_snap) / static_cast<double>(count);
        std::printf("%-8s %6zu %8d %12.1f %12.1f %12.1f %12.4f %12.2e %14.2e\n", s.kind, n, threads, snap_ns,
                    1e9 * median(t_chord) / static_cast<double>(count), peer_ns, snap_ns / peer_ns, worse / length,
                    chord_off / length);
      }
    }
  }
  return 0;
}
