#include "geometry-kernel/tet/surface/periodic.hpp"

#include <cmath>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/curve/split_sample.hpp"

namespace tessark {

namespace {

using namespace vec3;

// A parameter of a closed edge taken around into [0, T).
double wrap_around(double x, double end) {
  const double r = std::fmod(x, end);
  return r < 0 ? r + std::abs(end) : r;
}

// Matched master edge a and slave edge b: t_b = shift + direction · t_a (wrapped on a
// closed b).
struct EdgeMatch {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  double direction = 1.0;
  double shift = 0.0;
};

// The curve of an edge that takes part, checked; none for an edge without one.
const CurvePolyline* periodic_curve(std::span<const std::optional<CurvePolyline>> curves, std::uint32_t edge) {
  QUELLON_ASSERT(edge < curves.size(), "edge id past the edge curves");
  if (!curves[edge]) return nullptr;
  const CurvePolyline& c = *curves[edge];
  QUELLON_ASSERT(!c.lens.empty() && c.points.size() == c.lens.size(), "edge curve without a parameter table");
  QUELLON_ASSERT(c.lens.back() >= 0, "edge curve of negative or NaN length");
  return &c;
}

// Union-find over edge ids with path halving; the smaller root takes the larger.
struct EdgeClasses {
  std::vector<std::uint32_t> parent;

  std::uint32_t root(std::uint32_t e) {
    while (parent[e] != e) {
      parent[e] = parent[parent[e]];
      e = parent[e];
    }
    return e;
  }
  void unite(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t ra = root(a), rb = root(b);
    if (ra < rb) parent[rb] = ra;
    else if (rb < ra) parent[ra] = rb;
  }
};

// The parameter on closed edge b of the point nearest `target`: the nearest of 257 even
// samples (the first on ties), refined along the curve, wrapped by b's end.
double seam_shift(const CurvePolyline& b, const Vec3& target) {
  const double end = b.param_end();
  std::vector<SnapSample> samples(257);
  std::size_t nearest = 0;
  double nearest_d2 = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = end * static_cast<double>(i) * 0.00390625;
    samples[i] = {t, curve::polyline_point_at(b, t)};
    const Vec3 d = sub(samples[i].point, target);
    if (i == 0 || dot(d, d) < nearest_d2) nearest = i, nearest_d2 = dot(d, d);
  }
  return wrap_around(curve::split_sample(b, samples, nearest, target), end);
}

// Whether b at shift + direction · q meets a's point at q moved by `offset`, within tol,
// for the four probes q.
bool probes_meet(const CurvePolyline& a, const CurvePolyline& b, bool closed, const Vec3& offset, double shift,
                 double direction, double tol) {
  const double end_a = a.param_end(), end_b = b.param_end();
  for (const double fraction : {0.0, 0.25, 0.5, 0.75}) {
    const double q = fraction * end_a;
    double t = shift + direction * q;
    if (closed) t = wrap_around(t, end_b);
    const Vec3 d = sub(curve::polyline_point_at(b, t), add(curve::polyline_point_at(a, q), offset));
    if (!(norm(d) <= tol)) return false;
  }
  return true;
}

// The first edge of `slave_edges` that edge a, moved by `offset`, lands on: forward
// before reverse, shift 0 before T_b on open edges.
std::optional<EdgeMatch> find_partner(std::uint32_t a, const CurvePolyline& curve_a, bool closed_a,
                                      std::span<const std::uint32_t> slave_edges, const BrepModel& model,
                                      std::span<const std::optional<CurvePolyline>> curves, const Vec3& offset,
                                      double tol) {
  const double end_a = curve_a.param_end();
  for (const std::uint32_t b : slave_edges) {
    const CurvePolyline* curve_b = periodic_curve(curves, b);
    if (!curve_b) continue;
    QUELLON_ASSERT(b < model.edges.size(), "edge id past the edge list");
    const bool closed_b = model.edges[b].start == model.edges[b].end;
    const double end_b = curve_b->param_end();
    if (!(std::abs(end_a - end_b) <= tol) || closed_a != closed_b) continue;
    std::vector<double> shifts{0.0, end_b};
    if (closed_b) shifts = {seam_shift(*curve_b, add(curve::polyline_point_at(curve_a, 0.0), offset))};
    for (const double s : shifts)
      for (const double direction : {1.0, -1.0})
        if (probes_meet(curve_a, *curve_b, closed_b, offset, s, direction, tol)) return EdgeMatch{a, b, direction, s};
  }
  return std::nullopt;
}

// An edge's map from its class root's parameters.
struct RootMap {
  double scale = 1.0;
  double shift = 0.0;
  bool set = false;
};

// Spreads the maps from the roots along the matches, pass after pass in match order,
// until a pass sets none.
void spread_maps(std::vector<RootMap>& maps, std::span<const EdgeMatch> matches, const BrepModel& model,
                 std::span<const std::optional<CurvePolyline>> curves) {
  const auto wrapped = [&](std::uint32_t e, double shift) {
    const bool closed = model.edges[e].start == model.edges[e].end;
    return closed ? wrap_around(shift, curves[e]->param_end()) : shift;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (const EdgeMatch& m : matches) {
      RootMap &ma = maps[m.a], &mb = maps[m.b];
      const double d = m.direction;
      if (mb.set && !ma.set) {
        ma = {d * mb.scale, wrapped(m.a, d * (mb.shift - m.shift)), true};
        changed = true;
      } else if (ma.set && !mb.set) {
        mb = {d * ma.scale, wrapped(m.b, m.shift + d * ma.shift), true};
        changed = true;
      }
    }
  }
}

}  // namespace

