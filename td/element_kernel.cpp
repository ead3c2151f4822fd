// The DG apply's element kernel: volume curls, face fluxes lifted into the element,
// materials and Debye coupling for a run of elements, in batches of W consecutive
// elements, one element per lane of explicit W-lane vectors (8 for AVX-512, 4 for
// AVX2, 2 for SSE2). Per-element data comes from the element blocks (one vector load
// per quantity); the fields are transposed into component-major vectors and back.
// The body is written once and inlined into one entry per instruction set; each lane
// computes its element with the roundings of the one-element formulas in their order
// (derivative sums over m ascending from zero, lift over faces then face nodes). The
// AVX2 and AVX-512 entries fuse the multiply-adds of the derivative sums, the Jacobian
// rows, the cross products and penalty of the flux, the lift and the materials, which
// nearly halves the arithmetic; the SSE2 entry rounds every product. Entries of one
// kind give the same bits, and every entry gives the same bits for any split of the
// elements. The derivative sums leave out the exact zeros of Dr, Ds and Dt, which
// change no sum of finite terms.
#include "td/element_kernel.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/internal_error.hpp"
#include "td/dg_basis.hpp"
#include "td/operator.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"  // 64-byte vectors stay inside inlined code

namespace quellon::td {
namespace {

template <std::size_t NP, std::size_t NFP>
struct FixedDims {
  static constexpr std::size_t np = NP, nfp = NFP;
  explicit FixedDims(const DgOperator&) {}
};

struct RuntimeDims {
  std::size_t np, nfp;
  explicit RuntimeDims(const DgOperator& op) : np(op.reference.np), nfp(op.reference.nfp) {}
};

// One copy of the body per instruction set: the target region lets the copy use its
// intrinsics (the fused multiply-add) and inline them throughout.
namespace sse2 {
#include "td/element_kernel_body.inc"
template <class Dims>
void range(const DgOperator& op, Index e0, Index e1, const double* y, double* out, ApplyScratch& s) {
  element_batches<2, false, Dims>(op, e0, e1, y, out, s);
}
}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
#include "td/element_kernel_body.inc"
template <class Dims>
void range(const DgOperator& op, Index e0, Index e1, const double* y, double* out, ApplyScratch& s) {
  element_batches<4, true, Dims>(op, e0, e1, y, out, s);
}
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,fma")
namespace avx512 {
#include "td/element_kernel_body.inc"
template <class Dims>
void range(const DgOperator& op, Index e0, Index e1, const double* y, double* out, ApplyScratch& s) {
  element_batches<8, true, Dims>(op, e0, e1, y, out, s);
}
}  // namespace avx512
#pragma GCC pop_options

template <class Dims>
ElementKernel kernel_for(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::Avx512:
      return &avx512::range<Dims>;
    case KernelIsa::Avx2:
      return &avx2::range<Dims>;
    case KernelIsa::Baseline:
      return &sse2::range<Dims>;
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
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma");
    case KernelIsa::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case KernelIsa::Baseline:
      return true;
  }
  return false;
}

bool kernel_isa_fused(KernelIsa isa) { return isa != KernelIsa::Baseline; }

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
