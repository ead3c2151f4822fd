/*
 * Predicts the memory and arithmetic of a factorisation from its symbolic analysis alone. The
 * schedule gives each supernode its row count and its descendant sources; NodeModel turns these
 * into the workspace of one task, and concurrent_workspace combines the tasks that the assembly
 * forest lets run together. estimate_peak adds these to the storage of the input program, the
 * factor and the solve, and storage_plan caches the result for default settings in the analysis.
 * The tree passes are single loops that rely on children being numbered before their parents.
 */
#include "sparse-solver/memory.hpp"

#include <algorithm>
#include <mutex>
#include <span>
#include <vector>

#include "common/host.hpp"
#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "sparse-solver/numeric/ldlt/input_program.hpp"
#include "sparse-solver/numeric/supernodal/solve_layout.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"
#include "sparse-solver/sparse/scalar.hpp"
#include "sparse-solver/symbolic/cost_model.hpp"

namespace kestrix {

// The two arguments are different moments: the finished factor with its solve storage and retained
// workspace, and the height of the factorisation itself. The analysis is alive in both.
std::uint64_t MemoryEstimate::predicted_peak() const {
  return std::max(analysis_bytes + input_program_bytes + factor_bytes + rhs_bytes + workspace_bytes,
                  analysis_bytes + factor_peak_bytes);
}

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 kKeepLimit = 262144;  // work records above this are released, not pooled

// Clamps to the largest 64-bit value, so a huge product reads as huge instead of wrapping to a
// small one.
u64 sat(u128 x) { return x > u128(~u64{0}) ? ~u64{0} : static_cast<u64>(x); }

// x stays when need fits, else grows to max(need, 2x), as a growing buffer does.
void grow(u64& x, u64 need) {
  // The result depends on the order of requests: 10 then 12 ends at 20, while 12 then 10 ends at
  // 12. Callers therefore have to present requests in the order the modelled buffer would see
  // them.
  if (need > x) x = std::max(need, x > (~u64{0}) / 2 ? ~u64{0} : 2 * x);
}

struct ProductModel {
  u64 block_cols, intensity, tile;
};

// A product-size threshold, or none.
struct Threshold {
  bool bounded = false;
  u64 value = 0;
};
constexpr Threshold kUnbounded{};

// Scratch (scalars) of the split kernel for an m x n product of depth k: the largest
// tile need over the column chunks that take the split path below `threshold`.
u64 split_temporary(u64 m, u64 n, u64 k, Threshold threshold, const ProductModel& p) {
  const u64 step = std::max<u64>(p.block_cols, 1);
  u64 best = 0;
  for (u64 o = 0; o < n; o += step) {
    // Chunk o starts at row o, so chunks at or past the last row are empty; stopping here also
    // keeps m - o from wrapping.
    if (o >= m) break;
    const u64 no = std::min(n - o, step), mo = m - o;
    const u128 mul = u128(mo) * no * k;
    const u128 touched = u128(mo) * no + u128(mo + no) * k;
    // A chunk counts only if its multiplications reach `intensity` times the entries it touches;
    // thin or shallow products need no scratch here.
    if (u128(p.intensity) * touched > mul) continue;
    if (threshold.bounded && !(mul < u128(threshold.value))) continue;
    const u64 mb = std::min(p.tile, mo), nb = std::min(p.tile, no);
    // Three tile-sized blocks plus one strip of depth k for each tile side. With tile 16, k = 10
    // and a chunk of at least 16 by 16 this is 3 * 256 + 32 * 10 = 1088 scalars.
    best = std::max(best, sat(3 * u128(mb) * nb + u128(mb + nb) * k));
  }
  return best;
}

// Workspace of the task of one supernode: bytes, and for complex the split temporary
// (scalars) with how many tasks may hold one at once.
struct NodeWork {
  u64 ws = 0;
  u64 g = 0;
  u64 mult = 1;
};

// c columns, r rows (own columns included), f the first column, and the descendant supernodes that
// update this one.
struct NodeInput {
  u64 c, r, f;
  std::span<const std::uint32_t> sources;
};

// Models one factor task in two parts: the front's own column blocks, then the updates from its
// descendants. It keeps references to the settings and the schedule and a span of the supernodes,
// so all three must outlive it.
class NodeModel {
 public:
  NodeModel(const LdltSettings& s, const LeftLookingSchedule& sched, std::span<const Supernode> sn, u64 scalar,
            bool complex, u64 threads)
      : t_(s.numeric_tuning), sched_(sched), sn_(sn), s_(scalar), complex_(complex), tp_(std::max<u64>(threads, 1)) {
    prod_ = {t_.product_block_cols, t_.split_product_intensity, t_.split_product_block};
  }

