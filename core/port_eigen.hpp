#pragma once
// The guided modes of a port face by a two-dimensional finite-element eigen-solve on
// the face's triangles: scalar TM and TE (nodal potential, cut-off wavenumber as the
// eigenvalue) or the full vector field (effective index as the eigenvalue). The solve
// returns one mode, normalised and with a fixed sign, with its effective index.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/mesh.hpp"
#include "core/port_mode.hpp"

namespace quellon {

// A real symmetric sparse solver as the mode solves use it: factor the matrix of a
// triplet list (both triangles given, repeated positions summed), refactor new values
// of the same pattern, and solve in place. Each returns false on failure.
class SparseFactor {
 public:
  virtual ~SparseFactor() = default;
  virtual bool factorize(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols,
                         std::span<const double> vals) = 0;
  virtual bool refactor(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols,
                        std::span<const double> vals) = 0;
  virtual bool solve(std::span<double> rhs) = 0;
};

// Makes a fresh solver for one mode solve.
using SparseFactorMaker = std::function<std::unique_ptr<SparseFactor>()>;

// The system's own sparse solver behind the seam: a real SparseLdlt per mode solve
// (refactor reuses its analysis; a failure is also written on standard error).
SparseFactorMaker sparse_ldlt_factor();

enum class PortFormulation : std::uint8_t { Tm = 0, Te = 1, Vector = 2 };

struct PortModeInputs {
  std::span<const Index> face_triangles;  // mesh triangles of the face, in tag-group order
  PortFormulation formulation = PortFormulation::Vector;
  std::size_t mode_index = 0;
  std::span<const double> tet_er;  // relative permittivity per tetrahedron (vector solve only)
  std::optional<std::span<const std::uint8_t>> pec_mask;  // per mesh node
  std::optional<std::span<const std::uint8_t>> pmc_mask;  // per mesh node
  double k0 = 0.0;  // per normalised length; <= 0: no frequency known
};

struct SolvedPortMode {
  PortMode mode;
  double n_eff = 0.0;
};

namespace port_eigen {

// The planar mesh of the face: frame from the first triangle (its normal into the
// meshed volume), local node numbers in walk order, masks, and the outline nodes held
// at zero (outline edges between two magnetic-wall nodes excepted). None without
// triangles or without a normal.
std::optional<PortFaceMesh> face_mesh(const TetMesh& mesh, const PortModeInputs& in);

// The requested mode, or none when the face has no such mode (or a solve failed).
std::optional<SolvedPortMode> solve_port_modes(const TetMesh& mesh, const PortModeInputs& in,
                                               const SparseFactorMaker& solver);

}  // namespace port_eigen
}  // namespace quellon