namespace periodic {

PeriodicMatch match_faces(const BrepModel& model, std::span<const std::optional<CurvePolyline>> curves,
                          std::span<const std::vector<std::uint32_t>> face_edges,
                          std::span<const PeriodicPair> pairs, double tol) {
  const std::size_t edge_count = model.edges.size(), face_count = model.faces.size();
  PeriodicMatch result;
  result.edges.resize(edge_count);
  for (std::uint32_t e = 0; e < edge_count; ++e) result.edges[e].partner = e;
  result.faces.resize(face_count);
  if (pairs.empty()) return result;
  QUELLON_ASSERT(curves.size() == edge_count, "edge curves and edges differ in count");

  EdgeClasses classes;
  classes.parent.resize(edge_count);
  for (std::uint32_t e = 0; e < edge_count; ++e) classes.parent[e] = e;
  std::vector<EdgeMatch> matches;
  std::vector<char> in_match(edge_count, 0);
  for (const PeriodicPair& pair : pairs) {
    QUELLON_ASSERT(pair.master < face_count && pair.slave < face_count, "periodic pair names a face past the list");
    QUELLON_ASSERT(pair.master < face_edges.size() && pair.slave < face_edges.size(),
                   "periodic pair names a face without an edge list");
    result.faces[pair.slave] = {true, pair.master, pair.translation};
    for (const std::uint32_t a : face_edges[pair.master]) {
      const CurvePolyline* curve_a = periodic_curve(curves, a);
      if (!curve_a) continue;
      QUELLON_ASSERT(a < edge_count, "edge id past the edge list");
      const bool closed_a = model.edges[a].start == model.edges[a].end;
      const std::optional<EdgeMatch> m =
          find_partner(a, *curve_a, closed_a, face_edges[pair.slave], model, curves, pair.translation, tol);
      if (!m) continue;
      matches.push_back(*m);
      in_match[m->a] = in_match[m->b] = 1;
      classes.unite(m->a, m->b);
    }
  }

  std::vector<RootMap> maps(edge_count);
  for (std::uint32_t e = 0; e < edge_count; ++e)
    if (classes.root(e) == e) maps[e] = {1.0, 0.0, true};
  spread_maps(maps, matches, model, curves);

  for (std::uint32_t e = 0; e < edge_count; ++e) {
    const std::uint32_t root = classes.root(e);
    if (root == e && !in_match[e]) continue;
    const bool closed = model.edges[e].start == model.edges[e].end;
    const RootMap& m = maps[e];
    result.edges[e] = {root, m.set ? m.scale : 1.0, m.set ? m.shift : 0.0,
                       closed ? PeriodicMode::Closed : PeriodicMode::Open};
  }
  return result;
}

void copy_partner(std::span<const PeriodicEdge> edges, std::span<std::vector<double>> samples,
                  std::span<const std::optional<CurvePolyline>> curves, const SampleNormaliser& normalise) {
  QUELLON_ASSERT(samples.size() >= edges.size() && curves.size() >= edges.size(),
                 "fewer sample lists or curves than periodic edge records");
  const auto end_of = [&](std::uint32_t e) {
    const CurvePolyline* c = periodic_curve(curves, e);
    QUELLON_ASSERT(c != nullptr, "a periodic edge without a curve");
    return c->param_end();
  };
  const auto related = [](const PeriodicEdge& r) { return r.mode != PeriodicMode::None; };
  // The root takes the seam of every closed member, in its own parameters (wrapped by
  // the root's end: a member a little longer than its root would otherwise put it past
  // the root's end, where normalising drops it).
  for (std::uint32_t e = 0; e < edges.size(); ++e) {
    const PeriodicEdge& r = edges[e];
    if (r.mode != PeriodicMode::Closed || r.partner == e) continue;
    QUELLON_ASSERT(r.partner < edges.size(), "periodic partner past the edge list");
    samples[r.partner].push_back(wrap_around(r.scale * (0.0 - r.shift), end_of(r.partner)));
  }
  for (std::uint32_t e = 0; e < edges.size(); ++e)
    if (related(edges[e]) && edges[e].partner == e) normalise(end_of(e), samples[e]);
  for (std::uint32_t e = 0; e < edges.size(); ++e) {
    const PeriodicEdge& r = edges[e];
    if (!related(r) || r.partner == e) continue;
    const double end = end_of(e);
    const bool closed = r.mode == PeriodicMode::Closed;
    const auto image = [&](double t) { return closed ? wrap_around(r.shift + r.scale * t, end) : r.shift + r.scale * t; };
    std::vector<double> copied;
    copied.reserve(samples[r.partner].size() + 1);
    // On a closed member the root's seam vertex lands inside the edge: it needs a
    // sample there for the copied mesh's boundary to meet this edge's points.
    if (closed) copied.push_back(image(0.0));
    for (const double t : samples[r.partner]) copied.push_back(image(t));
    normalise(end, copied);
    samples[e] = std::move(copied);
  }
}

}  // namespace periodic
}  // namespace tessark
