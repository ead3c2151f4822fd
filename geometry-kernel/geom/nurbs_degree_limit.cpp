// The refit of a NURBS surface of degree above 5 to degree 5: least squares on uniform
// clamped knots of 2, 4, ... 64 spans, checked on a grid twice as fine as the fit's.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/cancel.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"

namespace tessark {

namespace {

constexpr std::size_t kMaxFitDegree = 5;

// One direction of a refit: its degree, knots and control count, and the fit and check
// parameters (per non-empty span 2(q + 1) resp. 4(q + 1) even steps, then the end).
struct FitDirection {
  std::size_t q = 0, n = 0;
  std::vector<double> knots, fit, check;
};

std::vector<double> samples_per_span(const std::vector<double>& knots, std::size_t q, std::size_t n,
                                     std::size_t per_span) {
  std::vector<double> t = nurbs_surface::span_params(knots, q, n, per_span);
  t.push_back(knots[n]);
  return t;
}

// The direction refitted at `spans` uniform spans when its degree p is above 5, else
// kept on its own knots.
FitDirection fit_direction(const std::vector<double>& knots, std::size_t p, std::size_t count, std::size_t spans) {
  FitDirection d;
  d.q = std::min(p, kMaxFitDegree);
  if (p > kMaxFitDegree) {
    const double a = knots[p], b = knots[count];
    const auto l = static_cast<std::ptrdiff_t>(spans), q = static_cast<std::ptrdiff_t>(d.q);
    for (std::ptrdiff_t i = 0; i < l + 2 * q + 1; ++i)
      d.knots.push_back(a + (b - a) * static_cast<double>(std::min(l, std::max<std::ptrdiff_t>(i - q, 0))) /
                                static_cast<double>(l));
  } else {
    d.knots = knots;
  }
  d.n = d.knots.size() - d.q - 1;
  d.fit = samples_per_span(d.knots, d.q, d.n, 2 * (d.q + 1));
  d.check = samples_per_span(d.knots, d.q, d.n, 4 * (d.q + 1));
  return d;
}

// A surface's points on the grid outer × inner, one line of the outer direction at a
// time (outer along u when outer_direction is 0, else along v). A line first folds the
// outer basis into one weighted point per inner control, so each of its points costs
// p + 1 terms instead of a full evaluation.
class GridLines {
 public:
  GridLines(const NurbsSurface& s, std::size_t outer_direction, const std::vector<double>& outer,
            const std::vector<double>& inner)
      : s_(s),
        outer_direction_(outer_direction),
        outer_rows_(s.basis_at_params(outer, outer_direction)),
        inner_rows_(s.basis_at_params(inner, 1 - outer_direction)) {}

  std::size_t size() const { return outer_rows_.size(); }

  // The points of line k into `points` (one per inner parameter); `folded` is scratch.
  void line(std::size_t k, std::vector<Vec3>& points, std::vector<std::array<double, 4>>& folded) const {
    const std::size_t inner_count = s_.counts[1 - outer_direction_], nv = s_.counts[1];
    const BasisRow& b = outer_rows_[k];
    folded.assign(inner_count, {0, 0, 0, 0});
    for (std::size_t c = 0; c < inner_count; ++c)
      for (std::size_t t = 0; t < b.values.size(); ++t) {
        const std::size_t o = b.offset + t, i = outer_direction_ == 0 ? o * nv + c : c * nv + o;
        const double w = b.values[t] * s_.weights[i];
        const Vec3& p = s_.control_points[i];
        folded[c] = {folded[c][0] + w * p[0], folded[c][1] + w * p[1], folded[c][2] + w * p[2], folded[c][3] + w};
      }
    points.resize(inner_rows_.size());
    for (std::size_t m = 0; m < inner_rows_.size(); ++m) {
      const BasisRow& row = inner_rows_[m];
      std::array<double, 4> sum{0, 0, 0, 0};
      for (std::size_t t = 0; t < row.values.size(); ++t)
        for (std::size_t x = 0; x < 4; ++x) sum[x] += row.values[t] * folded[row.offset + t][x];
      points[m] = {sum[0] / sum[3], sum[1] / sum[3], sum[2] / sum[3]};
    }
  }

 private:
  const NurbsSurface& s_;
  std::size_t outer_direction_;
  std::vector<BasisRow> outer_rows_, inner_rows_;
};

// The least-squares surface through the input's points on the fit grid: per v fit
// parameter the u fit of that column, then per u control index the v fit of those.
NurbsSurface fit_surface(const NurbsSurface& input, const FitDirection& u, const FitDirection& v) {
  NurbsSurface shape;
  shape.degrees = {u.q, v.q};
  shape.counts = {u.n, v.n};
  shape.knots_u = u.knots;
  shape.knots_v = v.knots;
  shape.control_points.assign(u.n * v.n, Vec3{0, 0, 0});
  shape.weights.assign(u.n * v.n, 1.0);
  const std::vector<BasisRow> rows_u = shape.basis_at_params(u.fit, 0);
  const std::vector<BasisRow> rows_v = shape.basis_at_params(v.fit, 1);
  // columns[b * u.n + i]: control i of the u fit at v fit parameter b.
  std::vector<Vec3> columns(v.fit.size() * u.n);
  const GridLines samples(input, 1, v.fit, u.fit);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, v.fit.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<Vec3> targets;
    std::vector<std::array<double, 4>> scratch;
    for (std::size_t b = r.begin(); b < r.end(); ++b) {
      samples.line(b, targets, scratch);
      const std::vector<Vec3> fitted = nurbs_surface::solve_dense(rows_u, u.n, targets);
      std::copy(fitted.begin(), fitted.end(), columns.begin() + static_cast<std::ptrdiff_t>(b * u.n));
    }
  });
  quellon::cancel::check_loop();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, u.n), [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<Vec3> targets(v.fit.size());
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      for (std::size_t b = 0; b < v.fit.size(); ++b) targets[b] = columns[b * u.n + i];
      const std::vector<Vec3> fitted = nurbs_surface::solve_dense(rows_v, v.n, targets);
      std::copy(fitted.begin(), fitted.end(), shape.control_points.begin() + static_cast<std::ptrdiff_t>(i * v.n));
    }
  });
  quellon::cancel::check_loop();
  auto built = NurbsSurface::create(shape.degrees, {std::move(shape.knots_u), std::move(shape.knots_v)}, shape.counts,
                                    std::move(shape.control_points), std::move(shape.weights));
  if (!built) nurbs_surface::rebuild_failed(built.error().message);
  return std::move(built).value();
}

