#pragma once
// The drive of the exponential frames, carried as exactly as the state. A frame is cut
// into pieces; over each, the waveform is interpolated at Chebyshev-Lobatto points by a
// polynomial p(x) = sum_k c_k T_k(x), x in [-1, 1] across the piece, of degree 8, 16 or
// 32: the lowest whose values at the nodes between its own are within DRIVE_TOL of the
// drive's scale, the piece halved when none is. A frame of a few samples per carrier
// period (a cubic through four samples, say) puts images of the carrier at the frame
// rate minus the carrier into the field, which frames sampled at that rate fold back
// onto the band.
//
// The propagator carries the polynomial as a clock: u_k = e_k T_k(x(t)), with e_k the
// largest |c_l| for l >= k (never below DRIVE_TOL of the scale), obeys the nilpotent
// u' = (2 / L) D~ u (T_k' = sum_l D_kl T_l, D~_kl = D_kl e_k / e_l <= D_kl), and the drive
// is p = sum_k (c_k / e_k) u_k. Every entry of u is about the size of the term it
// carries, so the Krylov tolerance on the augmented state weighs each as it matters;
// the clock is set to its exact value at the start of every Krylov substep (over a
// whole piece its propagation would grow the rounding of its high terms).
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace quellon::td {

// The interpolation error a piece may leave, relative to the drive's scale (its largest
// sample so far in the run).
inline constexpr double DRIVE_TOL = 1e-12;
// The highest degree of a piece's polynomial; beyond it the piece is halved.
inline constexpr std::size_t MAX_DRIVE_DEGREE = 32;
// A frame is halved at most this often: at most 16 pieces. A frame within the Nyquist
// limit of a smooth drive needs one piece (a degree-32 piece carries some three periods
// of the drive's highest frequency); more are for frames that fold the drive anyway, and
// for drives with kinks or jumps (tabulated data, a step), whose pieces would otherwise
// multiply, each a Krylov basis of its own, without end.
inline constexpr int MAX_DRIVE_SPLITS = 4;

// One piece of a frame's drive.
struct DrivePiece {
  double start = 0.0;   // seconds
  double length = 0.0;  // seconds
  std::vector<double> ratio;     // c_k / e_k; empty: no drive over the piece
  std::vector<double> envelope;  // e_k
};

// The piece of the polynomial with Chebyshev coefficients `coef` over [start, start +
// length], its terms below `floor` dropped from the top (at most `floor` in all).
DrivePiece drive_piece(double start, double length, std::span<const double> coef, double floor);

// The clock's state at the fraction f of the piece: u_k = e_k T_k(2 f - 1).
void clock_at(const DrivePiece& piece, double f, std::span<double> u);
// du/dtau over a piece of internal length tau_len: (2 / tau_len) D~ u.
void clock_rate(const DrivePiece& piece, std::span<const double> u, double tau_len, std::span<double> out);
// The drive in the clock's state u: sum_k (c_k / e_k) u_k.
double clock_drive(const DrivePiece& piece, std::span<const double> u);

// The Chebyshev coefficients of the polynomial through values g_i at x_i = -cos(pi i / d),
// i = 0 .. d (d = g.size() - 1 >= 1).
std::vector<double> lobatto_coefficients(std::span<const double> g);

// The pieces of a run's frames from its waveform, one frame after the other: a frame's
// first sample is its predecessor's last.
class DriveSampler {
 public:
  using Sample = std::function<Result<double, std::string>(double)>;
  explicit DriveSampler(Sample sample) : sample_(std::move(sample)) {}
  // The pieces of [t, end] in order, into `out` (replaced); a failing sample ends it.
  Result<void, std::string> frame(double t, double end, std::vector<DrivePiece>& out);

 private:
  Result<double, std::string> at(double t);
  Result<void, std::string> piece(double a, double b, double g_a, double g_b, int splits,
                                  std::vector<DrivePiece>& out);
  Sample sample_;
  double last_t_ = 0.0, last_g_ = 0.0;
  bool has_last_ = false;
  double peak_ = 0.0;
};

}  // namespace quellon::td
