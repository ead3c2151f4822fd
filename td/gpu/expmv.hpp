#pragma once
// Exponential frames on the GPU operator: the frame is split into substeps of at most
// 12 Krylov vectors each (the device basis stays small), each substep an unforced
// Krylov step or, with a drive, a step of the operator augmented by the drive's
// polynomial (the cubic of the CPU frames), whose values are carried on the host.
// The Krylov calls themselves are GpuOperator::expmv and etd_expmv_chunk.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "td/gpu/operator.hpp"

namespace quellon::td {

// A frame of Krylov dimension m as `calls` substeps of dimension `dim` each.
struct KrylovSplit {
  std::size_t calls = 1;
  std::size_t dim = 1;
};

// calls = max(ceil(m / 12), 1) and dim = ceil(m / calls): 12 -> 1 x 12, 13 -> 2 x 7,
// 40 -> 4 x 10.
KrylovSplit krylov_split(std::size_t m);

// Advances y by one frame of internal length h with Krylov dimension m: exp(h A) y
// without a drive (s empty), else the solution of y' = A y + p(t) s for the polynomial
// p with z_j = h^j p^(j)(0) (cubic_drive), exact for that drive as on the CPU.
Result<void, std::string> gpu_exponential_frame(GpuOperator& g, std::vector<double>& y, std::span<const double> s,
                                                std::span<const double> z, double h, std::size_t m);

}  // namespace quellon::td
