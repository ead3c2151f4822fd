#pragma once
// The dense loops of the supernode solve kernels, on the column-major panel of a
// supernode (entry (i, k) at panel[k * ld + i]) and on row-major blocks of nrhs
// values per row (row i at x[i * nrhs] .. x[i * nrhs + nrhs - 1]). They are written once
// for real and complex scalars on explicit vectors of the right-hand sides of a row, in
// groups of up to four (the groups take a tall panel's rows block by block, so the
// panel comes from memory once for all of them), compiled for the baseline
// and for AVX2 and chosen at load time (the loops are templates; the cloned entries are
// one plain function per scalar); complex groups of four take AVX-512 registers where
// the processor has them. Four columns go together so that a row's values are
// loaded and stored once per four panel columns. Every sum keeps the order of the plain
// loops (columns ascending, rows ascending; a separate multiply and add) for each
// right-hand side on its own, so a right-hand side gets the same bits whatever the
// count solved with it. Complex products are never conjugated.
#include <complex>
#include <cstddef>

namespace kestrix::supernodal::panel {

// acc[r] += P(row0 + r, k) * x[k] for r < len and k = k0 .. k1 - 1 in that order.
// With skip_zero_x a column whose x[k] is exactly zero for every right-hand side adds
// nothing (otherwise its zero products leave each sum's value as it is).
void add_products(std::size_t nrhs, const double* panel, std::size_t ld, std::size_t k0, std::size_t k1,
                  std::size_t row0, std::size_t len, const double* x, double* acc, bool skip_zero_x);
void add_products(std::size_t nrhs, const std::complex<double>* panel, std::size_t ld, std::size_t k0,
                  std::size_t k1, std::size_t row0, std::size_t len, const std::complex<double>* x,
                  std::complex<double>* acc, bool skip_zero_x);

// Unit lower triangle of the columns and rows k0 .. k1 - 1: for k ascending and
// i = k + 1 .. k1 - 1, x[i] -= P(i, k) * x[k], leaving out exactly zero entries of P.
void forward_triangle(std::size_t nrhs, const double* panel, std::size_t ld, std::size_t k0, std::size_t k1,
                      double* x);
void forward_triangle(std::size_t nrhs, const std::complex<double>* panel, std::size_t ld, std::size_t k0,
                      std::size_t k1, std::complex<double>* x);

// t[k - k0] += P(row0 + r, k) * g[r] for r = 0 .. len - 1 in that order, k0 <= k < k1.
void column_dots(std::size_t nrhs, const double* panel, std::size_t ld, std::size_t k0, std::size_t k1,
                 std::size_t row0, std::size_t len, const double* g, double* t);
void column_dots(std::size_t nrhs, const std::complex<double>* panel, std::size_t ld, std::size_t k0,
                 std::size_t k1, std::size_t row0, std::size_t len, const std::complex<double>* g,
                 std::complex<double>* t);

// Transposed unit triangle of the columns and rows k0 .. k1 - 1: for k = k1 - 1 down
// to k0, t[k - k0] += P(i, k) * x[i] for i = k + 1 .. k1 - 1 ascending, then
// x[k] -= t[k - k0].
void backward_triangle(std::size_t nrhs, const double* panel, std::size_t ld, std::size_t k0, std::size_t k1,
                       double* x, double* t);
void backward_triangle(std::size_t nrhs, const std::complex<double>* panel, std::size_t ld, std::size_t k0,
                       std::size_t k1, std::complex<double>* x, std::complex<double>* t);

}  // namespace kestrix::supernodal::panel
