#include "geometry-kernel/step/tessellate/edge_samples.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "common/cancel.hpp"
#include "common/numeric_cast.hpp"

namespace tessark::tessellate {

namespace {

constexpr double kTurn = 2 * std::numbers::pi;
// Parameters a bisected curve may reach at factor 1.
constexpr std::uint64_t kBisectionLimit = 4000;

struct Sample {
  double t;
  Vec3 point;
};

std::vector<Sample> evaluated(const StepCurve& curve, const std::vector<double>& params) {
  std::vector<Sample> out;
  out.reserve(params.size());
  for (double t : params) {
    if (out.size() % 4096 == 0) quellon::cancel::check();
    out.push_back({t, curve_point(curve, t)});
  }
  return out;
}

// Bisects depth-first from the start: a chord whose midpoint lies farther than `chord`
// from the curve point at the parameter midpoint is split and its left half tested
// first, until the list holds `limit` parameters. A stack of pending right ends keeps
// it linear in the output where inserting into the list would be quadratic.
std::vector<Sample> bisected(const StepCurve& curve, std::vector<Sample> samples, double chord, std::size_t limit) {
  if (samples.size() < 2 || samples.size() >= limit) return samples;
  std::vector<Sample> out;
  out.reserve(std::min(limit, 4 * samples.size()));
  std::size_t length = samples.size();  // the list's length, inserted parameters included
  out.push_back(samples[0]);
  std::vector<Sample> pending(samples.rbegin(), samples.rend() - 1);  // nearest last
  while (!pending.empty()) {
    if (out.size() % 4096 == 0) quellon::cancel::check();
    const Sample& left = out.back();
    const Sample right = pending.back();
    if (length < limit) {
      const double m = (left.t + right.t) / 2;
      const Vec3 at_m = curve_point(curve, m);
      const Vec3 mid = vec3::scale(vec3::add(left.point, right.point), 0.5);
      if (vec3::norm(vec3::sub(at_m, mid)) > chord) {
        pending.push_back({m, at_m});
        ++length;
        continue;
      }
    }
    out.push_back(right);
    pending.pop_back();
  }
  return out;
}

// Squared distance from p to the segment a-b, the projection clamped to its ends.
double segment_distance2(const Vec3& p, const Vec3& a, const Vec3& b) {
  const Vec3 d = vec3::sub(b, a);
  const double d2 = vec3::dot(d, d);
  const double u = d2 > 0.0 ? std::clamp(vec3::dot(vec3::sub(p, a), d) / d2, 0.0, 1.0) : 0.0;
  const Vec3 e = vec3::sub(p, vec3::add(a, vec3::scale(d, u)));
  return vec3::dot(e, e);
}

// The first and last samples and, between them, as few as leave every sample dropped
// within `chord` of the kept chord across it. From each kept sample the reach grows by
// doubling while it holds and is then halved back toward the last reach that held, so
// that a curve of n samples costs O(n log n) whatever its shape.
std::vector<Sample> thinned(const std::vector<Sample>& samples, double chord) {
  const std::size_t n = samples.size();
  if (n < 3) return samples;
  const double limit = chord * chord;
  std::size_t checked = 0;
  const auto holds = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from + 1; k < to; ++k) {
      if (++checked % 65536 == 0) quellon::cancel::check();
      if (segment_distance2(samples[k].point, samples[from].point, samples[to].point) > limit) return false;
    }
    return true;
  };
  std::vector<Sample> out{samples[0]};
  std::size_t at = 0;
  while (at + 1 < n) {
    std::size_t good = at + 1, bad = n;  // a reach that holds; the first known to fail (n: none)
    for (std::size_t step = 2; at + step < n; step *= 2) {
      if (!holds(at, at + step)) {
        bad = at + step;
        break;
      }
      good = at + step;
    }
    while (bad - good > 1) {
      const std::size_t mid = good + (bad - good) / 2;
      (holds(at, mid) ? good : bad) = mid;
    }
    out.push_back(samples[good]);
    at = good;
  }
  return out;
}

// Each piece between consecutive samples cut into `factor` pieces of equal parameter.
std::vector<Sample> subdivided(const StepCurve& curve, const std::vector<Sample>& samples, std::uint64_t factor) {
  if (factor <= 1 || samples.size() < 2) return samples;
  std::vector<Sample> out;
  out.reserve(samples.size() * factor);
  for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
    if (i % 4096 == 0) quellon::cancel::check();
    out.push_back(samples[i]);
    const double a = samples[i].t, b = samples[i + 1].t;
    for (std::uint64_t k = 1; k < factor; ++k) {
      const double t = a + (b - a) * static_cast<double>(k) / static_cast<double>(factor);
      out.push_back({t, curve_point(curve, t)});
    }
  }
  out.push_back(samples.back());
  return out;
}

std::uint64_t times(std::uint64_t n, std::uint64_t factor) {
  const std::uint64_t product = n > 0 && factor > UINT64_MAX / n ? UINT64_MAX : n * factor;
  return std::max<std::uint64_t>(product, 1);
}

}  // namespace

std::vector<double> uniform_params(double t0, double t1, std::uint64_t count) {
  std::vector<double> out;
  out.reserve(count + 1);
  const double n = static_cast<double>(count);
  for (std::uint64_t i = 0; i <= count; ++i) out.push_back(t0 + (t1 - t0) * static_cast<double>(i) / n);
  return out;
}

