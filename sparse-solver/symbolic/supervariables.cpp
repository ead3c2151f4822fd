/*
 * Finds columns with identical closed patterns and builds the 32-bit graph for the orderings.
 * Sorting the columns by length and hash brings candidates together, an exact comparison separates
 * hash collisions, and the groups are numbered into a map. The builder then either narrows the
 * pattern as it is or forms the quotient graph in chunks, from one representative per group, and
 * moves the map into the result. Row lists must be ascending, since the diagonal's place is found
 * by binary search. Parallel tasks write to separate slots, so the result does not depend on the
 * thread count.
 */
#include "sparse-solver/symbolic/supervariables.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "sparse-solver/ordering/sort_by_key.hpp"

namespace kestrix::supervariables {
namespace {

constexpr std::uint64_t kFnvBasis = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;
// A signed 32-bit integer ends at 2^31 - 1, so 2^31 itself must be refused and the tests against
// this limit use >=.
constexpr std::uint64_t kLimit32 = std::uint64_t{1} << 31;
// Groups of equal signatures are confirmed in tasks of at least this many groups.
constexpr std::size_t kGroupGrain = 64;

const char* kTooLarge = "matrix too large for the 32-bit-indexed orderings (2^31 or more entries or columns)";

std::span<const Index> rows_of(const SymmetricPattern& p, Index c) {
  return {p.rowidx.data() + p.colptr[c], p.colptr[c + 1] - p.colptr[c]};
}

// The closed rows of column c in ascending order: its rows with c inserted in place
// when it is not stored.
struct ClosedRows {
  std::span<const Index> rows;
  Index c;
  std::size_t split;  // rows before c
  bool stored;

  ClosedRows(const SymmetricPattern& p, Index col) : rows(rows_of(p, col)), c(col) {
    split = static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), c) - rows.begin());
    stored = split < rows.size() && rows[split] == c;
  }
  std::size_t size() const { return rows.size() + (stored ? 0 : 1); }
  // The rows before c, and those from c on (c itself first when it is stored).
  std::span<const Index> below() const { return rows.first(split); }
  std::span<const Index> from_split() const { return rows.subspan(split); }
  // For rows {0, 2} and c = 1 not stored, split is 1: positions 0, 1, 2 give 0, then c, then
  // rows[1] = 2.
  Index operator[](std::size_t i) const {
    if (stored || i < split) return rows[i];
    return i == split ? c : rows[i - 1];
  }
};

std::size_t pool_thread_count() {
  return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

}  // namespace

// Hashing c at its sorted place makes the signature independent of whether the diagonal is stored:
// column 0 with rows {0, 1, 2} and column 1 with rows {0, 2} both hash 0, 1, 2 at length 3.
std::pair<std::uint64_t, std::uint64_t> column_signature(const SymmetricPattern& pattern, Index c) {
  const ClosedRows closed(pattern, c);
  std::uint64_t h = kFnvBasis;
  for (const Index r : closed.below()) h = (h ^ r) * kFnvPrime;
  if (!closed.stored) h = (h ^ c) * kFnvPrime;
  for (const Index r : closed.from_split()) h = (h ^ r) * kFnvPrime;
  return {closed.size(), h};
}

bool same_closed_pattern(const SymmetricPattern& pattern, Index a, Index b) {
  const ClosedRows x(pattern, a), y(pattern, b);
  if (x.size() != y.size()) return false;
  // Raw rows can be compared directly when both diagonals are stored; the size check above keeps
  // the second range long enough.
  if (x.stored && y.stored) return std::equal(x.rows.begin(), x.rows.end(), y.rows.begin());
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i] != y[i]) return false;
  return true;
}

