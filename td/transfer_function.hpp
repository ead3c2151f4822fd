#pragma once
// The field-to-field transfer function of the operator between two state entries: a
// pulse-driven run from the zero state recorded at one probe, and the bin-by-bin ratio
// of the response spectrum to the drive spectrum, bins with a drive at most 1 % of the
// peak drive bin set to zero.
#include <complex>
#include <cstddef>
#include <string>
#include <vector>

#include "common/index.hpp"
#include "common/result.hpp"
#include "td/run_records.hpp"
#include "td/session.hpp"
#include "td/transient.hpp"
#include "td/waveform.hpp"

namespace quellon::td {

struct TransferFunction {
  std::vector<double> frequencies;  // k / (dt N), N = steps + 1 samples
  std::vector<std::complex<double>> h;
  std::vector<std::string> warnings;   // the run's
  std::vector<std::string> fallbacks;  // the run's
};

// H[k] = Y[k] conj(X[k]) / |X[k]|^2 where |X[k]| > 0.01 max|X|, else 0; X and Y are the
// spectra of the drive samples w(k dt) and of the response, both of length N.
TransferFunction spectral_ratio(std::span<const double> drive, std::span<const double> response, double dt);

// The run (warm-up 0) and the ratio; fails with the run's text or the pulse's.
Result<TransferFunction, std::string> transfer_function(PyTdSession& session, Index source_dof, Index probe_dof,
                                                        Waveform* pulse, double dt, std::size_t steps,
                                                        const RunSettings& settings, const SignalCheck& check_signals);

}  // namespace quellon::td
