/*
 * Checks the left-looking schedule built from a list of supernodes, then the bottom-up walk that
 * runs a task over it. Hand-written examples pin the exact arrays, and random patterns compare
 * front rows and update lists with a dense symbolic factor. The walk tests feed schedules of
 * random and small fixed forests to a recording task, which notes finished nodes in atomic flags
 * because nodes may run on several threads. A child has to finish before its parent starts, and a
 * task that returns false has to leave the walk incomplete.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>

#include "common/thread_pool.hpp"
#include "sparse-solver/ordering/postorder.hpp"
#include "sparse-solver/symbolic/column_counts.hpp"
#include "sparse-solver/symbolic/forest.hpp"
#include "sparse-solver/symbolic/race.hpp"
#include "sparse-solver/symbolic/schedule.hpp"
#include "sparse-solver/tests/symbolic_fixtures.hpp"

namespace kestrix {
namespace {

using testing::identity;
using U = std::vector<std::uint64_t>;
using U32 = std::vector<std::uint32_t>;

// The row count stays 0 in supernodes built here, so the rows expected from the schedule come from
// the pattern and the child lists, not from this field.
Supernode sn(std::uint64_t first, std::uint64_t ncols, U children = {}) {
  return Supernode{std::move(children), first, ncols, 0};
}

// The pattern must already be in the column numbering that the supernodes use, since nothing is
// permuted here.
LeftLookingSchedule schedule_of(const std::vector<Supernode>& list, const SymmetricPattern& p) {
  return schedule::left_looking_schedule(list, p.colptr, p.rowidx, p.n);
}

TEST(Schedule, DocumentedExamples) {
  const LeftLookingSchedule one = schedule_of({sn(0, 4)}, testing::dense(4));
  EXPECT_EQ(one.row_ptr, (U{0, 4}));
  EXPECT_EQ(one.rows, (U32{0, 1, 2, 3}));
  EXPECT_EQ(one.update_ptr, (U{0, 0}));
  EXPECT_TRUE(one.updates.empty());
  EXPECT_EQ(one.parent, U{NONE});
  EXPECT_EQ(one.leaves, U{0});

  const LeftLookingSchedule chain = schedule_of({sn(0, 1), sn(1, 1, {0}), sn(2, 1, {1})}, testing::dense(3));
  EXPECT_EQ(chain.rows, (U32{0, 1, 2, 1, 2, 2}));
  // Target k owns updates[update_ptr[k]] up to updates[update_ptr[k + 1]]: supernode 0 has none, 1
  // takes {0}, and 2 takes {0, 1}, because rows 1 and 2 of supernode 0 lie in different
  // supernodes.
  EXPECT_EQ(chain.update_ptr, (U{0, 0, 1, 3}));
  EXPECT_EQ(chain.updates, (U32{0, 0, 1}));
  EXPECT_EQ(chain.parent, (U{1, 2, NONE}));
  EXPECT_EQ(chain.leaves, U{0});

  // Rows 1 and 2 of supernode 0 fall in the same later supernode: one update.
  const LeftLookingSchedule twice = schedule_of({sn(0, 1), sn(1, 2, {0})}, testing::dense(3));
  EXPECT_EQ(twice.update_ptr, (U{0, 0, 1}));
  EXPECT_EQ(twice.updates, U32{0});

  const LeftLookingSchedule roots = schedule_of({sn(0, 1), sn(1, 1)}, testing::lower_from_edges(2, {}));
  EXPECT_EQ(roots.parent, (U{NONE, NONE}));
  // Without children both supernodes are leaves as well as roots, and the expected list runs from
  // the last index down.
  EXPECT_EQ(roots.leaves, (U{1, 0}));
}

// Column k of the result is column perm[k] of p with its rows renamed through the inverse. Entries
// are moved without regard to the triangle they land in, so p should hold both triangles, as the
// symmetric pattern passed below does.
SymmetricPattern permuted(const SymmetricPattern& p, const U& perm) {
  const U iperm = testing::inverse(perm);
  SymmetricPattern out;
  out.n = p.n;
  out.colptr.push_back(0);
  for (std::uint64_t k = 0; k < p.n; ++k) {
    const std::uint64_t c = perm[k];
    const auto start = out.rowidx.size();
    for (std::uint64_t q = p.colptr[c]; q < p.colptr[c + 1]; ++q) out.rowidx.push_back(iperm[p.rowidx[q]]);
    // Renaming breaks the ascending row order within a column. With iperm = {2, 0, 1}, rows 0, 1,
    // 2 become 2, 0, 1.
    std::sort(out.rowidx.begin() + static_cast<std::ptrdiff_t>(start), out.rowidx.end());
    out.colptr.push_back(out.rowidx.size());
  }
  return out;
}

// Front rows against the dense symbolic factor, update lists against the rows, and
// every front as large as the supernode step said, on random patterns.
TEST(Schedule, RowsAndUpdatesMatchBruteForce) {
  std::mt19937_64 rng(29);
  for (int trial = 0; trial < 80; ++trial) {
    const std::uint64_t n = 1 + rng() % 40;
    const SymmetricPattern a = testing::symmetric(testing::random_stored(rng, n, 0.1));
    U perm = identity(n);
    std::shuffle(perm.begin(), perm.end(), rng);
    column_counts::EtreeAndCounts tc = column_counts::etree_and_counts(a, perm);
    const U post = postorder::size_ordered_postorder(tc.etree);
    // Tree, counts and permutation all have to move to the postorder together. If one kept the old
    // numbering, the supernodes would describe other columns than pp and the reference factor.
    const EliminationTree t = race::relabel_tree(tc.etree, post, postorder::inverse(post));
    const U counts = postorder::gather(tc.col_counts, post);
    const U final_perm = postorder::gather(perm, post);
    const SymmetricPattern pp = permuted(a, final_perm);
    const testing::DenseFactor ref = testing::dense_factor(a, final_perm);

    SupernodeSettings relaxed;
    // Patterns here have at most 40 columns, so the size minimum drops to 0 to let relaxed merging
    // take part.
    relaxed.relax_min_n = 0;
    relaxed.relaxed = RelaxedAmalgamation{6, 3};
    for (const auto& settings : {SupernodeSettings{}, relaxed}) {
      const std::vector<Supernode> list = supernode::amalgamate(
          supernode::fundamental_supernodes(t, counts), counts, n, settings, AmalgamationMode::Renumber);
      const LeftLookingSchedule s = schedule_of(list, pp);
      // Maps each column to the supernode holding it, which later turns a row index into the
      // supernode it updates.
      U32 owner(n);
      for (std::uint32_t k = 0; k < list.size(); ++k)
        for (std::uint64_t j = 0; j < list[k].ncols; ++j) owner[list[k].first_col + j] = k;
      for (std::uint64_t k = 0; k < list.size(); ++k) {
        const std::uint64_t f = list[k].first_col, e = f + list[k].ncols;
        std::set<std::uint32_t> want;
        // The front is the union of the factor rows of its columns, from the diagonal down. The i
        // == j case adds the pivot rows without relying on the diagonal of the reference.
        for (std::uint64_t j = f; j < e; ++j)
          for (std::uint64_t i = j; i < n; ++i)
            if (i == j || ref.full[i][j]) want.insert(static_cast<std::uint32_t>(i));
        const U32 got(s.rows.begin() + static_cast<std::ptrdiff_t>(s.row_ptr[k]),
                      s.rows.begin() + static_cast<std::ptrdiff_t>(s.row_ptr[k + 1]));
        EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()), want) << "trial " << trial;
        // A set hides repeated rows, so the length is compared with the predicted front size too.
        EXPECT_EQ(got.size(), list[k].nrows) << "trial " << trial;
        // The set hides order as well. Only the rows below the supernode's own columns are checked
        // for it.
        EXPECT_TRUE(std::is_sorted(got.begin() + static_cast<std::ptrdiff_t>(list[k].ncols), got.end()));
      }
      for (std::uint64_t t2 = 0; t2 < list.size(); ++t2) {
        U32 want;
        // Scanning sources upward makes the expected list ascending, and the break enters a source
        // once however many of its rows fall in the target. Starting past ncols skips the source's
        // own columns.
        for (std::uint32_t i = 0; i < list.size(); ++i)
          for (std::uint64_t q = s.row_ptr[i] + list[i].ncols; q < s.row_ptr[i + 1]; ++q)
            if (owner[s.rows[q]] == t2) {
              want.push_back(i);
              break;
            }
        EXPECT_EQ(U32(s.updates.begin() + static_cast<std::ptrdiff_t>(s.update_ptr[t2]),
                      s.updates.begin() + static_cast<std::ptrdiff_t>(s.update_ptr[t2 + 1])),
                  want);
      }
    }
  }
}

// Records the order in which supernodes run and checks children finished first.
class RecordingTask : public forest::NodeTask {
 public:
  RecordingTask(const std::vector<Supernode>& list, std::uint64_t stop_at)
      : list_(list), done_(list.size()), stop_at_(stop_at) {}

  bool run(std::uint64_t node) override {
    // Relaxed flags order nothing between threads, so seeing a child's flag set depends on the
    // walk itself making the child's run happen before its parent's.
    for (auto c : list_[node].children)
      if (!done_[c].load(std::memory_order_relaxed)) children_late_ = true;
    runs_.fetch_add(1);
    // The stopping node is counted as a run but never marked done, so a parent started in spite of
    // it would set children_late_.
    if (node == stop_at_) return false;
    done_[node].store(true, std::memory_order_relaxed);
    return true;
  }
  bool ran(std::uint64_t node) const { return done_[node].load() || node == stop_at_; }

  // A copy, so that a task can be built from a temporary list.
  const std::vector<Supernode> list_;
  std::vector<std::atomic<bool>> done_;
  std::atomic<std::uint64_t> runs_{0};
  std::atomic<bool> children_late_{false};
  std::uint64_t stop_at_;
};

// A random forest of supernodes: parent of s is a random later index or none.
std::vector<Supernode> random_forest(std::mt19937_64& rng, std::uint64_t ns) {
  std::vector<Supernode> list(ns);
  for (std::uint64_t s = 0; s < ns; ++s) {
    list[s] = sn(s, 1);
    // The parent lies at most six places later and within the list: with ns = 10 and s = 7 it is 8
    // or 9. The last node is always a root, others with chance 1 in 8.
    if (s + 1 < ns && rng() % 8) list[s + 1 + rng() % std::min<std::uint64_t>(ns - s - 1, 6)].children.push_back(s);
  }
  return list;
}

TEST(Forest, EveryNodeRunsOnceAfterItsChildren) {
  std::mt19937_64 rng(31);
  quellon::pool::run_with_threads(4, [&] {
    for (int trial = 0; trial < 20; ++trial) {
      const std::uint64_t ns = 1 + rng() % 3000;
      const std::vector<Supernode> list = random_forest(rng, ns);
      // The pattern is purely diagonal, so the tree comes from the child lists alone.
      const LeftLookingSchedule s = schedule_of(list, testing::lower_from_edges(ns, {}));
      RecordingTask task(list, NONE);
      const forest::WalkOutcome out = forest::run_bottom_up(s, task);
      EXPECT_TRUE(out.complete());
      EXPECT_EQ(task.runs_.load(), ns);
      EXPECT_FALSE(task.children_late_.load());
    }
  });
}

TEST(Forest, StoppedTaskReportsAnIncompleteWalk) {
  // Two trees: 0, 1 -> 2 and 3 -> 4. Node 1 stops: 2 never runs, the other tree does.
  const std::vector<Supernode> list = {sn(0, 1), sn(1, 1), sn(2, 1, {0, 1}), sn(3, 1), sn(4, 1, {3})};
  const LeftLookingSchedule s = schedule_of(list, testing::lower_from_edges(5, {}));
  RecordingTask task(list, 1);
  const forest::WalkOutcome out = forest::run_bottom_up(s, task);
  EXPECT_FALSE(out.complete());
  EXPECT_EQ(out.roots, 2u);
  // The roots are 2 and 4, and only 4 finishes.
  EXPECT_EQ(out.roots_finished, 1u);
  EXPECT_FALSE(task.ran(2));
  EXPECT_TRUE(task.ran(4));

  // Stopping at a root is incomplete as well.
  RecordingTask at_root(list, 4);
  EXPECT_FALSE(forest::run_bottom_up(s, at_root).complete());

  // An empty forest is complete.
  RecordingTask none({}, NONE);
  EXPECT_TRUE(forest::run_bottom_up(LeftLookingSchedule{}, none).complete());
}

}  // namespace
}  // namespace kestrix
