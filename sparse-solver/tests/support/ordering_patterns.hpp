#pragma once
// Test and benchmark helpers for the orderings: symmetric adjacency patterns of
// model problems, an independent symbolic Cholesky count of nnz(L) for a given
// permutation, and SuiteSparse AMD and METIS nested dissection as reference orderings.
#include <amd.h>
#include <metis.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "sparse-solver/ordering-core/lib.hpp"

namespace kestrix::testing {

// Adjacency lists in the GraphView layout (sorted rows, no self-entries).
struct Pattern {
  std::size_t n = 0;
  std::vector<std::int32_t> xadj{0};
  std::vector<std::int32_t> adjncy;

  GraphView view() const {
    auto g = GraphView::create(n, xadj, adjncy);
    if (!g) throw std::logic_error("test pattern is not a valid graph");
    return *g;
  }
};

// Symmetric pattern from undirected edges (duplicates and self-loops dropped).
inline Pattern from_edges(std::size_t n, const std::vector<std::pair<int, int>>& edges) {
  std::vector<std::vector<std::int32_t>> rows(n);
  for (auto [a, b] : edges) {
    if (a == b) continue;
    rows[static_cast<std::size_t>(a)].push_back(b);
    rows[static_cast<std::size_t>(b)].push_back(a);
  }
  Pattern p;
  p.n = n;
  for (auto& r : rows) {
    std::sort(r.begin(), r.end());
    r.erase(std::unique(r.begin(), r.end()), r.end());
    p.adjncy.insert(p.adjncy.end(), r.begin(), r.end());
    p.xadj.push_back(static_cast<std::int32_t>(p.adjncy.size()));
  }
  return p;
}

// 5-point Laplacian pattern of an nx x ny grid.
inline Pattern grid2d(int nx, int ny) {
  std::vector<std::pair<int, int>> edges;
  auto id = [&](int x, int y) { return x + nx * y; };
  for (int y = 0; y < ny; ++y) {
    for (int x = 0; x < nx; ++x) {
      if (x + 1 < nx) edges.emplace_back(id(x, y), id(x + 1, y));
      if (y + 1 < ny) edges.emplace_back(id(x, y), id(x, y + 1));
    }
  }
  return from_edges(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), edges);
}

// 7-point Laplacian pattern of an nx x ny x nz grid.
inline Pattern grid3d(int nx, int ny, int nz) {
  std::vector<std::pair<int, int>> edges;
  auto id = [&](int x, int y, int z) { return x + nx * (y + ny * z); };
  for (int z = 0; z < nz; ++z) {
    for (int y = 0; y < ny; ++y) {
      for (int x = 0; x < nx; ++x) {
        if (x + 1 < nx) edges.emplace_back(id(x, y, z), id(x + 1, y, z));
        if (y + 1 < ny) edges.emplace_back(id(x, y, z), id(x, y + 1, z));
        if (z + 1 < nz) edges.emplace_back(id(x, y, z), id(x, y, z + 1));
      }
    }
  }
  return from_edges(static_cast<std::size_t>(nx) * ny * nz, edges);
}

// Pattern of first-order Nedelec unknowns of a tetrahedral mesh: one vertex per mesh
// edge (numbered in order of first appearance), two edges adjacent when they share a
// tetrahedron.
inline Pattern nedelec_pattern(const std::vector<std::array<std::uint64_t, 4>>& tets) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> edge_id;
  std::vector<std::pair<int, int>> adjacent;
  for (const auto& v : tets) {
    std::array<int, 6> e{};
    int k = 0;
    for (int a = 0; a < 4; ++a) {
      for (int b = a + 1; b < 4; ++b) {
        auto key = std::minmax(v[static_cast<std::size_t>(a)], v[static_cast<std::size_t>(b)]);
        auto it = edge_id.try_emplace(key, static_cast<int>(edge_id.size())).first;
        e[static_cast<std::size_t>(k++)] = it->second;
      }
    }
    for (int a = 0; a < 6; ++a) {
      for (int b = a + 1; b < 6; ++b) adjacent.emplace_back(e[static_cast<std::size_t>(a)], e[static_cast<std::size_t>(b)]);
    }
  }
  return from_edges(edge_id.size(), adjacent);
}

