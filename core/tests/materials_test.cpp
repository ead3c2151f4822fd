/*
 * Checks the complex 3x3 permittivity and permeability that material_tensors gives each
 * tetrahedron, from region lists, conductivity, dispersion and stretched absorbing layers. Cases
 * that expect values go through the tensors helper, which supplies default arguments and unwraps
 * the result; expect_diagonal then compares all nine entries. Layer cases also need a mesh,
 * because the stretching depends on where a tetrahedron's centroid lies. Bad layer thickness is
 * expected as a returned error, while an index out of range is expected as a thrown InternalError.
 */
#include "core/materials.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/internal_error.hpp"

using namespace quellon;
using Complex = std::complex<double>;

namespace {

constexpr double kTwoPi = 6.283185307179586;

MaterialTensors tensors(std::size_t n, std::optional<std::vector<MaterialRegion>> regions,
                        double f = 1e9, bool fold = true,
                        std::optional<PmlLayers> layers = std::nullopt) {
  auto r = materials::material_tensors(n, regions, fold, layers, f);
  if (!r.ok()) ADD_FAILURE() << r.error().message;
  return std::move(r).value();
}

MaterialRegion dielectric(double er, std::vector<std::uint64_t> tets) {
  MaterialRegion r;
  r.er = er;
  r.ur = 1.0;
  r.tets = std::move(tets);
  return r;
}

// Entry (i, k) sits at 3 * i + k. Off-diagonal entries are compared with zero, so a stray coupling
// term fails too. The default tolerance of 0 demands exact equality; callers pass a tolerance
// where the expected value may round differently.
void expect_diagonal(const MaterialTensor& t, Complex x, Complex y, Complex z, double tol = 0.0) {
  const Complex want[3] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) {
      const Complex got = t[3 * i + k];
      const Complex w = i == k ? want[i] : Complex(0.0, 0.0);
      EXPECT_NEAR(got.real(), w.real(), tol) << "entry " << i << k;
      EXPECT_NEAR(got.imag(), w.imag(), tol) << "entry " << i << k;
    }
  }
}

void expect_vacuum(const MaterialTensor& t) { expect_diagonal(t, 1.0, 1.0, 1.0); }

}  // namespace

// Without regions, with an empty list, and for tetrahedra that no region lists:
// vacuum, never zero (a zero permeability breaks the curl-curl term).
TEST(MaterialTensors, UnlistedTetrahedraAreVacuum) {
  for (const auto& regions : {std::optional<std::vector<MaterialRegion>>{},
                              std::optional<std::vector<MaterialRegion>>{std::vector<MaterialRegion>{}},
                              std::optional<std::vector<MaterialRegion>>{{dielectric(4.0, {1})}}}) {
    const auto t = tensors(3, regions);
    ASSERT_EQ(t.eps.size(), 3u);
    ASSERT_EQ(t.mu.size(), 3u);
    // Tetrahedron 1 is left out because the third case gives it er = 4.
    for (std::size_t i : {0, 2}) {
      expect_vacuum(t.eps[i]);
      expect_vacuum(t.mu[i]);
    }
  }
  EXPECT_TRUE(tensors(0, std::vector<MaterialRegion>{}).eps.empty());
}

TEST(MaterialTensors, LosslessAndLossyDielectric) {
  MaterialRegion lossless = dielectric(4.0, {0});
  lossless.ur = 2.5;
  MaterialRegion lossy = dielectric(4.4, {1});
  lossy.tand = 0.02;
  const auto t = tensors(2, std::vector{lossless, lossy});
  expect_diagonal(t.eps[0], 4.0, 4.0, 4.0);
  expect_diagonal(t.mu[0], 2.5, 2.5, 2.5);
  // The loss tangent enters as er * (1 - j tand). Forming the expected value from the same product
  // allows the exact comparison below.
  const Complex want(4.4, -4.4 * 0.02);
  expect_diagonal(t.eps[1], want, want, want);
  // The decimal literal and the computed product may differ in the last bit, hence the tolerance.
  EXPECT_NEAR(t.eps[1][0].imag(), -0.088, 1e-15);
  expect_vacuum(t.mu[1]);
}

TEST(MaterialTensors, ConductivityFoldedOnlyWhenAsked) {
  // A folded conductivity sigma adds -j sigma / (omega eps0) to the permittivity, so sigma = 1
  // gives the unit loss that the later figures scale.
  MaterialRegion metal = dielectric(1.0, {0});
  metal.conductivity = 1.0;
  const std::vector regions{metal};
  const auto folded = tensors(1, regions, 1e9, true);
  // 1 / (2 pi 1e9 eps0)
  EXPECT_EQ(folded.eps[0][0], Complex(1.0, -17.975103572313177));
  EXPECT_EQ(folded.eps[0][8], Complex(1.0, -17.975103572313177));
  const auto plain = tensors(1, regions, 1e9, false);
  expect_diagonal(plain.eps[0], 1.0, 1.0, 1.0);

  // The diagonal replaces the scalar conductivity, which is still 1 here: x keeps no loss at all,
  // y becomes about 1 - 35.95j and z about 1 - 8.99j.
  metal.cond_diag = Triple{0.0, 2.0, 0.5};
  const auto diag = tensors(1, std::vector{metal}, 1e9, true);
  const double unit = 17.975103572313177;
  expect_diagonal(diag.eps[0], 1.0, Complex(1.0, -2.0 * unit), Complex(1.0, -0.5 * unit), 1e-12);
}

