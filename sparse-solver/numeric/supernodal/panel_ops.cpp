#include "sparse-solver/numeric/supernodal/panel_ops.hpp"

#include <algorithm>
#include <type_traits>

#include "common/internal_error.hpp"
#include "sparse-solver/sparse/scalar.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"  // 32- and 64-byte vectors stay inside inlined code

namespace kestrix::supernodal::panel {
namespace {

// ThreadSanitizer's runtime is not up yet when the loader runs the clones' resolvers:
// its builds get the baseline variant only.
#if defined(__SANITIZE_THREAD__)
#define KESTRIX_PANEL_CLONES
#else
#define KESTRIX_PANEL_CLONES __attribute__((target_clones("avx2", "default")))
#endif

template <int N>
struct Doubles {
  typedef double type __attribute__((vector_size(8 * N)));
  typedef long long mask __attribute__((vector_size(8 * N)));
};

// The R values of one row of a block as registers: NF full vectors of VB bytes (an
// AVX2 register each for 32, AVX-512 for 64; the baseline build splits them) and NH
// short ones for the rest (one complex or one real value each), so that a row of any R
// is read and written in place. G is how many panel columns the loops take together:
// four while the rows they hold fit in the registers, fewer for wide rows.
template <class T, int R, int VB = 32>
struct Row {
  static constexpr int per = int(VB / sizeof(T));  // scalars of a full vector
  static constexpr int NF = R / per, NH = R % per;
  static constexpr int G = NF + NH <= 2 ? 4 : 1;
  using Vf = typename Doubles<VB / 8>::type;
  using Vh = typename Doubles<int(sizeof(T) / 8)>::type;
  Vf f[NF > 0 ? NF : 1];
  Vh h[NH > 0 ? NH : 1];