SupervariableMap find_supervariables(const SymmetricPattern& pattern) {
  const Index n = pattern.n;
  struct Keyed {
    std::uint64_t len, hash;
    Index col;
    // The column breaks ties, so the unstable parallel sort has one possible result, with the
    // smallest column first in each run.
    bool operator<(const Keyed& o) const {
      return len != o.len ? len < o.len : hash != o.hash ? hash < o.hash : col < o.col;
    }
  };
  std::vector<Keyed> order(n);
  tbb::parallel_for(Index{0}, n, [&](Index c) {
    const auto [len, hash] = column_signature(pattern, c);
    order[c] = {len, hash, c};
  });
  tbb::parallel_sort(order.begin(), order.end());

  // Runs of equal signature; within each, columns in ascending order.
  std::vector<std::size_t> group_start;
  for (std::size_t k = 0; k < order.size(); ++k)
    if (k == 0 || order[k].len != order[k - 1].len || order[k].hash != order[k - 1].hash) group_start.push_back(k);
  group_start.push_back(order.size());

  // Representative of every sorted position; each group fills its own slice.
  std::vector<Index> rep(n, NONE);
  const std::size_t groups = group_start.size() - 1;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups, kGroupGrain), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t g = r.begin(); g < r.end(); ++g) {
      const std::size_t lo = group_start[g], hi = group_start[g + 1];
      // Equal signatures may still be a collision, so a run can hold several groups. The first
      // unassigned column becomes a representative and claims the later ones that match exactly;
      // as columns ascend, it is the smallest of its group.
      for (std::size_t a = lo; a < hi; ++a) {
        if (rep[a] != NONE) continue;
        rep[a] = order[a].col;
        for (std::size_t b = a + 1; b < hi; ++b)
          if (rep[b] == NONE && same_closed_pattern(pattern, order[a].col, order[b].col)) rep[b] = order[a].col;
      }
    }
  });
  std::vector<Index> rep_of(n);
  for (std::size_t k = 0; k < order.size(); ++k) rep_of[order[k].col] = rep[k];
  order = {};
  rep = {};

  SupervariableMap map;
  map.supervariable_of.resize(n);
  std::vector<Index> members;
  for (Index c = 0; c < n; ++c) {
    // A representative is never larger than its members, so its number is already set when a later
    // member looks it up.
    if (rep_of[c] == c) {
      map.supervariable_of[c] = members.size();
      members.push_back(0);
    } else {
      map.supervariable_of[c] = map.supervariable_of[rep_of[c]];
    }
    ++members[map.supervariable_of[c]];
  }
  map.supervariable_ptr.assign(members.size() + 1, 0);
  for (std::size_t s = 0; s < members.size(); ++s) map.supervariable_ptr[s + 1] = map.supervariable_ptr[s] + members[s];
  map.supervariable_members.resize(n);
  // Write cursors, one per supervariable. Member counts {2, 1} give offsets {0, 2, 3} and cursors
  // {0, 2}; visiting columns upwards leaves each member list ascending.
  std::vector<Index> next(map.supervariable_ptr.begin(), map.supervariable_ptr.end() - 1);
  for (Index c = 0; c < n; ++c) map.supervariable_members[next[map.supervariable_of[c]]++] = c;
  return map;
}

namespace {

// Quotient adjacency of supervariables [lo, hi): per supervariable its degree and
// its sorted neighbour list, appended.
void quotient_adjacency(const SupervariableMap& map, const SymmetricPattern& pattern, Index lo, Index hi,
                        std::vector<std::int32_t>& degrees, std::vector<std::int32_t>& adjncy) {
  for (Index s = lo; s < hi; ++s) {
    // One member's rows stand for all: the closed patterns are equal, and the stored ones can
    // differ only in a member's own row, which maps to s and is dropped.
    const Index rep = map.supervariable_members[map.supervariable_ptr[s]];
    const std::size_t begin = adjncy.size();
    // Members of one supervariable are mostly neighbouring columns, so the mapped rows
    // come out in runs and often in order: repeats in a run are dropped as they come,
    // and a list found in order needs no sort.
    std::int32_t last = -1;
    bool ascending = true;
    for (const Index r : rows_of(pattern, rep)) {
      const auto t = static_cast<std::int32_t>(map.supervariable_of[r]);
      if (static_cast<Index>(t) == s || t == last) continue;
      ascending = ascending && t > last;
      adjncy.push_back(t);
      last = t;
    }
    // Rows mapping to 3, 3, 1, 3 are appended as 3, 1, 3, then sorted and cut to 1, 3. Only the
    // tail from begin is touched, so earlier lists stay.
    if (!ascending) {
      std::span<std::int32_t> list(adjncy.data() + begin, adjncy.size() - begin);
      detail::sort_ascending(list);
      const auto end = std::unique(list.begin(), list.end());
      adjncy.resize(begin + static_cast<std::size_t>(end - list.begin()));
    }
    degrees.push_back(static_cast<std::int32_t>(adjncy.size() - begin));
  }
}

}  // namespace

