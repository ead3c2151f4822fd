// Multilevel nested dissection: the generator, the graph and its subgraphs, each
// multilevel step on cases whose answer is known, and whole orderings checked for
// validity, thread-count independence and quality against METIS.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <stop_token>

#include "sparse-solver/metis/coarsen.hpp"
#include "sparse-solver/metis/fm_refine.hpp"
#include "sparse-solver/metis/initial_partition.hpp"
#include "sparse-solver/metis/node_nd.hpp"
#include "sparse-solver/metis/rng.hpp"
#include "sparse-solver/metis/sep_refine.hpp"
#include "sparse-solver/metis/separator.hpp"
#include "sparse-solver/ordering-core/quotient_graph/algo.hpp"
#include "sparse-solver/tests/support/ordering_patterns.hpp"

namespace kt = kestrix::testing;
using kestrix::NdGraph;
using kestrix::NdOptions;
using kestrix::OrderingError;
using kestrix::Rng;
using Kind = OrderingError::Kind;
using Labels = std::vector<std::uint8_t>;

namespace {

NdGraph graph_of(const kt::Pattern& p) { return *NdGraph::from_pattern(p.view(), std::nullopt); }

NdGraph path(int n) {
  std::vector<std::pair<int, int>> e;
  for (int i = 0; i + 1 < n; ++i) e.emplace_back(i, i + 1);
  return graph_of(kt::from_edges(static_cast<std::size_t>(n), e));
}

kt::Pattern random_graph(int n, int edges, std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::vector<std::pair<int, int>> e;
  for (int k = 0; k < edges; ++k) e.emplace_back(pick(rng), pick(rng));
  return kt::from_edges(static_cast<std::size_t>(n), e);
}

// No edge joins side 0 to side 1.
bool separates(const NdGraph& g, const Labels& part) {
  for (std::int32_t v = 0; v < g.nvtxs; ++v)
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p)
      if (part[v] + part[g.adjncy[p]] == 1) return false;
  return true;
}

std::vector<std::int32_t> order(const kt::Pattern& p, const NdOptions& options = {}) {
  auto r = kestrix::node_nd::order(p.view(), std::nullopt, options);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<std::int32_t>{};
}

bool is_permutation(const std::vector<std::int32_t>& perm, std::size_t n) {
  if (perm.size() != n) return false;
  std::vector<char> seen(n, 0);
  for (std::int32_t v : perm) {
    if (v < 0 || static_cast<std::size_t>(v) >= n || seen[static_cast<std::size_t>(v)]) return false;
    seen[static_cast<std::size_t>(v)] = 1;
  }
  return true;
}

}  // namespace

// The published SplitMix64 sequence for seed 0 begins e220a8397b1dcdaf,
// 6e789e6aa1b965f4, ...; the generator adds its increment once before the first draw.
TEST(NdRng, SplitMix64SequenceDerivationAndDraws) {
  Rng r(0);
  EXPECT_EQ(r.next(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(r.next(), 0x06c45d188009454fULL);
  for (std::uint64_t s : {0ULL, 1ULL, 0xdeadbeefULL}) EXPECT_EQ(kestrix::rng::derive(s, 0), Rng(s).next());
  EXPECT_NE(kestrix::rng::derive(5, 1), kestrix::rng::derive(5, 2));

  Rng a(3), b(3);
  EXPECT_EQ(a.below(1), 0u);  // one draw, always accepted
  b.next();
  EXPECT_EQ(a.next(), b.next());
  std::vector<int> one{7};
  kestrix::rng::shuffle(a, std::span<int>(one));  // draws nothing
  EXPECT_EQ(a.next(), b.next());

  std::vector<int> counts(6, 0);
  for (int k = 0; k < 60000; ++k) ++counts[a.below(6)];
  for (int c : counts) EXPECT_NEAR(c, 10000, 500);
  std::vector<int> list(50);
  std::iota(list.begin(), list.end(), 0);
  kestrix::rng::shuffle(a, std::span<int>(list));
  std::vector<int> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sorted[static_cast<std::size_t>(i)], i);
  EXPECT_NE(list, sorted);
}

TEST(NdGraph, FromPatternDropsSelfEntriesAndAdjacentRepeats) {
  // Vertex 0 lists 1 twice, separated only by itself; vertex 1 lists 0 twice around 2.
  const std::vector<std::int32_t> xadj{0, 3, 6, 7};
  const std::vector<std::int32_t> adjncy{1, 0, 1, 0, 2, 0, 1};
  auto g = NdGraph::from_pattern(3, xadj, adjncy, std::nullopt);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->xadj, (std::vector<std::int32_t>{0, 1, 4, 5}));
  EXPECT_EQ(g->adjncy, (std::vector<std::int32_t>{1, 0, 2, 0, 1}));
  EXPECT_EQ(g->adjwgt, std::vector<std::int32_t>(5, 1));
  EXPECT_EQ(g->vwgt, std::vector<std::int32_t>(3, 1));

  auto empty = NdGraph::from_pattern(0, std::vector<std::int32_t>{0}, {}, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->nvtxs, 0);

  const std::vector<std::int32_t> w{2, 1, 5};
  auto weighted = NdGraph::from_pattern(3, xadj, adjncy, std::span<const std::int32_t>(w));
  ASSERT_TRUE(weighted.ok());
  EXPECT_EQ(weighted->vwgt, w);
}

