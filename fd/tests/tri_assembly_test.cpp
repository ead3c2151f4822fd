/*
 * Checks the surface mass matrices that tri_assembly builds for triangles in space, first against
 * properties that hold by algebra, then against the volume elements. Matrices come back as flat
 * row-major vectors of n * n complex entries, where n is the size of the DOF layout passed in. The
 * last test rebuilds the same integrals by quadrature: it evaluates a tetrahedron's functions on
 * its boundary face, removes their normal part and pairs them with the face functions by global
 * DOF number. The tests share only constant layouts, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "common/internal_error.hpp"
#include "core/core.hpp"
#include "fd/basis.hpp"
#include "fd/order.hpp"
#include "fd/tet_assembly.hpp"
#include "fd/tri_assembly.hpp"
#include "fd/tests/support/meshes.hpp"

using namespace quellon;
using namespace quellon::fd;
using C = std::complex<double>;

namespace {

const DofLayout kOrder2 = basis::tri_dof_layout({2, 2, 2}, 2);
const DofLayout kOrder1 = basis::tri_dof_layout({1, 1, 1}, 1);

// Row-major n n^T, which maps w to n (n . w). For a unit n it projects onto n: n = (0, 0, 1)
// leaves only t[8] = 1.
MaterialTensor outer(const Vec3& n) {
  MaterialTensor t{};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) t[3 * r + c] = n[r] * n[c];
  return t;
}

// Gives 0 for an empty vector. A NaN entry is passed over, because std::max keeps its first
// argument when the comparison is false, so the result cannot serve as a check for finite values.
double max_abs(const std::vector<C>& v) {
  double m = 0.0;
  for (const C& x : v) m = std::max(m, std::abs(x));
  return m;
}

// Only InternalError is turned into text; another exception type reaches the test framework. A
// call that doesn't throw gives a marker string, so the comparison fails with readable output.
template <class F>
std::string assembly_error_text(F f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "(no error)";
}

// Value of a function at barycentric point l with 3-D vertex gradients g.
template <std::size_t N>
Vec3 value(const BasisFn& fn, const std::array<double, N>& l, const std::array<Vec3, N>& g) {
  Vec3 out{};
  for (std::size_t t = 0; t < fn.n_terms; ++t) {
    const BasisTerm& term = fn.terms[t];
    double mono = term.coef * fn.scale;
    // A zero exponent gives a factor of 1 even where l[k] is 0, so terms that don't involve the
    // opposite vertex survive on a face.
    for (std::size_t k = 0; k < N; ++k) mono *= std::pow(l[k], term.exps[k]);
    for (int c = 0; c < 3; ++c) out[c] += mono * g[term.grad][c];
  }
  return out;
}

}  // namespace

TEST(TriAssembly, UnitRightTriangleMassIsSymmetricSemiDefinite) {
  const std::array<Vec3, 3> v{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  for (const DofLayout* layout : {&kOrder1, &kOrder2}) {
    const auto b = tri_assembly::tri_scaled_mass(*layout, v, 1.0);
    const std::size_t n = layout->size();
    ASSERT_EQ(b.size(), n * n);
    Eigen::MatrixXd m(n, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_EQ(b[i * n + j].imag(), 0.0);
        EXPECT_EQ(b[i * n + j], b[j * n + i]);
        m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = b[i * n + j].real();
      }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(m);
    EXPECT_GT(es.eigenvalues().minCoeff(), 1e-6);  // the functions are independent
    const C c(2.5, -0.75);
    const auto bc = tri_assembly::tri_scaled_mass(*layout, v, c);
    // The equality is exact, so the real matrix has to be formed first and multiplied by c
    // afterwards; working c into the sums could round differently.
    for (std::size_t k = 0; k < n * n; ++k) EXPECT_EQ(bc[k], C(c.real() * b[k].real(), c.imag() * b[k].real()));
  }
  // Whitney function of edge (0,1): |e01| (l0 grad l1 - l1 grad l0); its mass is 1/3 here.
  EXPECT_NEAR(tri_assembly::tri_scaled_mass(kOrder1, v, 1.0)[0].real(), 1.0 / 3.0, 1e-15);
}

TEST(TriAssembly, TensorMassAgreesWithTheScaledMass) {
  // The fixed seed repeats the same tilted triangles on each run.
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 5; ++trial) {
    const std::array<Vec3, 3> v{{{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}}};
    const TriFrame f = tri_assembly::tri_frame(v[0], v[1], v[2]);
    const auto iso = tri_assembly::tri_scaled_mass(kOrder2, v, 1.0);
    const auto id = tri_assembly::tri_tensor_mass(kOrder2, v, test_meshes::identity_tensor());
    // The functions lie in the triangle's plane, so n . w = 0 and this matrix vanishes up to
    // rounding. Its tolerance is therefore taken from the isotropic matrix.
    const auto normal = tri_assembly::tri_tensor_mass(kOrder2, v, outer(f.nz));
    const double scale = max_abs(iso);
    for (std::size_t k = 0; k < iso.size(); ++k) {
      EXPECT_NEAR(std::abs(id[k] - iso[k]), 0.0, 1e-12 * scale) << k;
      EXPECT_NEAR(std::abs(normal[k]), 0.0, 1e-12 * scale) << k;
    }
    // A tangential tensor t t^T sees only the t component: symmetric, not zero.
    const auto tangential = tri_assembly::tri_tensor_mass(kOrder2, v, outer(f.ex));
    EXPECT_GT(max_abs(tangential), 1e-3 * scale);
  }
}

TEST(TriAssembly, FrameAndDegenerateTriangles) {
  // Coordinates are relative to the first vertex, with ex along the first edge: (1, 4, 1) - (1, 1,
  // 1) = (0, 3, 0) becomes x = 0, y = 3.
  const TriFrame f = tri_assembly::tri_frame({1, 1, 1}, {3, 1, 1}, {1, 4, 1});
  EXPECT_EQ(f.ex, (Vec3{1, 0, 0}));
  EXPECT_EQ(f.ey, (Vec3{0, 1, 0}));
  EXPECT_EQ(f.nz, (Vec3{0, 0, 1}));
  EXPECT_EQ(f.xs, (std::array<double, 3>{0, 2, 0}));
  EXPECT_EQ(f.ys, (std::array<double, 3>{0, 0, 3}));
  // Not quite collinear: the area is 5e-14, so gradients are huge but finite. Only finiteness is
  // asked for here, not accuracy.
  const std::array<Vec3, 3> collinear{{{0, 0, 0}, {1, 0, 0}, {2, 1e-13, 0}}};
  for (const C& x : tri_assembly::tri_scaled_mass(kOrder2, collinear, 1.0)) {
    EXPECT_TRUE(std::isfinite(x.real()) && std::isfinite(x.imag()));
  }
  DofLayout cell;
  cell.push({DofKind::Cell, 0, 0});
  EXPECT_EQ(assembly_error_text([&] { tri_assembly::tri_scaled_mass(cell, collinear, 1.0); }),
            "internal error: entered unreachable code: a triangle has no cell DOFs");
}

// A boundary face's surface mass equals the quadrature of the tangential traces of
// the tetrahedron's functions that carry the same global DOFs: the triangle and the
// tetrahedron agree on orientation, scale and numbering.
TEST(TriAssembly, TriangleFunctionsAreTracesOfTheTetrahedronFunctions) {
  const TetMesh m = test_meshes::kuhn_cube(2, 0.25, 31);
  const Basis b = Basis::create(m, order::uniform(m, 2));
  const auto rule = quadrature::rule(5);
  std::size_t checked = 0;
  for (std::size_t f = 0; f < m.tris.size(); ++f) {
    // A second neighbour means an interior face; only faces with a single tetrahedron are
    // compared.
    if (m.tri_tets[f][1] != NONE) continue;
    const std::size_t t = m.tri_tets[f][0];
    const auto& tet = m.tets[t];
    std::array<double, 4> x, y, z;
    for (std::size_t k = 0; k < 4; ++k) {
      x[k] = m.nodes[tet[k]][0];
      y[k] = m.nodes[tet[k]][1];
      z[k] = m.nodes[tet[k]][2];
    }
    const TetGeometry geo = TetGeometry::create(x, y, z);
    std::array<std::array<Index, 2>, 6> pairs;
    std::array<double, 6> scales;
    for (std::size_t e = 0; e < 6; ++e) {
      pairs[e] = m.edges[m.tet_edges[t][e]];
      scales[e] = m.edge_lengths[m.tet_edges[t][e]];
    }
    std::array<std::array<Index, 3>, 4> triples;
    for (std::size_t k = 0; k < 4; ++k) triples[k] = m.tris[m.tet_tris[t][k]];
    const auto fns = tet_assembly::local_dofs(
        b.tet_layout(m, t), scales, tet_assembly::edge_local_vertices(tet, pairs),
        tet_assembly::face_local_vertices(tet, triples), [&](std::size_t i, std::size_t j) {
          return std::hypot(x[i] - x[j], y[i] - y[j], z[i] - z[j]);
        });
    const auto tet_dofs = b.tet_dofs_of(t);
    const auto face_dofs = b.face_dofs_of(f);

    std::array<Vec3, 3> v;
    std::array<std::size_t, 3> local{};  // face vertex k is tetrahedron vertex local[k]
    for (std::size_t k = 0; k < 3; ++k) {
      v[k] = m.nodes[m.tris[f][k]];
      for (std::size_t q = 0; q < 4; ++q)
        if (tet[q] == m.tris[f][k]) local[k] = q;
    }
    const TriFrame frame = tri_assembly::tri_frame(v[0], v[1], v[2]);
    // Half the cross product of the two edges from vertex 0, which is the origin of the frame.
    const double area = 0.5 * std::abs(frame.xs[1] * frame.ys[2] - frame.xs[2] * frame.ys[1]);
    const auto mass = tri_assembly::tri_scaled_mass(b.face_layout(m, f), v, 1.0);
    const std::size_t n = face_dofs.size();
    std::vector<std::size_t> pos(n);
    // The position found in tet_dofs also indexes fns.fns, so both must keep the same order, and
    // each face DOF must occur among the tetrahedron's.
    for (std::size_t i = 0; i < n; ++i) pos[i] = std::find(tet_dofs.begin(), tet_dofs.end(), face_dofs[i]) - tet_dofs.begin();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double want = 0.0;
        for (const QuadPoint& p : rule) {
          // The coordinate of the vertex opposite the face stays 0, which keeps the point on the
          // face.
          std::array<double, 4> l{};
          l[local[0]] = p.b1;
          l[local[1]] = p.b2;
          l[local[2]] = p.b3;
          Vec3 a = value(fns.fns[pos[i]], l, geo.grad), c = value(fns.fns[pos[j]], l, geo.grad);
          // A tetrahedron function may also have a component along the normal, which the face
          // functions lack; without this projection the integrals would differ.
          auto tangential = [&](Vec3 w) {
            const double d = w[0] * frame.nz[0] + w[1] * frame.nz[1] + w[2] * frame.nz[2];
            for (int k = 0; k < 3; ++k) w[k] -= d * frame.nz[k];
            return w;
          };
          a = tangential(a);
          c = tangential(c);
          want += p.weight * area * (a[0] * c[0] + a[1] * c[1] + a[2] * c[2]);
        }
        EXPECT_NEAR(mass[i * n + j].real(), want, 1e-12) << "face " << f << " (" << i << ", " << j << ")";
      }
    ++checked;
  }
  // Six cube sides of 2 x 2 squares, each cut into two triangles, make 48. The count also stops
  // the test from passing when the loop compares nothing.
  EXPECT_EQ(checked, 2u * 6 * 4);
}
