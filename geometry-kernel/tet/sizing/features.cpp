/*
 * Finds the edges along which a complex has feature lines, measures how sharply those lines bend,
 * and turns the bends into sized segments for a spatial index. feature_lines must run first: it
 * sorts every triangle side by edge and builds the edge, face, neighbour and surface tables that
 * the other steps only read. feature_radius walks both ways from a vertex and fits a circle
 * through three projected points. feature_segments then converts the radii to sizes, and
 * segment_index packs the result.
 */
#include "geometry-kernel/tet/sizing/features.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/exact/interval.hpp"

namespace tessark::tree {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The smaller vertex fills the high half, so both directions of a side share one key: (7, 3) and
// (3, 7) both give 3 << 32 | 7. Sorting by key therefore sorts by vertex pair.
std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
  return a < b ? std::uint64_t{a} << 32 | b : std::uint64_t{b} << 32 | a;
}

bool curved(const Carrier& c) { return c.kind() != CarrierKind::Plane && c.kind() != CarrierKind::Facets; }

// One use of an edge by a triangle: its key and 3 t + k for the triangle's k-th side,
// so that sorting by both puts an edge's uses in triangle order.
struct EdgeUse {
  std::uint64_t key;
  std::uint64_t use;
  // No two uses compare equal, since `use` is unique, so the unstable parallel sort still yields
  // one fixed order.
  bool operator<(const EdgeUse& o) const { return key != o.key ? key < o.key : use < o.use; }
};

}  // namespace

bool is_feature_edge(const Plc& plc, std::span<const std::uint32_t> faces, std::size_t triangle_count) {
  // An edge between two plane faces is not a feature, nor is an interior edge with two triangles
  // of one face.
  if (faces.size() >= 2)
    return std::any_of(faces.begin(), faces.end(), [&](std::uint32_t f) { return curved(plc.carriers[f]); });
  return triangle_count == 1;
}

std::optional<std::size_t> FeatureLines::find(std::uint32_t a, std::uint32_t b) const {
  const FeatureEdge e = a < b ? FeatureEdge{a, b} : FeatureEdge{b, a};
  // The binary search relies on `edges` being ascending, with the smaller vertex first in each
  // pair.
  const auto it = std::lower_bound(edges.begin(), edges.end(), e);
  if (it == edges.end() || *it != e) return std::nullopt;
  return static_cast<std::size_t>(it - edges.begin());
}

// The reference points into `lines` and lives only as long as its face lists stay unchanged.
const std::vector<std::uint32_t>& edge_faces(const FeatureLines& lines, std::uint32_t a, std::uint32_t b) {
  const auto k = lines.find(a, b);
  QUELLON_ASSERT(k.has_value(), "feature neighbours without a feature edge");
  return lines.faces[*k];
}

