#include "sparse-solver/ordering-core/quotient_graph/workspace.hpp"

#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"

namespace kestrix::quotient_graph {

namespace {

constexpr std::size_t kMaxStore = std::size_t{1} << 31;

quellon::Failure<OrderingError> overflow() {
  return quellon::fail(OrderingError{OrderingError::Kind::WorkspaceOverflow});
}

quellon::Failure<OrderingError> not_symmetric() {
  return quellon::fail(OrderingError{OrderingError::Kind::NotSymmetric});
}

// Store length for `total` off-diagonal entries: the entries, the elbow room and n;
// nothing when a sum overflows or the length reaches 2^31.
std::optional<std::size_t> store_capacity(std::uint64_t total, std::size_t n,
                                          std::optional<std::size_t> extra_room) {
  const std::uint64_t extra = extra_room ? *extra_room : total / 5;
  const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  if (total > max64 - extra) return std::nullopt;
  const std::uint64_t elbow = total + extra;
  if (elbow > max64 - n) return std::nullopt;
  const std::uint64_t capacity = elbow + n;
  if (capacity >= kMaxStore) return std::nullopt;
  return static_cast<std::size_t>(capacity);
}

}  // namespace

std::size_t dense_threshold(std::size_t n, double dense_alpha) {
  std::size_t t = 0;
  if (dense_alpha < 0.0) {
    t = n < 2 ? 0 : n - 2;
  } else {
    t = quellon::saturating_cast<std::size_t>(
        std::floor(dense_alpha * std::sqrt(static_cast<double>(n))));
  }
  if (t <= 16) t = 16;
  if (t > n) t = n;
  return t;
}

quellon::Result<Workspace, OrderingError> Workspace::create(const GraphView& graph,
                                                            std::size_t bucket_count,
                                                            double dense_alpha,
                                                            std::optional<std::size_t> extra_room) {
  const std::size_t n = graph.n();
  if (n > kMaxVertices) return overflow();
  const auto xadj = graph.xadj();
  const auto adjncy = graph.adjncy();

  // The entry count bounds the off-diagonal count, so when the store fits for it the
  // rows are copied and checked in one pass. Otherwise only self-entries could
  // bring it under the limit: check and count exactly first.
  auto room = store_capacity(adjncy.size(), n, extra_room);
  if (!room) {
    if (!is_structurally_symmetric(graph)) return not_symmetric();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::int32_t j : graph.row(i)) total += static_cast<std::size_t>(j) != i ? 1 : 0;
    }
    room = store_capacity(total, n, extra_room);
    if (!room) return overflow();
  }

  Workspace w;
  w.n = n;
  w.lists.resize(*room);
  w.list_start.resize(n);
  w.list_len.resize(n);
  // Symmetry is checked while copying: visiting v in ascending order, each entry
  // u > v of row v must be the next unread entry of row u's lower part (entries
  // below u), and by the time v is reached its own lower part must be read to the
  // end. The read cursors live in `degree` until it gets its real values.
  w.degree.assign(xadj.begin(), xadj.end() - 1);
  {
    const std::int32_t* adj = adjncy.data();
    std::int32_t* out = w.lists.data();
    std::int32_t* cursor = w.degree.data();
    std::int32_t pos = 0;
    for (std::size_t v = 0; v < n; ++v) {
      const auto vv = static_cast<std::int32_t>(v);
      const std::int32_t first = pos;
      std::int32_t p = xadj[v];
      const std::int32_t end = xadj[v + 1];
      for (; p < end && adj[p] < vv; ++p) out[pos++] = adj[p];
      if (cursor[v] != p) return not_symmetric();
      if (p < end && adj[p] == vv) ++p;  // the self-entry is dropped
      for (; p < end; ++p) {
        const std::int32_t u = adj[p];
        out[pos++] = u;
        std::int32_t& c = cursor[u];
        if (c >= xadj[static_cast<std::size_t>(u) + 1] || adj[c] != vv) return not_symmetric();
        ++c;
      }
      w.list_start[v] = first;
      w.list_len[v] = pos - first;
    }
    w.free_pos = static_cast<std::size_t>(pos);
  }
  // Without self-entries the bound is exact; with them the store shrinks (in
  // place) to the room of the true count. The free tail is still zero.
  room = store_capacity(w.free_pos, n, extra_room);
  QUELLON_ASSERT(room && *room <= w.lists.size(), "exact store within its bound");
  w.lists.resize(*room);
  w.lists_capacity = *room;

  w.weight.assign(n, 1);
  w.elem_count.assign(n, 0);
  w.mark.assign(n, 1);
  w.degree = w.list_len;

  const std::size_t dense = dense_threshold(n, dense_alpha);
  w.bucket_head.assign(bucket_count, -1);
  w.bucket_next.assign(n, -1);
  w.bucket_prev.assign(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t d = w.degree[i];
    if (d == 0) {
      // Already an element of front size 1: a root of the assembly tree.
      w.elem_count[i] = flip(1);
      w.list_start[i] = -1;
      w.mark[i] = 0;
      ++w.eliminated;
    } else if (static_cast<std::size_t>(d) > dense) {
      // Its entries stay in its neighbours' lists, where weight 0 hides them.
      w.weight[i] = 0;
      w.elem_count[i] = -1;
      w.list_start[i] = -1;
      ++w.dense_count;
      ++w.eliminated;
    } else {
      const auto b = static_cast<std::size_t>(d);
      QUELLON_ASSERT(b < bucket_count, "initial degree within the buckets");
      const std::int32_t head = w.bucket_head[b];
      if (head != -1) w.bucket_prev[static_cast<std::size_t>(head)] = static_cast<std::int32_t>(i);
      w.bucket_next[i] = head;
      w.bucket_head[b] = static_cast<std::int32_t>(i);
    }
  }
  w.min_bucket = 0;
  w.mark_base = 0;
  w.mark_limit = static_cast<std::int32_t>(std::numeric_limits<std::int32_t>::max() - n);
  w.max_element_degree = 0;
  return w;
}

