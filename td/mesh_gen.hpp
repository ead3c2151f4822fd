#pragma once
// The structured mesh of a box [0,lx] x [0,ly] x [0,lz]: nx ny nz cells of six
// tetrahedra around the cell diagonal from corner 0 to corner 7.
#include <array>
#include <cstdint>
#include <vector>

namespace quellon::td {

struct BoxMesh {
  std::vector<std::array<double, 3>> nodes;        // node (i,j,k) at i + (nx+1)(j + (ny+1)k)
  std::vector<std::array<std::uint64_t, 4>> tets;  // 6 per cell, node indices ascending
};

// Cell counts must be >= 1 (internal error otherwise); lengths are taken as given.
BoxMesh box_mesh(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, double lx, double ly, double lz);

}  // namespace quellon::td