FeatureLines feature_lines(const Plc& plc) {
  const std::size_t n = plc.triangles.size();
  // Everything is checked up front because the loops below index these lists without further
  // tests.
  QUELLON_ASSERT(plc.triangle_faces.size() >= n, "triangle faces missing");
  for (std::size_t t = 0; t < n; ++t) {
    QUELLON_ASSERT(plc.triangle_faces[t] < plc.carriers.size(), "triangle face out of range");
    for (const std::uint32_t v : plc.triangles[t]) QUELLON_ASSERT(v < plc.vertices.size(), "triangle vertex out of range");
  }
  std::vector<EdgeUse> uses(3 * n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t t = r.begin(); t < r.end(); ++t) {
      const PlcTriangle& tri = plc.triangles[t];
      // Each triangle owns slots 3t to 3t + 2, so the parallel tasks never write the same element.
      // Use 14 decodes later as triangle 4, side 2.
      for (int k = 0; k < 3; ++k) uses[3 * t + k] = {edge_key(tri[k], tri[(k + 1) % 3]), 3 * t + k};
    }
  });
  quellon::cancel::check_loop();
  tbb::parallel_sort(uses.begin(), uses.end());

  FeatureLines out;
  std::vector<std::uint32_t> faces, triangles;
  for (std::size_t i = 0; i < uses.size();) {
    std::size_t j = i;
    faces.clear();
    triangles.clear();
    // Equal keys are adjacent after the sort, so [i, j) holds all uses of one edge, and its length
    // is the triangle count.
    for (; j < uses.size() && uses[j].key == uses[i].key; ++j) {
      const auto t = static_cast<std::uint32_t>(uses[j].use / 3);
      const std::uint32_t f = plc.triangle_faces[t];
      if (std::find(faces.begin(), faces.end(), f) == faces.end()) faces.push_back(f);
      triangles.push_back(t);
    }
    if (is_feature_edge(plc, faces, j - i)) {
      // Keys arrive in ascending order, so `edges` comes out sorted as find() needs. The three
      // pushes go together to keep edge, face and triangle lists on the same index.
      out.edges.push_back({static_cast<std::uint32_t>(uses[i].key >> 32), static_cast<std::uint32_t>(uses[i].key)});
      // Sorted lists let the walks compare the faces of two edges element by element.
      std::sort(faces.begin(), faces.end());
      out.faces.push_back(faces);
      out.edge_triangles.push_back(triangles);
    }
    i = j;
  }

  out.neighbours.resize(plc.vertices.size());
  const auto link = [&](std::uint32_t v, std::uint32_t w) {
    FeatureLines::Neighbours& nb = out.neighbours[v];
    // Only two ends are stored, but the count runs on, so a line end (1) and a branch (3 or more)
    // both differ from the 2 that a walk requires.
    if (nb.count < 2) nb.first[nb.count] = w;
    ++nb.count;
  };
  for (const FeatureEdge& e : out.edges) {
    link(e[0], e[1]);
    link(e[1], e[0]);
  }

  out.surfaces.resize(plc.carriers.size());
  for (std::size_t t = 0; t < n; ++t) {
    std::optional<Surface>& s = out.surfaces[plc.triangle_faces[t]];
    // The lowest-numbered triangle of a face provides the three points for the fit; later ones are
    // skipped.
    if (s) continue;
    const PlcTriangle& tri = plc.triangles[t];
    const std::array<Vec3, 3> fit{plc.vertices[tri[0]], plc.vertices[tri[1]], plc.vertices[tri[2]]};
    s = plc.carriers[plc.triangle_faces[t]].to_surface(fit);
  }
  return out;
}

std::uint32_t walk_feature_line(const Plc& plc, const FeatureLines& lines, std::uint32_t s, std::uint32_t n,
                                std::span<const std::uint32_t> faces, double length) {
  const auto& p = plc.vertices;
  // The first segment counts in full, so the result is at least n and may overshoot: with unit
  // segments and length 2.5 the walk stops after three.
  double d = vec3::norm(vec3::sub(p[s], p[n]));
  std::uint32_t prev = s, cur = n;
  while (d < length) {
    const FeatureLines::Neighbours& nb = lines.neighbours[cur];
    // Both stored neighbours are filled only from a count of 2 on, so this test must precede the
    // reads below.
    if (nb.count != 2) break;
    const std::uint32_t next = nb.first[0] == prev ? nb.first[1] : nb.first[0];
    // On a closed line the walk halts at the vertex before s and does not go round again.
    if (next == s) break;
    const auto& next_faces = edge_faces(lines, cur, next);
    if (!std::equal(next_faces.begin(), next_faces.end(), faces.begin(), faces.end())) break;
    d += vec3::norm(vec3::sub(p[cur], p[next]));
    prev = cur;
    cur = next;
  }
  return cur;
}

