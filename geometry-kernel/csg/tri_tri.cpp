#include "geometry-kernel/csg/tri_tri.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/adaptive.hpp"

namespace tessark::tri_tri {

namespace {

bool all_are(const std::array<Sign, 3>& s, Sign v) { return s[0] == v && s[1] == v && s[2] == v; }
bool one_side(const std::array<Sign, 3>& s) { return all_are(s, Sign::Negative) || all_are(s, Sign::Positive); }
bool equal_points(const Vec3& a, const Vec3& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }
bool is_vertex(const Vec3& p, const Tri& t) {
  return equal_points(p, t.v[0]) || equal_points(p, t.v[1]) || equal_points(p, t.v[2]);
}

// Whether the point where the line p-q crosses u's plane lies on the closed triangle u,
// p and q strictly on opposite sides of that plane. orient3d(p, q, u_e, u_e+1) is the
// orientation of u_e, u_e+1 and the crossing point in u's plane times one nonzero
// factor shared by the three edges (the line's direction against u's normal), so the
// point is on u exactly when no two edges give strictly opposite signs: the answer of
// contains_projected without building the point.
bool crossing_on(const Vec3& p, const Vec3& q, const Tri& u) {
  Sign side = Sign::Zero;
  for (int e = 0; e < 3; ++e) {
    double o = adaptive::orient3d(p.data(), q.data(), u.v[e].data(), u.v[(e + 1) % 3].data());
    QUELLON_ASSERT(o == o, "explicit points are always valid");
    Sign s = sign_of(o);
    if (s == Sign::Zero) continue;
    if (side == Sign::Zero)
      side = s;
    else if (s != side)
      return false;
  }
  return true;
}

}  // namespace

std::array<Sign, 3> plane_signs(const Tri& t, const Tri& u) {
  std::array<Sign, 3> s;
  for (int j = 0; j < 3; ++j) {
    // A vertex of t lies in t's plane, as does a point of t's axis plane with that
    // coordinate: Zero, without the predicate's degenerate path.
    if (is_vertex(u.v[j], t) || t.in_axis_plane(u.v[j])) {
      s[j] = Sign::Zero;
      continue;
    }
    double o = adaptive::orient3d(t.v[0].data(), t.v[1].data(), t.v[2].data(), u.v[j].data());
    QUELLON_ASSERT(o == o, "explicit points are always valid");
    s[j] = sign_of(o);
  }
  return s;
}

namespace {

// The candidates of one call, in place: at most three per triangle (a triangle meets a
// plane it crosses in at most two vertices or edge crossings, or lies in it).
struct CandidateList {
  std::array<ExactPoint, 6> p;
  std::size_t n = 0;
  void push_back(ExactPoint&& x) {
    QUELLON_ASSERT(n < p.size(), "at most six candidates");
    p[n++] = std::move(x);
  }
};

template <class Out>
void collect_into(const Tri& t, const std::array<Sign, 3>& s, const Tri& u, Out& out, NormalCache& cache) {
  // u's projection only for a vertex in its plane (most pairs have none).
  std::optional<Projection> proj;
  for (int i = 0; i < 3; ++i) {
    if (s[i] != Sign::Zero) continue;
    ExactPoint p = t.corner(i);
    if (is_vertex(t.v[i], u)) {
      out.push_back(std::move(p));
      continue;
    }
    if (!proj) proj = u.projection();
    if (u.contains_projected(p, *proj)) out.push_back(std::move(p));
  }
  for (int i = 0; i < 3; ++i) {
    int j = (i + 1) % 3;
    if (s[i] == Sign::Zero || s[j] == Sign::Zero || s[i] == s[j]) continue;
    if (crossing_on(t.v[i], t.v[j], u))
      out.push_back(ExactPoint::line_plane(t.v[i], t.v[j], u.v[0], u.v[1], u.v[2], cache.of(u)));
  }
}

}  // namespace

const NormalBounds& NormalCache::of(const Tri& u) {
  for (std::size_t k = 0; k < size_; ++k)
    if (std::memcmp(entries_[k].v.data(), u.v.data(), sizeof(entries_[k].v)) == 0) return entries_[k].n;
  Entry& e = entries_[next_];
  next_ = (next_ + 1) % entries_.size();
  if (size_ < entries_.size()) ++size_;
  e.v = {u.v[0], u.v[1], u.v[2]};
  e.n = normal_bounds(u.v[0], u.v[1], u.v[2]);
  return e.n;
}

void collect_candidates(const Tri& t, const std::array<Sign, 3>& s, const Tri& u, std::vector<ExactPoint>& out) {
  NormalCache cache;
  collect_into(t, s, u, out, cache);
}

TriTriHit intersect_tri_tri(const Tri& a, const Tri& b) { return intersect_tri_tri(a, b, plane_signs(a, b)); }

TriTriHit intersect_tri_tri(const Tri& a, const Tri& b, const std::array<Sign, 3>& sb) {
  NormalCache cache;
  return intersect_tri_tri(a, b, sb, cache);
}

TriTriHit intersect_tri_tri(const Tri& a, const Tri& b, const std::array<Sign, 3>& sb, NormalCache& cache) {
  if (all_are(sb, Sign::Zero)) {
    // A zero-area A makes every sign zero; it cuts nothing, and neither does a zero-area
    // B in A's plane (nor one elsewhere, below).
    if (a.is_degenerate() || b.is_degenerate()) return {};
    return {TriTriHit::Kind::Coplanar, {}, {}};
  }
  if (one_side(sb)) return {};
  std::array<Sign, 3> sa = plane_signs(b, a);
  if (one_side(sa)) return {};
  if (all_are(sa, Sign::Zero) && b.is_degenerate()) return {};

  CandidateList c;
  collect_into(b, sb, a, c, cache);
  collect_into(a, sa, b, c, cache);
  // De-duplicated in place, in order: the first of equal points is kept.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < c.n; ++i) {
    bool seen = false;
    for (std::size_t k = 0; k < kept && !seen; ++k) seen = ExactPoint::exact_eq(c.p[k], c.p[i]);
    if (seen) continue;
    if (kept != i) c.p[kept] = std::move(c.p[i]);
    ++kept;
  }
  switch (kept) {
    case 0:
      return {};
    case 1:
      return {TriTriHit::Kind::Point, std::move(c.p[0]), {}};
    case 2:
      return {TriTriHit::Kind::Segment, std::move(c.p[0]), std::move(c.p[1])};
    default:
      quellon::internal_error(
          "internal error: entered unreachable code: non-coplanar tri-tri intersection produced " +
          std::to_string(kept) + " distinct candidate points");
  }
}

}  // namespace tessark::tri_tri
