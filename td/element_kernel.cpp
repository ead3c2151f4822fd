// The DG apply's element kernel: volume curls, face fluxes lifted into the element,
// materials and Debye coupling for a run of elements. Work is done in component-major
// blocks of eight nodes (explicit 8-lane vectors), so the derivative and lift
// products are vector operations on contiguous columns. The body is written once and
// inlined into one entry per instruction set; each sum keeps its order (derivatives
// over m ascending, lift over faces then face nodes), so every entry gives the same bits.
#include "td/element_kernel.hpp"

#include "common/internal_error.hpp"
#include "td/operator.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"  // 64-byte vectors stay inside inlined code

namespace quellon::td {
namespace {

// L doubles in one vector: 8 for AVX-512, 4 for AVX2, 2 for SSE2 (all registers,
// no spills, for the six accumulators of a node block).
template <int L>
struct Lanes {
  typedef double type __attribute__((vector_size(8 * L)));
};

template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}

constexpr std::size_t pad8(std::size_t n) { return (n + 7) / 8 * 8; }

// dF_c/dx_p from the reference derivatives r[d][c] through jinv.
template <class V>
[[gnu::always_inline]] inline V physical(const V (&r)[3][6], const double* ji, int p, int c) {
  return ji[p] * r[0][c] + ji[3 + p] * r[1][c] + ji[6 + p] * r[2][c];
}

template <std::size_t NP, std::size_t NFP>
struct FixedDims {
  static constexpr std::size_t np = NP, nfp = NFP, npp = pad8(NP), nq = pad8(4 * NFP);
  explicit FixedDims(const DgOperator&) {}
};

struct RuntimeDims {
  std::size_t np, nfp, npp, nq;
  explicit RuntimeDims(const DgOperator& op)
      : np(op.reference.np), nfp(op.reference.nfp), npp(pad8(np)), nq(pad8(4 * nfp)) {}
};

// Scratch layout in doubles: F [6][npp] (the element's fields, component-major),
// face point data [3][nq] normals, [3][nq] E jumps, [3][nq] H jumps, [nq] penalty,
// [6][nq] fluxes, [nq] face scales, then [6][8] output staging.
std::size_t scratch_doubles(std::size_t npp, std::size_t nq) { return 6 * npp + 17 * nq + 48; }

template <class Dims, int L>
[[gnu::always_inline]] inline void element_range_body(const DgOperator& op, Index e0, Index e1, const double* y,
                                                      double* out, ApplyScratch& scratch) {
  using V = typename Lanes<L>::type;
  using v8d = typename Lanes<8>::type;
  const Dims dims(op);
  const std::size_t np = dims.np, nfp = dims.nfp, npp = dims.npp, nq = dims.nq;
  const std::size_t n6 = 6 * np, q4 = 4 * nfp;
  double* fv = scratch.buf.data();
  double* nrm = fv + 6 * npp;
  double* dje = nrm + 3 * nq;
  double* djh = dje + 3 * nq;
  double* pen = djh + 3 * nq;
  double* fl = pen + nq;
  double* cq = fl + 6 * nq;
  double* stage = cq + nq;
  const double* dcol = op.tables.dcol.data();
  const double* lcol = op.tables.lcol.data();
  const std::uint32_t* fnodes[4] = {op.reference.face_nodes[0].data(), op.reference.face_nodes[1].data(),
                                    op.reference.face_nodes[2].data(), op.reference.face_nodes[3].data()};
  const double alpha = op.flux_alpha;
  const std::size_t pol_base = n6 * op.n_elem;

  // Face neighbours of a mesh numbered by a mesher lie anywhere in the state: their
  // face nodes are fetched a few elements ahead of use.
  constexpr Index AHEAD = 4;
  auto prefetch_neighbours = [&](Index e) __attribute__((always_inline)) {
    for (unsigned f = 0; f < 4; ++f) {
      const ElementFace& rec = op.faces[4 * e + f];
      if (rec.face_neighbor == NONE) continue;
      const double* yn = y + n6 * rec.face_neighbor;
      const std::uint32_t* nbr = fnodes[rec.face_nbr_local];
      for (std::size_t j = 0; j < nfp; ++j) __builtin_prefetch(yn + 6 * nbr[j]);
    }
  };
  for (Index e = e0; e < e0 + AHEAD && e < e1; ++e) prefetch_neighbours(e);

  for (Index e = e0; e < e1; ++e) {
    if (e + AHEAD < e1) prefetch_neighbours(e + AHEAD);
    const double* ye = y + n6 * e;
    double* oe = out + n6 * (e - e0);
    for (std::size_t i = 0; i < np; ++i)
      for (std::size_t c = 0; c < 6; ++c) fv[c * npp + i] = ye[6 * i + c];

    // Jumps at the face points: port faces against a zero exterior (penalty 1),
    // conductors by their mirror state, interior faces against the neighbour.
    for (unsigned f = 0; f < 4; ++f) {
      const ElementFace& rec = op.faces[4 * e + f];
      const double n0 = rec.face_normal[0], n1 = rec.face_normal[1], n2 = rec.face_normal[2];
      const double coef = rec.face_fscale * 0.5;
      const bool port = rec.face_port != NONE;
      const bool pec = !port && rec.face_neighbor == NONE;
      const double a = port ? 1.0 : alpha;
      const double* yn = nullptr;
      const std::uint32_t* perm = nullptr;
      const std::uint32_t* nbr = nullptr;
      if (!port && !pec) {
        yn = y + n6 * rec.face_neighbor;
        perm = op.face_perm_table.data() + (4 * e + f) * nfp;
        nbr = fnodes[rec.face_nbr_local];
      }
      for (std::size_t j = 0; j < nfp; ++j) {
        const std::size_t q = f * nfp + j;
        const std::size_t i = fnodes[f][j];
        const double ex = fv[i], ey = fv[npp + i], ez = fv[2 * npp + i];
        const double hx = fv[3 * npp + i], hy = fv[4 * npp + i], hz = fv[5 * npp + i];
        double de[3], dh[3];
        if (port) {
          de[0] = ex, de[1] = ey, de[2] = ez;
          dh[0] = hx, dh[1] = hy, dh[2] = hz;
        } else if (pec) {
          const double ne = n0 * ex + n1 * ey + n2 * ez;
          const double nh = n0 * hx + n1 * hy + n2 * hz;
          de[0] = 2.0 * (ex - ne * n0), de[1] = 2.0 * (ey - ne * n1), de[2] = 2.0 * (ez - ne * n2);
          dh[0] = 2.0 * nh * n0, dh[1] = 2.0 * nh * n1, dh[2] = 2.0 * nh * n2;
        } else {
          const double* ep = yn + 6 * nbr[perm[j]];
          de[0] = ex - ep[0], de[1] = ey - ep[1], de[2] = ez - ep[2];
          dh[0] = hx - ep[3], dh[1] = hy - ep[4], dh[2] = hz - ep[5];
        }
        nrm[q] = n0, nrm[nq + q] = n1, nrm[2 * nq + q] = n2;
        for (int c = 0; c < 3; ++c) dje[c * nq + q] = de[c], djh[c * nq + q] = dh[c];
        pen[q] = a;
        cq[q] = coef;
      }
    }

    // fluxE = -n x dH + a n x (n x dE), fluxH = n x dE + a n x (n x dH), eight points at a time.
    for (std::size_t qb = 0; qb < nq; qb += 8) {
      const v8d m0 = load<v8d>(nrm + qb), m1 = load<v8d>(nrm + nq + qb), m2 = load<v8d>(nrm + 2 * nq + qb);
      const v8d e0v = load<v8d>(dje + qb), e1v = load<v8d>(dje + nq + qb), e2v = load<v8d>(dje + 2 * nq + qb);
      const v8d h0 = load<v8d>(djh + qb), h1 = load<v8d>(djh + nq + qb), h2 = load<v8d>(djh + 2 * nq + qb);
      const v8d av = load<v8d>(pen + qb);
      const v8d ne0 = m1 * e2v - m2 * e1v, ne1 = m2 * e0v - m0 * e2v, ne2 = m0 * e1v - m1 * e0v;
      const v8d nh0 = m1 * h2 - m2 * h1, nh1 = m2 * h0 - m0 * h2, nh2 = m0 * h1 - m1 * h0;
      const v8d nne0 = m1 * ne2 - m2 * ne1, nne1 = m2 * ne0 - m0 * ne2, nne2 = m0 * ne1 - m1 * ne0;
      const v8d nnh0 = m1 * nh2 - m2 * nh1, nnh1 = m2 * nh0 - m0 * nh2, nnh2 = m0 * nh1 - m1 * nh0;
      store<v8d>(fl + qb, -nh0 + av * nne0);
      store<v8d>(fl + nq + qb, -nh1 + av * nne1);
      store<v8d>(fl + 2 * nq + qb, -nh2 + av * nne2);
      store<v8d>(fl + 3 * nq + qb, ne0 + av * nnh0);
      store<v8d>(fl + 4 * nq + qb, ne1 + av * nnh1);
      store<v8d>(fl + 5 * nq + qb, ne2 + av * nnh2);
    }

    const double* ji = op.geometry[e].jinv.data();
    const double* ie = op.inv_eps[e].data();
    const double* im = op.inv_mu[e].data();
    const double* se = op.sigma_eps[e].data();
    const double* sm = op.sigma_mu[e].data();
    const Index disp = op.dispersive_index[e];
    const DebyeElement* debye = disp != NONE ? &op.debye[disp] : nullptr;
    const double* pe = debye ? y + pol_base + 3 * np * disp : nullptr;

    for (std::size_t vb = 0; vb < np; vb += L) {  // the last block may reach into the padding
      // Reference derivatives of the six components on this block of nodes.
      V r[3][6];
      for (std::size_t d = 0; d < 3; ++d) {
        const double* dc = dcol + d * np * npp + vb;
        V t0 = {}, t1 = {}, t2 = {}, t3 = {}, t4 = {}, t5 = {};
        for (std::size_t m = 0; m < np; ++m) {
          const V col = load<V>(dc + m * npp);
          t0 += col * fv[m];
          t1 += col * fv[npp + m];
          t2 += col * fv[2 * npp + m];
          t3 += col * fv[3 * npp + m];
          t4 += col * fv[4 * npp + m];
          t5 += col * fv[5 * npp + m];
        }
        r[d][0] = t0, r[d][1] = t1, r[d][2] = t2, r[d][3] = t3, r[d][4] = t4, r[d][5] = t5;
      }
      // Physical derivatives g(p, c) = dF_c/dx_p, then (curl H, -curl E).
      V a0 = physical(r, ji, 1, 5) - physical(r, ji, 2, 4);
      V a1 = physical(r, ji, 2, 3) - physical(r, ji, 0, 5);
      V a2 = physical(r, ji, 0, 4) - physical(r, ji, 1, 3);
      V a3 = -(physical(r, ji, 1, 2) - physical(r, ji, 2, 1));
      V a4 = -(physical(r, ji, 2, 0) - physical(r, ji, 0, 2));
      V a5 = -(physical(r, ji, 0, 1) - physical(r, ji, 1, 0));
      // Lift: faces, then face nodes, in order.
      const double* lc = lcol + vb;
      for (std::size_t q = 0; q < q4; ++q) {
        const V w = cq[q] * load<V>(lc + q * npp);
        a0 += w * fl[q];
        a1 += w * fl[nq + q];
        a2 += w * fl[2 * nq + q];
        a3 += w * fl[3 * nq + q];
        a4 += w * fl[4 * nq + q];
        a5 += w * fl[5 * nq + q];
      }
      const V acc[6] = {a0, a1, a2, a3, a4, a5};
      // Materials and Debye coupling while the block goes back to node-major order.
      for (std::size_t c = 0; c < 3; ++c) {
        store<V>(stage + L * c, ie[c] * acc[c]);
        store<V>(stage + L * (3 + c), im[c] * acc[3 + c]);
      }
      const std::size_t lanes = np - vb < L ? np - vb : L;
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::size_t k = vb + l;
        for (std::size_t c = 0; c < 3; ++c) {
          oe[6 * k + c] = stage[L * c + l] - se[c] * ye[6 * k + c];
          oe[6 * k + 3 + c] = stage[L * (3 + c) + l] - sm[c] * ye[6 * k + 3 + c];
        }
        if (debye)
          for (std::size_t c = 0; c < 3; ++c)
            oe[6 * k + c] -= debye->coupling * (debye->decay * pe[3 * k + c] + debye->drive * ye[6 * k + c]);
      }
    }
  }
}

