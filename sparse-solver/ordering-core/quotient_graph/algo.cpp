#include "sparse-solver/ordering-core/quotient_graph/algo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"

namespace kestrix::quotient_graph {

namespace {

constexpr std::int32_t kMaxScore = 2'147'483'646;

// The elimination loop. Array fields are used through raw pointers: the store never
// reallocates, and the hot loops stay free of bounds checks and aliasing reloads.
// Aggressive absorption is a template flag: a run-time one costs a register (or a
// spill) in the degree update.
template <Pivoting Rule, bool Aggressive>
class Elimination {
  static_assert(Rule == Pivoting::MinDegree || Aggressive,
                "minimum fill always absorbs aggressively");

 public:
  explicit Elimination(Workspace& w)
      : w_(w),
        n_(static_cast<std::int32_t>(w.n)),
        cap_(static_cast<std::int32_t>(w.lists_capacity)),
        last_bucket_(w.bucket_head.size()),
        lists_(w.lists.data()),
        start_(w.list_start.data()),
        len_(w.list_len.data()),
        weight_(w.weight.data()),
        elen_(w.elem_count.data()),
        degree_(w.degree.data()),
        mark_(w.mark.data()),
        head_(w.bucket_head.data()),
        next_(w.bucket_next.data()),
        prev_(w.bucket_prev.data()),
        fill_(w.fill.data()) {}

  void run() {
    while (w_.eliminated < w_.n) {
      const std::int32_t me = pick_pivot();
      if (me < 0) break;
      step(me);
    }
    w_.mark_base = base_;
  }

 private:
  // Bucket of a variable: its degree, or its compressed fill score.
  std::size_t bucket_of(std::int32_t i) const {
    if constexpr (Rule == Pivoting::MinDegree) {
      return static_cast<std::size_t>(degree_[i]);
    } else {
      return fill_bucket(fill_[i]);
    }
  }
  std::size_t fill_bucket(std::int64_t s) const {
    const std::int64_t n = n_;
    if (s < 1) return 0;
    if (s <= n) return static_cast<std::size_t>(s);
    const std::int64_t step = std::max<std::int64_t>(1, n / 8);
    return static_cast<std::size_t>(std::min(2 * n, n + (s - n) / step));
  }

  void unlink(std::int32_t i) {
    const std::int32_t prev = prev_[i];
    const std::int32_t next = next_[i];
    if (next != -1) prev_[next] = prev;
    if (prev != -1) {
      next_[prev] = next;
    } else {
      head_[bucket_of(i)] = next;
    }
  }

  void push(std::int32_t i, std::size_t b) {
    QUELLON_ASSERT(b < last_bucket_, "bucket within the bucket count");
    const std::int32_t old = head_[b];
    if (old != -1) prev_[old] = i;
    next_[i] = old;
    prev_[i] = -1;
    head_[b] = i;
  }

  void reset_marks() {
    if (base_ >= 2 && base_ < w_.mark_limit) return;
    w_.mark_base = base_;
    w_.reset_marks();
    base_ = w_.mark_base;
  }

  std::int32_t pick_pivot() {
    std::size_t b = w_.min_bucket;
    while (b < last_bucket_ && head_[b] == -1) ++b;
    if (b >= last_bucket_) return -1;
    w_.min_bucket = b;
    std::int32_t me = head_[b];
    if (Rule == Pivoting::MinFill && b > static_cast<std::size_t>(n_)) {
      // Compressed buckets mix scores: take the smallest, nearest the head on ties.
      for (std::int32_t v = next_[me]; v != -1; v = next_[v]) {
        if (fill_[v] < fill_[me]) me = v;
      }
      unlink(me);
    } else {
      const std::int32_t next = next_[me];
      head_[b] = next;
      if (next != -1) prev_[next] = -1;
    }
    return me;
  }

  // Takes principal variable i into the element being formed.
  void take(std::int32_t i, std::int32_t nvi, std::int32_t& degme) {
    degme += nvi;
    weight_[i] = -nvi;
    unlink(i);
  }

