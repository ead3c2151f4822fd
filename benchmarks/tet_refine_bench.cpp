// Delaunay refinement of every region of gmsh-written surfaces, filled first by the
// constrained tetrahedralisation (not timed), at 1 and 8 threads under the constant
// size h = the surface's mean edge length (over FINER), beside TetGen -pq1.414a<V> on
// the same points and triangles in the same run, V being the volume of a regular
// tetrahedron whose circumradius is 0.9 h (the size our refinement aims at). Printed:
// wall time, tetrahedra made per second, tetrahedra, smallest dihedral angle and the
// share below 15 degrees, for ours and for TetGen (its "Total running seconds" less
// "Output seconds", and its refinement and optimisation stages alone, which made its
// tetrahedra beyond those of its constrained tetrahedralisation alone, -p), and the
// ratio of the times per made tetrahedron. Then gmsh's HXT on the same case at the
// edge length h (tet_refine_hxt.py) and the region check's rounds on the largest
// region: a fresh check, an update with nothing changed, an update with 5% of the
// points moved. Runs alternate ours and TetGen; medians of QUELLON_BENCH_RUNS runs
// (default 3).
//
//   tet_refine_bench                     all cases
//   tet_refine_bench NAME SCALE [FINER]  one case (cdt_surfaces.py NAME at SCALE), the
//                                        volume's size h / FINER (default 1): many
//                                        tetrahedra from a surface of moderate size
//
// Surfaces are written once to $TMPDIR/quellon_refine_bench. The machine may be
// shared: quote the medians and the load.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tests/tet_cdt_support.hpp"
#include "geometry-kernel/tests/tet_refine_support.hpp"
#include "geometry-kernel/tet/quality.hpp"
#include "geometry-kernel/tet/volume/cdt.hpp"
#include "geometry-kernel/tet/volume/refine.hpp"
#include "geometry-kernel/tet/volume/region.hpp"

namespace {

using namespace tessark;
using quellon::bench::Clock;

struct Quality {
  std::size_t tets = 0, below15 = 0;
  double min_dihedral = 180;
  void add(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
    const double q = quality::tet_min_dihedral_deg(a, b, c, d);
    ++tets;
    below15 += q < 15.0;
    min_dihedral = std::min(min_dihedral, q);
  }
  double share() const { return tets ? 100.0 * static_cast<double>(below15) / static_cast<double>(tets) : 0.0; }
};

// A region filled by the constrained tetrahedralisation, as the refinement takes it:
// the surface points followed by the region's Steiner points.
struct Filled {
  std::vector<Vec3> points;
  std::vector<TetCorners> tets;
  std::vector<std::uint32_t> tags;
};

std::vector<Filled> fill_regions(const testing::RegionSurfaces& s) {
  std::vector<Filled> out(s.regions.size());
  tbb::parallel_for(std::size_t{0}, s.regions.size(), [&](std::size_t k) {
    const RegionCdt r = cdt::tetrahedralize(s.points, s.regions[k], std::nullopt);
    const auto* t = std::get_if<CdtTets>(&r.outcome);
    if (!t) return;
    out[k].points = s.points;
    out[k].points.insert(out[k].points.end(), t->new_points.begin(), t->new_points.end());
    out[k].tets = t->tets;
    for (TetCorners& c : out[k].tets)
      for (std::uint32_t& v : c)
        if (v >= cdt::NEW_POINT_BASE) v = v - cdt::NEW_POINT_BASE + static_cast<std::uint32_t>(s.points.size());
    out[k].tags.assign(s.regions[k].size(), NONE);
  });
  return out;
}

struct Ours {
  double seconds = 0;
  std::size_t made = 0;
  Quality quality;
};

Ours run_ours(const testing::RegionSurfaces& s, const std::vector<Filled>& filled, const RefineSize& size,
              int threads) {
  std::vector<std::size_t> order(filled.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return filled[a].tets.size() > filled[b].tets.size(); });
  std::vector<RefinedRegion> out(filled.size());
  tbb::task_arena arena(threads);
  const auto t0 = Clock::now();
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, order.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t i = r.begin(); i < r.end(); ++i) {
            const Filled& f = filled[order[i]];
            out[order[i]] = refine::refine_region(f.points, f.tets, s.regions[order[i]], f.tags, size, 1ull << 40);
          }
        },
        tbb::simple_partitioner());
  });
  Ours o;
  o.seconds = quellon::bench::seconds_since(t0);
  for (std::size_t k = 0; k < filled.size(); ++k) {
    o.made += out[k].tets.size() - std::min(out[k].tets.size(), filled[k].tets.size());
    auto at = [&](std::uint32_t v) -> const Vec3& {
      return v >= refine::NEW_POINT_BASE ? out[k].new_points[v - refine::NEW_POINT_BASE] : filled[k].points[v];
    };
    for (const TetCorners& t : out[k].tets) o.quality.add(at(t[0]), at(t[1]), at(t[2]), at(t[3]));
  }
  return o;
}


