// Quality of the minimum degree ordering against SuiteSparse AMD: a bug in the
// elimination gives a valid but worse permutation, so nnz(L) is compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

#include "sparse-solver/ordering-core/quotient_graph/algo.hpp"
#include "sparse-solver/tests/support/ordering_patterns.hpp"

namespace kt = kestrix::testing;
using OrderingResult = quellon::Result<kestrix::quotient_graph::Permutation, kestrix::OrderingError>;

namespace {

struct Model {
  const char* name;
  kt::Pattern graph;
};

std::vector<Model> models() {
  return {{"2D grid 120x110", kt::grid2d(120, 110)},
          {"3D grid 22x21x20", kt::grid3d(22, 21, 20)},
          {"Nedelec tet edges 9x9x8", kt::nedelec_edges(9, 9, 8)}};
}

}  // namespace

// Minimum degree follows the same method as SuiteSparse AMD; minimum fill should
// do at least as well.
TEST(OrderingQuality, WithinThreePercentOfSuiteSparseAmd) {
  using Ordering = std::function<OrderingResult(const kestrix::GraphView&)>;
  const std::vector<std::pair<const char*, Ordering>> orderings = {
      {"amd", [](const kestrix::GraphView& g) { return kestrix::quotient_graph::amd(g, 10.0, true); }},
      {"amf", [](const kestrix::GraphView& g) { return kestrix::quotient_graph::amf(g, 10.0); }},
  };
  for (const auto& m : models()) {
    const auto nnz_ref = kt::cholesky_nnz(m.graph, kt::suitesparse_amd(m.graph));
    for (const auto& [name, order] : orderings) {
      const auto ours = order(m.graph.view());
      ASSERT_TRUE(ours.ok()) << m.name;
      const auto nnz_ours = kt::cholesky_nnz(m.graph, *ours);
      EXPECT_LE(static_cast<double>(nnz_ours), 1.03 * static_cast<double>(nnz_ref))
          << name << " on " << m.name << ": nnz(L) " << nnz_ours << " vs SuiteSparse " << nnz_ref;
    }
  }
}

// Minimum degree makes every choice as SuiteSparse AMD does (pivot order, tie-breaks,
// dense rows, supervariables, absorption, postorder), so on sorted rows the
// permutations agree exactly for every option: a strict check of each step.
TEST(OrderingQuality, MinimumDegreeReproducesSuiteSparseAmd) {
  std::vector<kt::Pattern> graphs;
  for (auto& m : models()) graphs.push_back(std::move(m.graph));
  std::mt19937 rng(11);
  for (int k = 0; k < 24; ++k) {
    const int n = 20 + static_cast<int>(rng() % 600);
    std::uniform_int_distribution<int> pick(0, n - 1);
    std::vector<std::pair<int, int>> edges;
    for (int e = 0; e < 3 * n; ++e) edges.emplace_back(pick(rng), pick(rng));
    for (int v = 0; v + 1 < n; v += 2) edges.emplace_back(v, v + 1);
    // Some graphs get hubs that end up as dense rows.
    for (int h = 0; h < k % 3; ++h) {
      const int hub = pick(rng);
      for (int v = 0; v < n; ++v) {
        if (rng() % 4 != 0) edges.emplace_back(hub, v);
      }
    }
    graphs.push_back(kt::from_edges(static_cast<std::size_t>(n), edges));
  }
  for (const auto& g : graphs) {
    for (const auto& [alpha, aggressive] : {std::pair{10.0, true}, std::pair{10.0, false},
                                            std::pair{-1.0, true}, std::pair{2.0, true}}) {
      const auto ours = kestrix::quotient_graph::amd(g.view(), alpha, aggressive);
      ASSERT_TRUE(ours.ok());
      EXPECT_EQ(*ours, kt::suitesparse_amd(g, alpha, aggressive))
          << "n = " << g.n << ", dense factor " << alpha << ", aggressive " << aggressive;
    }
  }
}

// The symbolic count itself, against a dense elimination on small patterns.
TEST(OrderingQuality, CholeskyCountMatchesDenseElimination) {
  for (const auto& g : {kt::grid2d(7, 6), kt::nedelec_edges(2, 1, 1)}) {
    std::vector<std::int32_t> perm(g.n);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), std::mt19937(5));
    std::vector<std::int32_t> pinv(g.n);
    for (std::size_t k = 0; k < g.n; ++k) pinv[static_cast<std::size_t>(perm[k])] = static_cast<std::int32_t>(k);
    std::vector<std::vector<char>> a(g.n, std::vector<char>(g.n, 0));
    for (std::size_t v = 0; v < g.n; ++v) {
      for (auto u : g.view().row(v)) a[static_cast<std::size_t>(pinv[v])][static_cast<std::size_t>(pinv[static_cast<std::size_t>(u)])] = 1;
    }
    std::int64_t dense = 0;
    for (std::size_t k = 0; k < g.n; ++k) {
      ++dense;
      for (std::size_t i = k + 1; i < g.n; ++i) {
        if (!a[i][k]) continue;
        ++dense;
        for (std::size_t j = k + 1; j < g.n; ++j) {
          if (a[j][k]) a[i][j] = a[j][i] = 1;
        }
      }
    }
    EXPECT_EQ(kt::cholesky_nnz(g, perm), dense);
  }
}
