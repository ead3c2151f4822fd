/*
 * Edits one Remesher in three steps that communicate through its vertex origins and protected
 * edges. Placing samples gives their vertices a sample origin; the outline clean-up then collapses
 * only protected vertices whose origin is still free, so it relies on the samples being tagged
 * first. Inserting extra points measures its spacing against vertices that are not free. Candidate
 * edges and triangles are found through hash grids and put in sorted order where the order could
 * affect the result.
 */
#include "geometry-kernel/tet/surface/remesh/conformance.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/tube.hpp"

namespace tessark::remesh {

using namespace vec3;

namespace {

double distance(const Vec3& a, const Vec3& b) { return norm(sub(a, b)); }

// A sample waiting to split an edge: t runs from the edge key's first end to its second, and point
// is the sample itself, not its foot on the edge, so the new vertex gets the shared coordinates
// exactly.
struct Insertion {
  double t = 0.0;
  std::uint32_t id = 0;
  Vec3 point{};
};

}  // namespace

// No edge is split until every sample has found its place, so a failure leaves the triangles as
// they were, though vertices matched by coordinates may already carry sample origins.
std::optional<std::string_view> place_samples(Remesher& mesh, std::span<const std::vector<std::uint32_t>> loops,
                                              std::span<const std::vector<std::uint32_t>> paths,
                                              std::span<const std::uint32_t> isolated_ids,
                                              std::span<const Vec3> sample_points) {
  std::vector<std::uint32_t> ids;
  for (const auto& list : loops) ids.insert(ids.end(), list.begin(), list.end());
  for (const auto& list : paths) ids.insert(ids.end(), list.begin(), list.end());
  ids.insert(ids.end(), isolated_ids.begin(), isolated_ids.end());
  for (std::uint32_t id : ids) QUELLON_ASSERT(id < sample_points.size(), "remesh sample id beyond the sample table");
  // An id shared by several lists must be placed once; a second insertion would split an edge at
  // the same point again.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  absl::flat_hash_map<PointBits, std::uint32_t> at_bits;
  for (std::uint32_t v = 0; v < mesh.points.size(); ++v) at_bits.try_emplace(point_bits(mesh.points[v]), v);

  std::vector<EdgeKey> edges(mesh.protected_edges.begin(), mesh.protected_edges.end());
  std::sort(edges.begin(), edges.end());
  double total = 0.0;
  for (const EdgeKey& e : edges) total += distance(mesh.points[e[0]], mesh.points[e[1]]);
  const double mean = total / static_cast<double>(std::max<std::size_t>(edges.size(), 1));
  // Cells are two mean edge lengths wide (edges of 1 and 3 give cells of 4); the floor keeps the
  // width above zero when there are no edges or all have zero length.
  BoxGrid edge_grid(std::max(2.0 * mean, 1e-300));
  for (std::uint32_t i = 0; i < edges.size(); ++i) {
    const Vec3& a = mesh.points[edges[i][0]];
    const Vec3& b = mesh.points[edges[i][1]];
    edge_grid.insert(i, {std::min(a[0], b[0]), std::min(a[1], b[1]), std::min(a[2], b[2])},
                     {std::max(a[0], b[0]), std::max(a[1], b[1]), std::max(a[2], b[2])});
  }

  std::vector<std::vector<Insertion>> inserts(edges.size());
  for (std::uint32_t id : ids) {
    const Vec3& p = sample_points[id];
    if (auto it = at_bits.find(point_bits(p)); it != at_bits.end()) {
      mesh.origins[it->second] = VertexOrigin::sample(id);
      continue;
    }
    std::optional<std::uint32_t> nearest;
    double best = std::numeric_limits<double>::infinity(), best_t = 0.0;
    const auto cell = edge_grid.cell_of(p);
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz)
          edge_grid.for_each_in_cell({cell[0] + dx, cell[1] + dy, cell[2] + dz}, [&](std::uint32_t e) {
            const Vec3& a = mesh.points[edges[e][0]];
            const Vec3 ab = sub(mesh.points[edges[e][1]], a);
            // t stays unclamped for sorting, while the distance uses the clamped foot. The floor
            // on the divisor gives t = 0 for a zero-length edge, which then counts as its first
            // end.
            const double t = dot(sub(p, a), ab) / std::max(dot(ab, ab), 1e-300);
            const double d = distance(p, add(a, scale(ab, std::clamp(t, 0.0, 1.0))));
            if (d < best) {
              best = d;
              best_t = t;
              nearest = e;
            }
          });
    // The tolerance scales with the edge: one of length 2 accepts a sample up to 2e-6 away.
    if (!nearest || !(best <= 1e-6 * std::max(distance(mesh.points[edges[*nearest][0]], mesh.points[edges[*nearest][1]]), 1e-300)))
      return kSampleOffFacets;
    inserts[*nearest].push_back({best_t, id, p});
  }

