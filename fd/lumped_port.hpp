#pragma once
// A lumped port: a resistive sheet of z0 (with optional series L and C) across a gap,
// driven by a voltage and read back by the voltage across it.
#include <complex>
#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "fd/boundary_inputs.hpp"

namespace quellon::fd {

struct LumpedPort : PlainSurfaceTerm {
  std::optional<double> c;  // series capacitance, F
  double z0 = 0.0;          // port resistance, ohm
  double l = 0.0;           // series inductance, H
  double w = 0.0;           // normalised sheet width across the current
  double h = 0.0;           // normalised gap length along the current
  std::uint64_t number = 0;
  double power = 0.0;       // incident power, W
  Vec3 direction{};         // unit current direction

  static Result<LumpedPort> create(const FaceSpec::Lumped& spec, const BoundaryInputs& in);

  std::uint64_t port_number() const { return number; }
  double incident_power() const { return power; }
  double beta(const FreqContext&) const { return 0.0; }
  std::complex<double> gamma(const FreqContext& ctx) const;
  std::optional<Vec3> mode_field(const FreqContext&, const Vec3&) const { return direction; }
  std::optional<CVec3> source_term(const FreqContext& ctx, const Vec3&) const;
  double impedance(const FreqContext&) const { return z0; }
  std::optional<LumpedExcitation> lumped_excitation() const;
  // Read by its voltage, not by a projection.
  std::optional<Vec3> reading_field(const FreqContext&, const Vec3&) const { return std::nullopt; }
  // The sheet acts on the voltage it is read by, the mean field along the current: a
  // field that varies across the sheet would otherwise lose more in it than |V|^2 / z0,
  // power that S11 does not count.
  std::optional<Vec3> voltage_axis() const { return direction; }
};

}  // namespace quellon::fd
