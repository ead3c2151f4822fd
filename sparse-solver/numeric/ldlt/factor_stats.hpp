#pragma once
// FactorStats: what one factorisation reports, kept by the solver until the next one
// replaces it, and its one-line text form for the INFO log.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sparse-solver/memory.hpp"

namespace kestrix {

// One timed phase: milliseconds, and its operation count and bytes when measured (else 0).
struct PhaseTiming {
  const char* name = "";
  double ms = 0.0;
  std::uint64_t work = 0;
  std::uint64_t bytes = 0;
};

struct FactorStats {
  std::optional<std::uint64_t> est_peak;  // bytes, from the storage plan
  StoragePlan plan;
  std::optional<std::uint64_t> pivots2x2;
  std::uint64_t perturbed = 0;
  std::vector<PhaseTiming> phases;  // in the order they ran
  std::string requested;            // ordering texts ("Auto", "MetisND", ...)
  std::string ordering;
  std::string scaling;
  std::string schedule;
  std::uint64_t supernodes = 0;
  std::uint64_t max_front = 0;
  std::uint64_t levels = 0;
  std::uint64_t btf_blocks = 0;
  std::vector<std::string> warnings;
  std::uint64_t threads = 0;
  std::uint64_t n = 0;
  std::uint64_t nnz_a = 0;
  std::uint64_t nnz_l = 0;

  // "LeftLooking n=... nnz(A)=... nnz(L)=... fill=... threads=... ordering=... phases,
  // rate and estimated peak", without prefix or line end.
  std::string line() const;
};

}  // namespace kestrix
