// Port-mode evaluation: the face grid, point location, interpolation and
// extrapolation, checked on hand-made modes with linear fields.
#include <gtest/gtest.h>

#include <cmath>

#include "core/port_mode.hpp"

using namespace quellon;

namespace {

// Two triangles on the unit square in the plane z = 2, with a nodal field equal to
// (x + 2y, 3 - x) at the nodes, so interpolation is exact everywhere.
PortMode square_mode(double scale) {
  PortMode m;
  m.face.nodes = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  m.face.triangles = {{0, 1, 2}, {0, 2, 3}};
  m.face.e1 = {1, 0, 0};
  m.face.e2 = {0, 1, 0};
  m.face.origin = {0, 0, 2};
  m.normal = {0, 0, 1};
  NodalField f;
  for (const auto& p : m.face.nodes) f.vectors.push_back({p[0] + 2 * p[1], 3 - p[0]});
  m.field = f;
  m.scale = scale;
  m.grid = PortFaceGrid::build(m.face.nodes, m.face.triangles);
  return m;
}

}  // namespace

TEST(PortFaceGrid, OneRightTriangleFillsFourCells) {
  const std::vector<std::array<double, 2>> nodes{{0, 0}, {3, 0}, {0, 3}};
  const std::vector<std::array<std::size_t, 3>> tris{{0, 1, 2}};
  const PortFaceGrid g = PortFaceGrid::build(nodes, tris);
  EXPECT_DOUBLE_EQ(g.h, 3.0);
  EXPECT_EQ(g.nx, 2u);
  EXPECT_EQ(g.ny, 2u);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(g.cell(i, j).size(), 1u);
}

TEST(PortModeField, InterpolatesProjectsAndExtrapolates) {
  const PortMode m = square_mode(0.5);
  struct Case {
    std::array<double, 3> p;
  };
  // Inside, on the shared diagonal, displaced off the plane, and outside the outline:
  // the linear field is reproduced (extrapolated outside).
  for (const auto& p : std::vector<std::array<double, 3>>{{0.3, 0.6, 2}, {0.5, 0.5, 2}, {0.2, 0.1, 7}, {1.5, -0.5, 2}}) {
    const auto e = port_eigen::eval_mode_field(m, p);
    EXPECT_NEAR(e[0], 0.5 * (p[0] + 2 * p[1]), 1e-12);
    EXPECT_NEAR(e[1], 0.5 * (3 - p[0]), 1e-12);
    EXPECT_EQ(e[2], 0.0);
  }
  const auto zero = port_eigen::eval_mode_field(square_mode(0.0), {0.3, 0.3, 2});
  EXPECT_EQ(zero, (std::array<double, 3>{0, 0, 0}));
}

TEST(PortModeField, EdgeFieldTangentialPartIsContinuous) {
  // Random coefficients on two triangles sharing the diagonal: the component along
  // the shared edge agrees from both sides at points of the edge.
  PortFaceMesh f;
  f.nodes = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  f.triangles = {{0, 1, 2}, {0, 2, 3}};
  const FaceEdges fe = port_eigen::number_face_edges(f);
  ASSERT_EQ(fe.count, 5u);
  std::vector<std::array<double, 2>> edge_dofs;
  for (std::size_t e = 0; e < fe.count; ++e) edge_dofs.push_back({0.3 + 0.7 * e, -0.2 * e});
  const std::array<double, 2> f0{0.4, -1.1}, f1{2.0, 0.5};
  for (double s : {0.1, 0.5, 0.8}) {
    // The point (s, s) of the diagonal: in triangle 0 it is l = (1 - s, 0, s); in
    // triangle 1, (1 - s, s, 0).
    const auto a = port_eigen::eval_edge_field(fe.tris[0], port_eigen::tri_gradients(f, 0), edge_dofs, f0, {1 - s, 0, s});
    const auto b = port_eigen::eval_edge_field(fe.tris[1], port_eigen::tri_gradients(f, 1), edge_dofs, f1, {1 - s, s, 0});
    EXPECT_NEAR(a[0] + a[1], b[0] + b[1], 1e-12);  // along (1, 1)
  }
}