  // Squeezes the garbage out of the store while the new element is being built in
  // its free tail. p and pj are the reading positions in me's and e's lists; knt1
  // and the unread count of e's list record how far the reading has come.
  void compact(std::int32_t me, std::int32_t e, std::int32_t knt1, std::int32_t unread,
               std::int32_t& p, std::int32_t& pj, std::int32_t& pme1, std::int32_t& pfree) {
    start_[me] = p;
    len_[me] -= knt1;
    if (len_[me] == 0) start_[me] = -1;
    start_[e] = pj;
    len_[e] = unread;
    if (unread == 0) start_[e] = -1;
    // Every live list's first entry is parked in list_start and replaced by a
    // flipped owner, which marks where the list begins during the sweep.
    for (std::int32_t j = 0; j < n_; ++j) {
      const std::int32_t pn = start_[j];
      if (pn >= 0) {
        start_[j] = lists_[pn];
        lists_[pn] = flip(j);
      }
    }
    std::int32_t src = 0, dst = 0;
    while (src < pme1) {
      const std::int32_t j = flip(lists_[src++]);
      if (j < 0) continue;
      lists_[dst] = start_[j];
      start_[j] = dst++;
      for (std::int32_t k = 0; k < len_[j] - 1; ++k) lists_[dst++] = lists_[src++];
    }
    const std::int32_t moved = dst;
    for (src = pme1; src < pfree; ++src) lists_[dst++] = lists_[src];
    pme1 = moved;
    pfree = dst;
    pj = start_[e];
    p = start_[me];
    QUELLON_ASSERT(pfree < cap_, "ordering store has room after compaction");
  }

  // State of one elimination step: the pivot, its element's list at pme1 .. pme2
  // and the counts that mass elimination changes.
  struct Pivot {
    std::int32_t me = -1;
    std::int32_t elen_me = 0;  // element count of me when chosen
    std::int32_t nvpiv = 0;    // input vertices eliminated with me
    std::int32_t degme = 0;    // external degree of the new element
    std::int32_t pme1 = 0;
    std::int32_t pme2 = -1;
    std::int32_t pfree = 0;
  };

  // Each phase is its own (not inlined) function: one merged loop nest spills its
  // array pointers to the stack in the innermost loops.
  void step(std::int32_t me) {
    Pivot s;
    s.me = me;
    s.pfree = static_cast<std::int32_t>(w_.free_pos);
    s.elen_me = elen_[me];
    s.nvpiv = weight_[me];
    w_.eliminated += static_cast<std::size_t>(s.nvpiv);
    weight_[me] = -s.nvpiv;

    construct_element(s);
    degree_[me] = s.degme;
    start_[me] = s.pme1;
    len_[me] = s.pme2 - s.pme1 + 1;
    elen_[me] = flip(s.nvpiv + s.degme);
    reset_marks();

    count_external(s.pme1, s.pme2, base_);
    update_degrees(s, base_);
    degree_[me] = s.degme;
    w_.max_element_degree = std::max(w_.max_element_degree, s.degme);
    base_ += w_.max_element_degree;
    reset_marks();

    detect_supervariables(s.pme1, s.pme2);
    finalise(s);
  }

  // The new element: principal variables adjacent to me directly or through one of
  // its elements, each once. Built in place when me has no elements, else in the
  // free tail of the store (compacting it when full); me's elements are absorbed.
  [[gnu::noinline]] void construct_element(Pivot& s) {
    const std::int32_t me = s.me;
    std::int32_t degme = 0;
    if (s.elen_me == 0) {
      const std::int32_t pme1 = start_[me];
      std::int32_t pme2 = pme1 - 1;
      const std::int32_t end = pme1 + len_[me];
      for (std::int32_t p = pme1; p < end; ++p) {
        const std::int32_t i = lists_[p];
        const std::int32_t nvi = weight_[i];
        if (nvi > 0) {
          take(i, nvi, degme);
          lists_[++pme2] = i;
        }
      }
      s.pme1 = pme1;
      s.pme2 = pme2;
      s.degme = degme;
      return;
    }
    const std::int32_t cap = cap_;
    const std::int32_t elen_me = s.elen_me;
    std::int32_t pfree = s.pfree;
    std::int32_t pme1 = pfree;
    std::int32_t p = start_[me];
    const std::int32_t own = len_[me] - elen_me;
    for (std::int32_t knt1 = 1; knt1 <= elen_me + 1; ++knt1) {
      std::int32_t e = 0, pj = 0, ln = 0;
      if (knt1 > elen_me) {
        e = me;
        pj = p;
        ln = own;
      } else {
        e = lists_[p++];
        pj = start_[e];
        ln = len_[e];
      }
      for (std::int32_t knt2 = 1; knt2 <= ln; ++knt2) {
        const std::int32_t i = lists_[pj++];
        const std::int32_t nvi = weight_[i];
        if (nvi <= 0) continue;
        if (pfree >= cap) compact(me, e, knt1, ln - knt2, p, pj, pme1, pfree);
        take(i, nvi, degme);
        lists_[pfree++] = i;
      }
      if (e != me) {
        start_[e] = flip(me);
        mark_[e] = 0;
      }
    }
    s.pme1 = pme1;
    s.pme2 = pfree - 1;
    s.pfree = pfree;
    s.degme = degme;
  }

