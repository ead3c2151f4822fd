#pragma once
// Shared by the refinement corpus test and benchmark: the size a surface is meshed at
// (its mean edge length).
#include <cstddef>

#include "geometry-kernel/tests/tet_cdt_support.hpp"

namespace tessark::testing {

inline double mean_edge(const RegionSurfaces& s) {
  double sum = 0;
  std::size_t count = 0;
  for (const auto& region : s.regions)
    for (const cdt::Triple& t : region)
      for (int k = 0; k < 3; ++k, ++count) sum += vec3::norm(vec3::sub(s.points[t[k]], s.points[t[(k + 1) % 3]]));
  return count ? sum / static_cast<double>(count) : 1.0;
}

}  // namespace tessark::testing