double turn_count(double radius, double chord, std::uint64_t turn_segments) {
  const double alpha = std::acos(1 - std::min(chord / radius, 1.0));
  return std::max(std::ceil(kTurn / std::max(2 * alpha, 1e-6)), static_cast<double>(turn_segments));
}

double wrapped_param(const StepCurve& curve, double t) {
  const auto* b = std::get_if<StepCurve::BSpline>(&curve.value);
  if (b == nullptr) return t;
  const NurbsCurve& c = b->curve;
  const double lo = c.knots[c.degree], hi = c.knots[c.control_points.size()];
  if (!(t < lo || t > hi) || !curve.period()) return t;
  const double period = hi - lo;
  const double wrapped = t - period * std::floor((t - lo) / period);
  return std::clamp(wrapped, lo, hi);
}

Vec3 curve_point(const StepCurve& curve, double t) { return curve.point_at(wrapped_param(curve, t)); }

std::uint64_t most_samples(const TessContext& context, const StepEdge& edge, std::uint64_t factor) {
  const StepCurve& curve = context.model->curves.at(edge.curve);
  switch (curve.kind()) {
    case StepCurve::Kind::Line:
      return 2;
    case StepCurve::Kind::Circle:
    case StepCurve::Kind::Ellipse: {
      double radius = 1e-12;
      if (const auto* c = std::get_if<StepCurve::Circle>(&curve.value)) radius = c->radius;
      else if (const auto* e = std::get_if<StepCurve::Ellipse>(&curve.value))
        radius = std::max({e->semi_axis_1, e->semi_axis_2, 1e-12});
      const double per_turn = turn_count(radius, context.chord_tol, context.turn_segments);
      return times(quellon::saturating_cast<std::uint64_t>(per_turn), factor) + 1;
    }
    case StepCurve::Kind::Hyperbola:
    case StepCurve::Kind::Parabola:
    case StepCurve::Kind::BSpline: {
      std::uint64_t base = 8;
      if (const auto* b = std::get_if<StepCurve::BSpline>(&curve.value)) base = 2 * b->curve.control_points.size();
      return std::max(times(base, factor) + 1, times(kBisectionLimit, factor));
    }
  }
  return 2;
}

EdgeSamples edge_samples(const TessContext& context, const StepEdge& edge, std::uint64_t factor) {
  const StepBrep& model = *context.model;
  const Vec3& p0 = model.points.at(edge.start);
  const Vec3& p1 = model.points.at(edge.end);
  const StepCurve& curve = model.curves.at(edge.curve);
  const double t0 = curve.param_of(p0);
  double t1 = curve.param_of(p1);
  if (const std::optional<double> period = curve.period()) {
    const double s = edge.same_sense ? 1.0 : -1.0;
    const double d = s * (t1 - t0);
    double span = d - *period * std::floor(d / *period);
    if (span < 1e-12 || edge.start == edge.end) span = *period;
    t1 = t0 + s * span;
  }

  std::vector<Sample> samples;
  switch (curve.kind()) {
    case StepCurve::Kind::Line:
      samples = evaluated(curve, {t0, t1});
      break;
    case StepCurve::Kind::Circle:
    case StepCurve::Kind::Ellipse: {
      double radius = 0.0;
      if (const auto* c = std::get_if<StepCurve::Circle>(&curve.value)) radius = c->radius;
      else {
        // Uniform steps of the eccentric angle: the chord of a step leaves the ellipse
        // by at most what it would leave a circle of the larger semi-axis (the ellipse
        // is that circle squeezed). The smaller one would let chords near the major
        // axis's ends stray up to a/b times the tolerance.
        const auto& e = std::get<StepCurve::Ellipse>(curve.value);
        radius = std::max(std::max(e.semi_axis_1, e.semi_axis_2), 1e-12);
      }
      const double per_turn = turn_count(radius, context.chord_tol, context.turn_segments);
      const double n = std::max(std::ceil(std::abs(t1 - t0) * per_turn / kTurn), 1.0);
      samples = evaluated(curve, uniform_params(t0, t1, times(quellon::saturating_cast<std::uint64_t>(n), factor)));
      break;
    }
    case StepCurve::Kind::Hyperbola:
    case StepCurve::Kind::Parabola:
    case StepCurve::Kind::BSpline: {
      std::uint64_t base = 8;
      if (const auto* b = std::get_if<StepCurve::BSpline>(&curve.value)) base = 2 * b->curve.control_points.size();
      if (base > kBisectionLimit) {
        // Too many control points to bisect: two samples each, as few of them kept as
        // the chord tolerance allows (a smooth curve of 1e5 control points needs tens).
        samples = thinned(evaluated(curve, uniform_params(t0, t1, base)), context.chord_tol);
        samples = subdivided(curve, samples, factor);
        break;
      }
      samples = evaluated(curve, uniform_params(t0, t1, times(base, factor)));
      samples = bisected(curve, std::move(samples), context.chord_tol,
                         static_cast<std::size_t>(times(kBisectionLimit, factor)));
      break;
    }
  }

  EdgeSamples out;
  out.params.reserve(samples.size());
  out.points.reserve(samples.size());
  for (const Sample& s : samples) out.params.push_back(s.t), out.points.push_back(s.point);
  out.points.front() = p0;
  out.points.back() = p1;
  out.params.front() = t0;
  out.params.back() = t1;
  return out;
}

}  // namespace tessark::tessellate