struct TetGen {
  bool ok = false;
  double seconds = 0;
  // Its refinement and optimisation stages, the counterpart of ours.
  double refine_seconds = 0;
  std::size_t filled_tets = 0;
  Quality quality;
};

// The log of TetGen run on `poly` with `flags`.
std::string tetgen_log(const std::string& poly, const std::string& flags, bool& ok) {
  const std::string log = poly.substr(0, poly.size() - 5) + ".log";
  ok = std::system(("tetgen " + flags + " " + poly + " > " + log + " 2>&1").c_str()) == 0;
  std::ifstream in(log);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double number_after(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + key.size());
}

TetGen run_tetgen(const std::string& poly, double max_volume) {
  const std::string base = poly.substr(0, poly.size() - 5);
  char flags[64];
  std::snprintf(flags, sizeof flags, "-pq1.414a%.6gV", max_volume);
  TetGen t;
  bool filled_ok = false;
  // The constrained tetrahedralisation alone, for the count of tetrahedra it refines.
  t.filled_tets = static_cast<std::size_t>(number_after(tetgen_log(poly, "-pV", filled_ok), "Mesh tetrahedra:"));
  const std::string text = tetgen_log(poly, flags, t.ok);
  t.seconds = number_after(text, "Total running seconds:") - number_after(text, "Output seconds:");
  t.refine_seconds = number_after(text, "Refinement seconds:") + number_after(text, "Optimization seconds:");
  std::ifstream node(base + ".1.node"), ele(base + ".1.ele");
  if (t.ok && node && ele) {
    std::size_t n = 0, dim = 0, attrs = 0, marks = 0;
    node >> n >> dim >> attrs >> marks;
    std::vector<Vec3> p(n);
    for (std::size_t i = 0; i < n; ++i) {
      double id = 0, extra = 0;
      node >> id >> p[i][0] >> p[i][1] >> p[i][2];
      for (std::size_t k = 0; k < attrs + marks; ++k) node >> extra;
    }
    std::size_t m = 0, corners = 0, eattrs = 0;
    ele >> m >> corners >> eattrs;
    for (std::size_t i = 0; i < m; ++i) {
      std::size_t id = 0, a = 0, b = 0, c = 0, d = 0;
      double extra = 0;
      ele >> id >> a >> b >> c >> d;
      for (std::size_t k = 0; k < eattrs; ++k) ele >> extra;
      t.quality.add(p[a], p[b], p[c], p[d]);
    }
  }
  for (const char* ext : {".1.ele", ".1.node", ".1.face", ".1.edge"}) std::remove((base + ext).c_str());
  return t;
}


// Region check rounds on one region (one face of kind 1, no edges): fresh, an update
// with nothing changed, an update with every 20th point moved a little inward.
void check_rounds(const testing::RegionSurfaces& s, std::size_t region, int runs) {
  std::vector<std::vector<std::array<std::uint32_t, 3>>> faces{
      std::vector<std::array<std::uint32_t, 3>>(s.regions[region].begin(), s.regions[region].end())};
  const std::vector<std::array<std::uint32_t, 2>> face_regions{{1, 0}};
  const std::vector<std::uint32_t> face_surfaces{0}, kinds{1};
  const CheckModel model{face_regions, face_surfaces, kinds, {}};
  std::vector<Vec3> moved = s.points;
  Vec3 centre{0, 0, 0};
  for (const Vec3& p : s.points) centre = vec3::add(centre, vec3::scale(p, 1.0 / static_cast<double>(s.points.size())));
  for (std::size_t i = 0; i < moved.size(); i += 20) moved[i] = vec3::add(moved[i], vec3::scale(vec3::sub(centre, moved[i]), 1e-6));
  const CheckSurface same{s.points, {}, faces}, changed{moved, {}, faces};
  std::vector<double> fresh, unchanged, update;
  std::size_t points = 0;
  for (int k = 0; k < runs; ++k) {
    auto t0 = Clock::now();
    RegionCheck first = region::check_region(same, model, 1, std::nullopt);
    fresh.push_back(quellon::bench::seconds_since(t0));
    points = first.kept.points.size();
    t0 = Clock::now();
    RegionCheck again = region::check_region(same, model, 1, std::move(first.kept));
    unchanged.push_back(quellon::bench::seconds_since(t0));
    t0 = Clock::now();
    const RegionCheck next = region::check_region(changed, model, 1, std::move(again.kept));
    update.push_back(quellon::bench::seconds_since(t0));
    if (k == 0 && !next.log.records.empty()) std::printf("  check: %s\n", next.log.records.back().second.c_str());
  }
  std::printf("  check rounds, %zu points: fresh %.4f s, nothing changed %.4f s, 5%% moved %.4f s\n", points,
              quellon::bench::median(fresh), quellon::bench::median(unchanged), quellon::bench::median(update));
}