  NodeWork operator()(const NodeInput& in) const {
    const u64 c = in.c, r = in.r, f = in.f;
    // Column block width: the setting, raised to at least 8 (128 from 512 columns on), but no
    // wider than the front. A front of 5 columns gets one block of 5.
    const u64 nb = std::min(std::max<u64>(c, 1), std::max<u64>(t_.pivot_block_cols, c < 512 ? 8 : 128));
    u64 ai = 0, aj = 0, a8 = 0, g = 0;
    const Threshold tau{u128(c) * c * r <= 99999999, t_.dense_parallel_work};
    for (u64 k = 0; k < c; k += nb) {
      const u64 e = std::min(k + nb, c);
      // The last block has no columns to its right and so needs no trailing buffers.
      if (e == c || e == r) continue;
      grow(ai, (r - e) * (e - k));
      bool split = false;
      u64 w2 = 0;
      if (t_.trailing_product) {
        w2 = std::min(e + nb, c) - e;
        // With enough work beyond the next block, that block and the remainder get separate
        // buffers. For c = 300, nb = 100, r = 1000 and k = 0, aj and a8 each need 100 * 900
        // entries; without the split, aj alone needs 200 * 900.
        split = c > e + nb && u128(c - e - w2) * (r - e) * (e - k) >= t_.dense_parallel_work;
        if (split) {
          grow(aj, w2 * (r - e));
          grow(a8, (c - e - w2) * (r - e));
        } else {
          grow(aj, (r - e) * (c - e));
        }
        if (complex_) {
          g = std::max(g, split_temporary(r - e, c - e, e - k, tau, prod_));
          if (split) g = std::max(g, split_temporary(r - e, w2, e - k, tau, prod_));
        }
      } else {
        grow(aj, (r - e) * (c - e));
      }
    }
    const u64 p = std::max<u64>(t_.rows_below_block_cols, 1);
    // The bracket counts scalars and is scaled by their size; 16 * nb is already in bytes.
    const u64 base = sat(u128(s_) * (a8 + aj + 2 * (ai + nb * nb) + (p + 5) * r) + 16 * nb);

    // The descendant updates: for each source d, kappa rows inside the columns, lambda
    // rows at or below the first column.
    struct Src {
      u64 cd;
      std::span<const std::uint32_t> rows;  // off-diagonal rows of d, ascending
      u64 work;
    };
    std::vector<Src> srcs;
    srcs.reserve(in.sources.size());
    u64 total = 0;
    for (const std::uint32_t d : in.sources) {
      const u64 cd = sn_[d].ncols;
      const u64 b = sched_.row_ptr[d], e = sched_.row_ptr[d + 1];
      QUELLON_ASSERT(b + cd <= e, "storage plan: source with fewer rows than columns");
      const std::span<const std::uint32_t> rows(sched_.rows.data() + b + cd, e - b - cd);
      // For rows {3, 5, 8, 9} and columns [5, 9), kappa is 2 (5 and 8) and lambda is 3 (5, 8 and
      // 9). A source of 2 columns then costs 2 * 2 * 3 = 12; one with no row in the range costs 0
      // and is dropped.
      const auto [kappa, lambda] = counts(rows, f, f + c);
      const u64 work = sat(u128(cd) * kappa * lambda);
      if (work == 0) continue;
      srcs.push_back({cd, rows, work});
      total = sat(u128(total) + work);
    }
    const u64 big = std::max(t_.product_parallel_work, t_.update_parallel_work);
    // A sixteenth of the columns, held within 32 to 256: c = 1000 gives chunks of 62 columns, 17
    // in all.
    const u64 chunk = std::min<u64>(std::max<u64>(c / 16, 32), 256);
    NodeWork out;
    if (total >= big && c >= 2 * chunk) {
      u64 need = 0, gc = 0;
      const u64 chunks = (c + chunk - 1) / chunk;
      for (u64 q = 0; q < chunks; ++q) {
        const u64 lo = f + q * chunk, hi = f + std::min((q + 1) * chunk, c);
        // Buffers start empty for each chunk and grow over the sources in order; the neediest
        // chunk then stands for all of them.
        u64 w = 0, cc = 0, gq = 0;
        for (const Src& sd : srcs) {
          const auto [kappa, lambda] = counts(sd.rows, lo, hi);
          grow(w, sd.cd * kappa);
          grow(cc, kappa * lambda);
          if (complex_) gq = std::max(gq, split_temporary(lambda, kappa, sd.cd, kUnbounded, prod_));
        }
        need = std::max(need, w + cc);
        gc = std::max(gc, gq);
      }
      const u64 qn = std::min(tp_, chunks);
      // At most qn chunks run at once, each with its own buffers. The maximum treats these and the
      // front's buffers as not held together, whereas the unchunked path below adds them.
      out.ws = std::max(base, sat(u128(s_) * need * qn));
      if (complex_) {
        out.g = std::max(g, gc);
        // Several tasks hold a temporary at once only if the chunks set the maximum; the front's
        // own products count as one.
        out.mult = gc > g ? qn : 1;
      }
    } else {
      u64 at = 0, au = 0, av = 0;
      // The limit applies only when the total work is large but the front is too narrow for two
      // chunks.
      const Threshold thr{total >= big, t_.product_parallel_work};
      for (const Src& sd : srcs) {
        // Small updates need just one scalar per source column; larger ones need a result buffer
        // (av) and a scaled-down one of kappa * cd entries (au).
        if (sd.work < t_.small_update_work) {
          grow(at, sd.cd);
          continue;
        }
        const auto [kappa, lambda] = counts(sd.rows, f, f + c);
        grow(av, kappa * lambda);
        grow(au, kappa * sd.cd);
        if (complex_) g = std::max(g, split_temporary(lambda, kappa, sd.cd, thr, prod_));
      }
      out.ws = sat(u128(s_) * (at + au + av) + base);
      if (complex_) out.g = g;
    }
    return out;
  }

