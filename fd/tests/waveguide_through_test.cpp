// End to end: a straight WR-90 section between two TE10 ports, meshed by gmsh,
// assembled at order 2 and solved with the system's sparse solver (and, as an
// independent check, with Eigen's sparse LU). A matched through line reads
// S21 = exp(-j beta L), S11 = 0.
#include <gtest/gtest.h>

#include <Eigen/SparseCore>
#include <Eigen/SparseLU>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>

#include "common/tests/support/source_dir.hpp"
#include "core/linalg.hpp"
#include "fd/assembly.hpp"
#include "fd/boundary_model.hpp"
#include "fd/dofmap.hpp"
#include "fd/order.hpp"
#include "fd/tet_assembly.hpp"
#include "core/tests/support/port_meshes.hpp"
#include "fd/tests/support/gmsh_box.hpp"

using namespace quellon;
using namespace quellon::fd;

namespace {

using C = std::complex<double>;

// Both quantities are kept per port index, 0 or 1, so S21 is s[1][0] and S12 is s[0][1]. The free
// DOF count is carried along only for the printed summary.
struct TwoPort {
  std::array<std::array<C, 2>, 2> s{};  // s[observed][driven]
  std::array<double, 2> beta{};         // per metre
  std::size_t n_free = 0;
};

// The WR-90 section in millimetres (normalisation length 1 mm), made once.
const TetMesh& through_wr90_mesh() {
  // The function-local static runs gmsh on the first call and hands the same mesh to later ones. A
  // failure is cached too: it is recorded once, and later calls get the empty mesh without a new
  // message.
  static const TetMesh mesh = [] {
    const std::string src = quellon::test_support::source_dir();
    auto m = test_meshes::gmsh_box(QUELLON_PYTHON, src, 22.86, 10.16, 50.0, 4.0);
    if (!m) {
      ADD_FAILURE() << "gmsh could not mesh the WR-90 section";
      return TetMesh{};
    }
    // Node coordinates stay in millimetres and this factor takes them to metres. The same 1e-3
    // goes to the boundary models and to the frequency context below, and the three must agree.
    m->length_scale = 1e-3;
    return std::move(*m);
  }();
  return mesh;
}

enum class Solver { Ldlt, EigenLu };

// The two port solutions of the assembled system.
std::array<Eigen::VectorXcd, 2> solve_system(Solver solver, std::size_t n_free, const std::vector<std::size_t>& rows,
                                             const std::vector<std::size_t>& cols, const std::vector<C>& vals,
                                             const std::vector<std::vector<C>>& rhs) {
  const auto n = static_cast<Eigen::Index>(n_free);
  std::array<Eigen::VectorXcd, 2> x;
  if (solver == Solver::Ldlt) {
    SparseLdlt<C> ldlt;
    ldlt.set_nrhs(rhs.size());
    const auto f = ldlt.factorize(n_free, rows, cols, vals);
    EXPECT_TRUE(f.ok()) << f.error();
    const auto sol = ldlt.solve_many(rhs);
    EXPECT_TRUE(sol.ok()) << sol.error();
    // The map only views the solver's own vector; assigning it to x[j] copies the values, so they
    // outlive sol.
    for (int j = 0; j < 2; ++j) x[j] = Eigen::Map<const Eigen::VectorXcd>(sol.value()[j].data(), n);
    return x;
  }
  std::vector<Eigen::Triplet<C>> trip;
  trip.reserve(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k)
    trip.emplace_back(static_cast<Eigen::Index>(rows[k]), static_cast<Eigen::Index>(cols[k]), vals[k]);
  Eigen::SparseMatrix<C> a(n, n);
  // Entries with the same row and column are added up here, so contributions of neighbouring
  // tetrahedra to a shared DOF need no merging beforehand.
  a.setFromTriplets(trip.begin(), trip.end());
  Eigen::SparseLU<Eigen::SparseMatrix<C>> lu;
  lu.compute(a);
  EXPECT_EQ(lu.info(), Eigen::Success);
  for (int j = 0; j < 2; ++j) x[j] = lu.solve(Eigen::Map<const Eigen::VectorXcd>(rhs[j].data(), n));
  return x;
}

// Walls PEC, two ports, order 2.
TwoPort solve_through(const std::vector<FaceSpec>& ports, double f_hz, Solver solver = Solver::Ldlt) {
  const TetMesh& mesh = through_wr90_mesh();
  const Basis basis = Basis::create(mesh, order::uniform(mesh, 2));
  // The tensor is row-major 3 x 3, so entries 0, 4 and 8 are the diagonal. The identity serves as
  // relative permittivity and as relative permeability, hence eps is passed twice to the assembly.
  MaterialTensor vacuum{};
  vacuum[0] = vacuum[4] = vacuum[8] = 1.0;
  const std::vector<MaterialTensor> eps(mesh.tets.size(), vacuum);
  const ElementTriplets el = tet_assembly::assemble_all(mesh, basis, eps, eps);
  // Faces tagged 3 are the conducting walls. Their DOFs leave the free numbering, which sets the
  // tangential electric field to zero there.
  const FreeDofs free = constrain_faces(basis, mesh.tri_edges, mesh.face_tags.at(3));
  const std::vector<double> tet_er(mesh.tets.size(), 1.0);
  auto models = build_boundary_models(mesh, ports, {1e-3, f_hz, tet_er, sparse_ldlt_factor()});
  EXPECT_TRUE(models.ok()) << models.error().message;
  EXPECT_EQ(models->ports.size(), 2u);
  AssemblyCache cache = AssemblyCache::create({mesh, basis, el, free, models->ports, models->port_faces});

  std::vector<std::size_t> rows, cols;
  std::vector<C> vals;
  const auto rhs = assembly::assemble_system(cache, f_hz, rows, cols, vals);
  EXPECT_EQ(rhs.size(), 2u);
  const auto n = static_cast<Eigen::Index>(cache.n_free());
  const std::array<Eigen::VectorXcd, 2> x = solve_system(solver, cache.n_free(), rows, cols, vals, rhs);

  // Modal reading: S_ij = (int E_j . e_i - delta_ij int e_i . e_i) / int e_i . e_i, with
  // int N_k . e_i = rhs_i[k] / (-2 j beta_i) on the port's own quadrature. The field of a
  // solution u is -sum u_k N_k: the source -2j beta e drives the negated coefficients.
  const FreqContext ctx = FreqContext::at(f_hz, 1e-3);
  TwoPort out;
  out.n_free = cache.n_free();
  for (int i = 0; i < 2; ++i) {
    const Port& port = models->ports[i];
    const double beta = port.beta(ctx);
    // beta comes per mesh unit, here per millimetre: 0.158238 per mm becomes 158.238 per metre.
    // The undivided value is still needed for the projection below.
    out.beta[i] = beta / 1e-3;
    double norm = 0.0;
    for (const Index f : models->port_faces[i]) {
      const auto tri = assembly::face_triangle(mesh, basis, f);
      const auto& p = tri.points;
      const Vec3 d1{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
      const Vec3 d2{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
      // Half the length of the edge cross product is the triangle's area. The quadrature weights
      // are relative to it, so area times weight is the share of one point.
      const double area = 0.5 * std::hypot(d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2],
                                           d1[0] * d2[1] - d1[1] * d2[0]);
      for (const QuadPoint& q : cache.quad) {
        Vec3 pt{};
        for (int c = 0; c < 3; ++c) pt[c] = q.b1 * p[0][c] + q.b2 * p[1][c] + q.b3 * p[2][c];
        const Vec3 e = *port.mode_field(ctx, pt);
        norm += area * q.weight * (e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
      }
    }
    for (int j = 0; j < 2; ++j) {
      C proj = 0.0;
      // The product is deliberately not conjugated: the modal integral is E . e, not E . conj(e),
      // and a conjugate would turn the phase of S the wrong way.
      for (Eigen::Index k = 0; k < n; ++k) proj += x[j][k] * rhs[i][static_cast<std::size_t>(k)];
      // Two minus signs cancel here. The field is -sum x_k N_k and int N_k . e_i is rhs_i[k] /
      // (-2j beta), so the projection is sum x_k rhs_i[k] divided by +2j beta.
      proj /= C(0.0, 2.0 * beta);
      // At the driven port the total field includes the incident mode, whose projection equals
      // norm. With a perfect match proj is norm and S_ii is 0; at the other port proj / norm is
      // the transmission itself.
      out.s[i][j] = (proj - (i == j ? norm : 0.0)) / norm;
    }
  }
  return out;
}

double through_wrapped_deg(double rad) {
  // remainder brings the angle into [-pi, pi], so whole turns drop out. For beta L = 7.9119 rad
  // the ideal arg(S21) is -1.6287; their sum is 2 pi, which reads as 0 degrees.
  double d = std::remainder(rad, 2 * std::numbers::pi) * 180 / std::numbers::pi;
  return d;
}

}  // namespace

// Checks the rectangular ports against the analytic line in both drive directions, then checks
// reciprocity and repeats the solve with the second solver. The tolerances on S21 and S11 leave
// room for discretisation error, while the two solvers see the same matrix and must agree to 1e-9.
TEST(WaveguideThrough, Wr90SectionBetweenRectangularPorts) {
  const std::vector<FaceSpec> ports{{FaceSpec::Rectangular{1, 0, 0, {1, 0}, 1.0, 1.0}},
                                    {FaceSpec::Rectangular{2, 0, 0, {1, 0}, 1.0, 1.0}}};
  const TwoPort r = solve_through(ports, 10e9);
  // TE10 at 10 GHz in a guide 22.86 mm wide: k0 = 209.58 and pi / a = 137.43 per metre, so beta =
  // sqrt(k0^2 - (pi / a)^2) = 158.24.
  const double beta = 158.238, len = 50e-3;
  EXPECT_NEAR(r.beta[0], beta, 1e-3);
  for (int d = 0; d < 2; ++d) {
    SCOPED_TRACE(d == 0 ? "driven at port 1" : "driven at port 2");
    // The names fit d = 0; for d = 1 the same expressions read S12 and S22.
    const C s21 = r.s[1 - d][d], s11 = r.s[d][d];
    EXPECT_NEAR(std::abs(s21), 1.0, 0.01) << s21;
    EXPECT_LT(std::abs(s11), 0.03) << s11;
    EXPECT_LT(std::abs(through_wrapped_deg(std::arg(s21) + beta * len)), 1.0) << std::arg(s21) * 180 / std::numbers::pi;
  }
  EXPECT_LT(std::abs(r.s[1][0] - r.s[0][1]), 1e-6);  // reciprocity
  const TwoPort lu = solve_through(ports, 10e9, Solver::EigenLu);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_LT(std::abs(r.s[i][j] - lu.s[i][j]), 1e-9) << i << j;
  std::cerr << "free DOFs " << r.n_free << " S21 " << r.s[1][0] << " S11 " << r.s[0][0] << " phase err deg "
            << through_wrapped_deg(std::arg(r.s[1][0]) + beta * len) << "\n";
}

TEST(WaveguideThrough, WavePortsReadTheSameAsRectangularPorts) {
  const std::vector<FaceSpec> rect{{FaceSpec::Rectangular{1, 0, 0, {1, 0}, 1.0, 1.0}},
                                   {FaceSpec::Rectangular{2, 0, 0, {1, 0}, 1.0, 1.0}}};
  const TwoPort r = solve_through(rect, 10e9);
  for (const WaveModeKind kind : {WaveModeKind::Vector, WaveModeKind::Te}) {
    SCOPED_TRACE(kind == WaveModeKind::Vector ? "vector mode" : "scalar TE mode");
    const std::vector<FaceSpec> wave{{FaceSpec::WaveNumerical{1, 10e9, 0, kind, {}, 1.0}},
                                     {FaceSpec::WaveNumerical{2, 10e9, 0, kind, {}, 1.0}}};
    const TwoPort w = solve_through(wave, 10e9);
    // The wave port's beta is allowed 1 percent, about 1.6 per metre, against 1e-3 for the
    // rectangular port.
    EXPECT_NEAR(w.beta[0], 158.238, 0.01 * 158.238);
    // The complex values are compared, not the magnitudes, so the sign of the mode must match
    // between the two ports as well. One flipped mode would negate S21 and give a difference near
    // 2.
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) EXPECT_LT(std::abs(w.s[i][j] - r.s[i][j]), 0.01) << i << j << " " << w.s[i][j];
    std::cerr << "wave S21 " << w.s[1][0] << " S11 " << w.s[0][0] << " rect S21 " << r.s[1][0] << "\n";
  }
}
