#pragma once
// How columns are grouped into supernodes and how the finish orders the tree; one
// field of the solver settings.
#include <cstdint>
#include <optional>

namespace kestrix {

// Adjacency merges only supernodes the size-ordered postorder made adjacent; Renumber
// reorders so mergeable children end next to their parents; Auto picks by branching.
enum class AmalgamationMode : std::uint8_t { Adjacency = 0, Renumber = 1, Auto = 2 };

// Merges that may add explicit zeros, for wide enough matrices.
struct RelaxedAmalgamation {
  std::uint64_t max_width = 0;
  std::uint64_t max_zeros = 0;
};

struct SupernodeSettings {
  std::optional<RelaxedAmalgamation> relaxed;
  std::uint64_t small_width = 16;
  std::uint64_t relax_min_n = 1024;
  double auto_branch_ratio = 0.05;
  std::uint64_t root_cap_min_n = 1024;
  double root_cap_fraction = 0.05;
  std::uint64_t root_cap_max = 2048;
  AmalgamationMode amalgamation_mode = AmalgamationMode::Auto;
};

}  // namespace kestrix
