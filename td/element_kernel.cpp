// The DG apply's element kernel: volume curls, face fluxes lifted into the element,
// materials and Debye coupling for a run of elements, in batches of W consecutive
// elements, one element per lane of explicit W-lane vectors (8 for AVX-512, 4 for
// AVX2, 2 for SSE2). Per-element data comes from the element blocks (one vector load
// per quantity); the fields are transposed into component-major vectors and back.
// The body is written once and inlined into one entry per instruction set; each lane
// computes its element with the roundings of the one-element formulas in their order
// (derivative sums over m ascending from zero, lift over faces then face nodes, no
// FMA), so every entry gives the same bits. The derivative sums leave out the exact
// zeros of Dr, Ds and Dt, which change no sum of finite terms.
#include "td/element_kernel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/internal_error.hpp"
#include "td/dg_basis.hpp"
#include "td/operator.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"  // 64-byte vectors stay inside inlined code

namespace quellon::td {
namespace {

// W doubles, and W 64-bit lane masks, in one vector each.
template <std::size_t W>
struct Lanes {
  typedef double doubles __attribute__((vector_size(8 * W)));
  typedef long long masks __attribute__((vector_size(8 * W)));
};

template <std::size_t NP, std::size_t NFP>
struct FixedDims {
  static constexpr std::size_t np = NP, nfp = NFP;
  explicit FixedDims(const DgOperator&) {}
};

struct RuntimeDims {
  std::size_t np, nfp;
  explicit RuntimeDims(const DgOperator& op) : np(op.reference.np), nfp(op.reference.nfp) {}
};

template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// In place: v[k][l] becomes v[l][k], for W = 2, 4 or 8.
template <std::size_t W, class V>
[[gnu::always_inline]] inline void transpose(V (&v)[W]) {
  if constexpr (W == 2) {
    const V a = __builtin_shufflevector(v[0], v[1], 0, 2), b = __builtin_shufflevector(v[0], v[1], 1, 3);
    v[0] = a, v[1] = b;
  } else if constexpr (W == 4) {
    V t[4];
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
      t[2 * k] = __builtin_shufflevector(v[2 * k], v[2 * k + 1], 0, 4, 2, 6);
      t[2 * k + 1] = __builtin_shufflevector(v[2 * k], v[2 * k + 1], 1, 5, 3, 7);
    }
    v[0] = __builtin_shufflevector(t[0], t[2], 0, 1, 4, 5);
    v[1] = __builtin_shufflevector(t[1], t[3], 0, 1, 4, 5);
    v[2] = __builtin_shufflevector(t[0], t[2], 2, 3, 6, 7);
    v[3] = __builtin_shufflevector(t[1], t[3], 2, 3, 6, 7);
  } else {
    static_assert(W == 8);
    V t[8], u[8];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      t[2 * k] = __builtin_shufflevector(v[2 * k], v[2 * k + 1], 0, 8, 2, 10, 4, 12, 6, 14);
      t[2 * k + 1] = __builtin_shufflevector(v[2 * k], v[2 * k + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
    // u[h + 4s]: values h and h + 4 of lanes 4s..4s+3
#pragma GCC unroll 2
    for (int s = 0; s < 2; ++s) {
      const V* x = t + 4 * s;
      u[4 * s + 0] = __builtin_shufflevector(x[0], x[2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[4 * s + 1] = __builtin_shufflevector(x[1], x[3], 0, 1, 8, 9, 4, 5, 12, 13);
      u[4 * s + 2] = __builtin_shufflevector(x[0], x[2], 2, 3, 10, 11, 6, 7, 14, 15);
      u[4 * s + 3] = __builtin_shufflevector(x[1], x[3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
      v[h] = __builtin_shufflevector(u[h], u[4 + h], 0, 1, 2, 3, 8, 9, 10, 11);
      v[h + 4] = __builtin_shufflevector(u[h], u[4 + h], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  }
}

// The six field values at W node rows (one row per lane, six doubles each), as six
// vectors: out[c][l] = rows[l][c].
template <std::size_t W, class V>
[[gnu::always_inline]] inline void node_rows(const double* const (&rows)[W], V (&out)[6]) {
  typedef double D2 __attribute__((vector_size(16)));
  typedef double D4 __attribute__((vector_size(32)));
  if constexpr (W == 2) {
    for (int h = 0; h < 3; ++h) {
      const D2 a = load<D2>(rows[0] + 2 * h), b = load<D2>(rows[1] + 2 * h);
      out[2 * h] = __builtin_shufflevector(a, b, 0, 2);
      out[2 * h + 1] = __builtin_shufflevector(a, b, 1, 3);
    }
  } else if constexpr (W == 4) {
    D4 a[4];
    D2 c[4];
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) a[l] = load<D4>(rows[l]), c[l] = load<D2>(rows[l] + 4);
    const D4 t0 = __builtin_shufflevector(a[0], a[1], 0, 4, 2, 6), t1 = __builtin_shufflevector(a[0], a[1], 1, 5, 3, 7);
    const D4 t2 = __builtin_shufflevector(a[2], a[3], 0, 4, 2, 6), t3 = __builtin_shufflevector(a[2], a[3], 1, 5, 3, 7);
    out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    out[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    out[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    const D4 b0 = __builtin_shufflevector(c[0], c[2], 0, 1, 2, 3), b1 = __builtin_shufflevector(c[1], c[3], 0, 1, 2, 3);
    out[4] = __builtin_shufflevector(b0, b1, 0, 4, 2, 6);
    out[5] = __builtin_shufflevector(b0, b1, 1, 5, 3, 7);
  } else {
    static_assert(W == 8);
    D4 a[8];
    D2 c[8];
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l) a[l] = load<D4>(rows[l]), c[l] = load<D2>(rows[l] + 4);
    V x[4];  // rows l and l + 4
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) x[l] = __builtin_shufflevector(a[l], a[l + 4], 0, 1, 2, 3, 4, 5, 6, 7);
    const V t0 = __builtin_shufflevector(x[0], x[1], 0, 8, 2, 10, 4, 12, 6, 14);
    const V t1 = __builtin_shufflevector(x[0], x[1], 1, 9, 3, 11, 5, 13, 7, 15);
    const V t2 = __builtin_shufflevector(x[2], x[3], 0, 8, 2, 10, 4, 12, 6, 14);
    const V t3 = __builtin_shufflevector(x[2], x[3], 1, 9, 3, 11, 5, 13, 7, 15);
    out[0] = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    out[2] = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    out[1] = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    out[3] = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    const D4 c02 = __builtin_shufflevector(c[0], c[2], 0, 1, 2, 3);
    const D4 c46 = __builtin_shufflevector(c[4], c[6], 0, 1, 2, 3);
    const D4 c13 = __builtin_shufflevector(c[1], c[3], 0, 1, 2, 3);
    const D4 c57 = __builtin_shufflevector(c[5], c[7], 0, 1, 2, 3);
    const V b0 = __builtin_shufflevector(c02, c46, 0, 1, 2, 3, 4, 5, 6, 7);  // (Hy, Hz) of rows 0, 2, 4, 6
    const V b1 = __builtin_shufflevector(c13, c57, 0, 1, 2, 3, 4, 5, 6, 7);
    out[4] = __builtin_shufflevector(b0, b1, 0, 8, 2, 10, 4, 12, 6, 14);
    out[5] = __builtin_shufflevector(b0, b1, 1, 9, 3, 11, 5, 13, 7, 15);
  }
}

// All bits set in the lanes whose bit is set in `bits`.
template <class I, std::size_t W>
[[gnu::always_inline]] inline I lane_mask(unsigned bits) {
  I m;
  for (std::size_t l = 0; l < W; ++l) m[l] = -static_cast<long long>((bits >> l) & 1u);
  return m;
}

// dF_c/dx_p from the reference derivatives r[d][c] through the rows of jinv.
template <class V>
[[gnu::always_inline]] inline V physical(const V (&r)[3][6], const V (&ji)[9], int p, int c) {
  return ji[p] * r[0][c] + ji[3 + p] * r[1][c] + ji[6 + p] * r[2][c];
}

template <std::size_t W, class Dims>
[[gnu::always_inline]] inline void element_batches(const DgOperator& op, Index e0, Index e1, const double* y,
                                                   double* out, ApplyScratch& scratch) {
  using V = typename Lanes<W>::doubles;
  using I = typename Lanes<W>::masks;
  constexpr std::size_t LANES = ElementBlocks::LANES;
  using EB = ElementBlocks;
  const Dims dims(op);
  const std::size_t np = dims.np, nfp = dims.nfp, n6 = 6 * np, q4 = 4 * nfp;
  const ElementBlocks& blocks = op.blocks;
  // Scratch, W doubles per slot: fields (value 6k + c of node k), fluxes [6][4 Nfp],
  // outputs; the field and output slots run on to whole transposes of W values.
  const std::size_t n6w = (n6 + W - 1) / W * W;
  double* fv = scratch.buf.data();
  double* fl = fv + n6w * W;
  double* ov = fl + 6 * q4 * W;
  const std::uint32_t* dstart = op.derivative_terms.row_start.data();
  const std::uint32_t* dcol = op.derivative_terms.column.data();
  const double* dval = op.derivative_terms.value.data();
  const double* lift = op.reference.lift.data();
  const std::uint32_t* fnodes[4] = {op.reference.face_nodes[0].data(), op.reference.face_nodes[1].data(),
                                    op.reference.face_nodes[2].data(), op.reference.face_nodes[3].data()};
  const Index last = op.n_elem - 1;
  const std::size_t pol_base = n6 * op.n_elem;
  constexpr Index AHEAD = 2;
  auto F = [&](std::size_t v) __attribute__((always_inline)) { return load<V>(fv + v * W); };

  for (Index b = e0 / W * W; b < e1; b += W) {
    const std::size_t lo = b < e0 ? e0 - b : 0, hi = std::min<Index>(e1 - b, W);  // lanes written
    const std::size_t lane0 = b % LANES;
    const double* tv = blocks.values.data() + (b / LANES) * EB::ROWS * LANES + lane0;
    const std::uint32_t* tn = blocks.nbr_node.data() + (b / LANES) * q4 * LANES + lane0;
    const EB::Masks& mk = blocks.masks[b / LANES];
    auto row = [&](std::size_t r) __attribute__((always_inline)) { return load<V>(tv + r * LANES); };

    // Neighbours of a mesh lie anywhere in the state: the first and last face node of
    // each face a few batches ahead are fetched now.
    if (b + AHEAD * W < e1) {
      const Index a = b + AHEAD * W;
      const std::uint32_t* ta = blocks.nbr_node.data() + (a / LANES) * q4 * LANES + a % LANES;
      for (unsigned f = 0; f < 4; ++f)
#pragma GCC unroll 8
        for (std::size_t l = 0; l < W; ++l) {
          __builtin_prefetch(y + ta[(f * nfp) * LANES + l]);
          __builtin_prefetch(y + ta[(f * nfp + nfp - 1) * LANES + l]);
        }
    }
    // The batch's fields, component-major; lanes past the last element repeat it.
    const double* own[W];
#pragma GCC unroll 8
    for (std::size_t l = 0; l < W; ++l) own[l] = y + n6 * std::min<Index>(b + l, last);
    auto fields_in = [&](std::size_t g, std::size_t count) __attribute__((always_inline)) {
      V t[W];
#pragma GCC unroll 8
      for (std::size_t l = 0; l < W; ++l) {
        if (count == W) {
          t[l] = load<V>(own[l] + g);
        } else {
          t[l] = V{};
          std::memcpy(&t[l], own[l] + g, count * sizeof(double));
        }
      }
      transpose<W>(t);
#pragma GCC unroll 8
      for (std::size_t k = 0; k < W; ++k) store<V>(fv + (g + k) * W, t[k]);
    };
    // The whole groups, then the tail (a fixed size in the fixed-size kernels).
    for (std::size_t g = 0; g < n6 / W * W; g += W) fields_in(g, W);
    if (n6 % W) fields_in(n6 / W * W, n6 % W);

    // Jumps and fluxes at the face points: interior faces against the neighbour, port
    // faces against a zero exterior, conductors by their mirror state.
    for (unsigned f = 0; f < 4; ++f) {
      const std::size_t fr = EB::FACE + 5 * f;
      const V n0 = row(fr), n1 = row(fr + 1), n2 = row(fr + 2), a = row(fr + 4);
      const unsigned pec = (mk.pec[f] >> lane0) & ((1u << W) - 1), port = (mk.port[f] >> lane0) & ((1u << W) - 1);
      for (std::size_t j = 0; j < nfp; ++j) {
        const std::size_t q = f * nfp + j, i = fnodes[f][j];
        const std::uint32_t* nq = tn + q * LANES;
        const double* rows[W];
#pragma GCC unroll 8
        for (std::size_t l = 0; l < W; ++l) rows[l] = y + nq[l];
        V nb[6];
        node_rows<W>(rows, nb);
        const V ex = F(6 * i), ey = F(6 * i + 1), ez = F(6 * i + 2);
        const V hx = F(6 * i + 3), hy = F(6 * i + 4), hz = F(6 * i + 5);
        V e0v = ex - nb[0], e1v = ey - nb[1], e2v = ez - nb[2];
        V h0 = hx - nb[3], h1 = hy - nb[4], h2 = hz - nb[5];
        if (pec | port) {
          const I m_pec = lane_mask<I, W>(pec), m_port = lane_mask<I, W>(port);
          const V ne = n0 * ex + n1 * ey + n2 * ez;
          const V nh = n0 * hx + n1 * hy + n2 * hz;
          e0v = m_pec ? 2.0 * (ex - ne * n0) : m_port ? ex : e0v;
          e1v = m_pec ? 2.0 * (ey - ne * n1) : m_port ? ey : e1v;
          e2v = m_pec ? 2.0 * (ez - ne * n2) : m_port ? ez : e2v;
          h0 = m_pec ? 2.0 * nh * n0 : m_port ? hx : h0;
          h1 = m_pec ? 2.0 * nh * n1 : m_port ? hy : h1;
          h2 = m_pec ? 2.0 * nh * n2 : m_port ? hz : h2;
        }
        // fluxE = -n x dH + a n x (n x dE), fluxH = n x dE + a n x (n x dH)
        const V ne0 = n1 * e2v - n2 * e1v, ne1 = n2 * e0v - n0 * e2v, ne2 = n0 * e1v - n1 * e0v;
        const V nh0 = n1 * h2 - n2 * h1, nh1 = n2 * h0 - n0 * h2, nh2 = n0 * h1 - n1 * h0;
        const V nne0 = n1 * ne2 - n2 * ne1, nne1 = n2 * ne0 - n0 * ne2, nne2 = n0 * ne1 - n1 * ne0;
        const V nnh0 = n1 * nh2 - n2 * nh1, nnh1 = n2 * nh0 - n0 * nh2, nnh2 = n0 * nh1 - n1 * nh0;
        store<V>(fl + (0 * q4 + q) * W, -nh0 + a * nne0);
        store<V>(fl + (1 * q4 + q) * W, -nh1 + a * nne1);
        store<V>(fl + (2 * q4 + q) * W, -nh2 + a * nne2);
        store<V>(fl + (3 * q4 + q) * W, ne0 + a * nnh0);
        store<V>(fl + (4 * q4 + q) * W, ne1 + a * nnh1);
        store<V>(fl + (5 * q4 + q) * W, ne2 + a * nnh2);
      }
    }

    V ji[9];
    for (std::size_t k = 0; k < 9; ++k) ji[k] = row(EB::JINV + k);
    const V cq[4] = {row(EB::FACE + 3), row(EB::FACE + 8), row(EB::FACE + 13), row(EB::FACE + 18)};
    // KB nodes at a time: their lifts share each face point's flux loads and run KB
    // times as many independent sums; each node's sums keep their order.
    auto nodes = [&]<std::size_t KB>(std::size_t k0) __attribute__((always_inline)) {
      V acc[KB][6];
#pragma GCC unroll 4
      for (std::size_t kb = 0; kb < KB; ++kb) {
        const std::size_t k = k0 + kb;
        // Reference derivatives of the six components at node k.
        V r[3][6];
#pragma GCC unroll 3
        for (std::size_t d = 0; d < 3; ++d) {
          V t0 = {}, t1 = {}, t2 = {}, t3 = {}, t4 = {}, t5 = {};
          for (std::uint32_t e = dstart[d * np + k]; e < dstart[d * np + k + 1]; ++e) {
            const double s = dval[e];
            const double* fm = fv + 6 * W * dcol[e];
            t0 += s * load<V>(fm);
            t1 += s * load<V>(fm + W);
            t2 += s * load<V>(fm + 2 * W);
            t3 += s * load<V>(fm + 3 * W);
            t4 += s * load<V>(fm + 4 * W);
            t5 += s * load<V>(fm + 5 * W);
          }
          r[d][0] = t0, r[d][1] = t1, r[d][2] = t2, r[d][3] = t3, r[d][4] = t4, r[d][5] = t5;
        }
        // (curl H, -curl E) from the physical derivatives dF_c/dx_p.
        acc[kb][0] = physical(r, ji, 1, 5) - physical(r, ji, 2, 4);
        acc[kb][1] = physical(r, ji, 2, 3) - physical(r, ji, 0, 5);
        acc[kb][2] = physical(r, ji, 0, 4) - physical(r, ji, 1, 3);
        acc[kb][3] = -(physical(r, ji, 1, 2) - physical(r, ji, 2, 1));
        acc[kb][4] = -(physical(r, ji, 2, 0) - physical(r, ji, 0, 2));
        acc[kb][5] = -(physical(r, ji, 0, 1) - physical(r, ji, 1, 0));
      }
      // Lift: faces, then face nodes, in order.
      for (unsigned f = 0; f < 4; ++f)
        for (std::size_t j = 0; j < nfp; ++j) {
          const std::size_t q = f * nfp + j;
          V fq[6];
#pragma GCC unroll 6
          for (std::size_t c = 0; c < 6; ++c) fq[c] = load<V>(fl + (c * q4 + q) * W);
#pragma GCC unroll 4
          for (std::size_t kb = 0; kb < KB; ++kb) {
            const V w = cq[f] * lift[(k0 + kb) * q4 + q];
#pragma GCC unroll 6
            for (std::size_t c = 0; c < 6; ++c) acc[kb][c] += w * fq[c];
          }
        }
      // Materials.
#pragma GCC unroll 4
      for (std::size_t kb = 0; kb < KB; ++kb) {
        const std::size_t k = k0 + kb;
        for (std::size_t c = 0; c < 3; ++c) {
          store<V>(ov + (6 * k + c) * W, row(EB::INV_EPS + c) * acc[kb][c] - row(EB::SIGMA_EPS + c) * F(6 * k + c));
          store<V>(ov + (6 * k + 3 + c) * W,
                   row(EB::INV_MU + c) * acc[kb][3 + c] - row(EB::SIGMA_MU + c) * F(6 * k + 3 + c));
        }
      }
    };
    // Pairs where 32 vector registers hold both nodes' sums; one node at a time below.
    constexpr std::size_t KB = W == 8 ? 2 : 1;
    std::size_t k0 = 0;
    for (; k0 + KB <= np; k0 += KB) nodes.template operator()<KB>(k0);
    for (; k0 < np; ++k0) nodes.template operator()<1>(k0);

    // Back to element-major order, W values of each written lane at a time.
    auto fields_out = [&](std::size_t g, std::size_t count) __attribute__((always_inline)) {
      V t[W];
#pragma GCC unroll 8
      for (std::size_t k = 0; k < W; ++k) t[k] = load<V>(ov + (g + k) * W);  // the padding past 6 Np is junk
      transpose<W>(t);
#pragma GCC unroll 8
      for (std::size_t l = lo; l < hi; ++l) {
        double* dst = out + n6 * (b + l - e0) + g;
        if (count == W)
          store<V>(dst, t[l]);
        else
          std::memcpy(dst, &t[l], count * sizeof(double));
      }
    };
    for (std::size_t g = 0; g < n6 / W * W; g += W) fields_out(g, W);
    if (n6 % W) fields_out(n6 / W * W, n6 % W);

    // Debye coupling of the dispersive elements.
    if (mk.dispersive)
      for (std::size_t l = lo; l < hi; ++l) {
        if (!((mk.dispersive >> (lane0 + l)) & 1u)) continue;
        const Index e = b + l;
        const Index d = op.dispersive_index[e];
        const DebyeElement& debye = op.debye[d];
        const double* ye = y + n6 * e;
        const double* pe = y + pol_base + 3 * np * d;
        double* oe = out + n6 * (e - e0);
        for (std::size_t k = 0; k < np; ++k)
          for (std::size_t c = 0; c < 3; ++c)
            oe[6 * k + c] -= debye.coupling * (debye.decay * pe[3 * k + c] + debye.drive * ye[6 * k + c]);
      }
  }
}

template <class Dims>
void range_baseline(const DgOperator& op, Index e0, Index e1, const double* y, double* out, ApplyScratch& s) {
  element_batches<2, Dims>(op, e0, e1, y, out, s);
}
template <class Dims>
__attribute__((target("avx2"))) void range_avx2(const DgOperator& op, Index e0, Index e1, const double* y,
                                                double* out, ApplyScratch& s) {
  element_batches<4, Dims>(op, e0, e1, y, out, s);
}
template <class Dims>
__attribute__((target("avx512f,avx512vl"))) void range_avx512(const DgOperator& op, Index e0, Index e1,
                                                              const double* y, double* out, ApplyScratch& s) {
  element_batches<8, Dims>(op, e0, e1, y, out, s);
}

template <class Dims>
ElementKernel kernel_for(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::Avx512:
      return &range_avx512<Dims>;
    case KernelIsa::Avx2:
      return &range_avx2<Dims>;
    case KernelIsa::Baseline:
      return &range_baseline<Dims>;
  }
  internal_error("unknown kernel instruction set");
}

}  // namespace

ApplyScratch ApplyScratch::for_element(std::size_t np, std::size_t nfp) {
  // Slots of the widest batch: fields and outputs rounded up to whole batches, fluxes.
  constexpr std::size_t W = ElementBlocks::LANES;
  const std::size_t n6w = (6 * np + W - 1) / W * W;
  return ApplyScratch{AlignedDoubles(W * (2 * n6w + 24 * nfp))};
}

DerivativeTerms DerivativeTerms::of(const ReferenceElement& re) {
  DerivativeTerms t;
  const std::size_t np = re.np;
  const std::vector<double>* mats[3] = {&re.diff_r, &re.diff_s, &re.diff_t};
  t.row_start.push_back(0);
  for (const std::vector<double>* d : mats)
    for (std::size_t k = 0; k < np; ++k) {
      for (std::size_t m = 0; m < np; ++m)
        if ((*d)[k * np + m] != 0.0) {
          t.column.push_back(static_cast<std::uint32_t>(m));
          t.value.push_back((*d)[k * np + m]);
        }
      t.row_start.push_back(static_cast<std::uint32_t>(t.column.size()));
    }
  return t;
}

ElementBlocks ElementBlocks::of(const DgOperator& op) {
  const ReferenceElement& re = op.reference;
  const std::size_t n = op.n_elem, np = re.np, nfp = re.nfp, q4 = 4 * nfp;
  if (6 * n * np > std::numeric_limits<std::uint32_t>::max())
    internal_error(fmt::format("the element kernel numbers field values in 32 bits: {} elements of {} nodes exceed it",
                               n, np));
  const std::size_t n_blocks = (n + LANES - 1) / LANES;
  ElementBlocks b;
  b.values = AlignedDoubles(n_blocks * ROWS * LANES);
  b.nbr_node.assign(n_blocks * q4 * LANES, 0);
  b.masks.assign(n_blocks, Masks{});
  for (Index e = 0; e < n; ++e) {
    const std::size_t blk = e / LANES, l = e % LANES;
    const auto bit = static_cast<std::uint8_t>(1u << l);
    double* v = b.values.data() + blk * ROWS * LANES + l;
    std::uint32_t* nodes = b.nbr_node.data() + blk * q4 * LANES + l;
    Masks& mk = b.masks[blk];
    for (std::size_t k = 0; k < 9; ++k) v[(JINV + k) * LANES] = op.geometry[e].jinv[k];
    for (unsigned f = 0; f < 4; ++f) {
      const ElementFace& rec = op.faces[4 * e + f];
      const bool port = rec.face_port != NONE;
      const bool pec = !port && rec.face_neighbor == NONE;
      double* fr = v + (FACE + 5 * f) * LANES;
      for (std::size_t c = 0; c < 3; ++c) fr[c * LANES] = rec.face_normal[c];
      fr[3 * LANES] = rec.face_fscale * 0.5;
      fr[4 * LANES] = port ? 1.0 : op.flux_alpha;
      if (pec) mk.pec[f] |= bit;
      if (port) mk.port[f] |= bit;
      const std::uint32_t* mine = re.face_nodes[f].data();
      for (std::size_t j = 0; j < nfp; ++j) {
        std::size_t node = e * np + mine[j];
        if (!port && !pec)
          node = rec.face_neighbor * np + re.face_nodes[rec.face_nbr_local][op.face_perm_table[(4 * e + f) * nfp + j]];
        nodes[(f * nfp + j) * LANES] = static_cast<std::uint32_t>(6 * node);
      }
    }
    for (std::size_t c = 0; c < 3; ++c) {
      v[(INV_EPS + c) * LANES] = op.inv_eps[e][c];
      v[(INV_MU + c) * LANES] = op.inv_mu[e][c];
      v[(SIGMA_EPS + c) * LANES] = op.sigma_eps[e][c];
      v[(SIGMA_MU + c) * LANES] = op.sigma_mu[e][c];
    }
    if (op.dispersive_index[e] != NONE) mk.dispersive |= bit;
  }
  return b;
}

bool kernel_isa_supported(KernelIsa isa) {
  __builtin_cpu_init();
  switch (isa) {
    case KernelIsa::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    case KernelIsa::Avx2:
      return __builtin_cpu_supports("avx2");
    case KernelIsa::Baseline:
      return true;
  }
  return false;
}

KernelIsa best_kernel_isa() {
  if (kernel_isa_supported(KernelIsa::Avx512)) return KernelIsa::Avx512;
  if (kernel_isa_supported(KernelIsa::Avx2)) return KernelIsa::Avx2;
  return KernelIsa::Baseline;
}

ElementKernel element_kernel(KernelIsa isa, std::size_t np) {
  switch (np) {
    case 4:
      return kernel_for<FixedDims<4, 3>>(isa);
    case 10:
      return kernel_for<FixedDims<10, 6>>(isa);
    case 20:
      return kernel_for<FixedDims<20, 10>>(isa);
    case 35:
      return kernel_for<FixedDims<35, 15>>(isa);
    default:
      return kernel_for<RuntimeDims>(isa);
  }
}

}  // namespace quellon::td
