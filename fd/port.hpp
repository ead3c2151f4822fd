#pragma once
// What every boundary model (port or surface condition) shares: the per-frequency
// context, the lumped excitation record and the small formulas several kinds use.
// The kinds themselves live one per file; boundary_model.hpp lists them.
#include <array>
#include <complex>
#include <cstdint>
#include <optional>

#include "core/core.hpp"

namespace quellon::fd {

using Vec3 = std::array<double, 3>;
using CVec3 = std::array<std::complex<double>, 3>;

// One frequency as the boundary models see it. Wavenumbers are per normalised length.
struct FreqContext {
  double f_hz = 0.0;
  double k0 = 0.0;     // 2 pi f / c0 * l0
  double omega = 0.0;  // 2 pi f, rad/s
  double l0 = 1.0;     // normalisation length, m

  static FreqContext at(double f_hz, double l0) {
    return {f_hz, constants::TWO_PI * f_hz / constants::C0 * l0, constants::TWO_PI * f_hz, l0};
  }
};

// The voltage drive of a lumped port: the current direction, the gap length along it
// (normalised) and the voltage amplitude in volts.
struct LumpedExcitation {
  Vec3 direction{};
  double length = 0.0;
  double voltage = 0.0;
};

// n x v for a real n and a complex v (surface currents, tangential fields).
inline CVec3 cross_complex(const Vec3& n, const CVec3& v) {
  return {n[1] * v[2] - n[2] * v[1], n[2] * v[0] - n[0] * v[2], n[0] * v[1] - n[1] * v[0]};
}

namespace port_terms {

// The Robin coefficient j k0 eta0 / zs of a sheet of impedance zs (ohm).
inline std::complex<double> sheet_gamma(double k0, std::complex<double> zs) {
  const double n = std::norm(zs);
  const double s = k0 * constants::ETA0;
  return {s * zs.imag() / n, s * zs.real() / n};
}

// -2j beta e: the source density of an incident mode e.
inline CVec3 incident_source(double beta, const Vec3& e) {
  return {std::complex<double>(0.0, -2.0 * beta * e[0]), std::complex<double>(0.0, -2.0 * beta * e[1]),
          std::complex<double>(0.0, -2.0 * beta * e[2])};
}

}  // namespace port_terms
}  // namespace quellon::fd
