#include "sparse-solver/numeric/supernodal/panel_ops.hpp"

#include <algorithm>

#include "common/internal_error.hpp"
#include "sparse-solver/sparse/scalar.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"  // 32-byte vectors stay inside inlined code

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

template <class V, class T>
[[gnu::always_inline]] inline V load(const T* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <class V, class T>
[[gnu::always_inline]] inline void store(T* p, V v) {
  __builtin_memcpy(static_cast<void*>(p), &v, sizeof v);
}

// The R values of one row as one vector, and the product of a panel entry with it.
// A product takes the row and its partner: the row itself for real scalars; for
// complex ones the row with real and imaginary parts swapped and the new real parts
// negated, so that l * x = re(l) x + im(l) partner(x) has the plain product's
// roundings (re(l) re(x) - im(l) im(x), re(l) im(x) + im(l) re(x)).
template <class T, int R>
struct Lane;

template <int R>
struct Lane<double, R> {
  using V = typename Doubles<R>::type;
  [[gnu::always_inline]] static V partner(V x) { return x; }
  [[gnu::always_inline]] static V times(double l, V x, V) { return l * x; }
  // y - l x, or y itself when l is exactly zero.
  [[gnu::always_inline]] static V sub_nonzero(V y, double l, V x, V) {
    const V lv = V{} + l;
    return lv == 0.0 ? y : y - l * x;
  }
};

template <int R>
struct Lane<cplx, R> {
  using V = typename Doubles<2 * R>::type;
  using M = typename Doubles<2 * R>::mask;
  [[gnu::always_inline]] static V partner(V x) {
    if constexpr (R == 1) return __builtin_shuffle(x, M{1, 0}) * V{-1.0, 1.0};
    else return __builtin_shuffle(x, M{1, 0, 3, 2}) * V{-1.0, 1.0, -1.0, 1.0};
  }
  [[gnu::always_inline]] static V times(const cplx& l, V x, V px) { return l.real() * x + l.imag() * px; }
  [[gnu::always_inline]] static V sub_nonzero(V y, const cplx& l, V x, V px) {
    const V re = V{} + l.real(), im = V{} + l.imag();
    return (re == 0.0) & (im == 0.0) ? y : y - (re * x + im * px);
  }
};

template <class T, int R>
[[gnu::always_inline]] inline void add_products_r(const T* panel, std::size_t ld, std::size_t k0, std::size_t k1,
                                                  std::size_t row0, std::size_t len, const T* x, T* acc,
                                                  bool skip_zero_x) {
  using L = Lane<T, R>;
  using V = typename L::V;
  std::size_t k = k0;
  while (k < k1) {
    std::size_t c[4];
    int m = 0;
    for (; k < k1 && m < 4; ++k)
      if (!skip_zero_x || !is_zero(x[k * R])) c[m++] = k;
    if (m == 4) {
      const T *p0 = panel + c[0] * ld + row0, *p1 = panel + c[1] * ld + row0, *p2 = panel + c[2] * ld + row0,
              *p3 = panel + c[3] * ld + row0;
      const V x0 = load<V>(x + c[0] * R), x1 = load<V>(x + c[1] * R), x2 = load<V>(x + c[2] * R),
              x3 = load<V>(x + c[3] * R);
      const V y0 = L::partner(x0), y1 = L::partner(x1), y2 = L::partner(x2), y3 = L::partner(x3);
      for (std::size_t r = 0; r < len; ++r) {
        V a = load<V>(acc + r * R);
        a += L::times(p0[r], x0, y0);
        a += L::times(p1[r], x1, y1);
        a += L::times(p2[r], x2, y2);
        a += L::times(p3[r], x3, y3);
        store(acc + r * R, a);
      }
      continue;
    }
    for (int j = 0; j < m; ++j) {
      const T* p = panel + c[j] * ld + row0;
      const V xj = load<V>(x + c[j] * R), yj = L::partner(xj);
      for (std::size_t r = 0; r < len; ++r) store(acc + r * R, load<V>(acc + r * R) + L::times(p[r], xj, yj));
    }
  }
}

template <class T, int R>
[[gnu::always_inline]] inline void forward_triangle_r(const T* panel, std::size_t ld, std::size_t k0, std::size_t k1,
                                                      T* x) {
  using L = Lane<T, R>;
  using V = typename L::V;
  for (std::size_t k = k0; k < k1; k += 4) {
    const std::size_t e = std::min(k + 4, k1);
    for (std::size_t a = k; a < e; ++a) {
      const T* p = panel + a * ld;
      const V xa = load<V>(x + a * R), ya = L::partner(xa);
      for (std::size_t i = a + 1; i < e; ++i) store(x + i * R, L::sub_nonzero(load<V>(x + i * R), p[i], xa, ya));
    }
    if (e == k1) break;
    // Four finished columns update the rows below them, each row column by column.
    const T *p0 = panel + k * ld, *p1 = p0 + ld, *p2 = p1 + ld, *p3 = p2 + ld;
    const V x0 = load<V>(x + k * R), x1 = load<V>(x + (k + 1) * R), x2 = load<V>(x + (k + 2) * R),
            x3 = load<V>(x + (k + 3) * R);
    const V y0 = L::partner(x0), y1 = L::partner(x1), y2 = L::partner(x2), y3 = L::partner(x3);
    for (std::size_t i = e; i < k1; ++i) {
      V v = load<V>(x + i * R);
      v = L::sub_nonzero(v, p0[i], x0, y0);
      v = L::sub_nonzero(v, p1[i], x1, y1);
      v = L::sub_nonzero(v, p2[i], x2, y2);
      v = L::sub_nonzero(v, p3[i], x3, y3);
      store(x + i * R, v);
    }
  }
}

template <class T, int R>
[[gnu::always_inline]] inline void column_dots_r(const T* panel, std::size_t ld, std::size_t k0, std::size_t k1,
                                                 std::size_t row0, std::size_t len, const T* g, T* t) {
  using L = Lane<T, R>;
  using V = typename L::V;
  std::size_t k = k0;
  for (; k + 4 <= k1; k += 4) {
    const T *p0 = panel + k * ld + row0, *p1 = p0 + ld, *p2 = p1 + ld, *p3 = p2 + ld;
    T* tk = t + (k - k0) * R;
    V t0 = load<V>(tk), t1 = load<V>(tk + R), t2 = load<V>(tk + 2 * R), t3 = load<V>(tk + 3 * R);
    for (std::size_t r = 0; r < len; ++r) {
      const V gr = load<V>(g + r * R), hr = L::partner(gr);
      t0 += L::times(p0[r], gr, hr);
      t1 += L::times(p1[r], gr, hr);
      t2 += L::times(p2[r], gr, hr);
      t3 += L::times(p3[r], gr, hr);
    }
    store(tk, t0);
    store(tk + R, t1);
    store(tk + 2 * R, t2);
    store(tk + 3 * R, t3);
  }
  for (; k < k1; ++k) {
    const T* p = panel + k * ld + row0;
    T* tk = t + (k - k0) * R;
    V a = load<V>(tk);
    for (std::size_t r = 0; r < len; ++r) {
      const V gr = load<V>(g + r * R);
      a += L::times(p[r], gr, L::partner(gr));
    }
    store(tk, a);
  }
}

template <class T, int R>
[[gnu::always_inline]] inline void backward_triangle_r(const T* panel, std::size_t ld, std::size_t k0,
                                                       std::size_t k1, T* x, T* t) {
  using L = Lane<T, R>;
  using V = typename L::V;
  for (std::size_t k = k1; k-- > k0;) {
    const T* p = panel + k * ld;
    V a = load<V>(t + (k - k0) * R);
    for (std::size_t i = k + 1; i < k1; ++i) {
      const V xi = load<V>(x + i * R);
      a += L::times(p[i], xi, L::partner(xi));
    }
    store(t + (k - k0) * R, a);
    store(x + k * R, load<V>(x + k * R) - a);
  }
}

// The same loops for any other right-hand-side count, one scalar at a time.
template <class T>
void add_products_n(const T* panel, std::size_t ld, std::size_t k0, std::size_t k1, std::size_t row0,
                    std::size_t len, const T* x, T* acc, std::size_t n) {
  for (std::size_t k = k0; k < k1; ++k) {
    const T* p = panel + k * ld + row0;
    for (std::size_t r = 0; r < len; ++r)
      for (std::size_t j = 0; j < n; ++j) acc[r * n + j] += mul(p[r], x[k * n + j]);
  }
}

template <class T>
void forward_triangle_n(const T* panel, std::size_t ld, std::size_t k0, std::size_t k1, T* x, std::size_t n) {
  for (std::size_t k = k0; k < k1; ++k) {
    const T* p = panel + k * ld;
    for (std::size_t i = k + 1; i < k1; ++i)
      if (!is_zero(p[i]))
        for (std::size_t j = 0; j < n; ++j) x[i * n + j] -= mul(p[i], x[k * n + j]);
  }
}

template <class T>
void column_dots_n(const T* panel, std::size_t ld, std::size_t k0, std::size_t k1, std::size_t row0,
                   std::size_t len, const T* g, T* t, std::size_t n) {
  for (std::size_t k = k0; k < k1; ++k) {
    const T* p = panel + k * ld + row0;
    T* tk = t + (k - k0) * n;
    for (std::size_t r = 0; r < len; ++r)
      for (std::size_t j = 0; j < n; ++j) tk[j] += mul(p[r], g[r * n + j]);
  }
}

template <class T>
void backward_triangle_n(const T* panel, std::size_t ld, std::size_t k0, std::size_t k1, T* x, T* t,
                         std::size_t n) {
  for (std::size_t k = k1; k-- > k0;) {
    const T* p = panel + k * ld;
    T* tk = t + (k - k0) * n;
    for (std::size_t i = k + 1; i < k1; ++i)
      for (std::size_t j = 0; j < n; ++j) tk[j] += mul(p[i], x[i * n + j]);
    for (std::size_t j = 0; j < n; ++j) x[k * n + j] -= tk[j];
  }
}

// The right-hand-side count picks the vector width.

template <class T>
[[gnu::always_inline]] inline void add_products_any(std::size_t nrhs, const T* panel, std::size_t ld, std::size_t k0,
                                                    std::size_t k1, std::size_t row0, std::size_t len, const T* x,
                                                    T* acc, bool skip_zero_x) {
  QUELLON_ASSERT(nrhs >= 1 && (nrhs == 1 || !skip_zero_x),
                 "panel loop: zero columns are skipped for one right-hand side only");
  if (nrhs == 1) add_products_r<T, 1>(panel, ld, k0, k1, row0, len, x, acc, skip_zero_x);
  else if (nrhs == 2) add_products_r<T, 2>(panel, ld, k0, k1, row0, len, x, acc, false);
  else add_products_n<T>(panel, ld, k0, k1, row0, len, x, acc, nrhs);
}

template <class T>
[[gnu::always_inline]] inline void forward_triangle_any(std::size_t nrhs, const T* panel, std::size_t ld,
                                                        std::size_t k0, std::size_t k1, T* x) {
  QUELLON_ASSERT(nrhs >= 1, "panel loop: no right-hand side");
  if (nrhs == 1) forward_triangle_r<T, 1>(panel, ld, k0, k1, x);
  else if (nrhs == 2) forward_triangle_r<T, 2>(panel, ld, k0, k1, x);
  else forward_triangle_n<T>(panel, ld, k0, k1, x, nrhs);
}

template <class T>
[[gnu::always_inline]] inline void column_dots_any(std::size_t nrhs, const T* panel, std::size_t ld, std::size_t k0,
                                                   std::size_t k1, std::size_t row0, std::size_t len, const T* g,
                                                   T* t) {
  QUELLON_ASSERT(nrhs >= 1, "panel loop: no right-hand side");
  if (nrhs == 1) column_dots_r<T, 1>(panel, ld, k0, k1, row0, len, g, t);
  else if (nrhs == 2) column_dots_r<T, 2>(panel, ld, k0, k1, row0, len, g, t);
  else column_dots_n<T>(panel, ld, k0, k1, row0, len, g, t, nrhs);
}

template <class T>
[[gnu::always_inline]] inline void backward_triangle_any(std::size_t nrhs, const T* panel, std::size_t ld,
                                                         std::size_t k0, std::size_t k1, T* x, T* t) {
  QUELLON_ASSERT(nrhs >= 1, "panel loop: no right-hand side");
  if (nrhs == 1) backward_triangle_r<T, 1>(panel, ld, k0, k1, x, t);
  else if (nrhs == 2) backward_triangle_r<T, 2>(panel, ld, k0, k1, x, t);
  else backward_triangle_n<T>(panel, ld, k0, k1, x, t, nrhs);
}

}  // namespace

