/*
 * Keeps the slots of a changing tetrahedralisation and glues the star of a new vertex into a
 * cavity. add and remove recycle slots through a stack, while fill_cavity builds one tetrahedron
 * per boundary face and uses the EdgeMap to find which side faces meet. Cavity slots must be
 * removed only after the fill, which still reads their corners and neighbours.
 */
#include "geometry-kernel/tet/volume/tets.hpp"

#include <algorithm>
#include <bit>

#include "common/internal_error.hpp"

namespace tessark {

namespace tets {

std::array<std::uint32_t, 3> face_corners(const TetCorners& corners, unsigned f) {
  QUELLON_ASSERT(f < 4, "index out of range: face number beyond 3");
  const auto& face = TET_FACES[f];
  return {corners[face[0]], corners[face[1]], corners[face[2]]};
}

void EdgeMap::clear(std::size_t keys) {
  // At most half full, and at least 16 entries.
  std::size_t size = std::bit_ceil(std::max<std::size_t>(2 * keys, 16));
  if (entries_.size() < size) entries_.resize(size);
  // For 12 keys, 24 rounds up to 32 and shift_ is 59, so the top five hash bits choose the entry.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
  if (++generation_ == 0) {
    // The generation counter wrapped: forget every old entry for real once.
    for (Entry& e : entries_) e.generation = 0;
    // Generation 0 belongs to entries never written, so it must not become current.
    generation_ = 1;
  }
}

}  // namespace tets

std::uint32_t TetStore::add(const TetCorners& c) {
  constexpr std::array<FaceHandle, 4> none{NONE, NONE, NONE, NONE};
  if (!free_slots.empty()) {
    const std::uint32_t s = free_slots.back();
    free_slots.pop_back();
    corners[s] = c;
    neighbours[s] = none;
    live[s] = 1;
    return s;
  }
  // Keeps slot * 4 + f within 32 bits.
  QUELLON_ASSERT(corners.size() < (std::size_t{1} << 30), "index out of range: more than 2^30 tetrahedron slots");
  const auto s = static_cast<std::uint32_t>(corners.size());
  corners.push_back(c);
  neighbours.push_back(none);
  live.push_back(1);
  stamp.push_back(0);
  return s;
}

void TetStore::remove(std::uint32_t slot) {
  QUELLON_ASSERT(slot < live.size(), "index out of range: tetrahedron slot");
  // The slot must be live: freed twice, it would be handed out twice.
  live[slot] = 0;
  free_slots.push_back(slot);
}

const TetCorners& TetStore::corners_at(std::uint32_t slot) const {
  QUELLON_ASSERT(slot < corners.size(), "index out of range: tetrahedron slot");
  return corners[slot];
}

const std::array<FaceHandle, 4>& TetStore::neighbours_at(std::uint32_t slot) const {
  QUELLON_ASSERT(slot < neighbours.size(), "index out of range: tetrahedron slot");
  return neighbours[slot];
}

void TetStore::fill_cavity(std::span<const CavityFace> boundary, std::uint32_t p, std::vector<std::uint32_t>& created) {
  scratch_edges.clear(3 * boundary.size());
  // The first side face to reach an edge waits in the map; the second takes it out and the two are
  // glued, whichever way each runs along the edge.
  auto pair_through = [&](std::uint32_t x, std::uint32_t y, FaceHandle side) {
    const FaceHandle other = x < y ? scratch_edges.take_or_put(x, y, side) : scratch_edges.take_or_put(y, x, side);
    if (other != NONE) link(other, side);
  };
  for (const CavityFace& bf : boundary) {
    // Copies: add() below may grow the lists.
    const auto [a, b, c] = tets::face_corners(corners_at(bf.slot), bf.face);
    // Read before the link below redirects the outside face from the cavity to the new
    // tetrahedron.
    const FaceHandle outside = neighbours[bf.slot][bf.face];
    const std::uint32_t n = add({a, b, c, p});
    link(n * 4 + 3, outside);
    // Side faces: 2 = (a, p, b), 0 = (b, p, c), 1 = (a, c, p).
    pair_through(a, b, n * 4 + 2);
    pair_through(b, c, n * 4 + 0);
    pair_through(a, c, n * 4 + 1);
    created.push_back(n);
  }
}

}  // namespace tessark