void Workspace::start_fill_scores() {
  // Isolated vertices (degree 0) and dense rows (weight 0) start at 0.
  fill.resize(n);
  for (std::size_t i = 0; i < n; ++i) fill[i] = weight[i] != 0 ? degree[i] : 0;
}

void Workspace::reset_marks() {
  if (mark_base >= 2 && mark_base < mark_limit) return;
  for (auto& m : mark) {
    if (m != 0) m = 1;
  }
  mark_base = 2;
}

std::vector<std::int32_t> Workspace::into_permutation() {
  const auto nn = static_cast<std::int32_t>(n);
  std::int32_t* parent = list_start.data();
  std::int32_t* front = elem_count.data();
  const std::int32_t* wt = weight.data();

  // Parents and front sizes decoded; children lists in ascending order (first
  // child in bucket_head, siblings in bucket_next), built from the highest vertex down.
  bucket_head.assign(n, -1);
  std::int32_t* child = bucket_head.data();
  std::int32_t* sibling = bucket_next.data();
  for (std::int32_t j = nn - 1; j >= 0; --j) {
    const std::int32_t p = flip(parent[j]);
    parent[j] = p;
    front[j] = flip(front[j]);
    if (wt[j] > 0 && p >= 0 && p < nn) {
      sibling[j] = child[p];
      child[p] = j;
    }
  }

  // Postorder of the assembly forest with an explicit stack. Children are visited
  // in list order except that the one with the largest front goes last (the last
  // of equal ones). by_order[k] = the element at postorder position k.
  std::int32_t* by_order = mark.data();
  std::int32_t* stack = bucket_prev.data();
  std::int32_t k = 0;
  for (std::int32_t r = 0; r < nn; ++r) {
    if (parent[r] != -1 || wt[r] <= 0) continue;
    std::int32_t top = 0;
    stack[0] = r;
    while (true) {
      const std::int32_t i = stack[top];
      if (child[i] != -1) {
        std::int32_t count = 0, big = -1, max_front = -1;
        for (std::int32_t f = child[i]; f != -1; f = sibling[f]) {
          ++count;
          if (front[f] >= max_front) {
            max_front = front[f];
            big = f;
          }
        }
        QUELLON_ASSERT(static_cast<std::size_t>(top) + static_cast<std::size_t>(count) < n,
                       "assembly tree stack within n");
        // The first child ends on top, the largest front at the bottom.
        std::int32_t h = top + count;
        for (std::int32_t f = child[i]; f != -1; f = sibling[f]) {
          if (f != big) stack[h--] = f;
        }
        stack[h] = big;
        top += count;
        child[i] = -1;
      } else {
        by_order[k++] = i;
        if (top == 0) break;
        --top;
      }
    }
  }

  // Elements take consecutive blocks in postorder, one position per input vertex.
  bucket_next.assign(n, -1);
  std::int32_t* position = bucket_next.data();
  std::int32_t pos = 0;
  for (std::int32_t q = 0; q < k; ++q) {
    const std::int32_t e = by_order[q];
    position[e] = pos;
    pos += wt[e];
  }
  // Absorbed vertices take their element's first positions in ascending index
  // order; the element takes the last. Dense rows come last of all. The path to
  // the absorbing element is compressed on the way.
  for (std::int32_t i = 0; i < nn; ++i) {
    if (wt[i] != 0) continue;
    std::int32_t e = parent[i];
    if (e == -1) {
      position[i] = pos++;
      continue;
    }
    while (true) {
      QUELLON_ASSERT(e >= 0 && e < nn, "absorbed vertex leads to an element");
      if (wt[e] != 0) break;
      e = parent[e];
    }
    for (std::int32_t j = i; wt[j] == 0;) {
      const std::int32_t next = parent[j];
      parent[j] = e;
      j = next;
    }
    position[i] = position[e]++;
  }

  std::vector<std::int32_t> perm(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t p = position[i];
    QUELLON_ASSERT(p >= 0 && p < nn && perm[static_cast<std::size_t>(p)] == -1,
                   "elimination places every vertex once");
    perm[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(i);
  }
  return perm;
}

}  // namespace kestrix::quotient_graph
