#pragma once
// The per-element field kernel of the DG apply, compiled for several instruction
// sets and chosen at run time. A kernel works on batches of consecutive elements, one
// element per vector lane; every lane performs the roundings of the one-element
// formulas in the same order, so a variant gives the same bits for any split of the
// elements. The AVX2 and AVX-512 variants fuse the multiply-adds (one rounding each),
// the baseline rounds every product: the two kinds agree to rounding, not in bits.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "td/aligned_buffer.hpp"
#include "common/index.hpp"

namespace quellon::td {

struct DgOperator;
struct ReferenceElement;

// Work buffers of one apply worker, sized for the widest batch.
struct ApplyScratch {
  AlignedDoubles buf;
  static ApplyScratch for_element(std::size_t np, std::size_t nfp);
};

// The nonzero entries of Dr, Ds and Dt, row by row with the columns ascending: the
// kernel's derivative sums skip the exact zeros (an exact zero term leaves a sum of
// finite products unchanged).
struct DerivativeTerms {
  std::vector<std::uint32_t> row_start;  // 3 Np + 1: row k of matrix d from row_start[d Np + k]
  std::vector<std::uint32_t> column;
  std::vector<double> value;
  static DerivativeTerms of(const ReferenceElement& re);
};

// The per-element operator data as the kernel reads it: blocks of eight consecutive
// elements with one lane per element, so that a batch loads each quantity as one
// vector. Lanes past the last element are zero and point at node 0.
struct ElementBlocks {
  static constexpr std::size_t LANES = 8;
  // Rows of a block's values, eight doubles each: jinv[k][p] at JINV + 3k + p; face f
  // at FACE + 5f + (normal x, y, z, face_fscale/2, penalty); the material terms per axis.
  static constexpr std::size_t JINV = 0, FACE = 9, INV_EPS = 29, INV_MU = 32, SIGMA_EPS = 35, SIGMA_MU = 38,
                               ROWS = 41;
  struct Masks {
    std::uint8_t pec[4] = {};   // lanes whose face f is a perfect conductor
    std::uint8_t port[4] = {};  // lanes whose face f is a port or absorbing face
    std::uint8_t dispersive = 0;
  };
  AlignedDoubles values;  // [block][ROWS][LANES]
  // [block][4 Nfp][LANES]: 6 (p Np + i'), the state offset of the neighbour node
  // coincident with face point q of the lane's element; the element's own face node on
  // port and conducting faces.
  std::vector<std::uint32_t> nbr_node;
  std::vector<Masks> masks;  // per block

  static ElementBlocks of(const DgOperator& op);
};

enum class KernelIsa : std::uint8_t { Baseline, Avx2, Avx512 };

// Writes the 6 Np field derivatives of elements [e0, e1) to out (element e at
// out + 6 Np (e - e0)); y holds every value the elements read.
using ElementKernel = void (*)(const DgOperator& op, Index e0, Index e1, const double* y, double* out,
                               ApplyScratch& scratch);

bool kernel_isa_supported(KernelIsa isa);
// Whether the variant rounds a b + c once (in the derivative sums, the Jacobian rows,
// the flux's cross products and penalty, the lift and the materials).
bool kernel_isa_fused(KernelIsa isa);
KernelIsa best_kernel_isa();
ElementKernel element_kernel(KernelIsa isa, std::size_t np);

}  // namespace quellon::td
