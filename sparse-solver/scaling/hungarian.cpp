/*
 * Solves the assignment problem on one State that three phases hand on: initial_assignment sets
 * the row duals and matches greedily, improve_assignment adds pairs without touching the duals,
 * and augment_from runs one path search for each column still free. The phases build on each
 * other, since every later step relies on reduced costs cost - u that came out of the first.
 * Column duals are not stored on the way; min_cost_matching derives them from the matched entries
 * once the row duals are final. The Search scratch is shared by all path searches, so each one has
 * to leave it reset for the next.
 */
#include "sparse-solver/scaling/hungarian.hpp"

#include "common/internal_error.hpp"

namespace kestrix::hungarian {

namespace {

// Marks "unmatched" in the signed match arrays, and leaves the module as the -1 of row_of_column.
constexpr std::int64_t kNone = -1;

// The cost matrix and the matching state shared by the phases.
struct State {
  std::span<const std::size_t> offsets;
  std::span<const std::size_t> rows;
  std::span<const double> costs;
  std::size_t n = 0;

  // The two arrays are not mirror images: a row stores its column, a column stores an entry
  // position, from which both its row and its cost can be read.
  std::vector<std::int64_t> row_match;     // column of each row
  std::vector<std::int64_t> column_match;  // matched entry of each column
  std::vector<double> u;                   // row duals
  std::size_t matched = 0;

  std::size_t row(std::size_t k) const { return rows[k]; }
  std::size_t begin(std::size_t j) const { return offsets[j]; }
  std::size_t end(std::size_t j) const { return offsets[j + 1]; }
  bool row_free(std::size_t i) const { return row_match[i] == kNone; }

