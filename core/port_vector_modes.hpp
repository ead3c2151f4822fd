#pragma once
// The full-vector guided modes of a planar port face: transverse field in
// second-order edge elements, longitudinal field in second-order nodal elements,
// eigenvalue n_eff^2. Shift-and-invert Arnoldi over a fixed sequence of shifts from
// high to low effective index; spurious and unconverged Ritz pairs are rejected and
// degenerate findings grouped.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/port_eigen.hpp"
#include "core/port_mode.hpp"

namespace quellon {

// One vector mode: two coefficients per face edge and per triangle (transverse), one
// per node and per edge (longitudinal); constrained entities hold zeros.
struct VectorModeRecord {
  std::vector<std::array<double, 2>> edge_dofs;
  std::vector<std::array<double, 2>> face_dofs;
  std::vector<double> ez_nodes;
  std::vector<double> ez_edges;
  double n_eff = 0.0;
  double curl_ratio = 0.0;  // k_t^2 / k0^2: the transverse curl's share, 0 for a TEM mode
  // The share of the transverse field (in the integral of er |Et|^2) that lies in the
  // span of the face's static line fields: near 1 for a line mode (TEM or quasi-TEM) at
  // every frequency, near 0 for any other mode; 0 on a face of one conductor.
  double line_share = 0.0;
  bool sign_fixed = false;  // the member of a degenerate set, its sign set by the axis
  std::size_t set_size = 1;  // members of its degenerate set
  std::optional<SolvedPortMode::Ambiguous> ambiguous;  // index among all the solve found
};

namespace port_eigen {

// At most n_modes modes in decreasing n_eff; empty when none is found. k0 is in the
// units of face.nodes; tri_er and tri_ur hold one relative permittivity and
// permeability per triangle; line_fields are the face's static line fields sampled as
// sample_transverse samples them (none on a face of one conductor). A degenerate set
// counts once, as its member that `axis` picks (port_polarisation); two single modes
// closer than the face can tell apart are ordered by the axis when the user gave it
// (`axis_given`), else each record names the other. Writes the PORT_EIGEN_DEBUG lines
// to standard error when that variable is set.
std::vector<VectorModeRecord> solve_vector_modes(const PortFaceMesh& face, std::span<const double> tri_er,
                                                 std::span<const double> tri_ur, std::size_t n_modes, double k0,
                                                 const std::array<double, 3>& axis, bool axis_given,
                                                 std::span<const std::vector<std::array<double, 2>>> line_fields,
                                                 SparseFactor& solver);

}  // namespace port_eigen
}  // namespace quellon
