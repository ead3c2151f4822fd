/*
 * Turns a sampled drive into Chebyshev pieces that can be evaluated from a small linear state, the
 * clock. Sampling refines a time interval until the fitted polynomial matches the drive between
 * its nodes, then stores trimmed, scaled coefficients. For a piece, one function sets the clock at
 * a given fraction of the interval, another gives its time derivative, and a third combines the
 * clock into the drive value. The sampler carries its largest value so far, which scales the
 * tolerance, and the last end value from frame to frame.
 */
#include "td/drive_pieces.hpp"

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"

namespace quellon::td {
namespace {

constexpr double PI = 3.141592653589793;

// t_i = a + (b - a) (1 - cos(pi i / d)) / 2, ends exact.
double node(double a, double b, std::size_t i, std::size_t d) {
  if (i == 0) return a;
  if (i == d) return b;
  // Uses (1 - cos y) / 2 = sin^2(y / 2), which avoids the cancellation of 1 - cos y near a.
  const double s = std::sin(PI * static_cast<double>(i) / static_cast<double>(2 * d));
  return a + (b - a) * (s * s);
}

// sum_k c_k T_k(x).
double chebyshev_value(const std::vector<double>& c, double x) {
  // Sums start at -0.0 because adding it changes nothing, not even the sign of a zero term.
  double before = 0.0, last = 0.0, p = -0.0;
  for (std::size_t k = 0; k < c.size(); ++k) {
    const double t = k == 0 ? 1.0 : k == 1 ? x : 2.0 * x * last - before;
    before = last;
    last = t;
    p = p + c[k] * t;
  }
  return p;
}

}  // namespace

// Inverts the values at the Lobatto nodes by a discrete cosine sum, with end nodes and end
// coefficients halved. The values run from x = -1 upward, hence d - i: {0, 1} gives {0.5, 0.5},
// that is 0.5 + 0.5 x.
std::vector<double> lobatto_coefficients(std::span<const double> g) {
  QUELLON_ASSERT(g.size() >= 2, "lobatto_coefficients: fewer than two values");
  const std::size_t d = g.size() - 1;
  // T_k(x_i) = cos(pi k (d - i) / d): one table of cos(pi m / d), m < 2d.
  std::vector<double> cosines(2 * d);
  for (std::size_t m = 0; m < 2 * d; ++m) cosines[m] = std::cos(PI * static_cast<double>(m) / static_cast<double>(d));
  std::vector<double> c(d + 1);
  for (std::size_t k = 0; k <= d; ++k) {
    double s = -0.0;
    for (std::size_t i = 0; i <= d; ++i) {
      const double w = (i == 0 || i == d) ? 0.5 : 1.0;
      s = s + w * g[i] * cosines[(k * (d - i)) % (2 * d)];
    }
    c[k] = s * (2.0 / static_cast<double>(d)) * ((k == 0 || k == d) ? 0.5 : 1.0);
  }
  return c;
}

DrivePiece drive_piece(double start, double length, std::span<const double> coef, double floor) {
  DrivePiece piece{start, length, {}, {}};
  // Trims from the highest degree while the dropped magnitudes sum to at most floor. As |T_k| <= 1
  // on the interval, that sum bounds the error.
  std::size_t q = coef.size();
  double dropped = 0.0;
  while (q > 0 && dropped + std::fabs(coef[q - 1]) <= floor) dropped += std::fabs(coef[--q]);
  if (q == 0) return piece;
  piece.ratio.resize(q);
  piece.envelope.resize(q);
  // The envelope is a running maximum from the top degree down, so it never grows with k and
  // |ratio| <= 1. With floor 0.01, {1, 0.1, 0.5} gives envelope {1, 0.5, 0.5} and ratio {1, 0.2,
  // 1}. Even at floor 0 there is no division by zero: the last coefficient kept is then nonzero.
  double e = floor;
  for (std::size_t k = q; k-- > 0;) {
    e = std::max(e, std::fabs(coef[k]));
    piece.envelope[k] = e;
    piece.ratio[k] = coef[k] / e;
  }
  return piece;
}

void clock_at(const DrivePiece& piece, double f, std::span<double> u) {
  const std::size_t q = piece.envelope.size();
  QUELLON_ASSERT(u.size() >= q, "clock_at: state shorter than the clock");
  const double x = 2.0 * f - 1.0;
  double before = 0.0, last = 0.0;  // T_{k-2}, T_{k-1}
  for (std::size_t k = 0; k < q; ++k) {
    const double t = k == 0 ? 1.0 : k == 1 ? x : 2.0 * x * last - before;
    before = last;
    last = t;
    u[k] = piece.envelope[k] * t;
  }
}

// The state holds e_k T_k, so each term is rescaled by e_k / e_l, at most 1 because l < k. For k =
// 3 the sum is 3 T_0 + 6 T_2 before scaling. The spans must not overlap: entry k + 1 reads u[k]
// after out[k] is written.
void clock_rate(const DrivePiece& piece, std::span<const double> u, double tau_len, std::span<double> out) {
  const std::size_t q = piece.envelope.size();
  QUELLON_ASSERT(u.size() >= q && out.size() >= q, "clock_rate: state shorter than the clock");
  const double scale = 2.0 / tau_len;
  const std::vector<double>& e = piece.envelope;
  for (std::size_t k = 0; k < q; ++k) {
    // T_k' = 2k (T_{k-1} + T_{k-3} + ...), the T_0 term halved.
    double s = -0.0;
    for (std::size_t l = k % 2 == 0 ? 1 : 0; l < k; l += 2) {
      const double d = l == 0 ? static_cast<double>(k) : 2.0 * static_cast<double>(k);
      s = s + d * (e[k] / e[l]) * u[l];
    }
    out[k] = scale * s;
  }
}

double clock_drive(const DrivePiece& piece, std::span<const double> u) {
  double s = -0.0;
  for (std::size_t k = 0; k < piece.ratio.size(); ++k) s = s + piece.ratio[k] * u[k];
  return s;
}

Result<double, std::string> DriveSampler::at(double t) {
  QUELLON_TRY(w, sample_(t));
  peak_ = std::max(peak_, std::fabs(w));
  return w;
}

Result<void, std::string> DriveSampler::frame(double t, double end, std::vector<DrivePiece>& out) {
  out.clear();
  double g_a = 0.0;
  // Adjoining frames share an end, so its value is reused only when the times are exactly equal.
  if (has_last_ && last_t_ == t) {
    g_a = last_g_;
  } else {
    QUELLON_TRY(w, at(t));
    g_a = w;
  }
  // Both ends are sampled before fitting, so peak_ already counts them when the tolerance is first
  // applied.
  QUELLON_TRY(g_b, at(end));
  QUELLON_TRY_STATUS(piece(t, end, g_a, g_b, 0, out));
  has_last_ = true;
  last_t_ = end;
  last_g_ = g_b;
  return {};
}

Result<void, std::string> DriveSampler::piece(double a, double b, double g_a, double g_b, int splits,
                                              std::vector<DrivePiece>& out) {
  // The polynomial through the d + 1 Lobatto nodes, checked at the d nodes between them
  // (with those, the nodes of degree 2d): off there by more than DRIVE_TOL of the scale,
  // the degree doubles, and beyond MAX_DRIVE_DEGREE the piece is halved.
  std::size_t d = 8;
  std::vector<double> g(d + 1), between;
  g[0] = g_a;
  g[d] = g_b;
  for (std::size_t i = 1; i < d; ++i) {
    QUELLON_TRY(w, at(node(a, b, i, d)));
    g[i] = w;
  }
  while (true) {
    between.resize(d);
    for (std::size_t i = 0; i < d; ++i) {
      QUELLON_TRY(w, at(node(a, b, 2 * i + 1, 2 * d)));
      between[i] = w;
    }
    const std::vector<double> c = lobatto_coefficients(g);
    double off = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double x = -std::cos(PI * static_cast<double>(2 * i + 1) / static_cast<double>(2 * d));
      off = std::max(off, std::fabs(chebyshev_value(c, x) - between[i]));
    }
    // At the last degree and split the piece is accepted whatever its error. The equality needs
    // MAX_DRIVE_DEGREE to be a value d reaches by doubling from 8.
    if (off <= DRIVE_TOL * peak_ || (d == MAX_DRIVE_DEGREE && splits == MAX_DRIVE_SPLITS)) {
      out.push_back(drive_piece(a, b - a, c, 0.5 * DRIVE_TOL * peak_));
      return {};
    }
    if (d < MAX_DRIVE_DEGREE) {
      std::vector<double> finer(2 * d + 1);
      // Node 2i of degree 2d is node i of degree d, so the old nodes and the check points
      // interleave without new samples.
      for (std::size_t i = 0; i <= 2 * d; ++i) finer[i] = i % 2 == 0 ? g[i / 2] : between[i / 2];
      g = std::move(finer);
      d *= 2;
      continue;
    }
    const double mid = node(a, b, d / 2, d), g_mid = g[d / 2];
    // The left half goes first, keeping the pieces in time order; both halves share g_mid, already
    // sampled since d is even.
    QUELLON_TRY_STATUS(piece(a, mid, g_a, g_mid, splits + 1, out));
    return piece(mid, b, g_mid, g_b, splits + 1, out);
  }
}

}  // namespace quellon::td
