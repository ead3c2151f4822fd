#pragma once
// The electric field of a solution vector at points: the element basis of one
// tetrahedron, E and curl E there, the tetrahedron that holds a point (a grid of
// tetrahedron centroids), and the field at any point of the mesh. Coordinates and
// results are in normalised units; the per-node fields convert back to metres.
//
// Sign: a solution vector holds the negated field coefficients (the port sources are
// -2j beta e), so every evaluation here is E = -sum u_i N_i.
#include <absl/container/flat_hash_map.h>

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/core.hpp"
#include "fd/basis.hpp"
#include "fd/coefficients.hpp"
#include "fd/port.hpp"
#include "fd/tet_assembly.hpp"

namespace quellon::fd {

struct ProblemFD;

// Point location by a uniform grid: every tetrahedron is registered in the one cell
// that holds its centroid; a cell's list is in ascending tetrahedron order. A locator
// without cells (an empty mesh, or a cell size that is not finite and positive)
// answers every query by a linear scan.
struct TetLocator {
  using Cell = std::array<std::int32_t, 3>;
  double cell_size = 0.0;
  absl::flat_hash_map<Cell, std::uint32_t> cells;  // cell -> its slot in `offsets`
  std::vector<std::size_t> offsets;                // slots + 1
  std::vector<Index> tets;                         // the cells' lists, slot after slot

  static TetLocator create(const TetMesh& mesh);

  // The cell of a point; coordinates beyond the 32-bit range are clamped to it.
  Cell cell_of(const Vec3& p) const;
  // The tetrahedra registered in a cell (empty when it has none).
  std::span<const Index> cell(const Cell& c) const;
};

// What the field at a point of one tetrahedron needs: vertex 0, the barycentric
// gradients, and per local function its global DOF and terms (with its scale).
struct ElementBasis {
  Vec3 x0{};
  std::array<Vec3, 4> grads{};
  LocalFunctions fns;
  std::span<const std::size_t> dofs;  // one per function, from the basis tables
};

namespace interp {

// |x_i - x_j| between local vertices i and j (0..3) of a tetrahedron.
double vertex_distance(const TetMesh& mesh, std::size_t tet, std::size_t i, std::size_t j);

// Whether p lies in the closed tetrahedron, up to 1e-8 in barycentric terms; a
// tetrahedron with |det| < 1e-30 and a point with a NaN coordinate hold no point.
bool point_in_tet(const TetMesh& mesh, std::size_t tet, const Vec3& p);

// The first tetrahedron that holds p: the 27 cells around p's cell (x outermost, z
// innermost, each list in order), then, when they miss, every tetrahedron in order.
std::optional<std::size_t> locate_tet(const TetLocator& locator, const TetMesh& mesh, const Vec3& p);

ElementBasis element_basis(const TetMesh& mesh, const Basis& basis, std::size_t tet);

// E at p in the given tetrahedron (p need not lie in it).
CVec3 eval_field(const TetMesh& mesh, const Basis& basis, std::span<const std::complex<double>> u,
                 std::size_t tet, const Vec3& p);
// curl E at p in the given tetrahedron.
CVec3 eval_curl(const TetMesh& mesh, const Basis& basis, std::span<const std::complex<double>> u,
                std::size_t tet, const Vec3& p);
// The same from a basis built once (for many points of one tetrahedron).
CVec3 eval_field(const ElementBasis& eb, std::span<const std::complex<double>> u, const Vec3& p);
CVec3 eval_curl(const ElementBasis& eb, std::span<const std::complex<double>> u, const Vec3& p);

// E at p wherever it lies in the mesh; zero outside it.
CVec3 field_at_point(const TetLocator& locator, const ProblemFD& problem, std::span<const std::complex<double>> u,
                     const Vec3& p);

}  // namespace interp
}  // namespace quellon::fd
