/*
 * Turns the facets of one face into triangles close to a requested size while keeping its outline,
 * curves and creases. remesh_face drives the work on a single Remesher: it welds the facets, marks
 * protected edges and creases, brings in samples and extra points, and then runs the improvement
 * phases. The phases share nothing but that store and its marks. Most of them walk a list of edges
 * taken beforehand and test each entry again, because earlier edits in the same walk may have
 * changed it. Protection must come before crease marking, and both before the first split.
 */
#include "geometry-kernel/tet/surface/remesh/remesh.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/cancel.hpp"
#include "geometry-kernel/tet/quality.hpp"

namespace tessark::remesh {

using namespace vec3;

namespace {

// Cosines of 30 and 60 degrees, compared with the dot product of two unit normals, so a larger
// value means a flatter edge.
constexpr double kSmoothCos = 0.8660254037844387;
constexpr double kCreaseCos = 0.5000000000000001;
constexpr double kSplitRatio = 4.0 / 3.0;
constexpr double kCollapseRatio = 0.8;
constexpr double kDeviation = 0.1;
constexpr int kIterations = 8;
constexpr int kDelaunaySweeps = 8;
constexpr double kFlipAngleSum = 3.141592654589793;
// Cosine of 10 degrees; a corner with a larger cosine is sharper than that.
constexpr double kSliverCos = 0.984807753012208;
constexpr int kSliverPasses = 4;
// Area of an equilateral triangle of unit edge.
constexpr double kUnitTriangleArea = 0.4330127018922193;
constexpr double kBudgetFactor = 16.0;
constexpr std::size_t kBudgetSlack = 4096;

double point_distance(const Vec3& a, const Vec3& b) { return norm(sub(a, b)); }
Vec3 triangle_centroid(const std::array<Vec3, 3>& t) { return div(add(add(t[0], t[1]), t[2]), 3.0); }

// Set-up: welds the facet corners by their bits, registers the facets for projection
// and orients them against the surface when there is one.
Remesher build_store(const RemeshInput& input, const std::optional<Surface>& surface) {
  Remesher mesh;
  absl::flat_hash_map<PointBits, std::uint32_t> welded;
  double edge_sum = 0.0;
  for (const auto& f : input.facets) {
    Tri t;
    for (int i = 0; i < 3; ++i) {
      const Vec3& p = f[i];
      // The index offered is the one add_vertex hands out next, so the map and the store agree.
      auto [it, fresh] = welded.try_emplace(point_bits(p), static_cast<std::uint32_t>(mesh.points.size()));
      if (fresh) mesh.add_vertex(p, VertexOrigin::free());
      t[i] = it->second;
      edge_sum += point_distance(f[i], f[(i + 1) % 3]);
    }
    // A facet with two corners welded together gets no triangle, but the projector below still
    // receives it.
    if (t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) mesh.add_triangle(t);
  }
  // The grid cell is twice the mean facet side: one facet with sides 3, 4 and 5 gives 2 * 12 / 3 =
  // 8. The floor keeps the cell above zero when all corners coincide.
  const double h_f = std::max(2.0 * edge_sum / (3.0 * static_cast<double>(input.facets.size())), 1e-300);
  mesh.projector.set_facets({input.facets.begin(), input.facets.end()}, h_f);
  if (surface) {
    // Each cross product has twice the facet's area as its length, so large facets weigh more in
    // deciding whether the surface normals run with the facets or against them.
    double sum = 0.0;
    for (const auto& f : input.facets)
      sum += dot(cross(sub(f[1], f[0]), sub(f[2], f[0])), surface->closest_point(triangle_centroid(f)).normal);
    mesh.projector.sign = sum < 0 ? -1.0 : 1.0;
    mesh.projector.surface = surface;
  }
  return mesh;
}

// Number of triangles per edge over the live triangles, ascending edge order.
std::vector<std::pair<EdgeKey, std::uint32_t>> edge_counts(const Remesher& mesh) {
  std::vector<EdgeKey> all;
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    if (!mesh.live[t]) continue;
    const Tri& c = mesh.triangles[t];
    for (int i = 0; i < 3; ++i) all.push_back(edge_key(c[i], c[(i + 1) % 3]));
  }
  // Sorting puts equal keys side by side, so comparing with the last entry is enough to count
  // them.
  std::sort(all.begin(), all.end());
  std::vector<std::pair<EdgeKey, std::uint32_t>> out;
  for (const EdgeKey& e : all) {
    if (!out.empty() && out.back().first == e)
      ++out.back().second;
    else
      out.push_back({e, 1});
  }
  return out;
}

// The outline (edges of one triangle) and the facet edges along the curves to keep.
void protect_edges(Remesher& mesh, const RemeshInput& input, const std::vector<std::pair<EdgeKey, std::uint32_t>>& counts) {
  for (const auto& [e, n] : counts)
    if (n == 1) mesh.protected_edges.insert(e);
  absl::flat_hash_map<PointBits, std::uint32_t> at_bits;
  for (std::uint32_t v = 0; v < mesh.points.size(); ++v) at_bits.try_emplace(point_bits(mesh.points[v]), v);
  auto vertex_at = [&](const Vec3& p) -> std::optional<std::uint32_t> {
    auto it = at_bits.find(point_bits(p));
    if (it == at_bits.end()) return std::nullopt;
    return it->second;
  };
  for (const auto& curve : input.curves)
    for (std::size_t i = 0; i + 1 < curve.size(); ++i) {
      // A segment is kept only if both ends match a vertex exactly and a triangle has that edge;
      // other segments are passed over without an error.
      const auto a = vertex_at(curve[i]), b = vertex_at(curve[i + 1]);
      if (a && b && !mesh.edge_triangles(*a, *b).empty()) mesh.protected_edges.insert(edge_key(*a, *b));
    }
}

// The counts must describe the mesh as it is now, because a count of two is what makes both
// entries of `around` valid.
void mark_creases_by_count(Remesher& mesh, const std::vector<std::pair<EdgeKey, std::uint32_t>>& counts,
                           const SizeFunction& size) {
  for (const auto& [e, n] : counts) {
    if (n != 2 || mesh.protected_edges.contains(e)) continue;
    const auto around = mesh.edge_triangles(e[0], e[1]);
    const Vec3 n1 = unit_or_up(mesh.triangle_normal(mesh.triangles[around[0]]));
    const Vec3 n2 = unit_or_up(mesh.triangle_normal(mesh.triangles[around[1]]));
    const double d = dot(n1, n2);
    if (d >= kSmoothCos) continue;
    bool crease = d < kCreaseCos;
    if (!crease) {
      const Vec3 c1 = triangle_centroid(mesh.triangle_points(mesh.triangles[around[0]]));
      const Vec3 c2 = triangle_centroid(mesh.triangle_points(mesh.triangles[around[1]]));
      // Centroid distance over turning angle estimates the radius of the bend. Centroids 0.3 apart
      // with 45 degrees (0.785 rad) between the normals give about 0.38: a crease at size 1 (limit
      // 0.5), not at size 0.5 (limit 0.25). The angle exceeds 30 degrees here, so the divisor is
      // not zero.
      crease = point_distance(c1, c2) / std::acos(std::clamp(d, -1.0, 1.0)) < 0.5 * size(scale(add(c1, c2), 0.5));
    }
    if (crease) mesh.crease_edges.insert(e);
  }
}

// Unit sum of the normals of the triangles `ts` ((0, 0, 1) fallback).
Vec3 mean_normal(const Remesher& mesh, const std::vector<std::uint32_t>& ts) {
  Vec3 sum{0.0, 0.0, 0.0};
  for (std::uint32_t t : ts) sum = add(sum, mesh.triangle_normal(mesh.triangles[t]));
  return unit_or_up(sum);
}

// The most triangles a remesh may hold, dead ones included: many times what the size
// asks for over the facets' area and along their edges, beyond those it starts with.
// Where the face is far thinner than the size (a needle), splitting never settles: each
// round splits across the needle as well as along it and the count grows fourfold.
std::size_t triangle_budget(const RemeshInput& input, const SizeFunction& size, std::size_t start) {
  double wanted = 0.0;
  for (const auto& f : input.facets) {
    // The smallest size found at the centroid and corners gives the larger, more generous count. A
    // size that is not positive means no limit.
    double h = size(triangle_centroid(f));
    for (const Vec3& p : f) h = std::fmin(h, size(p));
    if (!(h > 0.0)) return std::numeric_limits<std::size_t>::max();
    const double area = 0.5 * norm(cross(sub(f[1], f[0]), sub(f[2], f[0])));
    const double rim = point_distance(f[0], f[1]) + point_distance(f[1], f[2]) + point_distance(f[2], f[0]);
    // For a right triangle with legs 1 and h = 0.1 this adds 0.5 / 0.00433 = 115 for the area and
    // 3.41 / 0.1 = 34 for the rim.
    wanted += area / (kUnitTriangleArea * h * h) + rim / h;
  }
  const double budget = kBudgetFactor * wanted + static_cast<double>(kBudgetSlack + start);
  // Negated so that NaN and infinity also leave here, before a cast that could not hold them.
  if (!(budget < 1e15)) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(budget);
}

// Splits the edges longer than the size allows; false when the triangles pass `budget`.
bool split_phase(Remesher& mesh, const SizeFunction& size, std::size_t budget) {
  // The list is fixed before the first split, so edges made here wait for the next round.
  for (const EdgeKey& e : mesh.unique_edges()) {
    if (mesh.triangles.size() > budget) return false;
    if (mesh.protected_edges.contains(e)) continue;
    // These references point into mesh.points, which split_edge grows; they must not be read after
    // the split.
    const Vec3& pa = mesh.points[e[0]];
    const Vec3& pb = mesh.points[e[1]];
    const Vec3 mid = scale(add(pa, pb), 0.5);
    if (!(point_distance(pa, pb) > kSplitRatio * size(mid))) continue;
    const auto around = mesh.edge_triangles(e[0], e[1]);
    if (around.empty()) continue;
    // A crease point stays on the straight edge so that the ridge keeps its line. For the others
    // the mean normal steers projection onto facets towards those facing the same way.
    const Vec3 point = mesh.crease_edges.contains(e) ? mid : mesh.projector.project(mid, mean_normal(mesh, around));
    mesh.split_edge(e[0], e[1], point, VertexOrigin::free());
  }
  return true;
}

// Removes short edges by merging one end into the other, which stays where it is. An end may
// already have lost its triangles to an earlier collapse in this walk, hence the has_triangles
// tests.
void collapse_phase(Remesher& mesh, const SizeFunction& size) {
  for (const EdgeKey& e : mesh.unique_edges()) {
    const auto [a, b] = e;
    if (mesh.protected_edges.contains(e) || !mesh.has_triangles(a) || !mesh.has_triangles(b)) continue;
    const double h = size(scale(add(mesh.points[a], mesh.points[b]), 0.5));
    if (!(point_distance(mesh.points[a], mesh.points[b]) < kCollapseRatio * h)) continue;
    const bool crease = mesh.crease_edges.contains(e);
    // A crease vertex may slide only along its crease, and a free vertex only along an ordinary
    // edge. If `a` qualifies but can_collapse refuses it, `b` is not tried.
    auto removable = [&](std::uint32_t x) {
      const VertexMobility m = mesh.vertex_mobility(x);
      return (m == VertexMobility::Free && !crease) || (m == VertexMobility::Crease && crease);
    };
    std::uint32_t v, w;
    if (removable(a)) {
      v = a, w = b;
    } else if (removable(b)) {
      v = b, w = a;
    } else {
      continue;
    }
    // No edge may grow past the split limit, or the next round would split it again.
    if (mesh.can_collapse(v, w, 0.5, kSplitRatio * h, kDeviation * h)) mesh.collapse_edge(v, w);
  }
}

// Flips edges to bring vertex degrees towards 6 inside and 4 on protected edges, judged by the sum
// of squared differences. With interior degrees 7, 7 at the edge and 5, 5 opposite, the sum falls
// from 4 to 0 and the edge flips.
void valence_flip_phase(Remesher& mesh, const SizeFunction& size) {
  for (const EdgeKey& e : mesh.unique_edges()) {
    const auto [a, b] = e;
    const double h = size(mesh.points[a]);
    const auto c = mesh.flip_candidate(a, b, 0.5, kDeviation * h);
    if (!c) continue;
    const std::array<std::uint32_t, 4> xs{a, b, c->l, c->m};
    // A flip takes one neighbour from each end of the edge and gives one to each opposite corner.
    const std::array<int, 4> change{-1, -1, 1, 1};
    long before = 0, after = 0;
    for (int i = 0; i < 4; ++i) {
      const long deg = static_cast<long>(mesh.neighbours(xs[i]).size());
      const long target = mesh.is_protected_vertex(xs[i]) ? 4 : 6;
      before += (deg - target) * (deg - target);
      after += (deg + change[i] - target) * (deg + change[i] - target);
    }
    // Strictly less, so that a tie cannot make an edge flip back and forth.
    if (after < before) mesh.apply_flip(*c);
  }
}

// Moves each free vertex towards the area-weighted mean of its triangles' centroids. Moves take
// effect at once, so later vertices already see them; connectivity does not change.
void smooth_phase(Remesher& mesh) {
  const auto count = static_cast<std::uint32_t>(mesh.points.size());
  for (std::uint32_t v = 0; v < count; ++v) {
    if (!mesh.has_triangles(v) || mesh.vertex_mobility(v) != VertexMobility::Free) continue;
    const std::vector<std::uint32_t> ring = mesh.vertex_triangles[v];
    double area_sum = 0.0;
    Vec3 weighted{0.0, 0.0, 0.0}, normal_sum{0.0, 0.0, 0.0};
    std::vector<Vec3> old_normals;
    for (std::uint32_t t : ring) {
      const Vec3 n = mesh.triangle_normal(mesh.triangles[t]);
      // This is twice the area, and the factor cancels when `weighted` is divided by `area_sum`.
      const double a = norm(n);
      area_sum += a;
      weighted = add(weighted, scale(triangle_centroid(mesh.triangle_points(mesh.triangles[t])), a));
      normal_sum = add(normal_sum, n);
      old_normals.push_back(n);
    }
    if (!(area_sum > 0)) continue;
    const Vec3 n = unit_or_up(normal_sum);
    const Vec3 start = mesh.points[v];
    const Vec3 d = sub(div(weighted, area_sum), start);
    // Dropping the part along the normal keeps smoothing from flattening curved regions.
    const Vec3 d_t = sub(d, scale(n, dot(d, n)));
    // Tries the full step, then a half and a quarter. Each rejected try restores the start, so a
    // vertex with no acceptable step stays put.
    for (double f : {1.0, 0.5, 0.25}) {
      mesh.points[v] = mesh.projector.project(add(start, scale(d_t, f)), n);
      bool accepted = true;
      for (std::size_t i = 0; i < ring.size() && accepted; ++i) {
        const Vec3 now = mesh.triangle_normal(mesh.triangles[ring[i]]);
        const double l_old = norm(old_normals[i]), l_new = norm(now);
        // No triangle may collapse to nothing, turn by more than 60 degrees or leave the surface.
        accepted = l_new > 1e-12 * l_old && dot(old_normals[i], now) >= 0.5 * l_old * l_new &&
                   mesh.projector.triangle_on_surface(mesh.triangle_points(mesh.triangles[ring[i]]));
      }
      if (accepted) break;
      mesh.points[v] = start;
    }
  }
}

double angle_at(const Vec3& corner, const Vec3& a, const Vec3& b) {
  const Vec3 u = sub(a, corner), w = sub(b, corner);
  // The floor avoids dividing by zero for coinciding points, and the clamp keeps rounding from
  // pushing acos out of its range.
  return std::acos(std::clamp(dot(u, w) / std::max(norm(u) * norm(w), 1e-300), -1.0, 1.0));
}

void delaunay_sweeps(Remesher& mesh, const SizeFunction& size) {
  for (int sweep = 0; sweep < kDelaunaySweeps; ++sweep) {
    bool flipped = false;
    for (const EdgeKey& e : mesh.unique_edges()) {
      const auto [a, b] = e;
      // The 0.9 limit lets a new triangle tilt only about 26 degrees from the pair's mean normal,
      // against 60 in the valence phase.
      const auto c = mesh.flip_candidate(a, b, 0.9, kDeviation * size(mesh.points[a]));
      if (!c) continue;
      const double alpha = angle_at(mesh.points[c->l], mesh.points[a], mesh.points[b]);
      const double beta = angle_at(mesh.points[c->m], mesh.points[a], mesh.points[b]);
      // Opposite angles of 100 and 95 degrees sum to 195, more than 180, so the other diagonal is
      // the Delaunay one.
      if (alpha + beta > kFlipAngleSum) {
        mesh.apply_flip(*c);
        flipped = true;
      }
    }
    if (!flipped) return;
  }
}

double min_angle(const Remesher& mesh, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return quality::triangle_min_angle_deg(mesh.points[a], mesh.points[b], mesh.points[c]);
}

// True when a corner is sharper than 10 degrees. If just two corners coincide, the third sees both
// sides as one and the test also holds.
bool is_sliver_triangle(const std::array<Vec3, 3>& p) {
  for (int i = 0; i < 3; ++i) {
    const Vec3 u = sub(p[(i + 1) % 3], p[i]), w = sub(p[(i + 2) % 3], p[i]);
    if (dot(u, w) > kSliverCos * norm(u) * norm(w)) return true;
  }
  return false;
}

// Repairs each sliver by flipping its longest edge or, failing that, collapsing its shortest.
// Triangles added by a flip lie beyond `count` and wait for the next pass.
void sliver_passes(Remesher& mesh, const SizeFunction& size) {
  for (int pass = 0; pass < kSliverPasses; ++pass) {
    bool changed = false;
    const auto count = static_cast<std::uint32_t>(mesh.triangles.size());
    for (std::uint32_t t = 0; t < count; ++t) {
      if (!mesh.live[t]) continue;
      const Tri tri = mesh.triangles[t];
      if (!is_sliver_triangle(mesh.triangle_points(tri))) continue;
      std::array<std::array<std::uint32_t, 2>, 3> edges{{{tri[0], tri[1]}, {tri[1], tri[2]}, {tri[2], tri[0]}}};
      // A stable sort settles equal lengths by corner order, which keeps the result repeatable.
      std::stable_sort(edges.begin(), edges.end(), [&](const auto& x, const auto& y) {
        return point_distance(mesh.points[x[0]], mesh.points[x[1]]) <
               point_distance(mesh.points[y[0]], mesh.points[y[1]]);
      });
      const double h = size(mesh.points[tri[0]]);
      const auto [p, q] = edges[2];
      if (const auto c = mesh.flip_candidate(p, q, 0.5, kDeviation * h, true)) {
        const double before = std::min(min_angle(mesh, p, q, c->l), min_angle(mesh, q, p, c->m));
        const double after = std::min(min_angle(mesh, c->l, p, c->m), min_angle(mesh, c->m, q, c->l));
        // The margin, in degrees, stops rounding from making a flip look like a gain and being
        // undone later.
        if (after > before + 1e-9) {
          // Creases may be flipped here, and apply_flip leaves marks alone, so the mark has to go
          // first.
          mesh.crease_edges.erase(edge_key(p, q));
          mesh.apply_flip(*c);
          changed = true;
          continue;
        }
      }
      const auto [s, r] = edges[0];
      for (const auto& [v, w] : {std::array<std::uint32_t, 2>{s, r}, std::array<std::uint32_t, 2>{r, s}}) {
        // Looser than collapse_phase: crease vertices may go too, and edges may grow to twice the
        // size.
        if (mesh.origins[v].is_free() && !mesh.is_protected_vertex(v) &&
            mesh.can_collapse(v, w, 0.5, 2.0 * h, kDeviation * h)) {
          mesh.collapse_edge(v, w);
          changed = true;
          break;
        }
      }
    }
    if (!changed) return;
  }
}

// Where splitting stopped: the midpoint of the live edge longest against its size.
RemeshFailure run_away(const Remesher& mesh, const SizeFunction& size) {
  RemeshFailure out{kSplitsRunAway, std::nullopt, 0.0};
  double worst = 0.0;
  for (const EdgeKey& e : mesh.unique_edges()) {
    const Vec3 mid = scale(add(mesh.points[e[0]], mesh.points[e[1]]), 0.5);
    const double h = size(mid);
    const double ratio = point_distance(mesh.points[e[0]], mesh.points[e[1]]) / h;
    if (ratio > worst) {
      worst = ratio;
      out.at = mid;
      out.size = h;
    }
  }
  return out;
}

RemeshedFace collect_result(const Remesher& mesh, std::vector<Vec3> own_points) {
  RemeshedFace out;
  // Own points must come first, because the ids of OwnPoint vertices are used unchanged as indices
  // into them.
  out.points = std::move(own_points);
  constexpr std::uint64_t unset = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> key_of(mesh.points.size(), unset);
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    if (!mesh.live[t]) continue;
    std::array<std::uint64_t, 3> keys;
    for (int i = 0; i < 3; ++i) {
      const std::uint32_t v = mesh.triangles[t][i];
      // A vertex gets its key when a live triangle first uses it, so vertices left behind by
      // collapses never reach the result.
      if (key_of[v] == unset) {
        key_of[v] = out.keys.size();
        const VertexOrigin o = mesh.origins[v];
        switch (o.kind) {
          case VertexOrigin::Kind::Free:
            out.keys.push_back({1, static_cast<std::uint32_t>(out.points.size())});
            out.points.push_back(mesh.points[v]);
            break;
          case VertexOrigin::Kind::OwnPoint:
            out.keys.push_back({1, o.id});
            break;
          case VertexOrigin::Kind::Sample:
            out.keys.push_back({0, o.id});
            break;
        }
      }
      keys[i] = key_of[v];
    }
    out.triangles.push_back(keys);
  }
  return out;
}

}  // namespace

