// The symbolic analysis pipeline: supervariables and the ordering graph, one ordering
// candidate, the race, the finish and the analysis record, checked against dense
// elimination, brute force and the race's own rules.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <map>
#include <set>

#include "sparse-solver/numeric/ldlt/input_program.hpp"
#include "sparse-solver/ordering-core/quotient_graph/algo.hpp"
#include "sparse-solver/symbolic/analysis.hpp"
#include "sparse-solver/symbolic/ordering_graph.hpp"
#include "sparse-solver/symbolic/race.hpp"
#include "sparse-solver/symbolic/supervariables.hpp"
#include "sparse-solver/tests/support/hand_analysis.hpp"
#include "sparse-solver/tests/support/ordering_patterns.hpp"
#include "sparse-solver/tests/symbolic_fixtures.hpp"

using namespace kestrix;
namespace kt = kestrix::testing;
using U = std::vector<Index>;

namespace {

std::uint64_t fnv(std::initializer_list<std::uint64_t> words) {
  std::uint64_t h = 14695981039346656037ULL;
  for (auto w : words) h = (h ^ w) * 1099511628211ULL;
  return h;
}

// Lower triangle with the diagonal of an adjacency pattern (no self-entries).
kt::StoredPattern lower_of(const kt::Pattern& g) {
  kt::StoredPattern s;
  s.n = g.n;
  for (std::size_t j = 0; j < g.n; ++j) {
    s.row_idx.push_back(j);
    for (std::int32_t p = g.xadj[j]; p < g.xadj[j + 1]; ++p)
      if (static_cast<std::size_t>(g.adjncy[static_cast<std::size_t>(p)]) > j)
        s.row_idx.push_back(static_cast<Index>(g.adjncy[static_cast<std::size_t>(p)]));
    s.col_ptr.push_back(s.row_idx.size());
  }
  return s;
}

// The adjacency (no self-entries) of a random symmetric pattern.
kt::Pattern random_adjacency(std::mt19937_64& rng, std::uint64_t n, double density) {
  const SymmetricPattern base = kt::symmetric(kt::random_stored(rng, n, density));
  kt::Pattern adj;
  adj.n = base.n;
  for (Index c = 0; c < base.n; ++c) {
    for (Index q = base.colptr[c]; q < base.colptr[c + 1]; ++q)
      if (base.rowidx[q] != c && (adj.xadj.back() == static_cast<std::int32_t>(adj.adjncy.size()) ||
                                  adj.adjncy.back() != static_cast<std::int32_t>(base.rowidx[q])))
        adj.adjncy.push_back(static_cast<std::int32_t>(base.rowidx[q]));
    adj.xadj.push_back(static_cast<std::int32_t>(adj.adjncy.size()));
  }
  return adj;
}

// Every column of `g` repeated `copies` times (the copies of one column are adjacent
// and share its neighbours): a pattern made of supervariables.
kt::Pattern blown_up(const kt::Pattern& g, int copies) {
  std::vector<std::pair<int, int>> edges;
  auto id = [&](std::size_t v, int c) { return static_cast<int>(v) * copies + c; };
  for (std::size_t v = 0; v < g.n; ++v) {
    for (int a = 0; a < copies; ++a)
      for (int b = a + 1; b < copies; ++b) edges.emplace_back(id(v, a), id(v, b));
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p)
      for (int a = 0; a < copies; ++a)
        for (int b = 0; b < copies; ++b) edges.emplace_back(id(v, a), id(static_cast<std::size_t>(g.adjncy[static_cast<std::size_t>(p)]), b));
  }
  return kt::from_edges(g.n * static_cast<std::size_t>(copies), edges);
}

void expect_same_supernodes(const std::vector<Supernode>& got, const std::vector<Supernode>& want, int trial) {
  ASSERT_EQ(got.size(), want.size()) << "trial " << trial;
  for (std::size_t s = 0; s < got.size(); ++s) {
    EXPECT_EQ(got[s].first_col, want[s].first_col);
    EXPECT_EQ(got[s].ncols, want[s].ncols);
    EXPECT_EQ(got[s].nrows, want[s].nrows);
    EXPECT_EQ(got[s].children, want[s].children);
  }
}

// The lower triangle of `g` as stored (variant 0), with diagonal entries dropped at
// random (1 and 2) and repeats (2), off-diagonal entries stored in either triangle at
// random when `both_triangles`; with a random permutation, minimum degree's for 1.
struct VariedPattern {
  kt::StoredPattern stored;
  U perm;
};

VariedPattern varied(const kt::Pattern& g, int variant, bool both_triangles, std::mt19937_64& rng) {
  const kt::StoredPattern clean = lower_of(g);
  std::vector<std::pair<Index, Index>> entries;
  for (Index c = 0; c < clean.n; ++c) {
    for (Index q = clean.col_ptr[c]; q < clean.col_ptr[c + 1]; ++q) {
      const Index r = clean.row_idx[q];
      if (variant >= 1 && r == c && rng() % 3 == 0) continue;
      const bool upper = both_triangles && variant >= 1 && rng() % 2 == 0;
      entries.emplace_back(upper ? c : r, upper ? r : c);
      if (variant == 2 && rng() % 5 == 0) entries.emplace_back(r, c);
    }
  }
  VariedPattern out{kt::stored(clean.n, entries), kt::identity(clean.n)};
  std::shuffle(out.perm.begin(), out.perm.end(), rng);
  if (variant == 1) {
    const auto ord = *quotient_graph::amd(g.view(), 10.0, true);
    out.perm.assign(ord.begin(), ord.end());
  }
  return out;
}

