#include "geom/msh_contacts.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "common/cancel.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/geom/bvh.hpp"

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

// What a hull triangle's tests need, measured once.
struct Measured {
  std::array<Vec3, 3> p;
  Vec3 normal;  // unit, outward
  double longest = 0.0;
};

Measured measure(const HullTriangle& t, std::span<const std::array<double, 3>> points) {
  Measured m;
  for (int k = 0; k < 3; ++k) m.p[k] = points[t.corners[k]];
  const Vec3 n = cross(sub(m.p[1], m.p[0]), sub(m.p[2], m.p[0]));
  const double length = norm(n);
  m.normal = length > 0.0 ? scale(n, 1.0 / length) : Vec3{0.0, 0.0, 0.0};
  for (int k = 0; k < 3; ++k) m.longest = std::max(m.longest, norm(sub(m.p[(k + 1) % 3], m.p[k])));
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

// The part of `subject` to the left of the line a -> b.
Polygon clip(const Polygon& subject, const std::array<double, 2>& a, const std::array<double, 2>& b) {
  Polygon out;
  for (int i = 0; i < subject.n; ++i) {
    const auto& p = subject.at[i];
    const auto& q = subject.at[(i + 1) % subject.n];
    const double sp = cross2(a, b, p), sq = cross2(a, b, q);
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
};

// The overlap of b with a in a's plane (b facing a, so seen from a's side it turns the
// other way round).
Overlap overlap(const Measured& a, const Measured& b) {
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
  for (int k = 0; k < 3 && part.n > 0; ++k) part = clip(part, clip_by[k], clip_by[(k + 1) % 3]);
  Overlap out;
  double cx = 0.0, cy = 0.0;
  for (int i = 0; i < part.n; ++i) {
    const auto& p = part.at[i];
    const auto& q = part.at[(i + 1) % part.n];
    const double w = p[0] * q[1] - q[0] * p[1];
    out.area += w;
    cx += (p[0] + q[0]) * w;
    cy += (p[1] + q[1]) * w;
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
  Vec3 at{};
};

bool boxes_meet(const Aabb& x, const Aabb& y) {
  for (int k = 0; k < 3; ++k)
    if (x.max[k] < y.min[k] || y.max[k] < x.min[k]) return false;
  return true;
}

// Calls visit(item) for every item of the tree whose box meets `box`; `pending` is the
// caller's scratch list.
template <class Visit>
void each_meeting(const Bvh& tree, const Aabb& box, std::vector<std::uint32_t>& pending, Visit&& visit) {
  if (tree.nodes.empty()) return;
  pending.assign(1, 0);
  while (!pending.empty()) {
    const tessark::BvhNode& node = tree.nodes[pending.back()];
    pending.pop_back();
    if (!boxes_meet(node.bounds, box)) continue;
    if (node.count > 0) {
      for (std::uint32_t k = node.first; k < node.first + node.count; ++k) visit(tree.order[k]);
    } else {
      pending.push_back(node.right);
      pending.push_back(node.left);
    }
  }
}

}  // namespace

std::vector<HullContact> hull_contacts(std::span<const HullTriangle> hull,
                                       std::span<const std::array<double, 3>> points, double tol) {
  const std::size_t n = hull.size();
  if (n < 2 || !(tol > 0.0) || !std::isfinite(tol)) return {};
  pool::ensure_started();
  std::vector<Measured> measured(n);
  std::vector<Aabb> boxes(n);
  std::vector<Vec3> centres(n);
  tbb::parallel_for(Range(0, n, 4096), [&](const Range& r) {
    cancel::check();
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      measured[i] = measure(hull[i], points);
      Aabb box;
      for (const Vec3& p : measured[i].p) box.extend(p);
      for (int k = 0; k < 3; ++k) {
        box.min[k] -= tol;
        box.max[k] += tol;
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
      each_meeting(tree, tree.boxes[i], pending, [&](std::uint32_t j) {
        if (j <= i) return;
        const Measured& b = measured[j];
        if (!(dot(a.normal, b.normal) < -kFacing) || !within_plane(a, b, tol) || !within_plane(b, a, tol)) return;
        const Overlap o = overlap(a, b);
        if (o.area > tol * std::max(a.longest, b.longest))
          found.push_back({static_cast<std::uint32_t>(i), j, o.area, o.centroid});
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
    const auto [it, fresh] = by_regions.try_emplace({ra, rb}, HullContact{ra, rb, 0, 0.0, h.at});
    ++it->second.pairs;
    it->second.area += h.area;
  }
  std::vector<HullContact> contacts;
  contacts.reserve(by_regions.size());
  for (const auto& [regions, contact] : by_regions) contacts.push_back(contact);
  return contacts;
}

}  // namespace quellon::msh
