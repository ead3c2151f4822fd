#pragma once
// Structured tetrahedral meshes for the boundary-model tests: a grid of boxes with
// given axis coordinates, each box cut into six tetrahedra around its main diagonal
// (conforming across boxes), boxes left out where a hole is wanted, and face tags put
// on the triangles whose nodes satisfy a predicate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/core.hpp"

namespace quellon::fd::port_meshes {

using Point = std::array<double, 3>;

// Box (i, j, k) spans xs[i]..xs[i+1] and so on; `keep(i, j, k)` false leaves it out.
inline TetMesh grid(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<double>& zs,
                    const std::function<bool(std::size_t, std::size_t, std::size_t)>& keep = {}) {
  const std::size_t nx = xs.size(), ny = ys.size(), nz = zs.size();
  std::vector<Point> nodes;
  nodes.reserve(nx * ny * nz);
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t k = 0; k < nz; ++k) nodes.push_back({xs[i], ys[j], zs[k]});
  auto id = [&](std::array<std::size_t, 3> c) -> std::uint64_t { return (c[0] * ny + c[1]) * nz + c[2]; };
  static constexpr std::array<std::array<int, 3>, 6> kPaths{
      {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  std::vector<std::array<std::uint64_t, 4>> tets;
  for (std::size_t i = 0; i + 1 < nx; ++i)
    for (std::size_t j = 0; j + 1 < ny; ++j)
      for (std::size_t k = 0; k + 1 < nz; ++k) {
        if (keep && !keep(i, j, k)) continue;
        for (const auto& path : kPaths) {
          std::array<std::size_t, 3> c{i, j, k};
          std::array<std::uint64_t, 4> t{};
          t[0] = id(c);
          for (int s = 0; s < 3; ++s) {
            ++c[static_cast<std::size_t>(path[static_cast<std::size_t>(s)])];
            t[static_cast<std::size_t>(s) + 1] = id(c);
          }
          tets.push_back(t);
        }
      }
  return TetMesh::build(std::move(nodes), std::move(tets));
}

// Evenly spaced coordinates lo, ..., hi in n steps.
inline std::vector<double> span(double lo, double hi, std::size_t n) {
  std::vector<double> out(n + 1);
  for (std::size_t i = 0; i <= n; ++i) out[i] = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n);
  return out;
}

// Puts `tag` on every triangle whose three nodes satisfy `on`; with `boundary_only`
// only on triangles with a single tetrahedron. Returns the tagged triangles.
inline std::vector<std::uint64_t> tag_faces(TetMesh& mesh, std::int32_t tag, const std::function<bool(const Point&)>& on,
                                            bool boundary_only = true) {
  auto& group = mesh.face_tags[tag];
  for (std::uint64_t f = 0; f < mesh.tris.size(); ++f) {
    if (boundary_only && mesh.tri_tets[f][1] != NONE) continue;
    bool all = true;
    for (const auto n : mesh.tris[f]) all = all && on(mesh.nodes[n]);
    if (all) group.push_back(f);
  }
  return group;
}

// The box [0, a] x [0, b] x [0, len] meshed by gmsh with size h (through the Python
// package), with face tags 1 (z = 0), 2 (z = len) and 3 (the side walls).
inline TetMesh gmsh_box(double a, double b, double len, double h) {
  const std::string path = "/tmp/quellon_fd_box_" + std::to_string(::getpid()) + ".txt";
  const char* src = std::getenv("QUELLON_SOURCE_DIR");
  const std::string cmd = std::string(QUELLON_PYTHON) + " " + (src ? src : ".") + "/fd/tests/gmsh_box_groups.py " +
                          std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(len) + " " +
                          std::to_string(h) + " " + path;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(path);
  std::size_t n_nodes = 0, n_tets = 0, n_tris = 0;
  in >> n_nodes;
  std::vector<Point> nodes(n_nodes);
  for (auto& p : nodes) in >> p[0] >> p[1] >> p[2];
  in >> n_tets;
  std::vector<std::array<std::uint64_t, 4>> tets(n_tets);
  for (auto& t : tets) in >> t[0] >> t[1] >> t[2] >> t[3];
  TetMesh m = TetMesh::build(std::move(nodes), std::move(tets));
  in >> n_tris;
  for (std::size_t i = 0; i < n_tris; ++i) {
    std::int32_t tag = 0;
    std::array<std::uint64_t, 3> t{};
    in >> tag >> t[0] >> t[1] >> t[2];
    std::sort(t.begin(), t.end());
    const auto f = m.tri_index.find(t);
    EXPECT_TRUE(f.has_value());
    if (f) m.face_tags[tag].push_back(*f);
  }
  EXPECT_TRUE(in.good());
  std::remove(path.c_str());
  return m;
}

}  // namespace quellon::fd::port_meshes
