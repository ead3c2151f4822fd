/*
 * Renumbers a boundary model so that its indices follow from labels and geometry, with the
 * builder's order left only to break ties. The stages depend on each other: faces are ranked
 * first, surfaces follow the faces, edge keys are built from face ranks, vertex keys from edge
 * ranks, and co-edges sort by both. Each sort yields an order (new to old) that picks the elements
 * to move, and its inverse, the ranks (old to new), rewrites references. Edges, co-edges and
 * vertices are emitted only once all the ranks exist.
 */
#include "geometry-kernel/brep/number_output.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/numeric_cast.hpp"
#include "geometry-kernel/brep/build.hpp"
#include "geometry-kernel/index.hpp"

namespace tessark::build {

namespace {

// Each index renumbered through `ranks`, then sorted ascending (repeats kept).
void renumber_sorted(std::vector<std::uint32_t>& list, std::span<const std::uint32_t> ranks, const char* what) {
  // Renumbering can break the ascending order: {0, 2} with ranks 0 → 5 and 2 → 1 becomes {5, 1},
  // hence the sort after it.
  for (std::uint32_t& i : list) i = at(ranks, i, what);
  std::sort(list.begin(), list.end());
}

}  // namespace

double order_quantum(std::span<const Vec3> points) {
  const Box box = point_box(points);
  double extent = 0.0;
  for (int k = 0; k < 3; ++k) extent = std::fmax(extent, box.max[k] - box.min[k]);
  // Unlike brep::tol this has no floor of 1, so the grid shrinks with the model: an extent of 0.2
  // gives 2e-10. The tiny floor keeps the divisor in snap above zero when all points coincide.
  return std::fmax(extent, 1e-300) * 1e-9;
}

// With q = 0.5, 1.2 becomes 2.4 and snaps to 2, while −1.25 becomes −2.5 and snaps to −3. A plain
// cast of a quotient outside the 64-bit range would be undefined, hence the saturating one.
std::int64_t snap(double v, double q) { return quellon::saturating_cast<std::int64_t>(std::round(v / q)); }

Vec3 local(const Plc& plc, std::uint32_t solid, const Vec3& p) {
  return solid < plc.placements.size() ? plc.placements[solid].apply_inverse(p) : p;
}

std::vector<FaceKey> face_keys(const Plc& plc, std::span<const BrepFace> faces, double q) {
  std::vector<FaceKey> keys;
  keys.reserve(faces.size());
  for (const BrepFace& face : faces) {
    // A face without facets sits at its solid frame's origin, wherever the solid is placed.
    Vec3 c{0.0, 0.0, 0.0};
    if (!face.facets.empty()) {
      Vec3 weighted{0.0, 0.0, 0.0};
      double total = 0.0;
      for (std::uint32_t t : face.facets) {
        const auto [a, b, p] = facet_corners(plc, t);
        // Weighting by area makes a flat face's centroid independent of how it was cut into
        // triangles. Areas 1 and 3 with centres at x = 0 and x = 4 give x = 3.
        const double area = vec3::norm(vec3::cross(vec3::sub(b, a), vec3::sub(p, a))) / 2.0;
        const Vec3 g = vec3::div(vec3::add(vec3::add(a, b), p), 3.0);
        weighted = vec3::add(weighted, vec3::scale(g, area));
        total += area;
      }
      // The floor turns 0/0 into 0 when every facet is degenerate. The mean is taken in the
      // complex's coordinates, so one transform per face is enough.
      c = local(plc, face.solid, vec3::div(weighted, std::fmax(total, 1e-300)));
    }
    // The field order is the sort order: the labels decide first, and the centroid only separates
    // faces that share all three.
    keys.push_back({face.solid, face.role, face.sheet, snap(c[0], q), snap(c[1], q), snap(c[2], q)});
  }
  return keys;
}

std::vector<std::uint32_t> invert(std::span<const std::uint32_t> order) {
  std::vector<std::uint32_t> ranks(order.size());
  // The order must be a permutation of 0..n−1, as the write is unchecked. {2, 0, 1} gives the
  // ranks {1, 2, 0}.
  for (std::uint32_t i = 0; i < order.size(); ++i) ranks[order[i]] = i;
  return ranks;
}

std::vector<BrepFace> reorder_faces(std::vector<BrepFace> faces, std::span<const std::uint32_t> order) {
  std::vector<BrepFace> out;
  out.reserve(order.size());
  // Each face is moved out, so an index occurring twice in the order would yield an emptied face
  // the second time.
  for (std::uint32_t old : order) out.push_back(std::move(faces[old]));
  return out;
}

std::vector<std::uint32_t> reorder_surfaces(std::vector<BrepFace>& faces, std::vector<Surface>& surfaces) {
  std::vector<std::uint32_t> map(surfaces.size(), NONE);
  std::vector<Surface> out;
  out.reserve(surfaces.size());
  auto take = [&](std::uint32_t old) {
    // The size is read before the push, so it is the position the surface is about to take.
    map[old] = static_cast<std::uint32_t>(out.size());
    out.push_back(std::move(surfaces[old]));
  };
  for (const BrepFace& face : faces) {
    // NONE marks a surface not yet numbered. Faces using surfaces 2, 0, 2 out of four give the map
    // {1, 2, 0, 3}.
    if (at(map, face.surface, "surface") == NONE) take(face.surface);
  }
  for (std::uint32_t old = 0; old < surfaces.size(); ++old)
    if (map[old] == NONE) take(old);
  // This waits for the first loop, which reads the old indices and has already checked their
  // range.
  for (BrepFace& face : faces) face.surface = map[face.surface];
  surfaces = std::move(out);
  return map;
}

std::vector<ListKey> edge_keys(const Plc& plc, std::span<const BrepEdge> edges, std::span<const BrepCoedge> coedges,
                               std::span<const BrepFace> faces, std::span<const std::uint32_t> face_rank, double q) {
  std::vector<ListKey> keys;
  keys.reserve(edges.size());
  for (const BrepEdge& edge : edges) {
    ListKey key;
    key.list.reserve(edge.coedges.size());
    for (std::uint32_t c : edge.coedges) key.list.push_back(at(face_rank, at(coedges, c, "co-edge").face, "face"));
    std::sort(key.list.begin(), key.list.end());
    // unique drops only neighbouring repeats, so the sort must come first: {4, 1, 4} ends as {1,
    // 4}. An edge used twice by one face lists that face once.
    key.list.erase(std::unique(key.list.begin(), key.list.end()), key.list.end());
    // −0 starts each sum: an edge without points keeps (−0, −0, −0), which no frame moves.
    Vec3 m{-0.0, -0.0, -0.0};
    if (!edge.points.empty()) {
      for (const Vec3& p : edge.points) m = vec3::add(m, p);
      m = vec3::div(m, static_cast<double>(edge.points.size()));
      // The lowest rank indexes the faces directly because they are already in their new order. An
      // edge without co-edges keeps its mean in the complex's coordinates.
      if (!key.list.empty()) m = local(plc, at(faces, key.list[0], "face").solid, m);
    }
    key.x = snap(m[0], q);
    key.y = snap(m[1], q);
    key.z = snap(m[2], q);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<std::vector<std::uint32_t>> vertex_edges(std::span<const BrepEdge> edges, std::size_t vertex_count,
                                                     std::span<const std::uint32_t> edge_rank) {
  std::vector<std::vector<std::uint32_t>> incident(vertex_count);
  for (std::uint32_t e = 0; e < edges.size(); ++e) {
    for (std::uint32_t v : {edges[e].start, edges[e].end}) {
      if (v >= vertex_count) index_past_end("vertex", v, vertex_count);
      incident[v].push_back(edge_rank[e]);
    }
  }
  // Edges were visited in their old order, so the ranks arrive unsorted.
  for (auto& list : incident) std::sort(list.begin(), list.end());
  return incident;
}

std::vector<std::uint32_t> vertex_solids(std::span<const std::vector<std::uint32_t>> incident,
                                         std::span<const ListKey> edge_keys, std::span<const std::uint32_t> edge_order,
                                         std::span<const BrepFace> faces) {
  std::vector<std::uint32_t> solids;
  solids.reserve(incident.size());
  for (const auto& list : incident) {
    // NONE starts the minimum, so it has to exceed every face rank.
    std::uint32_t first_face = NONE;
    for (std::uint32_t e : list) {
      // The incident lists hold ranks but the keys stand in the old edge order, so the edge order
      // translates back.
      const ListKey& key = at(edge_keys, at(edge_order, e, "edge"), "edge");
      if (!key.list.empty()) first_face = std::min(first_face, key.list[0]);
    }
    solids.push_back(first_face == NONE ? NONE : at(faces, first_face, "face").solid);
  }
  return solids;
}

std::vector<ListKey> vertex_keys(const Plc& plc, std::span<const BrepVertex> vertices,
                                 std::vector<std::vector<std::uint32_t>> incident, std::span<const std::uint32_t> solids,
                                 double q) {
  std::vector<ListKey> keys;
  keys.reserve(vertices.size());
  for (std::size_t v = 0; v < vertices.size(); ++v) {
    const Vec3 p = local(plc, solids[v], vertices[v].point);
    // The edge ranks lead the key. The two ends of a lone open edge share the same list, so there
    // the position decides.
    keys.push_back({std::move(incident[v]), snap(p[0], q), snap(p[1], q), snap(p[2], q)});
  }
  return keys;
}

std::vector<std::uint32_t> coedge_order(std::span<const BrepCoedge> coedges, std::span<const std::uint32_t> edge_rank,
                                        std::span<const std::uint32_t> face_rank) {
  // Members compare in declaration order. The old index comes last and makes every key distinct.
  struct Key {
    std::uint32_t edge, face;
    std::uint8_t backward;
    std::uint32_t old;
    auto operator<=>(const Key&) const = default;
  };
  std::vector<Key> keys;
  keys.reserve(coedges.size());
  for (std::uint32_t i = 0; i < coedges.size(); ++i) {
    const BrepCoedge& c = coedges[i];
    // The flag is inverted so that forward co-edges, with 0, sort ahead of backward ones, with 1.
    keys.push_back({at(edge_rank, c.edge, "edge"), at(face_rank, c.face, "face"),
                    static_cast<std::uint8_t>(c.forward != 1), i});
  }
  return sorted_order(std::span<const Key>(keys));
}

std::vector<BrepEdge> emit_edges(std::vector<BrepEdge> edges, std::span<const std::uint32_t> order,
                                 std::span<const std::uint32_t> coedge_rank, std::span<const std::uint32_t> surface_map,
                                 std::span<const std::uint32_t> vertex_rank) {
  std::vector<BrepEdge> out;
  out.reserve(order.size());
  for (std::uint32_t old : order) {
    BrepEdge edge = std::move(edges[old]);
    renumber_sorted(edge.coedges, coedge_rank, "co-edge");
    // Both sides hold old surface indices, so the surface map renumbers them and not the face
    // ranks. Which side is a and which is b stays as it was.
    if (auto* meeting = std::get_if<BrepCurve::SurfaceIntersection>(&edge.curve.value)) {
      meeting->face_a = at(surface_map, meeting->face_a, "surface");
      meeting->face_b = at(surface_map, meeting->face_b, "surface");
    }
    edge.start = at(vertex_rank, edge.start, "vertex");
    edge.end = at(vertex_rank, edge.end, "vertex");
    out.push_back(std::move(edge));
  }
  return out;
}

std::vector<BrepCoedge> emit_coedges(std::span<const BrepCoedge> coedges, std::span<const std::uint32_t> order,
                                     std::span<const std::uint32_t> edge_rank, std::span<const std::uint32_t> face_rank) {
  std::vector<BrepCoedge> out;
  out.reserve(order.size());
  for (std::uint32_t old : order) {
    const BrepCoedge& c = coedges[old];
    // The direction flag carries over unchanged because emit_edges keeps each edge's point order
    // and its start and end roles.
    out.push_back({at(edge_rank, c.edge, "edge"), at(face_rank, c.face, "face"), c.forward});
  }
  return out;
}

std::vector<BrepVertex> emit_vertices(std::vector<BrepVertex> vertices, std::span<const std::uint32_t> order,
                                      std::span<const std::uint32_t> face_rank) {
  std::vector<BrepVertex> out;
  out.reserve(order.size());
  for (std::uint32_t old : order) {
    BrepVertex vertex = std::move(vertices[old]);
    renumber_sorted(vertex.faces, face_rank, "face");
    out.push_back(std::move(vertex));
  }
  return out;
}

BrepModel number_output(const Plc& plc, std::vector<BrepFace> faces, std::vector<Surface> surfaces,
                        std::vector<BrepEdge> edges, std::vector<BrepCoedge> coedges,
                        std::vector<BrepVertex> vertices) {
  const double q = order_quantum(plc.vertices);

  const std::vector<FaceKey> fkeys = face_keys(plc, faces, q);
  const std::vector<std::uint32_t> face_order = sorted_order(std::span<const FaceKey>(fkeys));
  const std::vector<std::uint32_t> face_rank = invert(face_order);
  // Must precede edge_keys and vertex_solids, which index the faces by new rank, and
  // reorder_surfaces, which numbers surfaces along the new face order.
  faces = reorder_faces(std::move(faces), face_order);
  const std::vector<std::uint32_t> surface_map = reorder_surfaces(faces, surfaces);

  const std::vector<ListKey> ekeys = edge_keys(plc, edges, coedges, faces, face_rank, q);
  const std::vector<std::uint32_t> edge_order = sorted_order(std::span<const ListKey>(ekeys));
  const std::vector<std::uint32_t> edge_rank = invert(edge_order);

  auto incident = vertex_edges(edges, vertices.size(), edge_rank);
  // Reads the incident lists, so it has to run before vertex_keys takes them over.
  const std::vector<std::uint32_t> solids = vertex_solids(incident, ekeys, edge_order, faces);
  const std::vector<ListKey> vkeys = vertex_keys(plc, vertices, std::move(incident), solids, q);
  const std::vector<std::uint32_t> vertex_order = sorted_order(std::span<const ListKey>(vkeys));
  const std::vector<std::uint32_t> vertex_rank = invert(vertex_order);

  const std::vector<std::uint32_t> coedge_sorted = coedge_order(coedges, edge_rank, face_rank);
  const std::vector<std::uint32_t> coedge_rank = invert(coedge_sorted);
  // Only the numbers change; the sequence of co-edges round each loop stays.
  for (BrepFace& face : faces)
    for (auto& loop : face.loops)
      for (std::uint32_t& c : loop) c = at(coedge_rank, c, "co-edge");

  BrepModel model;
  // The edges are moved away here, after edge_keys and vertex_edges have read them.
  model.edges = emit_edges(std::move(edges), edge_order, coedge_rank, surface_map, vertex_rank);
  model.coedges = emit_coedges(coedges, coedge_sorted, edge_rank, face_rank);
  model.vertices = emit_vertices(std::move(vertices), vertex_order, face_rank);
  model.faces = std::move(faces);
  model.surfaces = std::move(surfaces);
  return model;
}

}  // namespace tessark::build
