#pragma once
// Dense helpers for the numeric tests: random real and complex symmetric data and the
// reconstruction of a factored panel as L D L^T, compared with the permuted input.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix::testing {

template <class T>
T random_scalar(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  if constexpr (is_complex_v<T>) {
    const double re = u(rng);
    return T(re, u(rng));
  } else {
    return u(rng);
  }
}

// A column-major nrows x ncols panel: random lower triangle on top (diagonal scaled by
// `diag_scale`; small values force 2x2 pivots), random rows below, zero above.
template <class T>
std::vector<T> random_panel(std::mt19937_64& rng, std::size_t nrows, std::size_t ncols, double diag_scale) {
  std::vector<T> a(nrows * ncols, T(0));
  for (std::size_t j = 0; j < ncols; ++j)
    for (std::size_t i = j; i < nrows; ++i) a[i + j * nrows] = random_scalar<T>(rng) * (i == j ? diag_scale : 1.0);
  return a;
}

template <class T>
double frob(const std::vector<T>& v) {
  double s = 0;
  for (const T& x : v) s += abs2(x);
  return std::sqrt(s);
}

// A factored panel and its pivots, read back as dense matrices.
template <class T>
struct FactoredPanel {
  std::size_t nrows = 0, ncols = 0;
  std::vector<T> panel;  // after the factorisation
  std::vector<T> d_diag, d_sub;
  std::vector<std::uint8_t> kind;
  std::vector<std::uint64_t> local_perm;
};

// ||P M P^T - L D L11^T|| / ||M|| over the panel's nrows x ncols lower part, where M is
// the original panel (its top square symmetric from its lower triangle).
template <class T>
double reconstruction_error(const std::vector<T>& original, const FactoredPanel<T>& f) {
  const std::size_t nr = f.nrows, nc = f.ncols;
  auto orig = [&](std::size_t i, std::size_t j) {  // full symmetric access, j < nc
    if (i < nc && i < j) std::swap(i, j);
    return original[i + j * nr];
  };
  std::vector<T> l(nr * nc, T(0));  // unit lower L with the 2x2 subdiagonal cleared
  for (std::size_t j = 0; j < nc; ++j) {
    l[j + j * nr] = T(1);
    for (std::size_t i = j + 1; i < nr; ++i) l[i + j * nr] = f.panel[i + j * nr];
    if (f.kind[j] == 1) l[j + 1 + j * nr] = T(0);
  }
  std::vector<T> d(nc * nc, T(0));
  for (std::size_t j = 0; j < nc; ++j) {
    d[j + j * nc] = f.d_diag[j];
    if (f.kind[j] == 1) {
      d[j + 1 + j * nc] = f.d_sub[j];
      d[j + (j + 1) * nc] = f.d_sub[j];
    }
  }
  std::vector<T> ld(nr * nc, T(0));
  for (std::size_t j = 0; j < nc; ++j)
    for (std::size_t k = 0; k < nc; ++k) {
      const T dk = d[k + j * nc];
      if (dk == T(0)) continue;
      for (std::size_t i = 0; i < nr; ++i) ld[i + j * nr] += l[i + k * nr] * dk;
    }
  std::vector<T> diff(nr * nc, T(0)), ref(nr * nc, T(0));
  for (std::size_t j = 0; j < nc; ++j)
    for (std::size_t i = j; i < nr; ++i) {
      T s(0);
      for (std::size_t k = 0; k <= std::min(j, nc - 1); ++k) s += ld[i + k * nr] * l[j + k * nr];
      const std::size_t pi = i < nc ? f.local_perm[i] : i;
      const T m = orig(pi, f.local_perm[j]);
      ref[i + j * nr] = m;
      diff[i + j * nr] = m - s;
    }
  return frob(diff) / frob(ref);
}

}  // namespace kestrix::testing