TEST(NdGraph, FromPatternRefusesMalformedInput) {
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<std::int32_t> xadj, adjncy;
    std::optional<std::vector<std::int32_t>> weights;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"entry equal to n", 2, {0, 1, 2}, {1, 2}, std::nullopt, Kind::InvalidStructure},
      {"negative entry", 2, {0, 1, 2}, {-1, 0}, std::nullopt, Kind::InvalidStructure},
      {"decreasing offset", 2, {0, 2, 1}, {1, 0}, std::nullopt, Kind::InvalidStructure},
      {"offset past the list", 2, {0, 1, 3}, {1, 0}, std::nullopt, Kind::InvalidStructure},
      {"weights of the wrong length", 2, {0, 1, 2}, {1, 0}, std::vector<std::int32_t>{1}, Kind::InvalidStructure},
      {"weight 0", 2, {0, 1, 2}, {1, 0}, std::vector<std::int32_t>{1, 0}, Kind::InvalidStructure},
      {"2^31 vertices", std::size_t{1} << 31, {}, {}, std::nullopt, Kind::WorkspaceOverflow},
  };
  for (const auto& c : cases) {
    std::optional<std::span<const std::int32_t>> w;
    if (c.weights) w = std::span<const std::int32_t>(*c.weights);
    auto g = NdGraph::from_pattern(c.n, c.xadj, c.adjncy, w);
    ASSERT_FALSE(g.ok()) << c.name;
    EXPECT_EQ(g.error().kind, c.kind) << c.name;
  }
  EXPECT_EQ(OrderingError::internal("metis nd produced duplicate position").text(),
            "ordering internal error: metis nd produced duplicate position");
}

TEST(NdGraph, ComponentsAndSubgraphs) {
  const NdGraph g = graph_of(kt::from_edges(4, {{0, 1}, {1, 2}}));
  auto [labels, count] = kestrix::node_nd::components(g);
  EXPECT_EQ(labels, (std::vector<std::int32_t>{0, 0, 0, 1}));
  EXPECT_EQ(count, 2);

  // Every component of a random graph: the linear split agrees with one-at-a-time
  // extraction, and the subgraph is the induced graph in increasing vertex order.
  std::mt19937 rng(4);
  const kt::Pattern p = random_graph(300, 220, rng);
  const NdGraph big = graph_of(p);
  auto [lab, k] = kestrix::node_nd::components(big);
  ASSERT_GT(k, 10);
  const auto all = kestrix::node_nd::split_components(big, lab, k);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(k));
  std::int32_t total = 0;
  for (std::int32_t c = 0; c < k; ++c) {
    auto [sub, list] = kestrix::node_nd::component_subgraph(big, lab, c);
    EXPECT_EQ(all[static_cast<std::size_t>(c)].second, list);
    EXPECT_EQ(all[static_cast<std::size_t>(c)].first.adjncy, sub.adjncy);
    EXPECT_EQ(all[static_cast<std::size_t>(c)].first.xadj, sub.xadj);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(list.front(), static_cast<std::int32_t>(std::find(lab.begin(), lab.end(), c) - lab.begin()));
    for (std::int32_t i = 0; i < sub.nvtxs; ++i) {
      std::vector<std::int32_t> expect;
      for (std::int32_t q = big.xadj[list[i]]; q < big.xadj[list[i] + 1]; ++q)
        expect.push_back(static_cast<std::int32_t>(std::lower_bound(list.begin(), list.end(), big.adjncy[q]) - list.begin()));
      EXPECT_EQ(std::vector<std::int32_t>(sub.adjncy.begin() + sub.xadj[i], sub.adjncy.begin() + sub.xadj[i + 1]), expect);
    }
    total += sub.nvtxs;
  }
  EXPECT_EQ(total, big.nvtxs);

  const std::vector<std::int32_t> list{1, 4, 6};
  const std::vector<std::int32_t> vmap{10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(kestrix::node_nd::compose_map(list, vmap), (std::vector<std::int32_t>{11, 14, 16}));
}

