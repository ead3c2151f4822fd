/*
 * Turns each tetrahedron into a dense curl-curl block and a dense mass block, using exact
 * integrals of barycentric monomials in place of quadrature. assemble_all sizes the four triplet
 * arrays, cuts them into disjoint chunks by the basis offsets and hands runs of tetrahedra to
 * element_matrices on the pool. For each one, the geometry gives gradients and |J|, the layout
 * selects the basis functions, and these are packed into short term lists whose pairwise products
 * are looked up in a shared table. Threads share only read-only inputs, that table and a progress
 * counter, so the writes need no lock.
 */
#include "fd/tet_assembly.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/topo/large_arrays.hpp"

namespace quellon::fd {

namespace {

using C = std::complex<double>;
using CVec3 = std::array<C, 3>;

double dist(const std::array<double, 4>& x, const std::array<double, 4>& y,
            const std::array<double, 4>& z, std::size_t i, std::size_t j) {
  const double dx = x[i] - x[j], dy = y[i] - y[j], dz = z[i] - z[j];
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

// T v for a row-major complex tensor and a real vector.
CVec3 tensor_times(const MaterialTensor& t, const Vec3& v) {
  CVec3 out;
  for (std::size_t r = 0; r < 3; ++r) out[r] = (t[3 * r] * v[0] + t[3 * r + 1] * v[1]) + t[3 * r + 2] * v[2];
  return out;
}

// Neither factor is conjugated, so the form is bilinear and symmetric tensors give complex
// symmetric element matrices, not Hermitian ones.
C dot(const Vec3& a, const CVec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

// The vertex pairs (k, g), k < g, whose gradients' cross products the curls use.
constexpr std::array<std::array<std::uint8_t, 2>, 6> kPairs{{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};
// Inverse of kPairs for either vertex order: [1][2] and [2][1] both give 3. The order's sign is
// lost here and must be supplied by the caller. The diagonal is -1 because a gradient crossed with
// itself vanishes.
constexpr std::array<std::array<std::int8_t, 4>, 4> kPairOf{
    {{-1, 0, 1, 2}, {0, -1, 3, 4}, {1, 3, -1, 5}, {2, 4, 5, -1}}};

// A barycentric monomial as a base-4 number of its exponents: the product of two
// monomials of degree at most 2 per vertex is the sum of their numbers.
constexpr std::size_t kBase = 4;
// Exponents (1, 0, 2, 0) give 64 + 0 + 8 + 0 = 72. Adding two such numbers multiplies the
// monomials only while each exponent sum stays below 4; a larger one would carry into the next
// digit.
std::uint8_t mono_index(const std::array<std::uint8_t, 4>& e) {
  QUELLON_ASSERT(e[0] < kBase && e[1] < kBase && e[2] < kBase && e[3] < kBase, "monomial beyond order 2");
  return static_cast<std::uint8_t>(((e[0] * kBase + e[1]) * kBase + e[2]) * kBase + e[3]);
}

// int l^e dV / |J| for every base-4 number; only sums of two order-2 terms are read.
const std::array<double, 256>& unit_integrals() {
  // Initialisation of a function-local static is thread-safe, so pool threads may reach this
  // together and the table is still built once.
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (std::size_t k = 0; k < t.size(); ++k) {
      // Undoes mono_index digit by digit: 72 gives 72 / 64 = 1, 72 / 16 % 4 = 0, 72 / 4 % 4 = 2
      // and 72 % 4 = 0.
      const std::array<std::uint8_t, 4> e{static_cast<std::uint8_t>(k / 64), static_cast<std::uint8_t>(k / 16 % 4),
                                          static_cast<std::uint8_t>(k / 4 % 4), static_cast<std::uint8_t>(k % 4)};
      t[k] = unit_monomial_integral(e);
    }
    return t;
  }();
  return table;
}

// One term of a function or its curl: coefficient, monomial number, and the index of
// its vector (a gradient 0..3, or a cross-product pair 0..5 with the sign folded in).
struct PackedTerm {
  double coef = 0.0;
  std::uint8_t mono = 0;
  std::uint8_t vec = 0;
};
struct PackedFn {
  std::array<PackedTerm, CurlFn::kMaxTerms> t{};
  std::uint8_t n = 0;
};

// The function's scale is left out of the packed terms; element_block applies it once per matrix
// entry.
PackedFn pack_terms(const BasisFn& fn) {
  PackedFn out;
  for (std::size_t k = 0; k < fn.n_terms; ++k) {
    out.t[out.n++] = {fn.terms[k].coef, mono_index(fn.terms[k].exps), fn.terms[k].grad};
  }
  return out;
}

// The curl terms of curl(), each vector named by its pair.
PackedFn pack_curl(const BasisFn& fn) {
  // Uses curl(c l^e grad l_g) = c sum_k e_k l^(e - 1_k) grad l_k x grad l_g, so one term yields at
  // most one curl term for each vertex in its monomial.
  PackedFn out;
  for (std::size_t t = 0; t < fn.n_terms; ++t) {
    const BasisTerm& term = fn.terms[t];
    for (std::uint8_t k = 0; k < 4; ++k) {
      if (term.exps[k] == 0) continue;
      const std::int8_t pair = kPairOf[k][term.grad];
      QUELLON_ASSERT(pair >= 0 && out.n < CurlFn::kMaxTerms, "curl term of a function beyond order 2");
      auto exps = term.exps;
      --exps[k];
      // The stored vector is the cross product with the lower vertex first. For l1 grad l0 the
      // product grad l1 x grad l0 is minus pair 0, hence the sign.
      const double sign = k < term.grad ? 1.0 : -1.0;
      // The power rule's factor is the exponent before lowering, so it is read from term.exps and
      // not from the lowered copy.
      const PackedTerm next{sign * term.coef * term.exps[k], mono_index(exps), static_cast<std::uint8_t>(pair)};
      // Terms on the same monomial and vector are merged (their integer coefficients
      // add exactly): a Whitney curl keeps one term, a gradient's curl none.
      bool merged = false;
      for (std::size_t q = 0; q < out.n && !merged; ++q) {
        if (out.t[q].mono == next.mono && out.t[q].vec == next.vec) {
          // For l0 grad l1 - l1 grad l0 both parts land on pair 0 with coefficient +1 and merge to
          // 2. With a plus between them they are +1 and -1 and merge to 0.
          out.t[q].coef += next.coef;
          merged = true;
        }
      }
      if (!merged) out.t[out.n++] = next;
    }
  }
  // Zeros can be dropped only after all terms are in, since a later one may cancel or revive an
  // entry. The shorter list saves work in the quadruple loop of element_block.
  PackedFn kept;
  for (std::size_t q = 0; q < out.n; ++q) {
    if (out.t[q].coef != 0.0) kept.t[kept.n++] = out.t[q];
  }
  return kept;
}

template <std::size_t N, std::size_t M>
std::array<std::uint8_t, M> positions(const std::array<Index, 4>& tet,
                                      const std::array<Index, M>& globals) {
  // With tet = {7, 3, 9, 4} and globals = {3, 4} the result is {1, 3}.
  std::array<std::uint8_t, M> out{};
  for (std::size_t k = 0; k < M; ++k) {
    for (std::uint8_t v = 0; v < N; ++v) {
      if (tet[v] == globals[k]) {
        out[k] = v;
        break;
      }
    }
  }
  return out;
}

// One tetrahedron: functions, curls, then the upper triangle of S and M mirrored
// into the item's chunks.
void element_block(const ElementInputs& in, const TetWorkItem& item) {
  const TetMesh& mesh = in.mesh;
  const std::size_t t = item.tet;
  QUELLON_ASSERT(t < mesh.tets.size(), fmt::format("tetrahedron {} is beyond the mesh", t));
  QUELLON_ASSERT(t < in.eps.size() && t < in.mu.size(), "one material tensor of each kind per tetrahedron");
  const auto& tet = mesh.tets[t];
  std::array<double, 4> x, y, z;
  for (std::size_t v = 0; v < 4; ++v) {
    const auto& p = mesh.nodes[tet[v]];
    x[v] = p[0];
    y[v] = p[1];
    z[v] = p[2];
  }
  std::array<double, 6> edge_scales;
  for (std::size_t e = 0; e < 6; ++e) edge_scales[e] = mesh.edge_lengths[mesh.tet_edges[t][e]];
  // Orienting by global number makes neighbouring tetrahedra build the same function on a shared
  // edge or face. With local orientation their contributions could meet with opposite signs and
  // cancel.
  const auto [lp, lt] = tet_assembly::local_entities(tet);

  const MaterialTensor mu_inv = matinv3(in.mu[t]);
  const MaterialTensor& eps = in.eps[t];
  const DofLayout layout = in.basis.tet_layout(mesh, t);
  const std::size_t n = layout.size();
  const auto dofs = in.basis.tet_dofs_of(t);
  QUELLON_ASSERT(dofs.size() == n && item.rows.size() == n * n && item.cols.size() == n * n &&
                     item.curl.size() == n * n && item.mass.size() == n * n,
                 "element chunk holds n^2 entries");

  const TetGeometry geo = TetGeometry::create(x, y, z);
  const LocalFunctions fns = tet_assembly::local_dofs(
      layout, edge_scales, lp, lt, [&](std::size_t i, std::size_t j) { return dist(x, y, z, i, j); });

  // The element's kernels: grad l_g . eps grad l_h, and the curl vectors
  // grad l_k x grad l_g (k < g) paired through mu^-1.
  std::array<std::array<C, 4>, 4> eg;
  // The first index belongs to the row function and the second to the column function, as in the
  // mass sum below. Both kernels are constant over the element, so they are formed once and stay
  // outside the integrals.
  for (std::size_t g = 0; g < 4; ++g) {
    const CVec3 v = tensor_times(eps, geo.grad[g]);
    for (std::size_t h = 0; h < 4; ++h) eg[h][g] = dot(geo.grad[h], v);
  }
  std::array<Vec3, 6> cr;
  for (std::size_t k = 0; k < 6; ++k) cr[k] = cross(geo.grad[kPairs[k][0]], geo.grad[kPairs[k][1]]);
  std::array<std::array<C, 6>, 6> kc;
  for (std::size_t q = 0; q < 6; ++q) {
    const CVec3 v = tensor_times(mu_inv, cr[q]);
    for (std::size_t p = 0; p < 6; ++p) kc[p][q] = dot(cr[p], v);
  }

  // Packing all functions first keeps the conversion and curl merging out of the pair loop, where
  // each function is met many times.
  std::array<PackedFn, DofLayout::kCapacity> mass_fn, curl_fn;
  for (std::size_t i = 0; i < n; ++i) {
    mass_fn[i] = pack_terms(fns.fns[i]);
    curl_fn[i] = pack_curl(fns.fns[i]);
  }
  const auto& unit = unit_integrals();
  for (std::size_t i = 0; i < n; ++i) {
    const PackedFn& mi = mass_fn[i];
    const PackedFn& ci = curl_fn[i];
    // Only j >= i is computed and the result is copied to the mirrored entry, which relies on eps
    // and mu being symmetric tensors.
    for (std::size_t j = i; j < n; ++j) {
      const PackedFn& mj = mass_fn[j];
      const PackedFn& cj = curl_fn[j];
      C sum_s{};
      for (std::size_t p = 0; p < ci.n; ++p) {
        for (std::size_t q = 0; q < cj.n; ++q) {
          // The sum of the monomial numbers indexes the product's integral. For l0 and l1 it is 64
          // + 16 = 80, whose entry is 1/120, that is V / 20 with |J| = 6 V. If either function is
          // a gradient its curl list is empty and the entry stays exactly zero.
          const double w = ci.t[p].coef * cj.t[q].coef * unit[ci.t[p].mono + cj.t[q].mono];
          sum_s += w * kc[ci.t[p].vec][cj.t[q].vec];
        }
      }
      C sum_m{};
      for (std::size_t p = 0; p < mi.n; ++p) {
        for (std::size_t q = 0; q < mj.n; ++q) {
          const double w = mi.t[p].coef * mj.t[q].coef * unit[mi.t[p].mono + mj.t[q].mono];
          sum_m += w * eg[mi.t[p].vec][mj.t[q].vec];
        }
      }
      // The table holds integrals divided by |J|, so the volume factor returns here together with
      // both functions' scales.
      const double ss = (fns.fns[i].scale * fns.fns[j].scale) * geo.det_abs;
      const C s = ss * sum_s, m = ss * sum_m;
      item.curl[i * n + j] = s;
      item.curl[j * n + i] = s;
      item.mass[i * n + j] = m;
      item.mass[j * n + i] = m;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      item.rows[i * n + j] = dofs[i];
      item.cols[i * n + j] = dofs[j];
    }
  }
}

}  // namespace

TetGeometry TetGeometry::create(const std::array<double, 4>& x, const std::array<double, 4>& y,
                                const std::array<double, 4>& z) {
  const Vec3 e1{x[1] - x[0], y[1] - y[0], z[1] - z[0]};
  const Vec3 e2{x[2] - x[0], y[2] - y[0], z[2] - z[0]};
  const Vec3 e3{x[3] - x[0], y[3] - y[0], z[3] - z[0]};
  const Vec3 c23 = cross(e2, e3), c31 = cross(e3, e1), c12 = cross(e1, e2);
  // J keeps its sign for the divisions below, so the gradients are right for either vertex
  // orientation; only the volume factor uses |J|.
  double j = dot(e1, c23);
  double mean = 0.0;
  for (std::size_t a = 0; a < 4; ++a) {
    for (std::size_t b = a + 1; b < 4; ++b) mean += dist(x, y, z, a, b);
  }
  mean /= 6.0;
  const double floor = 1e-9 * mean * mean * mean;
  // The replacement keeps the sign of J, and an exact zero becomes positive. The threshold grows
  // with the cube of the size, as J does: a mean edge of 2 gives 8e-9.
  if (std::abs(j) < floor) j = j < 0.0 ? -floor : floor;
  TetGeometry g;
  for (std::size_t k = 0; k < 3; ++k) {
    g.grad[1][k] = c23[k] / j;
    g.grad[2][k] = c31[k] / j;
    g.grad[3][k] = c12[k] / j;
    // The four barycentric coordinates add up to 1, so their gradients add up to zero and the
    // first follows from the others.
    g.grad[0][k] = -((g.grad[1][k] + g.grad[2][k]) + g.grad[3][k]);
  }
  g.det_abs = std::abs(j);
  return g;
}

namespace tet_assembly {

LocalEntities local_entities(const std::array<Index, 4>& tet) {
  LocalEntities out;
  for (std::size_t e = 0; e < 6; ++e) {
    const auto [p, q] = tessark::TET_EDGES[e];
    // A local edge (0, 1) with global numbers 7 and 3 is stored as {1, 0}, so that it runs from 3
    // to 7.
    out.pairs[e] = tessark::convention::edge_sign(tet[p], tet[q]) > 0 ? std::array<std::uint8_t, 2>{p, q}
                                                                      : std::array<std::uint8_t, 2>{q, p};
  }
  for (std::size_t j = 0; j < 4; ++j) {
    auto v = tessark::TET_TRIS[j];
    // Three entries: sort by global number with three compare-swaps.
    auto order = [&](std::size_t a, std::size_t b) {
      if (tet[v[b]] < tet[v[a]]) std::swap(v[a], v[b]);
    };
    // The first two steps move the largest number to the end, the third orders the remaining two:
    // 9 5 2 becomes 5 9 2, then 5 2 9, then 2 5 9.
    order(0, 1);
    order(1, 2);
    order(0, 1);
    out.triples[j] = v;
  }
  return out;
}

LocalPairs edge_local_vertices(const std::array<std::uint64_t, 4>& tet,
                               const std::array<std::array<std::uint64_t, 2>, 6>& pairs) {
  LocalPairs out;
  for (std::size_t e = 0; e < 6; ++e) out[e] = positions<4>(tet, pairs[e]);
  return out;
}

LocalTriples face_local_vertices(const std::array<std::uint64_t, 4>& tet,
                                 const std::array<std::array<std::uint64_t, 3>, 4>& triples) {
  LocalTriples out;
  for (std::size_t f = 0; f < 4; ++f) out[f] = positions<4>(tet, triples[f]);
  return out;
}

LocalFunctions local_dofs_scaled(const DofLayout& layout, const std::array<double, 6>& edge_scales,
                                 const LocalPairs& pairs, const LocalTriples& triples,
                                 const std::array<std::array<double, 2>, 4>& face_scales) {
  LocalFunctions out;
  for (const DofDescriptor& d : layout) {
    QUELLON_ASSERT(d.index <= 1, fmt::format("DOF index {} above 1", d.index));
    switch (d.kind) {
      case DofKind::Edge: {
        QUELLON_ASSERT(d.entity < 6, fmt::format("local edge {} beyond 5", d.entity));
        const auto& [a, b] = pairs[d.entity];
        // Both functions of the edge are built and the descriptor's index picks one. Appending in
        // layout order is what lets element_block use one index for functions and global DOFs.
        out.fns[out.count++] = edge_functions(a, b, edge_scales[d.entity])[d.index];
        break;
      }
      case DofKind::Face: {
        QUELLON_ASSERT(d.entity < 4, fmt::format("local face {} beyond 3", d.entity));
        const auto& [a, b, c] = triples[d.entity];
        const auto& s = face_scales[d.entity];
        out.fns[out.count++] = face_functions(a, b, c, s[0], s[1])[d.index];
        // The two scales follow the triple's order, |x_a - x_c| first and |x_a - x_b| second;
        // swapping them would scale the face functions by the wrong edges.
        break;
      }
      case DofKind::Cell:
        internal_error("internal error: entered unreachable code: no cell-interior DOFs below order 3");
    }
  }
  return out;
}

void element_matrices(const ElementInputs& in, std::span<const TetWorkItem> items) {
  for (const TetWorkItem& item : items) element_block(in, item);
}

ElementTriplets assemble_all(const TetMesh& mesh, const Basis& basis, std::span<const MaterialTensor> eps,
                             std::span<const MaterialTensor> mu, const std::stop_token& stop,
                             const BlockProgress& progress) {
  QUELLON_ASSERT(!basis.tet_triplet_offsets.empty(), "element triplet offsets are empty");
  const std::size_t n_tets = mesh.tets.size();
  QUELLON_ASSERT(basis.tet_triplet_offsets.size() == n_tets + 1, "one triplet offset per tetrahedron");
  QUELLON_ASSERT(eps.size() >= n_tets && mu.size() >= n_tets, "one material tensor of each kind per tetrahedron");
  pool::ensure_started();
  const std::size_t total = basis.tet_triplet_offsets.back();
  ElementTriplets out;
  // Making the arrays touches every page, a second or more for a large model on one
  // thread: the stop is looked at between slices of them too.
  using tessark::resize_large_unless_stopped;
  // The chain stops at the first array that was interrupted, so on this return some arrays may be
  // short or empty. Such a result must be dropped.
  if (!resize_large_unless_stopped(out.rows, total, stop) || !resize_large_unless_stopped(out.cols, total, stop) ||
      !resize_large_unless_stopped(out.curl, total, stop) || !resize_large_unless_stopped(out.mass, total, stop))
    return out;

  const ElementInputs in{mesh, basis, eps, mu};
  using Range = tbb::blocked_range<std::size_t>;
  // This is both the grain size and the longest run. Ranges are split by halving, so runs can be
  // shorter: 100 tetrahedra may become two ranges of 50. The number of runs is therefore not
  // simply n_tets / 64.
  constexpr std::size_t kRun = 64;
  std::atomic<std::uint64_t> runs_done{0};
  tbb::parallel_for(Range(0, n_tets, kRun), [&](const Range& r) {
    std::vector<TetWorkItem> items;
    items.reserve(std::min(r.size(), kRun));
    // Runs of kRun: on few threads a range is large, and the stop is looked at per run.
    for (std::size_t run = r.begin(); run < r.end(); run += kRun) {
      // Leaves this range only; ranges on other threads notice the stop at their own next run.
      if (stop.stop_requested()) return;
      items.clear();
      for (std::size_t t = run; t < std::min(r.end(), run + kRun); ++t) {
        const std::size_t off = basis.tet_triplet_offsets[t];
        const std::size_t len = basis.tet_triplet_offsets[t + 1] - off;
        // Consecutive offsets bound the chunk, so chunks of different tetrahedra do not overlap
        // and threads can write them without locking.
        items.push_back({t, std::span(out.rows).subspan(off, len), std::span(out.cols).subspan(off, len),
                         std::span(out.curl).subspan(off, len), std::span(out.mass).subspan(off, len)});
      }
      element_matrices(in, items);
      // fetch_add returns the count before this run, hence the + 1. Workers call progress
      // concurrently, so it must be thread-safe, and the distinct counts may arrive out of order.
      if (progress) progress(runs_done.fetch_add(1) + 1);
    }
  });
  return out;
}

}  // namespace tet_assembly
}  // namespace quellon::fd
