#include "geometry-kernel/step/tessellate/face_domain.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

#include "common/numeric_cast.hpp"
#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/step/tessellate/bands.hpp"
#include "geometry-kernel/step/tessellate/closed_grid.hpp"
#include "geometry-kernel/step/tessellate/edge_samples.hpp"

namespace tessark::tessellate {

namespace {

double distance2(const Point2& a, const Point2& b) {
  const double du = a[0] - b[0], dv = a[1] - b[1];
  return du * du + dv * dv;
}

// The edge's parameter points from the chosen pcurve, or none when it has none on
// this surface or the chosen one misses the samples. A periodic edge curve's
// parameters are known only up to its period, while a pcurve runs on the parameters of
// the file's own turn: where the samples' parameters put a sphere's latitude outside
// its range (its points repeat there, so the samples alone do not tell), the curve's
// parameters are taken one period on or back.
std::optional<std::vector<Point2>> pcurve_params(const StepEdge& edge, const StepCurve& curve,
                                                 const std::vector<double>& params, const std::vector<Vec3>& points,
                                                 const StepFace& face, const DomainSurface& surface,
                                                 const FaceLoop& loop, double point_tol) {
  std::vector<const StepCurve2*> candidates;
  for (const StepPcurve& p : edge.pcurves)
    if (p.surface == face.surface) candidates.push_back(&p.curve);
  if (candidates.empty()) return std::nullopt;
  // Pcurves share the edge curve's parameters; a closed B-spline's run past its end.
  const auto at = [&](const StepCurve2& pcurve, double t) { return pcurve.point_at(wrapped_param(curve, t)); };
  const StepCurve2* chosen = candidates.front();
  if (loop.size() > 0 && candidates.size() > 1) {
    double best = distance2(at(*chosen, params.front()), loop.params.back());
    for (std::size_t k = 1; k < candidates.size(); ++k) {
      const double d = distance2(at(*candidates[k], params.front()), loop.params.back());
      if (d < best) best = d, chosen = candidates[k];
    }
  }
  const std::optional<double> period = surface.latitudes ? curve.period() : std::nullopt;
  std::vector<Point2> out(params.size());
  for (const double shift : {0.0, 1.0, -1.0}) {
    if (shift != 0.0 && !period) break;
    for (std::size_t i = 0; i < params.size(); ++i) out[i] = at(*chosen, params[i] + shift * period.value_or(0.0));
    if (!std::all_of(out.begin(), out.end(), [&](const Point2& p) { return surface.within_latitudes(p); })) continue;
    const std::size_t k = params.size();
    bool close = true;
    for (std::size_t i : {std::size_t{0}, k / 2, k - 1})
      close = close && vec3::norm(vec3::sub(surface.point_at(out[i]), points[i])) <= point_tol;
    if (close) return out;
  }
  return std::nullopt;
}

// Marks the points at a pole, unwraps the others' periodic coordinates along the loop
// and gives each pole point the parameters of its unmarked neighbours with the pole's
// coordinate: it follows the pole's side of the domain. Fails when the whole loop
// lies in a pole.
std::optional<std::string> unwrap_loop(FaceLoop& loop, const DomainSurface& surface, bool sense, double point_tol) {
  const std::size_t n = loop.size();
  std::vector<const Pole*> pole_of(n, nullptr);
  std::size_t marked = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (const Pole& pole : surface.poles)
      if (vec3::norm(vec3::sub(loop.points[i], pole.point)) <= 0.01 * point_tol) {
        pole_of[i] = &pole;
        break;
      }
    marked += pole_of[i] != nullptr;
  }
  if (marked == n) return "a bound lies in a pole";

  const Point2* previous = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    if (pole_of[i] != nullptr) continue;
    // Across a pole the loop may turn by any amount along the pole's side: the face
    // lies on the loop's left (right with the face's sense reversed), which fixes the
    // way round, and a turn of nothing is a whole one (a seam run up and down again).
    const Pole* across = i > 0 ? pole_of[i - 1] : nullptr;
    if (previous != nullptr)
      for (int d = 0; d < 2; ++d)
        if (surface.periodicity[d].periodic) {
          const double period = surface.periodicity[d].period;
          double& x = loop.params[i][d];
          const int side = across != nullptr ? 1 - across->direction : -1;
          const double rim = (*previous)[1 - d];
          if (d == side && rim != across->value) {
            const bool high = across->value > rim;
            const double way = (high ? 1.0 : -1.0) * (across->direction == 0 ? 1.0 : -1.0) * (sense ? 1.0 : -1.0);
            double turn = std::fmod(way * (x - (*previous)[d]), period);
            if (turn <= 0) turn += period;
            x = (*previous)[d] + way * turn;
          } else {
            x -= period * std::floor((period / 2 + x - (*previous)[d]) / period);
          }
        }
    previous = &loop.params[i];
  }
  if (marked == 0) return std::nullopt;

  FaceLoop rebuilt;
  for (std::size_t i = 0; i < n; ++i) {
    if (pole_of[i] == nullptr) {
      rebuilt.push(loop.points[i], loop.params[i]);
      continue;
    }
    std::size_t before = i, after = i;
    do before = (before + n - 1) % n;
    while (pole_of[before] != nullptr);
    do after = (after + 1) % n;
    while (pole_of[after] != nullptr);
    Point2 from = loop.params[before], to = loop.params[after];
    from[pole_of[i]->direction] = pole_of[i]->value;
    to[pole_of[i]->direction] = pole_of[i]->value;
    rebuilt.push(loop.points[i], from);
    if (from != to) rebuilt.push(loop.points[i], to);
  }
  loop = std::move(rebuilt);
  return std::nullopt;
}