  // External counts of the neighbouring elements: afterwards mark[e] - base is the
  // weighted size of e's clique outside the new element.
  [[gnu::noinline]] void count_external(std::int32_t pme1, std::int32_t pme2, std::int32_t base) {
    for (std::int32_t pme = pme1; pme <= pme2; ++pme) {
      const std::int32_t i = lists_[pme];
      const std::int32_t eln = elen_[i];
      if (eln <= 0) continue;
      const std::int32_t nvi = -weight_[i];
      const std::int32_t wnvi = base - nvi;
      for (std::int32_t p = start_[i], end = start_[i] + eln; p < end; ++p) {
        const std::int32_t e = lists_[p];
        const std::int32_t we = mark_[e];
        // Seen before in this step, seen for the first time, or dead: the cases
        // follow no pattern, so the new count is selected rather than branched to.
        const std::int32_t seen = we - nvi;
        const std::int32_t first = degree_[e] + wnvi;
        mark_[e] = we >= base ? seen : we != 0 ? first : 0;
        if constexpr (Rule == Pivoting::MinFill) {
          if (we < base && we != 0) fill_[e] = 0;
        }
      }
    }
  }

  // Degree update, element absorption and mass elimination; the survivors are put
  // into hash lists for supervariable detection.
  [[gnu::noinline]] void update_degrees(Pivot& s, std::int32_t base) {
    const std::int32_t me = s.me;
    const auto nhash = static_cast<std::uint64_t>(n_);
    const auto nhash32 = static_cast<std::uint32_t>(n_);
    const std::int32_t pme2 = s.pme2;
    // Pointers into the store rather than positions: fewer values live per variable.
    for (std::int32_t pme = s.pme1; pme <= pme2; ++pme) {
      const std::int32_t i = lists_[pme];
      std::int32_t* const list = lists_ + start_[i];
      const std::int32_t* const elems_end = list + elen_[i];
      const std::int32_t* const list_end = list + len_[i];
      std::int32_t* out = list;
      std::uint64_t hash = 0;
      std::int32_t deg = 0;
      std::int64_t sum_e = 0, sum_v = 0;
      for (const std::int32_t* q = list; q < elems_end; ++q) {
        const std::int32_t e = *q;
        const std::int32_t we = mark_[e];
        if (we == 0) continue;
        const std::int32_t dext = we - base;
        if (Aggressive && dext <= 0) {
          // e lies inside the new element.
          start_[e] = flip(me);
          mark_[e] = 0;
          continue;
        }
        deg += dext;
        *out++ = e;
        hash += static_cast<std::uint64_t>(e);
        if constexpr (Rule == Pivoting::MinFill) {
          if (fill_[e] == 0) {
            fill_[e] = (2 * static_cast<std::int64_t>(degree_[e]) - dext - 1) * dext;
          }
          sum_e += fill_[e];
        }
      }
      std::int32_t* const vars = out;  // the kept variables start here
      for (const std::int32_t* q = elems_end; q < list_end; ++q) {
        const std::int32_t j = *q;
        const std::int32_t nvj = weight_[j];
        if (nvj <= 0) continue;
        deg += nvj;
        *out++ = j;
        hash += static_cast<std::uint64_t>(j);
        if constexpr (Rule == Pivoting::MinFill) sum_v += nvj;
      }
      const std::int32_t nvi = -weight_[i];
      if (vars == list && out == vars) {
        // i touches nothing outside the new element: eliminated together with me.
        start_[i] = flip(me);
        s.degme -= nvi;
        s.nvpiv += nvi;
        w_.eliminated += static_cast<std::size_t>(nvi);
        weight_[i] = 0;
        elen_[i] = -1;
        continue;
      }
      elen_[i] = static_cast<std::int32_t>(vars - list) + 1;  // me will be counted in front
      if constexpr (Rule == Pivoting::MinDegree) {
        degree_[i] = std::min(degree_[i], deg);
      } else if (degree_[i] >= deg) {
        degree_[i] = deg;
        fill_[i] = sum_e + 2 * static_cast<std::int64_t>(nvi) * sum_v;
      } else {
        fill_[i] = 0;
      }
      // me goes to the front of i's list; the dropped entries (at least me itself
      // or an element absorbed into it) leave room for that.
      QUELLON_ASSERT(out < list_end, "variable list keeps room for the new element");
      *out = *vars;
      *vars = *list;
      *list = me;
      len_[i] = static_cast<std::int32_t>(out - list) + 1;
      // A 32-bit division where the sum allows it: the 64-bit one is markedly slower.
      const auto h = static_cast<std::int32_t>(
          hash <= UINT32_MAX ? static_cast<std::uint32_t>(hash) % nhash32 : hash % nhash);
      const std::int32_t j = head_[h];
      if (j < 0) {
        next_[i] = flip(j);
        head_[h] = flip(i);
      } else {
        next_[i] = prev_[j];
        prev_[j] = i;
      }
      prev_[i] = h;
    }
  }

