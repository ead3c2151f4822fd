/*
 * Turns one order per tetrahedron into orders for edges and faces, each lowered to the minimum
 * over the tetrahedra that touch it.
 */
#include "fd/order.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/internal_error.hpp"

namespace quellon::fd::order {

namespace {

// Larger than kMaxOrder, so the first tetrahedron's order always replaces it in the minimum.
constexpr std::uint8_t kUnset = 255;

void check_order(std::uint8_t p) {
  if (p < kMinOrder || p > kMaxOrder) {
    internal_error(fmt::format("order {} is outside [{}, {}]", p, kMinOrder, kMaxOrder));
  }
}

}  // namespace

ElementOrder uniform(const TetMesh& mesh, std::uint8_t p) {
  // Checked here too, because on a mesh without tetrahedra from_per_tet has no entry to check.
  check_order(p);
  return from_per_tet(mesh, std::vector<std::uint8_t>(mesh.tets.size(), p));
}

ElementOrder from_per_tet(const TetMesh& mesh, std::vector<std::uint8_t> per_tet) {
  if (per_tet.size() != mesh.tets.size()) {
    internal_error(fmt::format("one order per tetrahedron (left: {}, right: {})", per_tet.size(),
                               mesh.tets.size()));
  }
  for (std::uint8_t p : per_tet) check_order(p);
  ElementOrder out;
  out.per_edge.assign(mesh.edges.size(), kUnset);
  out.per_face.assign(mesh.tris.size(), kUnset);
  for (std::size_t t = 0; t < per_tet.size(); ++t) {
    const std::uint8_t p = per_tet[t];
    // An edge shared by tetrahedra of orders 2 and 1 ends at 1, whichever comes first.
    for (Index e : mesh.tet_edges[t]) out.per_edge.at(e) = std::min(out.per_edge.at(e), p);
    for (Index f : mesh.tet_tris[t]) out.per_face.at(f) = std::min(out.per_face.at(f), p);
  }
  out.per_tet = std::move(per_tet);
  return out;
}

}  // namespace quellon::fd::order
