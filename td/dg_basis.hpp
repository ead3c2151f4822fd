#pragma once
// The nodal reference tetrahedron of order N of the time-domain DG method: the
// equidistant nodes of the unit simplex, the nodal mass and differentiation
// matrices, the node lists of the four faces, their quadrature weights and the
// lift matrix. Everything here is independent of the mesh.
//
// Reference vertices V0 = (0,0,0), V1 = (1,0,0), V2 = (0,1,0), V3 = (0,0,1).
// Local face f is the solver mesh's local triangle f (tessark::TET_TRIS), opposite
// vertex 3, 1, 2, 0: the planes t = 0, r = 0, s = 0 and r + s + t = 1.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quellon::td {

struct ReferenceElement {
  std::size_t np = 0;   // nodes per element, (N+1)(N+2)(N+3)/6
  std::size_t nfp = 0;  // nodes per face, (N+1)(N+2)/2
  // Np x 3 reference coordinates (r, s, t); node (i, j, k)/N, i outermost, k innermost.
  std::vector<double> nodes;
  std::vector<double> mass;                      // Np x Np, integrals of l_i l_j
  std::vector<double> diff_r, diff_s, diff_t;    // Np x Np nodal derivative matrices
  std::array<std::vector<std::uint32_t>, 4> face_nodes;  // ascending node indices per face
  std::vector<double> lift;                      // Np x 4Nfp, M^-1 times the face mass matrices
  std::array<std::vector<double>, 4> face_weights;  // row sums of each face mass matrix
  // Nfp x Nfp per face: the face mass matrix on the face's chart (area 1/2), rows and
  // columns in face_nodes order.
  std::array<std::vector<double>, 4> face_mass;

  // The element of order n >= 1; order 0 is the internal error
  // "DG reference element needs order >= 1".
  static ReferenceElement create(unsigned order);

  // Indices of the nodes at V0, V1, V2, V3, in that order.
  std::array<std::uint32_t, 4> corner_nodes() const;
};

}  // namespace quellon::td
