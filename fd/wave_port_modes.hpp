#pragma once
// A wave port's mode over the frequencies of its sweep. On a face of one material the
// solve at f0 serves every frequency exactly: the cut-off kc^2 = er ur k0(f0)^2 -
// beta(f0)^2 does not depend on the frequency, the transverse shape neither, and the
// power and impedance follow from the mode's face integrals. On a face of several
// materials the mode is solved again at sweep frequencies chosen by bisection and
// interpolated between them where the interpolation's error estimate allows; every
// solve is tied to its neighbour's sign so that the S-parameters do not jump in phase.
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "core/core.hpp"

namespace quellon::fd {

// One solve of the mode: frequency (Hz), propagation constant (per normalised length;
// 0 where the mode was not found), the factor that gives the mode's field the port's
// power, the impedance (ohm), the mode's wave admittance over beta, and the mode itself.
struct WaveModeSample {
  double f_hz = 0.0;
  double beta = 0.0;
  double field_scale = 0.0;
  double impedance = 0.0;
  double admittance_ratio = 1.0;
  PortMode mode;
  bool line = false;  // a line mode: its impedance is the line impedance of its voltage
};

// What the exact relation of a one-material face keeps from the solve at f0.
struct ExactDispersion {
  double er_ur = 1.0;     // er ur of the face
  double kc2 = 0.0;       // cut-off wavenumber squared, per normalised length squared
  double beta0_2 = 0.0;   // beta(f0)^2
  double t2 = 0.0;        // integral of |Et|^2
  double q_t = 0.0;       // integral of |Et|^2 / ur
  double q_z_beta2 = 0.0; // integral of Et . grad ez / ur times beta^2 (invariant)
  std::optional<double> voltage;  // a line mode's voltage
};

// The mode at one frequency: beta, impedance and up to three solved modes with the
// factors that combine them into the field carrying the port's power. The face absorbs
// the mode with j beta admittance_ratio: the mode's own wave admittance, Q / t2 of its
// power integrals (1 for a TE mode in a non-magnetic filling, k^2 / beta^2 for TM).
struct WaveModeAt {
  double beta = 0.0;
  double impedance = 0.0;
  double admittance_ratio = 1.0;
  std::array<const PortMode*, 3> modes{};
  std::array<double, 3> weights{};
  std::size_t count = 0;
};

struct WaveModeTable {
  std::vector<WaveModeSample> samples;  // by frequency; one on an exact table
  std::optional<ExactDispersion> exact;
  // Interpolation pieces over sample indices: two ends and, for a quadratic, a middle.
  struct Piece {
    std::size_t lo = 0, mid = 0, hi = 0;
    bool quadratic = false;
  };
  std::vector<Piece> pieces;
  double power = 0.0;       // W
  std::vector<double> tri_ur;  // ur per face triangle, for the power partner
  double ez_factor = 1.0;      // the longitudinal values' factor, for the power partner
  std::size_t solves = 0;   // eigen-solves made, the one at f0 included
  std::size_t sweep_frequencies = 0;  // distinct positive frequencies of the sweep
  double solve_ms = 0.0;    // their time

  WaveModeAt at(double f_hz, double k0) const;
};

// The solves a table is built from: the mode candidates at a frequency (Hz), in the
// solve's order.
using WaveModeSolver = std::function<std::vector<SolvedPortMode>(double f_hz)>;

namespace wave_modes {

// The largest relative miss of the straight line between an interval's ends at its
// solved middle that lets the quadratic through the three serve the interval.
inline constexpr double kInterpolationTolerance = 1e-3;

// The exact table of a one-material face from the solve at f0 (Hz).
WaveModeTable exact(const SolvedPortMode& solved, double f0_hz, double l0, double power);

// The table of a face of several materials: the solve at f0 (its sign is the port's),
// then solves at sweep frequencies chosen by bisection over `frequencies` (Hz), each
// the candidate closest in shape to its nearest solved neighbour among those of the
// same kind (line modes or not), so that the impedance keeps one definition.
WaveModeTable interpolated(SolvedPortMode reference, double f0_hz, std::span<const double> frequencies,
                           const WaveModeSolver& solve, double l0, double power);

}  // namespace wave_modes
}  // namespace quellon::fd
