#pragma once
// Region surfaces as one TetGen PLC file: every geometric triangle once (a face between
// two regions and a two-sided sheet are one facet).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "geometry-kernel/tests/tet_cdt_support.hpp"

namespace tessark::testing {

inline void write_poly(const RegionSurfaces& s, const std::string& path) {
  std::vector<cdt::Triple> facets;
  for (const auto& region : s.regions)
    for (cdt::Triple t : region) {
      std::sort(t.begin(), t.end());
      facets.push_back(t);
    }
  std::sort(facets.begin(), facets.end());
  facets.erase(std::unique(facets.begin(), facets.end()), facets.end());
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fprintf(f, "%zu 3 0 0\n", s.points.size());
  for (std::size_t i = 0; i < s.points.size(); ++i)
    std::fprintf(f, "%zu %.17g %.17g %.17g\n", i, s.points[i][0], s.points[i][1], s.points[i][2]);
  std::fprintf(f, "%zu 0\n", facets.size());
  for (const cdt::Triple& t : facets) std::fprintf(f, "1\n3 %u %u %u\n", t[0], t[1], t[2]);
  std::fprintf(f, "0\n0\n");
  std::fclose(f);
}

}  // namespace tessark::testing