  for (std::uint32_t e = 0; e < edges.size(); ++e) {
    auto& list = inserts[e];
    if (list.empty()) continue;
    std::stable_sort(list.begin(), list.end(), [](const Insertion& x, const Insertion& y) { return x.t < y.t; });
    std::uint32_t current = edges[e][0];
    // Each split leaves the rest of the edge between the new vertex and the far end, so the next
    // sample, with a larger or equal t, splits that remainder.
    for (const Insertion& s : list) current = mesh.split_edge(current, edges[e][1], s.point, VertexOrigin::sample(s.id));
  }
  return std::nullopt;
}

std::optional<std::string_view> remove_outline_points(Remesher& mesh) {
  constexpr int max_passes = 15;
  for (int pass = 0;; ++pass) {
    std::vector<std::uint32_t> outline;
    for (std::uint32_t v = 0; v < mesh.points.size(); ++v)
      if (mesh.origins[v].is_free() && mesh.has_triangles(v) && mesh.is_protected_vertex(v)) outline.push_back(v);
    if (outline.empty()) return std::nullopt;
    // Tested after the list is rebuilt, so the last of the 15 working passes still has its outcome
    // checked.
    if (pass == max_passes) return kOutlineStuck;
    std::vector<std::uint32_t> stuck;
    for (std::uint32_t v : outline) {
      // An earlier collapse in this pass may have taken this vertex's triangles.
      if (!mesh.has_triangles(v)) continue;
      bool collapsed = false;
      for (std::uint32_t u : mesh.neighbours(v)) {
        if (!mesh.is_protected(v, u)) continue;
        if (mesh.can_collapse(v, u, 0.0, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::infinity())) {
          mesh.collapse_edge(v, u);
          collapsed = true;
          break;
        }
      }
      if (!collapsed) stuck.push_back(v);
    }
    // Flips change the triangles around a stuck vertex, so a collapse refused in this pass may be
    // possible in the next.
    for (std::uint32_t v : stuck)
      for (std::uint32_t u : mesh.neighbours(v))
        if (auto c = mesh.flip_candidate(v, u, 0.0, std::numeric_limits<double>::infinity())) mesh.apply_flip(*c);
  }
}

