#pragma once
// The machine's calibration of the numeric factorisation: measured kernel rates and
// parallel speedups, read once per process from a small text file named by a key of
// the machine's CPU and memory figures, in KSX_CALIB_CACHE or the per-user cache
// folder (~/.cache/quellon). A separate calibration run writes the file; the solver
// only reads it, and any problem with it means no calibration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sparse-solver/host_probe.hpp"

namespace kestrix {

struct Calibration {
  double rate_real = 0.0;     // GFLOP/s of the factorisation kernels, real arithmetic
  double rate_complex = 0.0;  // the same, complex arithmetic
  double speedup_max = 1.0;   // measured at threads_max threads
  std::uint64_t threads_max = 1;
  double speedup_4 = 1.0;     // at 4 threads
  double fifth_value = 0.1;   // the file's fifth number, kept unused
  std::uint64_t key = 0;
};

// The process-wide calibration: the physical CPU count and the calibration, if any.
struct MachineCalibration {
  std::uint64_t physical_cpus = 1;
  std::optional<Calibration> calibration;
};

namespace calibration {

// (physical << 40) ^ (online << 20) | whole GiB of memory (at most 20 bits).
std::uint64_t key(const SystemProbe& probe);

// "calib-{key:016x}.txt".
std::string file_name(std::uint64_t key);

// KSX_CALIB_CACHE as it is, else the per-user cache folder (host::cache_dir); none
// without a home folder.
std::optional<std::string> directory();

// The largest calibration file read: six numbers take a few dozen bytes.
inline constexpr std::size_t kMaxFileBytes = 4096;

// The numbers of a calibration file: rate_real, speedup_max, threads_max required,
// then rate_complex, the fifth value and speedup_4 optional (defaults derived from the
// required ones); none when a required number is missing or invalid.
std::optional<Calibration> parse(std::string_view text, std::uint64_t key);

// The calibration file of `key` in directory(); none when it is missing, unreadable,
// a symbolic link, not a regular file, larger than kMaxFileBytes, not UTF-8 text or
// invalid.
std::optional<Calibration> read(std::uint64_t key);

// Probed and read once per process (concurrent first callers wait).
const MachineCalibration& machine();

}  // namespace calibration
}  // namespace kestrix
