/*
 * Runs the vector updates, projections and Gram-Schmidt passes of the time integrators as parallel
 * loops over raw double arrays. Elementwise kernels hand a range body to for_indices, which may
 * split it anywhere because entry i is computed from entry i of the operands alone. orthogonalise
 * and combine_rows go through for_blocks instead, with block borders fixed by ORTHO_BLOCK, and
 * orthogonalise adds its per-block sums serially in block order. Each parallel loop finishes
 * before the next step reads its results. The state carried from call to call lives in the
 * caller's spans and OrthoScratch.
 */
#include "td/vector_kernels.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "td/operator.hpp"

namespace quellon::td {
namespace {

using Range = tbb::blocked_range<std::size_t>;

// Calls body(lo, hi) on half-open ranges that together cover 0..n once, possibly at the same time
// on several threads, so a body may write only entries inside its own range. With n = 0 the pool
// is not touched.
template <class Body>
void for_indices(std::size_t n, Body body) {
  if (n == 0) return;
  pool::ensure_started();
  tbb::parallel_for(Range(0, n), [&](const Range& r) { body(r.begin(), r.end()); });
}

// The kernels work on raw pointers, so this length is their only bound: a longer operand keeps its
// tail unread and unwritten.
template <class... S>
std::size_t shortest(const S&... s) {
  return std::min({s.size()...});
}

}  // namespace

// The smaller of the pool size and the current arena's limit: a pool of 16 called from an arena of
// 4 gives 4. The floor of 1 keeps a non-positive limit from becoming a huge unsigned number.
std::size_t pool_threads() {
  const std::size_t pool_size = pool::num_threads();
  const auto arena = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return std::min(pool_size, arena);
}

void lserk_update(std::span<double> p, std::span<double> y, std::span<const double> k, double a, double dt,
                  double b) {
  double* pp = p.data();
  double* yp = y.data();
  const double* kp = k.data();
  for_indices(shortest(p, y, k), [=](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // The new p is held in a local and used for y as well, so y moves by the updated p, not the
      // old one. With p = 2, k = 3, a = -0.5, dt = 0.1, b = 0.5 and y = 1, p becomes -0.7 and y
      // 0.65. A zero a drops the old p only if it is finite, as 0 * NaN is still NaN.
      const double pi = a * pp[i] + dt * kp[i];
      pp[i] = pi;
      yp[i] = yp[i] + b * pi;
    }
  });
}

void lserk_update_driven(std::span<double> p, std::span<double> y, std::span<const double> k,
                         std::span<const double> s, double g, double a, double dt, double b) {
  double* pp = p.data();
  double* yp = y.data();
  const double* kp = k.data();
  const double* sp = s.data();
  for_indices(shortest(p, y, k, s), [=](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // The source joins k inside the bracket, so it is scaled by dt too, and k itself stays
      // unchanged. The result is that of add_scaled_in_place followed by lserk_update, in one
      // pass.
      const double pi = a * pp[i] + dt * (kp[i] + g * sp[i]);
      pp[i] = pi;
      yp[i] = yp[i] + b * pi;
    }
  });
}

namespace {
// One KCL stage update; the first stage overwrites the error vector, later ones add to it.
template <bool First>
void kcl_stage(std::span<double> k, std::span<double> y, std::span<double> e, double dt, double b, double eb) {
  double* kp = k.data();
  double* yp = y.data();
  double* ep = e.data();
  for_indices(shortest(k, y, e), [=](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const double f = dt * kp[i];
      // k now holds dt k, so whoever reads it after this stage must not multiply by dt again.
      kp[i] = f;
      yp[i] = yp[i] + b * f;
      // First is known at compile time, so the first stage does not read e: whatever an earlier
      // step left there, even NaN, has no effect.
      ep[i] = First ? eb * f : ep[i] + eb * f;
    }
  });
}
}  // namespace

// Has to be the first stage update of a step: it starts the error sum that kcl_update extends, and
// without it the error of the step before would be carried on.
void kcl_update_first(std::span<double> k, std::span<double> y, std::span<double> e, double dt, double b0,
                      double e0) {
  kcl_stage<true>(k, y, e, dt, b0, e0);
}

void kcl_update(std::span<double> k, std::span<double> y, std::span<double> e, double dt, double b, double ehat) {
  kcl_stage<false>(k, y, e, dt, b, ehat);
}

void kcl_stage_point(std::span<double> out, std::span<const double> y, std::span<const double> k, double s) {
  double* op = out.data();
  const double* yp = y.data();
  const double* kp = k.data();
  for_indices(shortest(out, y, k), [=](std::size_t lo, std::size_t hi) {
    // Entry i is read before it is written and no other entry is used, so out may be the same
    // array as y or k.
    for (std::size_t i = lo; i < hi; ++i) op[i] = yp[i] + s * kp[i];
  });
}

