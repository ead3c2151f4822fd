#pragma once
// Region surfaces written by cdt_surfaces.py (gmsh), read back for the corpus test and
// the benchmark.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "geometry-kernel/tet/volume/cdt_tests.hpp"

namespace tessark::testing {

struct RegionSurfaces {
  std::vector<Vec3> points;
  // Per region its triangles, the region on their positive side.
  std::vector<std::vector<cdt::Triple>> regions;
};

// Reads one .surf file; empty on a short or malformed file.
inline RegionSurfaces read_surfaces(const std::string& path) {
  RegionSurfaces s;
  std::ifstream in(path, std::ios::binary);
  auto u64 = [&]() {
    std::uint64_t v = 0;
    in.read(reinterpret_cast<char*>(&v), 8);
    return in ? v : 0;
  };
  const std::uint64_t n = u64();
  s.points.resize(n);
  in.read(reinterpret_cast<char*>(s.points.data()), static_cast<std::streamsize>(n * sizeof(Vec3)));
  const std::uint64_t r = u64();
  for (std::uint64_t k = 0; k < r && in; ++k) {
    std::vector<cdt::Triple> t(u64());
    in.read(reinterpret_cast<char*>(t.data()), static_cast<std::streamsize>(t.size() * sizeof(cdt::Triple)));
    s.regions.push_back(std::move(t));
  }
  if (!in) return {};
  for (const auto& t : s.regions)
    for (const cdt::Triple& tri : t)
      for (std::uint32_t v : tri)
        if (v >= n) return {};
  return s;
}

}  // namespace tessark::testing
