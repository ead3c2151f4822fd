#pragma once
// Measurements of a port face (its mesh triangles, in the mesh's units): the face frame
// that places the modal patterns of the analytic waveguide ports and that their sizes
// are checked against, and the size of a lumped sheet along and across its current.
#include <array>
#include <cstdint>
#include <span>

#include "core/mesh.hpp"

namespace quellon {

// Local frame of a port face. (u, v, normal) is right-handed with `normal` pointing
// out of the meshed volume; the extents are those of the face's axis-aligned box along
// the two coordinate axes that u and v come from.
struct PortFaceFrame {
  std::array<double, 3> origin{};  // centre of the face's bounding box
  std::array<double, 3> u{};       // widest in-plane axis
  std::array<double, 3> v{};       // u x (inward normal)
  std::array<double, 3> normal{};  // outward unit normal
  double extent_u = 0.0;
  double extent_v = 0.0;
};

// Width across and length along the current of a lumped sheet.
struct LumpedFaceSize {
  double width = 0.0;
  double length = 0.0;
};

namespace port_face {

// The frame of the face made of `faces`. The first face must have a tetrahedron
// behind it (internal error otherwise).
PortFaceFrame port_face_frame(const TetMesh& mesh, std::span<const std::uint64_t> faces);

// The area of the faces' triangles (in the mesh's unit).
double face_area(const TetMesh& mesh, std::span<const std::uint64_t> faces);

// The extent of the face along `direction` (taken as a unit vector, so its length
// does not matter; it must not be zero) and its area over that extent, the width of a
// rectangle with a side along the direction, at any slant to the axes.
LumpedFaceSize lumped_face_size(const TetMesh& mesh, std::span<const std::uint64_t> faces,
                                const std::array<double, 3>& direction);

// The dominant axis of a vector: x when |x| exceeds both others, else y when
// |y| > |z|, else z.
int dominant_axis(const std::array<double, 3>& d);

}  // namespace port_face
}  // namespace quellon