LdltSettings with_choice(OrderingChoice choice) {
  LdltSettings s;
  s.ordering_settings.choice = choice;
  return s;
}

SymbolicAnalysis analyse(const kt::StoredPattern& p, const LdltSettings& settings) {
  auto r = analysis::analyze(p.n, p.col_ptr, p.row_idx, settings);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return std::move(r).value();
}

std::string analysis_error(const kt::StoredPattern& p, const LdltSettings& settings) {
  auto r = analysis::analyze(p.n, p.col_ptr, p.row_idx, settings);
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind, SolverError::Kind::InvalidInput);
  return r.error().message;
}

}  // namespace

TEST(Supervariables, SignaturesHashTheClosedPattern) {
  // Column 1 holds rows 0 and 2 without its diagonal; column 0 is empty.
  const kt::StoredPattern s = kt::stored(3, {{1, 0}, {2, 1}});
  SymmetricPattern p = kt::symmetric(s);
  EXPECT_EQ(supervariables::column_signature(p, 1), std::make_pair(std::uint64_t{3}, fnv({0, 1, 2})));
  const kt::StoredPattern e = kt::stored(2, {{1, 1}});
  EXPECT_EQ(supervariables::column_signature(kt::symmetric(e), 0), std::make_pair(std::uint64_t{1}, fnv({0})));
}

TEST(Supervariables, GroupsAreExactlyTheIdenticalClosedPatterns) {
  // 0 and 1 adjacent with equal neighbours (2): one supervariable, one diagonal
  // stored, one not. 3 and 4 have equal open patterns ({2, 5}) but are not adjacent.
  const kt::StoredPattern s =
      kt::stored(6, {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {5, 4}, {5, 5}});
  const SupervariableMap m = supervariables::find_supervariables(kt::symmetric(s));
  EXPECT_EQ(m.supervariable_of, (U{0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(m.supervariable_ptr, (U{0, 2, 3, 4, 5, 6}));
  EXPECT_EQ(m.supervariable_members, (U{0, 1, 2, 3, 4, 5}));

  // Random patterns made of blown-up columns: the groups equal a brute-force
  // comparison of the closed patterns.
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 20; ++trial) {
    // Blow-ups of random patterns hold many identical closed patterns.
    const kt::Pattern adj = random_adjacency(rng, 8 + static_cast<std::uint64_t>(trial), 0.3);
    const SymmetricPattern pat = kt::symmetric(lower_of(blown_up(adj, 1 + trial % 3)));
    const SupervariableMap map = supervariables::find_supervariables(pat);
    for (Index a = 0; a < pat.n; ++a)
      for (Index b = 0; b < pat.n; ++b) {
        std::set<Index> ca(pat.rowidx.begin() + static_cast<std::ptrdiff_t>(pat.colptr[a]),
                           pat.rowidx.begin() + static_cast<std::ptrdiff_t>(pat.colptr[a + 1]));
        std::set<Index> cb(pat.rowidx.begin() + static_cast<std::ptrdiff_t>(pat.colptr[b]),
                           pat.rowidx.begin() + static_cast<std::ptrdiff_t>(pat.colptr[b + 1]));
        ca.insert(a);
        cb.insert(b);
        EXPECT_EQ(map.supervariable_of[a] == map.supervariable_of[b], ca == cb) << a << " " << b;
      }
  }
}

TEST(OrderingGraph, PlainCompressedAndEmpty) {
  // n = 0: a compressed graph with nothing in it.
  auto empty = supervariables::build_ordering_graph(SymmetricPattern{{0}, {}, 0}, 0.95);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->xadj, std::vector<std::int32_t>{0});
  ASSERT_TRUE(empty->compression && empty->vertex_weights);
  EXPECT_EQ(empty->compression->supervariable_ptr, U{0});

  // A diagonal matrix has n supervariables: the plain pattern, self-entries included.
  const SymmetricPattern diag = kt::lower_from_edges(4, {});
  auto plain = supervariables::build_ordering_graph(diag, 0.95);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->compression || plain->vertex_weights);
  EXPECT_EQ(plain->xadj, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(plain->adjncy, (std::vector<std::int32_t>{0, 1, 2, 3}));

  // A blown-up grid compresses to the grid with weights 3.
  const kt::Pattern grid = kt::grid2d(4, 3);
  const kt::StoredPattern big = lower_of(blown_up(grid, 3));
  auto g = supervariables::build_ordering_graph(kt::symmetric(big), 0.95);
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g->compression);
  EXPECT_EQ(g->xadj, grid.xadj);
  EXPECT_EQ(g->adjncy, grid.adjncy);
  EXPECT_EQ(*g->vertex_weights, std::vector<std::int32_t>(12, 3));
}

