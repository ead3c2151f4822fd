#pragma once
// The per-element field kernel of the DG apply, compiled for several instruction
// sets and chosen at run time. Every variant performs the same roundings in the same
// order (no FMA), so all give the same bits.
#include <cstddef>
#include <cstdint>

#include "td/aligned_buffer.hpp"
#include "common/index.hpp"

namespace quellon::td {

struct DgOperator;
struct ReferenceElement;

// Work buffers of one apply worker (component-major, padded to 8 lanes).
struct ApplyScratch {
  AlignedDoubles buf;
  static ApplyScratch for_element(std::size_t np, std::size_t nfp);
};

// The reference matrices as the kernel reads them: columns of Dr, Ds, Dt and of the
// lift, each padded with zeros to npp = Np rounded up to 8.
struct KernelTables {
  std::size_t npp = 0;
  std::size_t nq = 0;  // 4 Nfp rounded up to 8
  AlignedDoubles dcol;  // [3][Np][npp]
  AlignedDoubles lcol;  // [4 Nfp][npp]
  static KernelTables of(const ReferenceElement& re);
};

enum class KernelIsa : std::uint8_t { Baseline, Avx2, Avx512 };

// Writes the 6 Np field derivatives of elements [e0, e1) to out (element e at
// out + 6 Np (e - e0)); y holds every value the elements read.
using ElementKernel = void (*)(const DgOperator& op, Index e0, Index e1, const double* y, double* out,
                               ApplyScratch& scratch);

bool kernel_isa_supported(KernelIsa isa);
KernelIsa best_kernel_isa();
ElementKernel element_kernel(KernelIsa isa, std::size_t np);

}  // namespace quellon::td