// The entries: one per loop and scalar, cloned per instruction set (the clones need
// plain functions; the bodies above are the templates).

KESTRIX_PANEL_CLONES void add_products(std::size_t nrhs, const double* panel, std::size_t ld, std::size_t k0,
                                       std::size_t k1, std::size_t row0, std::size_t len, const double* x,
                                       double* acc, bool skip_zero_x) {
  add_products_any(nrhs, panel, ld, k0, k1, row0, len, x, acc, skip_zero_x);
}
KESTRIX_PANEL_CLONES void add_products(std::size_t nrhs, const cplx* panel, std::size_t ld, std::size_t k0,
                                       std::size_t k1, std::size_t row0, std::size_t len, const cplx* x, cplx* acc,
                                       bool skip_zero_x) {
  add_products_any(nrhs, panel, ld, k0, k1, row0, len, x, acc, skip_zero_x);
}

KESTRIX_PANEL_CLONES void forward_triangle(std::size_t nrhs, const double* panel, std::size_t ld, std::size_t k0,
                                           std::size_t k1, double* x) {
  forward_triangle_any(nrhs, panel, ld, k0, k1, x);
}
KESTRIX_PANEL_CLONES void forward_triangle(std::size_t nrhs, const cplx* panel, std::size_t ld, std::size_t k0,
                                           std::size_t k1, cplx* x) {
  forward_triangle_any(nrhs, panel, ld, k0, k1, x);
}

