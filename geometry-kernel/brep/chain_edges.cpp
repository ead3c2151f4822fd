/*
 * Turns each boundary chain into an edge whose ends are shared vertices and whose curve is
 * recognised from the chain's points and the faces at its first side. Recognition may shift points
 * onto a circle, so shifted ends are written to the shared vertices, and a last pass copies the
 * vertices back into all edges.
 */
#include "geometry-kernel/brep/chain_edges.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/internal_error.hpp"
#include "geometry-kernel/brep/edge_curve.hpp"
#include "geometry-kernel/index.hpp"

namespace tessark::build {

std::uint32_t vertex_for_point(std::uint32_t v, std::vector<std::uint32_t>& vertex_of,
                               std::vector<BrepVertex>& vertices, const Plc& plc) {
  if (v >= vertex_of.size()) index_past_end("vertex", v, vertex_of.size());
  std::uint32_t& slot = vertex_of[v];
  if (slot == NONE) {
    slot = static_cast<std::uint32_t>(vertices.size());
    vertices.push_back({{}, plc.vertices[v]});
  }
  return slot;
}

ChainEdges chain_edges(const Plc& plc, std::span<const BrepFace> faces, const BoundaryNetwork& network, double tol) {
  ChainEdges out;
  out.vertex_of.assign(plc.vertices.size(), NONE);
  const std::vector<CurveBox> feature_curves = curve_boxes(plc.edge_curves);
  const CurveContext ctx{plc, faces, feature_curves, tol};
  out.edges.reserve(network.chains.size());
  for (const auto& chain : network.chains) {
    if (chain.size() < 2) quellon::internal_error(fmt::format("brep: a chain of {} vertices", chain.size()));
    BrepEdge edge;
    // A chain that ends at the vertex it starts from gets the same index for both ends.
    edge.start = vertex_for_point(chain.front(), out.vertex_of, out.vertices, plc);
    edge.end = vertex_for_point(chain.back(), out.vertex_of, out.vertices, plc);
    edge.points = gather_points(plc, chain);
    // The network's sides are looked up as (min, max): a chain starting 7, 3 asks for (3, 7). This
    // first side stands for the whole chain.
    const VertexPair first{std::min(chain[0], chain[1]), std::max(chain[0], chain[1])};
    const auto* around = network.boundary.find(first);
    if (!around) quellon::internal_error(fmt::format("brep: side {}-{} is not a boundary side", first[0], first[1]));
    edge.curve = edge_curve(edge.points, *around, ctx);
    if (settle_onto_circle(edge.points, edge.curve, tol)) {
      // Where several chains shift the same vertex, the last one decides, and edges built earlier
      // keep the old point until the final loop.
      out.vertices[edge.start].point = edge.points.front();
      out.vertices[edge.end].point = edge.points.back();
    }
    // This list, internal, lying_in and edges each grow by one per chain, so one index serves all
    // four.
    out.edge_faces.push_back(*around);
    out.internal.push_back(network.internal.contains(first) ? 1 : 0);
    std::vector<std::uint32_t> inside;
    if (const auto* interior = network.interior.find(first))
      for (std::uint32_t f : *around)
        if (std::find(interior->begin(), interior->end(), f) != interior->end()) inside.push_back(f);
    out.lying_in.push_back(std::move(inside));
    out.edges.push_back(std::move(edge));
  }
  // An end moved onto a seam's circle is every edge's end there.
  for (BrepEdge& edge : out.edges) {
    edge.points.front() = out.vertices[edge.start].point;
    edge.points.back() = out.vertices[edge.end].point;
  }
  return out;
}

}  // namespace tessark::build
