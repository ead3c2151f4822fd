#pragma once
// A session's elements against the wavelength of the frequencies a run carries: an
// element longer than its DG order follows cannot carry the wave (a model drawn in
// millimetres and read as metres is the common cause), and a run on it returns
// spectra and S-parameters that are wrong, however long it runs.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/model.hpp"
#include "td/operator.hpp"
#include "td/time_unit.hpp"

namespace quellon::td {

struct CoarseElements {
  double f = 0.0;           // the frequency checked, in the session's inverse time unit
  unsigned order = 1;       // the DG order
  double limit = 0.0;       // the longest edge over the wavelength that order follows
  std::size_t n_over = 0;   // elements past it
  std::size_t n_elem = 0;
  double ratio = 0.0;       // the largest longest-edge-over-wavelength
  double h = 0.0;           // the longest edge of that element, mesh units
  double wavelength = 0.0;  // in its material, mesh units
  // None past the limit, but some past the advisory limit of order 1 (n_over counts
  // them, `limit` is it): the run's results are off by several per cent.
  bool advisory = false;
};

// The longest edge, as a share of the wavelength in its material, that a DG order
// follows.
double coarse_limit(unsigned order);

// Short of that limit, order 1 still damps a wave by a few per cent per wavelength
// where its elements pass this share (see the .cpp).
inline constexpr double kAdviceOrder1 = 0.2;

// The operator's elements at frequency `f` (inverse time unit of a session whose speed
// of light is `c` mesh units per time unit): a note when some are past the limit of
// the order, else, at order 1, an advisory one when some are past kAdviceOrder1.
std::optional<CoarseElements> coarse_elements(const DgOperator& op, double f, double c);

// The warning; `source` names where the frequency comes from, `unit` the session's
// time unit.
std::string coarse_elements_message(const CoarseElements& note, std::string_view source, TimeUnit unit);

// The highest f0 of the model's wave ports, the only frequencies a model names.
std::optional<double> wave_port_frequency(const Model& model);

// The top of a Gaussian pulse's band: where its spectrum falls to half of its peak
// above the carrier `f0` (0 for the bare Gaussian); `tau` its width.
double pulse_band_top(double tau, double f0);

}  // namespace quellon::td
