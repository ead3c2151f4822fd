#include "geometry-kernel/csg/selfcheck.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/near_pairs.hpp"
#include "geometry-kernel/csg/tri_tri.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/order.hpp"
#include "geometry-kernel/exact/predicates.hpp"

namespace tessark::selfcheck {

namespace {

// The total order of doubles (-NaN < -inf < ... < -0.0 < 0.0 < ... < inf < NaN) as a
// signed integer key.
std::int64_t total_key(double x) {
  auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// The exact orientation of explicit points in a projection (the adaptive predicate on
// their doubles: no exact point is built for the many pairs a fan of triangles gives).
Sign orient(const Vec3& a, const Vec3& b, const Vec3& c, Axis axis) { return orient2d_axis(a, b, c, axis); }

// The side of p against t's plane; a point in an axis plane that holds t is settled
// without the predicate's exact stages (faces of axis-aligned solids meet many such).
Sign side_of_plane(const Tri& t, const Vec3& p) {
  if (t.in_axis_plane(p)) return Sign::Zero;
  return sign_of(adaptive::orient3d(t.v[0].data(), t.v[1].data(), t.v[2].data(), p.data()));
}

Tri tri_of(std::span<const Vec3> points, const TriangleIndices& t) {
  return {{points[t[0]], points[t[1]], points[t[2]]}};
}

// Zero area, or no area at all: a coordinate that is not finite (a projection that drops
// it would otherwise see a proper triangle, and the orientations in space are undefined).
bool without_area(const Tri& t) { return !t.is_finite() || t.is_degenerate(); }

bool lex_less_eq(const Vec3& a, const Vec3& b) {
  for (int k = 0; k < 3; ++k) {
    if (a[k] < b[k]) return true;
    if (a[k] > b[k]) return false;
  }
  return true;
}

// Two coplanar triangles without a shared index: whether they overlap or touch.
bool coplanar_overlap(const Tri& ti, const Tri& tj) {
  Projection pi = ti.projection();
  const Axis axis = pi.axis;
  Sign oj = orient2d_projected(tj.corner(0), tj.corner(1), tj.corner(2), static_cast<int>(axis));
  if (oj == Sign::Undefined) oj = Sign::Zero;
  for (int k = 0; k < 3; ++k) {
    const Vec3 &a0 = ti.v[k], &a1 = ti.v[(k + 1) % 3];
    for (int m = 0; m < 3; ++m) {
      const Vec3 &b0 = tj.v[m], &b1 = tj.v[(m + 1) % 3];
      Sign o1 = orient(a0, a1, b0, axis), o2 = orient(a0, a1, b1, axis);
      if (o1 == Sign::Zero && o2 == Sign::Zero) {
        const Vec3 &la = lex_less_eq(a0, a1) ? a0 : a1, &ha = lex_less_eq(a0, a1) ? a1 : a0;
        const Vec3 &lb = lex_less_eq(b0, b1) ? b0 : b1, &hb = lex_less_eq(b0, b1) ? b1 : b0;
        if (lex_less_eq(la, hb) && lex_less_eq(lb, ha)) return true;
        continue;
      }
      Sign o3 = orient(b0, b1, a0, axis), o4 = orient(b0, b1, a1, axis);
      bool apart = (o1 == o2 && o1 != Sign::Zero) || (o3 == o4 && o3 != Sign::Zero);
      if (!apart) return true;
    }
  }
  return tj.contains_projected(ti.corner(0), {axis, oj}) || ti.contains_projected(tj.corner(0), pi);
}

}  // namespace

bool any_in_wedge(std::span<const Vec3> list, const Vec3& v, const Vec3& b, const Vec3& c, Axis axis) {
  Sign s1 = orient(v, b, c, axis);
  for (const Vec3& p : list) {
    Sign s2 = orient(v, b, p, axis);
    if (s2 != s1 && s2 != Sign::Zero) continue;
    Sign s3 = orient(v, p, c, axis);
    if (s3 == s1 || s3 == Sign::Zero) return true;
  }
  return false;
}

bool meets_improperly(std::span<const Vec3> points, std::span<const TriangleIndices> triangles, std::size_t i,
                      std::size_t j) {
  const TriangleIndices &ii = triangles[i], &jj = triangles[j];
  const Tri ti = tri_of(points, ii), tj = tri_of(points, jj);
  if (without_area(ti) || without_area(tj)) return false;
  auto in_j = [&](std::uint32_t x) { return x == jj[0] || x == jj[1] || x == jj[2]; };
  auto in_i = [&](std::uint32_t x) { return x == ii[0] || x == ii[1] || x == ii[2]; };
  int shared[3], count = 0;  // Ti's corners whose index Tj holds, in Ti's order
  for (int k = 0; k < 3; ++k)
    if (in_j(ii[k])) shared[count++] = k;
  // The sides of Tj's corners that Ti does not hold against Ti's plane. When all lie
  // strictly on one side, Tj meets Ti's plane in the shared corner at most, and the exact
  // intersection below would answer no; when all lie in it, the triangles are coplanar
  // (each has area), which is what that intersection would answer.
  enum class Sides { Apart, Coplanar, Other };
  auto sides = [&] {
    bool one_side = true, in_plane = true;
    Sign side = Sign::Zero;
    for (int k = 0; k < 3; ++k) {
      if (in_i(jj[k])) continue;
      const Sign s = side_of_plane(ti, tj.v[k]);
      if (s != Sign::Zero) in_plane = false;
      if (s == Sign::Zero || (side != Sign::Zero && s != side)) one_side = false;
      if (s != Sign::Zero) side = s;
    }
    return one_side ? Sides::Apart : (in_plane ? Sides::Coplanar : Sides::Other);
  };
  switch (count) {
    case 3:
      return true;
    case 2: {
      const Vec3 &p0 = ti.v[shared[0]], &p1 = ti.v[shared[1]];
      const Vec3& ci = ti.v[!in_j(ii[0]) ? 0 : (!in_j(ii[1]) ? 1 : 2)];
      const Vec3& cj = tj.v[!in_i(jj[0]) ? 0 : (!in_i(jj[1]) ? 1 : 2)];
      if (sign_of(adaptive::orient3d(ti.v[0].data(), ti.v[1].data(), ti.v[2].data(), cj.data())) != Sign::Zero)
        return false;
      Axis axis = ti.projection().axis;
      return orient(p0, p1, cj, axis) == orient(p0, p1, ci, axis);
    }
    case 1: {
      const Sides where = sides();
      if (where == Sides::Apart) return false;
      const std::uint32_t shared_index = ii[shared[0]];
      const Vec3& v = ti.v[shared[0]];
      TriTriHit hit;
      if (where == Sides::Coplanar)
        hit.kind = TriTriHit::Kind::Coplanar;
      else
        hit = tri_tri::intersect_tri_tri(ti, tj);
      switch (hit.kind) {
        case TriTriHit::Kind::None:
          return false;
        case TriTriHit::Kind::Segment:
          return true;
        case TriTriHit::Kind::Point:
          return compare_points(hit.p, ExactPoint(v)) != Ordering::Equal;
        case TriTriHit::Kind::Coplanar: {
          Axis axis = ti.projection().axis;
          std::vector<Vec3> ni, nj;
          for (int k = 0; k < 3; ++k) {
            if (ii[k] != shared_index) ni.push_back(ti.v[k]);
            if (jj[k] != shared_index) nj.push_back(tj.v[k]);
          }
          return any_in_wedge(nj, v, ni[0], ni[1], axis) || any_in_wedge(ni, v, nj[0], nj[1], axis);
        }
      }
      return false;
    }
    default: {
      const Sides where = sides();
      if (where == Sides::Apart) return false;
      if (where == Sides::Coplanar) return coplanar_overlap(ti, tj);
      TriTriHit hit = tri_tri::intersect_tri_tri(ti, tj);
      if (hit.kind == TriTriHit::Kind::None) return false;
      if (hit.kind != TriTriHit::Kind::Coplanar) return true;
      return coplanar_overlap(ti, tj);
    }
  }
}

quellon::Result<std::vector<IndexPair>> improper_pairs(std::span<const Vec3> points,
                                                        std::span<const TriangleIndices> triangles) {
  const std::size_t n = triangles.size();
  constexpr double kMax = std::numeric_limits<double>::max();
  std::vector<std::array<double, 6>> boxes(n);
  std::array<double, 6> all{kMax, kMax, kMax, -kMax, -kMax, -kMax};
  for (std::size_t t = 0; t < n; ++t) {
    for (std::uint32_t v : triangles[t])
      if (v >= points.size())
        return quellon::fail(quellon::Error::index("self-check: triangle " + std::to_string(t) + " names point " +
                                                   std::to_string(v) + " of " + std::to_string(points.size())));
    auto& b = boxes[t];
    for (int k = 0; k < 3; ++k) {
      const double x0 = points[triangles[t][0]][k], x1 = points[triangles[t][1]][k], x2 = points[triangles[t][2]][k];
      b[k] = std::min({x0, x1, x2});
      b[3 + k] = std::max({x0, x1, x2});
      all[k] = std::min(all[k], b[k]);
      all[3 + k] = std::max(all[3 + k], b[3 + k]);
    }
  }
  std::vector<IndexPair> candidates;
  bool finite = true;
  for (const auto& b : boxes)
    for (double x : b) finite = finite && std::isfinite(x);
  if (finite && n >= 2) {
    // Only the pairs that can meet: those that share an edge, those that share a vertex
    // and may overlap next to it, and those that share nothing and whose oriented boxes
    // meet (boxes along the axes would pair every thin triangle of a fan with the rest).
    candidates = near_pairs(points, triangles);
  } else {
    // A sweep along the axis of the largest extent (ties to the later axis), over the
    // triangles sorted stably by their boxes' minimum there, in the total order of
    // doubles (NaN coordinates included).
    const double ex = all[3] - all[0], ey = all[4] - all[1], ez = all[5] - all[2];
    int axis = total_less(ey, ex) ? 0 : 1;
    if (!total_less(ez, axis == 0 ? ex : ey)) axis = 2;
    std::vector<std::uint32_t> order(n);
    for (std::size_t t = 0; t < n; ++t) order[t] = static_cast<std::uint32_t>(t);
    if (n >= 2)
      std::stable_sort(order.begin(), order.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return total_less(boxes[a][axis], boxes[b][axis]); });
    for (std::size_t a = 0; a < n; ++a) {
      const std::uint32_t i = order[a];
      const auto& bi = boxes[i];
      for (std::size_t b = a + 1; b < n; ++b) {
        const std::uint32_t j = order[b];
        const auto& bj = boxes[j];
        if (total_less(bi[3 + axis], bj[axis])) break;
        if (bi[0] <= bj[3] && bj[0] <= bi[3] && bi[1] <= bj[4] && bj[1] <= bi[4] && bi[2] <= bj[5] && bj[2] <= bi[5])
          candidates.emplace_back(std::min(i, j), std::max(i, j));
      }
    }
  }
  // The pair tests in parallel, kept pairs joined chunk by chunk in candidate order.
  constexpr std::size_t kChunk = 1024;
  const std::size_t chunks = (candidates.size() + kChunk - 1) / kChunk;
  std::vector<std::vector<IndexPair>> kept(chunks);
  if (chunks > 1) quellon::pool::ensure_started();
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    quellon::cancel::check();
    for (std::size_t k = c * kChunk; k < std::min(candidates.size(), (c + 1) * kChunk); ++k)
      if (meets_improperly(points, triangles, candidates[k].first, candidates[k].second))
        kept[c].push_back(candidates[k]);
  });
  quellon::cancel::check_loop();
  std::vector<IndexPair> out;
  for (const auto& part : kept) out.insert(out.end(), part.begin(), part.end());
  for (std::size_t t = 0; t < n; ++t)
    if (without_area(tri_of(points, triangles[t])))
      out.emplace_back(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tessark::selfcheck