// The same on a structured tet mesh of nx x ny x nz cubes, each split into six
// tetrahedra around its main diagonal.
inline Pattern nedelec_edges(int nx, int ny, int nz) {
  auto node = [&](int x, int y, int z) {
    return static_cast<std::uint64_t>(x + (nx + 1) * (y + (ny + 1) * z));
  };
  // Corners by bit: 1 = +x, 2 = +y, 4 = +z; every tet runs from corner 0 to 7.
  constexpr std::array<std::array<int, 4>, 6> kTets = {{
      {0, 1, 3, 7}, {0, 1, 5, 7}, {0, 2, 3, 7}, {0, 2, 6, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}}};
  std::vector<std::array<std::uint64_t, 4>> tets;
  for (int z = 0; z < nz; ++z) {
    for (int y = 0; y < ny; ++y) {
      for (int x = 0; x < nx; ++x) {
        for (const auto& tet : kTets) {
          std::array<std::uint64_t, 4> v{};
          for (int c = 0; c < 4; ++c) {
            const int b = tet[static_cast<std::size_t>(c)];
            v[static_cast<std::size_t>(c)] = node(x + (b & 1), y + ((b >> 1) & 1), z + ((b >> 2) & 1));
          }
          tets.push_back(v);
        }
      }
    }
  }
  return nedelec_pattern(tets);
}

// nnz(L) of the Cholesky factor of the pattern permuted by perm (diagonal included),
// by the row-subtree walk of a plain symbolic factorisation.
inline std::int64_t cholesky_nnz(const Pattern& g, const std::vector<std::int32_t>& perm) {
  const std::size_t n = g.n;
  std::vector<std::int32_t> pinv(n);
  for (std::size_t k = 0; k < n; ++k) pinv[static_cast<std::size_t>(perm[k])] = static_cast<std::int32_t>(k);
  std::vector<std::int32_t> parent(n, -1), flag(n, -1);
  std::int64_t nnz = static_cast<std::int64_t>(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto kk = static_cast<std::int32_t>(k);
    flag[k] = kk;
    const auto v = static_cast<std::size_t>(perm[k]);
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      std::int32_t i = pinv[static_cast<std::size_t>(g.adjncy[static_cast<std::size_t>(p)])];
      if (i >= kk) continue;
      for (; flag[static_cast<std::size_t>(i)] != kk; i = parent[static_cast<std::size_t>(i)]) {
        if (parent[static_cast<std::size_t>(i)] == -1) parent[static_cast<std::size_t>(i)] = kk;
        ++nnz;
        flag[static_cast<std::size_t>(i)] = kk;
      }
    }
  }
  return nnz;
}

// SuiteSparse AMD; its defaults are dense factor 10 and aggressive absorption.
inline std::vector<std::int32_t> suitesparse_amd(const Pattern& g, double dense_alpha = 10.0,
                                                 bool aggressive = true) {
  std::vector<std::int32_t> perm(g.n);
  double control[AMD_CONTROL];
  double info[AMD_INFO];
  amd_defaults(control);
  control[AMD_DENSE] = dense_alpha;
  control[AMD_AGGRESSIVE] = aggressive ? 1.0 : 0.0;
  const int status = ::amd_order(static_cast<int>(g.n), g.xadj.data(), g.adjncy.data(), perm.data(),
                               control, info);
  if (status != AMD_OK) throw std::runtime_error("SuiteSparse amd_order failed");
  return perm;
}

// METIS_NodeND with its default options and the given seed.
inline std::vector<std::int32_t> metis_node_nd(const Pattern& g, int seed = 1) {
  idx_t n = static_cast<idx_t>(g.n);
  std::vector<idx_t> xadj(g.xadj.begin(), g.xadj.end()), adjncy(g.adjncy.begin(), g.adjncy.end());
  std::vector<idx_t> perm(g.n), iperm(g.n);
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  options[METIS_OPTION_SEED] = seed;
  if (METIS_NodeND(&n, xadj.data(), adjncy.data(), nullptr, options, perm.data(), iperm.data()) != METIS_OK)
    throw std::runtime_error("METIS_NodeND failed");
  return {perm.begin(), perm.end()};
}

}  // namespace kestrix::testing
