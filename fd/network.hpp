#pragma once
// Network post-processing of a sweep's S-parameters: re-referencing them to new port
// impedances, and the Touchstone 1.0 text file.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "fd/sweep_result.hpp"

namespace quellon::fd {

// Number pairs of a Touchstone file: real/imaginary, magnitude/degrees, dB/degrees.
enum class TouchstoneFormat : std::uint8_t { Ri = 0, Ma = 1, Db = 2 };

namespace network {

// The option-line word of a format ("RI", "MA", "DB").
const char* format_word(TouchstoneFormat format);

// S-matrices referenced per frequency to the impedance rows `old_z` (ohm, one per
// port), re-referenced to `new_z`: one value for every port, or one per port. A
// negative impedance takes the imaginary square root. A port whose old impedance is
// +inf (a waveguide below cut-off) must carry no wave (zero row and column); it is
// then an open end of the new reference. Failures are ValueErrors with the message
// of the frequency concerned; nothing is returned then.
Result<std::vector<SMatrix>> renormalize(std::span<const SMatrix> s, std::span<const std::vector<double>> old_z,
                                         std::span<const double> new_z);

// Writes the S-matrices of `frequencies` (Hz) to a Touchstone 1.0 file at `path` (used
// unchanged), in increasing frequency whatever the order given, a frequency given
// twice once (its first S-matrix), each with the digits that keep it apart from its
// neighbours (7 significant ones, more where needed); `z0` fills the option line only. With `port_impedances` (one
// row per frequency, ohm) the values are as solved, each port referenced to its own
// impedance: a header comment says so, and after each frequency's data a comment line
// "! Port Impedance" gives every port's impedance as (real, imaginary) pairs, as 3D
// field tools write waveguide ports and scikit-rf reads them. File errors are OS errors
// with the system's text.
Status write_touchstone(std::span<const double> frequencies, std::span<const SMatrix> s, const std::string& path,
                        TouchstoneFormat format, double z0,
                        std::span<const std::vector<double>> port_impedances = {});

// The option-line reference of a file written as solved: the first finite positive
// impedance, frequency by frequency in the file's (increasing) order and port by port
// (port 1 at the file's first frequency unless it is below cut-off there), so that a
// file whose ports all share one impedance is a plain Touchstone file at it; 50 when
// there is none.
double as_solved_reference(std::span<const double> frequencies,
                           std::span<const std::vector<double>> port_impedances);

}  // namespace network
}  // namespace quellon::fd
