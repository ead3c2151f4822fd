#pragma once
// The finish stage of one block's tetrahedral mesh: index it, snap its boundary points
// onto the model's curves and faces, repair bad tetrahedra, snap again what was left
// short, relax the boundary points over their faces and curves, and compact the mesh.
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/tet/finish/state.hpp"

namespace tessark::finish {

// Relax iterations at most.
inline constexpr int RELAX_ITERATIONS = 2;
// Resnap runs at most.
inline constexpr int RESNAP_RUNS = 2;

// Finishes the mesh in place. `snap` may be null (nothing snaps, nothing is relaxed);
// `fixed_faces` ascending without duplicates: points on them are never improved.
// `face_tolerances` (per face, none: +inf) bounds how far a move may take a boundary
// triangle of the face from it.
FinishStats run(BlockMesh& mesh, const EdgeSnap* snap, std::vector<std::uint32_t> fixed_faces,
                std::span<const double> face_tolerances = {});

// The alive slots below the bad-tetrahedron threshold (a NaN quality is not counted).
std::uint64_t count_bad(const FinishState& state);

// Smooths the boundary points (at most two iterations, the second only around points
// the first moved); returns the number of moves.
std::uint64_t relax(FinishState& state);

// Drops dead boundary triangles, dead slots and their tags, keeping the order.
void compact(BlockMesh& mesh, std::span<const std::uint8_t> tet_alive, std::span<const std::uint8_t> triangle_alive);

}  // namespace tessark::finish