  [[gnu::always_inline]] static Row load(const T* p) {
    Row r;
    #pragma GCC unroll 4
    for (int i = 0; i < NF; ++i) __builtin_memcpy(&r.f[i], p + i * per, sizeof(Vf));
    #pragma GCC unroll 4
    for (int i = 0; i < NH; ++i) __builtin_memcpy(&r.h[i], p + NF * per + i, sizeof(Vh));
    return r;
  }
  [[gnu::always_inline]] void store(T* p) const {
    #pragma GCC unroll 4
    for (int i = 0; i < NF; ++i) __builtin_memcpy(static_cast<void*>(p + i * per), &f[i], sizeof(Vf));
    #pragma GCC unroll 4
    for (int i = 0; i < NH; ++i) __builtin_memcpy(static_cast<void*>(p + NF * per + i), &h[i], sizeof(Vh));
  }
};

// The product of a panel entry with a row, from the row and its partner: the row
// itself for real scalars; for complex ones the row with real and imaginary parts
// swapped and the new real parts negated, so that l * x = re(l) x + im(l) partner(x)
// has the plain product's roundings (re(l) re(x) - im(l) im(x), re(l) im(x) + im(l) re(x)).
template <class V>
[[gnu::always_inline]] inline V partner_of(V x, double) {
  return x;
}
template <class V>
[[gnu::always_inline]] inline V partner_of(V x, const cplx&) {
  if constexpr (sizeof(V) == 16) return __builtin_shuffle(x, Doubles<2>::mask{1, 0}) * V{-1.0, 1.0};
  else if constexpr (sizeof(V) == 32) return __builtin_shuffle(x, Doubles<4>::mask{1, 0, 3, 2}) * V{-1.0, 1.0, -1.0, 1.0};
  else
    return __builtin_shuffle(x, Doubles<8>::mask{1, 0, 3, 2, 5, 4, 7, 6}) *
           V{-1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0};
}
template <class V>
[[gnu::always_inline]] inline V times(double l, V x, V) {
  return l * x;
}
template <class V>
[[gnu::always_inline]] inline V times(const cplx& l, V x, V px) {
  return l.real() * x + l.imag() * px;
}

template <class T, int R, int VB>
struct Lane {
  using Rw = Row<T, R, VB>;
  [[gnu::always_inline]] static Rw partner(const Rw& x) {
    Rw p;
    #pragma GCC unroll 4
    for (int i = 0; i < Rw::NF; ++i) p.f[i] = partner_of(x.f[i], T{});
    #pragma GCC unroll 4
    for (int i = 0; i < Rw::NH; ++i) p.h[i] = partner_of(x.h[i], T{});
    return p;
  }
  // a += l x, lane by lane.
  [[gnu::always_inline]] static void add(Rw& a, const T& l, const Rw& x, const Rw& px) {
    #pragma GCC unroll 4
    for (int i = 0; i < Rw::NF; ++i) a.f[i] += times(l, x.f[i], px.f[i]);
    #pragma GCC unroll 4
    for (int i = 0; i < Rw::NH; ++i) a.h[i] += times(l, x.h[i], px.h[i]);
  }
  // y -= l x, or y left as it is when l is exactly zero.
  [[gnu::always_inline]] static void sub_nonzero(Rw& y, const T& l, const Rw& x, const Rw& px) {
    if (is_zero(l)) return;
    #pragma GCC unroll 4
    for (int i = 0; i < Rw::NF; ++i) y.f[i] = y.f[i] - times(l, x.f[i], px.f[i]);
    #pragma GCC unroll 4
    for (int i = 0; i < Rw::NH; ++i) y.h[i] = y.h[i] - times(l, x.h[i], px.h[i]);
  }
  // y -= a.
  [[gnu::always_inline]] static void sub(Rw& y, const Rw& a) {
    #pragma GCC unroll 4
    for (int i = 0; i < Rw::NF; ++i) y.f[i] -= a.f[i];
    #pragma GCC unroll 4
    for (int i = 0; i < Rw::NH; ++i) y.h[i] -= a.h[i];
  }
};

// Whether the R values of a row are all exactly zero.
template <class T, int R>
[[gnu::always_inline]] inline bool zero_row(const T* x) {
  for (int j = 0; j < R; ++j)
    if (!is_zero(x[j])) return false;
  return true;
}

// The loops below work on R right-hand sides whose rows lie S scalars apart (S >= R:
// a group of the columns of a wider block).

template <class T, int R, int VB>
[[gnu::always_inline]] inline void add_products_r(const T* panel, std::size_t ld, std::size_t k0, std::size_t k1,
                                                  std::size_t row0, std::size_t len, const T* x, T* acc,
                                                  std::size_t S, bool skip_zero_x) {
  using L = Lane<T, R, VB>;
  using Rw = Row<T, R, VB>;
  constexpr int G = Rw::G;
  std::size_t k = k0;
  while (k < k1) {
    std::size_t c[G];
    int m = 0;
    for (; k < k1 && m < G; ++k)
      if (!skip_zero_x || !zero_row<T, R>(x + k * S)) c[m++] = k;
    if (m == G) {
      const T* p[G];
      Rw xs[G], ys[G];
      #pragma GCC unroll 4
      for (int q = 0; q < G; ++q) {
        p[q] = panel + c[q] * ld + row0;
        xs[q] = Rw::load(x + c[q] * S);
        ys[q] = L::partner(xs[q]);
      }
      for (std::size_t r = 0; r < len; ++r) {
        Rw a = Rw::load(acc + r * S);
        #pragma GCC unroll 4
        for (int q = 0; q < G; ++q) L::add(a, p[q][r], xs[q], ys[q]);
        a.store(acc + r * S);
      }
      continue;
    }
    for (int j = 0; j < m; ++j) {
      const T* p = panel + c[j] * ld + row0;
      const Rw xj = Rw::load(x + c[j] * S), yj = L::partner(xj);
      for (std::size_t r = 0; r < len; ++r) {
        Rw a = Rw::load(acc + r * S);
        L::add(a, p[r], xj, yj);
        a.store(acc + r * S);
      }
    }
  }
}

template <class T, int R, int VB>
[[gnu::always_inline]] inline void forward_triangle_r(const T* panel, std::size_t ld, std::size_t k0, std::size_t k1,
                                                      T* x, std::size_t S) {
  using L = Lane<T, R, VB>;
  using Rw = Row<T, R, VB>;
  constexpr int G = Rw::G;
  for (std::size_t k = k0; k < k1; k += G) {
    const std::size_t e = std::min<std::size_t>(k + G, k1);
    for (std::size_t a = k; a < e; ++a) {
      const T* p = panel + a * ld;
      const Rw xa = Rw::load(x + a * S), ya = L::partner(xa);
      for (std::size_t i = a + 1; i < e; ++i) {
        Rw v = Rw::load(x + i * S);
        L::sub_nonzero(v, p[i], xa, ya);
        v.store(x + i * S);
      }
    }
    if (e == k1) break;
    // The G finished columns update the rows below them, each row column by column.
    const T* p[G];
    Rw xs[G], ys[G];
    #pragma GCC unroll 4
    for (int q = 0; q < G; ++q) {
      p[q] = panel + (k + q) * ld;
      xs[q] = Rw::load(x + (k + q) * S);
      ys[q] = L::partner(xs[q]);
    }
    for (std::size_t i = e; i < k1; ++i) {
      Rw v = Rw::load(x + i * S);
      #pragma GCC unroll 4
      for (int q = 0; q < G; ++q) L::sub_nonzero(v, p[q][i], xs[q], ys[q]);
      v.store(x + i * S);
    }
  }
}

template <class T, int R, int VB>
[[gnu::always_inline]] inline void column_dots_r(const T* panel, std::size_t ld, std::size_t k0, std::size_t k1,
                                                 std::size_t row0, std::size_t len, const T* g, T* t,
                                                 std::size_t S) {
  using L = Lane<T, R, VB>;
  using Rw = Row<T, R, VB>;
  constexpr int G = Rw::G;
  std::size_t k = k0;
  for (; k + G <= k1; k += G) {
    const T* p[G];
    Rw ts[G];
    #pragma GCC unroll 4
    for (int q = 0; q < G; ++q) {
      p[q] = panel + (k + q) * ld + row0;
      ts[q] = Rw::load(t + (k + q - k0) * S);
    }
    for (std::size_t r = 0; r < len; ++r) {
      const Rw gr = Rw::load(g + r * S), hr = L::partner(gr);
      #pragma GCC unroll 4
      for (int q = 0; q < G; ++q) L::add(ts[q], p[q][r], gr, hr);
    }
    #pragma GCC unroll 4
    for (int q = 0; q < G; ++q) ts[q].store(t + (k + q - k0) * S);
  }
  for (; k < k1; ++k) {
    const T* p = panel + k * ld + row0;
    T* tk = t + (k - k0) * S;
    Rw a = Rw::load(tk);
    for (std::size_t r = 0; r < len; ++r) {
      const Rw gr = Rw::load(g + r * S);
      L::add(a, p[r], gr, L::partner(gr));
    }
    a.store(tk);
  }
}

template <class T, int R, int VB>
[[gnu::always_inline]] inline void backward_triangle_r(const T* panel, std::size_t ld, std::size_t k0,
                                                       std::size_t k1, T* x, T* t, std::size_t S) {
  using L = Lane<T, R, VB>;
  using Rw = Row<T, R, VB>;
  for (std::size_t k = k1; k-- > k0;) {
    const T* p = panel + k * ld;
    Rw a = Rw::load(t + (k - k0) * S);
    for (std::size_t i = k + 1; i < k1; ++i) {
      const Rw xi = Rw::load(x + i * S);
      L::add(a, p[i], xi, L::partner(xi));
    }
    a.store(t + (k - k0) * S);
    Rw xk = Rw::load(x + k * S);
    L::sub(xk, a);
    xk.store(x + k * S);
  }
}

// The right-hand sides in groups of at most four (a row of a group fits in two
// registers), each group one pass over the given panel columns and rows:
// f(std::integral_constant<int, R>, j0) for the group of R right-hand sides from j0.
template <class F>
[[gnu::always_inline]] inline void in_groups(std::size_t nrhs, F&& f) {
  QUELLON_ASSERT(nrhs >= 1, "panel loop: no right-hand side");
  std::size_t j0 = 0;
  for (; nrhs - j0 > 4; j0 += 4) f(std::integral_constant<int, 4>{}, j0);
  switch (nrhs - j0) {
    case 1: return f(std::integral_constant<int, 1>{}, j0);
    case 2: return f(std::integral_constant<int, 2>{}, j0);
    case 3: return f(std::integral_constant<int, 3>{}, j0);
    default: return f(std::integral_constant<int, 4>{}, j0);
  }
}

// The groups' loops (always-inline lambdas) are inlined into the cloned entries, so
// they are built for each instruction set. With VB = 64 the groups of four right-hand
// sides hold a row in one AVX-512 register.

// Rows of the panel that all groups of right-hand sides take in turn before the next
// rows: with more than one group, the part of the panel the first group reads is still
// in the cache for the others, so a tall panel is read from memory once, not once per
// group. The sums keep their order: each row's, and each column's, runs over the same
// terms in the same order, only split where the rows are.
constexpr std::size_t kPassBytes = 1024 * 1024;
constexpr std::size_t kMinPassRows = 256;

template <class T>
std::size_t pass_rows(std::size_t nrhs, std::size_t cols, std::size_t len) {
  if (nrhs <= 4) return std::max<std::size_t>(len, 1);
  return std::max(kMinPassRows, kPassBytes / (sizeof(T) * std::max<std::size_t>(cols, 1)));
}

template <int VB, class T>
[[gnu::always_inline]] inline void add_products_any(std::size_t nrhs, const T* panel, std::size_t ld, std::size_t k0,
                                                    std::size_t k1, std::size_t row0, std::size_t len, const T* x,
                                                    T* acc, bool skip_zero_x) {
  const std::size_t step = pass_rows<T>(nrhs, k1 - k0, len);
  for (std::size_t r0 = 0; r0 < len; r0 += step) {
    const std::size_t rows = std::min(step, len - r0);
    in_groups(nrhs, [&](auto r, std::size_t j0) __attribute__((always_inline)) {
      constexpr int R = decltype(r)::value;
      add_products_r<T, R, R == 4 ? VB : 32>(panel, ld, k0, k1, row0 + r0, rows, x + j0, acc + r0 * nrhs + j0, nrhs,
                                             skip_zero_x);
    });
  }
}

template <int VB, class T>
[[gnu::always_inline]] inline void forward_triangle_any(std::size_t nrhs, const T* panel, std::size_t ld,
                                                        std::size_t k0, std::size_t k1, T* x) {
  in_groups(nrhs, [&](auto r, std::size_t j0) __attribute__((always_inline)) {
    constexpr int R = decltype(r)::value;
    forward_triangle_r<T, R, R == 4 ? VB : 32>(panel, ld, k0, k1, x + j0, nrhs);
  });
}

template <int VB, class T>
[[gnu::always_inline]] inline void column_dots_any(std::size_t nrhs, const T* panel, std::size_t ld, std::size_t k0,
                                                   std::size_t k1, std::size_t row0, std::size_t len, const T* g,
                                                   T* t) {
  const std::size_t step = pass_rows<T>(nrhs, k1 - k0, len);
  for (std::size_t r0 = 0; r0 < len; r0 += step) {
    const std::size_t rows = std::min(step, len - r0);
    in_groups(nrhs, [&](auto r, std::size_t j0) __attribute__((always_inline)) {
      constexpr int R = decltype(r)::value;
      column_dots_r<T, R, R == 4 ? VB : 32>(panel, ld, k0, k1, row0 + r0, rows, g + r0 * nrhs + j0, t + j0, nrhs);
    });
  }
}

template <int VB, class T>
[[gnu::always_inline]] inline void backward_triangle_any(std::size_t nrhs, const T* panel, std::size_t ld,
                                                         std::size_t k0, std::size_t k1, T* x, T* t) {
  in_groups(nrhs, [&](auto r, std::size_t j0) __attribute__((always_inline)) {
    constexpr int R = decltype(r)::value;
    backward_triangle_r<T, R, R == 4 ? VB : 32>(panel, ld, k0, k1, x + j0, t + j0, nrhs);
  });
}

// Complex blocks of four or more right-hand sides on AVX-512 where the processor has it
// (the same operations lane by lane, so the same bits); the cloned entries hand them over.
#if defined(__SANITIZE_THREAD__)
bool wide_blocks(std::size_t) { return false; }
#else
bool wide_blocks(std::size_t nrhs) {
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  return nrhs >= 4 && avx512;
}
#endif

#define KESTRIX_PANEL_WIDE __attribute__((target("avx512f"), noinline))

KESTRIX_PANEL_WIDE void add_products_wide(std::size_t nrhs, const cplx* panel, std::size_t ld, std::size_t k0,
                                          std::size_t k1, std::size_t row0, std::size_t len, const cplx* x, cplx* acc,
                                          bool skip_zero_x) {
  add_products_any<64>(nrhs, panel, ld, k0, k1, row0, len, x, acc, skip_zero_x);
}
KESTRIX_PANEL_WIDE void forward_triangle_wide(std::size_t nrhs, const cplx* panel, std::size_t ld, std::size_t k0,
                                              std::size_t k1, cplx* x) {
  forward_triangle_any<64>(nrhs, panel, ld, k0, k1, x);
}
KESTRIX_PANEL_WIDE void column_dots_wide(std::size_t nrhs, const cplx* panel, std::size_t ld, std::size_t k0,
                                         std::size_t k1, std::size_t row0, std::size_t len, const cplx* g, cplx* t) {
  column_dots_any<64>(nrhs, panel, ld, k0, k1, row0, len, g, t);
}
KESTRIX_PANEL_WIDE void backward_triangle_wide(std::size_t nrhs, const cplx* panel, std::size_t ld, std::size_t k0,
                                               std::size_t k1, cplx* x, cplx* t) {
  backward_triangle_any<64>(nrhs, panel, ld, k0, k1, x, t);
}

#undef KESTRIX_PANEL_WIDE

}  // namespace

// The entries: one per loop and scalar, cloned per instruction set (the clones need
// plain functions; the bodies above are the templates).

KESTRIX_PANEL_CLONES void add_products(std::size_t nrhs, const double* panel, std::size_t ld, std::size_t k0,
                                       std::size_t k1, std::size_t row0, std::size_t len, const double* x,
                                       double* acc, bool skip_zero_x) {
  add_products_any<32>(nrhs, panel, ld, k0, k1, row0, len, x, acc, skip_zero_x);
}
KESTRIX_PANEL_CLONES void add_products(std::size_t nrhs, const cplx* panel, std::size_t ld, std::size_t k0,
                                       std::size_t k1, std::size_t row0, std::size_t len, const cplx* x, cplx* acc,
                                       bool skip_zero_x) {
  if (wide_blocks(nrhs)) return add_products_wide(nrhs, panel, ld, k0, k1, row0, len, x, acc, skip_zero_x);
  add_products_any<32>(nrhs, panel, ld, k0, k1, row0, len, x, acc, skip_zero_x);
}

KESTRIX_PANEL_CLONES void forward_triangle(std::size_t nrhs, const double* panel, std::size_t ld, std::size_t k0,
                                           std::size_t k1, double* x) {
  forward_triangle_any<32>(nrhs, panel, ld, k0, k1, x);
}
KESTRIX_PANEL_CLONES void forward_triangle(std::size_t nrhs, const cplx* panel, std::size_t ld, std::size_t k0,
                                           std::size_t k1, cplx* x) {
  if (wide_blocks(nrhs)) return forward_triangle_wide(nrhs, panel, ld, k0, k1, x);
  forward_triangle_any<32>(nrhs, panel, ld, k0, k1, x);
}

KESTRIX_PANEL_CLONES void column_dots(std::size_t nrhs, const double* panel, std::size_t ld, std::size_t k0,
                                      std::size_t k1, std::size_t row0, std::size_t len, const double* g,
                                      double* t) {
  column_dots_any<32>(nrhs, panel, ld, k0, k1, row0, len, g, t);
}
KESTRIX_PANEL_CLONES void column_dots(std::size_t nrhs, const cplx* panel, std::size_t ld, std::size_t k0,
                                      std::size_t k1, std::size_t row0, std::size_t len, const cplx* g, cplx* t) {
  if (wide_blocks(nrhs)) return column_dots_wide(nrhs, panel, ld, k0, k1, row0, len, g, t);
  column_dots_any<32>(nrhs, panel, ld, k0, k1, row0, len, g, t);
}

KESTRIX_PANEL_CLONES void backward_triangle(std::size_t nrhs, const double* panel, std::size_t ld, std::size_t k0,
                                            std::size_t k1, double* x, double* t) {
  backward_triangle_any<32>(nrhs, panel, ld, k0, k1, x, t);
}
KESTRIX_PANEL_CLONES void backward_triangle(std::size_t nrhs, const cplx* panel, std::size_t ld, std::size_t k0,
                                            std::size_t k1, cplx* x, cplx* t) {
  if (wide_blocks(nrhs)) return backward_triangle_wide(nrhs, panel, ld, k0, k1, x, t);
  backward_triangle_any<32>(nrhs, panel, ld, k0, k1, x, t);
}

}  // namespace kestrix::supernodal::panel
