#pragma once
// The discrete gradients among the free DOFs of an eigenmode analysis: the gradient of
// every nodal hat function off the perfect conductors (its edges' Whitney functions,
// +-1 / length) and of every edge bubble l_a l_b (the edge's second function alone).
// They span the kernel of the curl-curl matrix, eigenvalue 0 of every pencil. The
// shift-invert iteration keeps its vectors M-orthogonal to them: left alone, rounding
// brings them back at every solve, and where the pencil is complex (surface
// impedances, conductors) their unconverged Ritz values crowd out every mode farther
// from the target than the gradients' own distance k_target^2.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "common/result.hpp"
#include "core/core.hpp"
#include "core/linalg.hpp"
#include "fd/row_compressed.hpp"

namespace quellon::fd {

struct ProblemFD;

namespace eigenmode {

// G by rows: free DOF i holds at most two columns (-1 for none) with their values.
struct GradientColumns {
  std::vector<std::array<std::int64_t, 2>> column;
  std::vector<std::array<double, 2>> value;
  std::size_t n_columns = 0;
};

// The gradient columns in the free numbering `free_map` (DOF -> free index or -1),
// without those with a tangential part on `grounded_faces` (faces whose surface term
// sits on the stiffness side, which lifts such gradients off the kernel). On a part of
// the mesh that nothing grounds, one node is left out: the gradient of the constant is
// zero.
GradientColumns gradient_columns(const ProblemFD& problem, std::span<const std::int64_t> free_map,
                                 std::size_t n_free, std::span<const Index> grounded_faces);

struct GradientSpace {
  GradientColumns g;
  SparseLdlt<std::complex<double>> gram;  // G^T M G

  // z -= G (G^T M G)^-1 G^T (M z): the M-orthogonal projection away from the
  // gradients, mz = M z given. Fails with the solver's message.
  Status project(std::span<std::complex<double>> z, std::span<const std::complex<double>> mz) const;
};

// The gradient space with G^T M G factored, M the pencil's mass (values compressed on
// `pattern`); none when no free DOF carries a gradient. Fails with the solver's
// message, or when a stop is requested meanwhile.
Result<std::optional<GradientSpace>> gradient_space(const ProblemFD& problem, std::span<const std::int64_t> free_map,
                                                    std::span<const Index> grounded_faces,
                                                    const RowCompressed& pattern,
                                                    std::span<const std::complex<double>> mass,
                                                    const std::stop_token& stop = {});

}  // namespace eigenmode
}  // namespace quellon::fd