// Small graphs are not coarsened and consume no random draws; a star pairs one leaf
// with its centre and the others two by two through it.
TEST(NdCoarsen, SmallGraphsAndTheStar) {
  NdOptions options;
  Rng a(9), b(9);
  EXPECT_TRUE(kestrix::coarsen::coarsen(path(120), options, a).empty());
  EXPECT_EQ(a.next(), b.next());

  std::vector<std::pair<int, int>> star;
  for (int leaf = 1; leaf <= 200; ++leaf) star.emplace_back(0, leaf);
  options.tuning.coarsen_to = 150;  // one step only
  const NdGraph g = graph_of(kt::from_edges(201, star));
  const auto levels = kestrix::coarsen::coarsen(g, options, a);
  ASSERT_EQ(levels.size(), 1u);
  const auto& level = levels[0];
  EXPECT_EQ(level.graph.nvtxs, 101);  // centre + leaf, 99 leaf pairs, one leaf alone
  std::vector<int> members(101, 0);
  for (std::int32_t c : level.cmap) ++members[static_cast<std::size_t>(c)];
  EXPECT_EQ(std::count(members.begin(), members.end(), 2), 100);
  EXPECT_EQ(std::accumulate(level.graph.vwgt.begin(), level.graph.vwgt.end(), 0), 201);
  const std::int32_t centre = level.cmap[0];
  EXPECT_EQ(level.graph.degree(centre), 100);  // every other coarse vertex hangs on it
  EXPECT_EQ(level.graph.nedges(), 200);

  // A graph without edges merges nothing: no level.
  EXPECT_TRUE(kestrix::coarsen::coarsen(graph_of(kt::from_edges(300, {})), NdOptions{}, a).empty());
}

TEST(NdCoarsen, ContractionSumsWeightsAndChunksAgree) {
  // Vertices 0 and 1 merged; both see 2 (weights 3 and 4) and 3 (weight 5 from 1 only).
  NdGraph g = graph_of(kt::from_edges(4, {{0, 1}, {0, 2}, {1, 2}, {1, 3}}));
  g.adjwgt = {7, 3, 7, 4, 5, 3, 4, 5};  // 0:{1,2} 1:{0,2,3} 2:{0,1} 3:{1}
  g.vwgt = {2, 3, 1, 1};
  const std::vector<std::int32_t> cmap{0, 0, 1, 2};
  const NdGraph c = kestrix::coarsen::contract(g, cmap, 3, NdOptions{});
  EXPECT_EQ(c.vwgt, (std::vector<std::int32_t>{5, 1, 1}));
  EXPECT_EQ(c.xadj, (std::vector<std::int32_t>{0, 2, 3, 4}));
  // Members are walked from the highest index: 1 first, so 2 is found before 3.
  EXPECT_EQ(kestrix::coarsen::partners_of(cmap, 3), (std::vector<std::int32_t>{1, 0, 2, 3}));
  EXPECT_EQ(c.adjncy, (std::vector<std::int32_t>{1, 2, 0, 0}));
  EXPECT_EQ(c.adjwgt, (std::vector<std::int32_t>{7, 5, 7, 5}));

  // On a large graph the chunked parallel contraction gives the sequential result.
  const NdGraph big = graph_of(kt::grid3d(30, 30, 30));
  NdOptions parallel;
  parallel.tuning.parallel_contract_min_edges = 0;
  std::vector<kestrix::CoarseLevel> one, many;
  tbb::task_arena(1).execute([&] {
    Rng r(5);
    one = kestrix::coarsen::coarsen(big, parallel, r);
  });
  tbb::task_arena(4).execute([&] {
    Rng r(5);
    many = kestrix::coarsen::coarsen(big, parallel, r);
  });
  ASSERT_EQ(one.size(), many.size());
  ASSERT_GT(one.size(), 3u);
  for (std::size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].cmap, many[i].cmap);
    EXPECT_EQ(one[i].graph.xadj, many[i].graph.xadj);
    EXPECT_EQ(one[i].graph.adjncy, many[i].graph.adjncy);
    EXPECT_EQ(one[i].graph.adjwgt, many[i].graph.adjwgt);
    EXPECT_EQ(one[i].graph.vwgt, many[i].graph.vwgt);
  }
}

