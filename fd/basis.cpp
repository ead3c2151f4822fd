/*
 * Numbers the DOFs from the element orders, then lays out the tetrahedra and the faces with the
 * same count-and-fill routine, and last the edges in a serial loop. Layouts read `order` and the
 * fills read `dofmap`, so both are set before the first table is built. slot_dofs later inverts
 * the row-major numbering of a face's block from these tables.
 */
#include "fd/basis.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <limits>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"

namespace quellon::fd {

namespace {

using Range = tbb::blocked_range<std::size_t>;

// Fills `dofs` and 32-bit `offsets` for n elements in two parallel passes: counts,
// then each element's run at its prefix-sum position.
template <class LayoutOf, class Fill>
void build_runs(std::size_t n, LayoutOf layout_of, Fill fill, std::vector<std::size_t>& dofs,
                std::vector<std::uint32_t>& offsets, std::vector<std::size_t>& triplet_offsets) {
  offsets.assign(n + 1, 0);
  triplet_offsets.assign(n + 1, 0);
  std::vector<std::uint8_t> counts(n);
  tbb::parallel_for(Range(0, n, 4096), [&](const Range& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) counts[i] = layout_of(i).count;
  });
  // Takes each element at full capacity, so the check can come before the 32-bit sums below, which
  // could otherwise wrap.
  QUELLON_ASSERT(n * DofLayout::kCapacity <= std::numeric_limits<std::uint32_t>::max(),
                 "element DOF runs fit 32-bit offsets");
  // Serial, since each entry needs the one before. Counts 6 and 12 give offsets 0, 6, 18 and
  // triplet offsets 0, 36, 180.
  for (std::size_t i = 0; i < n; ++i) {
    offsets[i + 1] = offsets[i] + counts[i];
    triplet_offsets[i + 1] = triplet_offsets[i] + std::size_t{counts[i]} * counts[i];
  }
  dofs.assign(offsets[n], 0);
  tbb::parallel_for(Range(0, n, 4096), [&](const Range& r) {
    // Scratch reused across the range. `fill` must leave exactly the counted DOFs in it, because
    // the copy takes its whole length and a longer one would overrun the next element's run. Runs
    // are disjoint, so the tasks need no lock.
    std::vector<std::size_t> out;
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      fill(i, layout_of(i), out);
      std::copy(out.begin(), out.end(), dofs.begin() + offsets[i]);
    }
  });
}

}  // namespace

DofLayout Basis::tet_layout(const TetMesh& mesh, std::size_t t) const {
  std::array<std::uint8_t, 6> eo;
  std::array<std::uint8_t, 4> fo;
  for (std::size_t k = 0; k < 6; ++k) eo[k] = order.per_edge[mesh.tet_edges[t][k]];
  for (std::size_t k = 0; k < 4; ++k) fo[k] = order.per_face[mesh.tet_tris[t][k]];
  return basis::tet_dof_layout(eo, fo);
}

DofLayout Basis::face_layout(const TetMesh& mesh, std::size_t f) const {
  std::array<std::uint8_t, 3> eo;
  for (std::size_t k = 0; k < 3; ++k) eo[k] = order.per_edge[mesh.tri_edges[f][k]];
  return basis::tri_dof_layout(eo, order.per_face[f]);
}

std::pair<std::size_t, std::size_t> Basis::slot_dofs(std::size_t f, std::size_t slot) const {
  const auto dofs = face_dofs_of(f);
  const std::size_t first = face_triplet_offsets.at(f);
  const std::size_t n = dofs.size();
  // The lower bound is tested first because the unsigned subtraction would wrap. With n = 0 every
  // slot is rejected, so the division below never sees zero.
  if (slot < first || slot - first >= n * n)
    internal_error(fmt::format("slot {} outside face {}'s slots {}..{}", slot, f, first, first + n * n));
  // With first = 36 and n = 3, slot 41 gives k = 5: row dofs[1], column dofs[2].
  const std::size_t k = slot - first;
  return {dofs[k / n], dofs[k % n]};
}

Basis Basis::create(const TetMesh& mesh, ElementOrder order) {
  pool::ensure_started();
  Basis b;
  b.order = std::move(order);
  b.dofmap = dofmap::build(b.order);
  b.n_dofs = b.dofmap.n_dofs;

  build_runs(
      mesh.tets.size(), [&](std::size_t t) { return b.tet_layout(mesh, t); },
      [&](std::size_t t, const DofLayout& layout, std::vector<std::size_t>& out) {
        cell_dofs(b.dofmap, layout, t, mesh.tet_edges[t], mesh.tet_tris[t], out);
      },
      b.tet_dofs, b.tet_dof_offsets, b.tet_triplet_offsets);

  build_runs(
      mesh.tris.size(), [&](std::size_t f) { return b.face_layout(mesh, f); },
      [&](std::size_t f, const DofLayout& layout, std::vector<std::size_t>& out) {
        // A face's only face entity is itself, passed as a one-element span over this local.
        const Index self = f;
        cell_dofs(b.dofmap, layout, f, mesh.tri_edges[f], std::span<const Index>(&self, 1), out);
      },
      b.face_dofs, b.face_dof_offsets, b.face_triplet_offsets);

  const std::size_t n_edges = mesh.edges.size();
  b.edge_dof_offsets.assign(n_edges + 1, 0);
  b.edge_dofs.reserve(b.dofmap.face_base);
  for (std::size_t e = 0; e < n_edges; ++e) {
    // An edge's DOFs are consecutive, so its run follows from the offsets without a layout.
    const std::size_t first = b.dofmap.edge_base + b.dofmap.edge_offsets[e];
    const std::size_t count = b.dofmap.edge_offsets[e + 1] - b.dofmap.edge_offsets[e];
    for (std::size_t k = 0; k < count; ++k) b.edge_dofs.push_back(first + k);
    b.edge_dof_offsets[e + 1] = static_cast<std::uint32_t>(b.edge_dofs.size());
  }

  return b;
}

}  // namespace quellon::fd
