#pragma once
// Hand-built surface and model records for the region check: a box [0, 3] x [0, 1] x
// [0, 1] whose four long edges carry their own samples, its six faces triangulated by
// zipping the sample chains of neighbouring edges; extra edges may be added.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "geometry-kernel/tet/volume/region.hpp"

namespace tessark::testing {

struct CheckRecords {
  std::vector<Vec3> points;
  std::vector<std::vector<std::uint32_t>> chains;
  std::vector<std::vector<std::array<std::uint32_t, 3>>> faces;
  std::vector<std::array<std::uint32_t, 2>> face_regions;
  std::vector<std::uint32_t> face_surfaces;
  std::vector<std::uint32_t> surface_kinds;
  std::vector<std::array<std::uint32_t, 2>> edge_faces;

  CheckSurface surface() const { return {points, chains, faces}; }
  CheckModel model() const { return {face_regions, face_surfaces, surface_kinds, edge_faces}; }

  std::uint32_t add_point(const Vec3& p) {
    points.push_back(p);
    return static_cast<std::uint32_t>(points.size() - 1);
  }
  // A face of `region` (the other side 0) on a surface of the given kind.
  std::uint32_t add_face(std::vector<std::array<std::uint32_t, 3>> triangles, std::uint32_t region, std::uint32_t kind) {
    faces.push_back(std::move(triangles));
    face_regions.push_back({region, 0});
    face_surfaces.push_back(static_cast<std::uint32_t>(surface_kinds.size()));
    surface_kinds.push_back(kind);
    return static_cast<std::uint32_t>(faces.size() - 1);
  }
  std::uint32_t add_edge(std::vector<std::uint32_t> chain, std::uint32_t face) {
    chains.push_back(std::move(chain));
    edge_faces.push_back({static_cast<std::uint32_t>(chains.size() - 1), face});
    return static_cast<std::uint32_t>(chains.size() - 1);
  }
};

// Triangles between two chains running the same way along x.
inline std::vector<std::array<std::uint32_t, 3>> zip(const std::vector<Vec3>& pts, const std::vector<std::uint32_t>& p,
                                                     const std::vector<std::uint32_t>& q) {
  std::vector<std::array<std::uint32_t, 3>> out;
  std::size_t i = 0, j = 0;
  while (i + 1 < p.size() || j + 1 < q.size()) {
    if (j + 1 >= q.size() || (i + 1 < p.size() && pts[p[i + 1]][0] <= pts[q[j + 1]][0])) {
      out.push_back({p[i], q[j], p[i + 1]});
      ++i;
    } else {
      out.push_back({p[i], q[j], q[j + 1]});
      ++j;
    }
  }
  return out;
}

// The box of region `region`: samples[k] are the interior sample points of long edge k
// (k = 0: y = z = 0, 1: y = 1, z = 0, 2: y = z = 1, 3: y = 0, z = 1; listed by
// ascending x). Corners are points 0..7 (bit 0: x = 3, bit 1: y = 1, bit 2: z = 1).
// Edges 0..3 are the long edges, faces 0..3 the long faces (face k between long
// edges k and k + 1), faces 4 and 5 the ends; all faces planar.
inline CheckRecords sampled_box(const std::array<std::vector<Vec3>, 4>& samples, std::uint32_t region) {
  CheckRecords r;
  for (int i = 0; i < 8; ++i) r.add_point({3.0 * (i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
  const std::array<std::uint32_t, 4> start{0, 2, 6, 4};
  std::array<std::vector<std::uint32_t>, 4> chain;
  for (int k = 0; k < 4; ++k) {
    chain[k].push_back(start[k]);
    for (const Vec3& p : samples[k]) chain[k].push_back(r.add_point(p));
    chain[k].push_back(start[k] + 1);
  }
  for (int k = 0; k < 4; ++k) r.add_face(zip(r.points, chain[k], chain[(k + 1) % 4]), region, 0);
  r.add_face({{0, 2, 6}, {0, 6, 4}}, region, 0);
  r.add_face({{1, 3, 7}, {1, 7, 5}}, region, 0);
  for (std::uint32_t k = 0; k < 4; ++k) {
    r.add_edge(chain[k], k);
    r.edge_faces.push_back({k, (k + 3) % 4});
  }
  return r;
}

inline std::array<std::vector<Vec3>, 4> two_samples_each() {
  std::array<std::vector<Vec3>, 4> s;
  const std::array<Vec3, 4> yz{{{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}}};
  for (int k = 0; k < 4; ++k)
    for (double x : {1.0, 2.0}) s[k].push_back({x, yz[k][1], yz[k][2]});
  return s;
}

}  // namespace tessark::testing
