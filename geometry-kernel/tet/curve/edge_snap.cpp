/*
 * Finds where a point belongs on an edge's curve or a face's surface. Each query first tries the
 * target as an edge, then as a face; both lookups give null for a kind or index they don't cover,
 * so an unmatched target falls through to an empty result. For an edge, the segment tree supplies
 * the nearest sample, the neighbouring samples bound the search, and a damped Newton iteration
 * refines the parameter there. Face queries are left to the surface, except for the single step
 * taken on a NURBS face. All of this only reads the BrepSnap.
 */
#include "geometry-kernel/tet/curve/edge_snap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/geom/tube.hpp"

namespace tessark {

namespace {

using namespace vec3;

constexpr std::uint32_t EDGE = 1, FACE = 2;

// Squared, because most callers only compare distances and the order is the same without the root.
double distance2(const Vec3& a, const Vec3& b) {
  const Vec3 d = sub(a, b);
  return dot(d, d);
}

// The parameter of the foot of p on segment [a, b], clamped to [0, 1]; 0 on a segment
// of no length.
double segment_fraction(const Vec3& a, const Vec3& b, const Vec3& p) {
  const Vec3 d = sub(b, a);
  const double length2 = dot(d, d);
  // The negated test also sends a NaN length to 0.
  if (!(length2 > 0)) return 0.0;
  // With a = (0,0,0), b = (4,0,0) and p = (5,1,0) the quotient is 20 / 16 = 1.25, which clamps to
  // the end b.
  return std::clamp(dot(sub(p, a), d) / length2, 0.0, 1.0);
}

// Null covers a wrong kind, an index out of range and an edge without a curve alike. The pointer
// is borrowed from snap.entries and is valid only while that vector is unchanged.
const SnapCurve* edge_entry(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index) {
  if (kind != EDGE || index >= snap.entries.size() || !snap.entries[index]) return nullptr;
  return &*snap.entries[index];
}

// The face index leads to a surface index, and both are range-checked before use. The result
// points into the borrowed B-rep.
const Surface* face_surface(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index) {
  if (kind != FACE || !snap.brep || index >= snap.brep->faces.size()) return nullptr;
  const std::uint32_t s = snap.brep->faces[index].surface;
  return s < snap.brep->surfaces.size() ? &snap.brep->surfaces[s] : nullptr;
}

// The point of the edge's curve nearest p.
Vec3 curve_foot(const SnapCurve& c, const Vec3& p) {
  // Newton only finds a local minimum, so the start has to come from a search over the whole
  // curve.
  return c.curve->point_at(curve::search_from_sample(c, p, curve::nearest_sample(c, p)));
}

// One Gauss-Newton step from (u, v) toward p on a NURBS surface, clamped to its domain;
// the point at (u, v) where the normal matrix is singular.
Vec3 gauss_newton_step(const NurbsSurface& s, const Vec3& p, double u, double v) {
  const auto d = s.eval_derivs(u, v);
  const Vec3 &su = d[1], &sv = d[2];
  // The normal matrix is [[a, c], [c, b]]. With su = (2,0,0), sv = (0,1,0) and e = (1,1,5), a = 4,
  // b = 1, c = 0 and det = 4, so u moves by 2 / 4 = 0.5 and v by 4 / 4 = 1; the 5 along the normal
  // has no effect.
  const double a = dot(su, su), b = dot(sv, sv), c = dot(su, sv);
  const double det = a * b - c * c;
  // det is zero when the two derivatives are parallel or one vanishes, as at a pole, and the
  // division below would fail.
  if (!(det > 0)) return s.point_at(u, v);
  const Vec3 e = sub(p, d[0]);
  const double ue = dot(su, e), ve = dot(sv, e);
  const std::size_t pu = s.degrees[0], pv = s.degrees[1];
  // A B-spline's domain runs from knot[degree] to knot[count]; the linear step knows nothing of it
  // and can land outside.
  const double u1 = std::clamp(u + (b * ue - c * ve) / det, s.knots_u[pu], s.knots_u[s.counts[0]]);
  const double v1 = std::clamp(v + (a * ve - c * ue) / det, s.knots_v[pv], s.knots_v[s.counts[1]]);
  return s.point_at(u1, v1);
}

}  // namespace

namespace curve {

std::size_t nearest_sample(const SnapCurve& c, const Vec3& p) {
  if (c.bvh.nodes.empty()) return 0;
  // Ranks a segment by its nearer end, not by its closest point, because the result must be a
  // sample.
  const auto end_distance = [&](std::uint32_t j) {
    return std::min(distance2(p, c.samples[j].point), distance2(p, c.samples[j + 1].point));
  };
  BvhBest best;
  c.bvh.nearest(0, p, end_distance, best);
  if (!best.found) return 0;
  const std::size_t j = best.item;
  return distance2(p, c.samples[j + 1].point) < distance2(p, c.samples[j].point) ? j + 1 : j;
}

// Throughout, d is the squared distance at t and falls with each accepted step, so the result is
// never farther from p than the start. The start must lie in [lo, hi], and lo must not exceed hi.
ParamHit refine_param(const CurveKind& c, const Vec3& p, double t, double lo, double hi) {
  // The full step is tried with the frame at its end, which the next step then reuses
  // (the full step is the one usually taken); halved steps need only the point.
  CurveFrame f = c.frame_at(t);
  double d = distance2(f.point, p);
  bool have_frame = true;
  for (int step = 0; step < 24; ++step) {
    if (!have_frame) f = c.frame_at(t);
    const Vec3 r = sub(f.point, p);
    const double speed2 = dot(f.tangent, f.tangent);
    // g and h are half the first and second derivatives of the squared distance by t. On a unit
    // circle with p at 3 from the centre, h is 1 + 2 = 3 at the near point and 1 - 4 = -3 at the
    // far one.
    const double g = dot(f.tangent, r), h = speed2 + dot(r, f.curvature);
    // Where h is not positive, a Newton step could head for a maximum, so a plain descent step is
    // taken. The lower bound on speed2 avoids 0 / 0 where the tangent vanishes; delta is then 0
    // and the search ends.
    const double delta = h > 0 ? g / h : g / std::max(speed2, std::numeric_limits<double>::min());
    bool moved = false;
    have_frame = false;
    double scale_by = 1.0, next = t, tried = t;
    for (int tries = 0; tries < 12; ++tries, scale_by *= 0.5) {
      const double candidate = std::clamp(t - delta * scale_by, lo, hi);
      // A step below half a unit of t, or a clamp met again, repeats a known distance.
      if (candidate == t) break;
      // From t = 1 with hi = 2 and delta = -4, the scales 1, 1/2 and 1/4 all clamp to 2; only the
      // first is evaluated, and the next new candidate is 1.5.
      if (candidate == tried) continue;
      tried = candidate;
      double e;
      if (tries == 0) {
        const CurveFrame g_end = c.frame_at(candidate);
        e = distance2(g_end.point, p);
        // The frame is kept only with an accepted step, since the next pass takes f as the frame
        // at t. This must precede the update of d below.
        if (e < d) f = g_end, have_frame = true;
      } else {
        e = distance2(c.point_at(candidate), p);
      }
      if (e < d) {
        next = candidate, d = e, moved = true;
        break;
      }
    }
    if (!moved) break;
    const double shift = std::abs(next - t);
    t = next;
    if (shift <= 1e-15 * (hi - lo)) break;
  }
  return {t, d};
}

double search_from_sample(const SnapCurve& c, const Vec3& p, std::size_t i) {
  const std::vector<SnapSample>& s = c.samples;
  const std::size_t n = s.size();
  // At an end sample the bracket is one-sided: for i = 0 it is just the first segment.
  const ParamHit first = refine_param(*c.curve, p, s[i].t, s[i == 0 ? 0 : i - 1].t, s[std::min(i + 1, n - 1)].t);
  const bool closed = n >= 3 && std::sqrt(distance2(s.front().point, s.back().point)) <= 1e-12 * c.curve->param_end();
  // The first and last samples of a closed curve are one point, but each bracket reaches to one
  // side of it only. If sample 0 is nearest while the foot lies just before the end of the curve,
  // the first search stops at 0 and only the second can reach it.
  if (!closed || (i != 0 && i != n - 1)) return first.t;
  const ParamHit second = i == 0 ? refine_param(*c.curve, p, s[n - 1].t, s[n - 2].t, s[n - 1].t)
                                 : refine_param(*c.curve, p, s[0].t, s[0].t, s[1].t);
  return second.distance2 < first.distance2 ? second.t : first.t;
}

// Segments are ranked by their foot, so a chord passing close to p wins even when both its ends
// are far away. At least two samples are needed.
Vec3 nearest_chord(const SnapCurve& c, const Vec3& p) {
  const auto foot = [&](std::uint32_t j) {
    const Vec3 &a = c.samples[j].point, &b = c.samples[j + 1].point;
    return add(a, scale(sub(b, a), segment_fraction(a, b, p)));
  };
  BvhBest best;
  if (!c.bvh.nodes.empty()) c.bvh.nearest(0, p, [&](std::uint32_t j) { return distance2(p, foot(j)); }, best);
  return foot(best.item);
}

std::optional<Vec3> snap_point(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index, const Vec3& p) {
  if (const SnapCurve* c = edge_entry(snap, kind, index)) return curve_foot(*c, p);
  if (const Surface* s = face_surface(snap, kind, index)) return s->closest_point(p).point;
  return std::nullopt;
}

std::optional<Vec3> sample_chord(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index, const Vec3& p) {
  if (const SnapCurve* c = edge_entry(snap, kind, index)) return nearest_chord(*c, p);
  if (const Surface* s = face_surface(snap, kind, index)) return s->closest_point(p).point;
  return std::nullopt;
}

std::optional<Point2> face_params(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index, const Vec3& p) {
  const Surface* s = face_surface(snap, kind, index);
  if (!s) return std::nullopt;
  switch (s->kind()) {
    case SurfaceKind::Extrusion:
    case SurfaceKind::Revolution:
    case SurfaceKind::Nurbs: return s->project(p);
    case SurfaceKind::Tube: {
      const auto& tube = std::get<Surface::Tube>(s->value);
      if (!tube.path) return std::nullopt;
      return Point2{static_cast<double>(tube.path->closest_point(p).segment), 0.0};
    }
    // Faces of other kinds have no parameters here, though snap_point still projects onto them.
    default: return std::nullopt;
  }
}

std::optional<std::pair<Vec3, Point2>> locate_hinted(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index,
                                                     const Vec3& p, const Point2& hint) {
  if (const SnapCurve* c = edge_entry(snap, kind, index)) return std::pair{curve_foot(*c, p), hint};
  if (const Surface* s = face_surface(snap, kind, index)) {
    const Surface::Projection f = s->project_from(p, hint);
    return std::pair{f.foot, Point2{f.u, f.v}};
  }
  return std::nullopt;
}

std::optional<Vec3> sample_hinted(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index, const Vec3& p,
                                  const Point2& hint) {
  if (const SnapCurve* c = edge_entry(snap, kind, index)) return curve_foot(*c, p);
  if (const Surface* s = face_surface(snap, kind, index)) {
    // A single step only approximates the foot, and its quality depends on the hint; it costs one
    // evaluation of derivatives and one of the point. A NURBS entry without a surface object goes
    // on to project_from.
    if (const auto* n = std::get_if<Surface::Nurbs>(&s->value); n && n->surface)
      return gauss_newton_step(*n->surface, p, hint[0], hint[1]);
    return s->project_from(p, hint).foot;
  }
  return std::nullopt;
}

bool is_shaped(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index) {
  // The flag is separate from the entry: an edge can have a curve that snap_point answers from and
  // still not count as shaped.
  if (kind == EDGE) return index < snap.shaped.size() && snap.shaped[index] != 0;
  const Surface* s = face_surface(snap, kind, index);
  return s && s->kind() != SurfaceKind::Discrete;
}

}  // namespace curve

std::optional<Vec3> BrepSnap::project(std::uint32_t kind, std::uint32_t id, const Vec3& x) const {
  return curve::snap_point(*this, kind, id, x);
}
std::optional<Vec3> BrepSnap::project_to_polyline(std::uint32_t kind, std::uint32_t id, const Vec3& x) const {
  return curve::sample_chord(*this, kind, id, x);
}
std::optional<Point2> BrepSnap::face_parameter(std::uint32_t kind, std::uint32_t id, const Vec3& x) const {
  return curve::face_params(*this, kind, id, x);
}
std::optional<std::pair<Vec3, Point2>> BrepSnap::project_hinted(std::uint32_t kind, std::uint32_t id, const Vec3& x,
                                                                const Point2& hint) const {
  return curve::locate_hinted(*this, kind, id, x, hint);
}
std::optional<Vec3> BrepSnap::project_face_hinted(std::uint32_t kind, std::uint32_t id, const Vec3& x,
                                                  const Point2& hint) const {
  return curve::sample_hinted(*this, kind, id, x, hint);
}
bool BrepSnap::movable(std::uint32_t kind, std::uint32_t id) const { return curve::is_shaped(*this, kind, id); }

}  // namespace tessark