 private:
  // (rows in [lo, hi), rows >= lo) of an ascending list.
  static std::pair<u64, u64> counts(std::span<const std::uint32_t> rows, u64 lo, u64 hi) {
    const auto a = std::lower_bound(rows.begin(), rows.end(), lo);
    const auto b = std::lower_bound(a, rows.end(), hi);
    return {static_cast<u64>(b - a), static_cast<u64>(rows.end() - a)};
  }

  const NumericTuning& t_;
  const LeftLookingSchedule& sched_;
  std::span<const Supernode> sn_;
  u64 s_;
  bool complex_;
  u64 tp_;
  ProductModel prod_{};
};

bool has_supernodes(const SymbolicAnalysis& a) { return !a.empty() && !a.supernodes.empty(); }

}  // namespace

namespace {

// Max-plus convolution of two profiles, capped at `cap` entries.
std::vector<u64> merge_profiles(const std::vector<u64>& q, const std::vector<u64>& p, std::size_t cap) {
  std::vector<u64> r(std::min(cap, q.size() + p.size() - 1), 0);
  for (std::size_t a = 0; a < q.size(); ++a)
    for (std::size_t b = 0; b < p.size() && a + b < r.size(); ++b) r[a + b] = std::max(r[a + b], q[a] + p[b]);
  return r;
}

}  // namespace

