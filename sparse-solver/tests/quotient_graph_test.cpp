#include <gtest/gtest.h>
#include <sys/mman.h>

#include <numeric>
#include <random>
#include <vector>

#include "sparse-solver/ordering-core/quotient_graph/algo.hpp"
#include "sparse-solver/ordering-core/quotient_graph/workspace.hpp"
#include "sparse-solver/tests/support/ordering_patterns.hpp"

namespace qg = kestrix::quotient_graph;
using kestrix::OrderingError;
using kestrix::testing::from_edges;
using kestrix::testing::Pattern;

namespace {

using Perm = std::vector<std::int32_t>;

Perm amd_of(const Pattern& p, double alpha = 10.0, bool aggressive = true) {
  auto r = qg::amd(p.view(), alpha, aggressive);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Perm{};
}

Perm amf_of(const Pattern& p, double alpha = 10.0) {
  auto r = qg::amf(p.view(), alpha);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Perm{};
}

bool valid_permutation(const Perm& perm, std::size_t n) {
  if (perm.size() != n) return false;
  std::vector<char> seen(n, 0);
  for (auto v : perm) {
    if (v < 0 || static_cast<std::size_t>(v) >= n || seen[static_cast<std::size_t>(v)]) return false;
    seen[static_cast<std::size_t>(v)] = 1;
  }
  return true;
}

Pattern complete(int n) {
  std::vector<std::pair<int, int>> edges;
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) edges.emplace_back(a, b);
  }
  return from_edges(static_cast<std::size_t>(n), edges);
}

Pattern star(int leaves) {
  std::vector<std::pair<int, int>> edges;
  for (int l = 1; l <= leaves; ++l) edges.emplace_back(0, l);
  return from_edges(static_cast<std::size_t>(leaves) + 1, edges);
}

// Random symmetric graph with a few hubs adjacent to most vertices.
Pattern random_hub_graph(std::size_t n, std::size_t edges, int hubs, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(n) - 1);
  std::vector<std::pair<int, int>> e;
  for (std::size_t k = 0; k < edges; ++k) e.emplace_back(pick(rng), pick(rng));
  for (int h = 0; h < hubs; ++h) {
    const int hub = pick(rng);
    for (int v = 0; v < static_cast<int>(n); ++v) {
      if (rng() % 10 != 0) e.emplace_back(hub, v);
    }
  }
  return from_edges(n, e);
}

// Every pair joined with the given percentage.
Pattern dense_random_graph(int n, int percent, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::pair<int, int>> e;
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      if (static_cast<int>(rng() % 100) < percent) e.emplace_back(a, b);
    }
  }
  return from_edges(static_cast<std::size_t>(n), e);
}

}  // namespace