TEST(MaterialTensors, DebyeAndDrude) {
  const double f = 2.5e9;
  const double omega = f * kTwoPi;
  MaterialRegion debye = dielectric(9.0, {0});
  // With omega * tau = 1 the term is 2 + (4 - 2) / (1 + j) = 3 - j. The er of 9 must not show up
  // in the result.
  debye.dispersion = Debye{2.0, 4.0, 1.0 / omega};
  debye.er_diag = Triple{7.0, 8.0, 9.0};  // not used beside a dispersion term
  MaterialRegion drude = dielectric(9.0, {1});
  // Plasma and damping frequency both equal f, so the term is 1 - 1 / (1 - j) = 0.5 - 0.5j.
  drude.dispersion = Drude{1.0, f, f};
  const auto t = tensors(2, std::vector{debye, drude}, f);
  expect_diagonal(t.eps[0], Complex(3.0, -1.0), Complex(3.0, -1.0), Complex(3.0, -1.0), 1e-14);
  expect_diagonal(t.eps[1], Complex(0.5, -0.5), Complex(0.5, -0.5), Complex(0.5, -0.5), 1e-14);

  // Debye loss combines with the loss tangent: (3 - j)(1 - 0.1j) = 2.9 - 1.3j.
  debye.tand = 0.1;
  const auto lossy = tensors(1, std::vector{debye}, f);
  EXPECT_NEAR(lossy.eps[0][4].real(), 2.9, 1e-14);
  EXPECT_NEAR(lossy.eps[0][4].imag(), -1.3, 1e-14);
}

TEST(MaterialTensors, DiagonalsAndSums) {
  MaterialRegion aniso = dielectric(1.0, {0});
  // Each diagonal takes the place of its scalar, so er = 1 and ur = 1 do not appear in tetrahedron
  // 0.
  aniso.er_diag = Triple{2.0, 3.0, 4.0};
  aniso.ur_diag = Triple{1.0, 5.0, 1.0};
  // Tetrahedron 1 is listed by two regions and twice by one of them.
  MaterialRegion a = dielectric(2.0, {1, 1});
  a.tand = 0.01;
  MaterialRegion b = dielectric(1.5, {1});
  b.tand = 0.02;
  // Every listing counts, repeats included: er = 2 + 2 + 1.5 = 5.5, tand = 0.01 + 0.01 + 0.02 =
  // 0.04 and ur = 1 + 1 + 1 = 3. The summed tangent multiplies the summed er; a sum of separate
  // losses would give 0.07 instead of 0.22.
  const auto t = tensors(2, std::vector{aniso, a, b});
  expect_diagonal(t.eps[0], 2.0, 3.0, 4.0);
  expect_diagonal(t.mu[0], 1.0, 5.0, 1.0);
  // eps = 5.5 (1 - j 0.04), mu = 3
  const Complex want(5.5, -5.5 * 0.04);
  expect_diagonal(t.eps[1], want, want, want, 1e-15);
  expect_diagonal(t.mu[1], 3.0, 3.0, 3.0);
}

namespace {

// Small tetrahedra with exactly representable centroids.
struct Cells {
  std::vector<std::array<double, 3>> nodes;
  std::vector<std::array<std::uint64_t, 4>> tets;

  // The offsets cancel in every coordinate, so the mean of the four corners is c itself. Each call
  // appends its own four nodes, so tetrahedra share none, and their indices follow the order of
  // the calls.
  void add(std::array<double, 3> c) {
    const std::uint64_t base = nodes.size();
    const double h = 0.125;
    nodes.push_back({c[0] + h, c[1], c[2]});
    nodes.push_back({c[0] - h, c[1], c[2]});
    nodes.push_back({c[0], c[1] + h, c[2] - h});
    nodes.push_back({c[0], c[1] - h, c[2] + h});
    tets.push_back({base, base + 1, base + 2, base + 3});
  }
  TetMesh mesh() const { return TetMesh::build(nodes, tets); }
};

// A layer that starts at coordinate 0 and is 1 thick. The loss is delta_max * (depth / thickness)
// ^ exponent, so depth 0.5 gives 4 * 0.25 = 1. The base values 2 and 3 differ so that swapped eps
// and mu would be noticed.
PmlRegion layer(Triple direction, std::vector<std::uint64_t> tets) {
  PmlRegion p;
  p.tets = std::move(tets);
  p.er_base = 2.0;
  p.ur_base = 3.0;
  p.direction = direction;
  p.inner_face = 0.0;
  p.thickness = 1.0;
  p.exponent = 2.0;
  p.delta_max = 4.0;  // depth 0.5 -> sigma = 1, s = 1 - j
  return p;
}

}  // namespace