  // Sets both directions of a pair but neither clears former partners nor counts. A caller that
  // moves a column to another row must hand the old row on itself, and raises matched once per
  // column gained.
  void match(std::size_t i, std::size_t j, std::size_t k) {
    row_match[i] = static_cast<std::int64_t>(j);
    column_match[j] = static_cast<std::int64_t>(k);
  }
};

// Phases 1 and 2: row minima as initial duals, then every row takes its cheapest
// column when that column is free and not dense.
void initial_assignment(State& s) {
  std::vector<std::int64_t> best_column(s.n, kNone);
  std::vector<std::size_t> best_pos(s.n, 0);
  for (std::size_t j = 0; j < s.n; ++j) {
    for (std::size_t k = s.begin(j); k < s.end(j); ++k) {
      const std::size_t i = s.row(k);
      // u starts at kLarge, so the first finite cost up to that bound replaces it. With cost 3 in
      // columns 0 and 4, the row ends with best_column 4.
      if (s.costs[k] <= s.u[i]) {  // ties go to the later column
        s.u[i] = s.costs[k];
        best_column[i] = static_cast<std::int64_t>(j);
        best_pos[i] = k;
      }
    }
  }
  // Integer division: n = 57 gives a limit of 5, so a column with 6 entries is left to the later
  // phases. Up to n = 50 the limit is not applied.
  const std::size_t dense_limit = s.n / 10;
  for (std::size_t i = 0; i < s.n; ++i) {
    if (best_column[i] == kNone) continue;
    const auto j = static_cast<std::size_t>(best_column[i]);
    // Several rows can share a cheapest column; the lowest row index gets it and the others stay
    // free for now.
    if (s.column_match[j] != kNone) continue;
    if (s.n > 50 && s.end(j) - s.begin(j) > dense_limit) continue;
    s.match(i, j, best_pos[i]);
    ++s.matched;
  }
}

// Phase 3: each free column takes its cheapest reduced-cost row, or re-routes the
// column holding that row to another free row at no extra reduced cost.
void improve_assignment(State& s) {
  // The smallest reduced cost of each column. Columns matched in the first phases keep 0, which is
  // exact because their matched cost equals the row minimum.
  std::vector<double> column_value(s.n, 0.0);
  // Per column, where the hunt for a free row resumes. The cursor never moves back: a row once
  // matched stays matched during this phase, so rejected entries cannot become useful later.
  std::vector<std::size_t> search_pos(s.offsets.begin(), s.offsets.end() - 1);
  for (std::size_t j = 0; j < s.n; ++j) {
    if (s.column_match[j] != kNone || s.begin(j) == s.end(j)) continue;
    std::size_t k0 = s.begin(j);
    std::size_t i0 = s.row(k0);
    double v = s.costs[k0] - s.u[i0];
    for (std::size_t k = k0 + 1; k < s.end(j); ++k) {
      const std::size_t i = s.row(k);
      const double w = s.costs[k] - s.u[i];
      if (w > v) continue;
      // A smaller value wins; on a tie a free row replaces a matched one. With values 0 (matched
      // row) and then 0 (free row), the second is taken and no re-routing is needed.
      const bool take = w < v || (w == v && w == kLarge) ||
                        (w == v && s.row_free(i) && !s.row_free(i0));
      if (!take) continue;
      k0 = k;
      i0 = i;
      v = w;
    }
    column_value[j] = v;
    if (s.row_free(i0)) {
      s.match(i0, j, k0);
      search_pos[j] = k0 + 1;
      ++s.matched;
      continue;
    }
    bool done = false;
    // Tries every row tied at v that is held by another column jj. If jj can move to a free row at
    // no higher reduced cost, j inherits its row: j wants row 2, held by jj, and jj moves to free
    // row 5.
    for (std::size_t k = k0; k < s.end(j) && !done; ++k) {
      const std::size_t i = s.row(k);
      if (s.costs[k] - s.u[i] > v || s.row_free(i)) continue;
      const auto jj = static_cast<std::size_t>(s.row_match[i]);
      for (std::size_t kk = search_pos[jj]; kk < s.end(jj); ++kk) {
        const std::size_t ii = s.row(kk);
        if (!s.row_free(ii)) continue;
        if (s.costs[kk] - s.u[ii] <= column_value[jj]) {
          s.match(ii, jj, kk);
          search_pos[jj] = kk + 1;
          s.match(i, j, k);
          ++s.matched;
          done = true;
          break;
        }
      }
      // No free row was found for jj, and none can appear later, so its entries are not scanned
      // again.
      if (!done) search_pos[jj] = s.end(jj);
    }
  }
}

// Scratch of the shortest-path searches, reset after each search only where touched.
struct Search {
  std::vector<double> d;
  std::vector<std::size_t> heap;  // 1-based; slot 0 unused
  std::vector<std::size_t> heap_pos;
  std::size_t heap_len = 0;
  std::vector<char> visited;
  std::vector<std::size_t> touched;
  std::vector<std::size_t> finished;
  std::vector<std::int64_t> parent_column;
  std::vector<std::size_t> reach_entry;

  explicit Search(std::size_t n)
      : d(n, kLarge),
        heap(n + 1, 0),
        heap_pos(n, 0),
        visited(n, 0),
        parent_column(n, kNone),
        reach_entry(n, 0) {}

  // Expects d[i] to be lowered already. It only moves a row towards the root, so it cannot serve a
  // distance that grew.
  void push_or_raise(std::size_t i) {
    if (heap_pos[i] == 0) {
      ++heap_len;
      heap[heap_len] = i;
      heap_pos[i] = heap_len;
    }
    sift_up(heap, heap_pos, d, i);
  }

  void pop_root() {
    const std::size_t root = heap[1];
    heap_pos[root] = 0;
    if (heap_len == 1) {
      heap_len = 0;
      return;
    }
    // The last heap entry fills the hole at the root and sinks below smaller children; heap_pos
    // follows every move so that a later push_or_raise finds the right slot.
    const std::size_t last = heap[heap_len];
    --heap_len;
    const double key = d[last];
    std::size_t p = 1;
    for (;;) {
      std::size_t c = 2 * p;
      if (c > heap_len) break;
      if (c + 1 <= heap_len && d[heap[c]] > d[heap[c + 1]]) ++c;
      if (key <= d[heap[c]]) break;
      heap[p] = heap[c];
      heap_pos[heap[p]] = p;
      p = c;
    }
    heap[p] = last;
    heap_pos[last] = p;
  }

