// The whole volume stage (constrained tetrahedralisation, refinement to the constant
// size h, finish with the exact fake snap) on a sphere, a cylinder, a three-layer stack
// and a slab with 10 x 10 vias, sized for about 10^5 and 10^6 tetrahedra, at 1 and 8
// threads; beside, on the same points and triangles in the same run, TetGen
// -pq1.414a<V> (V: the regular tetrahedron of circumradius 0.9 h, the size our
// refinement aims at) and gmsh's HXT with its optimiser (maximum size h, by
// benchmarks/tet_volume_gmsh.py) at 1 and 8 threads (8 in the first run only: its
// threads wait busily and crawl on a shared machine). Printed per mesher: tetrahedra,
// tetrahedra per second of the whole run, the smallest dihedral angle and the shares
// below 10 and 25 degrees (all measured here by one function); for ours also the
// refined mesh before the finish (its time that of the last 1-thread run) and the
// finish's share of the time. TetGen's time is
// its "Total running seconds" less "Output seconds"; gmsh's that of generate(3).
// Medians of QUELLON_BENCH_RUNS runs (default 3), runs alternating the meshers.
//
//   tet_volume_bench              sphere, cylinder, layers, vias at 1e5 and 1e6
//   tet_volume_bench NAME TETS    one case sized for about TETS tetrahedra
//
// The machine may be shared: quote the medians and the load.
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "benchmarks/support/tetgen_poly.hpp"
#include "benchmarks/support/tetgen_run.hpp"
#include "benchmarks/support/timing.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tests/volume_stage.hpp"
#include "geometry-kernel/tet/finish/finish.hpp"
#include "geometry-kernel/tet/quality.hpp"

