#pragma once
// The unnormalised forward real-to-complex DFT of any length N, N/2 + 1 bins:
// X[k] = sum_n x[n] exp(-2 pi i k n / N). Lengths whose prime factors are small go to
// Eigen's mixed-radix FFT directly; a length with a large prime factor (whose generic
// butterfly would cost N p) goes through Bluestein's chirp convolution on a power of two.
#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace quellon::td {

class RealFft {
 public:
  // Lengths up to MAX_LENGTH; a longer one is an internal error.
  static constexpr std::size_t MAX_LENGTH = std::size_t{1} << 29;

  explicit RealFft(std::size_t n);
  ~RealFft();
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;

  std::size_t size() const { return n_; }
  // The N/2 + 1 bins of x (x.size() must be N).
  std::vector<std::complex<double>> forward(std::span<const double> x);
  // The N real values whose bins are `bins` (N/2 + 1 of them; the imaginary parts of
  // the bins at 0 and, for even N, N/2 do not enter): the inverse of forward, scaled
  // by 1/N.
  std::vector<double> inverse(std::span<const std::complex<double>> bins);

  // Whether length n takes the chirp path (its largest prime factor is above 64).
  static bool uses_bluestein(std::size_t n);

 private:
  struct Plan;
  std::size_t n_ = 0;
  std::unique_ptr<Plan> plan_;
};

}  // namespace quellon::td
