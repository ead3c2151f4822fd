// The time-domain DG operator apply, out = A y: DOF updates per second and GFLOP/s for
// orders 1-4 on meshes of about 1e5 and 1e6 DOFs with 1, 2 and 8 threads, beside a
// STREAM-like copy bandwidth measured in the same run on arrays as large as the
// apply's working set, and the bound it implies: copy bytes/s over the bytes each
// DOF update must move (16 for y and out, plus the operator's per-element data
// spread over the element's 6 Np values).
//
// A second copy figure, on arrays far larger than the caches (main memory, like
// STREAM), gives the bound for working sets that do not stay in cache.
//
// Meshes: a box of cubes cut into six tetrahedra with interior nodes moved at random
// by 0.2 cell widths; with QUELLON_BENCH_MSH set to a Gmsh file, that mesh too (its
// own size, every order). Each figure is the median of timed applies. A Gmsh file
// numbers its tetrahedra as the mesher made them, so face neighbours lie far apart in
// the state; with QUELLON_BENCH_MSH_MORTON=1 the same mesh also runs with its
// tetrahedra renumbered along a Morton curve of their centroids ("gmsh-morton"), which
// shows how much of the rate the numbering costs.
//
// QUELLON_BENCH_ORDERS, QUELLON_BENCH_THREADS and QUELLON_BENCH_DOFS (comma lists, e.g.
// "1,2", "1", "1e6") narrow the runs to those orders, thread counts and box sizes;
// QUELLON_BENCH_ISA (sse2, avx2, avx512) picks the kernel variant instead of the best one.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "benchmarks/support/td_box.hpp"
#include "common/thread_pool.hpp"
#include "core/core.hpp"
#include "geom/geom.hpp"
#include "td/td.hpp"

using namespace quellon;
using Clock = std::chrono::steady_clock;

namespace {

using bench::env_list;
using quellon::bench::median;
using bench::perturbed_box;

// Seconds per call of fn: median of timed calls after one warm-up, at least `reps`
// calls and about 0.5 s in all, so that a short call is sampled over a window longer
// than the scheduling noise of a shared machine.
template <class F>
double time_median(F&& fn, int reps = 7) {
  fn();
  std::vector<double> t;
  const auto start = Clock::now();
  while (static_cast<int>(t.size()) < reps ||
         (std::chrono::duration<double>(Clock::now() - start).count() < 0.5 && t.size() < 20000)) {
    const auto t0 = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return quellon::bench::median(t);
}

// Copy bytes per second (8 read + 8 written per element) on `threads` threads.
double copy_bandwidth(std::size_t bytes, std::size_t threads) {
  const std::size_t n = std::max<std::size_t>(bytes / 16, 1 << 16);
  std::vector<double> a(n, 1.0), b(n, 0.0);
  double secs = 0;
  pool::run_with_threads(threads, [&] {
    secs = time_median([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 14), [&](const auto& r) {
        std::copy(a.data() + r.begin(), a.data() + r.end(), b.data() + r.begin());
      });
    });
  });
  if (b[n / 2] != 1.0) std::abort();
  return 16.0 * static_cast<double>(n) / secs;
}