namespace memory::detail {

// One pass in index order works because every child's profile is complete before its parent reads
// it. Children with 5 and 3 bytes under a parent with 6 give {0, 5, 8}, which the parent turns
// into {0, 6, 8}, so the answer is 8. No supernodes gives 0.
u64 concurrent_workspace(std::span<const Supernode> sn, const std::vector<u64>& ws, u64 threads) {
  const std::size_t cap = 2 * std::max<u64>(threads, 1) + 1;
  std::vector<std::vector<u64>> profile(sn.size());
  std::vector<char> is_child(sn.size(), 0);
  for (std::size_t j = 0; j < sn.size(); ++j) {
    std::vector<u64> q{0};
    for (const u64 ch : sn[j].children) {
      QUELLON_ASSERT(ch < j, "storage plan: a child after its parent");
      is_child[ch] = 1;
      q = merge_profiles(q, profile[ch], cap);
      // Frees the child's profile, which is not read again, so that only profiles still waiting
      // for a parent take memory.
      std::vector<u64>().swap(profile[ch]);
    }
    // Only a supernode without children still has the single entry 0 here, as every finished
    // profile has at least two.
    if (q.size() == 1) {
      q = {0, ws[j]};
    } else {
      // A parent never overlaps its own descendants, so its workspace competes with theirs instead
      // of adding to it.
      for (std::size_t k = 1; k < q.size(); ++k) q[k] = std::max(q[k], ws[j]);
    }
    profile[j] = std::move(q);
  }
  std::vector<u64> all{0};
  // Separate trees can run at the same time, so the roots' profiles are merged like those of
  // siblings.
  for (std::size_t j = 0; j < sn.size(); ++j)
    if (!is_child[j]) all = merge_profiles(all, profile[j], cap);
  return *std::max_element(all.begin(), all.end());
}

// Adds each supernode's work to the heaviest path among its children. Leaves of work 10 and 4
// under a parent of 5 give a total of 19 and a critical path of 15. A child numbered after its
// parent would still read as 0.
TreeWork tree_work(SymbolicAnalysis& a) {
  TreeWork out;
  const std::span<const Supernode> sn(a.supernodes);
  const LeftLookingSchedule& sched = a.schedule();
  std::vector<u64> cp(sn.size(), 0);
  for (u64 j = 0; j < sn.size(); ++j) {
    const u64 c = sn[j].ncols, r = sched.row_ptr[j + 1] - sched.row_ptr[j];
    out.factor_entries += c * r;
    const u64 w = sat(u128(c) * r * r);
    u64 child = 0;
    for (const u64 ch : sn[j].children) child = std::max(child, cp[ch]);
    cp[j] = w + child;
    out.total += w;
    out.critical_path = std::max(out.critical_path, cp[j]);
  }
  return out;
}

}  // namespace memory::detail