TEST(OrderingGraph, QuotientOfScatteredSupervariablesIsTheBruteForceQuotient) {
  // Blown-up random patterns under a random relabelling: the copies of a column lie
  // apart, so a column's rows map to supervariables out of order and with repeats that
  // are not neighbours. Every quotient list must be the sorted set of the supervariables
  // its members touch, itself excluded.
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 12; ++trial) {
    const kt::Pattern g = blown_up(random_adjacency(rng, 30 + 5 * static_cast<std::uint64_t>(trial), 0.15), 1 + trial % 4);
    std::vector<int> label(g.n);
    std::iota(label.begin(), label.end(), 0);
    if (trial % 3 != 0) std::shuffle(label.begin(), label.end(), rng);
    std::vector<std::pair<int, int>> edges;
    for (std::size_t v = 0; v < g.n; ++v)
      for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p)
        edges.emplace_back(label[v], label[static_cast<std::size_t>(g.adjncy[static_cast<std::size_t>(p)])]);
    const SymmetricPattern pat = kt::symmetric(lower_of(kt::from_edges(g.n, edges)));
    auto built = supervariables::build_ordering_graph(pat, 1.0);
    ASSERT_TRUE(built.ok() && built->compression) << "trial " << trial;
    const SupervariableMap& map = *built->compression;
    for (Index s = 0; s + 1 < map.supervariable_ptr.size(); ++s) {
      std::set<std::int32_t> want;
      for (Index m = map.supervariable_ptr[s]; m < map.supervariable_ptr[s + 1]; ++m) {
        const Index c = map.supervariable_members[m];
        for (Index q = pat.colptr[c]; q < pat.colptr[c + 1]; ++q)
          if (map.supervariable_of[pat.rowidx[q]] != s) want.insert(static_cast<std::int32_t>(map.supervariable_of[pat.rowidx[q]]));
      }
      const std::vector<std::int32_t> got(built->adjncy.begin() + built->xadj[s], built->adjncy.begin() + built->xadj[s + 1]);
      EXPECT_EQ(got, std::vector<std::int32_t>(want.begin(), want.end())) << "trial " << trial << " supervariable " << s;
    }
  }
}

TEST(OrderingCandidate, GivenPermutationsAreChecked) {
  const kt::StoredPattern s = lower_of(kt::grid2d(3, 1));
  const SymmetricPattern p = kt::symmetric(s);
  OrderingSettings settings;
  OrderingContext context(p, settings);
  for (const U& bad : {U{0, 0, 2}, U{0, 1}, U{0, 1, 3}, U{0, 1, 2, 0}}) {
    auto r = ordering_graph::run_candidate(context, std::span<const Index>(bad), OrderingChoice::Amd, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "given ordering is not a permutation of 0..3");
  }
  const U good{2, 0, 1};
  auto r = ordering_graph::run_candidate(context, std::span<const Index>(good), OrderingChoice::Rcm, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->perm, good);
  EXPECT_EQ(r->ordering, OrderingChoice::Rcm);
  EXPECT_EQ(r->col_counts, kt::dense_factor(p, good).counts());

  const SymmetricPattern none{{0}, {}, 0};
  OrderingContext empty(none, settings);
  auto e = ordering_graph::run_candidate(empty, std::span<const Index>(), OrderingChoice::Amd, 0);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->nnz_l, 0u);
  for (OrderingChoice c : {OrderingChoice::Amd, OrderingChoice::Amf, OrderingChoice::MetisND, OrderingChoice::Rcm}) {
    auto z = ordering_graph::run_candidate(empty, std::nullopt, c, 1);
    ASSERT_TRUE(z.ok());
    EXPECT_TRUE(z->perm.empty());
  }
  const std::vector<std::int32_t> xadj{0};
  EXPECT_THROW((void)ordering_graph::compute_ordering(OrderingChoice::Auto, *GraphView::create(0, xadj, {}),
                                                       settings, 0, OrderingGraph{}),
               quellon::InternalError);
}

// Expansion of a supervariable ordering: chains with counts falling by one.
TEST(OrderingCandidate, SupervariablesExpandToChains) {
  {
    OrderingGraph g;
    g.xadj = {0, 0};
    g.compression = SupervariableMap{{0, 0, 0, 0}, {0, 4}, {0, 1, 2, 3}};
    g.vertex_weights = std::vector<std::int32_t>{4};
    const CandidateSymbolic c = ordering_graph::expand_supervariables(g, U{0});
    EXPECT_EQ(c.perm, (U{0, 1, 2, 3}));
    EXPECT_EQ(c.col_counts, (U{4, 3, 2, 1}));
    EXPECT_EQ(c.etree.parent, (U{1, 2, 3, NONE}));
    EXPECT_EQ(c.nnz_l, 10u);
  }
  {
    // Supervariables of weights 2 (columns 1, 3) and 3 (0, 2, 4), adjacent; the
    // second ordered first.
    OrderingGraph g;
    g.xadj = {0, 1, 2};
    g.adjncy = {1, 0};
    g.compression = SupervariableMap{{1, 0, 1, 0, 1}, {0, 2, 5}, {1, 3, 0, 2, 4}};
    g.vertex_weights = std::vector<std::int32_t>{2, 3};
    const CandidateSymbolic c = ordering_graph::expand_supervariables(g, U{1, 0});
    EXPECT_EQ(c.perm, (U{0, 2, 4, 1, 3}));
    EXPECT_EQ(c.col_counts, (U{5, 4, 3, 2, 1}));
    EXPECT_EQ(c.etree.parent, (U{1, 2, 3, 4, NONE}));
  }
}

// The compressed path gives the tree and counts that the plain path gives for the
// expanded permutation.
TEST(OrderingCandidate, CompressedAndPlainPathsAgree) {
  for (const kt::Pattern& base : {kt::grid2d(9, 7), kt::nedelec_edges(2, 2, 2)}) {
    const kt::StoredPattern s = lower_of(blown_up(base, 2));
    const SymmetricPattern p = kt::symmetric(s);
    for (OrderingChoice kind : {OrderingChoice::Amd, OrderingChoice::Amf, OrderingChoice::MetisND, OrderingChoice::Rcm}) {
      OrderingSettings compressed;
      OrderingContext a(p, compressed);
      auto c = ordering_graph::run_candidate(a, std::nullopt, kind, 1);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(a.graph()->compression);
      OrderingContext b(p, compressed);
      auto plain = ordering_graph::run_candidate(b, std::span<const Index>(c->perm), kind, 1);
      ASSERT_TRUE(plain.ok());
      EXPECT_EQ(c->col_counts, plain->col_counts) << to_text(kind);
      EXPECT_EQ(c->etree.parent, plain->etree.parent) << to_text(kind);
      EXPECT_EQ(c->nnz_l, plain->nnz_l);
      EXPECT_EQ(c->col_counts, kt::dense_factor(p, c->perm).counts());
    }
  }
}

