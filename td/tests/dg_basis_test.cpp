/*
 * Checks the reference tetrahedron at orders 1 to 4 and the small dense matrix routines against
 * values known in closed form. Sums and quadratic forms of the mass, face-weight and lift matrices
 * must reproduce integrals of simple polynomials, and the derivative matrices must be exact on
 * every monomial the order can represent. The dense tests fix exact results, pivot choice and
 * refusal messages. Matrices are flat and row-major throughout, and node coordinates are stored as
 * consecutive (r, s, t) triples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "common/internal_error.hpp"
#include "td/dg_basis.hpp"
#include "td/small_dense.hpp"
#include "td/tests/fixtures.hpp"

using namespace quellon;
using namespace quellon::td;
using quellon::td::testing::internal_message;

namespace {


// Exponent 0 gives exactly 1, also at x = 0. Callers lower an exponent only when it is nonzero, so
// a negative power of a zero coordinate is never formed.
double ipow(double x, int e) { return e == 0 ? 1.0 : std::pow(x, e); }

// The row count follows from m.size() / cols, so rectangular matrices work too; v must hold at
// least cols entries.
std::vector<double> mat_vec(const std::vector<double>& m, const std::vector<double>& v, std::size_t cols) {
  std::vector<double> out(m.size() / cols, 0.0);
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t j = 0; j < cols; ++j) out[i] += m[i * cols + j] * v[j];
  return out;
}

}  // namespace

TEST(ReferenceElement, OrderOneLayout) {
  const ReferenceElement re = ReferenceElement::create(1);
  EXPECT_EQ(re.np, 4u);
  EXPECT_EQ(re.nfp, 3u);
  // The triples run with t fastest: origin, t corner, s corner, r corner. Hence the faces below
  // are t = 0, r = 0, s = 0 and the slanted r + s + t = 1, and corner_nodes() lists origin, r, s,
  // t as 0, 3, 2, 1.
  EXPECT_EQ(re.nodes, (std::vector<double>{0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0}));
  using L = std::vector<std::uint32_t>;
  EXPECT_EQ(re.face_nodes[0], (L{0, 2, 3}));
  EXPECT_EQ(re.face_nodes[1], (L{0, 1, 2}));
  EXPECT_EQ(re.face_nodes[2], (L{0, 1, 3}));
  EXPECT_EQ(re.face_nodes[3], (L{1, 2, 3}));
  EXPECT_EQ(re.corner_nodes(), (std::array<std::uint32_t, 4>{0, 3, 2, 1}));
  for (const auto& w : re.face_weights)
    for (double x : w) EXPECT_NEAR(x, 1.0 / 6.0, 1e-15);  // linear elements: area / 3
}

TEST(ReferenceElement, CountsAndIntegrals) {
  // Indexed by order, so entry 0 is only padding. The counts are (n+1)(n+2)(n+3)/6 and
  // (n+1)(n+2)/2: order 2 gives 10 and 6.
  const std::size_t np_of[] = {0, 4, 10, 20, 35};
  const std::size_t nfp_of[] = {0, 3, 6, 10, 15};
  for (unsigned n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const ReferenceElement re = ReferenceElement::create(n);
    ASSERT_EQ(re.np, np_of[n]);
    ASSERT_EQ(re.nfp, nfp_of[n]);
    const std::size_t np = re.np, nfp = re.nfp;
    // The nodal basis sums to 1, so adding all mass entries integrates 1 over the tetrahedron,
    // whose volume is 1/6. Likewise each face's weights add up to the reference triangle's area,
    // 1/2.
    EXPECT_NEAR(std::accumulate(re.mass.begin(), re.mass.end(), 0.0), 1.0 / 6.0, 1e-13);
    for (const auto& w : re.face_weights) EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 0.5, 1e-13);

    std::vector<double> r(np), s(np), one(np, 1.0);
    for (std::size_t i = 0; i < np; ++i) r[i] = re.nodes[3 * i], s[i] = re.nodes[3 * i + 1];
    // Integral of r s over the reference tetrahedron is 1/120.
    const auto ms = mat_vec(re.mass, s, np);
    EXPECT_NEAR(std::inner_product(r.begin(), r.end(), ms.begin(), 0.0), 1.0 / 120.0, 1e-14);

    // M lift carries each face's mass: the chart integral of r over each face
    // (1/6 on the faces whose chart has r, 0 on face 1, r = 0).
    std::vector<double> surf(np * 4 * nfp);
    for (std::size_t i = 0; i < np; ++i)
      for (std::size_t j = 0; j < 4 * nfp; ++j) {
        double x = 0.0;
        for (std::size_t k = 0; k < np; ++k) x += re.mass[i * np + k] * re.lift[k * 4 * nfp + j];
        surf[i * 4 * nfp + j] = x;
      }
    // Face 3 is measured in its chart as well, so its total below is 0.5 like the others and not
    // the slanted triangle's true area of about 0.866.
    const double expect_r[4] = {1.0 / 6.0, 0.0, 1.0 / 6.0, 1.0 / 6.0};
    for (int f = 0; f < 4; ++f) {
      double total = 0.0, moment = 0.0;
      for (std::size_t i = 0; i < np; ++i)
        for (std::size_t j = 0; j < nfp; ++j) {
          total += surf[i * 4 * nfp + f * nfp + j];
          moment += r[i] * surf[i * 4 * nfp + f * nfp + j];
        }
      EXPECT_NEAR(total, 0.5, 1e-12) << "face " << f;
      EXPECT_NEAR(moment, expect_r[f], 1e-12) << "face " << f;
    }
  }
}

TEST(ReferenceElement, DerivativesExactOnPolynomials) {
  for (unsigned n = 1; n <= 4; ++n) {
    const ReferenceElement re = ReferenceElement::create(n);
    const std::size_t np = re.np;
    // The exponents cover every monomial of total degree up to n; for n = 4 that is 35, as many as
    // there are nodes.
    for (int a = 0; a <= static_cast<int>(n); ++a)
      for (int b = 0; a + b <= static_cast<int>(n); ++b)
        for (int c = 0; a + b + c <= static_cast<int>(n); ++c) {
          std::vector<double> u(np);
          for (std::size_t i = 0; i < np; ++i)
            u[i] = ipow(re.nodes[3 * i], a) * ipow(re.nodes[3 * i + 1], b) * ipow(re.nodes[3 * i + 2], c);
          const auto dr = mat_vec(re.diff_r, u, np), ds = mat_vec(re.diff_s, u, np), dt = mat_vec(re.diff_t, u, np);
          for (std::size_t i = 0; i < np; ++i) {
            const double r = re.nodes[3 * i], s = re.nodes[3 * i + 1], t = re.nodes[3 * i + 2];
            // The zero branch matters at nodes with r = 0, where 0 * pow(0, -1) would be NaN.
            EXPECT_NEAR(dr[i], a ? a * ipow(r, a - 1) * ipow(s, b) * ipow(t, c) : 0.0, 1e-10);
            EXPECT_NEAR(ds[i], b ? b * ipow(r, a) * ipow(s, b - 1) * ipow(t, c) : 0.0, 1e-10);
            EXPECT_NEAR(dt[i], c ? c * ipow(r, a) * ipow(s, b) * ipow(t, c - 1) : 0.0, 1e-10);
          }
        }
  }
}

TEST(ReferenceElement, OrderZeroRefused) {
  EXPECT_EQ(internal_message([] { ReferenceElement::create(0); }), "DG reference element needs order >= 1");
}

TEST(SmallDense, InvertAndItsRefusals) {
  const std::vector<double> a{4, 7, 2, 6};
  const auto inv = invert(a, 2);
  // The determinant is 4 * 6 - 7 * 2 = 10, so the inverse is [[6, -7], [-2, 4]] / 10.
  EXPECT_NEAR(inv[0], 0.6, 1e-15);
  EXPECT_NEAR(inv[1], -0.7, 1e-15);
  EXPECT_NEAR(inv[2], -0.2, 1e-15);
  EXPECT_NEAR(inv[3], 0.4, 1e-15);
  EXPECT_EQ(a, (std::vector<double>{4, 7, 2, 6}));
  // A zero first pivot is taken from the row below.
  EXPECT_EQ(invert(std::vector<double>{0, 2, 4, 0}, 2), (std::vector<double>{0, 0.25, 0.5, 0}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Three ways to have no usable pivot: elimination leaves 2 - 0.5 * 4 = 0, the only entry is too
  // small, or it is NaN, which an ordinary less-than test would let through.
  for (const auto& bad : {std::vector<double>{1, 2, 2, 4}, std::vector<double>{1e-300}, std::vector<double>{nan}}) {
    const std::size_t n = bad.size() == 4 ? 2 : 1;
    EXPECT_EQ(internal_message([&] { invert(bad, n); }), "singular matrix in invert()");
  }
  // Together with the refused 1e-300 this brackets the pivot limit from above.
  EXPECT_EQ(invert(std::vector<double>{2e-300}, 1)[0], 1.0 / 2e-300);
  // Equal pivot magnitudes keep the upper row: here the lower one would round the
  // (0, 0) entry of the inverse 7/12 up to 0.5833333333333334.
  EXPECT_EQ(invert(std::vector<double>{3, -3, -3, 7}, 2), (std::vector<double>{0.5833333333333333, 0.25, 0.25, 0.25}));
}

TEST(SmallDense, ProductSkipsZerosAndCongruence) {
  const double inf = std::numeric_limits<double>::infinity();
  // 0 * inf is never formed: the zero of A is skipped.
  EXPECT_EQ(multiply(std::vector<double>{0, 1}, std::vector<double>{inf, 2}, 1, 2, 1), (std::vector<double>{2}));
  // P is not symmetric, so transposing the wrong factor shows: P Q P^T would be [[13, 6], [6, 3]].
  const std::vector<double> p{1, 2, 0, 1}, q{1, 0, 0, 3};
  // P^T Q P = [[1, 2], [2, 7]].
  EXPECT_EQ(congruence(p, q, 2), (std::vector<double>{1, 2, 2, 7}));
}
