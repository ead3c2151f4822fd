#pragma once
// The solver's own level-gated log. The level is read once per process from KSX_LOG
// (a value that names no level is reported in one line and read as warning);
// admitted lines go to standard error as "HH:MM:SS - LEVEL - message" (UTC).
// Callers ask `log::enabled` before they build a message or read a clock.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrix {

enum class LogLevel : std::uint8_t { Debug = 10, Info = 20, Warning = 30, Error = 40, Off = 100 };

// "DEBUG", "INFO", "WARNING", "ERROR", "OFF".
std::string_view to_text(LogLevel level);

namespace log {

// The process-wide level; the first call reads KSX_LOG.
LogLevel level();

// Whether a line of `line_level` is written at the current level.
bool enabled(LogLevel line_level);

// Writes one line when its level is admitted.
void write(LogLevel line_level, std::string_view message);

// The level a KSX_LOG value selects: trimmed, ASCII letters folded; unknown, empty or
// invalid UTF-8 text gives Warning.
LogLevel parse_level(std::string_view value);

// The line reported about a KSX_LOG value that names no level (empty when the value
// is a level, or empty after trimming).
std::string unknown_level_message(std::string_view value);

// The line for a given number of seconds since 1970-01-01 UTC (negative counts as 0),
// without the line break.
std::string format_line(std::int64_t unix_seconds, LogLevel line_level, std::string_view message);

// Times one phase at Debug: reads the clock only when Debug is admitted and, on
// `finish`, writes "label: 12.3 ms".
class DebugTimer {
 public:
  explicit DebugTimer(std::string_view label);
  // Writes the line (once) and returns the elapsed milliseconds (0 when not timed).
  double finish();

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_{};
  bool active_ = false;
};

// Times the phases of one call at Debug: `mark` closes the phase running since the last
// mark (or the start), `finish` writes "name: 1.23ms threads=8 a=0.50ms b=0.73ms" (the
// total is the sum of the phases). Reads no clock unless Debug was admitted when made.
class PhaseTimer {
 public:
  PhaseTimer();
  void mark(std::string_view phase);
  void finish(std::string_view name, std::size_t threads);
  bool active() const { return active_; }

  static std::string line(std::string_view name, std::size_t threads,
                          const std::vector<std::pair<std::string, double>>& phases);

 private:
  std::vector<std::pair<std::string, double>> phases_;
  std::chrono::steady_clock::time_point last_{};
  bool active_ = false;
};

// Milliseconds since `start` on the monotonic clock, 0 when not later.
double elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace log
}  // namespace kestrix