  // Merges variables of the new element that have identical lists (same hash first).
  [[gnu::noinline]] void detect_supervariables(std::int32_t pme1, std::int32_t pme2) {
    for (std::int32_t pme = pme1; pme <= pme2; ++pme) {
      const std::int32_t i = lists_[pme];
      if (weight_[i] >= 0) continue;
      const std::int32_t h = prev_[i];
      const std::int32_t j = head_[h];
      std::int32_t a = -1;
      if (j == -1) continue;
      if (j < -1) {
        a = flip(j);
        head_[h] = -1;
      } else {
        a = prev_[j];
        prev_[j] = -1;
      }
      // Most hash lists hold one variable: nothing to compare.
      if (a != -1 && next_[a] != -1) merge_hash_list(a);
    }
  }

  // Merges every variable of the hash list starting at a into the first one with
  // the same list.
  [[gnu::noinline]] void merge_hash_list(std::int32_t a) {
    while (a != -1 && next_[a] != -1) {
      const std::int32_t ln = len_[a];
      const std::int32_t eln = elen_[a];
      const std::int32_t base = base_;
      for (std::int32_t p = start_[a] + 1, end = start_[a] + ln; p < end; ++p) {
        mark_[lists_[p]] = base;
      }
      std::int32_t trail = a;
      std::int32_t b = next_[a];
      while (b != -1) {
        bool same = len_[b] == ln && elen_[b] == eln;
        for (std::int32_t p = start_[b] + 1; same && p < start_[b] + ln; ++p) {
          same = mark_[lists_[p]] == base;
        }
        if (same) {
          start_[b] = flip(a);
          weight_[a] += weight_[b];
          weight_[b] = 0;
          elen_[b] = -1;
          if constexpr (Rule == Pivoting::MinFill) fill_[a] = std::max(fill_[a], fill_[b]);
          b = next_[b];
          next_[trail] = b;
        } else {
          trail = b;
          b = next_[b];
        }
      }
      ++base_;
      a = next_[a];
    }
  }


  // Minimum fill: the approximate fill score of variable i after this step, as a
  // clamped integer; also sets i's degree.
  std::int64_t fill_score(std::int32_t i, std::int32_t nvi, std::int32_t degme,
                          std::int32_t nleft) {
    const double d = degree_[i];
    const double big_d = degme;
    const double nv = nvi;
    const double own = (2.0 * big_d + d - 1.0) * d - static_cast<double>(fill_[i]);
    double q = 0.0;
    if (static_cast<std::int64_t>(degme) + degree_[i] > nleft) {
      const double dp = static_cast<double>(nleft) - nv;
      degree_[i] = nleft - nvi;
      q = std::min((dp - 1.0) * dp - (big_d - nv) * (big_d - nv - 1.0), own) / (nv + 1.0);
    } else {
      degree_[i] = degree_[i] + degme - nvi;
      q = own / (nv + 1.0);
    }
    const double limit = kMaxScore;
    if (!(q < limit)) q /= n_ == 0 ? 1.0 : static_cast<double>(n_);
    std::int64_t score = kMaxScore;
    if (q < limit) score = quellon::saturating_cast<std::int64_t>(std::round(q));
    return std::max<std::int64_t>(score, 1);
  }

