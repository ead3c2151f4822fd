#pragma once
// The memory a frequency-domain run will need beyond what the process holds, from
// counts known after set-up, and its refusal before the first large allocation. The
// factor's size comes from a geometric nested dissection of the tetrahedra: halves
// split at the median centroid across their longest extent, the DOFs of the entities
// both halves touch eliminated last.
#include <cstdint>
#include <optional>

#include "common/memory_budget.hpp"
#include "common/result.hpp"

namespace quellon::fd {

struct ProblemFD;

namespace memory_estimate {

// What the estimate of a run is made of.
struct RunCounts {
  std::uint64_t tets = 0;
  std::uint64_t dofs = 0;          // every DOF of the basis
  std::uint64_t free_dofs = 0;     // the system's order
  std::uint64_t element_triplets = 0;  // sum of n_t^2 over the tetrahedra
  std::uint64_t kept_triplets = 0;     // those whose DOFs are both free
  std::uint64_t face_triplets = 0;     // free triplets of the boundary-model faces
  double order2_share = 0.0;           // share of tetrahedra of order 2
  double factor_entries = 0.0;         // forecast panel entries of the factor
  std::uint64_t rhs = 1;               // right-hand sides solved at once (driven ports)
  std::uint64_t solutions = 1;         // frequencies whose solutions are kept
  std::uint64_t threads = 1;
  bool conducting = false;
  bool dispersive = false;
  bool follows_frequency = false;  // the eigenmode pencil changes with the frequency
};

// Panel entries of the factor of the problem's free system as the nested dissection
// above predicts them (a model of the solver's own ordering, within about a quarter).
double forecast_factor_entries(const ProblemFD& problem);

// Panel entries of the factor that the solver plans for the problem's free system, from
// its symbolic analysis of the pattern (lower triangles of the tetrahedra's free DOFs);
// none when the pattern and its analysis would take more than `budget` bytes or the
// analysis fails.
std::optional<double> analysed_factor_entries(const ProblemFD& problem, std::uint64_t budget);

// The counts of a sweep (full or adaptive) and of an eigenmode analysis.
RunCounts sweep_counts(const ProblemFD& problem);

// The peak of a full sweep, an adaptive sweep (`samples` full solves of a reduced basis
// of up to 2 rhs vectors each) and an eigenmode analysis of `n_modes` modes.
memory::PeakEstimate full_sweep_peak(const RunCounts& c);
memory::PeakEstimate adaptive_sweep_peak(const RunCounts& c, std::uint64_t samples);
memory::PeakEstimate eigenmode_peak(const RunCounts& c, std::uint64_t n_modes);

// The estimate of the problem's sweep (full or adaptive, as its settings say) and of
// its eigenmode analysis, with the OpenBLAS buffers still to be mapped.
memory::PeakEstimate sweep_estimate(const ProblemFD& problem);
memory::PeakEstimate eigenmode_estimate(const ProblemFD& problem);

// Refuses a run of the problem (its sweep, or its eigenmode analysis) whose estimated
// peak exceeds what the process may still take; ErrorKind::Memory.
Status check_sweep(const ProblemFD& problem);
Status check_eigenmode(const ProblemFD& problem);

}  // namespace memory_estimate
}  // namespace quellon::fd
