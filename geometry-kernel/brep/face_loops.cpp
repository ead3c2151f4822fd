/*
 * Links each face's loose edges into loops, chooses its surface and records how edges and vertices
 * use the faces. face_loops sorts the boundary edges by face, walks them, picks the surface and
 * appends co-edges to one list, whose positions both the edges and the loops store.
 * internal_coedges extends that same list and must run afterwards, because face_loops numbers its
 * co-edges from zero. vertex_faces depends on neither and needs only the triangles and their
 * faces.
 */
#include "geometry-kernel/brep/face_loops.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "geometry-kernel/brep/edge_curve.hpp"
#include "geometry-kernel/brep/face_groups.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/index.hpp"

namespace tessark::build {

namespace {

// The points that give a flat face its frame: its first facet's corners, else its first
// loop's points with repeats within 1e-12 dropped.
std::vector<Vec3> sample_points(const BrepFace& face, std::span<const WalkedLoop> loops,
                                std::span<const BrepEdge> edges, const Plc& plc) {
  if (!face.facets.empty()) {
    const auto corners = facet_corners(plc, face.facets.front());
    return {corners.begin(), corners.end()};
  }
  std::vector<Vec3> samples;
  if (loops.empty()) return samples;
  // Only the last kept point is compared, which drops the joint that consecutive edges share; a
  // closed loop may still repeat its first point at the end.
  auto keep = [&](const Vec3& p) {
    if (samples.empty() || vec3::norm(vec3::sub(p, samples.back())) > 1e-12) samples.push_back(p);
  };
  for (const auto& [e, forward] : loops.front()) {
    const auto& points = at(edges, e, "edge").points;
    // An edge walked backwards gives its points from end to start, so the samples run on
    // continuously along the loop.
    if (forward)
      std::for_each(points.begin(), points.end(), keep);
    else
      std::for_each(points.rbegin(), points.rend(), keep);
  }
  return samples;
}

// The face's own triangles as a discrete carrier, vertices in order of first use.
Carrier own_mesh(const BrepFace& face, const Plc& plc) {
  absl::flat_hash_map<std::uint32_t, std::uint32_t> local;
  local.reserve(face.facets.size());
  std::vector<Vec3> points;
  std::vector<std::array<std::uint32_t, 3>> triangles;
  triangles.reserve(face.facets.size());
  for (std::uint32_t t : face.facets) {
    std::array<std::uint32_t, 3> renumbered{};
    const PlcTriangle& tri = at(plc.triangles, t, "triangle");
    for (int k = 0; k < 3; ++k) {
      // The next free index is stored only for a vertex not seen before, so facets keep sharing
      // corners: triangles (7, 9, 4) and (9, 7, 2) become (0, 1, 2) and (1, 0, 3).
      const auto [slot, added] = local.try_emplace(tri[k], static_cast<std::uint32_t>(points.size()));
      if (added) points.push_back(at(plc.vertices, tri[k], "vertex"));
      renumbered[k] = slot->second;
    }
    triangles.push_back(renumbered);
  }
  return Carrier{Carrier::Discrete{std::make_shared<const DiscreteSurface>(std::move(points), std::move(triangles))}};
}

Carrier plane_carrier(const FacetPlane& plane) { return Carrier{Carrier::Plane{plane.origin, plane.normal}}; }

}  // namespace

std::vector<WalkedLoop> walk_loops(std::span<const std::uint32_t> face_edges, std::span<const BrepEdge> edges) {
  // (vertex, position in face_edges), by vertex and then in face-edge order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> at_vertex;
  at_vertex.reserve(2 * face_edges.size());
  for (std::uint32_t i = 0; i < face_edges.size(); ++i) {
    const BrepEdge& e = at(edges, face_edges[i], "edge");
    at_vertex.emplace_back(e.start, i);
    // A closed edge starts and ends at one vertex and is entered there once.
    if (e.end != e.start) at_vertex.emplace_back(e.end, i);
  }
  // The binary search in next_unused needs this order by vertex. The sort is stable, so entries of
  // one vertex stay in face-edge order and the lowest unused position is found first.
  std::stable_sort(at_vertex.begin(), at_vertex.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint8_t> used(face_edges.size(), 0);
  auto next_unused = [&](std::uint32_t v) -> std::optional<std::uint32_t> {
    auto it = std::lower_bound(at_vertex.begin(), at_vertex.end(), v,
                               [](const auto& entry, std::uint32_t key) { return entry.first < key; });
    for (; it != at_vertex.end() && it->first == v; ++it)
      if (!used[it->second]) return it->second;
    return std::nullopt;
  };

  std::vector<WalkedLoop> loops;
  std::vector<double> lengths;
  for (std::uint32_t first = 0; first < face_edges.size(); ++first) {
    if (used[first]) continue;
    WalkedLoop loop;
    double length = 0.0;
    std::uint32_t v = edges[face_edges[first]].start;
    // Each round uses up one edge and moves to its far vertex; a closed ring ends when it is back
    // at its start and nothing unused is left there. Edges 0→1, 2→1 and 2→0 are walked forward,
    // backward, forward.
    for (std::optional<std::uint32_t> current = first; current; current = next_unused(v)) {
      used[*current] = 1;
      const BrepEdge& e = edges[face_edges[*current]];
      // A closed edge matches at its start and so counts as forward.
      const bool forward = v == e.start;
      loop.emplace_back(face_edges[*current], forward);
      length += polyline_length(e.points);
      v = forward ? e.end : e.start;
    }
    loops.push_back(std::move(loop));
    lengths.push_back(length);
  }
  std::vector<WalkedLoop> sorted;
  sorted.reserve(loops.size());
  // lengths runs parallel to loops, so the positions order_loops returns can be used to move the
  // loops out in their final order.
  for (std::uint32_t i : order_loops(lengths)) sorted.push_back(std::move(loops[i]));
  return sorted;
}

Surface final_surface(std::uint32_t f, const BrepFace& face, std::span<const WalkedLoop> loops,
                      std::span<const BrepEdge> edges, const Plc& plc, double tol) {
  const Carrier& carrier = at(plc.carriers, face.plc_face, "complex face");
  const std::vector<Vec3> samples = sample_points(face, loops, edges, plc);
  // The carrier stays unless a branch below replaces it, so curved and Discrete kinds go to
  // to_surface unchanged.
  Carrier chosen = carrier;
  if (carrier.kind() == CarrierKind::Plane) {
    // Without facets no corner can stray, so the carrier's own plane is taken whenever it has one.
    if (const auto plane = plane_of_facets(face.facets, carrier, plc, tol)) {
      chosen = plane_carrier(*plane);
    } else {
      log::record_debug("brep.plane", fmt::format("face {} leaves its plane, carried by its facets", f));
      chosen = own_mesh(face, plc);
    }
  } else if (carrier.kind() == CarrierKind::Facets) {
    std::optional<Carrier> plane;
    // Without facets there is nothing to measure, so a plane is fitted to the loop samples; with
    // facets, the plane must hold all their corners. If neither way gives a plane, the face is
    // carried by its own triangles.
    if (face.facets.empty()) {
      if (const auto fitted = fit_plane(samples).as_plane()) plane = Carrier{*fitted};
    } else if (const auto own = plane_of_facets(face.facets, carrier, plc, tol)) {
      plane = plane_carrier(*own);
    }
    chosen = plane ? std::move(*plane) : own_mesh(face, plc);
  }
  return chosen.to_surface(samples);
}

LoopsAndSurfaces face_loops(const Plc& plc, std::vector<BrepFace>& faces, ChainEdges& chains, double tol) {
  std::vector<std::vector<std::uint32_t>> face_edges(faces.size());
  // Edges are visited in ascending order, which gives walk_loops its lists in edge order. An edge
  // lying inside face f is kept out of f's loops, though it can still bound other faces.
  for (std::uint32_t e = 0; e < chains.edges.size(); ++e)
    if (!chains.internal[e])
      for (std::uint32_t f : chains.edge_faces[e]) {
        if (f >= face_edges.size()) index_past_end("face", f, face_edges.size());
        const auto& inside = chains.lying_in[e];
        if (std::find(inside.begin(), inside.end(), f) != inside.end()) continue;
        face_edges[f].push_back(e);
      }

  LoopsAndSurfaces out;
  out.surfaces.reserve(faces.size());
  for (std::uint32_t f = 0; f < faces.size(); ++f) {
    // The loops have to come before the surface, because sample_points falls back on the first
    // loop when a face has no facets.
    const std::vector<WalkedLoop> loops = walk_loops(face_edges[f], chains.edges);
    out.surfaces.push_back(final_surface(f, faces[f], loops, chains.edges, plc, tol));
    BrepFace& face = faces[f];
    // One surface is pushed per face, in face order, so the face's index is its surface's index
    // too.
    face.surface = f;
    face.loops.clear();
    for (const WalkedLoop& loop : loops) {
      std::vector<std::uint32_t> list;
      list.reserve(loop.size());
      for (const auto& [e, forward] : loop) {
        // Taken before the push, so c is the position the new co-edge will have; the edge and the
        // loop both store it.
        const auto c = static_cast<std::uint32_t>(out.coedges.size());
        out.coedges.push_back({e, f, static_cast<std::uint8_t>(forward ? 1 : 0)});
        chains.edges[e].coedges.push_back(c);
        list.push_back(c);
      }
      face.loops.push_back(std::move(list));
    }
  }
  return out;
}

void internal_coedges(std::vector<BrepCoedge>& coedges, ChainEdges& chains, const BoundaryNetwork& network) {
  for (std::uint32_t e = 0; e < chains.edges.size(); ++e) {
    // An internal edge lies in all its faces; a boundary edge in those it runs inside.
    std::vector<std::uint32_t> lying_in = chains.internal[e] ? chains.edge_faces[e] : chains.lying_in[e];
    // A boundary edge that runs inside no face is done here; the side lookup below only adds to
    // edges that already lie in some face.
    if (lying_in.empty()) continue;
    const auto& chain = at(network.chains, e, "chain");
    // A chain of k vertices has k - 1 sides. Writing i + 1 < size() rather than i < size() - 1
    // keeps an empty chain from wrapping round to a huge count.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      const VertexPair side{std::min(chain[i], chain[i + 1]), std::max(chain[i], chain[i + 1])};
      if (const auto* inside = network.interior.find(side)) lying_in.insert(lying_in.end(), inside->begin(), inside->end());
    }
    // Several sides can name the same face. Sorting and dropping repeats tests each face once and
    // adds the new co-edges in ascending face order.
    std::sort(lying_in.begin(), lying_in.end());
    lying_in.erase(std::unique(lying_in.begin(), lying_in.end()), lying_in.end());
    BrepEdge& edge = chains.edges[e];
    for (std::uint32_t g : lying_in) {
      // Where the edge already bounds g, face_loops has given it a co-edge there, and a second one
      // would count that use twice.
      const bool has = std::any_of(edge.coedges.begin(), edge.coedges.end(),
                                   [&](std::uint32_t c) { return coedges[c].face == g; });
      if (has) continue;
      edge.coedges.push_back(static_cast<std::uint32_t>(coedges.size()));
      coedges.push_back({e, g, 1});
    }
  }
}

void vertex_faces(ChainEdges& chains, const Plc& plc, std::span<const std::uint32_t> triangle_face) {
  for (std::uint32_t t = 0; t < plc.triangles.size(); ++t)
    for (std::uint32_t v : plc.triangles[t]) {
      // NONE means the corner has no entry in chains.vertices, so there is no list to extend.
      const std::uint32_t b = at(chains.vertex_of, v, "vertex");
      if (b == NONE) continue;
      auto& faces = chains.vertices[b].faces;
      const std::uint32_t g = at(triangle_face, t, "triangle");
      // The linear search keeps faces in the order they are first met. Lists are not cleared
      // beforehand, so a call adds to what they already hold.
      if (std::find(faces.begin(), faces.end(), g) == faces.end()) faces.push_back(g);
    }
}

}  // namespace tessark::build