  // Puts the surviving variables of the new element back into their buckets and
  // closes the element.
  [[gnu::noinline]] void finalise(const Pivot& s) {
    const std::int32_t me = s.me;
    std::int32_t p = s.pme1;
    const auto nleft = static_cast<std::int32_t>(w_.n - w_.eliminated);
    std::size_t min_bucket = w_.min_bucket;
    for (std::int32_t pme = s.pme1; pme <= s.pme2; ++pme) {
      const std::int32_t i = lists_[pme];
      const std::int32_t nvi = -weight_[i];
      if (nvi <= 0) continue;
      weight_[i] = nvi;
      std::size_t b = 0;
      if constexpr (Rule == Pivoting::MinDegree) {
        const std::int32_t d = std::min(degree_[i] + s.degme - nvi, nleft - nvi);
        degree_[i] = d;
        b = static_cast<std::size_t>(d);
      } else {
        fill_[i] = fill_score(i, nvi, s.degme, nleft);
        b = fill_bucket(fill_[i]);
      }
      push(i, b);
      min_bucket = std::min(min_bucket, b);
      lists_[p++] = i;
    }
    w_.min_bucket = min_bucket;
    weight_[me] = s.nvpiv;
    len_[me] = p - s.pme1;
    if (len_[me] == 0) {
      start_[me] = -1;
      mark_[me] = 0;
    }
    // A list built in the free tail returns the room its dropped variables left.
    w_.free_pos = static_cast<std::size_t>(s.elen_me != 0 ? p : s.pfree);
  }

  Workspace& w_;
  const std::int32_t n_;
  const std::int32_t cap_;
  const std::size_t last_bucket_;  // one past the last bucket
  std::int32_t* lists_;
  std::int32_t* start_;
  std::int32_t* len_;
  std::int32_t* weight_;
  std::int32_t* elen_;
  std::int32_t* degree_;
  std::int32_t* mark_;
  std::int32_t* head_;
  std::int32_t* next_;
  std::int32_t* prev_;
  std::int64_t* fill_;
  std::int32_t base_ = 0;
};

}  // namespace

std::size_t bucket_count(Pivoting rule, std::size_t n) {
  return rule == Pivoting::MinDegree ? n : 2 * n + 2;
}

Permutation eliminate(Workspace& ws, Pivoting rule, bool aggressive) {
  QUELLON_ASSERT(ws.bucket_head.size() == bucket_count(rule, ws.n),
                 "workspace built with the rule's bucket count");
  if (rule == Pivoting::MinDegree) {
    if (aggressive) {
      Elimination<Pivoting::MinDegree, true>(ws).run();
    } else {
      Elimination<Pivoting::MinDegree, false>(ws).run();
    }
  } else {
    ws.start_fill_scores();
    Elimination<Pivoting::MinFill, true>(ws).run();
  }
  QUELLON_ASSERT(ws.eliminated == ws.n, "elimination reached every vertex");
  return ws.into_permutation();
}

quellon::Result<Permutation, OrderingError> amd(const GraphView& graph, double dense_alpha,
                                                bool aggressive) {
  auto ws = Workspace::create(graph, bucket_count(Pivoting::MinDegree, graph.n()), dense_alpha);
  if (!ws.ok()) return quellon::fail(ws.error());
  return eliminate(*ws, Pivoting::MinDegree, aggressive);
}

quellon::Result<Permutation, OrderingError> amf(const GraphView& graph, double dense_alpha) {
  auto ws = Workspace::create(graph, bucket_count(Pivoting::MinFill, graph.n()), dense_alpha);
  if (!ws.ok()) return quellon::fail(ws.error());
  return eliminate(*ws, Pivoting::MinFill, true);
}

}  // namespace kestrix::quotient_graph
