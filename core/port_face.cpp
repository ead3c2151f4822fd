/*
 * Measures a set of mesh triangles taken as one port face. A shared helper gathers the distinct
 * nodes and their bounding box. The frame routine combines that box with the first triangle's
 * normal to orient and centre the face, and the lumped sizing projects the same nodes on the
 * current direction and divides the triangle area by the length found. Nothing is kept between
 * calls, and broken preconditions of the frame end in an internal error.
 */
#include "core/port_face.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::port_face {
namespace {

namespace v3 = tessark::vec3;
using Vec3 = std::array<double, 3>;

// Distinct nodes of the faces and their bounding box (NaN coordinates left out).
struct FaceNodes {
  std::vector<std::uint64_t> nodes;
  Vec3 lo{};
  Vec3 hi{};
  Vec3 extent() const { return {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}; }
};

FaceNodes face_nodes(const TetMesh& mesh, std::span<const std::uint64_t> faces) {
  FaceNodes out;
  out.nodes.reserve(faces.size() * 3);
  for (const std::uint64_t f : faces) {
    if (f >= mesh.tris.size())
      internal_error(fmt::format("index out of range: triangle {} of {}", f, mesh.tris.size()));
    for (const std::uint64_t n : mesh.tris[f]) {
      if (n >= mesh.nodes.size())
        internal_error(fmt::format("index out of range: node {} of {}", n, mesh.nodes.size()));
      out.nodes.push_back(n);
    }
  }
  std::sort(out.nodes.begin(), out.nodes.end());
  out.nodes.erase(std::unique(out.nodes.begin(), out.nodes.end()), out.nodes.end());
  // Without nodes the box stays inverted, so callers must deal with an empty face themselves.
  constexpr double inf = std::numeric_limits<double>::infinity();
  out.lo = {inf, inf, inf};
  out.hi = {-inf, -inf, -inf};
  for (const std::uint64_t n : out.nodes) {
    for (int c = 0; c < 3; ++c) {
      const double x = mesh.nodes[n][c];
      if (std::isnan(x)) continue;
      out.lo[c] = std::min(out.lo[c], x);
      out.hi[c] = std::max(out.hi[c], x);
    }
  }
  return out;
}

}  // namespace

int dominant_axis(const Vec3& d) {
  const double x = std::abs(d[0]), y = std::abs(d[1]), z = std::abs(d[2]);
  if (x > y && x > z) return 0;
  if (y > z) return 1;
  return 2;
}

PortFaceFrame port_face_frame(const TetMesh& mesh, std::span<const std::uint64_t> faces) {
  if (faces.empty()) internal_error("port face frame of an empty face");
  const FaceNodes fn = face_nodes(mesh, faces);
  // Only the first triangle's normal, which points into the mesh, is read, so the frame holds for
  // the whole face only if it is flat.
  const auto n_in = mesh.boundary_normal(faces[0]);
  if (!n_in) internal_error("port face with a tet behind it");
  const Vec3 n = *n_in;
  const int axis = dominant_axis(n);
  const Vec3 ext = fn.extent();
  // The two other axes in increasing order, then the wider first (ties keep the lower).
  int a = axis == 0 ? 1 : 0;
  int b = axis == 2 ? 1 : 2;
  if (std::isnan(ext[a]) || std::isnan(ext[b])) internal_error("port face extent is NaN");
  // For a normal along z with extents 2 in x and 3 in y, a becomes y and b x, so u follows y.
  if (ext[b] > ext[a]) std::swap(a, b);

  Vec3 e{};
  e[a] = 1.0;
  // Removing the normal part puts u in the face's plane. It cannot vanish: a is not the dominant
  // axis, so a unit normal has at most 1/sqrt(2) along it.
  Vec3 u = v3::sub(e, v3::scale(n, v3::dot(n, e)));
  u = v3::scale(u, 1.0 / v3::norm(u));
  PortFaceFrame frame;
  frame.u = u;
  frame.v = v3::cross(u, n);
  frame.normal = v3::scale(n, -1.0);
  for (int c = 0; c < 3; ++c) frame.origin[c] = 0.5 * (fn.lo[c] + fn.hi[c]);
  frame.extent_u = ext[a];
  frame.extent_v = ext[b];
  return frame;
}

double face_area(const TetMesh& mesh, std::span<const std::uint64_t> faces) {
  // A triangle listed twice counts once.
  std::vector<std::array<std::uint64_t, 3>> triangles;
  triangles.reserve(faces.size());
  for (const std::uint64_t f : faces) {
    std::array<std::uint64_t, 3> t = mesh.tris[f];
    // Sorted nodes make the key independent of vertex order; the lost winding does not matter, as
    // only the cross product's length is used.
    std::sort(t.begin(), t.end());
    triangles.push_back(t);
  }
  std::sort(triangles.begin(), triangles.end());
  triangles.erase(std::unique(triangles.begin(), triangles.end()), triangles.end());
  double area = 0.0;
  for (const auto& t : triangles) {
    const Vec3& a = mesh.nodes[t[0]];
    area += 0.5 * v3::norm(v3::cross(v3::sub(mesh.nodes[t[1]], a), v3::sub(mesh.nodes[t[2]], a)));
  }
  return area;
}

LumpedFaceSize lumped_face_size(const TetMesh& mesh, std::span<const std::uint64_t> faces,
                                const Vec3& direction) {
  const FaceNodes fn = face_nodes(mesh, faces);
  const Vec3 d = v3::scale(direction, 1.0 / v3::norm(direction));
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (const std::uint64_t node : fn.nodes) {
    const double p = v3::dot(mesh.nodes[node], d);
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  }
  LumpedFaceSize out;
  out.length = fn.nodes.empty() ? 0.0 : hi - lo;
  // The width is the area over the length: a box extent would overstate it for a sheet
  // that stands at a slant to the axes (the ports of a layout, square to their lines).
  const double area = face_area(mesh, faces);
  // A 2 by 1 sheet turned 45 degrees still gives length 2 along its long side and width 2 / 2 = 1.
  // Zero length, from no nodes or a direction square to the face, gives width 0 instead of a
  // division by zero.
  out.width = out.length > 0.0 ? area / out.length : 0.0;
  return out;
}

}  // namespace quellon::port_face