// Spaces the parameter points of pole segments (neighbours with equal model points
// and distinct parameters) by the angle step a, at most 4096 steps a segment.
void subdivide_pole_segments(FaceLoop& loop, double a) {
  FaceLoop out;
  const std::size_t n = loop.size();
  for (std::size_t i = 0; i < n; ++i) {
    out.push(loop.points[i], loop.params[i]);
    const std::size_t next = (i + 1) % n;
    const Point2 &p = loop.params[i], &q = loop.params[next];
    if (loop.points[i] != loop.points[next] || p == q) continue;
    // A B-spline's parameters need not be angles: a domain of 1e9 would otherwise ask
    // for billions of points on one pole side.
    const double steps = std::min(std::ceil(std::max(std::abs(q[0] - p[0]), std::abs(q[1] - p[1])) / a), 4096.0);
    if (!(steps >= 2)) continue;
    const std::size_t count = quellon::saturating_cast<std::size_t>(steps);
    for (std::size_t k = 1; k < count; ++k) {
      const double f = static_cast<double>(k) / steps;
      out.push(loop.points[i], {p[0] + f * (q[0] - p[0]), p[1] + f * (q[1] - p[1])});
    }
  }
  loop = std::move(out);
}

double shoelace(const std::vector<Point2>& params) {
  double sum = 0.0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Point2 &p = params[i], &q = params[(i + 1) % params.size()];
    sum += p[0] * q[1] - q[0] * p[1];
  }
  return sum;
}

// The outer loop (largest enclosed area in the plane, the later on ties) moved to the
// front and counter-clockwise; the holes, clockwise, moved by whole periods next to it.
void order_loops(std::vector<FaceLoop>& loops, const DomainSurface& surface) {
  std::size_t outer = 0;
  double largest = -1.0;
  for (std::size_t l = 0; l < loops.size(); ++l)
    if (const double area = std::abs(shoelace(loops[l].params)); area >= largest) largest = area, outer = l;
  for (int d = 0; d < 2; ++d) {
    if (!surface.periodicity[d].periodic) continue;
    const double period = surface.periodicity[d].period;
    const auto mean = [&](const FaceLoop& loop) {
      double sum = 0.0;
      for (const Point2& p : loop.params) sum += p[d];
      return sum / static_cast<double>(loop.size());
    };
    const double m_outer = mean(loops[outer]);
    for (std::size_t l = 0; l < loops.size(); ++l) {
      if (l == outer) continue;
      const double move = -period * std::floor((period / 2 + mean(loops[l]) - m_outer) / period);
      for (Point2& p : loops[l].params) p[d] += move;
    }
  }
  std::rotate(loops.begin(), loops.begin() + static_cast<std::ptrdiff_t>(outer),
              loops.begin() + static_cast<std::ptrdiff_t>(outer) + 1);
  for (std::size_t l = 0; l < loops.size(); ++l) {
    const Sign turn = polygon::orientation2d(loops[l].params);
    if ((l == 0 && turn == Sign::Negative) || (l > 0 && turn == Sign::Positive)) {
      std::reverse(loops[l].points.begin(), loops[l].points.end());
      std::reverse(loops[l].params.begin(), loops[l].params.end());
    }
  }
}

}  // namespace

std::vector<FaceLoop> bound_loops(const TessContext& context, const StepFace& face, const DomainSurface& surface) {
  const StepBrep& model = *context.model;
  std::vector<FaceLoop> loops;
  for (const StepBound& bound : face.bounds) {
    const auto* edge_loop = std::get_if<StepBound::EdgeLoop>(&bound.value);
    if (edge_loop == nullptr) continue;
    FaceLoop loop;
    for (const StepOrientedEdge& oriented : edge_loop->edges) {
      const StepEdge& edge = model.edges.at(oriented.edge);
      const EdgeSamples& samples = context.samples.at(oriented.edge);
      std::vector<double> params = samples.params;
      std::vector<Vec3> points = samples.points;
      if (!oriented.forward) {
        std::reverse(params.begin(), params.end());
        std::reverse(points.begin(), points.end());
      }
      std::vector<Point2> plane;
      if (auto from_pcurve = pcurve_params(edge, model.curves.at(edge.curve), params, points, face, surface, loop,
                                           context.point_tol))
        plane = std::move(*from_pcurve);
      else
        for (const Vec3& p : points) plane.push_back(surface.params_of(p));
      for (std::size_t i = 0; i + 1 < points.size(); ++i) loop.push(points[i], plane[i]);
    }
    if (loop.size() >= 3) loops.push_back(std::move(loop));
  }
  return loops;
}

std::variant<FaceDomain, FaceResult> face_domain(const TessContext& context, const StepFace& face) {
  const auto failed = [&](std::string message) { return FaceResult{FaceResult::Failed{std::move(message), face.id}}; };
  FaceDomain domain{domain_surface(context.model->surfaces.at(face.surface)), {}, face.id, face.sense};
  domain.loops = bound_loops(context, face, domain.surface);
  if (domain.loops.empty()) {
    if (auto grid = closed_surface_grid(context, face)) return FaceResult{std::move(*grid)};
    return failed("no bounds");
  }
  for (FaceLoop& loop : domain.loops)
    if (auto failure = unwrap_loop(loop, domain.surface, face.sense, context.point_tol)) return failed(std::move(*failure));
  if (auto failure = close_windings(domain.surface, domain.loops, face.sense, context.chord_tol))
    return failed(std::move(*failure));
  const double a = 2 * std::numbers::pi / static_cast<double>(context.turn_segments);
  for (FaceLoop& loop : domain.loops) subdivide_pole_segments(loop, a);
  order_loops(domain.loops, domain.surface);
  return domain;
}

}  // namespace tessark::tessellate
