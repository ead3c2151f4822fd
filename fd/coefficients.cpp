/*
 * Builds the edge and face functions as monomial terms, differentiates them term by term, and
 * integrates barycentric monomials exactly through factorials. The integrals all go through
 * factorial_ratio, which reads a compile-time factorial table; small exponents are served from a
 * second table filled once from the same function. The 3x3 inverse stands apart from this and
 * works on material tensors.
 */
#include "fd/coefficients.hpp"

#include <fmt/format.h>

#include <cmath>
#include <complex>
#include <initializer_list>

#include "common/internal_error.hpp"

namespace quellon::fd {

namespace {

constexpr std::array<std::uint64_t, 17> kFactorial = [] {
  std::array<std::uint64_t, 17> f{};
  f[0] = 1;
  for (std::size_t i = 1; i < f.size(); ++i) f[i] = f[i - 1] * i;
  return f;
}();

// The last index of kFactorial; the two must change together.
constexpr std::size_t kMaxExponent = 16;

// a! b! ... / (sum + extra)! with the numerator formed as an integer.
template <std::size_t N>
double factorial_ratio(const std::array<std::uint8_t, N>& exps, std::size_t extra, std::size_t max_sum) {
  // The product of the factorials never exceeds sum!, so within the degree limit it fits 64 bits,
  // and both conversions to double are exact. Only the division rounds. Callers choose max_sum so
  // that sum + extra stays at 16 or below: 13 + 3 and 14 + 2.
  std::size_t sum = 0;
  std::uint64_t num = 1;
  for (std::uint8_t e : exps) {
    QUELLON_ASSERT(e <= kMaxExponent, fmt::format("monomial exponent {} is beyond the factorial table", e));
    sum += e;
    num *= kFactorial[e];
  }
  QUELLON_ASSERT(sum <= max_sum, fmt::format("monomial degree {} is beyond the factorial table", sum));
  return static_cast<double>(num) / static_cast<double>(kFactorial[sum + extra]);
}

constexpr std::size_t kTableSide = 4;  // exponents 0..3, degree at most 12

// Holds 256 values with the last exponent running fastest, the order in which
// unit_monomial_integral computes its index.
struct UnitTable {
  std::array<double, kTableSide * kTableSide * kTableSide * kTableSide> values{};
  UnitTable() {
    std::size_t k = 0;
    for (std::uint8_t a = 0; a < kTableSide; ++a)
      for (std::uint8_t b = 0; b < kTableSide; ++b)
        for (std::uint8_t c = 0; c < kTableSide; ++c)
          for (std::uint8_t d = 0; d < kTableSide; ++d) values[k++] = factorial_ratio<4>({a, b, c, d}, 3, 13);
  }
};

const UnitTable kUnitTable;

Vec3 coefficient_cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Counts how often each vertex is listed: {1, 2} gives exponents (0, 1, 1, 0), and a repeated
// vertex would give a square.
std::array<std::uint8_t, 4> power(std::initializer_list<std::uint8_t> vertices) {
  std::array<std::uint8_t, 4> e{};
  for (std::uint8_t v : vertices) ++e[v];
  return e;
}

}  // namespace

// Index 1 is a pure gradient, so its curl is zero; curl still returns two opposite terms for it,
// which cancel only when summed.
std::array<BasisFn, 2> edge_functions(std::uint8_t a, std::uint8_t b, double s) {
  std::array<BasisFn, 2> f;
  f[0].add(+1.0, power({a}), b);
  f[0].add(-1.0, power({b}), a);
  f[1].add(+1.0, power({a}), b);
  f[1].add(+1.0, power({b}), a);
  f[0].scale = s;
  f[1].scale = s;
  return f;
}

std::array<BasisFn, 2> face_functions(std::uint8_t a, std::uint8_t b, std::uint8_t c, double s_ac,
                                      double s_ab) {
  std::array<BasisFn, 2> f;
  f[0].add(-1.0, power({a, b}), c);
  f[0].add(+1.0, power({b, c}), a);
  f[0].scale = s_ac;
  f[1].add(+1.0, power({a, c}), b);
  f[1].add(-1.0, power({b, c}), a);
  f[1].scale = s_ab;
  return f;
}

// The curl of m grad l_g is grad m x grad l_g, as a gradient has no curl, and the product rule
// gives one term per factor of m. For l_a l_c grad l_b these are l_c (grad l_a x grad l_b) and l_a
// (grad l_c x grad l_b). The caller must still apply fn.scale.
CurlFn curl(const BasisFn& fn, const std::array<Vec3, 4>& grads) {
  CurlFn out;
  for (std::size_t t = 0; t < fn.n_terms; ++t) {
    const BasisTerm& term = fn.terms[t];
    for (std::uint8_t k = 0; k < 4; ++k) {
      // Besides being zero, such a term would wrap the unsigned exponent when it is lowered.
      if (term.exps[k] == 0) continue;
      QUELLON_ASSERT(out.n_terms < CurlFn::kMaxTerms, "curl of a function beyond order 2");
      CurlTerm& c = out.terms[out.n_terms++];
      c.coef = term.coef * term.exps[k];
      c.exps = term.exps;
      --c.exps[k];
      c.vec = coefficient_cross(grads[k], grads[term.grad]);
    }
  }
  return out;
}

// With all exponents zero this is det_abs / 3!, the volume.
double monomial_integral(std::array<std::uint8_t, 4> exps, double det_abs) {
  return det_abs * factorial_ratio<4>(exps, 3, 13);
}

// Exponents (1, 1, 0) give 2 * area / 4!, that is area / 12.
double tri_monomial_integral(std::array<std::uint8_t, 3> exps, double area) {
  return area * 2.0 * factorial_ratio<3>(exps, 2, 14);
}

MaterialTensor matinv3(const MaterialTensor& m) {
  using C = std::complex<double>;
  auto at = [&](int r, int c) -> const C& { return m[static_cast<std::size_t>(3 * r + c)]; };
  const C c00 = at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1);
  const C c01 = at(1, 2) * at(2, 0) - at(1, 0) * at(2, 2);
  const C c02 = at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0);
  const C det = at(0, 0) * c00 + at(0, 1) * c01 + at(0, 2) * c02;
  const double mag = std::hypot(det.real(), det.imag());
  // The negated test also stops a NaN magnitude. The bound is absolute and does not scale with the
  // entries.
  if (!(mag > 1e-30)) {
    internal_error(fmt::format("matinv3: singular 3x3 material tensor (|det| = {:.3f})", mag));
  }
  const C inv = 1.0 / det;
  MaterialTensor out;
  // The adjugate is the transposed cofactor matrix, so the first-row cofactors c00, c01 and c02
  // fill the first column: out[0], out[3] and out[6].
  out[0] = c00 * inv;
  out[1] = (at(0, 2) * at(2, 1) - at(0, 1) * at(2, 2)) * inv;
  out[2] = (at(0, 1) * at(1, 2) - at(0, 2) * at(1, 1)) * inv;
  out[3] = c01 * inv;
  out[4] = (at(0, 0) * at(2, 2) - at(0, 2) * at(2, 0)) * inv;
  out[5] = (at(0, 2) * at(1, 0) - at(0, 0) * at(1, 2)) * inv;
  out[6] = c02 * inv;
  out[7] = (at(0, 1) * at(2, 0) - at(0, 0) * at(2, 1)) * inv;
  out[8] = (at(0, 0) * at(1, 1) - at(0, 1) * at(1, 0)) * inv;
  return out;
}

double unit_monomial_integral(std::array<std::uint8_t, 4> e) {
  // Exponents (1, 0, 2, 0) read entry 72, which holds 2 / 6! = 1 / 360. A larger exponent in any
  // place falls through to the direct formula and its limits.
  if (e[0] < kTableSide && e[1] < kTableSide && e[2] < kTableSide && e[3] < kTableSide) {
    return kUnitTable.values[((e[0] * kTableSide + e[1]) * kTableSide + e[2]) * kTableSide + e[3]];
  }
  return monomial_integral(e, 1.0);
}

}  // namespace quellon::fd
