// Conductor edges and the thin-conductor edge tensor on meshes with holes (the
// unmeshed conductor), checked against geometry and brute-force averages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fd/port.hpp"
#include "fd/sibc_edge.hpp"
#include "core/tests/support/port_meshes.hpp"

using namespace quellon;
using namespace quellon::fd;

namespace {

using P = std::array<double, 3>;

bool in_box(const P& p, const P& lo, const P& hi) {
  for (int c = 0; c < 3; ++c)
    if (p[c] < lo[c] - 1e-12 || p[c] > hi[c] + 1e-12) return false;
  return true;
}

// The conductor's surface: boundary triangles with every node on the hole's box.
std::vector<std::uint64_t> hole_faces(TetMesh& m, const P& lo, const P& hi) {
  return port_meshes::tag_faces(m, 7, [&](const P& p) { return in_box(p, lo, hi); });
}

const ConductorParams kCopper{5.8e7, 1.0, 1.0};
constexpr double kCopperDelta1GHz = 2.0898e-6;
double copper_delta() { return sibc_edge::skin_depth(kCopper, 2 * M_PI * 1e9); }

}  // namespace

TEST(SibcEdge, SkinDepthOfCopper) {
  EXPECT_NEAR(sibc_edge::skin_depth(kCopper, 2 * M_PI * 1e9), kCopperDelta1GHz, 1e-10);
}

TEST(SibcEdge, BoxConductorHasItsTwelveEdges) {
  TetMesh m = port_meshes::grid(port_meshes::span(0, 3, 3), port_meshes::span(0, 3, 3), port_meshes::span(0, 3, 3),
                                [](auto i, auto j, auto k) { return !(i == 1 && j == 1 && k == 1); });
  const auto faces = hole_faces(m, {1, 1, 1}, {2, 2, 2});
  ASSERT_EQ(faces.size(), 12u);
  const auto edges = sibc_edge::conductor_edges(m, faces);
  ASSERT_EQ(edges.size(), 12u);
  for (const auto& e : edges) {
    int differing = 0, on_box = 0;
    for (int c = 0; c < 3; ++c) {
      differing += e.a[c] != e.b[c];
      on_box += (e.a[c] == 1 || e.a[c] == 2) && (e.b[c] == 1 || e.b[c] == 2);
    }
    EXPECT_EQ(differing, 1);
    EXPECT_EQ(on_box, 3);
    EXPECT_NEAR(e.m_a[0] * e.m_b[0] + e.m_a[1] * e.m_b[1] + e.m_a[2] * e.m_b[2], 0.0, 1e-12);
  }
}

TEST(SibcEdge, ReentrantCornerAndGentleBendAreNotEdges) {
  {
    // An L-shaped conductor of three unit boxes: 16 outline segments on top and
    // bottom, six vertical corners of which one (x = y = 2) is re-entrant.
    TetMesh m = port_meshes::grid(port_meshes::span(0, 4, 4), port_meshes::span(0, 4, 4), port_meshes::span(0, 3, 3),
                                  [](auto i, auto j, auto k) {
                                    return !(k == 1 && ((i == 1 && j == 1) || (i == 2 && j == 1) || (i == 1 && j == 2)));
                                  });
    const auto faces = hole_faces(m, {1, 1, 1}, {3, 3, 2});
    const auto edges = sibc_edge::conductor_edges(m, faces);
    EXPECT_EQ(edges.size(), 21u);
    for (const auto& e : edges)
      EXPECT_FALSE(e.a[0] == 2 && e.a[1] == 2 && e.b[0] == 2 && e.b[1] == 2) << "re-entrant corner taken as an edge";
  }
  {
    // A 2 x 1 x 1 conductor whose top is folded by 20 degrees along x = 2.
    TetMesh m = port_meshes::grid(port_meshes::span(0, 4, 4), port_meshes::span(0, 3, 3), port_meshes::span(0, 3, 3),
                                  [](auto i, auto j, auto k) { return !(k == 1 && j == 1 && (i == 1 || i == 2)); });
    const double lift = std::tan(10.0 * M_PI / 180);
    for (auto& p : m.nodes)
      if (p[0] == 2 && p[2] == 2 && (p[1] == 1 || p[1] == 2)) p[2] += lift;
    const auto faces = port_meshes::tag_faces(m, 7, [&](const P& p) { return in_box(p, {1, 1, 1}, {3, 2, 2 + lift}); });
    const auto edges = sibc_edge::conductor_edges(m, faces);
    EXPECT_EQ(edges.size(), 16u);
    for (const auto& e : edges) EXPECT_FALSE(e.a[0] == 2 && e.b[0] == 2 && e.a[2] > 2 && e.b[2] > 2);
  }
}

