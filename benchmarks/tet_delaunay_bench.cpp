// The volume mesher's Delaunay tetrahedralisation (RegionTets::build) beside CGAL's
// Delaunay_triangulation_3 (Epick, range insertion with its spatial sort) on the same
// points, single-threaded: uniform random points in a cube (10^5 to 10^6), a 50^3
// lattice (ties everywhere) and random points on a sphere. Every run is a child
// process (fork), so its peak resident memory is its own; ours and CGAL's alternate,
// and the medians of the runs are printed with the ratio of each pair. Then 8
// independent regions on the shared pool with 8 threads against one region alone.
//
//   tet_delaunay_bench                 all cases, QUELLON_BENCH_RUNS runs each (default 3)
//   tet_delaunay_bench CASE [cgal]     one run in this process (for farm-bench --vs)
//
// The machine may be shared: pin with taskset and quote the medians.
#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "benchmarks/support/timing.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/tet/volume/delaunay.hpp"

namespace {

using tessark::Vec3;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;

struct Case {
  const char* name;
  std::vector<Vec3> (*make)();
};

std::vector<Vec3> uniform(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Vec3> p(n);
  for (Vec3& x : p) x = {u(rng), u(rng), u(rng)};
  return p;
}

std::vector<Vec3> lattice(int n) {
  std::vector<Vec3> p;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) p.push_back({double(i), double(j), double(k)});
  // Lattice points in random order, as a surface mesher would not hand them sorted.
  std::shuffle(p.begin(), p.end(), std::mt19937_64(5));
  return p;
}

std::vector<Vec3> sphere(std::size_t n) {
  std::mt19937_64 rng(6);
  std::normal_distribution<double> g;
  std::vector<Vec3> p(n);
  for (Vec3& x : p) {
    const double a = g(rng), b = g(rng), c = g(rng), r = std::sqrt(a * a + b * b + c * c);
    x = {a / r, b / r, c / r};
  }
  return p;
}