TEST(QuotientGraph, SmallGraphsBothOrderings) {
  struct Case {
    const char* name;
    Pattern graph;
    Perm expected;
  };
  const std::vector<Case> cases = {
      {"empty", from_edges(0, {}), {}},
      {"no edges", from_edges(4, {}), {0, 1, 2, 3}},
      // 3 is the pivot; 0, 1, 2 are mass-eliminated with it.
      {"K4", complete(4), {0, 1, 2, 3}},
      // 2 heads bucket 1; then 1 with 0 mass-eliminated.
      {"path 0-1-2", from_edges(3, {{0, 1}, {1, 2}}), {2, 0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(amd_of(c.graph), c.expected) << c.name;
    EXPECT_EQ(amd_of(c.graph, 10.0, false), c.expected) << c.name;
    EXPECT_EQ(amf_of(c.graph), c.expected) << c.name;
  }
}

TEST(QuotientGraph, SelfEntriesAreIgnored) {
  Pattern p;
  p.n = 3;
  p.xadj = {0, 2, 5, 7};
  p.adjncy = {0, 1, 0, 1, 2, 1, 2};
  EXPECT_EQ(amd_of(p), (Perm{2, 0, 1}));
  Pattern lonely;
  lonely.n = 2;
  lonely.xadj = {0, 1, 2};
  lonely.adjncy = {0, 1};
  EXPECT_EQ(amd_of(lonely), (Perm{0, 1}));
}

// The hub of a star is dense only above the threshold of 100 (n = 101 or 102).
TEST(QuotientGraph, DenseRowsGoLast) {
  for (int leaves : {100, 101}) {
    const Pattern p = star(leaves);
    for (const Perm& perm : {amd_of(p), amf_of(p)}) {
      ASSERT_TRUE(valid_permutation(perm, p.n));
      if (leaves == 101) {
        Perm expected(p.n);
        std::iota(expected.begin(), expected.end() - 1, 1);
        expected.back() = 0;
        EXPECT_EQ(perm, expected);
      } else {
        EXPECT_EQ(perm.back(), 0) << "the hub is eliminated with the last leaf";
      }
    }
  }
  // A negative factor sets aside only rows adjacent to nearly every vertex.
  const Pattern p = star(40);
  auto ws = qg::Workspace::create(p.view(), p.n, -1.0);
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(ws->dense_count, 1);
  EXPECT_EQ(ws->eliminated, 1u);
}

TEST(QuotientGraph, DenseThreshold) {
  EXPECT_EQ(qg::dense_threshold(10'000, 10.0), 1000u);
  EXPECT_EQ(qg::dense_threshold(10, 10.0), 10u);
  EXPECT_EQ(qg::dense_threshold(17, 10.0), 17u);
  EXPECT_EQ(qg::dense_threshold(1'000'000, -1.0), 999'998u);
  EXPECT_EQ(qg::dense_threshold(10, -1.0), 10u);
  EXPECT_EQ(qg::dense_threshold(1'000'000, std::nan("")), 16u);
  EXPECT_EQ(qg::dense_threshold(1'000'000, 1e300), 1'000'000u);
}

TEST(QuotientGraph, WorkspaceConstruction) {
  // Vertices 2 (a self-entry only) and 3 are isolated; 0's self-entry is dropped.
  Pattern p;
  p.n = 4;
  p.xadj = {0, 2, 3, 4, 4};
  p.adjncy = {0, 1, 0, 2};
  auto ws = qg::Workspace::create(p.view(), p.n, 10.0);
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(ws->list_len, (std::vector<std::int32_t>{1, 1, 0, 0}));
  EXPECT_EQ(ws->free_pos, 2u);
  EXPECT_EQ(ws->lists_capacity, 2u + 0u + 4u);
  EXPECT_EQ(ws->eliminated, 2u);
  EXPECT_EQ(ws->elem_count[2], qg::flip(1));
  EXPECT_EQ(ws->mark[3], 0);
  // Bucket 1 holds 1 then 0: the head is the highest-numbered vertex.
  EXPECT_EQ(ws->bucket_head[1], 1);
  EXPECT_EQ(ws->bucket_next[1], 0);
}

// 2^31 - 1 vertices without edges pass validation but not the workspace. The
// all-zero offsets come from an untouched anonymous mapping: nothing is committed.
TEST(QuotientGraph, WorkspaceOverflowAtLargestVertexCount) {
  const std::size_t n = (std::size_t{1} << 31) - 1;
  const std::size_t bytes = (n + 1) * sizeof(std::int32_t);
  void* mem = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  madvise(mem, bytes, MADV_HUGEPAGE);  // fewer read faults where the huge zero page exists
  std::span<const std::int32_t> xadj(static_cast<const std::int32_t*>(mem), n + 1);
  auto g = kestrix::GraphView::create(n, xadj, {});
  ASSERT_TRUE(g);
  const OrderingError overflow{OrderingError::Kind::WorkspaceOverflow};
  auto a = qg::amd(*g, 10.0, true);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), overflow);
  auto f = qg::amf(*g, 10.0);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), overflow);
  munmap(mem, bytes);
}

// A one-sided edge would let the elimination write past a list's end.
TEST(QuotientGraph, OneSidedEdgeIsRefused) {
  Pattern p;
  p.n = 3;
  p.xadj = {0, 2, 3, 3};
  p.adjncy = {1, 2, 0};
  const OrderingError not_symmetric{OrderingError::Kind::NotSymmetric};
  auto a = qg::amd(p.view(), 10.0, true);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), not_symmetric);
  auto f = qg::amf(p.view(), 10.0);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), not_symmetric);
}