// The matching is heavy-edge: on a weighted cycle the heavy edges pair up.
TEST(NdCoarsen, MatchingPrefersHeavyEdges) {
  std::vector<std::pair<int, int>> cycle;
  for (int i = 0; i < 200; ++i) cycle.emplace_back(i, (i + 1) % 200);
  NdGraph g = graph_of(kt::from_edges(200, cycle));
  for (std::int32_t v = 0; v < g.nvtxs; ++v)
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      const std::int32_t u = g.adjncy[p];
      g.adjwgt[p] = (std::min(u, v) % 2 == 0 && std::abs(u - v) == 1) ? 10 : 1;
    }
  NdOptions options;
  options.tuning.coarsen_to = 150;
  Rng rng(1);
  const auto levels = kestrix::coarsen::coarsen(g, options, rng);
  ASSERT_EQ(levels.size(), 1u);
  for (std::int32_t v = 0; v < 200; v += 2) EXPECT_EQ(levels[0].cmap[v], levels[0].cmap[v + 1]) << v;
  EXPECT_EQ(levels[0].graph.nvtxs, 100);
}

TEST(NdBisection, TrialsGiveBalancedSmallCuts) {
  NdOptions options;
  Rng rng(2);
  const NdGraph grid = graph_of(kt::grid2d(12, 10));
  Labels part = kestrix::initial_partition::bisect(grid, options, rng);
  const std::int64_t w0 = std::count(part.begin(), part.end(), 0);
  EXPECT_LE(std::max<std::int64_t>(w0, 120 - w0), kestrix::fm_refine::max_part_weight(0.2, 120));
  EXPECT_LE(kestrix::initial_partition::edge_cut(grid, part), 12);  // best is 10
  EXPECT_EQ(kestrix::initial_partition::edge_cut(grid, part),
            kestrix::fm_refine::refine_bisection(grid, part, kestrix::initial_partition::edge_cut(grid, part), options));

  options.tuning.initial_trials = 0;
  EXPECT_EQ(kestrix::initial_partition::bisect(grid, options, rng), Labels(120, 0));

  // Growing stops when side 0 runs out of candidates (a component of 3 cannot reach 5).
  const NdGraph split = graph_of(kt::from_edges(10, {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}}));
  for (int k = 0; k < 20; ++k) {
    Labels grown = kestrix::initial_partition::grow_greedy(split, rng, 5);
    Labels bfs = kestrix::initial_partition::grow_bfs(split, rng, 5);
    for (const Labels& l : {grown, bfs}) {
      const auto zeros = std::count(l.begin(), l.end(), 0);
      if (l[0] == 0 || l[1] == 0 || l[2] == 0) { EXPECT_EQ(zeros, 3); }
      else EXPECT_EQ(zeros, 5);
    }
  }
}

// FM from an unbalanced start that cannot reach balance keeps its moves.
TEST(NdBisection, FmKeepsMovesWhenBalanceIsNeverReached) {
  NdGraph g = graph_of(kt::from_edges(3, {{0, 1}, {1, 2}}));
  g.vwgt = {1, 1, 100};
  Labels part{0, 1, 1};  // w0 = 1, w1 = 101: beyond the bound of ceil(1.2 * 102 / 2) = 62
  NdOptions options;
  options.tuning.refine_passes = 1;
  const std::int32_t cut = kestrix::fm_refine::refine_bisection(g, part, 1, options);
  // Vertex 0 (gain 1) moves first, then 1 (gain 2 after that), then 2: never balanced.
  EXPECT_EQ(part, (Labels{1, 0, 0}));
  EXPECT_EQ(cut, kestrix::initial_partition::edge_cut(g, part));
}