// The largest distance between the two surfaces over the check grid. Blocks that find
// the running maximum at `give_up` or above stop early: such a candidate is dropped
// whatever its exact error.
double check_error(const NurbsSurface& input, const NurbsSurface& candidate, const FitDirection& u,
                   const FitDirection& v, double give_up) {
  const GridLines theirs(input, 0, u.check, v.check), ours(candidate, 0, u.check, v.check);
  const double worst = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, u.check.size()), 0.0,
      [&](const tbb::blocked_range<std::size_t>& r, double worst) {
        std::vector<Vec3> a, b;
        std::vector<std::array<double, 4>> scratch;
        for (std::size_t k = r.begin(); k < r.end() && worst < give_up; ++k) {
          theirs.line(k, a, scratch);
          ours.line(k, b, scratch);
          for (std::size_t m = 0; m < a.size(); ++m) worst = std::max(worst, vec3::norm(vec3::sub(a[m], b[m])));
        }
        return worst;
      },
      [](double x, double y) { return std::max(x, y); });
  quellon::cancel::check_loop();
  return worst;
}

// Whether the input's sides at the two ends of `direction`'s domain meet: nine points
// along them within 1e-9 of the control net's size (the test that later makes a
// surface periodic).
bool ends_meet(const NurbsSurface& s, std::size_t direction) {
  double size = 0.0;
  for (const Vec3& p : s.control_points) size = std::max(size, vec3::norm(vec3::sub(p, s.control_points[0])));
  const double tolerance = 1e-9 * std::max(size, 1e-300);
  const double u0 = s.knots_u[s.degrees[0]], u1 = s.knots_u[s.counts[0]];
  const double v0 = s.knots_v[s.degrees[1]], v1 = s.knots_v[s.counts[1]];
  for (int k = 0; k <= 8; ++k) {
    const double f = k / 8.0;
    const Vec3 a = direction == 0 ? s.point_at(u0, v0 + f * (v1 - v0)) : s.point_at(u0 + f * (u1 - u0), v0);
    const Vec3 b = direction == 0 ? s.point_at(u1, v0 + f * (v1 - v0)) : s.point_at(u0 + f * (u1 - u0), v1);
    if (!(vec3::norm(vec3::sub(a, b)) <= tolerance)) return false;
  }
  return true;
}

// A least-squares fit leaves the two ends of a closed direction apart by about its
// error, far more than the closedness test allows: the candidate's first and last
// control rows of such a direction become their mean (on clamped knots the sides are
// those rows), so the refit surface stays closed.
void close_ends(NurbsSurface& candidate, const std::array<bool, 2>& closed) {
  const auto [nu, nv] = candidate.counts;
  for (std::size_t d = 0; d < 2; ++d) {
    if (!closed[d]) continue;
    const std::vector<double>& knots = d == 0 ? candidate.knots_u : candidate.knots_v;
    const std::size_t q = candidate.degrees[d], n = candidate.counts[d];
    if (knots[0] != knots[q] || knots[n] != knots[n + q]) continue;
    const std::size_t across = d == 0 ? nv : nu;
    for (std::size_t c = 0; c < across; ++c) {
      const std::size_t first = d == 0 ? c : c * nv, last = d == 0 ? (nu - 1) * nv + c : c * nv + nv - 1;
      Vec3& a = candidate.control_points[first];
      Vec3& b = candidate.control_points[last];
      a = b = vec3::scale(vec3::add(a, b), 0.5);
    }
  }
}

}  // namespace

NurbsSurface NurbsSurface::limit_degree(NurbsSurface surface) {
  const auto [pu, pv] = surface.degrees;
  if (pu <= kMaxFitDegree && pv <= kMaxFitDegree) return surface;
  Vec3 lo = surface.control_points.at(0), hi = lo;
  for (const Vec3& p : surface.control_points)
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  const double diagonal = vec3::norm(vec3::sub(hi, lo));
  const double tolerance = 1e-6 * diagonal;
  // The double-precision product 1e-6 × 100.
  const double accepted = diagonal * 9.999999999999999e-05;
  const std::array<bool, 2> closed{ends_meet(surface, 0), ends_meet(surface, 1)};
  std::optional<NurbsSurface> best;
  double best_error = 0.0;
  for (std::size_t spans = 2; spans <= 64; spans *= 2) {
    const FitDirection u = fit_direction(surface.knots_u, pu, surface.counts[0], spans);
    const FitDirection v = fit_direction(surface.knots_v, pv, surface.counts[1], spans);
    NurbsSurface candidate = fit_surface(surface, u, v);
    close_ends(candidate, closed);
    const double give_up = best ? best_error : std::numeric_limits<double>::infinity();
    const double error = check_error(surface, candidate, u, v, give_up);
    if (!best || error < best_error) {
      best = std::move(candidate);
      best_error = error;
    }
    if (error <= tolerance) break;
  }
  if (best && best_error <= accepted) return std::move(*best);
  return surface;
}

}  // namespace tessark
