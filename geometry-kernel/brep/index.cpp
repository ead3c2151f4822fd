/*
 * Answers nearest-facet, graded-value, radius and ray queries over triangles held in a box tree.
 * build gives the tree one box and one centroid per facet, and facet_values adds the least value
 * below each node for the queries that weigh values. Each query hands descend a lower bound per
 * node and a test per facet. One FacetHit runs through the whole walk, and as its value falls,
 * more of the remaining nodes are pruned.
 */
#include "geometry-kernel/brep/index.hpp"

#include <cmath>
#include <utility>

#include "geometry-kernel/geom/tube.hpp"

namespace tessark {

namespace {

// The smaller of two values, ignoring NaN: +inf only when both are NaN or +inf.
double min_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return std::isnan(b) ? std::numeric_limits<double>::infinity() : b;
  // Binds as (isnan(b) || a <= b) ? a : b, so a NaN b gives a.
  return std::isnan(b) || a <= b ? a : b;
}

}  // namespace

namespace brep {

double facet_distance_sq(const Vec3& p, const BrepFacet& f) {
  const Vec3 d = vec3::sub(p, geom::closest_point_on_triangle(p, f[0], f[1], f[2]));
  return vec3::dot(d, d);
}

// Solves origin + t dir = f[0] + u e1 + v e2 by Cramer's rule (the Möller–Trumbore test), with det
// as the shared divisor. The point lies in the facet when u, v and 1 - u - v are all at least 0.
// For corners (0,0,0), (1,0,0), (0,1,0), origin (0.25,0.25,1) and direction (0,0,-1), det is 1, u
// and v are 0.25 and t is 1.
double ray_facet(const Vec3& origin, const Vec3& dir, const BrepFacet& f) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Vec3 e1 = vec3::sub(f[1], f[0]), e2 = vec3::sub(f[2], f[0]);
  const Vec3 p = vec3::cross(dir, e2);
  const double det = vec3::dot(e1, p);
  // A ray within the facet's plane (or a facet without area) has no single crossing.
  if (!(std::fabs(det) > 1e-300) || !(std::fabs(det) > 1e-14 * vec3::norm(e1) * vec3::norm(e2))) return inf;
  const Vec3 s = vec3::sub(origin, f[0]);
  const double u = vec3::dot(s, p) / det;
  // This range test and the one on v are negated, so a NaN counts as a miss.
  if (!(u >= 0.0 && u <= 1.0)) return inf;
  const Vec3 q = vec3::cross(s, e1);
  const double v = vec3::dot(dir, q) / det;
  if (!(v >= 0.0 && u + v <= 1.0)) return inf;
  const double t = vec3::dot(e2, q) / det;
  return t >= 0.0 ? t : inf;
}

// Each axis narrows [t0, t1] to the stretch of the ray between its two planes, and the box is met
// while that interval is not empty. For x from 2 to 4, origin 0 and inverse direction 0.5, the x
// axis gives [1, 2]. Starting t0 at 0 leaves out what lies behind the origin.
double ray_box(const Vec3& origin, const Vec3& inverse_dir, const Aabb& box) {
  double t0 = 0.0, t1 = std::numeric_limits<double>::infinity();
  for (int a = 0; a < 3; ++a) {
    double lo = (box.min[a] - origin[a]) * inverse_dir[a];
    double hi = (box.max[a] - origin[a]) * inverse_dir[a];
    // Along a negative direction the ray meets the max plane first, so the two are swapped.
    if (lo > hi) std::swap(lo, hi);
    // A zero direction within the slab gives NaN here (0 * inf): that axis does not bound.
    if (lo > t0) t0 = lo;
    if (hi < t1) t1 = hi;
  }
  return t0 <= t1 ? t0 : std::numeric_limits<double>::infinity();
}

}  // namespace brep

std::shared_ptr<const BrepIndex> BrepIndex::from_plc(const Plc& plc) {
  std::vector<BrepFacet> facets;
  facets.reserve(plc.triangles.size());
  const std::size_t n = plc.vertices.size();
  for (const PlcTriangle& t : plc.triangles) {
    QUELLON_ASSERT(t[0] < n && t[1] < n && t[2] < n, "index out of bounds");
    facets.push_back({plc.vertices[t[0]], plc.vertices[t[1]], plc.vertices[t[2]]});
  }
  return std::make_shared<const BrepIndex>(build(std::move(facets)));
}

BrepIndex BrepIndex::build(std::vector<BrepFacet> facets) {
  QUELLON_ASSERT(facets.size() <= std::numeric_limits<std::uint32_t>::max(), "more facets than a 32-bit index names");
  std::vector<Aabb> boxes(facets.size());
  std::vector<Vec3> centroids(facets.size());
  for (std::size_t i = 0; i < facets.size(); ++i) {
    const BrepFacet& f = facets[i];
    for (const Vec3& corner : f) boxes[i].extend(corner);
    for (int a = 0; a < 3; ++a) centroids[i][a] = (f[0][a] + f[1][a] + f[2][a]) / 3;
  }
  BrepIndex index;
  index.facets = std::move(facets);
  // Without facets the tree keeps no nodes, which descend treats as nothing to find.
  if (!index.facets.empty()) index.tree = Bvh::build(std::move(boxes), centroids);
  return index;
}