// `tets` renumbered in the Morton order of their centroids (21 bits per axis).
std::vector<std::array<std::uint64_t, 4>> morton_order(const std::vector<std::array<double, 3>>& points,
                                                       std::vector<std::array<std::uint64_t, 4>> tets) {
  std::array<double, 3> lo{}, hi{};
  lo.fill(HUGE_VAL), hi.fill(-HUGE_VAL);
  for (const auto& p : points)
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  std::vector<std::pair<std::uint64_t, std::size_t>> keys(tets.size());
  for (std::size_t t = 0; t < tets.size(); ++t) {
    std::uint64_t cell[3];
    for (int k = 0; k < 3; ++k) {
      double c = 0;
      for (auto v : tets[t]) c += points[v][k];
      const double span = hi[k] > lo[k] ? hi[k] - lo[k] : 1.0;
      cell[k] = static_cast<std::uint64_t>(std::clamp((0.25 * c - lo[k]) / span, 0.0, 1.0) * 2097151.0);
    }
    std::uint64_t key = 0;
    for (int b = 20; b >= 0; --b)
      for (int k = 0; k < 3; ++k) key = key << 1 | (cell[k] >> b & 1);
    keys[t] = {key, t};
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::array<std::uint64_t, 4>> out(tets.size());
  for (std::size_t t = 0; t < tets.size(); ++t) out[t] = tets[keys[t].second];
  return out;
}

// Bytes of operator data one element's apply reads besides y and out: its lane of the
// kernel's element blocks (jinv, face normals, scales and penalties, material terms,
// the neighbour node of every face point, the face-kind masks).
double operator_bytes_per_element(const td::DgOperator& op) {
  using EB = td::ElementBlocks;
  return sizeof(double) * EB::ROWS + 4 * op.reference.nfp * sizeof(std::uint32_t) +
         static_cast<double>(sizeof(EB::Masks)) / EB::LANES;
}

// Floating-point operations of one element's apply.
double flops_per_element(const td::DgOperator& op) {
  const double np = static_cast<double>(op.reference.np), nfp = static_cast<double>(op.reference.nfp);
  return 36 * np * np      // reference derivatives of six components
         + 114 * np        // chain rule, curls, materials
         + 240 * nfp       // face jumps and fluxes
         + 52 * np * nfp;  // lift
}

// Main-memory copy bandwidth per thread count, measured once.
double stream_bandwidth(std::size_t threads) {
  static std::map<std::size_t, double> cached;
  if (!cached.contains(threads)) {
    const char* env = std::getenv("QUELLON_BENCH_STREAM_MB");
    const std::size_t mb = env ? std::strtoul(env, nullptr, 10) : 512;
    cached[threads] = copy_bandwidth(2 * mb * (std::size_t{1} << 20), threads);
  }
  return cached[threads];
}

void run_case(const char* mesh_name, const TetMesh& mesh, unsigned order) {
  td::DgOperator op = td::DgOperator::build(mesh, order, {}, 1.0);
  if (const char* isa = std::getenv("QUELLON_BENCH_ISA"))
    op.kernel = td::element_kernel(std::string(isa) == "avx2"   ? td::KernelIsa::Avx2
                                   : std::string(isa) == "sse2" ? td::KernelIsa::Baseline
                                                                : td::KernelIsa::Avx512,
                                   op.reference.np);
  const std::size_t n = op.n_dof();
  std::vector<double> y(n), out(n);
  std::mt19937 rng(3);
  std::normal_distribution<double> g;
  for (double& v : y) v = g(rng);
  const double per_dof_bytes = 16.0 + operator_bytes_per_element(op) / (6.0 * static_cast<double>(op.reference.np));
  const double working_set = 16.0 * static_cast<double>(n) + operator_bytes_per_element(op) * static_cast<double>(op.n_elem);
  const double flops = flops_per_element(op) * static_cast<double>(op.n_elem);
  for (double t : env_list("QUELLON_BENCH_THREADS", {1, 2, 8})) {
    const auto threads = static_cast<std::size_t>(t);
    double secs = 0;
    pool::run_with_threads(threads, [&] { secs = time_median([&] { op.apply(y, out); }); });
    const double bw = copy_bandwidth(static_cast<std::size_t>(working_set), threads);
    const double rate = static_cast<double>(n) / secs;
    const double bound = bw / per_dof_bytes;
    const double mem = stream_bandwidth(threads);
    const double mem_bound = mem / per_dof_bytes;
    std::printf(
        "%-5s N=%u dofs=%8zu thr=%zu %7.1f MDOF/s %6.2f GFLOP/s | same-size copy %6.1f GB/s bound %7.1f MDOF/s "
        "(%5.1f%%) | memory copy %5.1f GB/s bound %6.1f MDOF/s (%5.1f%%)\n",
        mesh_name, order, n, threads, rate / 1e6, flops / secs / 1e9, bw / 1e9, bound / 1e6, 100.0 * rate / bound,
        mem / 1e9, mem_bound / 1e6, 100.0 * rate / mem_bound);
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  const char* isa = std::getenv("QUELLON_BENCH_ISA");
  const char* best[] = {"sse2", "avx2", "avx512"};
  std::printf("td apply benchmark (%s kernel); %s\n", isa ? isa : best[static_cast<int>(td::best_kernel_isa())], [] {
    static char buf[256];
    FILE* f = popen("uptime", "r");
    if (!f || !fgets(buf, sizeof buf, f)) buf[0] = 0;
    if (f) pclose(f);
    buf[strcspn(buf, "\n")] = 0;
    return buf;
  }());
  const std::vector<double> orders = env_list("QUELLON_BENCH_ORDERS", {1, 2, 3, 4});
  for (double o : orders) {
    const auto order = static_cast<unsigned>(o);
    const double np = (order + 1.0) * (order + 2.0) * (order + 3.0) / 6.0;
    for (double target : env_list("QUELLON_BENCH_DOFS", {1e5, 1e6})) {
      const auto cells = static_cast<std::uint64_t>(std::lround(std::cbrt(target / (36.0 * np))));
      run_case("box", perturbed_box(std::max<std::uint64_t>(cells, 1)), order);
    }
  }
  if (const char* path = std::getenv("QUELLON_BENCH_MSH")) {
    auto vm = msh::read_msh(path);
    if (!vm) {
      std::fprintf(stderr, "cannot read %s: %s\n", path, vm.error().message.c_str());
      return 1;
    }
    const TetMesh mesh = TetMesh::build(vm->points, vm->tets);
    const char* morton = std::getenv("QUELLON_BENCH_MSH_MORTON");
    const bool renumbered = morton && std::string(morton) == "1";
    const TetMesh curve = renumbered ? TetMesh::build(vm->points, morton_order(vm->points, vm->tets)) : TetMesh{};
    for (double o : orders) {
      run_case("gmsh", mesh, static_cast<unsigned>(o));
      if (renumbered) run_case("gmsh-morton", curve, static_cast<unsigned>(o));
    }
  }
  return 0;
}