TEST(MaterialTensors, LayerStretching) {
  Cells cells;
  cells.add({0.0, 0.0, 0.5});    // 0: above the face
  cells.add({0.0, 0.0, -0.5});   // 1: below the face
  // Using z by mistake would give sigma = 4 * 0.75 * 0.75 = 2.25, and using x would give no
  // stretching.
  cells.add({0.0, 0.5, 0.75});   // 2: y = 0.5
  // The depth along +z is -0.25 and must count as 0. Squaring it unclamped would give sigma =
  // 0.25.
  cells.add({0.0, 0.0, -0.25});  // 3: inner side for +z
  const Complex s(1.0, -1.0);
  const Complex inv = 1.0 / s;  // 0.5 + 0.5j
  EXPECT_EQ(inv, Complex(0.5, 0.5));
  const std::vector<PmlRegion> regions = {
      layer({0.0, 0.0, 1.0}, {0, 3}),
      layer({0.0, 0.0, -1.0}, {1}),
      layer({1.0, 1.0, 0.0}, {2}),  // no strict maximum for x: grows along y
  };
  // Tetrahedron 0 is also a dielectric: the layer wins.
  const TetMesh mesh = cells.mesh();
  const auto t =
      tensors(4, std::vector{dielectric(4.0, {0})}, 1e9, true, PmlLayers{regions, mesh});
  for (std::size_t i : {0, 1}) {
    // The two axes across the growth direction are multiplied by s and the axis along it is
    // divided by s: eps is 2 - 2j, 2 - 2j, 1 + j. Tetrahedron 1 gives the same because its depth
    // is measured along -z.
    expect_diagonal(t.eps[i], 2.0 * s, 2.0 * s, 2.0 * inv, 1e-15);
    expect_diagonal(t.mu[i], 3.0 * s, 3.0 * s, 3.0 * inv, 1e-15);
  }
  // The inverse moves to the second entry, since this layer grows along y.
  expect_diagonal(t.eps[2], 2.0 * s, 2.0 * inv, 2.0 * s, 1e-15);
  expect_diagonal(t.eps[3], 2.0, 2.0, 2.0);  // depth 0: no stretching
  expect_diagonal(t.mu[3], 3.0, 3.0, 3.0);
}

TEST(MaterialTensors, LayerThicknessMustBePositiveAndFinite) {
  Cells cells;
  cells.add({0.0, 0.0, 0.5});
  const TetMesh mesh = cells.mesh();
  // NaN needs its own case: it compares false with everything, so a test for h <= 0 alone would
  // let it through.
  for (double h : {0.0, -0.1, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    std::vector<PmlRegion> regions = {layer({0.0, 0.0, 1.0}, {0})};
    regions[0].thickness = h;
    auto r = materials::material_tensors(1, std::nullopt, true, PmlLayers{regions, mesh}, 1e9);
    ASSERT_FALSE(r.ok()) << h;
    EXPECT_EQ(r.error().kind, ErrorKind::Value);
    EXPECT_NE(r.error().message.find("thickness must be positive and finite"), std::string::npos)
        << r.error().message;
  }
}

TEST(MaterialTensors, IndexOutOfRangeIsInternalError) {
  // With two tetrahedra the valid indices are 0 and 1, so 2 is the first one outside.
  EXPECT_THROW((void)materials::material_tensors(2, std::vector{dielectric(2.0, {2})}, true,
                                                 std::nullopt, 1e9),
               InternalError);
  Cells cells;
  cells.add({0.0, 0.0, 0.5});
  const TetMesh mesh = cells.mesh();
  // Index 1 is below the count of 2 passed in but beyond the mesh's single tetrahedron, so the
  // layer's list must be checked against the mesh as well.
  const std::vector<PmlRegion> regions = {layer({0.0, 0.0, 1.0}, {1})};
  EXPECT_THROW((void)materials::material_tensors(2, std::nullopt, true, PmlLayers{regions, mesh},
                                                 1e9),
               InternalError);
  TetMesh broken = mesh;
  // The node index is changed after the build, because TetMesh::build itself rejects such a
  // tetrahedron. The bad index is then met when the layer needs the centroid.
  broken.tets[0][3] = 99;
  const std::vector<PmlRegion> bad_node = {layer({0.0, 0.0, 1.0}, {0})};
  EXPECT_THROW((void)materials::material_tensors(1, std::nullopt, true,
                                                 PmlLayers{bad_node, broken}, 1e9),
               InternalError);
}
