#pragma once
// Local degrees of freedom of a tetrahedron or triangle: which entity (edge, face)
// carries each function and its index there. A layout's order is the element's local
// DOF order for every element matrix and vector.
#include <array>
#include <cstddef>
#include <cstdint>

namespace quellon::fd {

enum class DofKind : std::uint8_t { Edge = 0, Face = 1, Cell = 2 };

// Local entity: tetrahedron edge 0..5 or face 0..3; triangle edge 0..2 or face 0.
// Index 0 or 1 within the entity.
struct DofDescriptor {
  DofKind kind = DofKind::Edge;
  std::uint8_t entity = 0;
  std::uint8_t index = 0;
  bool operator==(const DofDescriptor&) const = default;
};

// At most 20 descriptors (a tetrahedron of order 2), held inline.
struct DofLayout {
  static constexpr std::size_t kCapacity = 20;
  std::array<DofDescriptor, kCapacity> items{};
  std::uint8_t count = 0;

  std::size_t size() const { return count; }
  const DofDescriptor& operator[](std::size_t i) const { return items[i]; }
  const DofDescriptor* begin() const { return items.data(); }
  const DofDescriptor* end() const { return items.data() + count; }
  void push(DofDescriptor d) { items[count++] = d; }
};

namespace basis {

// Edge index-0 functions, face index-0 functions, edge index-1 functions, face
// index-1 functions; an edge of order p carries p functions, a face of order 2 two.
DofLayout tet_dof_layout(const std::array<std::uint8_t, 6>& edge_orders,
                         const std::array<std::uint8_t, 4>& face_orders);

// The same for a triangle: 3 functions at order 1, 8 at order 2.
DofLayout tri_dof_layout(const std::array<std::uint8_t, 3>& edge_orders, std::uint8_t face_order);

}  // namespace basis
}  // namespace quellon::fd
