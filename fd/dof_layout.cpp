/*
 * Builds an element's local DOF order from the orders of its edges and faces; tetrahedra and
 * triangles go through one routine, so both follow the same sequence of groups.
 */
#include "fd/dof_layout.hpp"

#include <span>

namespace quellon::fd::basis {

namespace {

// The four groups of either element kind, in layout order.
DofLayout layout(std::span<const std::uint8_t> edge_orders, std::span<const std::uint8_t> face_orders) {
  DofLayout out;
  auto edges = [&](std::uint8_t index, std::uint8_t min_order) {
    for (std::size_t e = 0; e < edge_orders.size(); ++e) {
      if (edge_orders[e] >= min_order) out.push({DofKind::Edge, static_cast<std::uint8_t>(e), index});
    }
  };
  auto faces = [&](std::uint8_t index) {
    for (std::size_t f = 0; f < face_orders.size(); ++f) {
      if (face_orders[f] >= 2) out.push({DofKind::Face, static_cast<std::uint8_t>(f), index});
    }
  };
  // Entities below the needed order are skipped, not padded: a triangle with edge orders 1, 2, 1
  // and face order 1 gives edges 0, 1, 2 at index 0, then edge 1 at index 1.
  edges(0, 1);
  faces(0);
  edges(1, 2);
  faces(1);
  return out;
}

}  // namespace

DofLayout tet_dof_layout(const std::array<std::uint8_t, 6>& edge_orders,
                         const std::array<std::uint8_t, 4>& face_orders) {
  return layout(edge_orders, face_orders);
}

DofLayout tri_dof_layout(const std::array<std::uint8_t, 3>& edge_orders, std::uint8_t face_order) {
  return layout(edge_orders, std::span<const std::uint8_t>(&face_order, 1));
}

}  // namespace quellon::fd::basis
