#pragma once
// The canonical numbering of a recovered B-rep, its last step: faces, surfaces, edges,
// co-edges and vertices are put into an order computed from geometry and from the
// complex's labels, every cross reference is renumbered, and the model is assembled.
// Positions in the keys are taken in the own frame of the solid an entity belongs to
// (the inverse of its placement) and snapped to a grid of one quantum, so the same
// solid numbers alike wherever it is placed; every sort keeps the builder's order for
// equal keys. Keys are computed once per entity; the sorts move indices only. An index
// past its list is a broken invariant of the builder (an internal error).
#include <algorithm>
#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"

namespace tessark::build {

// The numbering's whole step: takes the builder's lists and returns the model.
BrepModel number_output(const Plc& plc, std::vector<BrepFace> faces, std::vector<Surface> surfaces,
                        std::vector<BrepEdge> edges, std::vector<BrepCoedge> coedges,
                        std::vector<BrepVertex> vertices);

// ---- its parts, in the order they run ----

// 1e-9 × max(E, 1e-300), E the largest extent of the complex's vertex box.
double order_quantum(std::span<const Vec3> points);
// v / q rounded to the nearest integer, halves away from zero, saturated into i64; NaN
// gives 0.
std::int64_t snap(double v, double q);
// p in the frame of solid s: the inverse of its placement, p itself when s has none.
Vec3 local(const Plc& plc, std::uint32_t solid, const Vec3& p);

struct FaceKey {
  std::uint32_t solid = 0;
  std::uint32_t role = 0;
  std::uint32_t sheet = 0;
  std::int64_t x = 0, y = 0, z = 0;
  auto operator<=>(const FaceKey&) const = default;
};
// Per face: (solid, role, sheet, the snapped area-weighted centroid of its facets in
// its solid's frame); a face without facets sits at the frame's origin.
std::vector<FaceKey> face_keys(const Plc& plc, std::span<const BrepFace> faces, double q);

// A stable sort of 0..n−1 by key: the new order (old index per new position).
template <class Key>
std::vector<std::uint32_t> sorted_order(std::span<const Key> keys) {
  std::vector<std::uint32_t> order(keys.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  return order;
}
// The rank (new index) of every old index.
std::vector<std::uint32_t> invert(std::span<const std::uint32_t> order);

// The faces in `order`, fields unchanged.
std::vector<BrepFace> reorder_faces(std::vector<BrepFace> faces, std::span<const std::uint32_t> order);
// Surfaces numbered by first use along the faces (already in their new order), unused
// ones after them in old order; rewrites every face's surface. Returns the map from old
// to new surface index.
std::vector<std::uint32_t> reorder_surfaces(std::vector<BrepFace>& faces, std::vector<Surface>& surfaces);

// The key of an edge or a vertex: a list of ranks compared element by element (a
// proper prefix first), then a snapped point.
struct ListKey {
  std::vector<std::uint32_t> list;
  std::int64_t x = 0, y = 0, z = 0;
  auto operator<=>(const ListKey&) const = default;
};
// Per edge: the ranks of the faces of its co-edges (ascending, no repeats), then its snapped mean point in the frame of the solid of its
// first face (`faces` in their new order, `face_rank` old → new); an edge without
// points sits at −0.
std::vector<ListKey> edge_keys(const Plc& plc, std::span<const BrepEdge> edges, std::span<const BrepCoedge> coedges,
                               std::span<const BrepFace> faces, std::span<const std::uint32_t> face_rank, double q);

// Per vertex, the ranks of its incident edges ascending, a closed edge twice.
std::vector<std::vector<std::uint32_t>> vertex_edges(std::span<const BrepEdge> edges, std::size_t vertex_count,
                                                     std::span<const std::uint32_t> edge_rank);
// Per vertex, the solid of the lowest first face among its edges' keys; NONE for none.
std::vector<std::uint32_t> vertex_solids(std::span<const std::vector<std::uint32_t>> incident,
                                         std::span<const ListKey> edge_keys, std::span<const std::uint32_t> edge_order,
                                         std::span<const BrepFace> faces);

// Per vertex: its incident list (moved in), then its snapped point in its solid's frame.
std::vector<ListKey> vertex_keys(const Plc& plc, std::span<const BrepVertex> vertices,
                                 std::vector<std::vector<std::uint32_t>> incident, std::span<const std::uint32_t> solids,
                                 double q);

// Co-edges by (edge rank, face rank, forward before backward), ties by old index.
std::vector<std::uint32_t> coedge_order(std::span<const BrepCoedge> coedges, std::span<const std::uint32_t> edge_rank,
                                        std::span<const std::uint32_t> face_rank);

// The edges in `order`: co-edges renumbered and sorted, a surface intersection's two
// surfaces renumbered through `surface_map`, end vertices renumbered.
std::vector<BrepEdge> emit_edges(std::vector<BrepEdge> edges, std::span<const std::uint32_t> order,
                                 std::span<const std::uint32_t> coedge_rank, std::span<const std::uint32_t> surface_map,
                                 std::span<const std::uint32_t> vertex_rank);
// The co-edges in `order` with their edge and face renumbered.
std::vector<BrepCoedge> emit_coedges(std::span<const BrepCoedge> coedges, std::span<const std::uint32_t> order,
                                     std::span<const std::uint32_t> edge_rank, std::span<const std::uint32_t> face_rank);
// The vertices in `order` with their face lists renumbered and sorted (repeats kept).
std::vector<BrepVertex> emit_vertices(std::vector<BrepVertex> vertices, std::span<const std::uint32_t> order,
                                      std::span<const std::uint32_t> face_rank);

}  // namespace tessark::build
