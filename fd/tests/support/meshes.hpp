#pragma once
// Small solver meshes for the frequency-domain tests: jittered Kuhn-split cubes with
// shuffled node numbers and vertex orders, and gmsh meshes of the unit cube.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/tests/support/source_dir.hpp"
#include "core/core.hpp"

namespace quellon::fd::test_meshes {

inline double signed_volume6(const std::vector<std::array<double, 3>>& p, const std::array<Index, 4>& t) {
  const auto& a = p[t[0]];
  auto d = [&](int k, int c) { return p[t[k]][c] - a[c]; };
  return d(1, 0) * (d(2, 1) * d(3, 2) - d(2, 2) * d(3, 1)) - d(1, 1) * (d(2, 0) * d(3, 2) - d(2, 2) * d(3, 0)) +
         d(1, 2) * (d(2, 0) * d(3, 1) - d(2, 1) * d(3, 0));
}

// A cells^3 grid of the cube [0, side]^3, each cell split into six tetrahedra
// around its main diagonal. Interior nodes move by up to `jitter` of a cell; node
// numbers are shuffled and every tetrahedron lists its vertices in a random
// (positively oriented) order.
inline TetMesh kuhn_cube(std::size_t cells, double jitter, Index seed, double side = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const std::size_t m = cells + 1;
  const double h = side / static_cast<double>(cells);
  std::vector<Index> label(m * m * m);
  for (std::size_t i = 0; i < label.size(); ++i) label[i] = i;
  std::shuffle(label.begin(), label.end(), rng);
  std::vector<std::array<double, 3>> nodes(label.size());
  auto id = [&](std::size_t i, std::size_t j, std::size_t k) { return (i * m + j) * m + k; };
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t k = 0; k < m; ++k) {
        std::array<double, 3> p{static_cast<double>(i) * h, static_cast<double>(j) * h, static_cast<double>(k) * h};
        const std::array<std::size_t, 3> ijk{i, j, k};
        for (int c = 0; c < 3; ++c) {
          if (ijk[c] > 0 && ijk[c] < cells) p[c] += jitter * h * unit(rng);
        }
        nodes[label[id(i, j, k)]] = p;
      }
  static constexpr std::array<std::array<int, 3>, 6> kPerms{
      {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  std::vector<std::array<Index, 4>> tets;
  for (std::size_t i = 0; i < cells; ++i)
    for (std::size_t j = 0; j < cells; ++j)
      for (std::size_t k = 0; k < cells; ++k)
        for (const auto& perm : kPerms) {
          std::array<std::size_t, 3> c{i, j, k};
          std::array<Index, 4> t;
          t[0] = label[id(c[0], c[1], c[2])];
          for (int s = 0; s < 3; ++s) {
            ++c[static_cast<std::size_t>(perm[static_cast<std::size_t>(s)])];
            t[static_cast<std::size_t>(s) + 1] = label[id(c[0], c[1], c[2])];
          }
          std::shuffle(t.begin(), t.end(), rng);
          if (signed_volume6(nodes, t) < 0) std::swap(t[0], t[1]);
          tets.push_back(t);
        }
  return TetMesh::build(std::move(nodes), std::move(tets));
}

// The unit cube meshed by gmsh with mesh size h (through the Python package).
inline TetMesh gmsh_cube(double h) {
  const std::string path = "/tmp/quellon_fd_cube_" + std::to_string(::getpid()) + "_" + std::to_string(h) + ".txt";
  const std::string src = quellon::test_support::source_dir();
  const std::string cmd = std::string(QUELLON_PYTHON) + " " + src + "/fd/tests/gmsh_cube.py " +
                          std::to_string(h) + " " + path;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(path);
  std::size_t n_nodes = 0, n_tets = 0;
  in >> n_nodes;
  std::vector<std::array<double, 3>> nodes(n_nodes);
  for (auto& p : nodes) in >> p[0] >> p[1] >> p[2];
  in >> n_tets;
  std::vector<std::array<Index, 4>> tets(n_tets);
  for (auto& t : tets) in >> t[0] >> t[1] >> t[2] >> t[3];
  std::remove(path.c_str());
  return TetMesh::build(std::move(nodes), std::move(tets));
}

inline MaterialTensor identity_tensor() {
  MaterialTensor t{};
  t[0] = t[4] = t[8] = 1.0;
  return t;
}

}  // namespace quellon::fd::test_meshes
