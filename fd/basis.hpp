#pragma once
// The DOF tables that assembly reads: per tetrahedron, per face and per edge the
// global DOFs in layout order, the offsets of every element's dense block in a triplet
// list; the (row, column) of a face-block slot is computed from the face's DOF run.
// Built once, then read-only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/core.hpp"
#include "fd/dof_layout.hpp"
#include "fd/dofmap.hpp"
#include "fd/order.hpp"

namespace quellon::fd {

struct Basis {
  ElementOrder order;
  DofMap dofmap;
  std::vector<std::size_t> tet_dofs;
  std::vector<std::uint32_t> tet_dof_offsets;  // tetrahedra + 1
  std::vector<std::size_t> face_dofs;
  std::vector<std::uint32_t> face_dof_offsets;  // faces + 1
  std::vector<std::size_t> edge_dofs;
  std::vector<std::uint32_t> edge_dof_offsets;  // edges + 1
  // Prefix sums of the squared DOF counts: tetrahedron t's block of n_t^2 entries
  // starts at tet_triplet_offsets[t]; the same for every face, boundary or not.
  std::vector<std::size_t> tet_triplet_offsets;
  std::vector<std::size_t> face_triplet_offsets;
  std::size_t n_dofs = 0;

  // Every table for `mesh` at the given orders (taken over).
  static Basis create(const TetMesh& mesh, ElementOrder order);

  std::span<const std::size_t> tet_dofs_of(std::size_t t) const {
    return run(tet_dofs, tet_dof_offsets, t);
  }
  std::span<const std::size_t> face_dofs_of(std::size_t f) const {
    return run(face_dofs, face_dof_offsets, f);
  }
  std::span<const std::size_t> edge_dofs_of(std::size_t e) const {
    return run(edge_dofs, edge_dof_offsets, e);
  }
  // Face f with DOFs d_0..d_{n-1}: slot face_triplet_offsets[f] + i*n + j holds row
  // d_i and column d_j. Only boundary-model faces ever ask, so nothing is stored per slot.
  std::pair<std::size_t, std::size_t> slot_dofs(std::size_t f, std::size_t slot) const;
  // Layout of tetrahedron t from its entities' orders.
  DofLayout tet_layout(const TetMesh& mesh, std::size_t t) const;
  // Layout of face f from its entities' orders.
  DofLayout face_layout(const TetMesh& mesh, std::size_t f) const;

 private:
  static std::span<const std::size_t> run(const std::vector<std::size_t>& dofs,
                                          const std::vector<std::uint32_t>& offsets, std::size_t i) {
    return std::span<const std::size_t>(dofs).subspan(offsets.at(i), offsets.at(i + 1) - offsets[i]);
  }
};

}  // namespace quellon::fd
