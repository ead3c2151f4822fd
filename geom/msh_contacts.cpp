#include "geom/msh_contacts.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/cancel.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/geom/bvh.hpp"
#include "geometry-kernel/geom/tube.hpp"

namespace quellon::msh {
namespace {

using tessark::Aabb;
using tessark::Bvh;
using tessark::Vec3;
using tessark::vec3::cross;
using tessark::vec3::dot;
using tessark::vec3::norm;
using tessark::vec3::scale;
using tessark::vec3::sub;
using Range = tbb::blocked_range<std::size_t>;

// Normals that face each other: their unit vectors' dot product below minus this.
constexpr double kFacing = 0.5;
// A node lies on a smooth surface when its triangles' unit normals sum to at least this
// share of their count (about within 35 degrees of one another).
constexpr double kSmooth = 0.8;

// What a hull triangle's tests need, measured once.
struct Measured {
  std::array<Vec3, 3> p;
  Vec3 normal;  // unit, outward
  double longest = 0.0;
  double depth = 0.0;  // of its tetrahedron behind it
};

Measured measure(const HullTriangle& t, std::span<const std::array<double, 3>> points) {
  Measured m;
  for (int k = 0; k < 3; ++k) m.p[k] = points[t.corners[k]];
  const Vec3 n = cross(sub(m.p[1], m.p[0]), sub(m.p[2], m.p[0]));
  const double length = norm(n);
  m.normal = length > 0.0 ? scale(n, 1.0 / length) : Vec3{0.0, 0.0, 0.0};
  for (int k = 0; k < 3; ++k) m.longest = std::max(m.longest, norm(sub(m.p[(k + 1) % 3], m.p[k])));
  m.depth = dot(sub(m.p[0], points[t.apex]), m.normal);
  return m;
}

// A convex polygon of the plane, at most 9 corners (a triangle cut by three lines).
struct Polygon {
  std::array<std::array<double, 2>, 9> at{};
  int n = 0;
};

double cross2(const std::array<double, 2>& o, const std::array<double, 2>& a, const std::array<double, 2>& b) {
  return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

// The part of `subject` where the affine `f` is at least 0.
template <class Affine>
Polygon clip(const Polygon& subject, const Affine& f) {
  Polygon out;
  for (int i = 0; i < subject.n; ++i) {
    const auto& p = subject.at[i];
    const auto& q = subject.at[(i + 1) % subject.n];
    const double sp = f(p), sq = f(q);
    if (sp >= 0.0 && out.n < 9) out.at[out.n++] = p;
    if ((sp >= 0.0) != (sq >= 0.0) && out.n < 9) {
      const double t = sp / (sp - sq);
      out.at[out.n++] = {p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])};
    }
  }
  return out;
}

struct Overlap {
  double area = 0.0;
  Vec3 centroid{};
  double gap = 0.0;  // the most b lies off a's plane over it
};

// Where b lies over a, in a's plane (b facing a, so seen from a's side it turns the other
// way round); with `heights`, only where b lies that far in front of a's face, along its
// normal (from the first to the second).
Overlap overlap(const Measured& a, const Measured& b,
                std::optional<std::pair<double, double>> heights = std::nullopt) {
  const Vec3 u = [&] {
    const Vec3 e = sub(a.p[1], a.p[0]);
    return scale(e, 1.0 / norm(e));
  }();
  const Vec3 v = cross(a.normal, u);
  const auto flat = [&](const Vec3& p) {
    const Vec3 d = sub(p, a.p[0]);
    return std::array<double, 2>{dot(d, u), dot(d, v)};
  };
  std::array<std::array<double, 2>, 3> clip_by;
  for (int k = 0; k < 3; ++k) clip_by[k] = flat(a.p[k]);
  Polygon part;
  part.n = 3;
  for (int k = 0; k < 3; ++k) part.at[k] = flat(b.p[2 - k]);
  for (int k = 0; k < 3 && part.n > 0; ++k)
    part = clip(part, [&](const std::array<double, 2>& p) { return cross2(clip_by[k], clip_by[(k + 1) % 3], p); });
  // How far b lies in front of a at a point of a's plane, along a's normal.
  const double facing = dot(a.normal, b.normal);
  const double base = dot(sub(b.p[0], a.p[0]), b.normal);
  const double du = dot(u, b.normal), dv = dot(v, b.normal);
  const auto height = [&](const std::array<double, 2>& p) { return (base - p[0] * du - p[1] * dv) / facing; };
  if (heights && part.n > 0) {
    part = clip(part, [&](const std::array<double, 2>& p) { return heights->second - height(p); });
    part = clip(part, [&](const std::array<double, 2>& p) { return height(p) - heights->first; });
  }
  Overlap out;
  double cx = 0.0, cy = 0.0;
  for (int i = 0; i < part.n; ++i) {
    const auto& p = part.at[i];
    const auto& q = part.at[(i + 1) % part.n];
    const double w = p[0] * q[1] - q[0] * p[1];
    out.area += w;
    cx += (p[0] + q[0]) * w;
    cy += (p[1] + q[1]) * w;
    out.gap = std::max(out.gap, std::fabs(height(p)));
  }
  out.area *= 0.5;
  if (out.area > 0.0) {
    cx /= 6.0 * out.area;
    cy /= 6.0 * out.area;
    for (int k = 0; k < 3; ++k) out.centroid[k] = a.p[0][k] + cx * u[k] + cy * v[k];
  }
  return out;
}

// Whether every corner of `b` lies within `tol` of `a`'s plane.
bool within_plane(const Measured& a, const Measured& b, double tol) {
  for (const Vec3& q : b.p)
    if (!(std::fabs(dot(sub(q, a.p[0]), a.normal)) <= tol)) return false;
  return true;
}

struct Hit {
  std::uint32_t a = 0, b = 0;  // hull triangles, a < b
  double area = 0.0;
  double gap = 0.0;
  Vec3 at{};
  bool crossing = false;  // at an angle, not facing
};

// Whether triangles of two pieces may touch: the corners of each within `band` of the
// other's plane, and a corner of one that the other does not share touching or crossing
// it (within `tol`).
bool may_touch(const HullTriangle& ta, const Measured& a, const HullTriangle& tb, const Measured& b, double band,
                  double tol) {
  bool touching = false;
  const auto corners_of = [&](const Measured& plane, const Measured& other, const HullTriangle& other_t,
                              const HullTriangle& plane_t) {
    for (int k = 0; k < 3; ++k) {
      const double d = dot(sub(other.p[k], plane.p[0]), plane.normal);
      if (!(std::fabs(d) <= band)) return false;
      const auto& c = plane_t.corners;
      const bool shared = std::find(c.begin(), c.end(), other_t.corners[k]) != c.end();
      if (!shared && d <= tol) touching = true;
    }
    return true;
  };
  return corners_of(a, b, tb, ta) && corners_of(b, a, ta, tb) && touching;
}

// Where an edge of one triangle runs through the other: its ends beyond `tol` on both
// sides of the other's plane, and the point where it passes beyond `tol` inside the
// other's edges (so not at a shared corner, nor where the two only touch).
std::optional<Vec3> edges_cross(const Measured& a, const Measured& b, double tol) {
  const auto through = [tol](const Measured& edges, const Measured& face) -> std::optional<Vec3> {
    for (int k = 0; k < 3; ++k) {
      const Vec3& p = edges.p[k];
      const Vec3& q = edges.p[(k + 1) % 3];
      const double dp = dot(sub(p, face.p[0]), face.normal), dq = dot(sub(q, face.p[0]), face.normal);
      if (!((dp < -tol && dq > tol) || (dp > tol && dq < -tol))) continue;
      const Vec3 x = tessark::vec3::add(p, scale(sub(q, p), dp / (dp - dq)));
      bool inside = true;
      for (int c = 0; c < 3 && inside; ++c) {
        const Vec3 edge = sub(face.p[(c + 1) % 3], face.p[c]);
        inside = dot(cross(edge, sub(x, face.p[c])), face.normal) > tol * norm(edge);
      }
      if (inside) return x;
    }
    return std::nullopt;
  };
  if (auto x = through(a, b)) return x;
  return through(b, a);
}

// Whether two hull triangles of one piece but two regions bound two bodies that meet
// there, as two pieces' would: each one's tetrahedron lies beyond the other's plane.
// Back to back (a fin of two materials), each lies behind it: one body.
bool regions_face(const HullTriangle& ta, const Measured& a, const HullTriangle& tb, const Measured& b,
                  std::span<const std::array<double, 3>> points) {
  return ta.region != tb.region && dot(sub(points[tb.apex], a.p[0]), a.normal) > 0.0 &&
         dot(sub(points[ta.apex], b.p[0]), b.normal) > 0.0;
}

}  // namespace

