#pragma once
// Shared by the time-domain benchmarks: the perturbed box meshes they time, the
// comma lists that narrow a run, and the median of timings.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "benchmarks/support/timing.hpp"
#include "core/core.hpp"
#include "td/td.hpp"

namespace quellon::bench {

// A box of n^3 cells with interior nodes moved at random by 0.2 cell widths, so that
// no two elements share a geometry.
inline TetMesh perturbed_box(std::uint64_t n) {
  td::BoxMesh b = td::box_mesh(n, n, n, 1.0, 1.0, 1.0);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double h = 1.0 / static_cast<double>(n);
  for (auto& x : b.nodes) {
    bool interior = true;
    for (double c : x) interior = interior && c > 1e-9 && c < 1 - 1e-9;
    if (interior)
      for (double& c : x) c += 0.2 * h * u(rng);
  }
  return TetMesh::build(std::move(b.nodes), std::move(b.tets));
}

// The numbers of the comma list in environment variable `name`, or `all` without it.
inline std::vector<double> env_list(const char* name, std::vector<double> all) {
  const char* env = std::getenv(name);
  if (!env) return all;
  std::vector<double> v;
  for (const char* p = env; *p;) {
    char* end = nullptr;
    v.push_back(std::strtod(p, &end));
    if (end == p) break;
    p = *end == ',' ? end + 1 : end;
  }
  return v;
}

}  // namespace quellon::bench