TEST(NdSeparator, MinimumCoverOfTheCrossingEdges) {
  {
    const NdGraph p8 = path(8);
    Labels part{0, 0, 0, 0, 1, 1, 1, 1};
    kestrix::separator::vertex_separator(p8, part);
    EXPECT_EQ(part, (Labels{0, 0, 0, 2, 1, 1, 1, 1}));
  }
  {
    // Three side-0 vertices all joined to two side-1 vertices.
    const NdGraph kb = graph_of(kt::from_edges(5, {{0, 3}, {0, 4}, {1, 3}, {1, 4}, {2, 3}, {2, 4}}));
    Labels part{0, 0, 0, 1, 1};
    kestrix::separator::vertex_separator(kb, part);
    EXPECT_EQ(part, (Labels{0, 0, 0, 2, 2}));
  }
  {
    const NdGraph g = path(4);
    Labels part{0, 0, 0, 0};
    kestrix::separator::vertex_separator(g, part);
    EXPECT_EQ(part, (Labels{0, 0, 0, 0}));
  }
  // Random bisections of random graphs: a cover, and no smaller cover exists (brute
  // force over the subsets of the boundary vertices).
  std::mt19937 rng(8);
  for (int trial = 0; trial < 60; ++trial) {
    const int n = 14;
    const NdGraph g = graph_of(random_graph(n, 18, rng));
    Labels part(n);
    for (auto& l : part) l = static_cast<std::uint8_t>(rng() % 2);
    Labels sep = part;
    kestrix::separator::vertex_separator(g, sep);
    ASSERT_TRUE(separates(g, sep));
    const auto size = std::count(sep.begin(), sep.end(), 2);
    std::vector<std::pair<int, int>> crossing;
    for (std::int32_t v = 0; v < n; ++v)
      for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p)
        if (v < g.adjncy[p] && part[v] != part[g.adjncy[p]]) crossing.emplace_back(v, g.adjncy[p]);
    int best = n;
    for (int mask = 0; mask < (1 << n); ++mask) {
      bool covers = true;
      for (auto [a, b] : crossing) covers = covers && (((mask >> a) & 1) || ((mask >> b) & 1));
      if (covers) best = std::min(best, __builtin_popcount(static_cast<unsigned>(mask)));
    }
    EXPECT_EQ(size, best);
  }
}

TEST(NdSepQueue, TiesGoToTheLastPushedOrChanged) {
  kestrix::SepQueue q(6);
  q.push(0, 5);
  q.push(1, 5);
  q.push(2, 3);
  q.push(3, 5);
  EXPECT_EQ(q.pop(), 3);
  q.add_to_key(2, 2);  // 2 now ties at 5 and was changed last
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), 1);
  EXPECT_FALSE(q.queued(1));
  EXPECT_TRUE(q.queued(0));
  q.push(4, 9);
  q.add_to_key(4, -10);
  EXPECT_EQ(q.pop(), 0);
  EXPECT_EQ(q.pop(), 4);
  EXPECT_TRUE(q.empty());
}

// The bucket queue (small gain ranges) pops in the heap's order, including pushes
// stamped before later changes.
TEST(NdSepQueue, BucketsAndHeapAgree) {
  const NdGraph g = graph_of(kt::grid2d(20, 20));  // gains within 1 - 4 .. 1
  std::mt19937 rng(6);
  for (int trial = 0; trial < 50; ++trial) {
    kestrix::SepQueue heap(g.nvtxs);
    kestrix::SepQueue buckets = kestrix::SepQueue::for_graph(g);
    std::vector<std::int32_t> from_heap, from_buckets;
    std::vector<std::int64_t> key(static_cast<std::size_t>(g.nvtxs), 0);
    for (int step = 0; step < 400; ++step) {
      const auto v = static_cast<std::int32_t>(rng() % static_cast<unsigned>(g.nvtxs));
      const int op = static_cast<int>(rng() % 4);
      if (op == 0 && !heap.empty()) {
        from_heap.push_back(heap.pop());
        from_buckets.push_back(buckets.pop());
      } else if (heap.queued(v)) {
        if (key[v] < 1) {
          heap.add_to_key(v, 1);
          buckets.add_to_key(v, 1);
          ++key[v];
        }
      } else {
        key[v] = -3 + static_cast<std::int64_t>(rng() % 5);
        if (op == 1) {
          const std::uint64_t s1 = heap.reserve_stamp(), s2 = buckets.reserve_stamp();
          const auto other = static_cast<std::int32_t>(rng() % static_cast<unsigned>(g.nvtxs));
          if (heap.queued(other) && key[other] < 1) {
            heap.add_to_key(other, 1);
            buckets.add_to_key(other, 1);
            ++key[other];
          }
          heap.push_stamped(v, key[v], s1);
          buckets.push_stamped(v, key[v], s2);
        } else {
          heap.push(v, key[v]);
          buckets.push(v, key[v]);
        }
      }
      ASSERT_EQ(heap.empty(), buckets.empty());
      if (step == 200) {
        heap.clear();
        buckets.clear();
      }
    }
    while (!heap.empty()) {
      from_heap.push_back(heap.pop());
      from_buckets.push_back(buckets.pop());
    }
    ASSERT_EQ(from_heap, from_buckets) << "trial " << trial;
  }
}

