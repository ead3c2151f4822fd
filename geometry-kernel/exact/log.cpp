/*
 * Collects stage timings, metrics and records for each thread and prints the records the threshold
 * admits. begin creates the calling thread's state and stamps its start; the recording functions
 * and end only look that state up, so on a thread without begin nothing is stored. timing passes
 * through record, which prints by way of format_line before it appends to the list. end moves the
 * lists out to the caller. The print threshold is the one value here that threads share.
 */
#include "geometry-kernel/exact/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/diagnostics.hpp"
#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"

namespace tessark::log {

namespace {

// Relaxed order is enough, as no other data is published through this value. Since it is
// process-wide, a begin on one thread changes what the others print.
std::atomic<std::uint8_t> g_threshold{0};

struct ThreadState {
  std::optional<Instant> start;
  std::vector<Timing> timings;
  std::vector<Metric> metrics;
  std::vector<LogRecord> records;
  bool busy = false;  // a list is being changed
};

// Trivially destructible, so they stay readable while the thread's other
// thread_locals are torn down; the guard frees the state at thread exit.
thread_local ThreadState* t_state = nullptr;
thread_local bool t_torn_down = false;

// Frees the state at thread exit and raises t_torn_down, so that a later log call from another
// thread_local's destructor fails the assertion instead of allocating a state that nobody would
// free.
struct StateGuard {
  ~StateGuard() {
    delete t_state;
    t_state = nullptr;
    t_torn_down = true;
  }
};
thread_local StateGuard t_guard;

// Null on a thread that never called begin, because only begin goes through state(), which
// allocates.
ThreadState* existing_state() {
  QUELLON_ASSERT(!t_torn_down, "kernel log used while its thread ends");
  return t_state;
}

ThreadState& state() {
  ThreadState* s = existing_state();
  if (!s) {
    (void)&t_guard;  // registers the guard's destructor on this thread
    t_state = s = new ThreadState();
  }
  return *s;
}

// Exclusive use of the thread's lists for the duration of one change.
class ListLock {
 public:
  explicit ListLock(ThreadState& s) : s_(s) {
    // A plain bool suffices because the state belongs to one thread. The check catches nested use,
    // where a second change could reallocate a vector that the first is still working on.
    QUELLON_ASSERT(!s.busy, "kernel log re-entered while changing its lists");
    s.busy = true;
  }
  ~ListLock() { s_.busy = false; }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  ThreadState& s_;
};

// Whole seconds and the remaining nanoseconds are converted apart and then added: 1.5 s gives 1 +
// 500000000 / 1e9. Reversed instants give 0.
double seconds_between(Instant from, Instant to) {
  if (to < from) return 0.0;
  auto d = to - from;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// The threshold is one above the lowest level printed, leaving 0 for off. At 3, Warn (2 >= 2)
// prints and Info (1) does not; 4 would need a level of 3, so none of the three levels prints.
bool admitted(Level level) {
  std::uint8_t t = g_threshold.load(std::memory_order_relaxed);
  return t != 0 && static_cast<int>(level) >= t - 1;
}

void print(double elapsed_s, Level level, std::string_view stage, std::string_view message) {
  quellon::diagnostics::write(format_line(elapsed_s, level, stage, message));
}

void append_padded(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
  }
  return "INFO";
}

std::string format_line(double elapsed_s, Level level, std::string_view stage, std::string_view message) {
  std::string line;
  // The fixed parts add up to 20 characters: the brackets, the "s ", two spaces, the line feed,
  // and the padded 8 and 5. Longer text is never cut, only the alignment is lost.
  line.reserve(20 + stage.size() + message.size());
  line.push_back('[');
  append_padded(line, quellon::text::fixed(elapsed_s, 3), 8);
  line.append("s ");
  append_padded(line, level_name(level), 5);
  line.push_back(' ');
  line.append(stage);
  line.append("] ");
  line.append(message);
  line.push_back('\n');
  return line;
}

std::uint8_t parse_threshold(std::string_view value) {
  // Invalid UTF-8 decodes to replacement characters, which no accepted value contains.
  if (!quellon::utf8::valid(value)) return 0;
  std::string v = quellon::utf8::ascii_lower(quellon::utf8::trim_whitespace(value));
  if (v == "debug" || v == "trace") return 1;
  if (v == "1" || v == "on" || v == "yes" || v == "info" || v == "true") return 2;
  if (v == "warn" || v == "warning") return 3;
  if (v == "error") return 4;
  // Unknown words, an empty value, "0" and "off" all end here and turn printing off.
  return 0;
}

std::uint8_t threshold() { return g_threshold.load(std::memory_order_relaxed); }

void begin() {
  ThreadState& s = state();
  {
    // The lock covers only the clearing and is gone before the clock is stamped.
    ListLock lock(s);
    s.timings.clear();
    s.metrics.clear();
    s.records.clear();
  }
  s.start = Clock::now();
  if (const char* env = std::getenv("TESSARK_LOG")) g_threshold.store(parse_threshold(env), std::memory_order_relaxed);
}

double elapsed() {
  ThreadState* s = existing_state();
  if (!s || !s->start) return 0.0;
  return seconds_between(*s->start, Clock::now());
}

void record(Level level, std::string_view stage, std::string message) {
  // Read once, so the printed line and the stored record carry the same time.
  double e = elapsed();
  // The threshold governs printing alone: with a session open, records of every level are stored
  // below. Printing comes first because message is moved into the list afterwards.
  if (admitted(level)) print(e, level, stage, message);
  ThreadState* s = existing_state();
  if (!s || !s->start) return;
  ListLock lock(*s);
  s->records.push_back(LogRecord{std::string(stage), std::move(message), e, level});
}

void record_debug(std::string_view stage, std::string message) { record(Level::Debug, stage, std::move(message)); }

void record_step_facets(std::string message) { record(Level::Debug, "step.facets", std::move(message)); }

void record_min_angle(Level level, std::string message) { record(level, "mesher.min_angle", std::move(message)); }

void timing(std::string_view name, double seconds) {
  ThreadState* s = existing_state();
  bool session = s && s->start;
  if (session) {
    // This lock must end with the block, since record takes its own on the same state and would
    // trip the assertion.
    ListLock lock(*s);
    bool found = false;
    for (Timing& t : s->timings) {
      if (t.name == name) {
        t.seconds += seconds;
        found = true;
        break;
      }
    }
    if (!found) s->timings.push_back(Timing{std::string(name), seconds});
  }
  std::string message = quellon::text::fixed(seconds, 3);
  message.push_back('s');
  record(Level::Info, name, std::move(message));
}

void metric(std::string_view name, double value) {
  ThreadState* s = existing_state();
  if (!s || !s->start) return;
  ListLock lock(*s);
  s->metrics.push_back(Metric{std::string(name), value});
}

// The thread's start stays set, so whatever is logged after this call gathers in the emptied lists
// until the next begin or end.
Session end(Instant start) {
  Session out;
  if (ThreadState* s = existing_state()) {
    ListLock lock(*s);
    out.timings = std::move(s->timings);
    out.metrics = std::move(s->metrics);
    out.records = std::move(s->records);
    // A moved-from vector is only promised to be valid, not empty, hence the explicit clears.
    s->timings.clear();
    s->metrics.clear();
    s->records.clear();
  }
  Instant now = Clock::now();
  // Measured from the caller's start, not the thread's. A start that is not in the past leaves 0,
  // where a negative count would wrap in the unsigned field.
  if (now > start)
    out.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
  return out;
}

}  // namespace tessark::log
