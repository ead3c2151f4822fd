#pragma once
// The solve with a factor P S A S P^T = L D L^T and its layout, on a work block that
// the driver has already permuted and scaled (n x nrhs, row-major): the forward sweep
// L y = b over subtrees then levels, the diagonal step with D's 1x1 and 2x2 pivots, and
// the backward sweep L^T x = z over levels then subtrees. Phase timings go to the
// solver's log at DEBUG.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/numeric/supernodal/solve_kernels.hpp"
#include "sparse-solver/solver_error.hpp"

namespace kestrix::supernodal {

// The D of a factor (see bunch_kaufman.hpp for the 2x2 convention).
template <class T>
struct DiagonalPart {
  std::span<const T> d_diag, d_sub;
  std::span<const std::uint8_t> kind;
  Index n = 0;
};

// Scratch of one solve call; a caller may keep it for later solves.
template <class T>
struct SolveWorkspace {
  std::vector<NodeWorkspace<T>> subtrees, levels;
  NodeWorkspace<T> direct;
  std::vector<T> level_buffer;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;  // (weight, piece) of a parallel loop
  bool parallel = false;
};

// One right-hand side: x (n values) is overwritten with the solution. A stop request
// seen between the sweeps' steps fails the solve with Interrupted (x then unusable).
template <class T>
quellon::Result<void, SolverError> solve(const SolveLayout<T>& layout, const DiagonalPart<T>& d, std::span<T> x,
                                         SolveWorkspace<T>& ws, std::stop_token stop = {});

// nrhs right-hand sides carried through every step together: x holds n * nrhs values.
template <class T>
quellon::Result<void, SolverError> solve_block(const SolveLayout<T>& layout, const DiagonalPart<T>& d,
                                               std::size_t nrhs, std::span<T> x, SolveWorkspace<T>& ws,
                                               std::stop_token stop = {});

// x := D^-1 x; an exactly zero pivot or 2x2 determinant is NumericallyRankDeficient.
template <class T>
quellon::Result<void, SolverError> solve_diagonal(const DiagonalPart<T>& d, std::size_t nrhs, std::span<T> x);

}  // namespace kestrix::supernodal