void add_scaled_in_place(std::span<double> k, std::span<const double> v, double g) {
  double* kp = k.data();
  const double* vp = v.data();
  for_indices(shortest(k, v), [=](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) kp[i] = g * vp[i] + kp[i];
  });
}

void project_on_basis(std::span<double> proj, std::span<const double> basis, std::span<const double> w) {
  const std::size_t n = w.size();
  QUELLON_ASSERT(basis.size() >= proj.size() * n, "project_on_basis: basis shorter than its rows");
  // Rows are shared among the tasks but a single row is not split, so each projection is one
  // serial dot. Row r starts at r * n: with n = 3, row 2 covers basis[6..8].
  for_indices(proj.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) proj[r] = dot(basis.subspan(r * n, n), w);
  });
}

// The work is split along w, not along the rows, because two rows handled at once would write the
// same entries of w. Within a chunk the rows go in order, so each entry sees the same sequence of
// roundings for any chunk length.
void subtract_projections(std::span<double> w, std::span<const double> basis, std::span<const double> proj,
                          std::size_t chunk) {
  const std::size_t n = w.size();
  if (n == 0 || proj.empty()) return;
  QUELLON_ASSERT(chunk > 0, "chunk_size must not be zero");
  QUELLON_ASSERT(basis.size() >= proj.size() * n, "subtract_projections: basis shorter than its rows");
  pool::ensure_started();
  // Rounded up, so that a short last chunk is included: n = 1000 with chunk = 256 gives 4 chunks,
  // the last covering 768..999.
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  tbb::parallel_for(Range(0, n_chunks), [&](const Range& r) {
    for (std::size_t c = r.begin(); c < r.end(); ++c) {
      const std::size_t lo = c * chunk, hi = std::min(n, lo + chunk);
      double* wp = w.data();
      for (std::size_t row = 0; row < proj.size(); ++row) {
        const double pr = proj[row];
        const double* b = basis.data() + row * n;
        for (std::size_t i = lo; i < hi; ++i) wp[i] = wp[i] - pr * b[i];
      }
    }
  });
}

// About four chunks per thread leave the scheduler room to balance, and the floor keeps tasks from
// becoming too small: with 8 threads, n = 100000 gives 3125, while n = 4000 would give 125 and is
// raised to 256.
std::size_t projection_chunk(std::size_t n) { return std::max<std::size_t>(n / (4 * pool_threads()), 256); }

namespace {

// Two doubles as one value (GCC's vector extension, an SSE2 register): each lane is
// rounded on its own as the scalar loop would round it.
using Pair = double __attribute__((vector_size(16)));

// Copying through memcpy puts no alignment demand on p, which may point at any double of a row.
Pair load(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// <a, b> over len entries in eight interleaved partial sums (independent lanes, no sum
// reordered), then a fixed tree: the same bits on any CPU.
double block_dot(const double* a, const double* b, std::size_t len) {
  // Negative zero is the neutral start of a sum: -0.0 + x is x for every x, whereas 0.0 + -0.0
  // would lose the sign.
  Pair s0 = {-0.0, -0.0}, s1 = s0, s2 = s0, s3 = s0;
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    s0 = s0 + load(a + i) * load(b + i);
    s1 = s1 + load(a + i + 2) * load(b + i + 2);
    s2 = s2 + load(a + i + 4) * load(b + i + 4);
    s3 = s3 + load(a + i + 6) * load(b + i + 6);
  }
  // The entries left after the last full group of eight: for len = 19 the loop above takes 0..15
  // and this one 16..18.
  double tail = -0.0;
  for (; i < len; ++i) tail = tail + a[i] * b[i];
  // s0 holds lanes 0 and 1, s1 lanes 2 and 3, s2 lanes 4 and 5, s3 lanes 6 and 7, so the tree is
  // ((0+4)+(1+5)) + ((2+6)+(3+7)), then the tail. The brackets fix the rounding; regrouping them
  // changes the last bits.
  return (((s0[0] + s2[0]) + (s0[1] + s2[1])) + ((s1[0] + s3[0]) + (s1[1] + s3[1]))) + tail;
}

// w[lo, hi) -= sum_r c[r] row_r[lo, hi), rows in order.
void subtract_block(double* w, const double* basis, std::size_t n, std::span<const double> c, std::size_t lo,
                    std::size_t hi) {
  for (std::size_t r = 0; r < c.size(); ++r) {
    const double cr = c[r];
    const Pair cv = {cr, cr};
    const double* b = basis + r * n;
    std::size_t i = lo;
    // Four entries per turn as two pairs. Each entry still gets one product and one difference per
    // row, so the scalar loop below gives the same rounding for the remainder.
    for (; i + 4 <= hi; i += 4) {
      store(w + i, load(w + i) - cv * load(b + i));
      store(w + i + 2, load(w + i + 2) - cv * load(b + i + 2));
    }
    for (; i < hi; ++i) w[i] = w[i] - cr * b[i];
  }
}

// out[lo, hi) += c row[lo, hi).
void add_block(double* out, const double* row, double c, std::size_t lo, std::size_t hi) {
  const Pair cv = {c, c};
  std::size_t i = lo;
  for (; i + 2 <= hi; i += 2) store(out + i, load(out + i) + cv * load(row + i));
  for (; i < hi; ++i) out[i] = out[i] + c * row[i];
}

// Calls body once per block index. Which thread takes a block varies, but the block's borders do
// not, unlike the ranges for_indices hands out.
template <class Body>
void for_blocks(std::size_t n_blocks, Body body) {
  pool::ensure_started();
  tbb::parallel_for(Range(0, n_blocks), [&](const Range& r) {
    for (std::size_t b = r.begin(); b < r.end(); ++b) body(b);
  });
}

// The sums over blocks of the per-block values at stride `stride`, in block order.
void sum_blocks(const double* partial, std::size_t n_blocks, std::size_t stride, std::size_t count, double* out) {
  // Value r of block b sits at b * stride + r: with stride 3, value 1 adds partial[1], partial[4],
  // partial[7] and so on. The loop is serial to keep that order.
  for (std::size_t r = 0; r < count; ++r) {
    double s = -0.0;
    for (std::size_t b = 0; b < n_blocks; ++b) s = s + partial[b * stride + r];
    out[r] = s;
  }
}

}  // namespace

