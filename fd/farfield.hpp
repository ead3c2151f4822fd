#pragma once
// The far-field radiation pattern of one solved field: equivalent surface currents on
// the model's far-field surface (or the absorbing outer boundary), an infinite ground
// plane by image currents where a flat conducting or magnetic wall closes that surface,
// and the radiation integral on a regular (theta, phi) grid with directivity, realised
// gain, axial ratio and the circular-polarisation gains.
//
// The transform gives the pattern's shape (the directivity) but over-reads its level
// when the currents sit on absorbing walls close to the radiator, where the field is
// not purely outgoing, and a flux integrated over faces inside the mesh is only as
// good as the mesh there. The radiated power is therefore taken from the solved
// system's own energy balance: what the absorbing walls take out plus what the
// elements between the surface and the walls dissipate (enclosed_power), and given
// beside the far field, which stays the transform's own: linear in the drive, so that
// the fields of several drives add to the pattern of their sum (an array's). The
// directivity is 4 pi U over the transform's own power, the realised gain the
// directivity times the balance's radiated over the port's incident power, and the
// radiation efficiency of a lossless model is 1 to the energy balance's rounding.
#include <array>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "fd/farfield_surface.hpp"
#include "fd/port.hpp"
#include "fd/sweep_result.hpp"

namespace quellon::fd {

struct ProblemFD;

// Matrices are row-major, one row per phi angle, n_theta values each.
struct RadiationPattern {
  std::size_t n_theta = 0;
  std::size_t n_phi = 0;
  std::vector<double> theta_rad;
  std::vector<double> phi_rad;
  std::vector<std::complex<double>> e_theta;  // V (r E with the distance phase removed)
  std::vector<std::complex<double>> e_phi;
  std::vector<double> directivity_dbi;
  std::vector<double> gain_dbi;
  std::vector<double> axial_ratio_db;
  std::vector<double> lcp_dbi;
  std::vector<double> rcp_dbi;
  double peak_directivity_dbi = 0.0;
  double peak_gain_dbi = 0.0;
  double radiated_power = 0.0;  // W: what the far field carries over the sphere
  // Radiated over accepted power; 1 when the accepted power is not known.
  double radiation_efficiency = 1.0;
};

// What the driven port sent into the model: its incident power and the fraction of it
// that did not come back out through the ports, 1 - sum_k |S_k,p|^2.
struct PortPower {
  double incident = 0.0;  // W; 0 when not known (a drive given as a field)
  double accepted = 1.0;  // in [0, 1]
};

// One quadrature point of the integration surface (or its image), physical units.
struct SurfaceSource {
  CVec3 j{};  // electric surface current, A/m
  CVec3 m{};  // magnetic surface current, V/m
  Vec3 r{};   // position, m
  double w = 0.0;  // quadrature weight times area, m^2
};

namespace farfield {

struct AngleSample {
  std::complex<double> e_theta;
  std::complex<double> e_phi;
  double u = 0.0;  // radiation intensity, W/sr
};

// The radiation integral of one direction (theta[theta_idx], phi[phi_idx]); zero below
// the plane.
AngleSample pattern_at(std::span<const SurfaceSource> sources, std::span<const double> theta,
                       std::span<const double> phi, const std::optional<GroundPlane>& plane, double k0,
                       std::size_t phi_idx, std::size_t theta_idx);

// Appends the image of every source in the plane (p0 scaled by l0 to metres).
void append_images(std::vector<SurfaceSource>& sources, const GroundPlane& plane, double l0);

// The pattern of the given sources (images included) on an n_theta x n_phi grid;
// directions run in parallel on the shared pool. The fields and the directivity are the
// sources' own. With `radiated` (W, the power measured on the mesh) that is the
// radiated power; without it the sources' sphere integral is. The realised gain is the
// directivity times radiated over incident power; without a known incident power it is
// the directivity times the accepted fraction. n_theta >= 2 and n_phi >= 1.
RadiationPattern radiate(std::span<const SurfaceSource> sources, const std::optional<GroundPlane>& plane, double k0,
                         const PortPower& port, std::size_t n_theta, std::size_t n_phi,
                         std::optional<double> radiated = std::nullopt);

// The power (W) that leaves the solution `u` through the faces `surface`, each face's
// normal pointing away from `reference` (normalised units) or, on the outer boundary,
// out of the mesh. On an absorbing face it is the power its boundary condition takes
// out, |n x E|^2 / (2 eta0) integrated (the j k0 Robin term of AbcBoundary). On a face
// inside the mesh it is the Poynting flux of E and H = curl E / (-j omega mu), H the
// mean of the two sides: accurate only to the discretisation (a percent or two above
// the power that crosses on elements of a sixth of a wavelength). Other outer faces
// (conductors, magnetic walls, ports, lumped and impedance sheets) radiate nothing.
double surface_power(const ProblemFD& problem, std::span<const std::complex<double>> u,
                     std::span<const Index> surface, const Vec3& reference, double omega);

// The power (W) that leaves through `surface`, exact for the discrete solution: the
// surface parts the elements the driven port's faces reach without crossing it (the
// inside) from the rest, and the power crossing it is what the absorbing faces beyond
// it (and those in it) take out plus what the elements, lumped elements and impedance
// sheets beyond it dissipate, from the matrices the system was assembled from (its
// share of the energy balance, so it never exceeds the accepted power). A port beyond
// it takes what the S-parameters count, no part of it. None when the surface does not
// part the model so, or when an absorbing face outside the surface or a matched layer
// lies inside (the surface then holds no radiator).
Result<std::optional<double>> enclosed_power(const ProblemFD& problem, std::span<const std::complex<double>> u,
                                             std::span<const Index> surface, std::size_t port_idx, double f_hz);

// A pattern, or why there is none.
struct PatternOutcome {
  std::optional<RadiationPattern> pattern;
  std::string why_none;  // empty with a pattern
};

// The pattern of the solution (freq_idx, port_idx); none (saying why) for indices
// without a solution, a model without absorbing faces or far-field surface, or an empty
// integration surface. The surface is the named one around the driven port or, without
// one, the absorbing outer faces (farfield_surface), each closed where it is open by a
// flat wall that does not absorb (the ground plane) or refused. Refuses n_theta < 2 or
// n_phi < 1, and a solution of another basis.
Result<PatternOutcome> compute(const ProblemFD& problem, const SweepResult& result, std::size_t freq_idx,
                               std::size_t port_idx, std::size_t n_theta, std::size_t n_phi);

}  // namespace farfield
}  // namespace quellon::fd
