/*
 * Lays the box's nodes out on a regular grid, then cuts each cell into tetrahedra with one fixed
 * corner table. Since every cell is cut alike, neighbouring cells split their shared face along
 * the same diagonal, which keeps the mesh conforming.
 */
#include "td/mesh_gen.hpp"

#include <algorithm>

#include "common/internal_error.hpp"

namespace quellon::td {

BoxMesh box_mesh(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, double lx, double ly, double lz) {
  QUELLON_ASSERT(nx >= 1 && ny >= 1 && nz >= 1, "assertion failed: nx >= 1 && ny >= 1 && nz >= 1");
  // Corner codes of the six tetrahedra: bit 0 = +x, bit 1 = +y, bit 2 = +z.
  static constexpr std::uint8_t CELL_TETS[6][4] = {{0, 1, 3, 7}, {0, 3, 2, 7}, {0, 2, 6, 7},
                                                   {0, 6, 4, 7}, {0, 4, 5, 7}, {0, 5, 1, 7}};
  BoxMesh m;
  m.nodes.reserve((nx + 1) * (ny + 1) * (nz + 1));
  // i runs fastest, then j, then k, so the push order gives each node the index that node()
  // computes below.
  for (std::uint64_t k = 0; k <= nz; ++k)
    for (std::uint64_t j = 0; j <= ny; ++j)
      for (std::uint64_t i = 0; i <= nx; ++i)
        m.nodes.push_back({lx * static_cast<double>(i) / static_cast<double>(nx),
                           ly * static_cast<double>(j) / static_cast<double>(ny),
                           lz * static_cast<double>(k) / static_cast<double>(nz)});
  auto node = [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) { return i + (nx + 1) * (j + (ny + 1) * k); };
  m.tets.reserve(6 * nx * ny * nz);
  for (std::uint64_t k = 0; k < nz; ++k)
    for (std::uint64_t j = 0; j < ny; ++j)
      for (std::uint64_t i = 0; i < nx; ++i)
        for (const auto& corners : CELL_TETS) {
          std::array<std::uint64_t, 4> t{};
          for (int q = 0; q < 4; ++q) {
            const unsigned c = corners[q];
            t[q] = node(i + (c & 1u), j + ((c >> 1) & 1u), k + ((c >> 2) & 1u));
          }
          // Sorting gives up the table's uniform orientation: 0,3,2,7 becomes 0,2,3,7, whose
          // signed volume is negative for positive lengths.
          std::sort(t.begin(), t.end());
          m.tets.push_back(t);
        }
  return m;
}

}  // namespace quellon::td