Orthogonalised orthogonalise(std::span<double> w, std::span<const double> basis, std::span<double> coef,
                             OrthoScratch& scratch) {
  const std::size_t n = w.size(), rows = coef.size();
  QUELLON_ASSERT(basis.size() >= rows * n, "orthogonalise: basis shorter than its rows");
  Orthogonalised out;
  if (n == 0) return out;
  const std::size_t n_blocks = (n + ORTHO_BLOCK - 1) / ORTHO_BLOCK;
  // Per block: the rows' projections, then |w|^2 (stride rows + 1).
  const std::size_t stride = rows + 1;
  // The buffer only grows, and old contents do no harm: every slot that sum_blocks reads was
  // written by a block pass of this call.
  if (scratch.partial.size() < n_blocks * stride) scratch.partial.resize(n_blocks * stride);
  double* partial = scratch.partial.data();
  double* wp = w.data();
  const double* bp = basis.data();
  auto bounds = [&](std::size_t b) { return std::pair{b * ORTHO_BLOCK, std::min(n, (b + 1) * ORTHO_BLOCK)}; };
  auto project_block = [&](std::size_t b) {
    const auto [lo, hi] = bounds(b);
    for (std::size_t r = 0; r < rows; ++r) partial[b * stride + r] = block_dot(bp + r * n + lo, wp + lo, hi - lo);
    partial[b * stride + rows] = block_dot(wp + lo, wp + lo, hi - lo);
  };
  // With no rows there is nothing to subtract and stride is 1, so slot 0 of each block is its
  // share of |w|^2.
  if (rows == 0) {
    for_blocks(n_blocks, project_block);
    double sq = 0.0;
    sum_blocks(partial, n_blocks, stride, 1, &sq);
    out.norm = std::sqrt(sq);
    return out;
  }
  // This pass must be complete before any subtraction starts, since each coefficient is a sum over
  // all blocks of the unchanged w.
  for_blocks(n_blocks, project_block);
  sum_blocks(partial, n_blocks, stride, rows, coef.data());
  // The first pass's subtraction, and the second pass's projections while the block's
  // rows are still in cache.
  const std::span<const double> first(coef.data(), rows);
  for_blocks(n_blocks, [&](std::size_t b) {
    const auto [lo, hi] = bounds(b);
    subtract_block(wp, bp, n, first, lo, hi);
    project_block(b);
  });
  std::vector<double>& second = scratch.second;
  if (second.size() < stride) second.resize(stride);
  // Takes rows + 1 values: the leftover projections, then at index rows the squared norm of w
  // after the first subtraction.
  sum_blocks(partial, n_blocks, stride, stride, second.data());
  double off = -0.0;
  for (std::size_t r = 0; r < rows; ++r) off = off + second[r] * second[r];
  const double norm_after = std::sqrt(second[rows]);
  // Written as a negated comparison so that NaN also leaves here, with a NaN norm, instead of
  // starting another pass. For |w| = 2 the leftover must exceed 2e-14; a w reduced to exactly zero
  // gives 0 > 0 and stops too.
  if (!(std::sqrt(off) > ORTHO_RESIDUAL * norm_after)) {
    out.norm = norm_after;
    return out;
  }
  out.second_pass = true;
  // Two subtractions have taken (c + d) row_r out of the original w, so the sum is the coefficient
  // that rebuilds it.
  for (std::size_t r = 0; r < rows; ++r) coef[r] = coef[r] + second[r];
  const std::span<const double> again(second.data(), rows);
  for_blocks(n_blocks, [&](std::size_t b) {
    const auto [lo, hi] = bounds(b);
    subtract_block(wp, bp, n, again, lo, hi);
    // Only the norm is still needed, so it goes in slot 0 of each block, over the old projection,
    // where sum_blocks with count 1 finds it.
    partial[b * stride] = block_dot(wp + lo, wp + lo, hi - lo);
  });
  double sq = 0.0;
  sum_blocks(partial, n_blocks, stride, 1, &sq);
  out.norm = std::sqrt(sq);
  return out;
}

