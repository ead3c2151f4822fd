/*
 * Pairs the triangles of two periodic sides by position. Each side is reduced to triangle areas
 * and centroids, the vector between the two area-weighted centroids becomes the period, and each
 * side A centroid shifted by it claims the nearest centroid on side B. Sides that do not fit come
 * back as a PeriodicMismatch, while indices outside the mesh are internal errors.
 */
#include "td/periodic_match.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/internal_error.hpp"

namespace quellon::td {
namespace {

struct SideTriangle {
  double area = 0.0;
  Vec3 centroid{};
};

SideTriangle side_triangle(const TetMesh& mesh, Index t) {
  if (t >= mesh.tris.size())
    internal_error(fmt::format("index out of range: triangle {} of {}", t, mesh.tris.size()));
  const auto& tri = mesh.tris[t];
  for (const Index v : tri)
    if (v >= mesh.nodes.size())
      internal_error(fmt::format("index out of range: node {} of {}", v, mesh.nodes.size()));
  const Vec3& a = mesh.nodes[tri[0]];
  const Vec3& b = mesh.nodes[tri[1]];
  const Vec3& c = mesh.nodes[tri[2]];
  const Vec3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const Vec3 v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  // The cross product of two edges is twice the area in length, whichever way the corners wind.
  const Vec3 w{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  SideTriangle s;
  s.area = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) / 2.0;
  for (int k = 0; k < 3; ++k) s.centroid[k] = (a[k] + b[k] + c[k]) / 3.0;
  return s;
}

// The area-weighted centroid, or none when the side has no positive area.
std::optional<Vec3> area_centroid(const std::vector<SideTriangle>& tris) {
  double total = 0.0;
  Vec3 sum{0.0, 0.0, 0.0};
  for (const SideTriangle& t : tris) {
    total += t.area;
    for (int k = 0; k < 3; ++k) sum[k] += t.area * t.centroid[k];
  }
  // Written as a negation so that a NaN total is refused too.
  if (tris.empty() || !(total > 0.0)) return std::nullopt;
  return Vec3{sum[0] / total, sum[1] / total, sum[2] / total};
}

double sq_distance(const Vec3& a, const Vec3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

}  // namespace

Result<PeriodicTriangles, PeriodicMismatch> match_periodic_triangles(const TetMesh& mesh,
                                                                     std::span<const Index> side_a,
                                                                     std::span<const Index> side_b) {
  // Equal counts, together with the one-claim check in the loop, make partner a one-to-one map of
  // the sides.
  if (side_a.size() != side_b.size())
    return fail(PeriodicMismatch{PeriodicMismatch::Counts{side_a.size(), side_b.size()}});
  std::vector<SideTriangle> ga, gb;
  ga.reserve(side_a.size());
  gb.reserve(side_b.size());
  for (const Index t : side_a) ga.push_back(side_triangle(mesh, t));
  for (const Index t : side_b) gb.push_back(side_triangle(mesh, t));
  const std::optional<Vec3> ca = area_centroid(ga);
  // Two empty sides pass the count test and end here.
  if (!ca) return fail(PeriodicMismatch{PeriodicMismatch::ZeroArea{false}});
  const std::optional<Vec3> cb = area_centroid(gb);
  if (!cb) return fail(PeriodicMismatch{PeriodicMismatch::ZeroArea{true}});

  PeriodicTriangles out;
  out.period = {(*cb)[0] - (*ca)[0], (*cb)[1] - (*ca)[1], (*cb)[2] - (*ca)[2]};
  out.period_length = std::sqrt(sq_distance(out.period, {0.0, 0.0, 0.0}));
  // The tolerance is relative, with a floor: a period of 2 gives 2e-9, and below a length of 1e-3
  // the floor of 1e-12 takes over.
  out.tol = std::max(1e-9 * out.period_length, 1e-12);
  const double tol2 = out.tol * out.tol;
  const auto mismatch = [&out](auto fault) {
    return PeriodicMismatch{std::move(fault), out.period, out.period_length, out.tol};
  };

  out.partner.resize(side_a.size());
  // Per position in side_b, the position in side_a that claimed it, or NONE while it is free.
  std::vector<std::size_t> taken_by(side_b.size(), NONE);
  for (std::size_t i = 0; i < side_a.size(); ++i) {
    const Vec3 target{ga[i].centroid[0] + out.period[0], ga[i].centroid[1] + out.period[1],
                      ga[i].centroid[2] + out.period[2]};
    double best = std::numeric_limits<double>::infinity();
    std::size_t best_j = 0;
    for (std::size_t j = 0; j < side_b.size(); ++j) {
      const double d = sq_distance(gb[j].centroid, target);
      // The strict comparison keeps the first of equally near triangles.
      if (d < best) {
        best = d;
        best_j = j;
      }
    }
    // A distance equal to the tolerance already fails.
    if (!(best < tol2)) return fail(mismatch(PeriodicMismatch::NoPartner{side_a[i], std::sqrt(best)}));
    if (taken_by[best_j] != NONE)
      return fail(mismatch(PeriodicMismatch::Twice{side_b[best_j], side_a[taken_by[best_j]], side_a[i]}));
    taken_by[best_j] = i;
    // Stores a position within side_b, not a mesh triangle index.
    out.partner[i] = best_j;
  }
  return out;
}

}  // namespace quellon::td
