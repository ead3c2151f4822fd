/*
 * Checks the curl and mass blocks that tet_assembly builds, on one tetrahedron at a time and on
 * cube meshes. A test makes a mesh, derives a Basis from it and passes both to the local
 * assemble(), which returns flat triplet arrays; entry (i, j) of a block of n functions sits at i
 * * n + j past the block's offset. Expected values come from hand-worked integrals on the unit
 * tetrahedron or from quadrature of the functions in nedelec_reference. Refusals are compared by
 * the full text of the InternalError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "fd/basis.hpp"
#include "fd/coefficients.hpp"
#include "fd/order.hpp"
#include "fd/tet_assembly.hpp"
#include "fd/tests/support/meshes.hpp"
#include "fd/tests/support/nedelec_reference.hpp"

using namespace quellon;
using namespace quellon::fd;
using C = std::complex<double>;
using namespace quellon::fd::nedelec_reference;

namespace {

// p holds the nodes by global number, while t gives the order in which the element names them, so
// p[i] is the element's vertex i only for the default t.
TetMesh single_tet(std::array<std::array<double, 3>, 4> p, std::array<Index, 4> t = {0, 1, 2, 3}) {
  return TetMesh::build({p.begin(), p.end()}, {t});
}

const std::array<std::array<double, 3>, 4> kReference{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// assemble_all wants one tensor of each kind per tetrahedron, so the single pair is repeated over
// the mesh.
ElementTriplets assemble(const TetMesh& m, const Basis& b, const MaterialTensor& eps, const MaterialTensor& mu) {
  const std::vector<MaterialTensor> e(m.tets.size(), eps), u(m.tets.size(), mu);
  return tet_assembly::assemble_all(m, b, e, u);
}

// Returns a fixed text when f does not throw, so a missing refusal shows up as a plain string
// mismatch. Exceptions of other types pass through and fail the test.
template <class F>
std::string element_error_text(F f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "(no error)";
}

// Computes a^T t b without conjugating a. This matches the complex symmetric matrices checked
// below; a Hermitian product would differ as soon as the tensor is lossy.
C bilinear(const V3& a, const MaterialTensor& t, const V3& b) {
  C s{};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) s += a[r] * t[3 * r + c] * b[c];
  return s;
}

// The real part is positive definite by diagonal dominance: diagonals are at least 1.6, while the
// two off-diagonals in a row add up to at most 0.8. The upper triangle is mirrored without
// conjugation, so the tensor is symmetric, not Hermitian.
MaterialTensor random_spd_tensor(std::mt19937_64& rng, double loss) {
  std::uniform_real_distribution<double> u(-0.4, 0.4);
  MaterialTensor t{};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = r; c < 3; ++c) {
      const C v = r == c ? C(2.0 + u(rng), loss * u(rng)) : C(u(rng), loss * u(rng));
      t[3 * r + c] = v;
      t[3 * c + r] = v;
    }
  return t;
}

}  // namespace

TEST(ElementMatrices, ReferenceTetrahedronEdgeZeroOne) {
  const TetMesh m = single_tet(kReference);
  const Basis b = Basis::create(m, order::uniform(m, 2));
  const auto tr = assemble(m, b, test_meshes::identity_tensor(), test_meshes::identity_tensor());
  // Six edges and four faces with two functions each give 20, hence 20 * 20 entries.
  ASSERT_EQ(tr.curl.size(), 400u);
  // Layout position 0 is (edge 0, index 0), position 10 is (edge 0, index 1).
  EXPECT_NEAR(tr.curl[0].real(), 4.0 / 3.0, 1e-14);
  // With w = l0 grad l1 - l1 grad l0, the integrals of l0^2 and l0 l1 are 1/60 and 1/120, and
  // |grad l1|^2 = 1, |grad l0|^2 = 3, grad l0 . grad l1 = -1. The sum is 1/60 + 2/120 + 3/60 =
  // 1/12. The curl, 2 grad l0 x grad l1, has squared length 8, which times the volume 1/6 gives
  // the 4/3 above.
  EXPECT_NEAR(tr.mass[0].real(), 1.0 / 12.0, 1e-15);
  EXPECT_NEAR(tr.mass[10 * 20 + 10].real(), 1.0 / 20.0, 1e-15);
  // The function at position 10 is the gradient of l0 l1, so its curl vanishes while its mass,
  // 1/60 - 2/120 + 3/60 = 1/20, does not.
  EXPECT_NEAR(std::abs(tr.curl[10 * 20 + 10]), 0.0, 1e-14);
  EXPECT_EQ(tr.curl[0].imag(), 0.0);
}

// The oriented local entities from the conventions are those the mesh's edge and
// triangle tables name, for any vertex numbering.
TEST(ElementMatrices, LocalEntitiesMatchTheMeshTables) {
  const TetMesh m = test_meshes::kuhn_cube(3, 0.2, 41);
  for (std::size_t t = 0; t < m.tets.size(); ++t) {
    std::array<std::array<Index, 2>, 6> pairs;
    std::array<std::array<Index, 3>, 4> triples;
    for (std::size_t e = 0; e < 6; ++e) pairs[e] = m.edges[m.tet_edges[t][e]];
    for (std::size_t f = 0; f < 4; ++f) triples[f] = m.tris[m.tet_tris[t][f]];
    // local_entities sees only the global vertex numbers, whereas the two calls below translate
    // the mesh's stored rows. Both must give the same order within each pair and triple, since the
    // direction of a shared edge or face follows from it.
    const auto local = tet_assembly::local_entities(m.tets[t]);
    ASSERT_EQ(local.pairs, tet_assembly::edge_local_vertices(m.tets[t], pairs)) << t;
    ASSERT_EQ(local.triples, tet_assembly::face_local_vertices(m.tets[t], triples)) << t;
  }
}

TEST(ElementMatrices, GeometryOfTheReferenceTetrahedron) {
  // The arguments are the x, y and z coordinates of the four vertices, not four points: vertex 1
  // is (1, 0, 0), read down the columns.
  const TetGeometry g = TetGeometry::create({0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1});
  EXPECT_EQ(g.det_abs, 1.0);
  EXPECT_EQ(g.grad[0], (Vec3{-1, -1, -1}));
  EXPECT_EQ(g.grad[1], (Vec3{1, 0, 0}));
  EXPECT_EQ(g.grad[2], (Vec3{0, 1, 0}));
  EXPECT_EQ(g.grad[3], (Vec3{0, 0, 1}));
  // Four points in one plane: J floored to 1e-9 * mean edge^3.
  const TetGeometry flat = TetGeometry::create({0, 1, 0, 1}, {0, 0, 1, 1}, {0, 0, 0, 0});
  // The points form a unit square: four sides of length 1 and two diagonals of sqrt(2), so the
  // mean edge is about 1.138 and the floor about 1.47e-9.
  const double mean = (4.0 + 2.0 * std::sqrt(2.0)) / 6.0;
  EXPECT_NEAR(flat.det_abs, 1e-9 * mean * mean * mean, 1e-24);
  for (const auto& gr : flat.grad)
    for (double v : gr) EXPECT_TRUE(std::isfinite(v));
}

TEST(ElementMatrices, FlatTetrahedronGivesFiniteMatrices) {
  // The same unit square as in the geometry test, now taken through the mesh, basis and assembly,
  // where a determinant of zero would spread as inf or NaN.
  const TetMesh m = single_tet({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}});
  const Basis b = Basis::create(m, order::uniform(m, 2));
  const auto tr = assemble(m, b, test_meshes::identity_tensor(), test_meshes::identity_tensor());
  for (std::size_t k = 0; k < tr.curl.size(); ++k) {
    EXPECT_TRUE(std::isfinite(tr.curl[k].real()) && std::isfinite(tr.mass[k].real())) << k;
  }
}

TEST(ElementMatrices, SingularPermeabilityStopsTheAssembly) {
  const TetMesh m = single_tet(kReference);
  const Basis b = Basis::create(m, order::uniform(m, 1));
  MaterialTensor mu{};
  // The determinant is the product of the diagonal, 1e-31 here and 2e-30 further down, so the two
  // cases bracket the limit of matinv3. The message prints three decimals, hence 0.000.
  mu[0] = 1e-31;
  mu[4] = mu[8] = 1.0;
  EXPECT_EQ(element_error_text([&] { assemble(m, b, test_meshes::identity_tensor(), mu); }),
            "matinv3: singular 3x3 material tensor (|det| = 0.000)");
  mu[0] = 2e-30;
  EXPECT_NO_THROW(assemble(m, b, test_meshes::identity_tensor(), mu));
  EXPECT_EQ(element_error_text([&] {
              tet_assembly::assemble_all(m, b, std::vector<MaterialTensor>{}, std::vector<MaterialTensor>{});
            }),
            "one material tensor of each kind per tetrahedron");
}

// Closed-form S and M against a quadrature of the functions evaluated from their
// definitions (barycentrics solved per point, curls by differences) on random
// elements with random vertex numbers and lossy anisotropic tensors.
TEST(ElementMatrices, MatchQuadratureOfTheDefinitions) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE(trial);
    std::array<std::array<double, 3>, 4> p = kReference;
    for (auto& v : p)
      for (double& c : v) c = 2.0 * c + u(rng);
    // Random global numbers: the mesh nodes are the element's vertices in shuffled order.
    std::array<Index, 4> perm{0, 1, 2, 3};
    std::shuffle(perm.begin(), perm.end(), rng);
    std::array<std::array<double, 3>, 4> nodes;
    // Element vertex i carries global number perm[i]: with perm = {2, 0, 3, 1}, p[0] becomes node
    // 2.
    for (std::size_t i = 0; i < 4; ++i) nodes[perm[i]] = p[i];
    // Swapping two vertices flips the sign of the volume. perm and p must be swapped together, so
    // that nodes[perm[i]] == p[i] still holds and nodes needs no rebuild.
    if (test_meshes::signed_volume6({nodes.begin(), nodes.end()}, perm) < 0) {
      std::swap(perm[0], perm[1]);
      std::swap(p[0], p[1]);
    }
    const TetMesh m = single_tet(nodes, perm);
    const Basis b = Basis::create(m, order::uniform(m, 2));
    const MaterialTensor eps = random_spd_tensor(rng, 0.3), mu = random_spd_tensor(rng, 0.2);
    const auto tr = assemble(m, b, eps, mu);
    // The curl integral is weighted by the inverse permeability, the mass integral by the
    // permittivity itself.
    const MaterialTensor mu_inv = matinv3(mu);

    const Element el{{p[0], p[1], p[2], p[3]}, perm};
    const DofLayout layout = b.tet_layout(m, 0);
    const std::size_t n = layout.size();
    const auto rule = tet_rule(el);
    std::vector<std::vector<V3>> val(n), cur(n);
    // Each function is tabulated once per quadrature point, so the loop over pairs below only
    // combines stored vectors.
    for (std::size_t i = 0; i < n; ++i)
      for (const auto& [pt, w] : rule) {
        val[i].push_back(evaluate(el, layout[i], pt));
        cur[i].push_back(curl_by_differences(el, layout[i], pt));
      }
    // Many entries are near zero, so errors are measured against the largest entry of each matrix
    // rather than entry by entry.
    double scale_s = 0, scale_m = 0;
    for (std::size_t k = 0; k < n * n; ++k) {
      scale_s = std::max(scale_s, std::abs(tr.curl[k]));
      scale_m = std::max(scale_m, std::abs(tr.mass[k]));
    }
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i; j < n; ++j) {
        C s{}, mm{};
        for (std::size_t q = 0; q < rule.size(); ++q) {
          s += rule[q].second * bilinear(cur[i][q], mu_inv, cur[j][q]);
          mm += rule[q].second * bilinear(val[i][q], eps, val[j][q]);
        }
        // The curl tolerance is looser than the mass one because the reference curls carry the
        // error of finite differences.
        EXPECT_NEAR(std::abs(tr.curl[i * n + j] - s), 0.0, 1e-6 * scale_s) << i << ", " << j;
        EXPECT_NEAR(std::abs(tr.mass[i * n + j] - mm), 0.0, 1e-9 * scale_m) << i << ", " << j;
        // Symmetry must be exact, not approximate. It also covers the lower triangle, which the
        // loop from j = i does not compare with the quadrature.
        EXPECT_EQ(tr.curl[i * n + j], tr.curl[j * n + i]);
        EXPECT_EQ(tr.mass[i * n + j], tr.mass[j * n + i]);
      }
  }
}

TEST(ElementMatrices, BlocksSitAtTheirOffsetsForAnyThreadCount) {
  const TetMesh m = test_meshes::kuhn_cube(3, 0.25, 11);
  std::vector<std::uint8_t> per_tet(m.tets.size());
  std::mt19937_64 rng(2);
  // Orders 1 and 2 are mixed so that block sizes vary and an offset cannot be a constant multiple
  // of t.
  for (auto& p : per_tet) p = static_cast<std::uint8_t>(1 + rng() % 2);
  const Basis b = Basis::create(m, order::from_per_tet(m, per_tet));
  ElementTriplets one, many;
  // One run is held to a single thread and the other uses the default count. The comparisons are
  // exact, so neither the order nor the rounding of entries may depend on scheduling.
  pool::run_with_threads(1, [&] { one = assemble(m, b, test_meshes::identity_tensor(), test_meshes::identity_tensor()); });
  many = assemble(m, b, test_meshes::identity_tensor(), test_meshes::identity_tensor());
  EXPECT_EQ(one.rows, many.rows);
  EXPECT_EQ(one.cols, many.cols);
  EXPECT_EQ(one.curl, many.curl);
  EXPECT_EQ(one.mass, many.mass);
  for (std::size_t t = 0; t < m.tets.size(); ++t) {
    const auto d = b.tet_dofs_of(t);
    // The offsets have one entry more than there are tetrahedra; a block with 6 functions spans 36
    // triplets.
    const std::size_t n = d.size(), o = b.tet_triplet_offsets[t];
    ASSERT_EQ(b.tet_triplet_offsets[t + 1] - o, n * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_EQ(many.rows[o + i * n + j], d[i]);
        EXPECT_EQ(many.cols[o + i * n + j], d[j]);
      }
  }
}

TEST(Coefficients, MonomialIntegrals) {
  // Volume of a tetrahedron with |J| = 6 is 1; int l0 = 1/4 of it.
  EXPECT_DOUBLE_EQ(monomial_integral({0, 0, 0, 0}, 6.0), 1.0);
  EXPECT_DOUBLE_EQ(monomial_integral({1, 0, 0, 0}, 6.0), 0.25);
  // The rule is |J| a! b! c! d! / (a + b + c + d + 3)!, here 1 / 7!.
  EXPECT_DOUBLE_EQ(monomial_integral({1, 1, 1, 1}, 1.0), 1.0 / 5040.0);
  EXPECT_DOUBLE_EQ(unit_monomial_integral({2, 0, 1, 1}), monomial_integral({2, 0, 1, 1}, 1.0));
  // The triangle version takes the area, not |J|: 2 A a! b! c! / (a + b + c + 2)!, so {1, 1, 0}
  // with area 1 gives 2 / 4!.
  EXPECT_DOUBLE_EQ(tri_monomial_integral({0, 0, 0}, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(tri_monomial_integral({1, 1, 0}, 1.0), 2.0 / 24.0);
  // Degree 14 needs 17! in the denominator. The exponent 17 below is reported as an exponent
  // although its degree is too high as well, so that check comes first.
  EXPECT_EQ(element_error_text([] { monomial_integral({14, 0, 0, 0}, 1.0); }),
            "monomial degree 14 is beyond the factorial table");
  EXPECT_EQ(element_error_text([] { monomial_integral({17, 0, 0, 0}, 1.0); }),
            "monomial exponent 17 is beyond the factorial table");
}

TEST(Coefficients, CellDescriptorsAreUnreachable) {
  DofLayout layout;
  // The descriptor is pushed by hand to reach the branch for cell functions, which must stop
  // rather than return a value.
  layout.push({DofKind::Cell, 0, 0});
  EXPECT_EQ(element_error_text([&] {
              tet_assembly::local_dofs(layout, {}, {}, {}, [](std::size_t, std::size_t) { return 1.0; });
            }),
            "internal error: entered unreachable code: no cell-interior DOFs below order 3");
}
