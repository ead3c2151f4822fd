#pragma once
// The log lines and metrics of one per-region call. Per-region calls run on pool
// workers, whose kernel log keeps no lists, so a call collects what it would log and
// hands it back with its result; the caller replays the regions' logs in region order
// on its own thread (where they print and join the session).
#include <string>
#include <string_view>
#include <vector>

#include "geometry-kernel/exact/log.hpp"

namespace tessark {

struct RegionLog {
  // DEBUG records: (stage, message).
  std::vector<std::pair<std::string, std::string>> records;
  std::vector<log::Metric> metrics;

  void debug(std::string_view stage, std::string message) { records.emplace_back(std::string(stage), std::move(message)); }
  void metric(std::string_view name, double value) { metrics.push_back(log::Metric{std::string(name), value}); }

  // Writes the records (DEBUG) and the metrics to the calling thread's log, in order.
  void replay() const {
    for (const auto& [stage, message] : records) log::record(log::Level::Debug, stage, message);
    for (const log::Metric& m : metrics) log::metric(m.name, m.value);
  }
};

}  // namespace tessark
