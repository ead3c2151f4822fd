/*
 * Gates log lines by one process-wide level and writes the admitted ones through the shared
 * diagnostics writer. The level is settled by the first call that needs it and stays fixed, so a
 * later change of KSX_LOG has no effect. Every line passes the same gate in `write`, which builds
 * the text first and takes a mutex just for the output. The two timers ask the gate once, in their
 * constructors, and do nothing afterwards if Debug was not admitted.
 */
#include "sparse-solver/log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/diagnostics.hpp"
#include "common/utf8.hpp"

namespace kestrix {

std::string_view to_text(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Off: return "OFF";
  }
  return "OFF";
}

namespace log {
namespace {

std::mutex g_write_mutex;

// The level a trimmed, lower-cased value names, if any.
std::optional<LogLevel> named_level(std::string_view v) {
  if (v == "debug") return LogLevel::Debug;
  if (v == "info") return LogLevel::Info;
  if (v == "warn" || v == "warning") return LogLevel::Warning;
  if (v == "error") return LogLevel::Error;
  if (v == "off" || v == "none" || v == "disabled" || v == "0") return LogLevel::Off;
  return std::nullopt;
}

}  // namespace

// Applies the same trimming and folding as unknown_level_message; the two must stay in step, or a
// value could be reported as ignored and still take effect.
LogLevel parse_level(std::string_view value) {
  if (!quellon::utf8::valid(value)) return LogLevel::Warning;
  return named_level(quellon::utf8::ascii_lower(quellon::utf8::trim_whitespace(value)))
      .value_or(LogLevel::Warning);
}

std::string unknown_level_message(std::string_view value) {
  if (quellon::utf8::valid(value)) {
    const std::string v = quellon::utf8::ascii_lower(quellon::utf8::trim_whitespace(value));
    if (v.empty() || named_level(v)) return {};
  }
  return fmt::format("KSX_LOG=\"{}\" is not a log level (debug, info, warn, warning, error, off, "
                     "none, disabled, 0): ignored, using warning",
                     value);
}

LogLevel level() {
  // Function-local static: initialised once, other threads wait for it.
  static const LogLevel current = [] {
    const char* v = std::getenv("KSX_LOG");
    if (!v) return LogLevel::Warning;
    // Goes straight to the diagnostics writer: log::write would call level() again while this
    // static is still being initialised.
    if (const std::string note = unknown_level_message(v); !note.empty())
      quellon::diagnostics::write(note + "\n");
    return parse_level(v);
  }();
  return current;
}

// Off needs its own test on the line's side: its number, 100, is above every other level and would
// otherwise pass the comparison.
bool enabled(LogLevel line_level) {
  LogLevel cur = level();
  return cur != LogLevel::Off && line_level != LogLevel::Off &&
         static_cast<int>(line_level) >= static_cast<int>(cur);
}

std::string format_line(std::int64_t unix_seconds, LogLevel line_level, std::string_view message) {
  // Keeps just the time of day: 90061 s leaves 3661, printed as 01:01:01.
  std::int64_t s = unix_seconds > 0 ? unix_seconds % 86400 : 0;
  return fmt::format("{:02}:{:02}:{:02} - {} - {}", s / 3600, (s % 3600) / 60, s % 60, to_text(line_level),
                     message);
}

void write(LogLevel line_level, std::string_view message) {
  if (!enabled(line_level)) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line =
      format_line(std::chrono::duration_cast<std::chrono::seconds>(now).count(), line_level, message);
  line.push_back('\n');
  std::lock_guard lock(g_write_mutex);
  quellon::diagnostics::write(line);
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() <= 0) return 0.0;
  return std::chrono::duration<double, std::milli>(d).count();
}

DebugTimer::DebugTimer(std::string_view label) : active_(enabled(LogLevel::Debug)) {
  if (active_) {
    label_ = label;
    start_ = std::chrono::steady_clock::now();
  }
}

double DebugTimer::finish() {
  if (!active_) return 0.0;
  // Cleared before writing, so a second call returns 0 and logs nothing.
  active_ = false;
  double ms = elapsed_ms(start_);
  write(LogLevel::Debug, fmt::format("{}: {:.1f} ms", label_, ms));
  return ms;
}


PhaseTimer::PhaseTimer() : active_(enabled(LogLevel::Debug)) {
  if (active_) last_ = std::chrono::steady_clock::now();
}

void PhaseTimer::mark(std::string_view phase) {
  if (!active_) return;
  phases_.emplace_back(std::string(phase), elapsed_ms(last_));
  // Reads the clock again after storing the phase, so the cost of storing it is not charged to the
  // next one. Time between the last mark and `finish` appears in no phase and not in the total.
  last_ = std::chrono::steady_clock::now();
}

void PhaseTimer::finish(std::string_view name, std::size_t threads) {
  if (!active_) return;
  write(LogLevel::Debug, line(name, threads, phases_));
  active_ = false;
}

std::string PhaseTimer::line(std::string_view name, std::size_t threads,
                             const std::vector<std::pair<std::string, double>>& phases) {
  double total = 0;
  std::string parts;
  for (const auto& [phase, ms] : phases) {
    total += ms;
    parts += fmt::format("{}{}={:.2f}ms", parts.empty() ? "" : " ", phase, ms);
  }
  return fmt::format("{}: {:.2f}ms threads={} {}", name, total, threads, parts);
}

}  // namespace log
}  // namespace kestrix