std::vector<HullContact> hull_contacts(std::span<const HullTriangle> hull,
                                       std::span<const std::array<double, 3>> points, double tol) {
  const std::size_t n = hull.size();
  if (n < 2 || !(tol > 0.0) || !std::isfinite(tol)) return {};
  pool::ensure_started();
  // Triangles of two pieces may touch within their band; of one piece, within tol.
  // Two regions joined where their nodes merged are still apart elsewhere: a rod meshed
  // like its hole has its rims' nodes in common, its sides' chords not.
  const bool pieces = std::any_of(hull.begin(), hull.end(), [&](const HullTriangle& t) {
    return t.piece != hull.front().piece || t.region != hull.front().region;
  });
  std::vector<Measured> measured(n);
  std::vector<Aabb> boxes(n);
  std::vector<Vec3> centres(n);
  tbb::parallel_for(Range(0, n, 4096), [&](const Range& r) {
    cancel::check();
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      measured[i] = measure(hull[i], points);
      Aabb box;
      for (const Vec3& p : measured[i].p) box.extend(p);
      const double reach = pieces ? std::max(tol, kContactBand * measured[i].longest) : tol;
      for (int k = 0; k < 3; ++k) {
        box.min[k] -= reach;
        box.max[k] += reach;
      }
      boxes[i] = box;
      centres[i] = scale(tessark::vec3::add(box.min, box.max), 0.5);
    }
  });
  cancel::check_loop();
  const Bvh tree = Bvh::build(std::move(boxes), centres);
  centres = {};

  std::vector<Hit> hits;
  std::mutex hits_mutex;
  tbb::parallel_for(Range(0, n, 1024), [&](const Range& r) {
    cancel::check();
    std::vector<Hit> found;
    std::vector<std::uint32_t> pending;
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const Measured& a = measured[i];
      tree.each_meeting(tree.boxes[i], pending, [&](std::uint32_t j) {
        if (j <= i) return;
        const Measured& b = measured[j];
        const bool facing = dot(a.normal, b.normal) < -kFacing;
        const bool one_body = hull[i].piece == hull[j].piece && !regions_face(hull[i], a, hull[j], b, points);
        if (one_body) {
          // Of one piece, faces that lie on one another.
          if (!facing || !within_plane(a, b, tol) || !within_plane(b, a, tol)) return;
          const Overlap o = overlap(a, b);
          if (o.area > tol * std::max(a.longest, b.longest))
            found.push_back({static_cast<std::uint32_t>(i), j, o.area, o.gap, o.centroid});
          return;
        }
        const std::optional<Vec3> crossing = edges_cross(a, b, tol);
        if (!facing) {
          if (crossing) found.push_back({static_cast<std::uint32_t>(i), j, 0.0, 0.0, *crossing, true});
          return;
        }
        // Of two pieces (or two bodies of one), faces that cross, within the band of each
        // other where they overlap (chords of one curved surface through different nodes
        // cross so, apart by their sag); else where they lie within tol of each other, or
        // one behind the other within half the tetrahedra's depth (a sliver of space both
        // take). Two surfaces apart by a gap never do.
        const double band = kContactBand * std::max(a.longest, b.longest);
        const auto heights = crossing ? std::pair{-band, band}
                                      : std::pair{-std::max(tol, 0.5 * std::min(a.depth, b.depth)), tol};
        if (may_touch(hull[i], a, hull[j], b, band, tol)) {
          const Overlap o = overlap(a, b, heights);
          if (o.area > tol * std::max(a.longest, b.longest)) {
            found.push_back({static_cast<std::uint32_t>(i), j, o.area, o.gap, o.centroid});
            return;
          }
        }
        if (crossing) found.push_back({static_cast<std::uint32_t>(i), j, 0.0, 0.0, *crossing, true});
      });
    }
    if (found.empty()) return;
    const std::lock_guard lock(hits_mutex);
    hits.insert(hits.end(), found.begin(), found.end());
  });
  cancel::check_loop();

  // In triangle order, so that the sums and the first place do not depend on the threads.
  std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) { return x.a < y.a || (x.a == y.a && x.b < y.b); });
  std::map<std::pair<std::uint32_t, std::uint32_t>, HullContact> by_regions;
  for (const Hit& h : hits) {
    const auto [ra, rb] = std::minmax(hull[h.a].region, hull[h.b].region);
    auto [it, fresh] = by_regions.try_emplace({ra, rb}, HullContact{ra, rb});
    HullContact& c = it->second;
    if (h.crossing) {
      if (c.crossings++ == 0) c.crossing_at = h.at;
      continue;
    }
    if (c.pairs++ == 0) c.at = h.at;
    c.area += h.area;
    c.gap = std::max(c.gap, h.gap);
  }
  std::vector<HullContact> contacts;
  contacts.reserve(by_regions.size());
  for (const auto& [regions, contact] : by_regions) contacts.push_back(contact);
  return contacts;
}

