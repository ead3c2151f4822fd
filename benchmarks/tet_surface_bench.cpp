// The surface stage of the mesher (surface::mesh_surface: edge sampling, face jobs,
// region checks and split rounds) on 1 and 8 threads beside gmsh's generate(2) at the
// same size on the same solids, in the same run (General.NumThreads 1 and 8, through
// geometry-kernel/tests/gmsh_reference_solids.py; its time is generate(2) alone). Cases:
// a box with a cylindrical hole, a sphere in a box and a torus at h = 0.1, and a
// 10 x 10 x 0.5 slab with 32 x 32 vias at h = 0.1. Per case: median wall seconds of ours
// on 1 and 8 threads and their ratio, gmsh's on 1 and 8, triangles and the smallest
// angle of each; below each case, where our time went (medians of the stage timings
// "surface.faces", edge sampling and face jobs of the passes, and
// "surface.segment_check", the region checks). Runs alternate ours and gmsh; medians of QUELLON_BENCH_RUNS runs
// (default 3). Building the models and size fields is not timed.
//
//   tet_surface_bench          all cases
//   tet_surface_bench NAME     the cases whose name starts with NAME
//
// QUELLON_BENCH_NO_PEER=1 runs ours alone. The machine may be shared: quote the medians
// and the load.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "benchmarks/support/timing.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tests/surface_mesher_support.hpp"
#include "geometry-kernel/tet/surface/surface_mesher.hpp"

namespace {

using namespace tessark;
using quellon::bench::Clock;
using quellon::bench::median;
using quellon::bench::seconds_since;

struct SurfaceCase {
  std::string name;  // the gmsh script's solid
  double h = 0.1;
  int vias = 0;
};

struct PeerRun {
  double seconds = 0;
  double triangles = 0;
  double min_angle = 0;
  bool ok = false;
};

PeerRun run_gmsh(const SurfaceCase& c, int threads) {
  PeerRun out;
  const std::string dir = "/tmp/quellon_surface_bench";
  std::system(("mkdir -p " + dir).c_str());
  nlohmann::json in{{"solid", c.name}, {"size", c.h}, {"threads", threads}};
  if (c.vias) in["vias"] = c.vias;
  std::ofstream(dir + "/in.json") << in.dump();
  const std::string cmd = "python3 " + std::string(QUELLON_SOURCE_DIR) +
                          "/geometry-kernel/tests/gmsh_reference_solids.py " + dir + "/in.json " + dir + "/out.json";
  if (std::system(cmd.c_str()) != 0) return out;
  const nlohmann::json r = nlohmann::json::parse(std::ifstream(dir + "/out.json"), nullptr, false);
  if (r.is_discarded()) return out;
  out.seconds = r["seconds"].get<double>();
  out.triangles = r["triangles"].get<double>();
  out.min_angle = r["min_angle"].get<double>();
  out.ok = true;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const char* runs_env = std::getenv("QUELLON_BENCH_RUNS");
  const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 3;
  const bool peer = std::getenv("QUELLON_BENCH_NO_PEER") == nullptr;
  const std::vector<SurfaceCase> cases = {
      {"box_with_hole", 0.1, 0}, {"sphere_in_box", 0.1, 0}, {"torus", 0.1, 0}, {"via_slab", 0.1, 32}};
  std::printf("%-14s %9s %9s %6s %9s %9s %9s %9s %7s %7s\n", "case", "ours 1t", "ours 8t", "1t/8t", "gmsh 1t",
              "gmsh 8t", "tri ours", "tri gmsh", "ang us", "ang gm");
  for (const SurfaceCase& c : cases) {
    if (!c.name.starts_with(only)) continue;
    const testing::SurfaceBlock block = testing::surface_block(
        c.vias ? testing::via_slab(c.vias, c.h) : testing::reference_solids(c.name, c.h), c.h);
    std::vector<double> ours1, ours8, gmsh1, gmsh8;
    // Per thread count, the stage seconds of each run.
    std::vector<double> faces[2], checks[2];
    double triangles = 0, angle = 0;
    PeerRun last_peer;
    for (int r = 0; r < runs; ++r) {
      for (std::size_t threads : {1, 8}) {
        quellon::pool::run_with_threads(threads, [&] {
          log::begin();
          const auto t0 = Clock::now();
          const auto mesh = surface::mesh_surface(*block.model, *block.field, block.sizing);
          const double s = seconds_since(t0);
          const log::Session session = log::end(t0);
          for (const log::Timing& t : session.timings) {
            if (t.name == "surface.faces") faces[threads == 8].push_back(t.seconds);
            if (t.name == "surface.segment_check") checks[threads == 8].push_back(t.seconds);
          }
          if (!mesh.ok()) {
            std::printf("%s: %s\n", c.name.c_str(), to_text(mesh.error()).c_str());
            return;
          }
          (threads == 1 ? ours1 : ours8).push_back(s);
          triangles = static_cast<double>(testing::triangle_count(*mesh));
          angle = testing::smallest_angle(*mesh);
        });
        if (peer) {
          const PeerRun p = run_gmsh(c, static_cast<int>(threads));
          if (p.ok) {
            (threads == 1 ? gmsh1 : gmsh8).push_back(p.seconds);
            last_peer = p;
          }
        }
      }
    }
    std::printf("%-14s %9.4f %9.4f %6.2f %9.4f %9.4f %9.0f %9.0f %7.2f %7.2f\n", c.name.c_str(), median(ours1),
                median(ours8), median(ours1) / median(ours8), median(gmsh1), median(gmsh8), triangles,
                last_peer.triangles, angle, last_peer.min_angle);
    std::printf("  ours: face passes %.4f s (1t) %.4f s (8t), region checks %.4f s (1t) %.4f s (8t)\n",
                median(faces[0]), median(faces[1]), median(checks[0]), median(checks[1]));
    std::fflush(stdout);
  }
  return 0;
}
