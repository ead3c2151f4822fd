/*
 * Element-wise loops over `len` entries, each in a real and a complex form: updates that subtract
 * one or two scaled vectors (or a plain one) from `y`, and scalings that overwrite their target.
 * The functions are independent and share no state; a zero length leaves memory untouched. The
 * complex forms view their operands as real, imaginary pairs of doubles, a layout the standard
 * guarantees for std::complex, and write the product out in real arithmetic.
 */
#include "sparse-solver/dense/vector_ops.hpp"

namespace kestrix::vec {

using cplx = std::complex<double>;

// ThreadSanitizer's runtime is not up yet when the loader runs the clones' resolvers:
// its builds get the baseline variant only.
#if defined(__SANITIZE_THREAD__)
#define KESTRIX_VECTOR_CLONES
#else
// Naming plain avx2 leaves FMA instructions out of the clone. Adding a target that has them would
// let the compiler fuse a multiply with an add, and results could then differ between machines.
#define KESTRIX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Complex data is walked as interleaved doubles so that the compiler vectorises the
// plain product (the library operator checks for infinities at every multiply).

KESTRIX_VECTOR_CLONES void sub_scaled(std::size_t len, double a, const double* x, double* y) {
  for (std::size_t i = 0; i < len; ++i) y[i] -= a * x[i];
}

KESTRIX_VECTOR_CLONES void sub_scaled(std::size_t len, cplx a, const cplx* x, cplx* y) {
  const double ar = a.real(), ai = a.imag();
  const double* xd = reinterpret_cast<const double*>(x);
  double* yd = reinterpret_cast<double*>(y);
  for (std::size_t i = 0; i < len; ++i) {
    const double xr = xd[2 * i], xi = xd[2 * i + 1];
    // With a = 2+3i and x = 4+5i the product is (8-15) + (10+12)i, so y changes by +7 and -22i.
    yd[2 * i] -= ar * xr - ai * xi;
    yd[2 * i + 1] -= ar * xi + ai * xr;
  }
}

KESTRIX_VECTOR_CLONES void sub_scaled2(std::size_t len, double a1, const double* x1, double a2, const double* x2,
                                       double* y) {
  // Both products are summed before the subtraction, so the rounding can differ from two
  // sub_scaled calls in a row.
  for (std::size_t i = 0; i < len; ++i) y[i] -= a1 * x1[i] + a2 * x2[i];
}

KESTRIX_VECTOR_CLONES void sub_scaled2(std::size_t len, cplx a1, const cplx* x1, cplx a2, const cplx* x2, cplx* y) {
  const double br = a1.real(), bi = a1.imag(), cr = a2.real(), ci = a2.imag();
  const double* ud = reinterpret_cast<const double*>(x1);
  const double* vd = reinterpret_cast<const double*>(x2);
  double* yd = reinterpret_cast<double*>(y);
  for (std::size_t i = 0; i < len; ++i) {
    const double ur = ud[2 * i], ui = ud[2 * i + 1], vr = vd[2 * i], vi = vd[2 * i + 1];
    yd[2 * i] -= (br * ur - bi * ui) + (cr * vr - ci * vi);
    yd[2 * i + 1] -= (br * ui + bi * ur) + (cr * vi + ci * vr);
  }
}

KESTRIX_VECTOR_CLONES void scale(std::size_t len, double a, double* x) {
  for (std::size_t i = 0; i < len; ++i) x[i] *= a;
}

KESTRIX_VECTOR_CLONES void scale(std::size_t len, cplx a, cplx* x) {
  const double ar = a.real(), ai = a.imag();
  double* xd = reinterpret_cast<double*>(x);
  for (std::size_t i = 0; i < len; ++i) {
    // Both parts are read before either is written, since the update is in place: i * (1+2i) gives
    // -2+1i, but rereading the overwritten real part would give -2 as the imaginary part.
    const double xr = xd[2 * i], xi = xd[2 * i + 1];
    xd[2 * i] = ar * xr - ai * xi;
    xd[2 * i + 1] = ar * xi + ai * xr;
  }
}

KESTRIX_VECTOR_CLONES void scaled(std::size_t len, double a, const double* x, double* y) {
  for (std::size_t i = 0; i < len; ++i) y[i] = x[i] * a;
}

KESTRIX_VECTOR_CLONES void scaled(std::size_t len, cplx a, const cplx* x, cplx* y) {
  const double ar = a.real(), ai = a.imag();
  const double* xd = reinterpret_cast<const double*>(x);
  double* yd = reinterpret_cast<double*>(y);
  for (std::size_t i = 0; i < len; ++i) {
    const double xr = xd[2 * i], xi = xd[2 * i + 1];
    yd[2 * i] = xr * ar - xi * ai;
    yd[2 * i + 1] = xr * ai + xi * ar;
  }
}

KESTRIX_VECTOR_CLONES void scaled2(std::size_t len, double a1, const double* x1, double a2, const double* x2,
                                   double* y) {
  // The old y is never read, so it needs no initial values.
  for (std::size_t i = 0; i < len; ++i) y[i] = x1[i] * a1 + x2[i] * a2;
}

KESTRIX_VECTOR_CLONES void scaled2(std::size_t len, cplx a1, const cplx* x1, cplx a2, const cplx* x2, cplx* y) {
  const double br = a1.real(), bi = a1.imag(), cr = a2.real(), ci = a2.imag();
  const double* ud = reinterpret_cast<const double*>(x1);
  const double* vd = reinterpret_cast<const double*>(x2);
  double* yd = reinterpret_cast<double*>(y);
  for (std::size_t i = 0; i < len; ++i) {
    const double ur = ud[2 * i], ui = ud[2 * i + 1], vr = vd[2 * i], vi = vd[2 * i + 1];
    yd[2 * i] = (ur * br - ui * bi) + (vr * cr - vi * ci);
    yd[2 * i + 1] = (ur * bi + ui * br) + (vr * ci + vi * cr);
  }
}

KESTRIX_VECTOR_CLONES void sub(std::size_t len, const double* x, double* y) {
  for (std::size_t i = 0; i < len; ++i) y[i] -= x[i];
}

KESTRIX_VECTOR_CLONES void sub(std::size_t len, const cplx* x, cplx* y) {
  const double* xd = reinterpret_cast<const double*>(x);
  double* yd = reinterpret_cast<double*>(y);
  // Subtraction acts on each part separately, so len complex entries are simply 2 * len doubles.
  // lower_product.cpp passes a length of 0 for columns whose rows all lie above the diagonal.
  for (std::size_t i = 0; i < 2 * len; ++i) yd[i] -= xd[i];
}

}  // namespace kestrix::vec