  // Matched row i is reached at distance w through entry k of column `from`; the
  // column matched to i remembers how it was reached.
  void relax(const State& s, std::size_t i, double w, std::size_t k, std::size_t from) {
    // This test has to precede the store: d[i] at kLarge is what tells a first visit, and a row
    // missing from touched would keep its distance into the next search.
    if (d[i] == kLarge) touched.push_back(i);
    d[i] = w;
    push_or_raise(i);
    const auto next = static_cast<std::size_t>(s.row_match[i]);
    reach_entry[next] = k;
    parent_column[next] = static_cast<std::int64_t>(from);
  }

  // parent_column and reach_entry stay as they are, because a search writes them for a column
  // before following its path.
  void reset() {
    for (std::size_t i : touched) {
      d[i] = kLarge;
      heap_pos[i] = 0;
    }
    for (std::size_t q : finished) visited[q] = 0;
    touched.clear();
    finished.clear();
    heap_len = 0;
  }
};

// One shortest augmenting path search from the free column j0; augments and updates
// the duals of the rows it finished when a path exists.
void augment_from(State& s, Search& t, std::size_t j0) {
  // P is the length of the shortest path to a free row so far; kP and jP are its last entry and
  // that entry's column.
  double P = kLarge;
  std::size_t kP = 0;
  std::size_t jP = 0;
  t.parent_column[j0] = kNone;

  for (std::size_t k = s.begin(j0); k < s.end(j0); ++k) {
    const std::size_t i = s.row(k);
    const double w = s.costs[k] - s.u[i];
    if (w >= P) continue;
    if (s.row_free(i)) {
      P = w;
      kP = k;
      jP = j0;
    } else if (w < t.d[i]) {
      t.relax(s, i, w, k, j0);
    }
  }

  while (t.heap_len > 0) {
    const std::size_t q = t.heap[1];
    const double dq = t.d[q];
    // Reduced costs are non-negative, so no path through the rows left in the heap can be shorter
    // than P.
    if (dq >= P) break;
    t.pop_root();
    t.visited[q] = 1;
    t.finished.push_back(q);
    const auto jj = static_cast<std::size_t>(s.row_match[q]);
    // Equals dq minus the dual of column jj, so that w below is dq plus the entry's reduced cost.
    // With dq = 1, matched cost 4 and u[q] = 2, vj is -1; an entry of cost 5 at a row with u = 1
    // then gives w = 3 = 1 + (5 - 1 - 2).
    const double vj = (dq - s.costs[static_cast<std::size_t>(s.column_match[jj])]) + s.u[q];
    for (std::size_t k = s.begin(jj); k < s.end(jj); ++k) {
      const std::size_t i = s.row(k);
      if (t.visited[i]) continue;
      const double w = (vj + s.costs[k]) - s.u[i];
      if (w >= P) continue;
      if (s.row_free(i)) {
        P = w;
        kP = k;
        jP = jj;
      } else if (t.d[i] > w) {
        t.relax(s, i, w, k, jj);
      }
    }
  }

  // With P still at kLarge no free row is reachable: the column stays unmatched and the duals
  // unchanged. Otherwise the path is flipped from its far end, each column passing its old row to
  // its parent. If j0 reached row 4 of column 2 and that reached free row 7, column 2 takes 7 and
  // j0 takes 4.
  if (P < kLarge) {
    s.match(s.row(kP), jP, kP);
    ++s.matched;
    std::size_t j = jP;
    // The parent chain ends at j0; the step bound guards against a stale cycle.
    for (std::size_t steps = 0; steps < s.matched && t.parent_column[j] != kNone; ++steps) {
      const auto jq = static_cast<std::size_t>(t.parent_column[j]);
      const std::size_t k = t.reach_entry[j];
      s.match(s.row(k), jq, k);
      j = jq;
    }
    // Each finished row has d below P, so its dual falls, by 2 for d = 1 and P = 3. This keeps
    // matched entries tight and reduced costs non-negative, and must run before the reset wipes d.
    for (std::size_t q : t.finished) s.u[q] += t.d[q] - P;
  }
  t.reset();
}

}  // namespace

void sift_up(std::vector<std::size_t>& heap, std::vector<std::size_t>& heap_pos,
             std::span<const double> d, std::size_t row) {
  std::size_t p = heap_pos[row];
  const double key = d[row];
  // Shifts larger parents down and stores the row once at the end; equal distances do not swap.
  while (p > 1 && key < d[heap[p / 2]]) {
    heap[p] = heap[p / 2];
    heap_pos[heap[p]] = p;
    p /= 2;
  }
  heap[p] = row;
  heap_pos[row] = p;
}

MatchingResult finish(std::span<const std::int64_t> row_match,
                      std::span<const std::int64_t> column_match, std::vector<double> row_dual,
                      std::vector<double> column_dual, std::size_t matched,
                      std::span<const std::size_t> rows) {
  MatchingResult out;
  out.row_of_column.resize(column_match.size());
  for (std::size_t j = 0; j < column_match.size(); ++j) {
    const std::int64_t k = column_match[j];
    out.row_of_column[j] = k == kNone ? kNone : static_cast<std::int64_t>(rows[static_cast<std::size_t>(k)]);
  }
  // The column duals come from matched rows alone, so zeroing the others leaves c = u + v intact
  // on matched pairs.
  for (std::size_t i = 0; i < row_match.size(); ++i) {
    if (row_match[i] == kNone) row_dual[i] = 0.0;
  }
  out.row_dual = std::move(row_dual);
  out.column_dual = std::move(column_dual);
  out.matched = matched;
  return out;
}

MatchingResult min_cost_matching(std::span<const std::size_t> offsets,
                                 std::span<const std::size_t> rows,
                                 std::span<const double> costs, std::size_t n) {
  QUELLON_ASSERT(offsets.size() == n + 1, "matching: offsets hold n + 1 entries");
  QUELLON_ASSERT(rows.size() == costs.size() && offsets[n] <= rows.size(),
                 "matching: one cost per entry");
  for (std::size_t j = 0; j < n; ++j) {
    QUELLON_ASSERT(offsets[j] <= offsets[j + 1], "matching: offsets ascend");
  }
  // Entries beyond offsets[n] are allowed and ignored, so only the used ones are checked.
  for (std::size_t k = 0; k < offsets[n]; ++k) {
    QUELLON_ASSERT(rows[k] < n, "matching: row below n");
  }

  State s;
  s.offsets = offsets;
  s.rows = rows;
  s.costs = costs;
  s.n = n;
  s.row_match.assign(n, kNone);
  s.column_match.assign(n, kNone);
  s.u.assign(n, kLarge);

  initial_assignment(s);
  if (s.matched < n) improve_assignment(s);
  for (double& ui : s.u) {
    if (ui >= kLarge) ui = 0.0;  // rows without entries
  }
  if (s.matched < n) {
    Search t(n);
    for (std::size_t j0 = 0; j0 < n; ++j0) {
      // A search never frees a matched column, so one pass over the columns is enough.
      if (s.column_match[j0] == kNone) augment_from(s, t, j0);
    }
  }

  // Computed last, since each augmentation may still shift row duals. Unmatched columns keep 0.
  std::vector<double> v(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const std::int64_t k = s.column_match[j];
    if (k == kNone) continue;
    const auto kk = static_cast<std::size_t>(k);
    v[j] = s.costs[kk] - s.u[s.row(kk)];
  }
  return finish(s.row_match, s.column_match, std::move(s.u), std::move(v), s.matched, rows);
}

}  // namespace kestrix::hungarian