const Case CASES[] = {
    {"uniform_1e5", [] { return uniform(100000, 1); }},
    {"uniform_3e5", [] { return uniform(300000, 2); }},
    {"uniform_1e6", [] { return uniform(1000000, 3); }},
    {"lattice_50", [] { return lattice(50); }},
    {"sphere_2e5", [] { return sphere(200000); }},
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Figure {
  double seconds = 0;
  double tets = 0;
};

// Builds the tetrahedralisation of the case's points once and times the build alone.
Figure run_once(const Case& c, bool cgal) {
  const std::vector<Vec3> points = c.make();
  Figure f;
  if (cgal) {
    std::vector<K::Point_3> pts;
    pts.reserve(points.size());
    for (const Vec3& p : points) pts.emplace_back(p[0], p[1], p[2]);
    const auto t0 = std::chrono::steady_clock::now();
    CGAL::Delaunay_triangulation_3<K> dt(pts.begin(), pts.end());
    f.seconds = seconds_since(t0);
    f.tets = double(dt.number_of_finite_cells());
  } else {
    const auto t0 = std::chrono::steady_clock::now();
    const tessark::RegionTets rt = tessark::RegionTets::build(points);
    f.seconds = seconds_since(t0);
    f.tets = double(rt.tets.slot_count() - rt.tets.free_slots.size());
  }
  return f;
}

struct ChildFigure {
  Figure fig;
  double peak_mib = 0;
};

// run_once in a child process; its peak resident memory from the kernel's accounting.
ChildFigure in_child(const Case& c, bool cgal) {
  int fd[2];
  if (pipe(fd) != 0) std::exit(2);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    const Figure f = run_once(c, cgal);
    if (write(fd[1], &f, sizeof f) != sizeof f) _exit(3);
    _exit(0);
  }
  close(fd[1]);
  ChildFigure out;
  if (read(fd[0], &out.fig, sizeof out.fig) != sizeof out.fig) std::fprintf(stderr, "child of %s failed\n", c.name);
  close(fd[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  out.peak_mib = double(ru.ru_maxrss) / 1024.0;
  return out;
}

void compare_with_cgal(int runs) {
  std::printf("%-12s %9s %10s %8s %9s %9s %8s %8s %8s\n", "case", "points", "tets", "ours_s", "cgal_s", "ratio",
              "ours_MiB", "cgal_MiB", "Mpts/s");
  for (const Case& c : CASES) {
    std::vector<double> ours, theirs, ratio, ours_mib, cgal_mib;
    double tets = 0;
    for (int r = 0; r < runs; ++r) {
      const ChildFigure a = in_child(c, false), b = in_child(c, true);
      ours.push_back(a.fig.seconds);
      theirs.push_back(b.fig.seconds);
      ratio.push_back(a.fig.seconds / b.fig.seconds);
      ours_mib.push_back(a.peak_mib);
      cgal_mib.push_back(b.peak_mib);
      tets = a.fig.tets;
    }
    const double n = double(c.make().size());
    std::printf("%-12s %9.0f %10.0f %8.3f %9.3f %9.2f %8.0f %8.0f %8.2f\n", c.name, n, tets, quellon::bench::median(ours), quellon::bench::median(theirs),
                quellon::bench::median(ratio), quellon::bench::median(ours_mib), quellon::bench::median(cgal_mib), n / quellon::bench::median(ours) / 1e6);
    std::fflush(stdout);
  }
}

// CPU seconds of the whole process so far (all threads).
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Eight regions of 10^5 points each: one alone, then all eight on the shared pool with 8
// threads; the rate is 8 T(one) / T(eight). On a machine whose cores are busy with other
// work the wall-clock rate says little, so the CPU seconds per region are printed too:
// 8 C(one) / C(eight) near 1 means the regions do not slow each other down (no shared
// state, no memory-bandwidth wall), and the wall rate then follows the free cores.
void regions_on_the_pool(int runs) {
  constexpr std::size_t REGIONS = 8, N = 100000;
  std::vector<std::vector<Vec3>> regions;
  for (std::size_t r = 0; r < REGIONS; ++r) regions.push_back(uniform(N, 100 + r));
  std::vector<double> one, eight, rate, cpu_ratio;
  for (int run = 0; run < runs; ++run) {
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    { const tessark::RegionTets rt = tessark::RegionTets::build(regions[0]); }
    one.push_back(seconds_since(t0));
    const double cpu_one = cpu_seconds() - c0;
    c0 = cpu_seconds();
    t0 = std::chrono::steady_clock::now();
    quellon::pool::run_with_threads(REGIONS, [&] {
      tbb::parallel_for(std::size_t{0}, REGIONS, [&](std::size_t r) { const auto rt = tessark::RegionTets::build(regions[r]); },
                        tbb::simple_partitioner());
    });
    eight.push_back(seconds_since(t0));
    const double cpu_eight = cpu_seconds() - c0;
    rate.push_back(REGIONS * one.back() / eight.back());
    cpu_ratio.push_back(REGIONS * cpu_one / cpu_eight);
  }
  std::printf("8 regions of %zu points: one alone %.3f s, eight on 8 threads %.3f s, rate x%.2f; CPU per region alone/in parallel %.2f\n",
              N, quellon::bench::median(one), quellon::bench::median(eight), quellon::bench::median(rate), quellon::bench::median(cpu_ratio));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    for (const Case& c : CASES)
      if (std::strcmp(argv[1], c.name) == 0) {
        const Figure f = run_once(c, argc >= 3 && std::strcmp(argv[2], "cgal") == 0);
        std::printf("%s %.3f s %.0f tets\n", c.name, f.seconds, f.tets);
        return 0;
      }
    std::fprintf(stderr, "unknown case %s\n", argv[1]);
    return 1;
  }
  const char* env = std::getenv("QUELLON_BENCH_RUNS");
  const int runs = env ? std::max(1, std::atoi(env)) : 3;
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  compare_with_cgal(runs);
  regions_on_the_pool(runs);
  return 0;
}