template <class Dims>
void range_baseline(const DgOperator& op, Index e0, Index e1, const double* y, double* out, ApplyScratch& s) {
  element_range_body<Dims, 2>(op, e0, e1, y, out, s);
}
template <class Dims>
__attribute__((target("avx2"))) void range_avx2(const DgOperator& op, Index e0, Index e1, const double* y,
                                                double* out, ApplyScratch& s) {
  element_range_body<Dims, 4>(op, e0, e1, y, out, s);
}
// Lanes per block with AVX-512: eight, except four for the four nodes of order 1,
// which would leave half of each 8-lane vector idle.
template <class Dims>
inline constexpr int AVX512_LANES = 8;
template <>
inline constexpr int AVX512_LANES<FixedDims<4, 3>> = 4;

template <class Dims>
__attribute__((target("avx512f,avx512vl"))) void range_avx512(const DgOperator& op, Index e0, Index e1,
                                                              const double* y, double* out, ApplyScratch& s) {
  element_range_body<Dims, AVX512_LANES<Dims>>(op, e0, e1, y, out, s);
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
  return ApplyScratch{AlignedDoubles(scratch_doubles(pad8(np), pad8(4 * nfp)))};
}

KernelTables KernelTables::of(const ReferenceElement& re) {
  KernelTables t;
  const std::size_t np = re.np, nfp = re.nfp;
  t.npp = pad8(np);
  t.nq = pad8(4 * nfp);
  t.dcol = AlignedDoubles(3 * np * t.npp);
  const std::vector<double>* mats[3] = {&re.diff_r, &re.diff_s, &re.diff_t};
  for (std::size_t d = 0; d < 3; ++d)
    for (std::size_t m = 0; m < np; ++m)
      for (std::size_t i = 0; i < np; ++i) t.dcol[(d * np + m) * t.npp + i] = (*mats[d])[i * np + m];
  t.lcol = AlignedDoubles(4 * nfp * t.npp);
  for (std::size_t q = 0; q < 4 * nfp; ++q)
    for (std::size_t k = 0; k < np; ++k) t.lcol[q * t.npp + k] = re.lift[k * 4 * nfp + q];
  return t;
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