// Supervariables and mass elimination. 3 goes first, then 2; 0 and 1 then have
// equal lists and 1 merges into 0; the pair is the next pivot and takes 4 along by
// mass elimination. Absorbed vertices precede their element in ascending order.
TEST(QuotientGraph, AbsorbedVerticesPrecedeTheirElement) {
  const Pattern p = from_edges(5, {{0, 4}, {1, 4}, {0, 2}, {1, 2}, {2, 3}});
  EXPECT_EQ(amd_of(p), (Perm{3, 2, 1, 4, 0}));
  EXPECT_EQ(amf_of(p), (Perm{3, 2, 1, 4, 0}));
}

// Every combination of options yields a permutation, also with hubs set aside as
// dense rows, isolated vertices and components.
TEST(QuotientGraph, RandomGraphsGivePermutations) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    const std::size_t n = 50 + 37 * seed;
    const Pattern p = random_hub_graph(n, 2 * n, static_cast<int>(seed % 3), seed);
    EXPECT_TRUE(valid_permutation(amd_of(p), n)) << seed;
    EXPECT_TRUE(valid_permutation(amd_of(p, 10.0, false), n)) << seed;
    EXPECT_TRUE(valid_permutation(amd_of(p, -1.0), n)) << seed;
    EXPECT_TRUE(valid_permutation(amf_of(p), n)) << seed;
  }
}

// A store without elbow room is compacted again and again; the result must not
// change.
TEST(QuotientGraph, CompactionKeepsThePermutation) {
  const std::vector<Pattern> graphs = {
      kestrix::testing::grid2d(23, 19), kestrix::testing::grid3d(9, 8, 7),
      kestrix::testing::nedelec_edges(4, 4, 3), random_hub_graph(400, 1200, 2, 7),
      dense_random_graph(200, 10, 4)};
  struct Run {
    qg::Pivoting rule;
    bool aggressive;
  };
  for (const auto& g : graphs) {
    for (Run run : {Run{qg::Pivoting::MinDegree, true}, Run{qg::Pivoting::MinDegree, false},
                    Run{qg::Pivoting::MinFill, true}}) {
      auto roomy = qg::Workspace::create(g.view(), qg::bucket_count(run.rule, g.n), 10.0);
      auto tight = qg::Workspace::create(g.view(), qg::bucket_count(run.rule, g.n), 10.0, 0);
      ASSERT_TRUE(roomy.ok() && tight.ok());
      const Perm expected = qg::eliminate(*roomy, run.rule, run.aggressive);
      EXPECT_EQ(qg::eliminate(*tight, run.rule, run.aggressive), expected) << g.n;
      if (run.rule == qg::Pivoting::MinDegree && run.aggressive) {
        EXPECT_EQ(amd_of(g), expected);
      }
    }
  }
}

// On random graphs of 10 % density every remaining score soon exceeds n, so
// minimum fill picks its pivots from the compressed buckets; the fill stays at
// SuiteSparse AMD's level.
TEST(QuotientGraph, MinimumFillOnLargeScores) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const Pattern g = dense_random_graph(300, 10, seed);
    const Perm fill = amf_of(g);
    ASSERT_TRUE(valid_permutation(fill, g.n));
    const auto nnz_amf = kestrix::testing::cholesky_nnz(g, fill);
    const auto nnz_ref = kestrix::testing::cholesky_nnz(g, kestrix::testing::suitesparse_amd(g));
    EXPECT_LE(static_cast<double>(nnz_amf), 1.03 * static_cast<double>(nnz_ref)) << seed;
  }
}
