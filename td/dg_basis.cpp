/*
 * Builds the matrices of a nodal tetrahedral element from monomials whose integrals are known in
 * closed form. A Vandermonde matrix ties monomials to nodes, and its inverse turns monomial
 * integrals and derivatives into nodal mass and differentiation matrices. The same is done in two
 * dimensions on the four faces, whose mass matrices are then scattered into element rows and
 * multiplied by the inverse mass to give the lift. Node order is fixed by the lattice loops, and
 * the face lists and matrix rows and columns all follow it.
 */
#include "td/dg_basis.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/internal_error.hpp"
#include "td/small_dense.hpp"

namespace quellon::td {
namespace {

// x^e by repeated squaring; x^0 = 1 also for x = 0.
double ipow(double x, unsigned e) {
  double r = 1.0;
  while (e) {
    if (e & 1u) r *= x;
    x *= x;
    e >>= 1;
  }
  return r;
}

// Kept in double because the argument reaches 2N + 3: at order 5 that is 13!, which no longer fits
// 32 bits.
double factorial(unsigned n) {
  double f = 1.0;
  for (unsigned i = 2; i <= n; ++i) f *= static_cast<double>(i);
  return f;
}

struct Exponents {
  unsigned a, b, c;
};

}  // namespace

ReferenceElement ReferenceElement::create(unsigned order) {
  if (order == 0) internal_error("DG reference element needs order >= 1");
  const unsigned n_ord = order;
  const double dn = static_cast<double>(n_ord);

  // All monomials r^a s^b t^c of total degree up to N. There must be as many as nodes, or the
  // Vandermonde matrix below would not be square; order 2 gives 10 of each.
  std::vector<Exponents> mono;
  for (unsigned d = 0; d <= n_ord; ++d)
    for (unsigned a = 0; a <= d; ++a)
      for (unsigned b = 0; b <= d - a; ++b) mono.push_back({a, b, d - a - b});

  std::vector<std::array<unsigned, 3>> lattice;
  for (unsigned i = 0; i <= n_ord; ++i)
    for (unsigned j = 0; j <= n_ord - i; ++j)
      for (unsigned k = 0; k <= n_ord - i - j; ++k) lattice.push_back({i, j, k});
  QUELLON_ASSERT(mono.size() == lattice.size(), "monomial / node count mismatch");

  ReferenceElement re;
  const std::size_t np = lattice.size();
  re.np = np;
  re.nfp = static_cast<std::size_t>(n_ord + 1) * (n_ord + 2) / 2;
  re.nodes.resize(np * 3);
  for (std::size_t i = 0; i < np; ++i)
    for (int d = 0; d < 3; ++d) re.nodes[i * 3 + d] = static_cast<double>(lattice[i][d]) / dn;

  // Row i is a node, column j a monomial: v holds values, vr, vs and vt the partial derivatives. A
  // zero exponent leaves its derivative entry at 0, and the test also keeps the unsigned a - 1
  // from wrapping around.
  std::vector<double> v(np * np), vr(np * np, 0.0), vs(np * np, 0.0), vt(np * np, 0.0);
  for (std::size_t i = 0; i < np; ++i) {
    const double r = re.nodes[i * 3], s = re.nodes[i * 3 + 1], t = re.nodes[i * 3 + 2];
    for (std::size_t j = 0; j < np; ++j) {
      const auto [a, b, c] = mono[j];
      v[i * np + j] = ipow(r, a) * ipow(s, b) * ipow(t, c);
      if (a) vr[i * np + j] = static_cast<double>(a) * ipow(r, a - 1) * ipow(s, b) * ipow(t, c);
      if (b) vs[i * np + j] = static_cast<double>(b) * ipow(r, a) * ipow(s, b - 1) * ipow(t, c);
      if (c) vt[i * np + j] = static_cast<double>(c) * ipow(r, a) * ipow(s, b) * ipow(t, c - 1);
    }
  }
  const std::vector<double> vinv = invert(v, np);

  // The integral of r^a s^b t^c over the unit tetrahedron is a! b! c! / (a + b + c + 3)!. For two
  // constants that is 1/6, the volume.
  std::vector<double> gram(np * np);
  for (std::size_t j = 0; j < np; ++j)
    for (std::size_t k = 0; k < np; ++k) {
      unsigned a = mono[j].a + mono[k].a, b = mono[j].b + mono[k].b, c = mono[j].c + mono[k].c;
      gram[j * np + k] = factorial(a) * factorial(b) * factorial(c) / factorial(a + b + c + 3);
    }
  // Column j of the inverse Vandermonde matrix holds the monomial coefficients of nodal function
  // l_j, so applying it on both sides of the monomial integrals gives the nodal ones.
  re.mass = congruence(vinv, gram, np);
  const std::vector<double> mass_inv = invert(re.mass, np);
  re.diff_r = multiply(vr, vinv, np, np, np);
  re.diff_s = multiply(vs, vinv, np, np, np);
  re.diff_t = multiply(vt, vinv, np, np, np);

  // Face node lists by integer lattice tests, and the chart coordinates of each node.
  std::array<std::vector<std::array<unsigned, 2>>, 4> chart;
  // A node on an edge or corner enters the list of every face it touches. Face 3 uses (r, s) as
  // its chart although it is slanted, so all four charts are the same unit triangle and true face
  // areas do not enter here.
  for (std::size_t i = 0; i < np; ++i) {
    const auto [li, lj, lk] = lattice[i];
    const auto idx = static_cast<std::uint32_t>(i);
    if (lk == 0) re.face_nodes[0].push_back(idx), chart[0].push_back({li, lj});
    if (li == 0) re.face_nodes[1].push_back(idx), chart[1].push_back({lj, lk});
    if (lj == 0) re.face_nodes[2].push_back(idx), chart[2].push_back({li, lk});
    if (li + lj + lk == n_ord) re.face_nodes[3].push_back(idx), chart[3].push_back({li, lj});
  }
  const std::size_t nfp = re.nfp;
  for (int f = 0; f < 4; ++f)
    if (re.face_nodes[f].size() != nfp) internal_error(fmt::format("face {} node count", f));

  std::vector<std::array<unsigned, 2>> mono2;
  for (unsigned d = 0; d <= n_ord; ++d)
    for (unsigned a = 0; a <= d; ++a) mono2.push_back({a, d - a});
  std::vector<double> gram2(nfp * nfp);
  for (std::size_t j = 0; j < nfp; ++j)
    for (std::size_t k = 0; k < nfp; ++k) {
      unsigned a = mono2[j][0] + mono2[k][0], b = mono2[j][1] + mono2[k][1];
      gram2[j * nfp + k] = factorial(a) * factorial(b) / factorial(a + b + 2);
    }

  // Row is the element node, column f * nfp + j the j-th node of face f. Rows of nodes off face f
  // stay zero in that face's block.
  std::vector<double> surface(np * 4 * nfp, 0.0);
  for (int f = 0; f < 4; ++f) {
    std::vector<double> v2(nfp * nfp);
    for (std::size_t i = 0; i < nfp; ++i) {
      const double u = static_cast<double>(chart[f][i][0]) / dn;
      const double w = static_cast<double>(chart[f][i][1]) / dn;
      for (std::size_t j = 0; j < nfp; ++j) v2[i * nfp + j] = ipow(u, mono2[j][0]) * ipow(w, mono2[j][1]);
    }
    const std::vector<double> mf = congruence(invert(v2, nfp), gram2, nfp);
    re.face_mass[f] = mf;
    re.face_weights[f].assign(nfp, 0.0);
    for (std::size_t i = 0; i < nfp; ++i) {
      // The nodal functions of a face sum to 1, so a row sum is the integral of one of them, and
      // the weights of a face add up to the chart area 1/2.
      double s = 0.0;
      for (std::size_t j = 0; j < nfp; ++j) s += mf[i * nfp + j];
      re.face_weights[f][i] = s;
      for (std::size_t j = 0; j < nfp; ++j)
        surface[re.face_nodes[f][i] * 4 * nfp + f * nfp + j] = mf[i * nfp + j];
    }
  }
  re.lift = multiply(mass_inv, surface, np, np, 4 * nfp);
  return re;
}

// Searches by coordinate, so it does not depend on the lattice order. At order 2 the result is {0,
// 9, 5, 2}, since k runs fastest.
std::array<std::uint32_t, 4> ReferenceElement::corner_nodes() const {
  static constexpr double corners[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  std::array<std::uint32_t, 4> out{};
  for (int c = 0; c < 4; ++c) {
    bool found = false;
    for (std::size_t i = 0; i < np && !found; ++i) {
      if (std::fabs(nodes[i * 3] - corners[c][0]) < 1e-12 &&
          std::fabs(nodes[i * 3 + 1] - corners[c][1]) < 1e-12 &&
          std::fabs(nodes[i * 3 + 2] - corners[c][2]) < 1e-12) {
        out[c] = static_cast<std::uint32_t>(i);
        found = true;
      }
    }
    if (!found) internal_error("reference element carries the tet-corner nodes");
  }
  return out;
}

}  // namespace quellon::td