TEST(Race, CandidateListChecksAndCost) {
  const kt::StoredPattern s = lower_of(kt::grid2d(5, 5));
  struct Case {
    std::vector<OrderingChoice> candidates;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{}, "ordering race without candidates"},
      {{OrderingChoice::Amd, OrderingChoice::MetisND}, "MetisND is not a race candidate (nested dissection joins by its own gates)"},
      {{OrderingChoice::Auto}, "Auto is not a race candidate (nested dissection joins by its own gates)"},
  };
  for (const auto& c : cases) {
    LdltSettings settings;
    settings.ordering_settings.candidates = c.candidates;
    EXPECT_EQ(analysis_error(s, settings), c.message);
  }

  CandidateSymbolic chain;
  chain.col_counts = {3, 2, 1};
  chain.etree.n = 3;
  chain.etree.parent = {1, 2, NONE};
  EXPECT_EQ(race::cost(chain, 4), 14u);
  EXPECT_EQ(race::cost(chain, 0), 14u);
  // Counts too large to square: the cost saturates instead of wrapping to something cheap.
  chain.col_counts = {std::uint64_t{1} << 33, 1, 1};
  EXPECT_EQ(race::cost(chain, 4), ~std::uint64_t{0});
  EXPECT_EQ(race::cost(CandidateSymbolic{}, 4), 0u);
}

// The race keeps the smallest fill; on ties the earlier candidate.
TEST(Race, SmallestFillWinsAndTiesKeepTheFirst) {
  const kt::StoredPattern s = lower_of(kt::grid2d(30, 20));
  std::map<OrderingChoice, Index> fill;
  for (OrderingChoice c : {OrderingChoice::Amd, OrderingChoice::Amf, OrderingChoice::Rcm})
    fill[c] = analyse(s, with_choice(c)).nnz_l;
  const SymbolicAnalysis raced = analyse(s, LdltSettings{});
  EXPECT_EQ(raced.nnz_l, std::min({fill[OrderingChoice::Amd], fill[OrderingChoice::Amf], fill[OrderingChoice::Rcm]}));
  EXPECT_NE(raced.ordering, OrderingChoice::MetisND);  // n <= 10000: no nested dissection

  LdltSettings twice;
  twice.ordering_settings.candidates = {OrderingChoice::Amd, OrderingChoice::Amd};
  EXPECT_EQ(analyse(s, twice).perm, analyse(s, with_choice(OrderingChoice::Amd)).perm);
}

// Nested dissection joins a race on a large, costly problem and wins on a 3D grid.
TEST(Race, NestedDissectionJoinsCostlyProblems) {
  const kt::StoredPattern s = lower_of(kt::grid3d(24, 24, 24));
  LdltSettings settings;
  settings.ordering_settings.nd_cost_threshold = 1;
  const SymbolicAnalysis a = analyse(s, settings);
  EXPECT_EQ(a.ordering, OrderingChoice::MetisND);
  EXPECT_LT(a.nnz_l, analyse(s, with_choice(OrderingChoice::Amd)).nnz_l);
  // The same slot with the gates shut: the cheap orderings only.
  settings.ordering_settings.nd_cost_threshold = ~std::uint64_t{0};
  EXPECT_NE(analyse(s, settings).ordering, OrderingChoice::MetisND);
}

// The gates: nested dissection needs more than race_min_n columns and a costly
// cheap winner; a slot started early whose final gate stays closed is discarded; one
// thread shuts the early gates but not the final one; nd_seeds = 0 still has a slot.
TEST(Race, NestedDissectionGates) {
  const kt::StoredPattern s = lower_of(kt::grid3d(12, 12, 12));  // n = 1728
  auto ordering_with = [&](int threads, auto&& adjust) {
    LdltSettings settings;
    settings.ordering_settings.nd_cost_threshold = 1;
    adjust(settings.ordering_settings);
    OrderingChoice used = OrderingChoice::Auto;
    tbb::task_arena(threads).execute([&] { used = analyse(s, settings).ordering; });
    return used;
  };
  EXPECT_NE(ordering_with(4, [](OrderingSettings&) {}), OrderingChoice::MetisND);  // n <= race_min_n
  auto small_min = [](OrderingSettings& o) { o.race_min_n = 1000; };
  EXPECT_EQ(ordering_with(4, small_min), OrderingChoice::MetisND);
  EXPECT_EQ(ordering_with(1, small_min), OrderingChoice::MetisND);  // the final gate alone
  EXPECT_EQ(ordering_with(4, [&](OrderingSettings& o) { small_min(o); o.nd_seeds = 0; }), OrderingChoice::MetisND);
  // Instant gate open, final gate shut: the early slot runs and is thrown away.
  EXPECT_NE(ordering_with(4, [&](OrderingSettings& o) {
              small_min(o);
              o.early_nd_entries = 0;
              o.nd_cost_threshold = ~std::uint64_t{0};
            }),
            OrderingChoice::MetisND);
  // Several seeds when wide: the best slot wins, never worse than one seed.
  LdltSettings one, wide;
  one.ordering_settings.nd_cost_threshold = wide.ordering_settings.nd_cost_threshold = 1;
  one.ordering_settings.race_min_n = wide.ordering_settings.race_min_n = 1000;
  wide.ordering_settings.wide_nd = true;
  wide.ordering_settings.wide_nd_work = 0;
  EXPECT_LE(analyse(s, wide).nnz_l, analyse(s, one).nnz_l);
}

