// Port-face frames and lumped sheet sizes on small structured meshes.
#include <gtest/gtest.h>

#include <cmath>

#include "core/tests/support/port_meshes.hpp"
#include "fd/waveguide.hpp"

using namespace quellon;
using namespace quellon::fd;

namespace {

void expect_vec(const std::array<double, 3>& got, const std::array<double, 3>& want, double tol = 1e-12) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

}  // namespace

TEST(PortFaceFrame, RectangularFaceInTheXyPlane) {
  // 3 wide in x, 1 high in y; the face z = 0 has the mesh behind it (inward +z).
  TetMesh m = port_meshes::grid(port_meshes::span(0, 3, 3), port_meshes::span(0, 1, 2), port_meshes::span(0, 1, 1));
  const auto faces = port_meshes::tag_faces(m, 1, [](const auto& p) { return p[2] == 0.0; });
  const PortFaceFrame f = waveguide::port_face_frame(m, faces);
  expect_vec(f.u, {1, 0, 0});
  expect_vec(f.v, {0, -1, 0});
  expect_vec(f.normal, {0, 0, -1});
  expect_vec(f.origin, {1.5, 0.5, 0});
  EXPECT_DOUBLE_EQ(f.extent_u, 3.0);
  EXPECT_DOUBLE_EQ(f.extent_v, 1.0);
  // Right-handed: u x v = normal.
  expect_vec({f.u[1] * f.v[2] - f.u[2] * f.v[1], f.u[2] * f.v[0] - f.u[0] * f.v[2], f.u[0] * f.v[1] - f.u[1] * f.v[0]},
             f.normal);
}

TEST(PortFaceFrame, SquareFaceKeepsTheLowerAxisAndOppositeFacesShareU) {
  TetMesh m = port_meshes::grid(port_meshes::span(0, 2, 2), port_meshes::span(0, 2, 2), port_meshes::span(0, 5, 3));
  const auto near = port_meshes::tag_faces(m, 1, [](const auto& p) { return p[2] == 0.0; });
  const auto far = port_meshes::tag_faces(m, 2, [](const auto& p) { return p[2] == 5.0; });
  const PortFaceFrame a = waveguide::port_face_frame(m, near);
  const PortFaceFrame b = waveguide::port_face_frame(m, far);
  expect_vec(a.u, {1, 0, 0});
  expect_vec(b.u, {1, 0, 0});
  expect_vec(a.normal, {0, 0, -1});
  expect_vec(b.normal, {0, 0, 1});
  // The frame's v follows the normal; the oriented axis of the modal patterns does not.
  expect_vec(a.v, {0, -1, 0});
  expect_vec(b.v, {0, 1, 0});
  expect_vec(waveguide::oriented(a.v), {0, 1, 0});
  expect_vec(waveguide::oriented(b.v), {0, 1, 0});
}

TEST(PortFaceFrame, TiltedFaceProjectsTheWidestAxis) {
  // The z = 0 face of a 3 x 1 x 1 block, turned by 20 degrees about y.
  TetMesh m = port_meshes::grid(port_meshes::span(0, 3, 3), port_meshes::span(0, 1, 1), port_meshes::span(0, 1, 1));
  const double c = std::cos(20.0 * M_PI / 180), s = std::sin(20.0 * M_PI / 180);
  auto faces = port_meshes::tag_faces(m, 1, [](const auto& p) { return p[2] == 0.0; });
  for (auto& p : m.nodes) p = {c * p[0] + s * p[2], p[1], -s * p[0] + c * p[2]};
  const PortFaceFrame f = waveguide::port_face_frame(m, faces);
  expect_vec(f.normal, {-s, 0, -c});
  expect_vec(f.u, {c, 0, -s});
  EXPECT_NEAR(f.extent_u, 3 * c, 1e-12);
  EXPECT_NEAR(f.extent_v, 1.0, 1e-12);
}

TEST(LumpedFaceSize, DirectionCountsOnlyAsAnAxis) {
  // A face 2 long along x and 0.5 high in z, in the plane y = 0.
  TetMesh m = port_meshes::grid(port_meshes::span(0, 2, 2), port_meshes::span(0, 1, 1), port_meshes::span(0, 0.5, 1));
  const auto faces = port_meshes::tag_faces(m, 1, [](const auto& p) { return p[1] == 0.0; });
  struct Case {
    std::array<double, 3> dir;
    double width, length;
  };
  const Case cases[] = {{{0, 0, 5}, 2.0, 0.5}, {{0, 0, -1}, 2.0, 0.5}, {{3, 0, 0}, 0.5, 2.0}};
  for (const auto& c : cases) {
    const LumpedFaceSize s = waveguide::lumped_face_size(m, faces, c.dir);
    EXPECT_DOUBLE_EQ(s.width, c.width);
    EXPECT_NEAR(s.length, c.length, 1e-15);
  }
  // Turned about z, the face keeps its width across z: no box extent stands in for it
  // (that gave the slanted port tabs of a layout the wrong impedance).
  for (const double deg : {30.0, 45.0, 120.0}) {
    TetMesh turned = m;
    const double c = std::cos(deg * M_PI / 180), s = std::sin(deg * M_PI / 180);
    for (auto& p : turned.nodes) p = {c * p[0] - s * p[1], s * p[0] + c * p[1], p[2]};
    const LumpedFaceSize size = waveguide::lumped_face_size(turned, faces, {0, 0, 1});
    EXPECT_NEAR(size.width, 2.0, 1e-12) << deg;
    EXPECT_NEAR(size.length, 0.5, 1e-15) << deg;
  }
}
