/*
 * Refuses a sweep whose lowest frequency makes the model too small against the wavelength, and
 * reports the numbers behind the refusal.
 */
#include "fd/low_frequency.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "common/text_format.hpp"
#include "core/constants.hpp"

namespace quellon::fd {

Status check_low_frequencies(const TetMesh& mesh, std::span<const double> frequencies) {
  if (mesh.nodes.empty() || frequencies.empty()) return {};
  // k0 grows with frequency, so testing the lowest covers the whole list; the check for empty
  // input above makes it valid to dereference.
  const auto lowest = std::min_element(frequencies.begin(), frequencies.end());
  const double size = mesh.largest_extent_m();
  const double k0 = 2.0 * std::numbers::pi * *lowest / constants::C0;
  // With L = 0.1 m, 10 Hz gives about 2.1e-8 and is refused, while 10 GHz gives about 21 and
  // passes.
  if (!(k0 * size < kLowestWavenumberSize)) return {};
  return fail(Error::value(fmt::format(
      "frequency {} Hz (index {}) is too low for this mesh: k0·L = {} (k0 = 2πf/c0 = {} rad/m, L = {} m the model's "
      "largest extent), below {}, where the field equations lose their frequency terms to round-off and the solve is "
      "singular or noise; frequencies are in Hz (10 GHz is 1e10)",
      text::significant(*lowest, 4), lowest - frequencies.begin(), text::significant(k0 * size, 2),
      text::significant(k0, 3), text::significant(size, 4), text::significant(kLowestWavenumberSize, 1))));
}

}  // namespace quellon::fd
