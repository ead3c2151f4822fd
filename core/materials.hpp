#pragma once
// Relative permittivity and permeability tensors per tetrahedron at one frequency:
// losses, conductivity, Debye/Drude dispersion, diagonal anisotropy and the
// coordinate stretching of perfectly matched layers.
#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "core/mesh.hpp"
#include "core/model.hpp"

namespace quellon {

// 3 x 3 complex tensor, row-major (entry (i, j) at 3i + j).
using MaterialTensor = std::array<std::complex<double>, 9>;

// One material with the tetrahedra it fills.
struct MaterialRegion {
  std::optional<Triple> cond_diag;  // S/m per axis
  std::optional<Triple> er_diag;
  std::optional<Triple> ur_diag;
  std::optional<std::variant<Debye, Drude>> dispersion;
  std::vector<std::uint64_t> tets;
  double er = 0.0;
  double ur = 0.0;
  double tand = 0.0;
  double conductivity = 0.0;  // S/m, every axis unless cond_diag

  // Whether any axis conducts.
  bool conducts() const {
    if (conductivity != 0.0) return true;
    return cond_diag && ((*cond_diag)[0] != 0.0 || (*cond_diag)[1] != 0.0 || (*cond_diag)[2] != 0.0);
  }
};

// One perfectly matched layer with its tetrahedra.
struct PmlRegion {
  std::vector<std::uint64_t> tets;
  double er_base = 0.0;
  double ur_base = 0.0;
  Triple direction{};
  double inner_face = 0.0;  // m
  double thickness = 0.0;   // m, positive
  double exponent = 0.0;
  double delta_max = 0.0;
};

// The layers with the solver mesh whose tetrahedra they list (its node coordinates
// place every tetrahedron inside its layer).
struct PmlLayers {
  std::span<const PmlRegion> regions;
  const TetMesh& mesh;
};

struct MaterialTensors {
  std::vector<MaterialTensor> eps;  // relative permittivity, one per tetrahedron
  std::vector<MaterialTensor> mu;   // relative permeability
};

namespace materials {

// Refuses values that give no physical material (ValueError naming the field): er, ur
// and the diagonals must be positive, tand and the conductivities non-negative, all
// finite; a dispersion's er_inf and tau_s positive, its frequencies non-negative.
Status check(const MaterialSpec& m);

// Tensors of `n_tets` tetrahedra at `freq_hz`. Without regions every tetrahedron is
// vacuum; with regions (even none) the listed tetrahedra take the sum of their
// regions and the others stay vacuum. With `fold_conductivity` the conductivity
// enters the permittivity as -j sigma / (omega eps0); otherwise the caller handles
// it. Layers replace the tensors of their tetrahedra. A layer without a positive,
// finite thickness is refused.
Result<MaterialTensors> material_tensors(std::size_t n_tets,
                                         const std::optional<std::vector<MaterialRegion>>& regions,
                                         bool fold_conductivity,
                                         const std::optional<PmlLayers>& layers, double freq_hz);

// The scalar relative permittivity of one region at f_hz: its Debye or Drude value,
// else its constant er.
std::complex<double> permittivity_at(const MaterialRegion& region, double f_hz);

// The same at a complex angular frequency (rad/s), e^{j omega t}: the Debye and Drude
// forms continued off the real axis, for a resonance's own complex frequency.
std::complex<double> permittivity_at_omega(const MaterialRegion& region, std::complex<double> omega);

}  // namespace materials
}  // namespace quellon