std::vector<PieceOverlap> piece_overlaps(std::span<const HullTriangle> hull,
                                         std::span<const std::array<double, 3>> points,
                                         std::span<const std::array<std::uint64_t, 4>> tets,
                                         std::span<const std::uint32_t> tet_pieces,
                                         std::span<const std::uint32_t> tet_regions) {
  if (hull.empty() || std::all_of(hull.begin(), hull.end(),
                                  [&](const HullTriangle& t) { return t.piece == hull.front().piece; }))
    return {};
  pool::ensure_started();
  // Per hull node: its piece, its region and the longest edge of its hull triangles.
  const std::uint32_t kNone = ~std::uint32_t{0};
  std::vector<std::uint32_t> node_piece(points.size(), kNone), node_region(points.size(), kNone);
  std::vector<double> node_size(points.size(), 0.0);
  std::vector<Measured> measured(hull.size());
  std::vector<Aabb> hull_boxes(hull.size());
  std::vector<Vec3> centres(hull.size());
  tbb::parallel_for(Range(0, hull.size(), 4096), [&](const Range& r) {
    cancel::check();
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      measured[i] = measure(hull[i], points);
      for (const Vec3& p : measured[i].p) hull_boxes[i].extend(p);
      centres[i] = scale(tessark::vec3::add(hull_boxes[i].min, hull_boxes[i].max), 0.5);
    }
  });
  cancel::check_loop();
  // Per hull node the way its hull faces: the sum of its triangles' normals, and how
  // many they are (where they disagree, at a block's corner, the node is on no smooth
  // surface).
  std::vector<Vec3> node_normal(points.size(), Vec3{0.0, 0.0, 0.0});
  std::vector<std::uint32_t> node_triangles(points.size(), 0);
  for (std::size_t i = 0; i < hull.size(); ++i)
    for (const std::uint64_t c : hull[i].corners) {
      node_piece[c] = hull[i].piece;
      node_region[c] = hull[i].region;
      node_size[c] = std::max(node_size[c], measured[i].longest);
      node_normal[c] = tessark::vec3::add(node_normal[c], measured[i].normal);
      ++node_triangles[c];
    }
  const Bvh hull_tree = Bvh::build(std::move(hull_boxes), centres);

  std::vector<Aabb> tet_boxes(tets.size());
  std::vector<Vec3> tet_centres(tets.size());
  tbb::parallel_for(Range(0, tets.size(), 4096), [&](const Range& r) {
    cancel::check();
    for (std::size_t t = r.begin(); t != r.end(); ++t) {
      for (const std::uint64_t c : tets[t]) tet_boxes[t].extend(points[c]);
      tet_centres[t] = scale(tessark::vec3::add(tet_boxes[t].min, tet_boxes[t].max), 0.5);
    }
  });
  cancel::check_loop();
  const Bvh tet_tree = Bvh::build(std::move(tet_boxes), tet_centres);
  tet_centres = {};

  struct Inside {
    std::uint64_t node = 0;
    std::uint32_t tet = 0;
    double size = 0.0;
  };
  const auto volume6 = [](const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
    return dot(sub(b, a), cross(sub(c, a), sub(d, a)));
  };
  std::vector<Inside> found;
  std::mutex found_mutex;
  tbb::parallel_for(Range(0, points.size(), 4096), [&](const Range& r) {
    cancel::check();
    std::vector<Inside> local;
    std::vector<std::uint32_t> pending;
    for (std::size_t v = r.begin(); v != r.end(); ++v) {
      if (node_piece[v] == kNone) continue;
      const Vec3& p = points[v];
      Aabb at;
      at.extend(p);
      std::optional<Inside> inside;
      tet_tree.each_meeting(at, pending, [&](std::uint32_t t) {
        if (inside || tet_pieces[t] == node_piece[v]) return;
        const auto& c = tets[t];
        if (std::find(c.begin(), c.end(), v) != c.end()) return;
        const Vec3 q[4] = {points[c[0]], points[c[1]], points[c[2]], points[c[3]]};
        const double whole = volume6(q[0], q[1], q[2], q[3]);
        if (!(std::fabs(whole) > 0.0)) return;
        const double parts[4] = {volume6(p, q[1], q[2], q[3]), volume6(q[0], p, q[2], q[3]),
                                 volume6(q[0], q[1], p, q[3]), volume6(q[0], q[1], q[2], p)};
        // Strictly inside: a node on a face of the tet (where both pieces meet the model's
        // outside) is not.
        for (const double w : parts)
          if (!(w / whole > 1e-9)) return;
        double longest = node_size[v];
        for (int a = 0; a < 4; ++a)
          for (int b = a + 1; b < 4; ++b) longest = std::max(longest, norm(sub(q[a], q[b])));
        inside = Inside{v, t, longest};
      });
      if (!inside) continue;
      // Shallow below a hull triangle of the other piece that faces the node's own hull,
      // on a smooth surface: a chord's sag of a surface both follow. (Below one that does
      // not face it, or at a corner, a node of a thin piece laid into another is inside.)
      const double depth = kOverlapDepth * inside->size;
      Aabb reach;
      reach.extend(p);
      for (int k = 0; k < 3; ++k) {
        reach.min[k] -= depth;
        reach.max[k] += depth;
      }
      bool shallow = false;
      const std::uint32_t other = tet_pieces[inside->tet];
      hull_tree.each_meeting(reach, pending, [&](std::uint32_t h) {
        if (shallow || hull[h].piece != other) return;
        const Measured& m = measured[h];
        const double along = norm(node_normal[v]);
        const bool facing = along >= kSmooth * node_triangles[v] && dot(m.normal, node_normal[v]) < -kFacing * along;
        shallow = facing && norm(sub(p, tessark::geom::closest_point_on_triangle(p, m.p[0], m.p[1], m.p[2]))) <= depth;
      });
      if (!shallow) local.push_back(*inside);
    }
    if (local.empty()) return;
    const std::lock_guard lock(found_mutex);
    found.insert(found.end(), local.begin(), local.end());
  });
  cancel::check_loop();

  // In node order, so that the counts and the first node do not depend on the threads.
  std::sort(found.begin(), found.end(), [](const Inside& x, const Inside& y) { return x.node < y.node; });
  std::map<std::pair<std::uint32_t, std::uint32_t>, PieceOverlap> by_regions;
  for (const Inside& f : found) {
    const auto [ra, rb] = std::minmax(node_region[f.node], tet_regions[f.tet]);
    const auto [it, fresh] = by_regions.try_emplace({ra, rb}, PieceOverlap{ra, rb, 0, points[f.node], 0.0});
    ++it->second.nodes;
    if (!fresh) continue;
    // How deep the first node lies: its distance to the nearest hull triangle of the
    // piece it lies in.
    const std::uint32_t other = tet_pieces[f.tet];
    const Vec3& p = points[f.node];
    tessark::BvhBest best;
    hull_tree.nearest(0, p, [&](std::uint32_t h) {
      if (hull[h].piece != other) return std::numeric_limits<double>::infinity();
      const Measured& m = measured[h];
      const Vec3 d = sub(p, tessark::geom::closest_point_on_triangle(p, m.p[0], m.p[1], m.p[2]));
      return dot(d, d);
    }, best);
    it->second.depth = std::sqrt(best.distance2);
  }
  std::vector<PieceOverlap> out;
  out.reserve(by_regions.size());
  for (const auto& [regions, overlap] : by_regions) out.push_back(overlap);
  return out;
}

}  // namespace quellon::msh
