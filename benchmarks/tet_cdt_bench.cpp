// The constrained tetrahedralisation of every region of gmsh-written surfaces (10^4 to
// 10^6 triangles; a slab with 100 vias, 27 cells cut by a sphere, a torus, a sphere) at
// 1 and 8 threads, beside TetGen -pY (the boundary kept) on the same points and
// triangles in the same run. Ours: wall time of all regions on the pool (largest
// region first), tetrahedra, new points, searched faces, failed regions. TetGen: its
// own "Total running seconds" less "Output seconds" (meshing without file input and
// output), its tetrahedra and new points. "free cores": the speed-up 8 threads would
// reach with every core free, from the one-thread region times scheduled largest
// first. Runs alternate ours and TetGen; medians of
// QUELLON_BENCH_RUNS runs (default 3).
//
//   tet_cdt_bench              all cases
//   tet_cdt_bench NAME SCALE   one case (cdt_surfaces.py NAME at SCALE)
//
// Surfaces are written once to $TMPDIR/quellon_cdt_bench (gmsh takes minutes at the
// finest scales). The machine may be shared: quote the medians and the load.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "benchmarks/support/gmsh_case.hpp"
#include "benchmarks/support/tetgen_poly.hpp"
#include "benchmarks/support/timing.hpp"
#include "geometry-kernel/tests/tet_cdt_support.hpp"
#include "geometry-kernel/tet/volume/cdt.hpp"

namespace {

using namespace tessark;

struct Ours {
  double seconds = 0;
  std::size_t tets = 0, steiner = 0, searched = 0, failed = 0;
  // Seconds of each region (in schedule order, largest first).
  std::vector<double> region_seconds;
};

// The wall time of the regions' times on `threads` threads, each region going to the
// least loaded thread in schedule order: what the pool would take with all cores free.
// On a shared machine it tells the code's bound (one large region caps the speed-up)
// from the load's.
double schedule_bound(const std::vector<double>& region_seconds, int threads) {
  std::vector<double> load(static_cast<std::size_t>(threads), 0.0);
  for (double t : region_seconds) *std::min_element(load.begin(), load.end()) += t;
  return *std::max_element(load.begin(), load.end());
}

Ours run_ours(const testing::RegionSurfaces& s, int threads) {
  std::vector<std::size_t> order(s.regions.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return s.regions[a].size() > s.regions[b].size(); });
  std::vector<RegionCdt> out(s.regions.size());
  std::vector<double> seconds(s.regions.size());
  tbb::task_arena arena(threads);
  const auto t0 = std::chrono::steady_clock::now();
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, order.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t i = r.begin(); i < r.end(); ++i) {
            const auto r0 = std::chrono::steady_clock::now();
            out[order[i]] = cdt::tetrahedralize(s.points, s.regions[order[i]], std::nullopt);
            seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
          }
        },
        tbb::simple_partitioner());
  });
  Ours o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.region_seconds = std::move(seconds);
  for (const RegionCdt& r : out) {
    if (const auto* t = std::get_if<CdtTets>(&r.outcome)) {
      o.tets += t->tets.size();
      o.steiner += t->new_points.size();
      o.searched += static_cast<std::size_t>(r.log.metrics.at(0).value);
    } else {
      ++o.failed;
    }
  }
  return o;
}

struct TetGen {
  bool ok = false;
  double seconds = 0;
  long tets = 0, steiner = 0;
};

double seconds_after(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + key.size());
}

TetGen run_tetgen(const std::string& poly, std::size_t points) {
  const std::string base = poly.substr(0, poly.size() - 5);
  const std::string log = base + ".log";
  TetGen t;
  t.ok = std::system(("tetgen -pYV " + poly + " > " + log + " 2>&1").c_str()) == 0;
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  t.seconds = seconds_after(text, "Total running seconds:") - seconds_after(text, "Output seconds:");
  std::ifstream ele(base + ".1.ele"), node(base + ".1.node");
  if (t.ok && ele && node) {
    ele >> t.tets;
    node >> t.steiner;
    t.steiner -= static_cast<long>(points);
  }
  for (const char* ext : {".1.ele", ".1.node", ".1.face", ".1.edge"}) std::remove((base + ext).c_str());
  return t;
}

void run_case(const std::string& name, const std::string& scale, const std::string& dir, int runs) {
  const std::string tag = name + "_" + scale;
  const std::optional<testing::RegionSurfaces> read = testing::gmsh_case(name, scale, dir);
  if (!read) {
    std::printf("%-10s %5s  gmsh failed\n", name.c_str(), scale.c_str());
    return;
  }
  const testing::RegionSurfaces& s = *read;
  std::size_t triangles = 0;
  for (const auto& r : s.regions) triangles += r.size();
  const std::string poly = dir + "/" + tag + "/" + name + ".poly";
  testing::write_poly(s, poly);
  std::vector<double> one, eight, theirs, bound;
  Ours o1, o8;
  TetGen tg;
  for (int k = 0; k < runs; ++k) {
    o1 = run_ours(s, 1);
    one.push_back(o1.seconds);
    bound.push_back(schedule_bound(o1.region_seconds, 8));
    o8 = run_ours(s, 8);
    eight.push_back(o8.seconds);
    tg = run_tetgen(poly, s.points.size());
    theirs.push_back(tg.seconds);
  }
  const double m1 = quellon::bench::median(one), m8 = quellon::bench::median(eight), mt = quellon::bench::median(theirs), mb = quellon::bench::median(bound);
  std::printf("%-10s %5s %8zu tri %4zu reg | ours %8zu tets %5zu new %6zu searched %zu failed | 1 thr %7.3f s  8 thr %7.3f s"
              "  (x%.2f; free cores x%.2f) | TetGen %s %8ld tets %4ld new %7.3f s | 8 thr / TetGen %.2f\n",
              name.c_str(), scale.c_str(), triangles, s.regions.size(), o1.tets, o1.steiner, o1.searched, o1.failed, m1,
              m8, m1 / m8, m1 / mb, tg.ok ? "ok" : "FAILED", tg.tets, tg.steiner, mt, m8 / mt);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quellon_cdt_bench";
  mkdir(dir.c_str(), 0755);
  const char* r = std::getenv("QUELLON_BENCH_RUNS");
  const int runs = r ? std::max(1, std::atoi(r)) : 3;
  if (argc == 3) {
    run_case(argv[1], argv[2], dir, runs);
    return 0;
  }
  const std::vector<std::pair<const char*, const char*>> cases{
      {"torus", "0.5"},     {"icosphere", "0.1"}, {"vias", "1"},         {"vias", "0.45"},
      {"vias", "0.25"},     {"cell_grid", "1"},   {"cell_grid", "0.35"}, {"cell_grid", "0.12"},
  };
  for (const auto& [name, scale] : cases) run_case(name, scale, dir, runs);
  return 0;
}
