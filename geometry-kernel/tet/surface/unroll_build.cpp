#include "geometry-kernel/tet/surface/unroll_build.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"

namespace tessark::unroll {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

double cross2(const Point2& a, const Point2& b) { return a[0] * b[1] - a[1] * b[0]; }
Point2 sub2(const Point2& a, const Point2& b) { return {a[0] - b[0], a[1] - b[1]}; }
double length2d(const Point2& a) { return std::hypot(a[0], a[1]); }

// The distance from p to the segment a–b, the projection clamped to it (a when a = b).
double segment_distance(const Point2& p, const Point2& a, const Point2& b) {
  const Point2 d = sub2(b, a), ap = sub2(p, a);
  const double dd = d[0] * d[0] + d[1] * d[1];
  const double t = dd > 0 ? std::clamp((ap[0] * d[0] + ap[1] * d[1]) / dd, 0.0, 1.0) : 0.0;
  return length2d({ap[0] - t * d[0], ap[1] - t * d[1]});
}

// A count of steps of size h over `length`, at least `least`.
std::size_t steps(double length, double h, std::size_t least) {
  return std::max(quellon::saturating_cast<std::size_t>(std::ceil(length / std::max(h, 1e-300))), least);
}

// The cone's apex: its key in the input and its v'; `position` is its place on loop A
// when it is one of that loop's points, `isolated` its sample when it came from the
// isolated points.
struct Apex {
  LocalKey key{};
  double v = 0.0;
  std::optional<std::size_t> position;
  std::optional<std::uint32_t> isolated;
};

// The state of one build: the chart being completed, the face's boundary and the input
// being filled.
struct Builder {
  UnrollChart& chart;
  std::span<const Vec3> points;
  std::span<const std::vector<std::uint32_t>> loops;
  std::span<const std::vector<std::uint32_t>> paths;
  std::span<const std::uint32_t> isolated;
  const SizeField& field;
  double size_limit;
  FaceInput input;

  const Vec3& point(std::uint32_t i) const {
    QUELLON_ASSERT(i < points.size(), "unrolled chart: sample index beyond the sample points");
    return points[i];
  }
  double size_at(const Vec3& p) const { return std::fmin(field.size_at(p), size_limit); }
  Point2 map(double w, double v) const { return map_point(chart.map, w, v); }
  BoundarySample sample(std::uint32_t i) const { return {{0, i}, surface_to_chart(chart, point(i))}; }

  // Open paths and isolated points at their relative angles (all but `skip`).
  void add_paths_and_isolated(std::optional<std::uint32_t> skip) {
    std::vector<BoundarySample> path;
    for (const std::vector<std::uint32_t>& p : paths) {
      path.clear();
      for (std::uint32_t i : p) path.push_back(sample(i));
      surface::add_boundary_path(input, path);
    }
    for (std::uint32_t i : isolated) {
      if (skip && *skip == i) continue;
      // A vertex that a loop or path already placed keeps its place there: the apex on
      // a sector's loop has its angle from the loop, and its own would give a second
      // vertex a rounding error away.
      if (input.key_map.find(LocalKey{0, i})) continue;
      const BoundarySample s = sample(i);
      surface::vertex_for_key(input, s.key, s.uv);
    }
  }