TEST(NdSepRefine, PassesKeepTheBestStateAndRespectTheBound) {
  NdOptions options;
  Rng rng(3);
  {
    // No separator: nothing to refine.
    const NdGraph g = path(6);
    Labels part{0, 0, 0, 1, 1, 1};
    kestrix::sep_refine::refine(g, part, options, rng);
    EXPECT_EQ(part, (Labels{0, 0, 0, 1, 1, 1}));
  }
  {
    // A thick separator (vertices 3..6) shrinks to one vertex; refine_passes = 0 leaves it.
    const NdGraph g = path(12);
    const Labels start{0, 0, 0, 2, 2, 2, 2, 1, 1, 1, 1, 1};
    Labels part = start;
    NdOptions none = options;
    none.tuning.refine_passes = 0;
    kestrix::sep_refine::refine(g, part, none, rng);
    EXPECT_EQ(part, start);
    kestrix::sep_refine::refine(g, part, options, rng);
    EXPECT_TRUE(separates(g, part));
    EXPECT_EQ(std::count(part.begin(), part.end(), 2), 1);
  }
  {
    // One pass: afterwards the weights match the labels and the separator weight is
    // the pass's best; a move that would overload the side is dropped.
    const NdGraph g = path(10);
    Labels part{0, 0, 0, 0, 2, 2, 1, 1, 1, 1};
    kestrix::SideWeights w = kestrix::SideWeights::of(g, part);
    kestrix::SepQueue q(g.nvtxs);
    const std::int64_t best = kestrix::sep_refine::one_sided_pass(g, part, w, 0, 5, 1000, rng, q, 4.0);
    const kestrix::SideWeights recount = kestrix::SideWeights::of(g, part);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(w.w[s], recount.w[s]);
    EXPECT_EQ(best, w.w[2]);
    EXPECT_EQ(best, 1);
    EXPECT_EQ(w.w[0], 5);  // vertex 4 joined side 0, vertex 5 stays in the separator
    EXPECT_EQ(part[5], 2);

    Labels blocked{0, 0, 0, 0, 2, 2, 1, 1, 1, 1};
    kestrix::SideWeights wb = kestrix::SideWeights::of(g, blocked);
    const std::int64_t kept = kestrix::sep_refine::one_sided_pass(g, blocked, wb, 0, 4, 1000, rng, q, 4.0);
    EXPECT_EQ(kept, 2);
    EXPECT_EQ(blocked, (Labels{0, 0, 0, 0, 2, 2, 1, 1, 1, 1}));
  }
}

// Rebalancing after projection: with W0 = 56 and W1 = 44 the tolerance is 10 and one
// move restores balance; with 55 and 45 nothing moves.
TEST(NdSepRefine, UncoarseningRebalancesOnlyBeyondTheTolerance) {
  NdOptions options;
  options.tuning.refine_passes = 0;
  const NdGraph g = path(101);
  for (int heavy : {55, 56}) {
    std::vector<kestrix::CoarseLevel> levels(1);
    levels[0].graph = g;
    levels[0].cmap.resize(101);
    std::iota(levels[0].cmap.begin(), levels[0].cmap.end(), 0);
    Labels coarse(101, 1);
    std::fill(coarse.begin(), coarse.begin() + heavy, 0);
    coarse[static_cast<std::size_t>(heavy)] = 2;
    Rng rng(1);
    const Labels fine = kestrix::sep_refine::uncoarsen(g, levels, coarse, options, rng);
    EXPECT_TRUE(levels.empty());
    if (heavy == 55) {
      EXPECT_EQ(fine, coarse);
    } else {
      Labels expect(101, 1);
      std::fill(expect.begin(), expect.begin() + 55, 0);
      expect[55] = 2;
      EXPECT_EQ(fine, expect);
    }
  }
}

