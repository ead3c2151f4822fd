#pragma once
// What the eigenmode analysis takes of a problem besides its volume and conductors,
// and what it leaves out. Surface impedances and lumped elements enter the pencil
// K x = lambda M x on its mass side, -T(f_target) / k_target^2, so that the shifted
// matrix is the driven system at the target without its ports (and the gradient
// fields keep lambda = 0). Every mode is then taken to its own complex frequency:
// the conductivities, the dispersion and these surface terms, linearised at the
// target, are evaluated again at the mode's frequency in its Rayleigh functional
// x^T A(k) x = 0, solved for k. Ports, absorbing boundaries and matched layers have
// no place in a closed resonator's pencil: they are left out and said so.
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "fd/assembly.hpp"
#include "fd/eigenmode.hpp"

namespace quellon::fd {

struct ProblemFD;

namespace eigenmode_physics {

// The boundary models the analysis keeps (positions in problem.ports): the surface
// impedances and lumped elements.
std::vector<std::size_t> kept_models(const ProblemFD& problem);

// The kept models' surface terms at f_target as they enter the mass side, -T / k^2
// (k the normalised target wavenumber), in the numbering of `map` (DOF -> free index
// or -1).
std::vector<Triplet> mass_side_terms(const ProblemFD& problem, std::span<const std::int64_t> map, double f_target);

// One text per record the analysis leaves out, saying what becomes of it; empty when
// it leaves out nothing.
std::vector<std::string> left_out(const ProblemFD& problem);

// The warning of run_eigenmode for `left_out` texts (empty for none).
std::string left_out_warning(std::span<const std::string> texts);

// Whether a mode's own frequency changes the pencil: a conducting or dispersive
// material, or a kept surface model.
bool frequency_dependent(const ProblemFD& problem);

// Takes every mode to its own complex frequency (eigenvalue, frequencies and Q);
// pencil_mass[i] is x^T M x of mode i on the pencil it was found on. A mode whose
// functional has no root near its eigenvalue keeps it; the count of those is returned.
std::size_t at_own_frequency(const ProblemFD& problem, double f_target, std::span<const std::complex<double>> pencil_mass,
                             std::vector<Eigenmode>& modes);

}  // namespace eigenmode_physics
}  // namespace quellon::fd