  std::optional<FaceInput> torus();
  std::optional<FaceInput> closed_torus();
  std::optional<FaceInput> general();
  std::optional<FaceInput> patch(const std::vector<ProjectedLoop>& projected);
  std::optional<FaceInput> seam(const std::vector<ProjectedLoop>& projected, double m);
};

std::optional<FaceInput> Builder::torus() {
  const auto rect = std::get<ChartMap::TorusRect>(chart.map.kind);
  const double major = rect.scale, minor = rect.v_scale;
  if (loops.empty()) {
    if (minor > major / 4 || !paths.empty()) return std::nullopt;
    return closed_torus();
  }
  double sum_sin = 0.0, sum_cos = 0.0;
  std::vector<double> vs;
  for (const std::vector<std::uint32_t>& loop : loops)
    for (std::uint32_t i : loop) {
      const double v = project(chart, point(i))[1];
      vs.push_back(v);
      sum_sin += std::sin(v);
      sum_cos += std::cos(v);
    }
  const double centre = vs.empty() ? 0.0 : std::atan2(sum_sin, sum_cos);
  double spread = 0.0;
  for (double v : vs) spread = std::max(spread, std::abs(wrap(v - centre)));
  if (major <= minor || (!vs.empty() && !(spread < PI / 2))) return std::nullopt;
  chart.map.kind = ChartMap::TorusConformal(major, minor, centre);
  return general();
}

// The rectangle [0, 2πR] × [0, 2πr] of a torus without boundary, its opposite sides
// sharing their own points, so the mesh closes over both seams.
std::optional<FaceInput> Builder::closed_torus() {
  const auto rect = std::get<ChartMap::TorusRect>(chart.map.kind);
  const double s = rect.scale, t = rect.v_scale;
  chart.angle_offset = 0.0;
  chart.full_turn = true;
  double h_u = INF, h_v = INF;
  for (int i = 0; i < 32; ++i) {
    h_u = std::fmin(h_u, size_at(chart_to_surface(chart, {s * TWO_PI * i / 32, 0.0})));
    h_v = std::fmin(h_v, size_at(chart_to_surface(chart, {0.0, t * TWO_PI * i / 32})));
  }
  const std::size_t n_u = steps((s + t) * TWO_PI, h_u, 3), n_v = steps(t * TWO_PI, h_v, 3);
  const auto x_at = [&](std::size_t i) { return s * TWO_PI * static_cast<double>(i) / static_cast<double>(n_u); };
  const auto y_at = [&](std::size_t j) { return t * TWO_PI * static_cast<double>(j) / static_cast<double>(n_v); };
  surface::push_point(input, chart_to_surface(chart, {0.0, 0.0}));
  for (std::size_t i = 1; i < n_u; ++i) surface::push_point(input, chart_to_surface(chart, {x_at(i), 0.0}));
  for (std::size_t j = 1; j < n_v; ++j) surface::push_point(input, chart_to_surface(chart, {0.0, y_at(j)}));
  const auto u_key = [](std::size_t i) { return LocalKey{1, static_cast<std::uint32_t>(i)}; };
  const auto v_key = [&](std::size_t j) { return LocalKey{1, static_cast<std::uint32_t>(n_u - 1 + j)}; };
  const double right = TWO_PI * s, top = TWO_PI * t;
  std::vector<BoundarySample> loop;
  loop.push_back({{1, 0}, {0.0, 0.0}});
  for (std::size_t i = 1; i < n_u; ++i) loop.push_back({u_key(i), {x_at(i), 0.0}});
  loop.push_back({{1, 0}, {right, 0.0}});
  for (std::size_t j = 1; j < n_v; ++j) loop.push_back({v_key(j), {right, y_at(j)}});
  loop.push_back({{1, 0}, {right, top}});
  for (std::size_t i = n_u - 1; i >= 1; --i) loop.push_back({u_key(i), {x_at(i), top}});
  loop.push_back({{1, 0}, {0.0, top}});
  for (std::size_t j = n_v - 1; j >= 1; --j) loop.push_back({v_key(j), {0.0, y_at(j)}});
  surface::add_boundary_loop(input, loop);
  add_paths_and_isolated(std::nullopt);
  return std::move(input);
}

std::optional<FaceInput> Builder::general() {
  // The loops' extent, not their distance from the origin, sets the apex tolerance: a
  // small cone far out must not see its rim as the apex.
  Vec3 lo{INF, INF, INF}, hi{-INF, -INF, -INF};
  std::size_t count = 0;
  for (const std::vector<std::uint32_t>& loop : loops)
    for (std::uint32_t i : loop) {
      const Vec3& p = point(i);
      for (int a = 0; a < 3; ++a) lo[a] = std::fmin(lo[a], p[a]), hi[a] = std::fmax(hi[a], p[a]);
      ++count;
    }
  if (count == 0) return std::nullopt;
  double m = 1e-300;
  for (int a = 0; a < 3; ++a) m = std::fmax(m, hi[a] - lo[a]);

  const bool polar = std::holds_alternative<ChartMap::Polar>(chart.map.kind);
  std::vector<ProjectedLoop> projected(loops.size());
  bool winds = false;
  for (std::size_t l = 0; l < loops.size(); ++l) {
    ProjectedLoop& pl = projected[l];
    pl.samples = loops[l];
    for (std::uint32_t i : loops[l]) {
      const auto [u, v] = project(chart, point(i));
      pl.points.push_back({u, v, polar && std::abs(v) <= 1e-6 * m});
    }
    // A loop that runs into the apex along one generator and out along another has a
    // corner there: the face is a sector, whatever the angle between the two (a step
    // of more than half a turn would wrap into a winding). Along the same generator
    // both ways, the apex closes a seam edge and the loop winds as its angles say.
    double turns = 0.0;
    bool corner_at_apex = false, apex_before = false;
    const ProjectedPoint* first = nullptr;
    const ProjectedPoint* previous = nullptr;
    auto step = [&](const ProjectedPoint& from, const ProjectedPoint& to) {
      const double d = wrap(to.u - from.u);
      if (apex_before && std::abs(d) > 1e-6) corner_at_apex = true;
      turns += d;
    };
    bool leading_apex = false;
    for (const ProjectedPoint& p : pl.points) {
      if (p.apex) {
        apex_before = true;
        leading_apex = leading_apex || !first;
        continue;
      }
      if (previous) step(*previous, p);
      if (!first) first = &p;
      previous = &p;
      apex_before = false;
    }
    apex_before = apex_before || leading_apex;
    if (previous) step(*previous, *first);
    pl.winding = corner_at_apex ? 0 : quellon::saturating_cast<int>(std::round(turns / TWO_PI));
    winds = winds || pl.winding != 0;
  }
  return winds ? seam(projected, m) : patch(projected);
}

// The face does not go round the axis: every loop unwrapped, the chart centred on the
// widest loop's angular range.
std::optional<FaceInput> Builder::patch(const std::vector<ProjectedLoop>& projected) {
  std::vector<std::vector<double>> unwrapped(projected.size());
  double widest = -INF, offset = 0.0;
  for (std::size_t l = 0; l < projected.size(); ++l) {
    const std::vector<ProjectedPoint>& pts = projected[l].points;
    const std::size_t n = pts.size();
    if (n == 0) continue;
    std::size_t start = 0;
    for (std::size_t k = 0; k < n; ++k)
      if (pts[k].apex) {
        start = k + 1;
        break;
      }
    std::vector<double>& angles = unwrapped[l];
    angles.assign(n, 0.0);
    std::optional<double> current, previous_u;
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t k = (start + j) % n;
      if (pts[k].apex) {
        angles[k] = current ? *current : pts[k].u;
        continue;
      }
      current = current ? *current + wrap(pts[k].u - *previous_u) : pts[k].u;
      previous_u = pts[k].u;
      angles[k] = *current;
    }
    const auto [least, largest] = std::minmax_element(angles.begin(), angles.end());
    if (*largest - *least >= widest) {
      widest = *largest - *least;
      offset = (*largest + *least) / 2;
    }
  }
  if (widest > TWO_PI * 1.000000001) return std::nullopt;
  chart.angle_offset = offset;
  // A sector with a corner at the apex: the turn there shrinks to nothing, and sizes
  // bound by it would crowd the corner with ever smaller triangles. They stop at half
  // the distance to the corner's nearest loop point.
  if (const auto* polar = std::get_if<ChartMap::Polar>(&chart.map.kind)) {
    double nearest = INF;
    for (const ProjectedLoop& pl : projected) {
      if (std::none_of(pl.points.begin(), pl.points.end(), [](const ProjectedPoint& p) { return p.apex; })) continue;
      for (const ProjectedPoint& p : pl.points)
        if (!p.apex) nearest = std::fmin(nearest, std::abs(p.v));
    }
    if (nearest < INF) chart.apex_ring = nearest / 2 / polar->radial;
  }
  std::vector<BoundarySample> loop;
  for (std::size_t l = 0; l < projected.size(); ++l) {
    const std::vector<double>& angles = unwrapped[l];
    if (angles.empty()) continue;
    double sum = 0.0;
    for (double a : angles) sum += a;
    const double mean = sum / static_cast<double>(angles.size());
    const double shift = TWO_PI * std::round((offset - mean) / TWO_PI);
    loop.clear();
    for (std::size_t k = 0; k < angles.size(); ++k)
      loop.push_back({{0, projected[l].samples[k]}, map(angles[k] + shift - offset, projected[l].points[k].v)});
    surface::add_boundary_loop(input, loop);
  }
  add_paths_and_isolated(std::nullopt);
  return std::move(input);
}

