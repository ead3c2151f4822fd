#pragma once
// Whole-vector updates of the time integrators, each one fused pass over memory on
// the shared pool. Every product and sum is rounded on its own (no FMA), so the
// elementwise kernels do not depend on how the loop is divided; the dot products are
// each summed by one task in index order. Operands of one call have equal lengths;
// zipped loops cover the shortest.
#include <cstddef>
#include <span>
#include <vector>

namespace quellon::td {

struct DgOperator;

// Threads of the pool that runs the calling thread.
std::size_t pool_threads();

// p = a p + dt k; then y = y + b p.
void lserk_update(std::span<double> p, std::span<double> y, std::span<const double> k, double a, double dt,
                  double b);
// p = a p + dt (k + g s); then y = y + b p: the update of a stage driven by g s.
void lserk_update_driven(std::span<double> p, std::span<double> y, std::span<const double> k,
                         std::span<const double> s, double g, double a, double dt, double b);
// F = dt k; k = F; y = y + b0 F; e = e0 F.
void kcl_update_first(std::span<double> k, std::span<double> y, std::span<double> e, double dt, double b0,
                      double e0);
// F = dt k; k = F; y = y + b F; e = e + ehat F.
void kcl_update(std::span<double> k, std::span<double> y, std::span<double> e, double dt, double b, double ehat);
// out = y + s k.
void kcl_stage_point(std::span<double> out, std::span<const double> y, std::span<const double> k, double s);
// k = g v + k.
void add_scaled_in_place(std::span<double> k, std::span<const double> v, double g);

// proj[r] = <basis row r, w> for r = 0 .. proj.size() - 1; basis rows have length n = w.size().
void project_on_basis(std::span<double> proj, std::span<const double> basis, std::span<const double> w);
// w -= proj[r] basis row r for r = 0, 1, ... in order, over chunks of `chunk` entries.
void subtract_projections(std::span<double> w, std::span<const double> basis, std::span<const double> proj,
                          std::size_t chunk);
// The chunk length of subtract_projections for vectors of n entries: max(n / 4T, 256).
std::size_t projection_chunk(std::size_t n);

// The entries of one block of `orthogonalise`: its rows' pieces stay in cache between
// the passes over a block.
inline constexpr std::size_t ORTHO_BLOCK = 512;

// The partial sums of `orthogonalise`, per block; only the capacity persists.
struct OrthoScratch {
  std::vector<double> partial, second;
};

// What `orthogonalise` did: the norm of w after, and whether a second pass ran.
struct Orthogonalised {
  double norm = 0.0;
  bool second_pass = false;
};

// Classical Gram-Schmidt of w against the orthonormal rows of `basis` (coef.size() rows
// of n = w.size() entries): w <- w - sum_r c_r row_r with coef[r] = c_r, the projections
// <row_r, w>. A second pass runs where the first left w measurably off the rows' span
// (its own projections above ORTHO_RESIDUAL of |w|); its coefficients are added to
// coef. Both passes go over blocks of ORTHO_BLOCK entries: the first pass's subtraction
// and the second's projections share one read of the rows, and every sum is a fixed
// sequence of block sums, so the result does not depend on the thread count.
Orthogonalised orthogonalise(std::span<double> w, std::span<const double> basis, std::span<double> coef,
                             OrthoScratch& scratch);
inline constexpr double ORTHO_RESIDUAL = 1e-14;

// out = sum_r c[r] row_r (rows of n = out.size() entries, added in row order per entry).
void combine_rows(std::span<double> out, std::span<const double> basis, std::span<const double> c);
// out = s v.
void scale_into(std::span<double> out, std::span<const double> v, double s);

// The polarisation rows of out = A y (Debye elements only).
void polarisation_rows(const DgOperator& op, std::span<const double> y, std::span<double> out);

// Sequential sums in index order from -0.0.
double squared_norm(std::span<const double> v);
double dot(std::span<const double> a, std::span<const double> b);

}  // namespace quellon::td
