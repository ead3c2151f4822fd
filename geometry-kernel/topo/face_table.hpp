#pragma once
// Every face of every tetrahedron, filed under its sorted corners: the table from which
// a loaded mesh gets the regions on both sides of its triangles and the boundary faces
// that its file does not list.
#include <array>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tessark {

class FaceTable {
 public:
  // One face: the two larger corners of its sorted key (the smallest is the bucket it
  // lies in), its slot, tetrahedron * 4 + the local corner opposite the face, and that
  // opposite corner (the apex).
  struct Face {
    std::uint32_t mid, high, slot, apex;
    std::uint32_t tet() const { return slot >> 2; }
    std::uint32_t corner() const { return slot & 3; }
  };
  using Tri = std::array<std::uint64_t, 3>;

  // Files the faces of `tets` over `n_points` points; point indices must be below 2^32
  // and the number of tetrahedra below 2^30. Faces of one key are contiguous and in
  // arrival order (tetrahedron, then local corner).
  FaceTable(std::span<const std::array<std::uint64_t, 4>> tets, std::size_t n_points);

  std::size_t n_buckets() const { return n_points_; }
  // The faces whose smallest corner is `low`; faces of one key are contiguous and in
  // slot order (the keys themselves follow an order of the table's own).
  std::span<const Face> bucket(std::uint64_t low) const {
    return {faces_ + start_[low], faces_ + start_[low + 1]};
  }
  // The run of faces filed under the sorted key `key`.
  std::span<const Face> find(const Tri& key) const;
  // The corners of a face, ordered as the corners of the tetrahedron's local face
  // opposite its corner, with the last two exchanged when that normal points toward
  // the opposite corner; so the normal points out of the tetrahedron.
  Tri oriented(std::uint32_t slot, std::span<const std::array<double, 3>> points) const;

 private:
  std::span<const std::array<std::uint64_t, 4>> tets_;
  std::size_t n_points_;
  std::vector<std::uint64_t> start_;  // per bucket; size n_points + 1
  Face* faces_ = nullptr;             // in memory_
  std::unique_ptr<std::byte[]> memory_;
};

}  // namespace tessark
