/*
 * Steps a state through a linear operator with a five-stage scheme that keeps two registers, and
 * finds by trial how long such a step may be. The search first turns a fixed pseudo-random vector
 * toward the operator's strongest growth, then runs real steps from it at trial lengths and
 * narrows the limit between one that holds and one that fails. Trial runs and ordinary steps write
 * the same kind of workspace, so two steps must not share one at the same time.
 */
#include "td/explicit.hpp"

#include <cmath>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"
#include "td/vector_kernels.hpp"

namespace quellon::td {
namespace {

void grow_to(std::vector<double>& v, std::size_t n) {
  if (v.size() < n) v.resize(n, 0.0);
}

std::uint64_t splitmix64_output(std::uint64_t state) {
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double norm(std::span<const double> v) { return std::sqrt(squared_norm(v)); }

}  // namespace

void lserk4_step(const LinearMap& a, LserkWorkspace& ws, std::span<double> y, double dt, const StageDrive& drive) {
  const std::size_t n = y.size();
  grow_to(ws.p, n);
  grow_to(ws.k, n);
  // The zero first coefficient cannot clear a register by itself: an infinity or NaN left by a
  // diverged trial stays NaN when multiplied by 0.
  std::fill(ws.p.begin(), ws.p.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
  const std::span<double> p(ws.p.data(), n), k(ws.k.data(), n);
  for (std::size_t i = 0; i < 5; ++i) {
    a(y, k);
    if (drive.point != NONE) k[drive.point] = drive.values[i] + k[drive.point];
    if (!drive.pattern.empty())
      lserk_update_driven(p, y, k, drive.pattern, drive.values[i], LSERK4_A[i], dt, LSERK4_B[i]);
    else
      lserk_update(p, y, k, LSERK4_A[i], dt, LSERK4_B[i]);
  }
}

std::vector<double> stability_start_vector(std::size_t n) {
  constexpr std::uint64_t GAMMA = 0x9E3779B97F4A7C15ULL;
  constexpr double TWO_M53 = 1.0 / 9007199254740992.0;
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t z1 = splitmix64_output((2 * static_cast<std::uint64_t>(i) + 1) * GAMMA);
    const std::uint64_t z2 = splitmix64_output((2 * static_cast<std::uint64_t>(i) + 2) * GAMMA);
    // The added half keeps u1 above zero (at least 2^-54), so the logarithm stays finite.
    const double u1 = (static_cast<double>(z1 >> 11) + 0.5) * TWO_M53;
    const double u2 = (static_cast<double>(z2 >> 11) + 0.5) * TWO_M53;
    x[i] = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  const double inv = 1.0 / norm(x);
  for (double& v : x) v = v * inv;
  return x;
}

StabilityProbe::StabilityProbe(const LinearMap& a, LserkWorkspace& ws, SignalCheck check)
    : a_(a), ws_(ws), check_(std::move(check)), x_(stability_start_vector(a.size())) {
  std::vector<double> w(x_.size());
  for (int it = 0; it < 40; ++it) {
    if (it % 8 == 7 && interrupted()) return;
    std::fill(w.begin(), w.end(), 0.0);
    a_(x_, w);
    sigma_ = norm(w);
    // x_ enters each pass with unit length, so the norm of its image is the growth of one
    // application.
    for (std::size_t i = 0; i < x_.size(); ++i) x_[i] = w[i] / sigma_;
  }
  nu_ = norm(x_);
}

bool StabilityProbe::interrupted() {
  if (!interruption_ && check_) interruption_ = check_();
  return interruption_.has_value();
}

bool StabilityProbe::stays_bounded(double lambda) {
  if (interruption_) return false;
  const double dt = lambda / sigma_;
  std::vector<double> y = x_;
  for (int step = 0; step < 64; ++step) {
    if (step % 8 == 7 && interrupted()) return false;
    lserk4_step(a_, ws_, y, dt);
  }
  for (double v : y)
    if (!std::isfinite(v)) return false;
  const double r = norm(y);
  if (r > 10.0 * nu_) return false;
  if (r * r == 0.0) return true;
  // 0.015625 is 1/64, giving the mean growth per step: 1.001^64 is about 1.066, so ending at 1.05
  // nu_ passes and at 1.08 fails.
  return std::pow(r / nu_, 0.015625) <= 1.001;
}

double StabilityProbe::stable_step() {
  // Used untested when even 0.1875 fails.
  double lo = 0.09375;
  for (double candidate : {3.0, 1.5, 0.75, 0.375, 0.1875})
    if (stays_bounded(candidate)) {
      lo = candidate;
      break;
    }
  double hi = 15.0;
  while (hi < 1000.0 && stays_bounded(hi)) hi *= 1.5;  // the first hi >= 1000 is not tested
  // From lo = 3 and hi = 15, seven halvings leave a bracket 12/128 = 0.094 wide.
  for (int i = 0; i < 7 && !interruption_; ++i) {
    const double mid = (hi + lo) * 0.5;
    if (stays_bounded(mid))
      lo = mid;
    else
      hi = mid;
  }
  return (lo * 0.8) / sigma_;
}

std::size_t explicit_substeps(double dt, double cfl) {
  // Rounding up keeps each substep within cfl: 1.0 over 0.3 gives 4 substeps of 0.25.
  const double ratio = std::ceil(dt / cfl);
  return std::max<std::size_t>(saturating_cast<std::size_t>(ratio), 1);
}

}  // namespace quellon::td