namespace {

using namespace tessark;
using quellon::bench::Clock;

struct Quality {
  std::size_t tets = 0, below10 = 0, below25 = 0;
  double min_dihedral = 180;
};

Quality measure(const std::vector<Vec3>& points, const std::vector<TetCorners>& tets) {
  Quality q;
  for (const TetCorners& t : tets) {
    const double d = quality::tet_min_dihedral_deg(points[t[0]], points[t[1]], points[t[2]], points[t[3]]);
    ++q.tets;
    q.below10 += d < 10.0;
    q.below25 += d < 25.0;
    q.min_dihedral = std::min(q.min_dihedral, d);
  }
  return q;
}

std::string describe(const Quality& q, double seconds) {
  char text[160];
  const double n = q.tets ? static_cast<double>(q.tets) : 1.0;
  std::snprintf(text, sizeof text, "%9zu tets %8.3f s %9.3g tets/s  min %5.2f deg  <10 %.4f%%  <25 %.3f%%", q.tets,
                seconds, static_cast<double>(q.tets) / seconds, q.min_dihedral, 100.0 * double(q.below10) / n,
                100.0 * double(q.below25) / n);
  return text;
}

// A case sized for about `target` tetrahedra (about 6 V / h^3 of them at size h).
std::unique_ptr<finish_test::VolumeCase> make_case(const std::string& name, double target) {
  const auto size = [target](double volume) { return std::cbrt(6.0 * volume / target); };
  if (name == "sphere") {
    // Icosphere edges are 1.05 / 2^levels.
    const int levels = std::max(1, int(std::lround(std::log2(1.05 / size(4.18879)))));
    return finish_test::sphere(1.0, levels);
  }
  if (name == "cylinder") return finish_test::cylinder(0.5, 2.0, size(M_PI * 0.5));
  if (name == "layers") return finish_test::layer_stack("layers", 1, 0.7, {0, 0.3, 0.8, 1}, {}, 0, size(0.7));
  if (name == "vias") {
    std::vector<Point2> vias;
    for (int i = 0; i < 10; ++i)
      for (int j = 0; j < 10; ++j) vias.push_back({0.5 + i, 0.5 + j});
    return finish_test::layer_stack("vias", 10, 10, {0, 1}, vias, 0.2, size(100.0));
  }
  return nullptr;
}

struct Ours {
  double fill_seconds = 0, finish_seconds = 0;
  Quality refined, finished;
  FinishStats stats;
  std::string laps;  // the finish's steps and their seconds
};

Ours run_ours(const finish_test::VolumeCase& c, const SizeField& field, int threads) {
  Ours o;
  tbb::task_arena arena(threads);
  arena.execute([&] {
    auto t0 = Clock::now();
    finish_test::FilledBlock filled = finish_test::fill_and_refine(c, field);
    o.fill_seconds = quellon::bench::seconds_since(t0);
    if (!filled.fault.empty()) {
      std::printf("  %s\n", filled.fault.c_str());
      return;
    }
    o.refined = measure(filled.mesh.points, filled.mesh.tets);
    t0 = Clock::now();
    log::begin();
    o.stats = finish::run(filled.mesh, &c.snap, {});
    o.finish_seconds = quellon::bench::seconds_since(t0);
    for (const log::Timing& t : log::end(t0).timings) {
      char lap[64];
      std::snprintf(lap, sizeof lap, " %s %.3f", t.name.c_str() + std::string_view("finish.").size(), t.seconds);
      o.laps += lap;
    }
    o.finished = measure(filled.mesh.points, filled.mesh.tets);
  });
  return o;
}

void write_gmsh_input(const BlockMesh& surface, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t counts[2] = {surface.points.size(), surface.boundary_triangles.size()};
  out.write(reinterpret_cast<const char*>(counts), sizeof counts);
  out.write(reinterpret_cast<const char*>(surface.points.data()),
            static_cast<std::streamsize>(surface.points.size() * sizeof(Vec3)));
  for (const BoundaryTriangle& t : surface.boundary_triangles) {
    const std::uint32_t row[5] = {t.corners[0], t.corners[1], t.corners[2], t.side0, t.side1};
    out.write(reinterpret_cast<const char*>(row), sizeof row);
  }
}

struct Gmsh {
  bool ok = false;
  double seconds = 0;
  Quality quality;
};

Gmsh run_gmsh(const std::string& in, const std::string& out, double h, int threads) {
  Gmsh g;
  const std::string cmd = "python3 " + std::string(QUELLON_SOURCE_DIR) + "/benchmarks/tet_volume_gmsh.py " + in + " " +
                          out + " " + std::to_string(h) + " " + std::to_string(threads);
  std::FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return g;
  char line[128] = {0};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  g.ok = pclose(pipe) == 0 && read;
  if (!g.ok) return g;
  g.seconds = std::atof(line);
  std::ifstream mesh(out, std::ios::binary);
  std::uint64_t counts[2] = {0, 0};
  mesh.read(reinterpret_cast<char*>(counts), sizeof counts);
  std::vector<Vec3> points(counts[0]);
  std::vector<TetCorners> tets(counts[1]);
  mesh.read(reinterpret_cast<char*>(points.data()), static_cast<std::streamsize>(points.size() * sizeof(Vec3)));
  mesh.read(reinterpret_cast<char*>(tets.data()), static_cast<std::streamsize>(tets.size() * sizeof(TetCorners)));
  g.ok = static_cast<bool>(mesh);
  if (g.ok) g.quality = measure(points, tets);
  std::remove(out.c_str());
  return g;
}

void run_case(const std::string& name, double target, const std::string& dir, int runs) {
  const auto c = make_case(name, target);
  if (!c) {
    std::printf("unknown case %s\n", name.c_str());
    return;
  }
  Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
  for (const Vec3& p : c->surface.points)
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
  const SizeField field = testing::constant_size_field(lo, hi, c->h);
  // A regular tetrahedron of circumradius 0.9 h has the edge 0.9 h * 4 / sqrt(6).
  const double edge = 0.9 * c->h * 4.0 / std::sqrt(6.0);
  const double max_volume = edge * edge * edge / (6.0 * std::sqrt(2.0));
  const std::string stem = dir + "/" + name + "_" + std::to_string(long(target));
  testing::write_poly({c->surface.points, c->regions}, stem + ".poly");
  write_gmsh_input(c->surface, stem + ".in");
  char flags[64];
  std::snprintf(flags, sizeof flags, "pq1.414a%.6g", max_volume);

  std::vector<double> one_total, one_finish, eight_total, eight_finish, tetgen, gmsh_one, gmsh_eight;
  Ours o1, o8;
  testing::TetgenMesh tg;
  Quality tg_quality;
  Gmsh g1, g8;
  for (int k = 0; k < runs; ++k) {
    o1 = run_ours(*c, field, 1);
    one_total.push_back(o1.fill_seconds + o1.finish_seconds);
    one_finish.push_back(o1.finish_seconds);
    o8 = run_ours(*c, field, 8);
    eight_total.push_back(o8.fill_seconds + o8.finish_seconds);
    eight_finish.push_back(o8.finish_seconds);
    tg = testing::run_tetgen_mesh(stem + ".poly", flags);
    tetgen.push_back(tg.seconds);
    if (k == 0 && tg.ok) tg_quality = measure(tg.points, tg.tets);
    g1 = run_gmsh(stem + ".in", stem + ".out", c->h, 1);
    gmsh_one.push_back(g1.seconds);
    if (k == 0) {
      g8 = run_gmsh(stem + ".in", stem + ".out", c->h, 8);
      gmsh_eight.push_back(g8.seconds);
    }
  }
  std::printf("%s, about %.0e tets: %zu surface points, %zu regions, h %.4g\n", name.c_str(), target,
              c->surface.points.size(), c->regions.size(), c->h);
  std::printf("  ours before the finish     %s\n", describe(o1.refined, o1.fill_seconds).c_str());
  std::printf("  ours 1 thread              %s  (finish %.3f s, %lu -> %lu bad, left %lu)\n",
              describe(o1.finished, quellon::bench::median(one_total)).c_str(), quellon::bench::median(one_finish),
              (unsigned long)o1.stats.bad_before, (unsigned long)o1.stats.bad_after, (unsigned long)o1.stats.snap_left);
  std::printf("  ours 8 threads             %s  (finish %.3f s)\n", describe(o8.finished, quellon::bench::median(eight_total)).c_str(),
              quellon::bench::median(eight_finish));
  std::printf("  finish steps, last run, s: 1 thread%s; 8 threads%s\n", o1.laps.c_str(), o8.laps.c_str());
  std::printf("  TetGen -%-18s %s%s\n", flags, describe(tg_quality, quellon::bench::median(tetgen)).c_str(), tg.ok ? "" : "  FAILED");
  std::printf("  gmsh HXT+opt 1 thread      %s%s\n", describe(g1.quality, quellon::bench::median(gmsh_one)).c_str(),
              g1.ok ? "" : "  FAILED");
  std::printf("  gmsh HXT+opt 8 threads     %s%s  (first run only)\n", describe(g8.quality, quellon::bench::median(gmsh_eight)).c_str(),
              g8.ok ? "" : "  FAILED");
  std::fflush(stdout);
  for (const char* ext : {".poly", ".in"}) std::remove((stem + ext).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quellon_volume_bench_XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  const char* r = std::getenv("QUELLON_BENCH_RUNS");
  const int runs = r ? std::max(1, std::atoi(r)) : 3;
  if (argc == 3) {
    run_case(argv[1], std::atof(argv[2]), dir, runs);
  } else {
    for (double target : {1e5, 1e6})
      for (const char* name : {"sphere", "cylinder", "layers", "vias"}) run_case(name, target, dir, runs);
  }
  rmdir(dir.c_str());
  return 0;
}
