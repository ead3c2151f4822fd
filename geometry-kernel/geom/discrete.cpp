#include "geometry-kernel/geom/discrete.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "geometry-kernel/csg/parallel_items.hpp"
#include "geometry-kernel/geom/mesh_edges.hpp"
#include "geometry-kernel/geom/tube.hpp"

namespace tessark {

namespace {

using namespace vec3;

// Per edge the first and the last triangle that registered it, with the edge's two
// vertices: what a two-slot map holds when the first registration takes slot one and
// every later one overwrites slot two. Only edges registered at least twice are listed.
struct PairedTriangles {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::array<std::uint32_t, 2> edge{};
};
std::vector<PairedTriangles> paired_triangles(const std::vector<std::array<std::uint32_t, 3>>& triangles) {
  const std::vector<EdgeUse> uses = sorted_edge_uses(triangles);
  std::vector<PairedTriangles> pairs;
  for (std::size_t s = 0; s < uses.size();) {
    std::size_t e = s + 1;
    while (e < uses.size() && uses[e].key == uses[s].key) ++e;
    if (e - s >= 2) {
      const std::uint32_t t = uses[s].place / 3, corner = uses[s].place % 3;
      pairs.push_back({t, uses[e - 1].place / 3, {triangles[t][corner], triangles[t][(corner + 1) % 3]}});
    }
    s = e;
  }
  return pairs;
}

// The part of d across the line of unit direction `along`.
Vec3 across_line(const Vec3& d, const Vec3& along) { return sub(d, scale(along, dot(d, along))); }

// Where a facet's normal holds best: its circumcentre, or the middle of its longest
// edge when it has an obtuse angle (its circumcentre then lies outside it).
Vec3 facet_centre(const Vec3& a, const Vec3& b, const Vec3& c) {
  const Vec3 ab = sub(b, a), ac = sub(c, a), bc = sub(c, b);
  if (dot(ab, ac) < 0) return scale(add(b, c), 0.5);
  if (dot(ab, bc) > 0) return scale(add(a, c), 0.5);
  if (dot(ac, bc) < 0) return scale(add(a, b), 0.5);
  const Vec3 n = cross(ab, ac);
  const double nn = dot(n, n);
  if (!(nn > 0)) return scale(add(add(a, b), c), 1.0 / 3.0);
  const Vec3 offset = add(scale(cross(n, ab), dot(ac, ac)), scale(cross(ac, n), dot(ab, ab)));
  return add(a, scale(offset, 0.5 / nn));
}

// The angle between two normals: acos of their cosine, except that near 1 acos cannot
// resolve angles below about 2e-8 (the spacing of doubles there), so the two normals of
// a flat but tilted mesh, equal up to rounding, would bend by 1e-8 and give a finite
// radius; there the arc tangent of sine over cosine is used. A zero normal has cosine
// 0 and bends by π/2 against anything.
double bend_angle(const Vec3& n1, const Vec3& n2) {
  const double c = dot(n1, n2);
  if (c > 0.5) return std::atan2(norm(cross(n1, n2)), c);
  return std::acos(std::clamp(c, -1.0, 1.0));
}

}  // namespace

DiscreteSurface::DiscreteSurface(std::vector<Vec3> vertex_list, std::vector<std::array<std::uint32_t, 3>> triangle_list)
    : vertices(std::move(vertex_list)), triangles(std::move(triangle_list)) {
  const std::size_t n = triangles.size();
  // 3 n edge registrations are numbered in 32 bits.
  QUELLON_ASSERT(n <= std::numeric_limits<std::uint32_t>::max() / 3, "discrete surface triangles fit 32-bit indices");
  for (const auto& t : triangles)
    QUELLON_ASSERT(t[0] < vertices.size() && t[1] < vertices.size() && t[2] < vertices.size(),
                   "discrete surface vertex index in range");

  normals.resize(n);
  detail::parallel_each(n, [&](std::size_t t) {
    const Vec3 &a = vertices[triangles[t][0]], &b = vertices[triangles[t][1]], &c = vertices[triangles[t][2]];
    normals[t] = unit_or_same(cross(sub(b, a), sub(c, a)));
  });

  // A facet's normal is the surface's normal near its circumcentre (exactly so for a
  // facet inscribed in a sphere, or with two corners on one ruling of a cylinder), so
  // the bend across an edge is measured over the distance between the two facets'
  // centres across it. The centroids' distance counts where it is larger: a right
  // triangle's circumcentre lies on its long edge, and two of them on a quad's diagonal
  // share it.
  std::vector<Vec3> centres(n), centroids(n);
  detail::parallel_each(n, [&](std::size_t t) {
    centres[t] = facet_centre(vertices[triangles[t][0]], vertices[triangles[t][1]], vertices[triangles[t][2]]);
    centroids[t] = centroid(static_cast<std::uint32_t>(t));
  });
  radii.assign(n, std::numeric_limits<double>::infinity());
  for (const auto& [t1, t2, edge] : paired_triangles(triangles)) {
    const double theta = bend_angle(normals[t1], normals[t2]);
    if (!(theta > 1e-9)) continue;
    const Vec3 along = unit_or_same(sub(vertices[edge[1]], vertices[edge[0]]));
    const double across = std::max(norm(across_line(sub(centres[t1], centres[t2]), along)),
                                   norm(across_line(sub(centroids[t1], centroids[t2]), along)));
    // Floored at the facets' spacing: a bend sharper than a radian between two facets
    // is a crease the facets resolve, and no chord finer than they are follows it better.
    const double rho = std::max(across / theta, across);
    radii[t1] = std::min(radii[t1], rho);
    radii[t2] = std::min(radii[t2], rho);
  }
}

Vec3 DiscreteSurface::centroid(std::uint32_t t) const {
  const Vec3 &a = vertices[triangles[t][0]], &b = vertices[triangles[t][1]], &c = vertices[triangles[t][2]];
  return scale(add(add(a, b), c), 1.0 / 3.0);
}

const Bvh& DiscreteSurface::bvh() const {
  // Isolated: see OnceCell.
  std::call_once(bvh_built_->once, [this] {
    tbb::this_task_arena::isolate([this] {
      const std::size_t n = triangles.size();
      std::vector<Vec3> centroids(n);
      std::vector<Aabb> boxes(n);
      detail::parallel_each(n, [&](std::size_t t) {
        centroids[t] = centroid(static_cast<std::uint32_t>(t));
        for (std::uint32_t v : triangles[t]) boxes[t].extend(vertices[v]);
      });
      bvh_built_->tree = Bvh::build(std::move(boxes), centroids);
    });
  });
  return bvh_built_->tree;
}

DiscreteSurface::Foot DiscreteSurface::closest_point(const Vec3& p) const {
  const Foot none{p, {0, 0, 1}, 0};
  const Bvh& tree = bvh();
  if (tree.nodes.empty()) return none;
  BvhBest best;
  tree.nearest(
      0, p,
      [&](std::uint32_t t) {
        const auto& tri = triangles[t];
        const Vec3 r = sub(p, geom::closest_point_on_triangle(p, vertices[tri[0]], vertices[tri[1]], vertices[tri[2]]));
        return dot(r, r);
      },
      best);
  if (!best.found) return none;
  const auto& tri = triangles[best.item];
  return {geom::closest_point_on_triangle(p, vertices[tri[0]], vertices[tri[1]], vertices[tri[2]]), normals[best.item],
          best.item};
}

}  // namespace tessark
