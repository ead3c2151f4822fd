#pragma once
// Exact: an exact scalar, a floating-point expansion while magnitudes stay in the safe
// range of doubles, else a dyadic big number (Big). A value is Big only when it came
// from a double beyond 1e290 in magnitude, or from an operation with a Big operand or
// a product that failed the magnitude thresholds; sums of expansions stay expansions.
#include <cstdint>
#include <memory>

#include "geometry-kernel/exact/expansion.hpp"
#include "geometry-kernel/exact/sign.hpp"

namespace tessark {

class Dyadic;

class Exact {
 public:
  enum class Kind : std::uint8_t { Expansion = 0, Big = 1 };

  // Zero, the one-component expansion [0.0].
  Exact() : e_(0.0) {}
  // The exact value of a finite double; a non-finite one is a broken invariant
  // ("finite coordinates").
  static Exact from_f64(double x) {
    if (x <= 1e290 && x >= -1e290) return Exact(x);
    return from_f64_slow(x);
  }
  // An expansion value (nonempty components, as the kernels produce them).
  static Exact from_expansion(Expansion e);
  static Exact from_big(Dyadic d);

  Exact(const Exact& other);
  Exact(Exact&& other) noexcept = default;
  Exact& operator=(const Exact& other);
  Exact& operator=(Exact&& other) noexcept = default;
  ~Exact() = default;

  Kind kind() const { return big_ ? Kind::Big : Kind::Expansion; }
  // The components (Kind::Expansion only).
  const Expansion& expansion() const { return e_; }
  // The big value (Kind::Big only).
  const Dyadic& big() const { return *big_; }

  bool is_zero() const;
  Sign sign() const;
  Exact neg() const;

  static Exact add(const Exact& a, const Exact& b);
  static Exact sub(const Exact& a, const Exact& b);
  static Exact mul(const Exact& a, const Exact& b);
  static Exact mul_f64(const Exact& a, double d);
  // The same value as a dyadic number.
  Dyadic to_big() const;

  // The double nearest to num / den, ties to even; den nonzero. A zero result is +0.0;
  // a quotient beyond the double range gives the correctly rounded ±DBL_MAX or ±inf.
  static double ratio_to_f64(const Exact& num, const Exact& den);
  // A double close to num / den.
  static double ratio_estimate(const Exact& num, const Exact& den);
  // Sign of num/den - (a + b)/2.
  static Sign cmp_ratio_midpoint(const Exact& num, const Exact& den, double a, double b);

 private:
  explicit Exact(double x) : e_(x) {}
  static Exact from_f64_slow(double x);
  struct BigDeleter {
    void operator()(Dyadic* d) const;
  };
  Expansion e_;
  std::unique_ptr<Dyadic, BigDeleter> big_;
};

inline Exact operator+(const Exact& a, const Exact& b) { return Exact::add(a, b); }
inline Exact operator-(const Exact& a, const Exact& b) { return Exact::sub(a, b); }
inline Exact operator*(const Exact& a, const Exact& b) { return Exact::mul(a, b); }
inline Exact operator-(const Exact& a) { return a.neg(); }

}  // namespace tessark
