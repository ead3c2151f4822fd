/*
 * Numbers the DOFs by prefix sums over what each edge and face carries, and turns an element's
 * local layout into global numbers by adding block base, entity offset and local index. The map
 * has to be built first, since the element lookup reads its offsets and bases. Constraining works
 * on a finished basis: it marks the DOFs of the given faces, then numbers the unmarked ones
 * consecutively.
 */
#include "fd/dofmap.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/internal_error.hpp"
#include "fd/basis.hpp"

namespace quellon::fd {

namespace {

constexpr std::int64_t kConstrained = -1;

// Prefix sums of per-entity counts into 32-bit offsets.
template <class Count>
std::vector<std::uint32_t> offsets(std::size_t n, Count count, const char* what) {
  // out[i] is where entity i starts and out[n] the total: counts 1, 2, 1 give 0, 1, 3, 4.
  std::vector<std::uint32_t> out(n + 1, 0);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += count(i);
    // The sum is 64-bit so that an excess is seen here, before the narrowing cast below could wrap
    // it.
    if (sum > std::numeric_limits<std::uint32_t>::max()) {
      internal_error(fmt::format("{} DOFs do not fit 32-bit offsets", what));
    }
    out[i + 1] = static_cast<std::uint32_t>(sum);
  }
  return out;
}

std::size_t checked(std::span<const std::uint32_t> offsets, std::size_t i, const char* what) {
  // The last offset is the total rather than the start of an entity, hence i + 1.
  QUELLON_ASSERT(i + 1 < offsets.size(), fmt::format("{} {} is beyond the DOF map", what, i));
  return offsets[i];
}

}  // namespace

namespace dofmap {

DofMap build(const ElementOrder& order) {
  DofMap m;
  m.edge_offsets = offsets(order.per_edge.size(), [&](std::size_t e) { return order.per_edge[e]; }, "edge");
  m.face_offsets = offsets(
      order.per_face.size(), [&](std::size_t f) { return order.per_face[f] >= 2 ? 2u : 0u; }, "face");
  m.cell_offsets.assign(order.per_tet.size() + 1, 0);
  m.edge_base = 0;
  // Each block starts where the one before ends: 10 edges of order 1 and 4 faces of order 2 give
  // face_base 10, cell_base 18 and n_dofs 18.
  m.face_base = m.edge_offsets.back();
  m.cell_base = m.face_base + m.face_offsets.back();
  m.n_dofs = m.cell_base;
  // Edges and faces each fit on their own by now, but their sum may not.
  if (m.n_dofs > std::numeric_limits<std::uint32_t>::max()) {
    internal_error(fmt::format("{} DOFs do not fit 32-bit offsets", m.n_dofs));
  }
  return m;
}

}  // namespace dofmap

void cell_dofs(const DofMap& dofmap, const DofLayout& layout, std::size_t cell,
               std::span<const std::uint64_t> edges, std::span<const std::uint64_t> faces,
               std::vector<std::size_t>& out) {
  out.clear();
  out.reserve(layout.size());
  for (const DofDescriptor& d : layout) {
    switch (d.kind) {
      case DofKind::Edge: {
        QUELLON_ASSERT(d.entity < edges.size(), "local edge beyond the element's edges");
        out.push_back(dofmap.edge_base + checked(dofmap.edge_offsets, edges[d.entity], "edge") + d.index);
        break;
      }
      case DofKind::Face: {
        QUELLON_ASSERT(d.entity < faces.size(), "local face beyond the element's faces");
        out.push_back(dofmap.face_base + checked(dofmap.face_offsets, faces[d.entity], "face") + d.index);
        break;
      }
      case DofKind::Cell:
        out.push_back(dofmap.cell_base + checked(dofmap.cell_offsets, cell, "cell") + d.index);
        break;
    }
  }
}

FreeDofs constrain_faces(const Basis& basis,
                         std::span<const std::array<std::uint64_t, 3>> face_edges,
                         std::span<const std::uint64_t> faces) {
  std::vector<char> fixed(basis.n_dofs, 0);
  auto mark = [&](std::span<const std::size_t> dofs) {
    for (std::size_t d : dofs) fixed.at(d) = 1;
  };
  for (std::uint64_t f : faces) {
    QUELLON_ASSERT(f < face_edges.size(), fmt::format("face {} is beyond the face table", f));
    for (std::uint64_t e : face_edges[f]) mark(basis.edge_dofs_of(e));
    mark(basis.face_dofs_of(f));
  }
  FreeDofs out;
  out.map.assign(basis.n_dofs, kConstrained);
  for (std::size_t d = 0; d < basis.n_dofs; ++d) {
    if (fixed[d]) continue;
    // The size before the push is the position d is about to take: with DOFs 0 and 2 of 4 fixed,
    // map is -1, 0, -1, 1 and free is 1, 3.
    out.map[d] = static_cast<std::int64_t>(out.free.size());
    out.free.push_back(d);
  }
  return out;
}

}  // namespace quellon::fd
