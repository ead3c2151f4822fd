// The DG operator apply on an OpenCL device beside the CPU apply, out = A y, in DOF
// updates per second, orders 1-4 on box meshes of about 1e5 and 1e6 DOFs. The device
// is PoCL's CPU device unless QUELLON_OPENCL_DEVICE_TYPE says otherwise; PoCL gets as
// many threads as the shared pool (POCL_MAX_PTHREAD_COUNT, unless set), so both run on
// the same cores. The two are timed alternately, call by call, in the same run; each
// figure is the median, and `ratio` is the median of the per-pair ratios. A device
// apply is timed from its launch to the end of a finish on the queue (the state stays
// on the device, as the steppers keep it).
//
// QUELLON_BENCH_ORDERS and QUELLON_BENCH_DOFS (comma lists, e.g. "2,3", "1e6") narrow
// the runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "benchmarks/support/td_box.hpp"
#include "common/thread_pool.hpp"
#include "core/core.hpp"
#include "td/td.hpp"

using namespace quellon;
using quellon::bench::Clock;

namespace {

using bench::env_list;
using quellon::bench::median;
using bench::perturbed_box;

}  // namespace

int main() {
  setenv("QUELLON_OPENCL_DEVICE_TYPE", "cpu", 0);
  const std::size_t threads = pool::num_threads();
  setenv("POCL_MAX_PTHREAD_COUNT", std::to_string(threads).c_str(), 0);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 1) load[0] = -1;
  std::printf("td GPU apply benchmark: %zu pool threads, POCL_MAX_PTHREAD_COUNT=%s, load average %.2f\n", threads,
              std::getenv("POCL_MAX_PTHREAD_COUNT"), load[0]);
  std::printf("%5s %9s %10s %14s %14s %8s  %s\n", "order", "elements", "dofs", "cpu_dof_per_s", "gpu_dof_per_s",
              "ratio", "device");
  for (double order_d : env_list("QUELLON_BENCH_ORDERS", {1, 2, 3, 4})) {
    const unsigned order = static_cast<unsigned>(order_d);
    const std::size_t np = (order + 1) * (order + 2) * (order + 3) / 6;
    for (double target : env_list("QUELLON_BENCH_DOFS", {1e5, 1e6})) {
      const auto n = static_cast<std::uint64_t>(std::max(1.0, std::round(std::cbrt(target / (36.0 * np)))));
      const TetMesh mesh = perturbed_box(n);
      const td::DgOperator op = td::DgOperator::build(mesh, order, {}, 1.0);
      auto built = td::GpuOperator::build(op);
      if (!built) {
        std::printf("%5u %9zu %10zu: no device operator: %s\n", order, op.n_elem, op.n_dof(), built.error().c_str());
        continue;
      }
      td::GpuOperator& g = *built.value();
      std::vector<double> y(op.n_dof()), out(op.n_dof());
      std::mt19937 rng(order);
      std::normal_distribution<double> gauss;
      for (double& v : y) v = gauss(rng);
      const std::vector<float> y32(y.begin(), y.end());
      if (!g.write<float>(g.state.y, y32).ok()) return 1;
      auto cpu = [&] { op.apply(y, out); };
      auto gpu = [&] {
        if (!g.launch_apply(g.state.y).ok() || g.finish() != td::cl::SUCCESS) std::abort();
      };
      cpu(), gpu();  // warm-up (and the device's first-launch work)
      std::vector<double> tc, tg, ratio;
      const auto start = Clock::now();
      while (tc.size() < 7 || (quellon::bench::seconds_since(start) < 2.0 && tc.size() < 2000)) {
        auto t0 = Clock::now();
        cpu();
        tc.push_back(quellon::bench::seconds_since(t0));
        t0 = Clock::now();
        gpu();
        tg.push_back(quellon::bench::seconds_since(t0));
        ratio.push_back(tc.back() / tg.back());
      }
      const double dofs = static_cast<double>(op.n_dof());
      std::printf("%5u %9zu %10zu %14.4g %14.4g %8.3f  %s\n", order, op.n_elem, op.n_dof(), dofs / quellon::bench::median(tc),
                  dofs / quellon::bench::median(tg), quellon::bench::median(ratio), g.device_name.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