void mark_creases(Remesher& mesh, const SizeFunction& size) { mark_creases_by_count(mesh, edge_counts(mesh), size); }

quellon::Result<RemeshedFace, RemeshFailure> remesh_face(const RemeshInput& input, const SizeFunction& size,
                                                         const std::optional<Surface>& surface) {
  if (input.facets.empty()) return quellon::fail(RemeshFailure{kNoFacets, std::nullopt, 0.0});
  Remesher mesh = build_store(input, surface);
  // One count serves both marking steps, since neither changes a triangle.
  const auto counts = edge_counts(mesh);
  protect_edges(mesh, input, counts);
  mark_creases_by_count(mesh, counts, size);

  if (auto message = place_samples(mesh, input.loops, input.paths, input.isolated_ids, input.sample_points))
    return quellon::fail(RemeshFailure{*message, std::nullopt, 0.0});
  if (auto message = remove_outline_points(mesh)) return quellon::fail(RemeshFailure{*message, std::nullopt, 0.0});
  // From here is_protected_vertex reads these flags instead of searching the edges. They are a
  // snapshot: later changes to protected_edges do not update them.
  mesh.protected_flags.assign(mesh.points.size(), 0);
  for (const EdgeKey& e : mesh.protected_edges) mesh.protected_flags[e[0]] = mesh.protected_flags[e[1]] = 1;
  std::vector<Vec3> own_points;
  insert_extra_points(mesh, input.extra_points, size, own_points);

  // Taken after samples and extra points are in, so the triangles they brought do not use up the
  // allowance.
  const std::size_t budget = triangle_budget(input, size, mesh.triangles.size());
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    quellon::cancel::check();
    if (!split_phase(mesh, size, budget)) return quellon::fail(run_away(mesh, size));
    collapse_phase(mesh, size);
    valence_flip_phase(mesh, size);
    smooth_phase(mesh);
  }
  // No remaining step moves a vertex; they only flip edges or merge vertices.
  delaunay_sweeps(mesh, size);
  sliver_passes(mesh, size);
  return collect_result(mesh, std::move(own_points));
}

}  // namespace tessark::remesh
