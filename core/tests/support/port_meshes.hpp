#pragma once
// Structured tetrahedral meshes for the boundary-model tests: a grid of boxes with
// given axis coordinates, each box cut into six tetrahedra around its main diagonal
// (conforming across boxes), boxes left out where a hole is wanted, and face tags put
// on the triangles whose nodes satisfy a predicate.
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/core.hpp"

namespace quellon::port_meshes {

using Point = std::array<double, 3>;

using Tets = std::vector<std::array<std::uint64_t, 4>>;

// The nodes and tetrahedra of the grid: box (i, j, k) spans xs[i]..xs[i+1] and so on;
// `keep(i, j, k)` false leaves it out. Node (i, j, k) is number (i ny + j) nz + k.
inline std::pair<std::vector<Point>, Tets> grid_cells(
    const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<double>& zs,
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
  return {std::move(nodes), std::move(tets)};
}

inline TetMesh grid(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<double>& zs,
                    const std::function<bool(std::size_t, std::size_t, std::size_t)>& keep = {}) {
  auto [nodes, tets] = grid_cells(xs, ys, zs, keep);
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

// A coaxial section ri < r < ro, 0 < z < len: nr x nt x nz boxes in (r, angle, z),
// wrapped around the axis (the seam's nodes merged). Tag 1 on the face z = 0.
inline TetMesh coax(double ri, double ro, double len, std::size_t nr, std::size_t nt, std::size_t nz) {
  const auto rs = span(ri, ro, nr), ts = span(0.0, 2 * M_PI, nt), zs = span(0.0, len, nz);
  auto [nodes, tets] = grid_cells(rs, ts, zs);
  const std::size_t ny = ts.size(), nzn = zs.size();
  auto id = [&](std::size_t i, std::size_t j, std::size_t k) -> std::uint64_t { return (i * ny + j) * nzn + k; };
  for (auto& t : tets)
    for (auto& v : t) {
      const std::size_t i = v / (ny * nzn), j = (v / nzn) % ny, k = v % nzn;
      if (j == nt) v = id(i, 0, k);
    }
  for (auto& p : nodes) p = {p[0] * std::cos(p[1]), p[0] * std::sin(p[1]), p[2]};
  TetMesh m = TetMesh::build(std::move(nodes), std::move(tets));
  tag_faces(m, 1, [](const Point& p) { return p[2] == 0.0; });
  return m;
}

}  // namespace quellon::port_meshes