namespace memory {

// An analysis without supernodes returns zeros apart from the element size, and its schedule is
// not built.
FactorStatistics factor_statistics(SymbolicAnalysis& a, std::uint64_t scalar_bytes) {
  FactorStatistics fs;
  fs.element_bytes = scalar_bytes;
  if (!has_supernodes(a)) return fs;
  const TreeWork work = detail::tree_work(a);
  fs.total_ops = static_cast<double>(work.total);
  fs.critical_path_ops = static_cast<double>(work.critical_path);
  for (const Supernode& s : a.supernodes) fs.max_front = std::max<std::uint64_t>(fs.max_front, s.nrows);
  return fs;
}

std::size_t factor_threads(const SymbolicAnalysis& analysis, const LdltSettings& settings,
                           const FactorStatistics& stats) {
  const ThreadCount& t = settings.threads;
  switch (t.mode) {
    case ThreadCount::Mode::Fixed:
      // A fixed count is taken as given, even above the shared pool's limit; only Auto is capped
      // by it.
      return t.count != 0 ? t.count : quellon::host::cpu_count();
    case ThreadCount::Mode::Auto: {
      // No arena runs more threads than the shared pool's limit.
      const std::size_t pool = quellon::pool::num_threads();
      // Asking for 16 with a pool of 8 gives 8; asking for 0 leaves the pool's limit as the only
      // cap.
      const std::size_t cap = t.count != 0 ? std::min(t.count, pool) : pool;
      return std::max<std::size_t>(1, cost_model::factor_threads(analysis, stats, cap));
    }
    case ThreadCount::Mode::Current:
      break;
  }
  return settings::hardware_threads(t);
}

// Collects the lasting storage first, then the workspace of each supernode, and finally takes the
// larger of the competing moments. The byte coefficients stand for storage allocated by other
// phases, so a change to that storage needs a matching change here. Without supernodes only the
// thread and right-hand-side counts are filled in.
template <class Scalar>
MemoryEstimate estimate_peak(SymbolicAnalysis& a, const LdltSettings& settings, std::uint64_t nrhs) {
  MemoryEstimate est;
  est.threads = factor_threads(a, settings, factor_statistics(a, sizeof(Scalar)));
  est.nrhs = nrhs;
  if (!has_supernodes(a)) return est;
  const u64 T = est.threads, Tp = std::max<u64>(T, 1);
  const u64 s = sizeof(Scalar);
  const bool complex = is_complex_v<Scalar>;
  const u64 n = a.n, nnz_a = a.matrix_nnz;
  const std::span<const Supernode> sn(a.supernodes);
  const LeftLookingSchedule& sched = a.schedule();
  const u64 S = sn.size();

  est.analysis_bytes = storage_bytes(a);
  u64 build_peak = 0;
  // Charged only while the analysis holds no input program. Building one needs more than keeping
  // it: for 1000 entries and n = 100, 31200 bytes against 13616.
  if (a.input_program.get() == nullptr) {
    est.input_program_bytes = 12 * nnz_a + 16 * n + 16;
    build_peak = 28 * nnz_a + 32 * n;
  }

  std::vector<std::uint8_t> mask(S);
  std::vector<u64> col(S), off(S);
  u64 E = 0, H = 0;
  for (u64 j = 0; j < S; ++j) {
    const u64 c = sn[j].ncols, r = sched.row_ptr[j + 1] - sched.row_ptr[j];
    QUELLON_ASSERT(r >= c, "storage plan: a supernode with fewer rows than columns");
    // Supernodes without columns are left out of the solve tree; the parents, columns and
    // off-diagonal counts passed to the layout estimate cover just the selected ones.
    mask[j] = c > 0;
    E += c * r;
    H += r - c;
  }
  const supernode::SelectedParents sel = supernode::parents_from_children(sn, mask);
  std::vector<u64> sel_cols, sel_off;
  for (const Index j : sel.supernode) {
    sel_cols.push_back(sn[j].ncols);
    sel_off.push_back(sched.row_ptr[j + 1] - sched.row_ptr[j] - sn[j].ncols);
  }
  const NumericTuning& tu = settings.numeric_tuning;
  const supernodal::SolveSettings ss{tu.solve_subtree_divisor, tu.solve_block_cols, tu.solve_sub_block_cols,
                                     tu.solve_big_node_entries, tu.solve_parallel_min_entries};
  // Sized by the host's CPU count, not by est.threads.
  const supernodal::SolveLayoutEstimate lay =
      supernodal::solve_layout_estimate(sel.parent, sel_cols, sel_off, ss, quellon::host::cpu_count());

  const u64 Fn = complex ? 49 : 33;
  est.factor_bytes = Fn * n + s * E + 8 * S + lay.index_bytes;

  const NodeModel model(settings, sched, sn, s, complex, T);
  std::vector<u64> ws(S);
  std::vector<std::pair<u64, u64>> temps(S);
  u64 ws_max = 0, col_terms = 0;
  for (u64 j = 0; j < S; ++j) {
    const u64 c = sn[j].ncols, r = sched.row_ptr[j + 1] - sched.row_ptr[j];
    const std::span<const std::uint32_t> sources(sched.updates.data() + sched.update_ptr[j],
                                                 sched.update_ptr[j + 1] - sched.update_ptr[j]);
    const NodeWork w = model({c, r, sn[j].first_col, sources});
    ws[j] = w.ws;
    temps[j] = {w.g, w.mult};
    ws_max = std::max(ws_max, w.ws);
    col_terms += (complex ? 33 : 17) * c + 8 * r;
  }
  // Bounds what a worker's pooled record retains, since larger ones are released.
  const u64 bj = std::min(ws_max, kKeepLimit);
  // Worst case for the split temporaries: at most 2T are alive at once, and the largest are
  // assumed to be the ones. For T = 2 and (size, count) pairs (100, 3) and (50, 2), the sum is 3 *
  // 100 + 1 * 50 = 350 scalars.
  std::stable_sort(temps.begin(), temps.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  u64 budget = 2 * T, gsum = 0;
  for (const auto& [g, m] : temps) {
    if (g == 0 || budget == 0) break;
    const u64 q = std::min(budget, m);
    gsum += q * g;
    budget -= q;
  }
  // 16 bytes per complex scalar; for real scalars every temporary is 0, so this term vanishes.
  const u64 GS = 16 * gsum;
  const u64 Gmax = std::min<u64>(16 * (temps.empty() ? 0 : temps.front().first), kKeepLimit);
  const u64 a2 = detail::concurrent_workspace(sn, ws, T);

  const u64 Kn = complex ? 57 : 41;
  const u64 D = (Kn + 8) * n + s * E + 176 * S + 4 * H + col_terms + (8 * n + 1048576) * T + GS + 8 * Tp * bj + a2;
  const u64 Fp = 4 * H + 24 * S + est.factor_bytes + lay.fixed_bytes;
  // D covers the numeric run and Fp the factor together with the solve layout; they are
  // alternatives, so the larger counts. The input program is complete before either starts, which
  // is why its build peak competes with the sum instead of joining it.
  est.factor_peak_bytes = std::max(est.input_program_bytes + std::max(D, Fp), build_peak) + 524288;
  est.rhs_bytes = s * nrhs * (lay.workspace_scalars + 2 * n);
  est.workspace_bytes = 8 * Tp * bj + (Gmax + 4 * n) * T;
  return est;
}

// With own columns of weight 2 and 3 and one row below of weight 4, a supernode adds 5 * 9 = 45,
// where the unweighted count is 2 * 3 = 6.
double weighted_panel_entries(SymbolicAnalysis& a, std::span<const double> weights) {
  QUELLON_ASSERT(weights.size() == a.n, "weighted panel entries: one weight per column");
  if (!has_supernodes(a)) return 0.0;
  const LeftLookingSchedule& sched = a.schedule();
  double total = 0.0;
  for (std::size_t s = 0; s < a.supernodes.size(); ++s) {
    const Supernode& sn = a.supernodes[s];
    double cols = 0.0, rows = 0.0;
    for (u64 k = sched.row_ptr[s]; k < sched.row_ptr[s + 1]; ++k) {
      // The schedule's rows are in elimination order, while the weights go by input index; perm
      // translates between them.
      const double w = weights[a.perm[sched.rows[k]]];
      rows += w;
      // A supernode's first ncols rows are its own columns, so they count on both sides of the
      // product.
      if (k < sched.row_ptr[s] + sn.ncols) cols += w;
    }
    total += cols * rows;
  }
  return total;
}

}  // namespace memory

namespace schedule {

// Looks in the cache, computes without holding the lock, then locks again to store. The estimate
// uses default settings and one right-hand side, so the cached plan does not depend on the
// caller's settings.
template <class T>
StoragePlan storage_plan(SymbolicAnalysis& a) {
  const u64 s = sizeof(T);
  const bool complex = is_complex_v<T>;
  StoragePlanCache& cache = a.storage_plans;
  {
    std::lock_guard lock(*cache.mutex);
    for (const auto& e : cache.entries)
      if (e.scalar_bytes == s && e.complex == complex) return *e.plan;
  }
  StoragePlan plan;
  plan.scalar_bytes = s;
  if (has_supernodes(a)) {
    const memory::TreeWork work = memory::detail::tree_work(a);
    plan.factor_entries = work.factor_entries;
    plan.total_work = work.total;
    plan.critical_path = work.critical_path;
    const MemoryEstimate est = memory::estimate_peak<T>(a, LdltSettings{}, 1);
    plan.peak_bytes = est.predicted_peak();
    plan.factor_bytes = est.factor_bytes;
    plan.value_bytes = plan.panel_bytes = plan.factor_entries * s;
    plan.max_level_width = 1;
    for (const auto& level : a.levels) plan.max_level_width = std::max<u64>(plan.max_level_width, level.size());
  }
  std::lock_guard lock(*cache.mutex);
  // Searches again because another thread may have stored a plan in the meantime; returning that
  // one keeps a single entry per scalar type.
  for (const auto& e : cache.entries)
    if (e.scalar_bytes == s && e.complex == complex) return *e.plan;
  cache.entries.push_back({s, complex, std::make_shared<const StoragePlan>(plan)});
  return plan;
}

}  // namespace schedule

// The header declares these four instantiations extern, so they must be defined here; another
// scalar type would need its own line in both places.
template MemoryEstimate memory::estimate_peak<double>(SymbolicAnalysis&, const LdltSettings&, std::uint64_t);
template MemoryEstimate memory::estimate_peak<cplx>(SymbolicAnalysis&, const LdltSettings&, std::uint64_t);
template StoragePlan schedule::storage_plan<double>(SymbolicAnalysis&);
template StoragePlan schedule::storage_plan<cplx>(SymbolicAnalysis&);

}  // namespace kestrix