TEST(SibcEdge, TwoSidedSheetHasNoRecords) {
  TetMesh m = port_meshes::grid(port_meshes::span(0, 3, 3), port_meshes::span(0, 3, 3), port_meshes::span(0, 2, 2));
  const auto faces = port_meshes::tag_faces(
      m, 7, [](const P& p) { return p[2] == 1.0 && in_box(p, {1, 1, 1}, {2, 2, 1}); }, false);
  ASSERT_FALSE(faces.empty());
  EXPECT_FALSE(sibc_edge::build(m, faces, 10.0).has_value());
}

TEST(SibcEdge, EdgeFactorTable) {
  struct Case {
    double x, re, im;
  };
  const Case cases[] = {{0.0, 2.2, -0.05}, {0.01, 2.184, -0.061}, {1.0, 1.18, -0.234}, {7.0, 1.0005, -0.001},
                        {8.0, 1.0, 0.0},   {100.0, 1.0, 0.0}};
  for (const auto& c : cases) {
    const auto f = sibc_edge::edge_factor(c.x);
    EXPECT_NEAR(f.real(), c.re, 1e-12) << c.x;
    EXPECT_NEAR(f.imag(), c.im, 1e-12) << c.x;
  }
}

namespace {

// A 4 x 4 plate of thickness t as a hole in a grid of boxes of 1/4 across.
struct Plate {
  TetMesh mesh;
  std::vector<std::uint64_t> faces;
  double t;
};

Plate plate(double t) {
  Plate out{port_meshes::grid(port_meshes::span(0, 6, 24), port_meshes::span(0, 6, 24), {0.0, 1.0, 1.0 + t, 2.0 + t},
                              [](auto i, auto j, auto k) { return !(k == 1 && i >= 4 && i < 20 && j >= 4 && j < 20); }),
            {},
            t};
  out.faces = hole_faces(out.mesh, {1, 1, 1}, {5, 5, 1 + t});
  return out;
}

// Mean of F(distance / delta_n) over a top-face triangle, by a fine barycentric
// lattice, with the distance measured to the plate's edge line y = 1 (z = 1 + t).
std::complex<double> brute_mean_factor(const std::array<P, 3>& p, double delta_n) {
  const int n = 600;
  std::complex<double> sum = 0.0;
  int count = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; i + j < n; ++j) {
      const double a = (i + 1.0 / 3.0) / n, b = (j + 1.0 / 3.0) / n, c = 1.0 - a - b;
      const double y = a * p[0][1] + b * p[1][1] + c * p[2][1];
      sum += sibc_edge::edge_factor(std::abs(y - 1.0) / delta_n);
      ++count;
    }
  return sum / static_cast<double>(count);
}

}  // namespace

