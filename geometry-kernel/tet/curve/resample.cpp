#include "geometry-kernel/tet/curve/resample.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/memory_budget.hpp"
#include "common/numeric_cast.hpp"
#include "common/text_format.hpp"

namespace tessark::curve {

namespace {

using namespace vec3;

constexpr int SIZE_PROBES = 32;               // plus the end
constexpr double SHORTEST_FINE_STEP = 0.05;   // relative to the smallest size
constexpr double FINE_SAMPLES_PER_STEP = 4;
constexpr double MIN_FINE = 64, MAX_FINE = 8192;
constexpr double SIZE_FLOOR = 1e-12;
constexpr double MIN_GRADING = 1e-6;
constexpr double MAX_TURN = 2.0943951023931953;  // 2π/3 per segment on average
constexpr double TURN_SLACK = 1e-9;
constexpr double MIN_COUNT_STEP = 1e-30;
// What a mesh point of an edge costs its caller: the parameter and the point made of it.
constexpr std::uint64_t BYTES_PER_POINT = sizeof(double) + sizeof(Vec3);
// Counts below this many bytes are not worth reading the memory limits for.
constexpr std::uint64_t CHECK_FROM_BYTES = std::uint64_t{64} << 20;

// The size at x; std::fmin ignores a NaN operand.
double size_at(const EdgeSizing& sizing, const Vec3& x) { return std::fmin(sizing.field.size_at(x), sizing.cap); }

// A count from a real value: the nearest or ceiling integer, 0 for negative or NaN,
// saturating above.
std::uint64_t to_count(double x) { return quellon::saturating_cast<std::uint64_t>(x); }

// The angle between consecutive chords, summed along the fine points.
struct TurnSum {
  Vec3 previous{};
  Vec3 last_chord{};
  std::size_t points = 0;
  double total = 0.0;

  void add(const Vec3& p) {
    if (points > 0) {
      const Vec3 chord = sub(p, previous);
      if (points > 1) {
        const double l1 = dot(last_chord, last_chord), l2 = dot(chord, chord);
        if (l1 > 0 && l2 > 0)
          total += std::acos(std::clamp(dot(last_chord, chord) / (std::sqrt(l1) * std::sqrt(l2)), -1.0, 1.0));
      }
      last_chord = chord;
    }
    previous = p;
    ++points;
  }
};

// Refuses n + 1 points that would not fit what the process can still allocate.
quellon::Status check_count(std::uint64_t n, double length, double smallest_size, std::uint32_t edge) {
  const std::uint64_t bytes = quellon::memory::times(quellon::memory::plus(n, 1), BYTES_PER_POINT);
  if (bytes < CHECK_FROM_BYTES) return {};
  const std::string what = fmt::format("resampling edge {}", edge);
  const std::string advice =
      fmt::format("the edge of length {} has sizes down to {}: raise its size or its tolerance",
                  quellon::text::record(length), quellon::text::record(smallest_size));
  if (bytes == std::numeric_limits<std::uint64_t>::max())
    return quellon::fail(quellon::Error::memory(
        fmt::format("{}: more mesh points than memory can address; {}", what, advice)));
  quellon::memory::PeakEstimate estimate;
  estimate.add(fmt::format("{} mesh points", n + 1), bytes);
  return quellon::memory::check(what, estimate, advice);
}

}  // namespace

quellon::Result<std::vector<double>> resample(const CurveKind& curve, const CurvatureRule& rule,
                                              const EdgeSizing& sizing, double grading, double size_floor,
                                              std::uint32_t edge) {
  const double length = curve.param_end();
  double smallest = std::numeric_limits<double>::infinity();
  for (int k = 0; k <= SIZE_PROBES; ++k)
    smallest = std::fmin(smallest, size_at(sizing, polyline_point_at(sizing.polyline, length * k / SIZE_PROBES)));
  if (!(length > 0) || !(smallest > 0)) return std::vector<double>{0.0};

  // Fine grid: a few samples per step the smallest size allows, within fixed bounds.
  const double fine_step = std::fmax(rule.step(smallest), SHORTEST_FINE_STEP * smallest);
  const double wanted = FINE_SAMPLES_PER_STEP * std::ceil(length / fine_step);
  const auto fine = static_cast<std::size_t>(std::fmin(std::fmax(wanted, MIN_FINE), MAX_FINE));
  const double delta = length / static_cast<double>(fine);

  // h[i]: the size at the fine sample s_i, limited by the bend radius there.
  std::vector<double> h(fine + 1);
  double smallest_h = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i <= fine; ++i) {
    const double s = static_cast<double>(i) * delta;
    double size = size_at(sizing, polyline_point_at(sizing.polyline, s));
    const double radius = curve.bend_at(s);
    if (std::isfinite(radius)) size = std::fmin(size, rule.step(radius));
    h[i] = std::fmax(std::fmax(size, size_floor), SIZE_FLOOR);
    smallest_h = std::fmin(smallest_h, h[i]);
  }

  // Grading both ways: over δ a size may grow by q^(δ/h). A size not above its
  // neighbour's needs no power (the factor is at least 1).
  const double log_q = std::log(1 + std::fmax(grading, MIN_GRADING));
  for (std::size_t i = 1; i <= fine; ++i)
    if (h[i] > h[i - 1]) h[i] = std::fmin(h[i], h[i - 1] * std::exp(log_q * (delta / h[i - 1])));
  for (std::size_t i = fine; i >= 1; --i)
    if (h[i - 1] > h[i]) h[i - 1] = std::fmin(h[i - 1], h[i] * std::exp(log_q * (delta / h[i])));

  // The count integral of 1/h by trapezoids, written over h: c[i] replaces h[i].
  std::vector<double>& c = h;
  double inverse_before = 1.0 / h[0];
  c[0] = 0.0;
  for (std::size_t i = 0; i < fine; ++i) {
    const double inverse_next = 1.0 / h[i + 1];
    c[i + 1] = c[i] + delta * (inverse_before + inverse_next) / 2;
    inverse_before = inverse_next;
  }
  const double total = c[fine];

  TurnSum turn;
  for (std::size_t i = 0; i <= fine; ++i) turn.add(curve.point_at(static_cast<double>(i) * delta));

  const std::uint64_t n =
      std::max({to_count(std::round(total)), to_count(std::ceil(turn.total / MAX_TURN - TURN_SLACK)), std::uint64_t{1}});
  if (quellon::Status fits = check_count(n, length, smallest_h, edge); !fits.ok())
    return quellon::fail(std::move(fits).error());

  // Equal shares of the integral: the target's fine interval by a forward scan (targets
  // rise, so the scan never goes back), then linear inside it.
  std::vector<double> params(n + 1);
  params[0] = 0.0;
  std::size_t k = 1;
  for (std::uint64_t l = 1; l < n; ++l) {
    const double target = total * static_cast<double>(l) / static_cast<double>(n);
    while (k <= fine && c[k] < target) ++k;
    const std::size_t j = std::min(k, fine), i = j - 1;
    const double f = std::clamp((target - c[i]) / std::fmax(c[j] - c[i], MIN_COUNT_STEP), 0.0, 1.0);
    // δ · (i + f) may round above L near the end; the points must not fall back.
    params[l] = std::fmin(delta * (static_cast<double>(i) + f), length);
  }
  params[n] = length;
  return params;
}

}  // namespace tessark::curve