TEST(NestedDissection, SmallAndDisconnectedPatterns) {
  EXPECT_TRUE(order(kt::from_edges(0, {})).empty());

  std::vector<std::int32_t> identity(50);
  std::iota(identity.begin(), identity.end(), 0);
  EXPECT_EQ(order(kt::from_edges(50, {})), identity);

  // Components of 300 vertices (holding vertex 0) and 5, interleaved in numbering.
  const std::set<int> small{3, 77, 150, 222, 299};
  std::vector<std::pair<int, int>> edges;
  int prev_big = -1, prev_small = -1;
  for (int v = 0; v < 305; ++v) {
    int& prev = small.count(v) ? prev_small : prev_big;
    if (prev >= 0) edges.emplace_back(prev, v);
    prev = v;
  }
  const auto perm = order(kt::from_edges(305, edges));
  ASSERT_TRUE(is_permutation(perm, 305));
  for (int k = 0; k < 305; ++k) EXPECT_EQ(small.count(perm[static_cast<std::size_t>(k)]) == 1, k >= 300) << k;

  // A connected graph of at most leaf_size vertices is ordered by minimum degree alone.
  const kt::Pattern grid = kt::grid2d(20, 10);
  std::vector<std::int32_t> rows, ptr{0};
  for (std::size_t j = 0; j < grid.n; ++j) {
    bool placed = false;
    for (std::int32_t p = grid.xadj[j]; p < grid.xadj[j + 1]; ++p) {
      if (!placed && grid.adjncy[static_cast<std::size_t>(p)] > static_cast<std::int32_t>(j)) {
        rows.push_back(static_cast<std::int32_t>(j));
        placed = true;
      }
      rows.push_back(grid.adjncy[static_cast<std::size_t>(p)]);
    }
    if (!placed) rows.push_back(static_cast<std::int32_t>(j));
    ptr.push_back(static_cast<std::int32_t>(rows.size()));
  }
  const auto amd = kestrix::quotient_graph::amd(*kestrix::GraphView::create(grid.n, ptr, rows), 10.0, true);
  EXPECT_EQ(order(grid), *amd);

  // Without bisection trials no split is accepted: the whole graph goes to minimum degree.
  NdOptions no_trials;
  no_trials.tuning.initial_trials = 0;
  const kt::Pattern big = kt::grid2d(30, 30);
  EXPECT_EQ(order(big, no_trials), *kestrix::quotient_graph::amd(big.view(), 10.0, true));

  const std::vector<std::int32_t> bad_weights{1, 2};
  auto r = kestrix::node_nd::order(big.view(), std::span<const std::int32_t>(bad_weights), NdOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::InvalidStructure);
}

// An accepted split numbers its separator last, in increasing vertex order: replay
// the top node's bisection and find its separator at the end of the permutation.
TEST(NestedDissection, SeparatorTakesTheLastPositions) {
  const kt::Pattern p = kt::grid2d(40, 35);
  const NdGraph g = graph_of(p);
  NdOptions options;
  options.seed = 17;
  Rng rng(kestrix::rng::derive(options.seed, 0));
  auto levels = kestrix::coarsen::coarsen(g, options, rng);
  Labels part = kestrix::initial_partition::bisect(levels.back().graph, options, rng);
  kestrix::separator::vertex_separator(levels.back().graph, part);
  part = kestrix::sep_refine::uncoarsen(g, levels, part, options, rng);
  std::vector<std::int32_t> sep;
  for (std::int32_t v = 0; v < g.nvtxs; ++v)
    if (part[v] == 2) sep.push_back(v);
  ASSERT_FALSE(sep.empty());
  ASSERT_LT(sep.size(), 80u);
  const auto perm = order(p, options);
  ASSERT_TRUE(is_permutation(perm, p.n));
  EXPECT_EQ(std::vector<std::int32_t>(perm.end() - static_cast<std::ptrdiff_t>(sep.size()), perm.end()), sep);
}