void run_case(const std::string& name, const std::string& scale, double finer, const std::string& dir, int runs) {
  const std::string tag = name + "_" + scale;
  const std::optional<testing::RegionSurfaces> read = testing::gmsh_case(name, scale, dir);
  if (!read) {
    std::printf("%-10s %5s  gmsh failed\n", name.c_str(), scale.c_str());
    return;
  }
  const testing::RegionSurfaces& s = *read;
  const std::vector<Filled> filled = fill_regions(s);
  std::size_t unfilled = 0, largest = 0;
  for (std::size_t k = 0; k < filled.size(); ++k) {
    unfilled += filled[k].tets.empty();
    if (filled[k].tets.size() > filled[largest].tets.size()) largest = k;
  }
  Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
  for (const Vec3& p : s.points)
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
  const double h = testing::mean_edge(s) / finer;
  const SizeField field = testing::constant_size_field(lo, hi, h);
  const RefineSize size{&field, 1e300};
  // A regular tetrahedron of circumradius 0.9 h has the edge 0.9 h * 4 / sqrt(6).
  const double edge = 0.9 * h * 4.0 / std::sqrt(6.0);
  const double max_volume = edge * edge * edge / (6.0 * std::sqrt(2.0));
  const std::string poly = dir + "/" + tag + "/" + name + ".poly";
  testing::write_poly(s, poly);
  std::vector<double> one, eight, theirs, theirs_refine;
  Ours o1, o8;
  TetGen tg;
  for (int k = 0; k < runs; ++k) {
    o1 = run_ours(s, filled, size, 1);
    one.push_back(o1.seconds);
    o8 = run_ours(s, filled, size, 8);
    eight.push_back(o8.seconds);
    tg = run_tetgen(poly, max_volume);
    theirs.push_back(tg.seconds);
    theirs_refine.push_back(tg.refine_seconds);
  }
  const double m1 = quellon::bench::median(one), m8 = quellon::bench::median(eight), mt = quellon::bench::median(theirs), mr = quellon::bench::median(theirs_refine);
  const double tg_made = static_cast<double>(tg.quality.tets - std::min(tg.quality.tets, tg.filled_tets));
  std::printf("%-10s %5s %4zu reg (%zu unfilled) h %.4g | ours %9zu tets, min %.2f deg, %.3f%% < 15 | 1 thr %7.3f s "
              "(%.3g made/s)  8 thr %7.3f s (x%.2f) | TetGen -pq1.414a %s %9zu tets, min %.2f deg, %.3f%% < 15, "
              "%7.3f s (%.3g tets/s), refinement %7.3f s (%.3g made/s) | time per made tet ours/TetGen %.2f\n",
              name.c_str(), scale.c_str(), s.regions.size(), unfilled, h, o1.quality.tets, o1.quality.min_dihedral,
              o1.quality.share(), m1, static_cast<double>(o1.made) / m1, m8, m1 / m8, tg.ok ? "ok" : "FAILED",
              tg.quality.tets, tg.quality.min_dihedral, tg.quality.share(), mt,
              static_cast<double>(tg.quality.tets) / mt, mr, tg_made / mr,
              (m1 / static_cast<double>(o1.made)) / (mr / tg_made));
  std::fflush(stdout);
  char hxt[64];
  // HXT's size is an edge length: h itself gives about as many tetrahedra as ours.
  std::snprintf(hxt, sizeof hxt, " %.17g %d", h, runs);
  if (std::system(("python3 " + std::string(QUELLON_SOURCE_DIR) + "/benchmarks/tet_refine_hxt.py " + name + " " +
                   scale + hxt).c_str()) != 0)
    std::printf("  gmsh HXT failed\n");
  check_rounds(s, largest, runs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quellon_refine_bench";
  mkdir(dir.c_str(), 0755);
  const char* r = std::getenv("QUELLON_BENCH_RUNS");
  const int runs = r ? std::max(1, std::atoi(r)) : 3;
  if (argc == 3 || argc == 4) {
    run_case(argv[1], argv[2], argc == 4 ? std::atof(argv[3]) : 1.0, dir, runs);
    return 0;
  }
  const std::vector<std::pair<const char*, const char*>> cases{
      {"torus", "0.5"}, {"icosphere", "0.25"}, {"vias", "1"}, {"vias", "0.45"}, {"cell_grid", "1"}, {"cell_grid", "0.35"},
  };
  for (const auto& [name, scale] : cases) run_case(name, scale, 1.0, dir, runs);
  return 0;
}