namespace {

// The pattern itself, narrowed to 32 bits; false when a value does not fit.
bool plain_graph(const SymmetricPattern& pattern, OrderingGraph& graph) {
  graph.xadj.resize(pattern.colptr.size());
  for (std::size_t i = 0; i < pattern.colptr.size(); ++i) {
    if (pattern.colptr[i] >= kLimit32) return false;
    graph.xadj[i] = static_cast<std::int32_t>(pattern.colptr[i]);
  }
  graph.adjncy.resize(pattern.rowidx.size());
  for (std::size_t i = 0; i < pattern.rowidx.size(); ++i) {
    if (pattern.rowidx[i] >= kLimit32) return false;
    graph.adjncy[i] = static_cast<std::int32_t>(pattern.rowidx[i]);
  }
  return true;
}

// The quotient graph of the supervariables, built in chunks on the current pool.
void compressed_graph(const SymmetricPattern& pattern, SupervariableMap map, OrderingGraph& graph) {
  const Index count = map.count();
  // At least one chunk is kept even without supervariables, since the bounds below divide by it.
  // With 4 threads and 100 supervariables there are 32.
  const std::size_t chunks = std::min<std::size_t>(8 * pool_thread_count(), std::max<std::size_t>(count, 1));
  struct Chunk {
    std::vector<std::int32_t> degrees, adjncy;
  };
  std::vector<Chunk> out(chunks);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t i) {
    // These bounds tile the range without gaps: 10 supervariables in 4 chunks split at 0, 2, 5, 7,
    // 10.
    const Index lo = i * count / chunks, hi = (i + 1) * count / chunks;
    out[i].degrees.reserve(hi - lo);
    std::size_t bound = 0;
    for (Index s = lo; s < hi; ++s) bound += rows_of(pattern, map.supervariable_members[map.supervariable_ptr[s]]).size();
    out[i].adjncy.reserve(bound);
    quotient_adjacency(map, pattern, lo, hi, out[i].degrees, out[i].adjncy);
  });
  graph.xadj.reserve(count + 1);
  std::size_t total = 0;
  for (const Chunk& ch : out) total += ch.adjncy.size();
  graph.adjncy.reserve(total);
  for (const Chunk& ch : out) {
    // xadj starts as {0}, so each degree extends the last offset. Chunks must be joined in index
    // order, because a list's place in adjncy decides its vertex.
    for (const std::int32_t d : ch.degrees) graph.xadj.push_back(graph.xadj.back() + d);
    graph.adjncy.insert(graph.adjncy.end(), ch.adjncy.begin(), ch.adjncy.end());
  }
  auto& weights = graph.vertex_weights.emplace(count);
  for (Index s = 0; s < count; ++s)
    weights[s] = static_cast<std::int32_t>(std::min<Index>(map.weight(s), std::numeric_limits<std::int32_t>::max()));
  graph.compression.emplace(std::move(map));
}

}  // namespace

quellon::Result<OrderingGraph, std::string> build_ordering_graph(const SymmetricPattern& pattern,
                                                                  double supervariable_ratio) {
  const Index n = pattern.n;
  const Index entries = pattern.colptr.empty() ? 0 : pattern.colptr.back();
  SupervariableMap map = find_supervariables(pattern);
  const Index count = map.count();
  auto graph = std::make_unique<OrderingGraph>();
  // The negated >= sends a NaN ratio to the plain graph. With ratio 0.95 and n = 100, 90
  // supervariables compress and 97 do not; n = 0 compresses.
  if (!(supervariable_ratio * static_cast<double>(n) >= static_cast<double>(count))) {
    if (!plain_graph(pattern, *graph)) return quellon::fail(std::string(kTooLarge));
  } else {
    // Checked before the build, which narrows without tests. Quotient lists are no longer than
    // their representatives' rows, so entries bounds the offsets.
    if (entries >= kLimit32 || count >= kLimit32) return quellon::fail(std::string(kTooLarge));
    compressed_graph(pattern, std::move(map), *graph);
  }
  return std::move(*graph);
}

}  // namespace kestrix::supervariables
