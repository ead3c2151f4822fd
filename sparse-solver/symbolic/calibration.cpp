/*
 * Finds and reads the small text file of kernel rates and speedups measured for this machine.
 * machine() probes the host, and the probe's figures form the key that names the file; read opens
 * it in directory() and hands its bytes to parse, which fills in defaults for the optional
 * numbers. A missing or malformed file yields an empty optional rather than an error.
 */
#include "sparse-solver/symbolic/calibration.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "common/file_reader.hpp"
#include "common/host.hpp"
#include "common/utf8.hpp"

namespace kestrix::calibration {
namespace {

// A decimal floating-point number (an optional sign, "inf" and "nan" included).
std::optional<double> parse_double(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is stripped first; without this test "+-1"
    // would then pass as -1.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Decimal digits with an optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits,
    // reaching 2^64 - 1, while a 6 is refused.
    if (v > (~std::uint64_t{0} - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::uint64_t key(const SystemProbe& probe) {
  const std::uint64_t gib = std::min<std::uint64_t>(probe.total_ram >> 30, 1048575);
  // Eight physical and 16 online CPUs with 32 GiB give 0x80001000020, so the file is
  // calib-0000080001000020.txt. The cap on GiB keeps memory out of the CPU bits.
  return ((probe.physical_cpus << 40) ^ (probe.online_cpus << 20)) | gib;
}

std::string file_name(std::uint64_t key) { return fmt::format("calib-{:016x}.txt", key); }

std::optional<std::string> directory() {
  if (const char* dir = std::getenv("KSX_CALIB_CACHE")) return std::string(dir);
  return quellon::host::cache_dir();
}

std::optional<Calibration> parse(std::string_view text, std::uint64_t key) {
  if (!quellon::utf8::valid(text)) return std::nullopt;
  std::vector<std::string_view> tokens;
  quellon::utf8::split_whitespace(text, [&](std::size_t b, std::size_t e) {
    if (tokens.size() < 6) tokens.push_back(text.substr(b, e - b));
  });
  if (tokens.size() < 3) return std::nullopt;
  const auto rate = parse_double(tokens[0]);
  const auto speedup = parse_double(tokens[1]);
  const auto threads = parse_count(tokens[2]);
  if (!rate || !speedup || !threads) return std::nullopt;
  Calibration c;
  c.key = key;
  c.rate_real = *rate;
  c.speedup_max = *speedup;
  c.threads_max = *threads;
  auto optional = [&](std::size_t i) { return i < tokens.size() ? parse_double(tokens[i]) : std::nullopt; };
  c.rate_complex = optional(3).value_or(c.rate_real / 3.0);
  c.fifth_value = optional(4).value_or(0.1);
  // Straight line from speedup 1 at one thread to speedup_max at threads_max, read at 4 threads: 8
  // at 15 threads gives 1 + 7 * 3 / 14 = 2.5. Counts of 0 and 1 are split off, as the divisor
  // would wrap or be 0.
  const double straight = c.threads_max <= 1 ? 1.0
                                              : 1.0 + (c.speedup_max - 1.0) * 3.0 / static_cast<double>(c.threads_max - 1);
  c.speedup_4 = optional(5).value_or(straight);
  return c;
}

std::optional<Calibration> read(std::uint64_t key) {
  const std::optional<std::string> dir = directory();
  if (!dir) return std::nullopt;
  // Not through a link, only a regular file, only its first bytes: a planted link to
  // /dev/zero or a FIFO, or a huge file, costs nothing.
  auto file = quellon::InputFile::open(*dir + "/" + file_name(key), quellon::InputFile::Links::Refuse);
  if (!file || file->size() > kMaxFileBytes) return std::nullopt;
  // One byte beyond the limit, so a file that grew past it shows as got > kMaxFileBytes instead of
  // being cut short unnoticed.
  std::string text(kMaxFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file->fd(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxFileBytes) return std::nullopt;  // it grew since it was opened
  text.resize(got);
  return parse(text, key);
}

const MachineCalibration& machine() {
  static const MachineCalibration m = [] {
    const SystemProbe probe = host::probe();
    // An absent calibration is kept as well: a file written after the first call is not seen by
    // this process.
    return MachineCalibration{std::max<std::uint64_t>(probe.physical_cpus, 1), read(key(probe))};
  }();
  return m;
}

}  // namespace kestrix::calibration
