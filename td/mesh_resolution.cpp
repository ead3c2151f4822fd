#include "td/mesh_resolution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <variant>

#include "common/text_format.hpp"

namespace quellon::td {
namespace {

// The DG order of Np nodes per element, (N+1)(N+2)(N+3)/6.
unsigned order_of(std::size_t np) {
  unsigned n = 0;
  while (static_cast<std::size_t>(n + 2) * (n + 3) * (n + 4) / 6 <= np) ++n;
  return n;
}

double longest_edge_of(const ElementGeometry& g) {
  // The Jacobian's columns are the edges from the first corner to the other three.
  std::array<Vec3, 3> e{};
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t p = 0; p < 3; ++p) e[c][p] = g.jacobian[p * 3 + c];
  const auto length = [](const Vec3& a, const Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
  };
  const Vec3 zero{};
  return std::max({length(e[0], zero), length(e[1], zero), length(e[2], zero), length(e[0], e[1]),
                   length(e[0], e[2]), length(e[1], e[2])});
}

// The largest of 1 and the three axes' values 1/inv.
double largest(const Vec3& inv) {
  double v = 1.0;
  for (const double x : inv)
    if (x > 0.0) v = std::max(v, 1.0 / x);
  return v;
}

}  // namespace

double coarse_limit(unsigned order) {
  // A straight WR-90 section driven over 8-12 GHz (upwind flux): |S21| falls short of the
  // lossless line by about 5 % per guided wavelength where the longest edges reach 0.33
  // of the wavelength at order 1 and 0.7 at order 2, and by under 1 % within 0.25 and
  // 0.54; order 3 loses 1 % at 0.95. The limits stop short of the 5 %.
  return 0.3 * static_cast<double>(order);
}

std::optional<CoarseElements> coarse_elements(const DgOperator& op, double f, double c) {
  if (!(f > 0.0) || !std::isfinite(f) || op.n_elem == 0) return std::nullopt;
  CoarseElements note;
  note.f = f;
  note.order = order_of(op.reference.np);
  note.limit = coarse_limit(note.order);
  note.n_elem = op.n_elem;
  std::size_t n_advised = 0;
  for (Index e = 0; e < op.n_elem; ++e) {
    const double index = std::sqrt(largest(op.inv_eps.at(e)) * largest(op.inv_mu.at(e)));
    const double wavelength = c / (f * index);
    const double h = longest_edge_of(op.geometry.at(e));
    const double ratio = h / wavelength;
    note.n_over += ratio > note.limit;
    n_advised += ratio > kAdviceOrder1;
    if (ratio > note.ratio) {
      note.ratio = ratio;
      note.h = h;
      note.wavelength = wavelength;
    }
  }
  if (note.n_over > 0) return note;
  // The README's WR-90 section at order 1 falls short of the lossless line's |S21| by
  // 0.018 where its longest edges reach 0.17 of the wavelength, 0.045 at 0.24 and 0.098 at
  // 0.32, over 2 guided wavelengths: past 0.2 the loss passes a few per cent.
  if (note.order != 1 || n_advised == 0) return std::nullopt;
  note.n_over = n_advised;
  note.limit = kAdviceOrder1;
  note.advisory = true;
  return note;
}

std::string coarse_elements_message(const CoarseElements& note, std::string_view source, TimeUnit unit) {
  if (note.advisory)
    return fmt::format(
        "DG order 1 is inaccurate on this mesh for {} ({}): {} of {} elements are longer than {} of the wavelength in "
        "their material, the longest {} times it ({} against {} in the mesh's unit). Order 1 damps a wave there by a "
        "few per cent per wavelength travelled (a WR-90 section loses about 1 % of |S21| per guided wavelength where "
        "its longest edges reach 0.17 of the wavelength, 2 % at 0.24, 5 % at 0.32), so spectra and S-parameters of a "
        "structure a few wavelengths long are off by several per cent. Raise the order, or refine the mesh to a tenth "
        "of the wavelength or less",
        unit.named_frequency(note.f), source, note.n_over, note.n_elem, text::fixed(note.limit, 1),
        text::fixed(note.ratio, 2), text::exponent(note.h, 2), text::exponent(note.wavelength, 2));
  return fmt::format(
      "the mesh is too coarse for {} ({}): {} of {} elements are longer than {} of the wavelength in their material, "
      "which DG order {} follows, the longest {} times it ({} against {} in the mesh's unit); the run cannot carry "
      "the wave there and its spectra and S-parameters are wrong, however long it runs. Refine the mesh, raise the "
      "order or lower the frequency, and check the model's length unit against c (a model in millimetres read as "
      "metres is 1000 times too large: give c = 2.99792458e11 for millimetres)",
      unit.named_frequency(note.f), source, note.n_over, note.n_elem, text::fixed(note.limit, 2), note.order,
      text::fixed(note.ratio, 2), text::exponent(note.h, 2), text::exponent(note.wavelength, 2));
}

std::optional<double> wave_port_frequency(const Model& model) {
  std::optional<double> top;
  for (const FaceSpec& spec : model.faces)
    if (const auto* w = std::get_if<FaceSpec::WaveNumerical>(&spec.value))
      if (w->f0 && std::isfinite(*w->f0)) top = std::max(top.value_or(*w->f0), *w->f0);
  return top;
}

double pulse_band_top(double tau, double f0) {
  // exp(-(t/tau)^2) has the spectrum exp(-(pi tau f)^2): half its peak at
  // pi tau f = sqrt(ln 2).
  return std::fabs(f0) + std::sqrt(std::numbers::ln2) / (std::numbers::pi * std::fabs(tau));
}

}  // namespace quellon::td
