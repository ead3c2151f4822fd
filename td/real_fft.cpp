#include "td/real_fft.hpp"

#include <unsupported/Eigen/FFT>

#include <bit>
#include <cstdint>
#include <fmt/format.h>

#include "common/internal_error.hpp"

namespace quellon::td {
namespace {

using Complex = std::complex<double>;

std::size_t largest_prime_factor(std::size_t n) {
  std::size_t largest = 1;
  for (std::size_t p = 2; p * p <= n; ++p)
    while (n % p == 0) {
      largest = p;
      n /= p;
    }
  return n > 1 ? n : largest;
}

}  // namespace

struct RealFft::Plan {
  Eigen::FFT<double> fft;
  // Bluestein only: the chirp exp(-i pi n^2 / N), the spectrum of its conjugate wrapped
  // onto length m, and the work buffers.
  std::size_t m = 0;
  std::vector<Complex> chirp, kernel_spectrum, a, spectrum;
  std::vector<double> input;
  std::vector<Complex> half;
};

bool RealFft::uses_bluestein(std::size_t n) { return largest_prime_factor(n) > 64; }

RealFft::RealFft(std::size_t n) : n_(n), plan_(std::make_unique<Plan>()) {
  if (n > MAX_LENGTH) internal_error(fmt::format("FFT length {} beyond {}", n, MAX_LENGTH));
  Plan& p = *plan_;
  p.fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
  if (n < 2 || !uses_bluestein(n)) return;
  p.m = std::bit_ceil(2 * n - 1);
  p.chirp.resize(n);
  const auto two_n = static_cast<std::uint64_t>(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    // n^2 mod 2N keeps the angle exact for long transforms.
    const std::uint64_t q = (static_cast<std::uint64_t>(k) * k) % two_n;
    const double angle = -3.141592653589793 * static_cast<double>(q) / static_cast<double>(n);
    p.chirp[k] = Complex(std::cos(angle), std::sin(angle));
  }
  std::vector<Complex> kernel(p.m, Complex(0.0, 0.0));
  kernel[0] = std::conj(p.chirp[0]);
  for (std::size_t k = 1; k < n; ++k) kernel[k] = kernel[p.m - k] = std::conj(p.chirp[k]);
  p.fft.fwd(p.kernel_spectrum, kernel);
  p.a.assign(p.m, Complex(0.0, 0.0));
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

std::vector<Complex> RealFft::forward(std::span<const double> x) {
  if (x.size() != n_) internal_error("FFT buffer sizes");
  const std::size_t bins = n_ / 2 + 1;
  if (n_ == 0) return {};
  if (n_ == 1) return {Complex(x[0], 0.0)};
  Plan& p = *plan_;
  if (p.m == 0) {
    p.input.assign(x.begin(), x.end());
    p.fft.fwd(p.half, p.input);
    if (p.half.size() != bins) internal_error("FFT buffer sizes");
    return p.half;
  }
  // X[k] = w[k] sum_n (x[n] w[n]) conj(w[k - n]): a circular convolution of length m.
  std::fill(p.a.begin(), p.a.end(), Complex(0.0, 0.0));
  for (std::size_t k = 0; k < n_; ++k) p.a[k] = x[k] * p.chirp[k];
  p.fft.fwd(p.spectrum, p.a);
  for (std::size_t k = 0; k < p.m; ++k) p.spectrum[k] *= p.kernel_spectrum[k];
  p.fft.inv(p.a, p.spectrum);  // scaled by 1/m
  std::vector<Complex> out(bins);
  for (std::size_t k = 0; k < bins; ++k) out[k] = p.chirp[k] * p.a[k];
  return out;
}

std::vector<double> RealFft::inverse(std::span<const Complex> bins) {
  const std::size_t half = n_ / 2 + 1;
  if (bins.size() != (n_ == 0 ? 0 : half)) internal_error("FFT buffer sizes");
  if (n_ == 0) return {};
  // x[n] = (1/N) sum_k (Re X[k] cos(2 pi k n / N) - Im X[k] sin(2 pi k n / N)) over the
  // whole Hermitian spectrum: the real part of the forward transform of Re X plus the
  // imaginary part of that of Im X.
  std::vector<double> re(n_), im(n_);
  for (std::size_t k = 0; k < n_; ++k) {
    const Complex z = k < half ? bins[k] : std::conj(bins[n_ - k]);
    re[k] = z.real();
    im[k] = z.imag();
  }
  const std::vector<Complex> g_re = forward(re), g_im = forward(im);
  std::vector<double> x(n_);
  const double scale = 1.0 / static_cast<double>(n_);
  for (std::size_t n = 0; n < n_; ++n) {
    const Complex a = n < half ? g_re[n] : std::conj(g_re[n_ - n]);
    const Complex b = n < half ? g_im[n] : std::conj(g_im[n_ - n]);
    x[n] = (a.real() + b.imag()) * scale;
  }
  return x;
}

}  // namespace quellon::td