double feature_radius(const Plc& plc, const FeatureLines& lines, std::uint32_t v, double walk_length) {
  if (v >= lines.neighbours.size()) return INF;
  const FeatureLines::Neighbours& nb = lines.neighbours[v];
  if (nb.count != 2) return INF;
  const std::uint32_t w1 = nb.first[0], w2 = nb.first[1];
  const auto& f1 = edge_faces(lines, v, w1);
  // Different faces on the two sides mean that two separate curves meet at v, so a circle across
  // them would not describe a bend.
  if (edge_faces(lines, v, w2) != f1) return INF;
  const std::uint32_t pa = walk_feature_line(plc, lines, v, w1, f1, walk_length);
  const std::uint32_t pb = walk_feature_line(plc, lines, v, w2, f1, walk_length);

  // Onto the line: eight passes, each a foot point on every face's surface in turn.
  const auto project = [&](Vec3 x) {
    for (int pass = 0; pass < 8; ++pass)
      for (const std::uint32_t f : f1)
        if (lines.surfaces[f]) x = lines.surfaces[f]->closest_point(x).point;
    return x;
  };
  // Mesh vertices may lie slightly off the true curve, which would distort the circle, so all
  // three points are projected first.
  const Vec3 qa = project(plc.vertices[pa]), qv = project(plc.vertices[v]), qb = project(plc.vertices[pb]);
  const double cross = vec3::norm(vec3::cross(vec3::sub(qv, qa), vec3::sub(qb, qa)));
  // The radius is the product of the sides over four times the area, and `cross` is twice the
  // area. Points (1,0), (0,1), (-1,0) give 4 / (2 * 2) = 1. Points in a line, or two walks ending
  // at the same vertex, make `cross` vanish and count as straight.
  if (cross <= 1e-300) return INF;
  return vec3::norm(vec3::sub(qa, qv)) * vec3::norm(vec3::sub(qv, qb)) * vec3::norm(vec3::sub(qb, qa)) /
         (2.0 * cross);
}

std::vector<FeatureSegment> feature_segments(const Plc& plc, const FeatureLines& lines, const MeshSizing& sizing,
                                             std::span<const CurvatureRule> triangle_rules, double hmax) {
  // Caps of 2, 5 and 4 give a walk of 0.7; the floor keeps it positive when a cap is 0.
  const double walk =
      std::fmax(0.35 * detail::min_num(detail::min_num(sizing.limit_1, sizing.maxh), hmax), 1e-9);
  // Each feature vertex's radius once, in parallel; the rest reads them in edge order.
  std::vector<std::uint32_t> ends;
  for (std::uint32_t v = 0; v < lines.neighbours.size(); ++v)
    if (lines.neighbours[v].count > 0) ends.push_back(v);
  // Vertices without a feature edge keep an infinite radius. The tasks below each write the slot
  // of a different vertex.
  std::vector<double> radius(lines.neighbours.size(), INF);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ends.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) radius[ends[i]] = feature_radius(plc, lines, ends[i], walk);
  });
  quellon::cancel::check_loop();

  const CurvatureRule face_default{CurvatureRule::RELATIVE, 1, sizing.face_curvature_default};
  const bool by_faces = sizing.thickness_coefficient > 0.0;
  std::vector<FeatureSegment> out;
  for (std::size_t k = 0; k < lines.edges.size(); ++k) {
    const auto [a, b] = lines.edges[k];
    // An edge with one end at a corner, where the radius is infinite, still takes its size from
    // the other end.
    const double r = detail::min_num(radius[a], radius[b]);
    if (!(r < INF)) continue;
    double h;
    if (by_faces) {
      h = INF;
      // The strictest rule among the triangles sharing the edge decides.
      for (const std::uint32_t t : lines.edge_triangles[k])
        h = detail::min_num(h, (t < triangle_rules.size() ? triangle_rules[t] : face_default).step(r));
    } else {
      // A chord h on radius r deviates by about h^2 / (8 r); allowing c r gives h = r sqrt(8 c).
      // For r = 10 and c = 0.005 that is 2. The floor keeps the size above 0 for a default of 0 or
      // less.
      h = r * std::sqrt(8.0 * std::fmax(sizing.edge_curvature_default, 1e-12));
    }
    out.push_back({plc.vertices[a], plc.vertices[b], h});
  }
  return out;
}

SegmentIndex segment_index(const std::vector<FeatureSegment>& segments) {
  std::vector<BrepFacet> facets;
  std::vector<double> values;
  facets.reserve(segments.size());
  values.reserve(segments.size());
  for (const FeatureSegment& s : segments) {
    // Repeating the first corner makes a zero-area facet that covers just the segment. Facets and
    // values must be filled in the same order to stay paired.
    facets.push_back({s.a, s.b, s.a});
    values.push_back(s.size);
  }
  SegmentIndex out{BrepIndex::build(std::move(facets)), {}};
  out.values = out.index.facet_values(std::move(values));
  return out;
}

}  // namespace tessark::tree
