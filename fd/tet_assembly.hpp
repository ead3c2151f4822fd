#pragma once
// Curl-curl and mass element matrices of every tetrahedron in the hierarchical
// Nedelec basis, integrated in closed form:
//   S(i,j) = int curl N_i . mu^-1 curl N_j dV,   M(i,j) = int N_i . eps N_j dV.
// The element loop runs on the shared pool and writes each block at its fixed place,
// so the triplets do not depend on the thread count.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "core/core.hpp"
#include "fd/basis.hpp"
#include "fd/coefficients.hpp"
#include "fd/dof_layout.hpp"

namespace quellon::fd {

// Barycentric gradients of a tetrahedron and |J|, J = det[x1-x0; x2-x0; x3-x0]
// floored at 1e-9 * (mean edge length)^3 so that flat elements stay finite.
struct TetGeometry {
  std::array<Vec3, 4> grad{};
  double det_abs = 0.0;

  static TetGeometry create(const std::array<double, 4>& x, const std::array<double, 4>& y,
                            const std::array<double, 4>& z);
};

// The functions of one element in layout order.
struct LocalFunctions {
  std::array<BasisFn, DofLayout::kCapacity> fns{};
  std::uint8_t count = 0;
};

// Global triplets of every element block: both triangles, unconstrained numbering.
// Tetrahedron t's n_t x n_t block sits row-major at basis.tet_triplet_offsets[t].
struct ElementTriplets {
  std::vector<std::size_t> rows;
  std::vector<std::size_t> cols;
  std::vector<std::complex<double>> curl;
  std::vector<std::complex<double>> mass;
};

// What the element loop reads: the mesh, its basis and one tensor of each kind per
// tetrahedron.
struct ElementInputs {
  const TetMesh& mesh;
  const Basis& basis;
  std::span<const MaterialTensor> eps;
  std::span<const MaterialTensor> mu;
};

// One tetrahedron with the chunks of the four output lists it fills (n_t^2 each).
struct TetWorkItem {
  std::size_t tet = 0;
  std::span<std::size_t> rows;
  std::span<std::size_t> cols;
  std::span<std::complex<double>> curl;
  std::span<std::complex<double>> mass;
};

// Told, after each block of work between two looks at the stop (on the thread that
// did it), how many blocks are done so far: a caller can follow the work or request
// its stop at a known point. Empty: not called.
using BlockProgress = std::function<void(std::uint64_t)>;

namespace tet_assembly {

using LocalPairs = std::array<std::array<std::uint8_t, 2>, 6>;
using LocalTriples = std::array<std::array<std::uint8_t, 3>, 4>;

// The oriented local entities of a tetrahedron from the reference conventions: edge e
// joins the local vertices tessark::TET_EDGES[e], run from the lower to the higher
// global number (convention::edge_sign); face j holds the local vertices
// tessark::TET_TRIS[j], ordered by ascending global number. These match the mesh's
// tet_edges and tet_tris tables entry by entry.
struct LocalEntities {
  std::array<std::array<std::uint8_t, 2>, 6> pairs;
  std::array<std::array<std::uint8_t, 3>, 4> triples;
};
LocalEntities local_entities(const std::array<Index, 4>& tet);

// Each global vertex replaced by its position 0..3 in `tet` (0 when absent).
LocalPairs edge_local_vertices(const std::array<Index, 4>& tet,
                               const std::array<std::array<Index, 2>, 6>& pairs);
LocalTriples face_local_vertices(const std::array<Index, 4>& tet,
                                 const std::array<std::array<Index, 3>, 4>& triples);

// The functions named by `layout`, with the face scales already measured:
// face_scales[f] = {|x_a - x_c|, |x_a - x_b|} for face f's local triple (a, b, c).
LocalFunctions local_dofs_scaled(const DofLayout& layout, const std::array<double, 6>& edge_scales,
                                 const LocalPairs& pairs, const LocalTriples& triples,
                                 const std::array<std::array<double, 2>, 4>& face_scales);

// The functions named by `layout`; distance(i, j) is |x_i - x_j| over local vertices.
template <class Distance>
LocalFunctions local_dofs(const DofLayout& layout, const std::array<double, 6>& edge_scales,
                          const LocalPairs& pairs, const LocalTriples& triples, Distance&& distance) {
  std::array<std::array<double, 2>, 4> face_scales{};
  for (std::size_t f = 0; f < 4; ++f) {
    const auto& [a, b, c] = triples[f];
    face_scales[f] = {distance(a, c), distance(a, b)};
  }
  return local_dofs_scaled(layout, edge_scales, pairs, triples, face_scales);
}

// Computes and writes the blocks of a run of tetrahedra.
void element_matrices(const ElementInputs& in, std::span<const TetWorkItem> items);

// Every element block of the mesh, computed in parallel on the shared pool, in runs of
// 64 tetrahedra (the blocks of `progress`). Once a stop is requested no run starts
// (the blocks still to come are left unwritten): the caller that asked drops the
// result.
ElementTriplets assemble_all(const TetMesh& mesh, const Basis& basis, std::span<const MaterialTensor> eps,
                             std::span<const MaterialTensor> mu, const std::stop_token& stop = {},
                             const BlockProgress& progress = {});

}  // namespace tet_assembly
}  // namespace quellon::fd