// The face goes round the axis: cut open along a seam from a point S of the first
// winding loop to the second winding loop (a band) or to the apex (a cone cap).
std::optional<FaceInput> Builder::seam(const std::vector<ProjectedLoop>& projected, double m) {
  std::vector<std::size_t> winding, holes;
  for (std::size_t l = 0; l < projected.size(); ++l) (projected[l].winding != 0 ? winding : holes).push_back(l);
  if (winding.size() != 1 && winding.size() != 2) return std::nullopt;
  const ProjectedLoop& a = projected[winding[0]];
  const ProjectedLoop* b = winding.size() == 2 ? &projected[winding[1]] : nullptr;
  const std::size_t n_a = a.points.size();

  std::optional<Apex> apex;
  if (!b) {
    const bool polar = std::holds_alternative<ChartMap::Polar>(chart.map.kind);
    if (polar) {
      for (std::uint32_t i : isolated) {
        const auto [u, v] = project(chart, point(i));
        if (std::abs(v) <= 1e-6 * m) {
          apex = Apex{{0, i}, v, std::nullopt, i};
          break;
        }
      }
      for (std::size_t l = 0; l < projected.size() && !apex; ++l)
        for (std::size_t k = 0; k < projected[l].points.size(); ++k)
          if (projected[l].points[k].apex) {
            apex = Apex{{0, projected[l].samples[k]}, projected[l].points[k].v, std::nullopt, std::nullopt};
            if (l == winding[0]) apex->position = k;
            break;
          }
    }
    if (!apex) {
      const auto* cone = std::get_if<Surface::Cone>(&chart.surface->value);
      if (!cone) return std::nullopt;
      apex = Apex{{1, surface::push_point(input, cone->apex)}, 0.0, std::nullopt, std::nullopt};
    }
  }

  std::vector<ParamSegment> segments;
  for (const ProjectedLoop& pl : projected)
    for (std::size_t k = 0; k < pl.points.size(); ++k) {
      const ProjectedPoint &p = pl.points[k], &q = pl.points[(k + 1) % pl.points.size()];
      segments.push_back({p.u, p.v, q.u, q.v});
    }
  for (const std::vector<std::uint32_t>& path : paths)
    for (std::size_t k = 0; k + 1 < path.size(); ++k) {
      const auto [ua, va] = project(chart, point(path[k]));
      const auto [ub, vb] = project(chart, point(path[k + 1]));
      segments.push_back({ua, va, ub, vb});
    }

  std::optional<std::size_t> s;
  if (apex && apex->position) {
    // The seam is the boundary edge from the apex's neighbour to the apex.
    s = a.winding > 0 ? (*apex->position + 1) % n_a : (*apex->position + n_a - 1) % n_a;
  } else {
    const SeamContext context{chart.map, a, b, apex ? apex->v : 0.0, segments, m};
    const std::size_t d = std::max<std::size_t>(1, (n_a + 127) / 128);
    double best = -INF;
    for (std::size_t k = 0; k < n_a; k += d)
      if (const std::optional<double> score = seam_score(context, k); score && *score >= best) {
        best = *score;
        s = k;
      }
    if (!s) {
      // Every candidate crosses the boundary: the point farthest in angle from the holes.
      double farthest = -INF;
      for (std::size_t k = 0; k < n_a; ++k) {
        if (a.points[k].apex) continue;
        double nearest = holes.empty() ? PI : INF;
        for (std::size_t h : holes)
          for (const ProjectedPoint& p : projected[h].points)
            nearest = std::min(nearest, std::abs(wrap(a.points[k].u - p.u)));
        if (nearest >= farthest) {
          farthest = nearest;
          s = k;
        }
      }
      if (!s) return std::nullopt;
    }
  }

  chart.angle_offset = a.points[*s].u;
  chart.full_turn = true;
  const std::vector<WalkEntry> walk_a = walk_loop(a, *s, 0.0);
  if (!(std::abs(walk_a.back().angle - TWO_PI) <= 1e-6)) return std::nullopt;

  double w_f = 0.0, v_f = 0.0;
  std::vector<WalkEntry> walk_b;
  if (b) {
    std::size_t f = 0;
    double least = INF;
    for (std::size_t k = 0; k < b->points.size(); ++k)
      if (const double d = std::abs(wrap(b->points[k].u - chart.angle_offset)); d < least) least = d, f = k;
    w_f = wrap(b->points[f].u - chart.angle_offset);
    v_f = b->points[f].v;
    walk_b = walk_loop(*b, f, w_f);
    if (!(std::abs(walk_b.back().angle - (w_f + TWO_PI)) <= 1e-6)) return std::nullopt;
  } else {
    v_f = apex->v;
  }

  const double v_s = a.points[*s].v;
  const bool apex_edge = apex && apex->position;
  std::vector<double> seam_v;
  std::vector<std::uint32_t> seam_own;
  if (!apex_edge) {
    const Point2 sc = map(0.0, v_s), fc = map(w_f, v_f);
    const double h = std::max(size_at(chart_to_surface(chart, {(sc[0] + fc[0]) / 2, (sc[1] + fc[1]) / 2})), 1e-300);
    const std::size_t n = steps(length2d(sub2(fc, sc)), h, 1);
    for (std::size_t k = 1; k < n; ++k) {
      const double tau = static_cast<double>(k) / static_cast<double>(n);
      seam_v.push_back(v_s + tau * (v_f - v_s));
      seam_own.push_back(surface::push_point(input, chart_to_surface(chart, map(tau * w_f, seam_v.back()))));
    }
  }
  const auto seam_tau = [&](std::size_t k) {
    return static_cast<double>(k + 1) / static_cast<double>(seam_v.size() + 1);
  };

  std::vector<BoundarySample> loop;
  const std::size_t a_entries = apex_edge ? walk_a.size() - 1 : walk_a.size();
  for (std::size_t e = 0; e < a_entries; ++e) loop.push_back({{0, walk_a[e].sample}, map(walk_a[e].angle, walk_a[e].v)});
  if (!apex_edge) {
    for (std::size_t k = 0; k < seam_v.size(); ++k)
      loop.push_back({{1, seam_own[k]}, map(seam_tau(k) * w_f + TWO_PI, seam_v[k])});
    if (b)
      for (auto e = walk_b.rbegin(); e != walk_b.rend(); ++e) loop.push_back({{0, e->sample}, map(e->angle, e->v)});
    else
      loop.push_back({apex->key, map(0.0, apex->v)});
    for (std::size_t k = seam_v.size(); k-- > 0;) loop.push_back({{1, seam_own[k]}, map(seam_tau(k) * w_f, seam_v[k])});
  }
  surface::add_boundary_loop(input, loop);

  chart.apex_ring = 0.0;
  if (!b) {
    // Two points on a small ring round the apex keep the mesh there from fanning out of
    // one vertex.
    const double v_h = seam_v.empty() ? walk_a.front().v / 2 : seam_v.back();
    for (const double angle : {2.0943951023931953, 4.1887902047863905}) {
      const Point2 c = map(angle, v_h);
      const std::uint32_t j = surface::push_point(input, chart_to_surface(chart, c));
      surface::vertex_for_key(input, {1, j}, c);
    }
    if (const auto* polar = std::get_if<ChartMap::Polar>(&chart.map.kind)) chart.apex_ring = v_h / polar->radial;
  }

  for (std::size_t h : holes) {
    const ProjectedLoop& hole = projected[h];
    if (hole.points.empty()) continue;
    std::vector<double> angles{relative_angle(chart, hole.points[0].u)};
    for (std::size_t k = 1; k < hole.points.size(); ++k)
      angles.push_back(angles.back() + wrap(hole.points[k].u - hole.points[k - 1].u));
    double sum = 0.0;
    for (double x : angles) sum += x;
    const double shift = TWO_PI * std::round((PI - sum / static_cast<double>(angles.size())) / TWO_PI);
    loop.clear();
    for (std::size_t k = 0; k < angles.size(); ++k) {
      const double angle = angles[k] + shift;
      if (!(angle > 0 && angle < TWO_PI)) return std::nullopt;
      loop.push_back({{0, hole.samples[k]}, map(angle, hole.points[k].v)});
    }
    surface::add_boundary_loop(input, loop);
  }
  add_paths_and_isolated(apex ? apex->isolated : std::nullopt);
  return std::move(input);
}

}  // namespace

