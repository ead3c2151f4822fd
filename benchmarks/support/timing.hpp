#pragma once
// Wall-clock timing and the median of repeated runs, shared by the benchmarks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace quellon::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The middle value, or the mean of the two middle ones; NaN for no runs.
inline double median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

}  // namespace quellon::bench