// On the benchmarks' model matrices, at moderate size and with the default gates, the
// race keeps the smallest fill of the single orderings; on the 3D ones nested
// dissection joins and wins.
TEST(Race, HeavySmallestFillOfTheSingleOrderingsOnModelMatrices) {
  struct Model {
    const char* name;
    kt::Pattern graph;
    bool three_d;
  };
  const Model models[] = {{"3D grid 30^3", kt::grid3d(30, 30, 30), true},
                          {"2D grid 300^2", kt::grid2d(300, 300), false},
                          {"Nedelec edges 14^3", kt::nedelec_edges(14, 14, 14), true}};
  for (const Model& m : models) {
    SCOPED_TRACE(m.name);
    const kt::StoredPattern s = lower_of(m.graph);
    std::map<OrderingChoice, Index> fill;
    for (OrderingChoice c : {OrderingChoice::Amd, OrderingChoice::Amf, OrderingChoice::Rcm, OrderingChoice::MetisND})
      fill[c] = analyse(s, with_choice(c)).nnz_l;
    Index best = ~Index{0};
    for (const auto& [choice, nnz] : fill) best = std::min(best, nnz);
    const SymbolicAnalysis raced = analyse(s, LdltSettings{});
    EXPECT_EQ(raced.nnz_l, best);
    if (m.three_d) {
      EXPECT_EQ(raced.ordering, OrderingChoice::MetisND);
      EXPECT_LT(raced.nnz_l, fill[OrderingChoice::Amd]);
    }
  }
}

// Short columns (a grid) and long ones (Nedelec edges, transposed through a 32-bit
// list) take different sequential paths; both, and the parallel fill, give the
// column-by-column result.
TEST(Finish, PermutedPatternIsSortedAndParallelFillAgrees) {
  for (const kt::Pattern& g : {kt::grid2d(200, 100), kt::nedelec_edges(10, 10, 8)}) {
    const kt::StoredPattern s = lower_of(g);
    const SymmetricPattern p = kt::symmetric(s);
    std::vector<Index> perm(p.n);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), std::mt19937_64(5));
    PermutedPattern one, many;
    tbb::task_arena(1).execute([&] { one = amd::permute_symmetric_pattern(p, perm); });
    tbb::task_arena(4).execute([&] { many = amd::permute_symmetric_pattern(p, perm); });
    EXPECT_EQ(one.colptr, many.colptr);
    EXPECT_EQ(one.rowidx, many.rowidx);
    ASSERT_GE(one.colptr.back(), amd::kParallelFillEntries);
    PermutedPattern by_column = one;
    std::fill(by_column.rowidx.begin(), by_column.rowidx.end(), 0);
    amd::fill_permuted_columns(p, perm, kt::inverse(perm), 0, p.n, by_column);
    EXPECT_EQ(by_column.rowidx, one.rowidx);
    const U iperm = kt::inverse(perm);
    for (Index k = 0; k < p.n; ++k) {
      const Index c = perm[k];
      ASSERT_EQ(one.colptr[k + 1] - one.colptr[k], p.colptr[c + 1] - p.colptr[c]);
      U expect;
      for (Index q = p.colptr[c]; q < p.colptr[c + 1]; ++q) expect.push_back(iperm[p.rowidx[q]]);
      std::sort(expect.begin(), expect.end());
      ASSERT_TRUE(std::equal(expect.begin(), expect.end(), one.rowidx.begin() + static_cast<std::ptrdiff_t>(one.colptr[k])));
    }
  }
}

// The finish builds the permuted pattern from the candidate's rows below the diagonal
// when the counts kept them (short columns: the walk's own list; long ones: the 32-bit
// transposition), with or without the symmetric pattern's row list handed over. Lower
// triangles with repeated entries and with some diagonal entries missing, every
// amalgamation mode; the column-by-column fill is the truth.
TEST(Finish, PatternFromCandidateRowsEqualsTheColumnFill) {
  std::mt19937_64 rng(23);
  const AmalgamationMode modes[] = {AmalgamationMode::Auto, AmalgamationMode::Adjacency, AmalgamationMode::Renumber};
  int trial = 0;
  for (const kt::Pattern& g : {kt::grid2d(40, 30), kt::nedelec_edges(5, 5, 4), kt::grid3d(9, 8, 7)}) {
    for (int variant = 0; variant < 3; ++variant, ++trial) {
      const auto [s, perm] = varied(g, variant, false, rng);
      const SymmetricPattern p = kt::symmetric(s);
      SupernodeSettings settings;
      settings.amalgamation_mode = modes[trial % 3];
      column_counts::EtreeAndCounts tc = column_counts::etree_and_counts(p, perm);
      ASSERT_TRUE(tc.lower) << "trial " << trial;
      const Index nnz = std::accumulate(tc.col_counts.begin(), tc.col_counts.end(), Index{0});
      const CandidateSymbolic candidate{tc.perm, tc.etree, tc.col_counts, nnz, OrderingChoice::Amd, tc.lower};
      const FinishedAnalysis plain =
          race::finish(CandidateSymbolic{tc.perm, tc.etree, tc.col_counts, nnz, OrderingChoice::Amd, nullptr}, p, settings);
      FinishedAnalysis kept, handed;
      tbb::task_arena(1).execute([&] {
        kept = race::finish(candidate, p, settings);
        handed = race::finish(candidate, SymmetricPattern(p), settings);
      });
      const PermutedPattern want = amd::permute_symmetric_pattern(p, plain.perm);
      for (const FinishedAnalysis* got : std::initializer_list<const FinishedAnalysis*>{&plain, &kept, &handed}) {
        ASSERT_EQ(got->perm, plain.perm) << "trial " << trial;
        EXPECT_EQ(got->pattern.n, p.n);
        EXPECT_EQ(got->pattern.colptr, want.colptr) << "trial " << trial;
        EXPECT_EQ(got->pattern.rowidx, want.rowidx) << "trial " << trial;
        ASSERT_EQ(got->supernodes.size(), plain.supernodes.size());
      }
    }
  }
}

