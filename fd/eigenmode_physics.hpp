#pragma once
// What the eigenmode analysis takes of a problem besides its volume and conductors,
// how it enters the linear pencil K x = lambda M x solved at the target, and what it
// leaves out. Conductivities and dispersions enter the mass at the target. A surface
// impedance or lumped element enters as the driven system has it at the target,
// A = K - k^2 M + T: a strong term (a conductor's impedance, |gamma| >= 10 k^2) on the
// stiffness side, K + T, a weak one (a resistor) on the mass side, -T / k^2. On the
// mass side a strong term would act as a thin layer of huge permittivity whose
// surface waves put a dense cluster of eigenvalues near 0, nearer the target than any
// mode beyond sqrt(2) f_target; on the stiffness side a weak one would lift the
// gradients at its faces off 0 to near the target. Every mode is then taken to its own
// complex frequency (eigenmode_nonlinear), for which these terms are evaluated again.
// Ports, absorbing boundaries and matched layers have no place in a closed resonator's
// pencil: they are left out and said so.
#include <complex>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/materials.hpp"
#include "fd/assembly.hpp"
#include "fd/eigenmode.hpp"
#include "fd/tet_assembly.hpp"

namespace quellon::fd {

struct ProblemFD;
class Port;

namespace eigenmode_physics {

// The boundary models the analysis keeps (positions in problem.ports): the surface
// impedances and lumped elements.
std::vector<std::size_t> kept_models(const ProblemFD& problem);

// j k eta0 / Z of a kept model at the complex normalised wavenumber k: exact for a
// lumped element and a given zs; a conductor's Zs is taken at the real frequency
// f_ref (its term was assembled there) and continued as sqrt(omega), its skin-effect
// dependence.
std::complex<double> model_gamma(const Port& port, std::complex<double> k, double l0, double f_ref);

// Whether a kept model's term goes on the stiffness side of the pencil at f_target.
bool on_stiffness_side(const Port& port, double f_target, double l0);

// The kept models' terms at f_target as they enter the pencil, in the numbering of
// `map` (DOF -> free index or -1): T on the stiffness side, -T / k^2 on the mass side;
// and the faces of the stiffness-side models, where the gradients are no longer in
// the kernel of the pencil.
struct SurfaceTerms {
  std::vector<Triplet> stiffness;
  std::vector<Triplet> mass;
  std::vector<Index> stiffness_faces;
};
SurfaceTerms surface_terms(const ProblemFD& problem, std::span<const std::int64_t> map, double f_target);

// A part of the volume's mass that changes with the frequency: the conductivity (the
// tensor sigma in S/m on the conducting tetrahedra, `region` null) or one dispersive
// region (1 - j tand on its tetrahedra). The mass at k holds coefficient(k) times it.
struct VolumePart {
  const MaterialRegion* region = nullptr;
  std::vector<std::uint64_t> tets;   // ascending
  std::vector<MaterialTensor> eps;   // per listed tetrahedron
};
std::vector<VolumePart> volume_parts(const ProblemFD& problem);

// The part's coefficient at the complex normalised wavenumber k: -j eta0 L0 / k for the
// conductivity (-j sigma / (omega eps0) per S/m), the region's er(omega) otherwise.
std::complex<double> part_coefficient(const VolumePart& part, std::complex<double> k, double l0);

// The part's element mass matrices laid out as the element assembly's triplets
// (`n_triplets` of them, zero outside the part), in runs of 64 tetrahedra (the blocks
// of `progress`). Once a stop is requested no run starts: the caller drops the result.
std::vector<std::complex<double>> part_mass(const ProblemFD& problem, const VolumePart& part, std::size_t n_triplets,
                                            const std::stop_token& stop = {}, const BlockProgress& progress = {});

// One text per record the analysis leaves out, saying what becomes of it; empty when
// it leaves out nothing.
std::vector<std::string> left_out(const ProblemFD& problem);

// The warning of run_eigenmode for `left_out` texts (empty for none).
std::string left_out_warning(std::span<const std::string> texts);

// Whether a mode's own frequency changes the pencil: a conducting or dispersive
// material, or a kept surface model.
bool frequency_dependent(const ProblemFD& problem);

}  // namespace eigenmode_physics
}  // namespace quellon::fd