FacetValues BrepIndex::facet_values(std::vector<double> values) const {
  QUELLON_ASSERT(values.size() == facets.size(), "one value per facet");
  FacetValues out;
  out.facet_values = std::move(values);
  out.node_values.assign(tree.nodes.size(), std::numeric_limits<double>::infinity());
  // Children follow their parent, so one pass from the last node sees them first.
  for (std::size_t i = tree.nodes.size(); i-- > 0;) {
    const BvhNode& n = tree.nodes[i];
    double least = std::numeric_limits<double>::infinity();
    if (n.count > 0) {
      // tree.order turns a leaf's positions into facet numbers, so the values can stay in the
      // caller's facet order.
      for (std::uint32_t k = n.first; k < n.first + n.count; ++k)
        least = min_ignoring_nan(least, out.facet_values[tree.order[k]]);
    } else {
      least = min_ignoring_nan(out.node_values[n.left], out.node_values[n.right]);
    }
    out.node_values[i] = least;
  }
  return out;
}

void BrepIndex::nearest_facet_bounded(const Vec3& p, FacetHit& hit) const {
  nearest_facet(p, [](std::uint32_t) { return true; }, hit);
}

double BrepIndex::distance(const Vec3& p, double bound) const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (bound < inf) {
    // The search compares squared distances, so the bound is squared as well: a bound of 2 looks
    // for values below 4, and a facet at exactly 2 is not a hit and returns the bound.
    FacetHit hit{0, 0, bound * bound};
    nearest_facet_bounded(p, hit);
    return hit.found ? std::sqrt(hit.value) : bound;
  }
  FacetHit hit{0, 0, inf};
  nearest_facet_bounded(p, hit);
  const double d = hit.found ? std::sqrt(hit.value) : inf;
  return std::isnan(bound) ? d : std::min(d, bound);
}

void BrepIndex::graded_min(const FacetValues& values, const Vec3& p, double slope, FacetHit& hit) const {
  QUELLON_ASSERT(values.node_values.size() == tree.nodes.size() && values.facet_values.size() == facets.size(),
                 "facet values of another index");
  // No facet below a node is nearer than its box or has less than its least value, so the sum of
  // both is a lower bound when slope is not negative. With least value 2, slope 0.5 and box
  // distance 4 the key is 4, and the node is skipped once hit.value is 4 or less.
  descend(
      [&](std::uint32_t n) { return values.node_values[n] + slope * std::sqrt(tree.nodes[n].bounds.distance2(p)); },
      [&](std::uint32_t f, FacetHit& h) {
        const double g = values.facet_values[f] + slope * std::sqrt(brep::facet_distance_sq(p, facets[f]));
        if (g < h.value) h = {1, f, g};
      },
      hit);
}

void BrepIndex::min_value_within(const FacetValues& values, const Vec3& p, double radius, FacetHit& hit) const {
  QUELLON_ASSERT(values.node_values.size() == tree.nodes.size() && values.facet_values.size() == facets.size(),
                 "facet values of another index");
  const double r2 = radius * radius;
  // A box wholly beyond the radius gets the key +inf and is pruned. The others are ranked by their
  // least value, which may belong to a facet outside the radius, so each facet's distance is still
  // tested.
  descend(
      [&](std::uint32_t n) {
        return tree.nodes[n].bounds.distance2(p) <= r2 ? values.node_values[n] : std::numeric_limits<double>::infinity();
      },
      [&](std::uint32_t f, FacetHit& h) {
        const double v = values.facet_values[f];
        // The cheap value test comes first, so the distance is worked out only for facets that
        // would win; a NaN value leaves here too.
        if (!(v < h.value)) return;
        if (brep::facet_distance_sq(p, facets[f]) <= r2) h = {1, f, v};
      },
      hit);
}

void BrepIndex::first_crossing(const Vec3& origin, const Vec3& dir, std::uint32_t skip, FacetHit& hit) const {
  // A zero component gives an infinite inverse, which ray_box allows for.
  const Vec3 inverse{1.0 / dir[0], 1.0 / dir[1], 1.0 / dir[2]};
  descend([&](std::uint32_t n) { return brep::ray_box(origin, inverse, tree.nodes[n].bounds); },
          [&](std::uint32_t f, FacetHit& h) {
            if (f == skip) return;
            const double t = brep::ray_facet(origin, dir, facets[f]);
            // t > 0 drops a facet that passes through the origin itself. skip is still needed for
            // the facet a ray starts on, where rounding can give a tiny positive t.
            if (t > 0.0 && t < h.value) h = {1, f, t};
          },
          hit);
}

}  // namespace tessark