// A given permutation on one thread is analysed from the stored columns alone, the
// symmetric pattern never formed: the result must equal that of the candidate on the
// symmetric pattern and its finish, and that of a pool large enough for the parallel
// fill (which forms the pattern), on lower triangles, both triangles, repeats and
// missing diagonals, under every amalgamation mode.
TEST(Finish, GivenPermutationFromStoredColumnsEqualsThePatternRoute) {
  std::mt19937_64 rng(29);
  const AmalgamationMode modes[] = {AmalgamationMode::Auto, AmalgamationMode::Adjacency, AmalgamationMode::Renumber};
  const auto same = [](const FinishedAnalysis& a, const FinishedAnalysis& b, int trial) {
    EXPECT_EQ(a.perm, b.perm) << "trial " << trial;
    EXPECT_EQ(a.iperm, b.iperm) << "trial " << trial;
    EXPECT_EQ(a.n, b.n);
    EXPECT_EQ(a.nnz_l, b.nnz_l) << "trial " << trial;
    EXPECT_EQ(a.amalgamation_mode, b.amalgamation_mode);
    EXPECT_EQ(a.ordering, b.ordering);
    EXPECT_EQ(a.pattern.colptr, b.pattern.colptr) << "trial " << trial;
    EXPECT_EQ(a.pattern.rowidx, b.pattern.rowidx) << "trial " << trial;
    expect_same_supernodes(a.supernodes, b.supernodes, trial);
  };
  int trial = 0;
  for (const kt::Pattern& g : {kt::grid2d(40, 30), kt::nedelec_edges(5, 5, 4), kt::grid3d(9, 8, 7), kt::grid2d(150, 150)}) {
    for (int variant = 0; variant < 3; ++variant, ++trial) {
      const auto [s, perm] = varied(g, variant, true, rng);
      OrderingSettings ordering;
      ordering.given_ordering = std::make_shared<const U>(perm);
      SupernodeSettings supernodes;
      supernodes.amalgamation_mode = modes[trial % 3];
      FinishedAnalysis pattern_route, one, many;
      tbb::task_arena(1).execute([&] {
        SymmetricPattern p = kt::symmetric(s);
        OrderingContext context(p, ordering);
        auto c = ordering_graph::run_candidate(context, std::span<const Index>(perm), OrderingChoice::Auto, 0);
        ASSERT_TRUE(c.ok());
        pattern_route = race::finish(std::move(c).value(), std::move(p), supernodes);
        auto r = analysis::drive(s.n, s.col_ptr, s.row_idx, ordering, supernodes);
        ASSERT_TRUE(r.ok());
        one = std::move(r).value();
      });
      tbb::task_arena(4).execute([&] {
        auto r = analysis::drive(s.n, s.col_ptr, s.row_idx, ordering, supernodes);
        ASSERT_TRUE(r.ok());
        many = std::move(r).value();
      });
      same(one, pattern_route, trial);
      same(many, pattern_route, trial);
      const PermutedPattern want = amd::permute_symmetric_pattern(kt::symmetric(s), one.perm);
      EXPECT_EQ(one.pattern.colptr, want.colptr) << "trial " << trial;
      EXPECT_EQ(one.pattern.rowidx, want.rowidx) << "trial " << trial;
    }
  }
}

