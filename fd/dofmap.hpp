#pragma once
// Global numbering of the Nedelec degrees of freedom: every edge DOF first, edge by
// edge in global edge order (index 0 before 1), then every face DOF, face by face.
// Constraining the DOFs of perfectly conducting faces gives the free numbering that
// systems are assembled in.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fd/dof_layout.hpp"
#include "fd/order.hpp"

namespace quellon::fd {

// Offsets are 32-bit: a problem stays below 2^32 DOFs.
struct DofMap {
  std::vector<std::uint32_t> edge_offsets;  // edges + 1; an edge of order p holds p DOFs
  std::vector<std::uint32_t> face_offsets;  // faces + 1; a face of order 2 holds 2 DOFs
  std::vector<std::uint32_t> cell_offsets;  // tetrahedra + 1, all 0 (no interior DOFs)
  std::size_t edge_base = 0;
  std::size_t face_base = 0;  // number of edge DOFs
  std::size_t cell_base = 0;
  std::size_t n_dofs = 0;
};

// The DOFs that remain after constraints: `free` ascending, `map` the position of each
// DOF in `free` or -1 when constrained.
struct FreeDofs {
  std::vector<std::size_t> free;
  std::vector<std::int64_t> map;
};

struct Basis;

namespace dofmap {

// Offsets and bases from the entity orders.
DofMap build(const ElementOrder& order);

}  // namespace dofmap

// Global numbers of `layout`'s descriptors for one element with the given global edges
// and faces (cell DOFs use `cell`); `out` is cleared first.
void cell_dofs(const DofMap& dofmap, const DofLayout& layout, std::size_t cell,
               std::span<const Index> edges, std::span<const Index> faces,
               std::vector<std::size_t>& out);

// Constrains every DOF of the listed faces (their three edges and the face itself);
// repeats are harmless. `face_edges` is the mesh's per-face edge table.
FreeDofs constrain_faces(const Basis& basis,
                         std::span<const std::array<Index, 3>> face_edges,
                         std::span<const Index> faces);

}  // namespace quellon::fd
