#pragma once
// TetStore: the tetrahedra of one Delaunay or constrained tetrahedralisation while it is
// built and changed. Corners are vertex ids into the owner's point list; each face knows
// the face glued to it; freed slots are reused last-freed first. Filling a cavity with
// the star of a new vertex is the one piece of topology every cavity operation shares.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/index.hpp"

namespace tessark {

// Face f (0..3) of slot s as s * 4 + f; NONE (all bits set) for no face. Slots stay
// below 2^30.
using FaceHandle = std::uint32_t;
using TetCorners = std::array<std::uint32_t, 4>;

// A face of a cavity tetrahedron on the cavity's boundary.
struct CavityFace {
  std::uint32_t slot = 0;
  std::uint8_t face = 0;
};

namespace tets {

// Face f is the face opposite corner f, its corners in this order. (face, opposite
// corner) is an even permutation of (c0, c1, c2, c3): in a positive tetrahedron every
// face has its opposite corner on its positive side and turns counter-clockwise seen
// from outside. (The mesh topology's tessark::TET_FACES follows the mirrored
// convention of the solver mesh.)
inline constexpr std::array<std::array<std::uint8_t, 3>, 4> TET_FACES{{{1, 3, 2}, {0, 2, 3}, {0, 3, 1}, {0, 1, 2}}};

// The three corner ids of face f (TET_FACES order); f beyond 3 is an internal error.
std::array<std::uint32_t, 3> face_corners(const TetCorners& corners, unsigned f);

// An oriented face's key: the triple turned cyclically so that its smallest id comes
// first (the orientation is kept, so the two sides of a face have different keys).
inline std::array<std::uint32_t, 3> rotated_key(const std::array<std::uint32_t, 3>& t) {
  if (t[1] < t[0] && t[1] <= t[2]) return {t[1], t[2], t[0]};
  if (t[2] < t[0] && t[2] < t[1]) return {t[2], t[0], t[1]};
  return t;
}

// An open-addressing map from an edge (two vertex ids) to a face handle, used by one
// cavity fill at a time. Clearing costs nothing: entries of older generations count as
// empty. The table only grows, so its storage is reused from call to call.
class EdgeMap {
 public:
  // Empties the map and makes room for `keys` distinct edges.
  void clear(std::size_t keys);
  // When edge (a, b) (a < b) holds a handle: takes it out and returns it. Otherwise
  // stores `handle` under the edge and returns NONE.
  FaceHandle take_or_put(std::uint32_t a, std::uint32_t b, FaceHandle handle);

 private:
  struct Entry {
    std::uint64_t key = 0;
    FaceHandle handle = NONE;
    std::uint32_t generation = 0;
  };
  std::vector<Entry> entries_;
  std::uint32_t generation_ = 0;
  unsigned shift_ = 64;  // 64 - log2 of the table part in use
};

inline FaceHandle EdgeMap::take_or_put(std::uint32_t a, std::uint32_t b, FaceHandle handle) {
  const std::uint64_t key = (std::uint64_t{a} << 32) | b;
  const std::size_t mask = (std::size_t{1} << (64 - shift_)) - 1;
  // Fibonacci hashing; linear probing. A key keeps its entry once placed within a
  // generation (taking a handle out leaves the key behind with NONE), so probing never
  // needs tombstones.
  for (std::size_t i = (key * 0x9E3779B97F4A7C15ull) >> shift_;; i = (i + 1) & mask) {
    Entry& e = entries_[i];
    if (e.generation != generation_) {
      e = {key, handle, generation_};
      return NONE;
    }
    if (e.key == key) {
      const FaceHandle found = e.handle;
      e.handle = found == NONE ? handle : NONE;
      return found;
    }
  }
}


}  // namespace tets

struct TetStore {
  // The four corner ids of every slot (stale in freed slots).
  std::vector<TetCorners> corners;
  // Entry f: the face of the neighbouring tetrahedron glued to face f, or NONE.
  std::vector<std::array<FaceHandle, 4>> neighbours;
  // 1 for a live tetrahedron, 0 for a freed slot.
  std::vector<std::uint8_t> live;
  // Freed slots, used as a stack.
  std::vector<std::uint32_t> free_slots;
  // Visit stamps written by the owner's searches; a reused slot keeps its old one.
  std::vector<std::uint32_t> stamp;
  // Pairs the side faces of one cavity fill; kept for its storage.
  tets::EdgeMap scratch_edges;

  std::size_t slot_count() const { return corners.size(); }

  // A live tetrahedron with the given corners (positive order) and no neighbours: the
  // most recently freed slot, else a new one with stamp 0.
  std::uint32_t add(const TetCorners& c);
  // Frees the slot; its corners, neighbours and stamp stay as they are.
  void remove(std::uint32_t slot);

  // Checked access; a slot out of range is an internal error.
  const TetCorners& corners_at(std::uint32_t slot) const;
  const std::array<FaceHandle, 4>& neighbours_at(std::uint32_t slot) const;
  // Glues two faces to each other (either may be NONE: the other side then only
  // records NONE).
  void link(FaceHandle a, FaceHandle b);

  // One new tetrahedron (a, b, c, p) per boundary face (a, b, c), in list order, each
  // keeping the boundary face as its face 3 glued to the outside face, its side faces
  // glued to each other through their cavity-boundary edges. Appends the new slots to
  // `created`. The cavity tetrahedra must still be live: the caller frees them after.
  void fill_cavity(std::span<const CavityFace> boundary, std::uint32_t p, std::vector<std::uint32_t>& created);
};

inline void TetStore::link(FaceHandle a, FaceHandle b) {
  QUELLON_ASSERT(a == NONE || a / 4 < neighbours.size(), "index out of range: face handle");
  QUELLON_ASSERT(b == NONE || b / 4 < neighbours.size(), "index out of range: face handle");
  if (a != NONE) neighbours[a / 4][a % 4] = b;
  if (b != NONE) neighbours[b / 4][b % 4] = a;
}

}  // namespace tessark
