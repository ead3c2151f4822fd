#pragma once
// Meshes, states and the energy inner product shared by the time-domain tests.
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <random>
#include <span>
#include <vector>

#include "common/internal_error.hpp"
#include "core/core.hpp"
#include "td/mesh_gen.hpp"
#include "td/operator.hpp"

namespace quellon::td::testing {

// The message of the internal error fn stops with, or "no error".
inline std::string internal_message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "no error";
}

// A box of n^3 cells whose interior nodes are moved at random by up to `amount` cell widths.
inline TetMesh perturbed_box(std::uint64_t n, double amount, unsigned seed, double len = 1.0) {
  BoxMesh b = box_mesh(n, n, n, len, len, len);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double h = len / static_cast<double>(n);
  for (auto& x : b.nodes) {
    bool interior = true;
    for (double c : x) interior = interior && c > 1e-9 * len && c < len * (1 - 1e-9);
    if (!interior) continue;
    for (double& c : x) c += amount * h * u(rng);
  }
  return TetMesh::build(std::move(b.nodes), std::move(b.tets));
}

inline std::vector<double> random_state(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = g(rng);
  return v;
}

// M x for the energy inner product: per element |det J| mass (x) eps (E rows) or mu
// (H rows); the polarisation block is left out (zero).
inline std::vector<double> energy_mass_times(const DgOperator& op, std::span<const double> x) {
  const std::size_t np = op.reference.np;
  std::vector<double> out(op.n_dof(), 0.0);
  for (std::size_t e = 0; e < op.n_elem; ++e) {
    const double det = std::fabs(op.geometry[e].det_j);
    for (std::size_t j = 0; j < np; ++j)
      for (std::size_t k = 0; k < np; ++k) {
        const double q = det * op.reference.mass[j * np + k];
        for (int c = 0; c < 3; ++c) {
          out[6 * np * e + 6 * j + c] += q / op.inv_eps[e][c] * x[6 * np * e + 6 * k + c];
          out[6 * np * e + 6 * j + 3 + c] += q / op.inv_mu[e][c] * x[6 * np * e + 6 * k + 3 + c];
        }
      }
  }
  return out;
}

// The operator as a linear map that counts its applications.
struct CountingApply {
  const DgOperator& op;
  mutable int applies = 0;
  void operator()(std::span<const double> x, std::span<double> out) const {
    ++applies;
    op.apply(x, out);
  }
};

// Physical position of node j of element e.
inline Vec3 node_position(const DgOperator& op, std::size_t e, std::size_t j) {
  return op.geometry[e].map(&op.reference.nodes[3 * j]);
}

}  // namespace quellon::td::testing
