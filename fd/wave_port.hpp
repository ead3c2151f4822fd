#pragma once
// A numerical wave port: driven and read in a mode of its face that a two-dimensional
// eigen-solve finds (scalar TE or TM at the elements' order on a face of one material,
// or the full vector field for any face). The solve at the port's f0 fixes the mode and
// its sign; wave_port_modes carries it to every frequency of the sweep.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "fd/boundary_inputs.hpp"
#include "fd/wave_port_modes.hpp"

namespace quellon::fd {

struct WavePort : PlainSurfaceTerm, ModalReadout {
  PortMode mode;            // the mode solved at f0
  WaveModeTable modes;      // the mode at every frequency
  std::uint64_t number = 0;
  double power = 0.0;       // W
  double n_eff = 0.0;       // effective index at f0
  // What the user should know of the port's face: another propagating mode of its
  // mode's cut-off that it does not count, or a mode too close to tell from its own.
  std::vector<std::string> notes;

  static Result<WavePort> create(const FaceSpec::WaveNumerical& spec, const BoundaryInputs& in);

  std::uint64_t port_number() const { return number; }
  double incident_power() const { return power; }
  // The propagation constant; 0 where the mode does not propagate.
  double beta(const FreqContext& ctx) const { return modes.at(ctx.f_hz, ctx.k0).beta; }
  // j times the mode's wave admittance in units of 1 / (omega mu0): j beta for TE, j k^2 / beta
  // for TM, so that the face absorbs its own mode whatever its kind.
  std::complex<double> gamma(const FreqContext& ctx) const;
  // The mode's transverse field carrying `power`; zero where the mode does not propagate.
  std::optional<Vec3> mode_field(const FreqContext& ctx, const Vec3& x) const;
  // The incident mode's source: its magnetic field's, the power partner times j beta,
  // on a face of several materials; gamma times its electric field on one material.
  std::optional<CVec3> source_term(const FreqContext& ctx, const Vec3& x) const;
  // TE and TM modes: their wave impedance (+inf for TE, 0 for TM below cut-off); a line
  // mode (TEM or quasi-TEM): the line impedance V^2 / (2 P) of its voltage between the
  // conductors and its power; any other mode the impedance |Et|^2 / (2 P) of its power.
  double impedance(const FreqContext& ctx) const { return modes.at(ctx.f_hz, ctx.k0).impedance; }
  // On a face of several materials: the mode's power partner (its transverse magnetic
  // field turned into the face), scaled like the mode field; none on a face of one
  // material, where that partner is the mode field times a constant.
  std::optional<Vec3> reading_field(const FreqContext& ctx, const Vec3& x) const;
  // On a face of several materials the surface term also carries the mode's own
  // magnetic field (assembly's modal correction), which changes with the frequency
  // beyond gamma.
  bool separable() const { return modes.exact.has_value(); }
};

}  // namespace quellon::fd
