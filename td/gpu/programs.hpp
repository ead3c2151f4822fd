#pragma once
// The OpenCL C programs of the GPU operator, carried as text and built at run time:
// apply (the DG matrix-vector product in single precision), LSERK4 (its stage update
// and the source injections), Krylov (the double-precision Arnoldi machinery) and
// KCL (the adaptive stepper's stage updates and error reduction). No program lets the
// compiler contract a multiply and an add, so every device rounds as the host would.
#include <cstddef>
#include <string>
#include <string_view>

namespace quellon::td::gpu {

// Work-items of the reductions' and element-wise kernels' work-groups.
inline constexpr std::size_t GROUP = 256;

// The four program texts as the operator builds them.
struct ProgramSources {
  std::string_view apply;   // after the prefix of apply_program_text
  std::string_view lserk;
  std::string_view krylov;  // needs cl_khr_fp64
  std::string_view kcl;
};
const ProgramSources& program_sources();

// Elements per work-group of `apply`: max(floor(128 / Np), 1).
std::size_t elements_per_group(std::size_t np);

// The apply program: "#define NP .. NFP .. COLS .. EPG ..", then `body`.
std::string apply_program_text(std::size_t np, std::size_t nfp, std::size_t epg, std::string_view body);

}  // namespace quellon::td::gpu
