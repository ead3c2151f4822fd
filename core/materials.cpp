/*
 * Turns material regions into one diagonal permittivity and one permeability tensor per
 * tetrahedron at a single frequency. material_tensors starts from vacuum, lets fill_regions sum
 * the regions, and then lets apply_layers overwrite the tetrahedra of absorbing layers, so the
 * order of these two calls decides which values win. The scalar functions at the end evaluate the
 * same dispersion models for one region without building tensors. Unacceptable material values and
 * layer thicknesses come back as errors, while tetrahedron or node numbers out of range go to
 * internal_error.
 */
#include "core/materials.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "core/constants.hpp"

namespace quellon::materials {
namespace {

enum class Bound { Positive, NonNegative };

// NaN and both infinities fail under either bound because finiteness is tested first. Zero passes
// NonNegative but not Positive.
bool within(double x, Bound b) { return std::isfinite(x) && (b == Bound::Positive ? x > 0.0 : x >= 0.0); }

std::string_view bound_text(Bound b) { return b == Bound::Positive ? "positive" : "non-negative"; }

Status check_value(std::string_view name, double x, Bound b) {
  if (within(x, b)) return {};
  return fail(Error::value(fmt::format("{} must be {} and finite, got {}", name, bound_text(b), text::record(x))));
}

Status check_diagonal(std::string_view name, const std::optional<Triple>& d, Bound b) {
  // An absent diagonal is valid, and returning here for it is what allows the message below to
  // dereference d.
  if (!d || (within((*d)[0], b) && within((*d)[1], b) && within((*d)[2], b))) return {};
  return fail(Error::value(fmt::format("{} must be three {}, finite numbers, got ({}, {}, {})", name, bound_text(b),
                                       text::record((*d)[0]), text::record((*d)[1]), text::record((*d)[2]))));
}

using Complex = std::complex<double>;

constexpr double kTwoPi = constants::TWO_PI;
constexpr double kEps0 = constants::EPS0;

// Slots 0, 4 and 8 are the row-major diagonal; the value-initialised rest stays zero.
MaterialTensor diagonal(Complex x, Complex y, Complex z) {
  MaterialTensor t{};
  t[0] = x;
  t[4] = y;
  t[8] = z;
  return t;
}

const MaterialTensor kVacuum = diagonal(1.0, 1.0, 1.0);

// eps_inf + (eps_s - eps_inf) / (1 + j omega tau)
Complex debye_permittivity(const Debye& d, double omega) {
  // The complex quotient is split into real and imaginary parts by multiplying with the conjugate
  // of the denominator. With er_inf 3, er_static 5 and omega tau 1, delta is 2 and den is 2, which
  // gives 4 - 1j; the negative imaginary part is loss.
  const double delta = d.er_static - d.er_inf;
  const double x = omega * d.tau_s;
  const double den = 1.0 + x * x;
  return {d.er_inf + delta / den, -delta * x / den};
}

// eps_inf - omega_p^2 / (omega^2 - j omega gamma)
Complex drude_permittivity(const Drude& d, double omega) {
  // Both frequencies are given in hertz and become angular here, to match omega. Expanding by the
  // conjugate makes den equal omega^4 + omega^2 gamma^2, so omega must not be zero. With er_inf 1,
  // wp 2, gamma 1 and omega 1, den is 2 and the result is -1 - 2j.
  const double wp = d.plasma_freq_hz * kTwoPi;
  const double gamma = d.damping_freq_hz * kTwoPi;
  const double w2 = omega * omega;
  const double den = w2 * w2 + w2 * gamma * gamma;
  const double wp2 = wp * wp;
  return {d.er_inf - wp2 * w2 / den, -wp2 * omega * gamma / den};
}

Complex dispersive_permittivity(const std::variant<Debye, Drude>& d, double omega) {
  return std::holds_alternative<Debye>(d) ? debye_permittivity(std::get<Debye>(d), omega)
                                          : drude_permittivity(std::get<Drude>(d), omega);
}

std::array<Complex, 3> region_permittivity(const MaterialRegion& r, double omega) {
  // Dispersion takes precedence and is isotropic: er and er_diag are ignored when it is set.
  if (r.dispersion) {
    const Complex e = dispersive_permittivity(*r.dispersion, omega);
    return {e, e, e};
  }
  const Triple e = r.er_diag.value_or(Triple{r.er, r.er, r.er});
  return {e[0], e[1], e[2]};
}

void check_tet(std::uint64_t t, std::size_t n, const char* what) {
  if (t >= n) internal_error(fmt::format("{} lists tetrahedron {} of {}", what, t, n));
}

// Sums the regions into the diagonals of eps and mu, then applies the loss tangent
// and (optionally) the conductivity. Tetrahedra no region lists stay vacuum: a zero
// permeability would make the curl-curl term infinite.
void fill_regions(std::span<const MaterialRegion> regions, bool fold_conductivity, double omega,
                  MaterialTensors& out) {
  const std::size_t n = out.eps.size();
  std::vector<Triple> tand(n, Triple{});
  std::vector<Triple> sigma(n, Triple{});
  std::vector<std::uint8_t> listed(n, 0);
  // The vacuum ones are cleared first because the regions are added with +=; starting from 1 would
  // shift every sum.
  for (auto& t : out.eps) t = MaterialTensor{};
  for (auto& t : out.mu) t = MaterialTensor{};

  for (const auto& r : regions) {
    const auto e = region_permittivity(r, omega);
    const Triple u = r.ur_diag.value_or(Triple{r.ur, r.ur, r.ur});
    const Triple s = r.cond_diag.value_or(Triple{r.conductivity, r.conductivity, r.conductivity});
    for (const std::uint64_t t : r.tets) {
      check_tet(t, n, "a material region");
      for (int a = 0; a < 3; ++a) {
        // The index 4 * a steps through the diagonal slots 0, 4 and 8. Contributions add up, so a
        // tetrahedron listed by regions with er 2 and 3 gets 5, and one listed twice by the same
        // region counts twice.
        out.eps[t][4 * a] += e[a];
        out.mu[t][4 * a] += u[a];
        tand[t][a] += r.tand;
        sigma[t][a] += s[a];
      }
      // A separate flag records membership, so that vacuum is restored only where no region
      // contributed.
      listed[t] = 1;
    }
  }

  const double we0 = omega * kEps0;
  for (std::size_t t = 0; t < n; ++t) {
    if (!listed[t]) {
      out.eps[t] = kVacuum;
      out.mu[t] = kVacuum;
      continue;
    }
    for (int a = 0; a < 3; ++a) {
      Complex& e = out.eps[t][4 * a];
      // The summed loss tangent scales the summed permittivity before conductivity is subtracted,
      // so it does not scale the conduction term. For er 4 and tand 0.01 this gives 4 - 0.04j.
      e *= Complex(1.0, -tand[t][a]);
      // -j sigma / (omega eps0), written as (j sigma omega eps0) / (omega eps0)^2
      if (fold_conductivity) e -= Complex(0.0, sigma[t][a] * we0 / (we0 * we0));
    }
  }
}

// The axis the layer grows along: the strictly largest component of the direction,
// ties going to the later axis.
int layer_axis(const Triple& d) {
  // Absolute values make (-1, 0, 0) choose x just as (1, 0, 0) does. For (1, 1, 0) the first test
  // fails and the second chooses y; a zero vector falls through to z.
  const double x = std::abs(d[0]), y = std::abs(d[1]), z = std::abs(d[2]);
  if (x > y && x > z) return 0;
  if (y > z) return 1;
  return 2;
}

void apply_layers(const PmlLayers& layers, MaterialTensors& out) {
  const std::size_t n = out.eps.size();
  for (const auto& layer : layers.regions) {
    const int axis = layer_axis(layer.direction);
    const double d = layer.direction[axis];
    // copysign would turn a NaN into plus or minus 1, so NaN is passed on and ends as depth 0
    // below.
    const double sign = std::isnan(d) ? d : std::copysign(1.0, d);
    for (const std::uint64_t t : layer.tets) {
      check_tet(t, n, "a layer");
      // The tensor arrays and the mesh are sized independently, so the number is checked against
      // both before either is indexed.
      check_tet(t, layers.mesh.tets.size(), "a layer (mesh)");
      double c = 0.0;
      for (const std::uint64_t node : layers.mesh.tets[t]) {
        if (node >= layers.mesh.nodes.size()) {
          internal_error(fmt::format("tetrahedron {} has node {} of {}", t, node,
                                     layers.mesh.nodes.size()));
        }
        c += layers.mesh.nodes[node][axis];
      }
      // The mean of the four corner coordinates is the centroid, so the stretch is constant within
      // a tetrahedron.
      c *= 0.25;
      // Depth is the fraction of the thickness past the inner face, counted along the growth
      // direction. With inner_face 2, thickness 0.5, a positive direction and a centroid at 2.25
      // it is 0.5; exponent 2 and delta_max 8 then give loss 2 and a stretch of 1 - 2j. Depth is
      // cut off at 0 but not at 1.
      const double q = (c - layer.inner_face) * sign / layer.thickness;
      const double depth = q > 0.0 ? q : 0.0;  // NaN counts as 0
      const double loss = layer.delta_max * std::pow(depth, layer.exponent);
      std::array<Complex, 3> s{1.0, 1.0, 1.0};
      s[axis] = Complex(1.0, -loss);
      // Only the growth axis has a factor other than 1. For growth along x this leaves 1/s on x
      // and s on both y and z.
      const Complex lx = s[1] * s[2] / s[0];
      const Complex ly = s[0] * s[2] / s[1];
      const Complex lz = s[0] * s[1] / s[2];
      // This assigns and does not multiply, so region values are dropped in favour of the layer's
      // base values, and a later layer replaces an earlier one on a shared tetrahedron.
      out.eps[t] = diagonal(layer.er_base * lx, layer.er_base * ly, layer.er_base * lz);
      out.mu[t] = diagonal(layer.ur_base * lx, layer.ur_base * ly, layer.ur_base * lz);
    }
  }
}

}  // namespace

Status check(const MaterialSpec& m) {
  QUELLON_TRY_STATUS(check_value("er", m.er, Bound::Positive));
  QUELLON_TRY_STATUS(check_value("ur", m.ur, Bound::Positive));
  QUELLON_TRY_STATUS(check_value("tand", m.tand, Bound::NonNegative));
  QUELLON_TRY_STATUS(check_value("conductivity", m.conductivity, Bound::NonNegative));
  QUELLON_TRY_STATUS(check_diagonal("cond_diag", m.cond_diag, Bound::NonNegative));
  QUELLON_TRY_STATUS(check_diagonal("er_diag", m.er_diag, Bound::Positive));
  QUELLON_TRY_STATUS(check_diagonal("ur_diag", m.ur_diag, Bound::Positive));
  if (m.debye) {
    QUELLON_TRY_STATUS(check_value("debye.er_inf", m.debye->er_inf, Bound::Positive));
    QUELLON_TRY_STATUS(check_value("debye.er_static", m.debye->er_static, Bound::Positive));
    QUELLON_TRY_STATUS(check_value("debye.tau_s", m.debye->tau_s, Bound::Positive));
  }
  // A zero plasma frequency is allowed: it removes the Drude term and leaves er_inf.
  if (m.drude) {
    QUELLON_TRY_STATUS(check_value("drude.er_inf", m.drude->er_inf, Bound::Positive));
    QUELLON_TRY_STATUS(check_value("drude.plasma_freq_hz", m.drude->plasma_freq_hz, Bound::NonNegative));
    QUELLON_TRY_STATUS(check_value("drude.damping_freq_hz", m.drude->damping_freq_hz, Bound::NonNegative));
  }
  return {};
}

Result<MaterialTensors> material_tensors(std::size_t n_tets,
                                         const std::optional<std::vector<MaterialRegion>>& regions,
                                         bool fold_conductivity,
                                         const std::optional<PmlLayers>& layers, double freq_hz) {
  // Thicknesses are checked before any tensor is allocated, because apply_layers divides by them.
  if (layers) {
    for (std::size_t i = 0; i < layers->regions.size(); ++i) {
      const double h = layers->regions[i].thickness;
      if (!(std::isfinite(h) && h > 0.0)) {
        return fail(Error::value(fmt::format(
            "perfectly matched layer {}: the thickness must be positive and finite, got {}", i,
            text::plain(h))));
      }
    }
  }
  MaterialTensors out;
  if (n_tets > out.eps.max_size()) internal_error("material tensors: capacity overflow");
  out.eps.assign(n_tets, kVacuum);
  out.mu.assign(n_tets, kVacuum);

  const double omega = freq_hz * kTwoPi;
  if (regions) fill_regions(*regions, fold_conductivity, omega, out);
  if (layers) apply_layers(*layers, out);
  return out;
}

// Without dispersion only the scalar er counts; er_diag, tand and conductivity do not enter the
// result.
Complex permittivity_at(const MaterialRegion& region, double f_hz) {
  if (!region.dispersion) return {region.er, 0.0};
  return dispersive_permittivity(*region.dispersion, kTwoPi * f_hz);
}

// Complex arithmetic replaces the split real and imaginary forms, which hold only for real omega;
// on the real axis both agree. The poles must be avoided: j / tau_s for Debye, and 0 and j gamma
// for Drude.
Complex permittivity_at_omega(const MaterialRegion& region, Complex omega) {
  if (!region.dispersion) return {region.er, 0.0};
  const Complex j(0.0, 1.0);
  if (const auto* d = std::get_if<Debye>(&*region.dispersion))
    return d->er_inf + (d->er_static - d->er_inf) / (1.0 + j * omega * d->tau_s);
  const Drude& d = std::get<Drude>(*region.dispersion);
  const double wp = d.plasma_freq_hz * kTwoPi;
  const double gamma = d.damping_freq_hz * kTwoPi;
  return d.er_inf - wp * wp / (omega * omega - j * omega * gamma);
}

}  // namespace quellon::materials
