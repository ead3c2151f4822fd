#pragma once
// LdltSettings: every knob of the sparse LDL^T solver (ordering, supernodes, threads,
// scaling, numeric tuning). The front end builds one with these defaults for every
// matrix; only the ordering choice ever differs in this program.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// Fixed ordering or the race of candidates (Auto).
enum class OrderingChoice : std::uint8_t { Auto = 0, Amd = 1, Amf = 2, MetisND = 3, Rcm = 4 };

// How the finish phase orders the assembly tree.
enum class AmalgamationMode : std::uint8_t { Adjacency = 0, Renumber = 1, Auto = 2 };

// Thread setting: Fixed(k) uses k threads, Auto(max) lets the cost model choose up to
// max, Current takes the size of the caller's pool. A count of 0 means the online CPUs.
struct ThreadCount {
  enum class Mode : std::uint8_t { Fixed = 0, Auto = 1, Current = 2 };
  Mode mode = Mode::Auto;
  std::size_t count = 0;

  static ThreadCount fixed(std::size_t k) { return {Mode::Fixed, k}; }
  static ThreadCount automatic(std::size_t max) { return {Mode::Auto, max}; }
  static ThreadCount current() { return {Mode::Current, 0}; }
  bool operator==(const ThreadCount&) const = default;
};

// Symmetric scaling before the factorisation; External carries one factor per column.
struct Scaling {
  enum class Kind : std::uint8_t { InfNorm = 0, OnePassInfNorm = 1, Mc64Symmetric = 2, Identity = 3, External = 4 };
  Kind kind = Kind::OnePassInfNorm;
  std::vector<double> external;

  static Scaling of(Kind k) { return {k, {}}; }
  static Scaling external_factors(std::vector<double> v) { return {Kind::External, std::move(v)}; }
  bool operator==(const Scaling&) const = default;
};

// Perturbation of tiny pivots: Auto derives a value from the matrix, Off uses none,
// Fixed uses `value` (floored at 0).
struct PivotPerturbation {
  enum class Kind : std::uint8_t { Auto = 0, Off = 1, Fixed = 2 };
  Kind kind = Kind::Off;
  double value = 0.0;
  bool operator==(const PivotPerturbation&) const = default;
};

struct Pivoting {
  PivotPerturbation perturbation;
  // Not used by the LDL^T path (Bunch-Kaufman pivots the whole fully-summed block);
  // kept so that a changed value can be reported as ignored.
  double threshold = 0.1;
};

struct RelaxedAmalgamation {
  std::size_t max_width = 0;
  std::size_t max_zeros = 0;
};

// Supernode grouping and postorder of the symbolic analysis.
struct SupernodeSettings {
  // Supernodes of 3D problems are a few columns wide without it, too narrow for the dense
  // products; a merge may add up to 8 rows of explicit zeros to the child's columns and
  // make a supernode up to 64 columns wide (from relax_min_n columns on).
  std::optional<RelaxedAmalgamation> relaxed = RelaxedAmalgamation{64, 8};
  std::size_t small_width = 16;
  std::size_t relax_min_n = 1024;
  double auto_branch_ratio = 0.05;
  std::size_t root_cap_min_n = 1024;
  double root_cap_fraction = 0.05;
  std::size_t root_cap_max = 2048;
  AmalgamationMode amalgamation_mode = AmalgamationMode::Auto;
};

// Nested-dissection tuning values (the seed is added per run).
struct NdSettings {
  double two_hop_ratio = 0.85;
  double imbalance = 0.2;
  std::uint64_t sep_stall_limit = 1048576;
  double sep_worsen_factor = 4.0;
  std::uint64_t parallel_min_vertices = 4096;
  std::uint64_t parallel_contract_min_edges = 200000;
  std::int32_t initial_trials = 7;
  std::int32_t coarsen_to = 120;
  std::uint32_t leaf_size = 200;
  std::int32_t refine_passes = 10;
};

// The orderings raced by default.
inline constexpr std::array<OrderingChoice, 3> DEFAULT_ORDERINGS{OrderingChoice::Amd, OrderingChoice::Amf,
                                                                  OrderingChoice::Rcm};

// Orderings and their race.
struct OrderingSettings {
  std::vector<OrderingChoice> candidates{DEFAULT_ORDERINGS.begin(), DEFAULT_ORDERINGS.end()};
  std::uint64_t race_min_n = 10000;
  std::uint64_t nd_cost_threshold = 1250000000;
  std::uint64_t cost_parallelism = 4;
  std::uint64_t early_nd_entries = 2000000;
  std::uint64_t nd_seeds = 3;
  std::uint64_t wide_nd_work = 50000000000;
  bool wide_nd = false;
  double amd_dense = 10.0;
  bool amd_aggressive = true;
  // A permutation to use instead of any ordering; shared by every copy.
  std::shared_ptr<const std::vector<std::uint64_t>> given_ordering;
  double supervariable_ratio = 0.95;
  std::uint64_t seed = 1;
  NdSettings nd_options;
  double amf_dense = 10.0;
  OrderingChoice choice = OrderingChoice::Auto;
};

// An LU setting that the LDL^T path ignores; kept so that a change can be reported.
struct Matching {
  double tolerance = 1e-10;
  bool enabled = true;
};

// Tuning values of the numeric factorisation and solve.
struct NumericTuning {
  std::uint64_t pivot_block_cols = 64;  // raised to at least 8 where read
  std::uint64_t small_update_work = 4096;
  std::uint64_t product_parallel_work = 1000000;
  std::uint64_t dense_parallel_work = 8000000;
  std::uint64_t update_parallel_work = 100000000;
  std::uint64_t product_block_cols = 256;
  std::uint64_t rows_below_block_cols = 16;
  std::uint64_t split_product_intensity = 64;
  std::uint64_t split_product_block = 256;
  bool trailing_product = true;
  std::uint64_t solve_subtree_divisor = 128;
  std::uint64_t solve_block_cols = 512;
  std::uint64_t solve_sub_block_cols = 32;
  std::uint64_t solve_big_node_entries = 262144;
  std::uint64_t solve_parallel_min_entries = 1048576;
};

struct LdltSettings {
  // Relative drop tolerance of the panel finalisation; absent means no dropping.
  std::optional<double> leading_option;
  SupernodeSettings supernode_settings;
  Pivoting pivoting;
  ThreadCount threads = ThreadCount::automatic(0);
  OrderingSettings ordering_settings;
  Scaling scaling;
  Matching matching;
  NumericTuning numeric_tuning;
  // The caller's stop request, shared by every copy: the analysis polls it between
  // orderings and dissection steps, the factorisation between supernodes and pivot
  // blocks, the solve between its steps; a stopped call fails with Interrupted.
  std::stop_token stop;
  // Told the number of supernodes factored so far after each one, on the thread that
  // factored it and before its parent starts: a caller can follow the factorisation
  // or request its stop at a known point. Empty: not called.
  std::function<void(std::uint64_t)> progress;

  // Warnings about settings that the LDL^T path ignores; empty for the defaults.
  std::vector<std::string> validate() const;

  // A copy whose threads become Fixed(k); Current stays Current (with count k).
  LdltSettings with_threads(std::size_t k) const;
};

// Variant names ("MetisND", "Renumber", "OnePassInfNorm").
std::string_view to_text(OrderingChoice choice);
std::string_view to_text(AmalgamationMode mode);
// The variant name; External is followed by its factors: "External([1.0, 0.5])".
std::string to_text(const Scaling& scaling);

}  // namespace kestrix