void insert_extra_points(Remesher& mesh, std::span<const Vec3> extra_points, const SizeFunction& size,
                         std::vector<Vec3>& own_points) {
  if (extra_points.empty()) return;
  std::vector<double> lengths;
  for (const EdgeKey& e : mesh.unique_edges()) lengths.push_back(distance(mesh.points[e[0]], mesh.points[e[1]]));
  double h_v = 1.0;
  if (!lengths.empty()) {
    std::sort(lengths.begin(), lengths.end());
    // The upper median: lengths 1, 2, 3, 10 give 3, so a few long edges do not inflate the cells.
    h_v = std::max(lengths[lengths.size() / 2], 1e-300);
  }
  PointGrid3<std::uint32_t> grid({0.0, 0.0, 0.0}, h_v);
  for (std::uint32_t v = 0; v < mesh.points.size(); ++v)
    if (mesh.has_triangles(v)) grid.insert(mesh.points[v], v);

  auto fixed_vertex_near = [&](const Vec3& p, double r) {
    auto hit = [&](std::uint32_t v) {
      return !mesh.origins[v].is_free() && mesh.has_triangles(v) && distance(mesh.points[v], p) <= r;
    };
    const double k = std::ceil(r / h_v);
    const auto c = grid.cell_of(p);
    const double cube = (2.0 * k + 1.0) * (2.0 * k + 1.0) * (2.0 * k + 1.0);
    // A cube of k = 3 has 343 cells. The negated test also sends a NaN here, and keeps a huge k
    // from reaching the integer cast below.
    if (!(cube <= static_cast<double>(grid.cells.size()))) {
      // More cells in the cube than occupied ones: test the occupied cells (the answer
      // does not depend on the order).
      for (const auto& [cell, values] : grid.cells) {
        bool inside = true;
        for (int i = 0; i < 3; ++i)
          inside = inside && std::abs(static_cast<double>(cell[i]) - static_cast<double>(c[i])) <= k;
        if (inside)
          for (std::uint32_t v : values)
            if (hit(v)) return true;
      }
      return false;
    }
    const auto ki = static_cast<std::int64_t>(k);
    for (std::int64_t dx = -ki; dx <= ki; ++dx)
      for (std::int64_t dy = -ki; dy <= ki; ++dy)
        for (std::int64_t dz = -ki; dz <= ki; ++dz)
          for (std::uint32_t v : grid.values_in({c[0] + dx, c[1] + dy, c[2] + dz}))
            if (hit(v)) return true;
    return false;
  };

  for (const Vec3& p : extra_points) {
    const double r = 0.1 * size(p);
    if (fixed_vertex_near(p, r)) continue;

    std::vector<std::uint32_t> candidates;
    const auto c = grid.cell_of(p);
    for (std::int64_t dx = -2; dx <= 2; ++dx)
      for (std::int64_t dy = -2; dy <= 2; ++dy)
        for (std::int64_t dz = -2; dz <= 2; ++dz)
          for (std::uint32_t v : grid.values_in({c[0] + dx, c[1] + dy, c[2] + dz}))
            for (std::uint32_t t : mesh.vertex_triangles[v])
              if (mesh.live[t]) candidates.push_back(t);
    // A triangle can be reached through each of its corners; sorting also makes equal distances go
    // to the lowest index.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.empty()) continue;

    std::uint32_t nearest = candidates[0];
    double best = std::numeric_limits<double>::infinity();
    for (std::uint32_t t : candidates) {
      const auto pts = mesh.triangle_points(mesh.triangles[t]);
      const double d = distance(p, geom::closest_point_on_triangle(p, pts[0], pts[1], pts[2]));
      if (d < best) {
        best = d;
        nearest = t;
      }
    }
    const Tri tri = mesh.triangles[nearest];
    const Vec3 big_n = mesh.triangle_normal(tri);
    const Vec3 n = unit_or_up(big_n);
    const Vec3 q = mesh.projector.project(p, n);
    const double big_len = norm(big_n);

    std::optional<std::array<std::uint32_t, 2>> chosen;
    for (int i = 0; i < 3 && !chosen; ++i) {
      const std::uint32_t u = tri[i], v = tri[(i + 1) % 3];
      const Vec3 uv = sub(mesh.points[v], mesh.points[u]);
      const double len = norm(uv);
      // s is the signed distance of q from the edge within the triangle's plane, negative outside;
      // height is the triangle's height over that edge, for a normal as long as twice the area.
      // With legs of 1 and q 0.1 from one leg, 0.1 < 0.2 picks that edge, avoiding a sliver. The
      // first such edge wins, not the closest.
      const double s = dot(cross(uv, sub(q, mesh.points[u])), big_n) / std::max(big_len, 1e-300) / std::max(len, 1e-300);
      const double height = 2.0 * big_len / std::max(2.0 * len, 1e-300);
      if (s < 0.2 * height) chosen = std::array<std::uint32_t, 2>{u, v};
    }

    // The index this point will have in own_points; it is appended only after insertion, so
    // skipped points use up no number.
    const auto j = static_cast<std::uint32_t>(own_points.size());
    if (chosen) {
      const auto [u, v] = *chosen;
      if (mesh.is_protected(u, v)) continue;
      const std::vector<std::uint32_t> around = mesh.edge_triangles(u, v);
      if (around.size() != 2) continue;
      const Vec3 uv = sub(mesh.points[v], mesh.points[u]);
      // Keeps the new vertex at least a tenth of the edge from either end before projection: t =
      // 0.02 becomes 0.1.
      const double t = std::clamp(dot(sub(q, mesh.points[u]), uv) / std::max(dot(uv, uv), 1e-300), 0.1, 0.9);
      const Vec3 m = mesh.projector.project(add(mesh.points[u], scale(uv, t)), n);
      bool legal = true;
      // The split halves both triangles; putting m in place of one end and then the other gives
      // the four parts. All are tested before the mesh changes, and a part that is flat or turned
      // over fails the dot product.
      for (std::uint32_t tri_index : around) {
        const Tri& old = mesh.triangles[tri_index];
        const Vec3 old_n = mesh.triangle_normal(old);
        for (std::uint32_t end : {u, v}) {
          std::array<Vec3, 3> part = mesh.triangle_points(old);
          for (int i = 0; i < 3; ++i)
            if (old[i] == end) part[i] = m;
          const Vec3 part_n = cross(sub(part[1], part[0]), sub(part[2], part[0]));
          legal = legal && dot(part_n, old_n) > 0 && mesh.projector.triangle_on_surface(part);
        }
      }
      if (!legal) continue;
      const std::uint32_t w = mesh.split_edge(u, v, m, VertexOrigin::own_point(j));
      // The grid must learn of the new vertex so that later points can find the triangles around
      // it.
      grid.insert(m, w);
      own_points.push_back(m);
      continue;
    }
    const auto pts = mesh.triangle_points(tri);
    if (!mesh.projector.triangle_on_surface({pts[0], pts[1], q}) ||
        !mesh.projector.triangle_on_surface({pts[1], pts[2], q}) ||
        !mesh.projector.triangle_on_surface({pts[2], pts[0], q}))
      continue;
    const std::uint32_t w = mesh.add_vertex(q, VertexOrigin::own_point(j));
    grid.insert(q, w);
    mesh.remove_triangle(nearest);
    // Each part keeps one side in its old direction, so the winding of the replaced triangle
    // carries over.
    mesh.add_triangle({tri[0], tri[1], w});
    mesh.add_triangle({tri[1], tri[2], w});
    mesh.add_triangle({tri[2], tri[0], w});
    own_points.push_back(q);
  }
}

}  // namespace tessark::remesh