// Valid permutations on assorted graphs (weights, stars, cliques, disconnected
// pieces), whatever the options.
TEST(NestedDissection, ValidOnAssortedGraphs) {
  std::mt19937 rng(12);
  std::vector<kt::Pattern> graphs = {kt::grid3d(9, 8, 7), kt::nedelec_edges(4, 4, 3)};
  std::vector<std::pair<int, int>> star, clique;
  for (int leaf = 1; leaf < 3000; ++leaf) star.emplace_back(0, leaf);
  for (int a = 0; a < 300; ++a)
    for (int b = a + 1; b < 300; ++b) clique.emplace_back(a, b);
  graphs.push_back(kt::from_edges(3000, star));
  graphs.push_back(kt::from_edges(300, clique));
  for (int k = 0; k < 6; ++k) graphs.push_back(random_graph(400 + 300 * k, 500 + 700 * k, rng));
  for (const auto& g : graphs) {
    for (int variant = 0; variant < 3; ++variant) {
      NdOptions options;
      options.seed = static_cast<std::uint64_t>(variant);
      if (variant == 1) options.tuning.leaf_size = 8, options.tuning.coarsen_to = 4;
      std::vector<std::int32_t> weights(g.n);
      for (auto& w : weights) w = 1 + static_cast<std::int32_t>(rng() % 5);
      auto r = kestrix::node_nd::order(g.view(),
                                       variant == 2 ? std::optional(std::span<const std::int32_t>(weights))
                                                    : std::nullopt,
                                       options);
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(is_permutation(*r, g.n)) << g.n << " variant " << variant;
    }
  }
}

// The permutation depends on the seed, not on the thread count. Low thresholds put
// the parallel fork and the parallel contraction to work on a small grid.
TEST(NestedDissection, SameResultForAnyThreadCount) {
  const kt::Pattern g = kt::grid3d(32, 30, 28);
  NdOptions options;
  options.tuning.parallel_min_vertices = 300;
  options.tuning.parallel_contract_min_edges = 0;
  std::vector<std::vector<std::int32_t>> perms;
  for (int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] { perms.push_back(order(g, options)); });
  }
  ASSERT_TRUE(is_permutation(perms[0], g.n));
  EXPECT_EQ(perms[0], perms[1]);
  EXPECT_EQ(perms[0], perms[2]);
  EXPECT_EQ(perms[0], order(g));  // the thresholds change where work runs, not the result

  NdOptions other;
  other.seed = 2;
  EXPECT_NE(order(g, other), perms[0]);
}

// A stop request ends the dissection at its next step; a request never made changes
// nothing.
TEST(NestedDissection, StopsWhenAskedAndOnlyThen) {
  const kt::Pattern g = kt::grid3d(24, 22, 20);
  std::stop_source source;
  NdOptions watched;
  watched.stop = source.get_token();
  EXPECT_EQ(order(g, watched), order(g));
  source.request_stop();
  auto r = kestrix::node_nd::order(g.view(), std::nullopt, watched);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Interrupted);
  EXPECT_EQ(r.error().text(), "ordering interrupted");
}

// The same with the default options on a 100^3 grid, serial against as parallel as the
// machine allows (each ordering takes seconds here; the small grid above tries 2 too).
TEST(NestedDissection, HeavySameResultOnA100CubedGrid) {
  const kt::Pattern g = kt::grid3d(100, 100, 100);
  std::vector<std::vector<std::int32_t>> perms;
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] { perms.push_back(order(g)); });
  }
  ASSERT_TRUE(is_permutation(perms[0], g.n));
  EXPECT_EQ(perms[0], perms[1]);
}

// Fill against METIS_NodeND on 2D and 3D grids and a Nedelec edge pattern.
TEST(NestedDissection, HeavyFillWithinTenPercentOfMetis) {
  struct Model {
    const char* name;
    kt::Pattern graph;
  };
  const std::vector<Model> models = {{"2D grid 300x300", kt::grid2d(300, 300)},
                                     {"3D grid 30^3", kt::grid3d(30, 30, 30)},
                                     {"Nedelec tet edges 16^3", kt::nedelec_edges(16, 16, 16)}};
  for (const auto& m : models) {
    const auto ours = kt::cholesky_nnz(m.graph, order(m.graph));
    const auto metis = kt::cholesky_nnz(m.graph, kt::metis_node_nd(m.graph));
    EXPECT_LE(static_cast<double>(ours), 1.10 * static_cast<double>(metis))
        << m.name << ": nnz(L) " << ours << " vs METIS " << metis;
  }
}