void combine_rows(std::span<double> out, std::span<const double> basis, std::span<const double> c) {
  const std::size_t n = out.size();
  QUELLON_ASSERT(basis.size() >= c.size() * n, "combine_rows: basis shorter than its rows");
  double* op = out.data();
  const double* bp = basis.data();
  const std::size_t n_blocks = (n + ORTHO_BLOCK - 1) / ORTHO_BLOCK;
  if (n == 0) return;
  for_blocks(n_blocks, [&](std::size_t b) {
    const std::size_t lo = b * ORTHO_BLOCK, hi = std::min(n, lo + ORTHO_BLOCK);
    // Each block clears its own part first, so the old contents of out do not matter and an empty
    // c gives zeros. For the same reason out must not overlap basis.
    std::fill(op + lo, op + hi, 0.0);
    for (std::size_t r = 0; r < c.size(); ++r) add_block(op, bp + r * n, c[r], lo, hi);
  });
}

void scale_into(std::span<double> out, std::span<const double> v, double s) {
  double* op = out.data();
  const double* vp = v.data();
  for_indices(shortest(out, v), [=](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) op[i] = vp[i] * s;
  });
}

void polarisation_rows(const DgOperator& op, std::span<const double> y, std::span<double> out) {
  const std::size_t n_disp = op.n_disp();
  if (n_disp == 0) return;
  const std::size_t np = op.reference.np;
  // The state starts with 6 np field values per element, followed by 3 np polarisation values per
  // Debye record. With np = 4 and 10 elements, base is 240, per is 12 and record 2 starts at 264.
  const std::size_t base = 6 * np * op.n_elem;
  const std::size_t per = 3 * np;
  // Only rows that fit in out are written; y must hold every value read.
  const std::size_t rows_fit = out.size() > base ? out.size() - base : 0;
  auto one_record = [&](std::size_t d) {
    const DebyeElement& rec = op.debye[d];
    const std::size_t fields = 6 * np * rec.element;
    const std::size_t pol = base + per * d;
    QUELLON_ASSERT(pol + per <= y.size() && fields + 6 * np <= y.size(), "index out of range: state too short");
    for (std::size_t j = 0; j < np; ++j)
      for (std::size_t c = 0; c < 3; ++c) {
        const std::size_t row = per * d + 3 * j + c;
        // row only rises within a record, so once one row falls outside out the rest of the record
        // does as well.
        if (row >= rows_fit) return;
        out[base + row] = rec.drive * y[fields + 6 * j + c] + rec.decay * y[pol + 3 * j + c];
      }
  };
  const std::size_t threads = pool_threads();
  const std::size_t per_chunk = std::max<std::size_t>(n_disp / (4 * threads), 1);
  const std::size_t n_chunks = (n_disp + per_chunk - 1) / per_chunk;
  auto run_chunks = [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c)
      for (std::size_t d = c * per_chunk; d < std::min(n_disp, (c + 1) * per_chunk); ++d) one_record(d);
  };
  // A single chunk runs on the calling thread, without the cost of a parallel loop.
  if (n_chunks < 2 || threads == 0) {
    run_chunks(0, n_chunks);
    return;
  }
  tbb::parallel_for(Range(0, n_chunks), [&](const Range& r) { run_chunks(r.begin(), r.end()); });
}

double squared_norm(std::span<const double> v) {
  double s = -0.0;
  for (double x : v) s += x * x;
  return s;
}

// Serial on purpose: project_on_basis calls it inside its tasks, and one fixed order gives one
// fixed rounding.
double dot(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double s = -0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace quellon::td