// The finish orders the candidate tree's children lists once for both postorders and
// renumbers once, by their composition; it must give what the postorder, relabelling
// and supernode functions give one after the other. Hubs ordered last make nodes with
// many children of equal subtree size (the unstable sort of long lists); every
// amalgamation mode, with and without relaxation and root cap.
TEST(Finish, EqualsTheStepByStepComposition) {
  std::mt19937_64 rng(17);
  const AmalgamationMode modes[] = {AmalgamationMode::Auto, AmalgamationMode::Adjacency, AmalgamationMode::Renumber};
  for (int trial = 0; trial < 150; ++trial) {
    const Index n = 30 + rng() % 170;
    std::vector<std::pair<Index, Index>> edges;
    // Very sparse patterns split into many small pieces, which hubs ordered last
    // gather as children.
    std::bernoulli_distribution sparse((trial % 3 == 0 ? 0.7 : 3.0) / static_cast<double>(n)), half(0.5);
    for (Index a = 0; a < n; ++a)
      for (Index b = a + 1; b < n; ++b)
        if (sparse(rng)) edges.emplace_back(a, b);
    const Index hubs = 1 + rng() % 3;
    for (Index h = 0; h < hubs; ++h)
      for (Index v = hubs; v < n; ++v)
        if (half(rng)) edges.emplace_back(h, v);
    const SymmetricPattern p = kt::lower_from_edges(n, edges);
    kt::StoredPattern low;
    low.n = n;
    for (Index c = 0; c < n; ++c) {
      for (Index q = p.colptr[c]; q < p.colptr[c + 1]; ++q)
        if (p.rowidx[q] >= c) low.row_idx.push_back(p.rowidx[q]);
      low.col_ptr.push_back(low.row_idx.size());
    }
    U perm = kt::identity(n);
    std::shuffle(perm.begin(), perm.end(), rng);
    if (trial % 2 == 0) std::stable_partition(perm.begin(), perm.end(), [&](Index c) { return c >= hubs; });
    SupernodeSettings settings;
    settings.amalgamation_mode = modes[trial % 3];
    if (trial % 4 < 2) {
      settings.relaxed = RelaxedAmalgamation{8, 4};
      settings.relax_min_n = 1;
    }
    if (trial % 5 == 0) settings.small_width = 4;
    if (trial % 7 == 0) {
      settings.root_cap_min_n = 1;
      settings.root_cap_fraction = 0.3;
    }
    column_counts::EtreeAndCounts tc = column_counts::etree_and_counts(p, perm);
    const Index nnz = std::accumulate(tc.col_counts.begin(), tc.col_counts.end(), Index{0});
    const FinishedAnalysis got =
        race::finish(CandidateSymbolic{tc.perm, tc.etree, tc.col_counts, nnz, OrderingChoice::Amd}, p, settings);
    const kt::HandAnalysis want = kt::analyse(n, low.col_ptr, low.row_idx, perm, settings);
    ASSERT_EQ(got.perm, want.perm) << "trial " << trial;
    EXPECT_EQ(got.iperm, want.iperm);
    expect_same_supernodes(got.supernodes, want.supernodes, trial);
    const PermutedPattern pattern = amd::permute_symmetric_pattern(p, want.perm);
    EXPECT_EQ(got.pattern.colptr, pattern.colptr);
    EXPECT_EQ(got.pattern.rowidx, pattern.rowidx);
    EXPECT_EQ(got.nnz_l, nnz);
  }
}

// The record against dense elimination: permutation and inverse, supernodes covering
// the columns, each front's rows, and nnz(L) of the ordering even when amalgamation
// adds explicit zeros.
TEST(Analysis, RecordAgreesWithDenseElimination) {
  std::mt19937_64 rng(9);
  for (int trial = 0; trial < 30; ++trial) {
    const kt::StoredPattern s = kt::random_stored(rng, 10 + static_cast<std::uint64_t>(trial), 0.2);
    // Lower triangle only, as the analysis takes it.
    std::vector<std::pair<Index, Index>> lower;
    for (Index c = 0; c < s.n; ++c)
      for (Index q = s.col_ptr[c]; q < s.col_ptr[c + 1]; ++q)
        lower.emplace_back(std::max(s.row_idx[q], c), std::min(s.row_idx[q], c));
    std::sort(lower.begin(), lower.end(), [](auto a, auto b) { return std::pair(a.second, a.first) < std::pair(b.second, b.first); });
    lower.erase(std::unique(lower.begin(), lower.end()), lower.end());
    const kt::StoredPattern low = kt::stored(s.n, lower);
    LdltSettings settings;
    settings.supernode_settings.relaxed = RelaxedAmalgamation{8, 4};
    settings.supernode_settings.relax_min_n = 1;
    const SymbolicAnalysis a = analyse(low, settings);
    const SymmetricPattern p = kt::symmetric(low);
    EXPECT_EQ(a.iperm, kt::inverse(a.perm));
    const kt::DenseFactor f = kt::dense_factor(p, a.perm);
    const U counts = f.counts();
    EXPECT_EQ(a.nnz_l, std::accumulate(counts.begin(), counts.end(), Index{0}));
    Index col = 0;
    for (const Supernode& sn : a.supernodes) {
      EXPECT_EQ(sn.first_col, col);
      col += sn.ncols;
      for (const Index c : sn.children) EXPECT_LT(c, &sn - a.supernodes.data());
    }
    EXPECT_EQ(col, s.n);
    EXPECT_EQ(a.pattern.colptr.back(), p.colptr.back());
  }
}