KESTRIX_PANEL_CLONES void column_dots(std::size_t nrhs, const double* panel, std::size_t ld, std::size_t k0,
                                      std::size_t k1, std::size_t row0, std::size_t len, const double* g,
                                      double* t) {
  column_dots_any(nrhs, panel, ld, k0, k1, row0, len, g, t);
}
KESTRIX_PANEL_CLONES void column_dots(std::size_t nrhs, const cplx* panel, std::size_t ld, std::size_t k0,
                                      std::size_t k1, std::size_t row0, std::size_t len, const cplx* g, cplx* t) {
  column_dots_any(nrhs, panel, ld, k0, k1, row0, len, g, t);
}

KESTRIX_PANEL_CLONES void backward_triangle(std::size_t nrhs, const double* panel, std::size_t ld, std::size_t k0,
                                            std::size_t k1, double* x, double* t) {
  backward_triangle_any(nrhs, panel, ld, k0, k1, x, t);
}
KESTRIX_PANEL_CLONES void backward_triangle(std::size_t nrhs, const cplx* panel, std::size_t ld, std::size_t k0,
                                            std::size_t k1, cplx* x, cplx* t) {
  backward_triangle_any(nrhs, panel, ld, k0, k1, x, t);
}

}  // namespace kestrix::supernodal::panel
