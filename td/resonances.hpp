#pragma once
// Resonant frequencies of an operator, lowest first, by a shift-invert Krylov method:
// Arnoldi on T = A (A^2 + w^2)^-1 with a small shift w, whose largest eigenvalues
// theta = lambda / (lambda^2 + w^2) belong to the oscillations of lowest frequency and
// which maps the static (curl-free) part of the spectrum to 0. (A - i w)^-1 comes from
// one sparse factorisation of the symmetric system J (M A - i w M) (M the energy mass,
// J = +1 on E rows and -1 on H rows; Debye polarisation eliminated node by node), and
// one solve gives (A^2 + w^2)^-1 x = Im (A - i w)^-1 x / w.
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <vector>

#include "common/result.hpp"
#include "td/explicit.hpp"

namespace quellon::td {

struct DgOperator;

// A mode whose jumps would cost it, under the upwind flux, more than this fraction of
// its angular frequency in damping is spurious, not a resonance (see jump_ratio).
inline constexpr double SPURIOUS_JUMP_RATIO = 1.0;

// Operations of the factorisation a resonance search accepts (a few minutes of a
// multicore machine); a larger one is refused.
inline constexpr std::uint64_t RESONANCE_WORK_LIMIT = 2'000'000'000'000ULL;

// Up to n (at least one) distinct oscillation frequencies |Im lambda| c / 2 pi, the
// lowest, ascending (eigenvalues closer to static than |Im lambda| <= 1e-3 |lambda| are
// left out, frequencies within 0.1 % of a kept one merged, and so are spurious modes,
// whose jumps from element to element the upwind flux would damp at more than
// SPURIOUS_JUMP_RATIO times their angular frequency). With a flux other than upwind the
// modes are those of the upwind operator of the same mesh and order: the central flux
// leaves undamped spurious modes among the physical ones, down to the lowest
// frequencies. Refuses an operator whose factorisation needs more operations than
// RESONANCE_WORK_LIMIT (Runtime) or more memory than the process may still take (Memory). `check` is asked between Krylov steps; an
// interrupt ends the search with its text. `stop` ends the factorisation and its solves
// within a step of theirs.
Result<std::vector<double>> cavity_resonances(const DgOperator& op, double c, std::size_t n,
                                              const SignalCheck& check = {}, std::stop_token stop = {});

// The largest entry of J K - (J K)^T relative to the largest of J K, K = M A over the
// field block (with the matched ports' corrections): the symmetry the search relies on.
double symmetry_defect(const DgOperator& op);

}  // namespace quellon::td
