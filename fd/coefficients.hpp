#pragma once
// Nedelec functions as short sums of barycentric monomials times gradients, their
// curls, and the exact integrals of barycentric monomials over a tetrahedron or a
// triangle (factorial formulas), shared by the element and surface matrices.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/core.hpp"

namespace quellon::fd {

// coef * l0^e0 l1^e1 l2^e2 l3^e3 * grad(l_grad).
struct BasisTerm {
  double coef = 0.0;
  std::array<std::uint8_t, 4> exps{};
  std::uint8_t grad = 0;
};

// scale * sum of terms; orders 1 and 2 need at most two terms.
struct BasisFn {
  static constexpr std::size_t kMaxTerms = 2;
  std::array<BasisTerm, kMaxTerms> terms{};
  std::uint8_t n_terms = 0;
  double scale = 1.0;

  void add(double coef, std::array<std::uint8_t, 4> exps, std::uint8_t grad) {
    terms[n_terms++] = {coef, exps, grad};
  }
};

// coef * l^exps * vec: one term of a curl.
struct CurlTerm {
  double coef = 0.0;
  std::array<std::uint8_t, 4> exps{};
  std::array<double, 3> vec{};
};

// The curl of a function (without its scale): for each term and each k with a
// positive exponent, one term (coef * e_k, exps lowered at k, grad l_k x grad l_g).
// Terms are neither merged nor simplified.
struct CurlFn {
  static constexpr std::size_t kMaxTerms = 4;
  std::array<CurlTerm, kMaxTerms> terms{};
  std::uint8_t n_terms = 0;
};

using Vec3 = std::array<double, 3>;

// The two functions of the edge from local vertex a to b, scale s:
// index 0 is s (l_a grad l_b - l_b grad l_a) (Whitney), index 1 is s grad(l_a l_b).
std::array<BasisFn, 2> edge_functions(std::uint8_t a, std::uint8_t b, double s);

// The two functions of the face (a, b, c) (ascending global vertices):
// index 0 is s_ac l_b (l_c grad l_a - l_a grad l_c), index 1 is
// s_ab l_c (l_a grad l_b - l_b grad l_a).
std::array<BasisFn, 2> face_functions(std::uint8_t a, std::uint8_t b, std::uint8_t c, double s_ac,
                                      double s_ab);

CurlFn curl(const BasisFn& fn, const std::array<Vec3, 4>& grads);

// Integral of l0^a l1^b l2^c l3^d over a tetrahedron with |J| = det_abs (six times its
// volume): det_abs * a! b! c! d! / (a + b + c + d + 3)!. Exponents up to 16, sum up to
// 13 (internal error beyond).
double monomial_integral(std::array<std::uint8_t, 4> exps, double det_abs);

// Integral of l0^a l1^b l2^c over a triangle of area `area`:
// 2 * area * a! b! c! / (a + b + c + 2)!. Exponents up to 16, sum up to 14.
double tri_monomial_integral(std::array<std::uint8_t, 3> exps, double area);

// monomial_integral(exps, 1) for exponents up to 3 each, from a table built once:
// the element loops' lookup (orders 1 and 2 never need more).
double unit_monomial_integral(std::array<std::uint8_t, 4> exps);

// Inverse of a complex 3x3 tensor (adjugate over determinant). A tensor with
// |det| <= 1e-30 is an internal error ("matinv3: singular 3x3 material tensor").
MaterialTensor matinv3(const MaterialTensor& m);

}  // namespace quellon::fd