TEST(Analysis, EmptySingleAndChainRecords) {
  const kt::StoredPattern none{0, {0}, {}};
  for (OrderingChoice c : {OrderingChoice::Auto, OrderingChoice::Amd}) {
    const SymbolicAnalysis a = analyse(none, with_choice(c));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(storage_bytes(a), 0u);
    const AnalysisSummary s = summary(a, c);
    EXPECT_EQ(s.ordering_used, s.requested);
    EXPECT_EQ(s.amalgamation, "");
    EXPECT_EQ(s.supernode_count + s.max_front + s.level_count + s.spare, 0u);
  }
  const SymbolicAnalysis one = analyse(kt::stored(1, {{0, 0}}), LdltSettings{});
  ASSERT_EQ(one.supernodes.size(), 1u);
  EXPECT_EQ(one.levels, (std::vector<U>{{0}}));
  EXPECT_EQ(summary(one, OrderingChoice::Auto).level_count, 1u);

  std::vector<Supernode> chain(4);
  for (Index s = 1; s < 4; ++s) chain[s].children = {s - 1};
  EXPECT_EQ(analysis::levels_of(chain), (std::vector<U>{{0}, {1}, {2}, {3}}));
  std::vector<Supernode> fork(3);
  fork[2].children = {0, 1};
  EXPECT_EQ(analysis::levels_of(fork), (std::vector<U>{{0, 1}, {2}}));
  chain[0].children = {7};
  EXPECT_THROW(analysis::levels_of(chain), quellon::InternalError);

  // Summary and storage of a real analysis; the schedule, once built, adds its lists.
  SymbolicAnalysis a = analyse(lower_of(kt::grid2d(20, 20)), with_choice(OrderingChoice::Amd));
  const AnalysisSummary sum = summary(a, OrderingChoice::Auto);
  EXPECT_EQ(sum.requested, "Auto");
  EXPECT_EQ(sum.ordering_used, "Amd");
  EXPECT_EQ(sum.supernode_count, a.supernodes.size());
  Index front = 0;
  for (const auto& sn : a.supernodes) front = std::max(front, sn.nrows);
  EXPECT_EQ(sum.max_front, front);
  const std::uint64_t before = storage_bytes(a);
  EXPECT_GE(before, 8 * (a.perm.size() + a.iperm.size() + a.pattern.rowidx.size()));
  const auto pattern_bytes = [&] { return 8 * (a.pattern.colptr.capacity() + a.pattern.rowidx.capacity()); };
  const std::uint64_t with_pattern = before - pattern_bytes();
  EXPECT_FALSE(a.pattern.rowidx.empty());
  const LeftLookingSchedule& sched = a.schedule();
  EXPECT_EQ(&sched, &a.schedule());
  // The schedule took what it needs of the pattern, which is released.
  EXPECT_TRUE(a.pattern.rowidx.empty());
  const std::uint64_t after = with_pattern + pattern_bytes();
  EXPECT_EQ(storage_bytes(a), after + storage_bytes(sched));
  // The input program is the factorisation's; once it has built it into the record,
  // the record counts it too.
  const kt::StoredPattern grid = lower_of(kt::grid2d(20, 20));
  const std::vector<std::size_t> cp(grid.col_ptr.begin(), grid.col_ptr.end()), ri(grid.row_idx.begin(), grid.row_idx.end());
  EXPECT_EQ(a.input_program.get(), nullptr);
  const InputProgram& program = a.input_program.get_or_init([&] { return InputProgram::build(a.n, cp, ri, a.iperm); });
  EXPECT_EQ(a.input_program.get(), &program);
  EXPECT_EQ(storage_bytes(a), after + storage_bytes(sched) + storage_bytes(program));
}

TEST(Analysis, FixedOrderingsAndGivenPermutation) {
  const kt::StoredPattern s = lower_of(kt::grid2d(12, 11));
  for (OrderingChoice c : {OrderingChoice::Amd, OrderingChoice::Amf, OrderingChoice::MetisND, OrderingChoice::Rcm}) {
    const SymbolicAnalysis a = analyse(s, with_choice(c));
    EXPECT_EQ(a.ordering, c);
    EXPECT_EQ(a.matrix_n, s.n);
    EXPECT_EQ(a.matrix_nnz, s.row_idx.size());
  }
  LdltSettings given;
  U perm(s.n);
  std::iota(perm.rbegin(), perm.rend(), 0);
  given.ordering_settings.given_ordering = std::make_shared<const U>(perm);
  const SymbolicAnalysis a = analyse(s, given);
  const U counts = kt::dense_factor(kt::symmetric(s), perm).counts();
  EXPECT_EQ(a.nnz_l, std::accumulate(counts.begin(), counts.end(), Index{0}));
  given.ordering_settings.given_ordering = std::make_shared<const U>(U{0, 1});
  EXPECT_EQ(analysis_error(s, given), "given ordering is not a permutation of 0..132");
}

// The analysis runs in a solver pool and records its time; its result does not
// depend on the pool.
TEST(Analysis, InPoolMatchesTheCurrentThread) {
  const kt::StoredPattern s = lower_of(kt::grid3d(12, 12, 12));
  LdltSettings settings;
  settings.threads = ThreadCount::fixed(3);
  auto pooled = analysis::analyze_in_pool(s.n, s.col_ptr, s.row_idx, settings);
  ASSERT_TRUE(pooled.ok());
  const SymbolicAnalysis here = analyse(s, settings);
  EXPECT_EQ(pooled->perm, here.perm);
  EXPECT_EQ(pooled->supernodes.size(), here.supernodes.size());
  EXPECT_GT(pooled->analysis_ms, 0.0);
}

// With KSX_LOG=debug an Auto analysis logs its stages in order (the level is read
// once per process, so this runs in a fresh one).
TEST(AnalysisDeathTest, DebugLinesInStageOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const kt::StoredPattern s = lower_of(kt::grid3d(30, 30, 30));
  EXPECT_EXIT(
      {
        setenv("KSX_LOG", "debug", 1);
        auto r = analysis::analyze(s.n, s.col_ptr, s.row_idx, LdltSettings{});
        std::exit(r.ok() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "DEBUG - analysis: symmetric pattern: [0-9]+\\.[0-9] ms\n"
      ".*DEBUG - analysis: ordering graph: [0-9]+\\.[0-9] ms\n"
      ".*DEBUG - analysis: ordering (Amd|Amf|Rcm) seed 1: [0-9]+\\.[0-9] ms\n"
      ".*DEBUG - analysis: finish: [0-9]+\\.[0-9] ms\n"
      "[0-9:]+ - DEBUG - analysis: symbolic Auto: [0-9]+\\.[0-9] ms\n$");
}