std::vector<WalkEntry> walk_loop(const ProjectedLoop& loop, std::size_t start, double start_angle) {
  const std::size_t n = loop.points.size();
  QUELLON_ASSERT(start < n && loop.samples.size() == n, "loop walk: start beyond the loop");
  const std::size_t step = loop.winding > 0 ? 1 : n - 1;
  std::vector<WalkEntry> walk;
  walk.reserve(n + 1);
  walk.push_back({start_angle, loop.samples[start], loop.points[start].v});
  double angle = start_angle;
  std::size_t p = start, q = start;
  for (std::size_t j = 0; j < n; ++j) {
    p = (p + step) % n;
    if (!loop.points[p].apex) {
      angle += wrap(loop.points[p].u - loop.points[q].u);
      q = p;
    }
    walk.push_back({angle, loop.samples[p], loop.points[p].v});
  }
  return walk;
}

std::optional<double> seam_score(const SeamContext& context, std::size_t k) {
  const ProjectedPoint& candidate = context.loop_a.points[k];
  if (candidate.apex) return std::nullopt;
  const double theta = candidate.u;
  const Point2 sc = map_point(context.map, 0.0, candidate.v);
  Point2 fc;
  if (context.loop_b) {
    const ProjectedPoint* far = nullptr;
    double least = INF;
    for (const ProjectedPoint& p : context.loop_b->points)
      if (const double d = std::abs(wrap(p.u - theta)); !far || d < least) least = d, far = &p;
    if (!far) return std::nullopt;
    fc = map_point(context.map, wrap(far->u - theta), far->v);
  } else {
    fc = map_point(context.map, 0.0, context.apex_v);
  }
  const Point2 d = sub2(fc, sc);
  const double tol = (length2d(d) + context.m) * 1e-9;
  double score = INF;
  for (const ParamSegment& s : context.segments) {
    const double wa = wrap(s.ua - theta), wb = wa + wrap(s.ub - s.ua);
    const Point2 p = map_point(context.map, wa, s.va), q = map_point(context.map, wb, s.vb);
    const Point2 pq = sub2(q, p);
    if (cross2(d, sub2(p, sc)) * cross2(d, sub2(q, sc)) < 0 && cross2(pq, sub2(sc, p)) * cross2(pq, sub2(fc, p)) < 0)
      return std::nullopt;
    if (length2d(sub2(p, sc)) > tol && length2d(sub2(p, fc)) > tol) score = std::min(score, segment_distance(p, sc, fc));
  }
  return score;
}

std::optional<FaceInput> build(UnrollChart& chart, std::span<const Vec3> points,
                               std::span<const std::vector<std::uint32_t>> loops,
                               std::span<const std::vector<std::uint32_t>> paths,
                               std::span<const std::uint32_t> isolated, const SizeField& field, double size_limit) {
  QUELLON_ASSERT(chart.surface != nullptr, "unrolled chart without a surface");
  UnrollChart work = chart;
  Builder builder{work, points, loops, paths, isolated, field, size_limit, {}};
  std::optional<FaceInput> input =
      std::holds_alternative<ChartMap::TorusRect>(work.map.kind) ? builder.torus() : builder.general();
  if (input) chart = std::move(work);
  return input;
}

}  // namespace tessark::unroll