TEST(SibcEdge, ThickPlateGetsTheFullAveragedFactor) {
  Plate pl = plate(0.2);
  const double delta_n = 0.04;  // t = 5 skin depths
  const double l0 = copper_delta() / delta_n;
  const auto recs = sibc_edge::build(pl.mesh, pl.faces, 8 * delta_n);
  ASSERT_TRUE(recs.has_value());
  ASSERT_EQ(recs->size(), pl.faces.size());
  const FreqContext ctx = FreqContext::at(1e9, l0);
  const std::complex<double> gamma(0.3, 0.7);
  int checked = 0;
  for (std::size_t i = 0; i < pl.faces.size(); ++i) {
    const auto& tri = pl.mesh.tris[pl.faces[i]];
    std::array<P, 3> p{pl.mesh.nodes[tri[0]], pl.mesh.nodes[tri[1]], pl.mesh.nodes[tri[2]]};
    // Top-face triangles touching the edge y = 1, away from the plate's corners.
    const bool top = p[0][2] == 1.2 && p[1][2] == 1.2 && p[2][2] == 1.2;
    const double ymin = std::min({p[0][1], p[1][1], p[2][1]});
    const double xmin = std::min({p[0][0], p[1][0], p[2][0]});
    if (!top || ymin != 1.0 || xmin < 2.0 || xmin > 3.0) continue;
    const auto& rec = (*recs)[i];
    ASSERT_EQ(rec.active, 1u);
    EXPECT_TRUE(std::isinf(rec.thickness));  // the 4.2-skin-depth ray stops short of the bottom
    const auto m = sibc_edge::edge_tensor(kCopper, rec, ctx, gamma);
    ASSERT_TRUE(m.has_value());
    // The tensor: zero along the normal, gamma across the edge, gamma / F along it.
    const P t = rec.tangent, nn = rec.normal;
    const P b{nn[1] * t[2] - nn[2] * t[1], nn[2] * t[0] - nn[0] * t[2], nn[0] * t[1] - nn[1] * t[0]};
    auto quad = [&](const P& x, const P& y) {
      std::complex<double> s = 0.0;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) s += x[r] * (*m)[3 * r + c] * y[c];
      return s;
    };
    EXPECT_LT(std::abs(quad(nn, nn)), 1e-12);
    EXPECT_LT(std::abs(quad(b, b) - gamma), 1e-12);
    EXPECT_LT(std::abs(quad(t, b)), 1e-12);
    const std::complex<double> factor = gamma / quad(t, t);
    const std::complex<double> brute = brute_mean_factor(p, delta_n);
    EXPECT_LT(std::abs(factor - brute), 2e-3) << factor << " vs " << brute;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(SibcEdge, ThinPlateAndFarTrianglesKeepThePlainTerm) {
  const std::complex<double> gamma(0.3, 0.7);
  {
    // t = 2 skin depths: no correction anywhere, and the rays find the far side.
    Plate pl = plate(0.2);
    const double delta_n = 0.1;
    const auto recs = sibc_edge::build(pl.mesh, pl.faces, 8 * delta_n);
    ASSERT_TRUE(recs.has_value());
    const FreqContext ctx = FreqContext::at(1e9, copper_delta() / delta_n);
    int active = 0;
    for (const auto& r : *recs) {
      if (!r.active) continue;
      ++active;
      EXPECT_FALSE(sibc_edge::edge_tensor(kCopper, r, ctx, gamma).has_value());
    }
    EXPECT_GT(active, 0);
  }
  {
    // t = 3.33 skin depths: the ray measures the thickness and the factor is faded in.
    Plate pl = plate(0.2);
    const double delta_n = 0.06;
    const auto recs = sibc_edge::build(pl.mesh, pl.faces, 8 * delta_n);
    ASSERT_TRUE(recs.has_value());
    const double l0 = copper_delta() / delta_n;
    int measured = 0;
    for (std::size_t i = 0; i < recs->size(); ++i) {
      const auto& r = (*recs)[i];
      if (!r.active || !std::isfinite(r.thickness)) continue;
      ++measured;
      EXPECT_NEAR(r.thickness, 0.2, 1e-5);
      // A hundred times the frequency: a tenth of the skin depth, and every triangle
      // whose nearest node lies beyond eight of them drops the correction.
      const FreqContext hi = FreqContext::at(1e11, l0);
      const double dmin = std::min({r.vertex_dist[0], r.vertex_dist[1], r.vertex_dist[2]});
      if (dmin > 8 * delta_n / 10) {
        EXPECT_FALSE(sibc_edge::edge_tensor(kCopper, r, hi, gamma).has_value());
      }
    }
    EXPECT_GT(measured, 0);
  }
}

TEST(SibcEdge, EquidistantNodesUseTheFactorAtThatDistance) {
  SibcEdge rec;
  rec.active = 1;
  rec.tangent = {1, 0, 0};
  rec.normal = {0, 0, -1};
  rec.vertex_dist = {0.05, 0.05, 0.05};
  rec.thickness = std::numeric_limits<double>::infinity();
  const double delta_n = 0.1;
  const FreqContext ctx = FreqContext::at(1e9, copper_delta() / delta_n);
  const std::complex<double> gamma(0.0, 1.0);
  const auto m = sibc_edge::edge_tensor(kCopper, rec, ctx, gamma);
  ASSERT_TRUE(m.has_value());
  EXPECT_LT(std::abs(gamma / (*m)[0] - sibc_edge::edge_factor(0.5)), 1e-12);
}
