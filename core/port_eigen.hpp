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
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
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
  std::span<const double> tet_er;  // relative permittivity per tetrahedron (1 where missing)
  std::span<const double> tet_ur;  // relative permeability per tetrahedron (1 where missing)
  std::optional<std::span<const std::uint8_t>> pec_mask;  // per mesh node
  std::optional<std::span<const std::uint8_t>> pmc_mask;  // per mesh node
  double k0 = 0.0;  // per normalised length; <= 0: no frequency known
  // The scalar (TE, TM) potential: order 1 or 2 with its field exact on every triangle
  // (the field at the order of the elements it drives); 0 keeps the first-order
  // potential with its field averaged at the nodes, the form the time-domain sampler
  // reads.
  std::uint8_t scalar_order = 0;
  // The global axis that orients a degenerate set of modes (port_polarisation); none:
  // the default, x (y for a face across x).
  std::optional<std::array<double, 3>> polarisation;
};

// A solved mode with its effective index and the face integrals that its power and
// impedance come from. Et is the transverse field as the mode evaluates it (scale
// applied); for a vector mode ez is its longitudinal unknown in the same scale, so that
// Et + grad ez is the transverse magnetic field turned into the face (up to a factor
// that goes with the frequency), the part that carries power with Et.
struct SolvedPortMode {
  PortMode mode;
  double n_eff = 0.0;
  std::array<double, 2> er_range{1.0, 1.0};  // smallest and largest er of the face
  std::array<double, 2> ur_range{1.0, 1.0};  // the same for ur
  double transverse_norm = 0.0;     // integral of |Et|^2
  double power_transverse = 0.0;    // integral of |Et|^2 / ur
  double power_longitudinal = 0.0;  // integral of Et . grad ez / ur (0 for scalar modes)
  // For a line mode (TEM or quasi-TEM: a face of two or more conductors whose
  // transverse field lies mostly in the span of the face's static line fields, at any
  // frequency): the voltage between the reference conductor (the one of most nodes)
  // and the conductor it differs most from, from the conductor potentials of that
  // span's part of Et.
  std::optional<double> voltage;
  std::vector<double> tri_ur;  // ur per face triangle
  double ez_factor = 1.0;      // for eval_power_partner
  // The modes of the degenerate set this one belongs to, its own included: the others
  // have its cut-off and propagate with it.
  std::size_t set_size = 1;
  // The nearest other mode whose cut-off lies so close to this one's that the face
  // cannot tell the two from one mode split by its mesh (port_polarisation): its index
  // in the solve's order and the relative spread of their transverse wavenumbers
  // squared.
  struct Ambiguous {
    std::size_t index = 0;
    double spread = 0.0;
  };
  std::optional<Ambiguous> ambiguous;
};

namespace port_eigen {

// The planar mesh of the face: frame from the first triangle (its normal into the
// meshed volume), local node numbers in walk order, masks, and the outline nodes held
// at zero (outline edges between two magnetic-wall nodes excepted). None without
// triangles or without a normal.
std::optional<PortFaceMesh> face_mesh(const TetMesh& mesh, const PortModeInputs& in);

// A value error naming `what` (the port) when its polarisation axis has no part in the
// plane of its face; nothing for a port without an axis or a face without a normal.
Status check_polarisation(const TetMesh& mesh, const PortModeInputs& in, std::string_view what);

// The requested mode, or none when the face has no such mode (or a solve failed).
std::optional<SolvedPortMode> solve_port_modes(const TetMesh& mesh, const PortModeInputs& in,
                                               const SparseFactorMaker& solver);
// Modes 0 .. last (fewer when the face has fewer), each finished as solve_port_modes
// finishes its one; in.mode_index is not read.
std::vector<SolvedPortMode> solve_port_mode_range(const TetMesh& mesh, const PortModeInputs& in,
                                                  const SparseFactorMaker& solver, std::size_t last);

// The static field of a two-conductor line on the face: the potential that is 1 on the
// outline nodes and outline-edge midpoints that `high` marks (given their mesh
// position) and 0 on the rest of the outline, at order 1 or 2, and its field
// -grad(potential), scaled so that the largest vertex value is 1. No sign convention
// is applied: the field runs from the high conductor to the low one. None when either
// part of the outline is empty or the solve fails.
std::optional<PortMode> static_line_mode(const TetMesh& mesh, std::span<const Index> face_triangles,
                                         std::uint8_t order,
                                         const std::function<bool(const std::array<double, 3>&)>& high,
                                         const SparseFactorMaker& solver);

// The integral of f(t, l) over the face's triangles with the seven-point rule of degree
// 5: per triangle its area times the weighted sum at the rule's barycentric points.
double integrate_face(const PortFaceMesh& face,
                      const std::function<double(std::size_t, const std::array<double, 3>&)>& f);

}  // namespace port_eigen
}  // namespace quellon
