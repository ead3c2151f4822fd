#pragma once
// The geometry kernel's log: named stage timings, named metrics and records with a
// level, a dotted stage name and a message, all kept per thread without locks. A
// caller opens a session on its thread with `begin`, the stages below add to it, and
// `end` hands the three lists back. Records admitted by the process-wide threshold
// (set from TESSARK_LOG at every `begin`) also print to standard error as
//   "[   0.500s  INFO mesh.total] 1.235s".
// A thread that never began a session keeps no lists (pool workers would only pile
// them up); its records still print, with an elapsed time of 0.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::log {

enum class Level : std::uint8_t { Debug = 0, Info = 1, Warn = 2 };

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

struct Timing {
  std::string name;
  double seconds = 0.0;
};

struct Metric {
  std::string name;
  double value = 0.0;
};

struct LogRecord {
  std::string stage;
  std::string message;
  double elapsed = 0.0;  // seconds since the thread's begin
  Level level = Level::Info;
};

// What `end` hands back: the thread's lists and the milliseconds since the caller's start.
struct Session {
  std::vector<Timing> timings;
  std::vector<Metric> metrics;
  std::vector<LogRecord> records;
  std::uint64_t elapsed_ms = 0;
};

// Empties the thread's lists, starts its clock and rereads TESSARK_LOG (an unset
// variable leaves the threshold as it was).
void begin();
// Adds the seconds to the entry of that name (or appends one) and makes an INFO record
// "{seconds:.3f}s" under the name.
void timing(std::string_view name, double seconds);
// Appends (name, value); repeated names give repeated entries. Prints nothing.
void metric(std::string_view name, double value);
void record(Level level, std::string_view stage, std::string message);
void record_debug(std::string_view stage, std::string message);
// A DEBUG record under "step.facets".
void record_step_facets(std::string message);
// A record under "mesher.min_angle".
void record_min_angle(Level level, std::string message);
// Seconds since this thread's begin; 0 without one.
double elapsed();
// Moves the thread's lists out (leaving them empty); the thread's clock keeps running.
Session end(Instant start);

// The threshold: 0 off, 1 debug, 2 info, 3 warn, 4 error.
std::uint8_t threshold();
// The threshold a TESSARK_LOG value selects.
std::uint8_t parse_threshold(std::string_view value);
// "DEBUG", "INFO", "WARN".
std::string_view level_name(Level level);
// The printed line, line feed included.
std::string format_line(double elapsed_s, Level level, std::string_view stage, std::string_view message);

}  // namespace tessark::log
