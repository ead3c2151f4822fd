/*
 * Derives the connectivity tables of a tetrahedral mesh and answers geometric queries on them.
 * build gets the topology from tessark, puts each tetrahedron's faces into the local order the
 * mesh uses, computes edge lengths and only then takes over the nodes and tetrahedra. The normal
 * and mask queries follow numbers from one table into the next and pass those out of range to
 * internal_error. build leaves face_tags empty, so node_mask_of_tags marks nothing until the tags
 * are filled in. Edge lengths use raw node coordinates, while largest_extent_m applies
 * length_scale.
 */
#include "core/mesh.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "common/diagnostics.hpp"
#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon {
namespace {

using Range = tbb::blocked_range<std::size_t>;

}  // namespace

TetMesh TetMesh::build(std::vector<std::array<double, 3>> nodes,
                       std::vector<std::array<std::uint64_t, 4>> tets) {
  pool::ensure_started();
  tessark::TopologyExtras extras;
  auto topo = tessark::tet::build_wide_topology(nodes.size(), tets, &extras);
  const std::uint64_t surplus = extras.surplus_incidences;
  // Surplus incidences only cause a warning; the mesh is still built, with room for two tetrahedra
  // per triangle in tri_tets.
  if (surplus > 0)
    diagnostics::write(fmt::format("WARNING: non-manifold mesh: {} face-tet incidences beyond the two-per-face "
                                   "limit were dropped; face-jump terms on those faces will be wrong\n",
                                   surplus));

  TetMesh mesh;
  mesh.edges = std::move(topo.edges);
  mesh.tris = std::move(topo.faces);
  mesh.tet_edges = std::move(topo.tet_edges);
  mesh.tri_edges = std::move(topo.face_edges);
  mesh.tri_tets = std::move(topo.face_tets);
  mesh.tet_tris = std::move(topo.tet_faces);
  tbb::parallel_for(Range(0, mesh.tet_tris.size(), 8192), [&](const Range& r) {
    for (std::size_t t = r.begin(); t < r.end(); ++t) {
      // This has to be a copy: the loop below permutes the same entry in place and would otherwise
      // read slots it had already overwritten. Each iteration touches only its own tetrahedron, so
      // the ranges can run in parallel.
      const auto faces = mesh.tet_tris[t];
      for (std::size_t j = 0; j < 4; ++j) mesh.tet_tris[t][j] = faces[tessark::TET_TRI_FACE[j]];
    }
  });

  // The array gets its full size before the parallel loop, so each iteration writes its own
  // element and nothing reallocates.
  tessark::resize_large(mesh.edge_lengths, mesh.edges.size());
  tbb::parallel_for(Range(0, mesh.edges.size(), 8192), [&](const Range& r) {
    for (std::size_t e = r.begin(); e < r.end(); ++e) {
      // Coordinates are read from the parameter, which is why nodes may be moved into the mesh
      // only after this loop.
      const auto& a = nodes[mesh.edges[e][0]];
      const auto& b = nodes[mesh.edges[e][1]];
      const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
      mesh.edge_lengths[e] = std::sqrt((dx * dx + dy * dy) + dz * dz);
    }
  });
  // The lookup still matches after the reordering above, which changed slots within tet_tris but
  // no triangle numbers.
  mesh.tri_index = std::move(extras.face_lookup);
  mesh.length_scale = 1.0;
  mesh.nodes = std::move(nodes);
  mesh.tets = std::move(tets);
  return mesh;
}

std::optional<std::array<double, 3>> TetMesh::boundary_normal(std::uint64_t tri) const {
  if (tri >= tris.size())
    internal_error(fmt::format("index out of range: triangle {} of {}", tri, tris.size()));
  auto node = [&](std::uint64_t v) -> const std::array<double, 3>& {
    if (v >= nodes.size()) internal_error(fmt::format("index out of range: node {} of {}", v, nodes.size()));
    return nodes[v];
  };
  const auto& p0 = node(tris[tri][0]);
  const auto& p1 = node(tris[tri][1]);
  const auto& p2 = node(tris[tri][2]);
  const double u[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
  const double v[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
  // Half the cross product of two sides is normal to the triangle and as long as its area. For
  // corners (0,0,0), (1,0,0) and (0,1,0) it is (0, 0, 0.5), so the unit normal is (0, 0, 1).
  const double h[3] = {0.5 * (u[1] * v[2] - u[2] * v[1]), 0.5 * (u[2] * v[0] - u[0] * v[2]),
                       0.5 * (u[0] * v[1] - u[1] * v[0])};
  // Squares of components near 1e-300 underflow; measure tiny triangles by a scaled norm.
  const double squared = h[0] * h[0] + h[1] * h[1] + h[2] * h[2];
  const double area = squared < 1e-280 ? std::hypot(h[0], h[1], h[2]) : std::sqrt(squared);
  // Leaving here for degenerate triangles keeps the reciprocal below finite.
  if (area < 1e-300) return std::nullopt;
  const auto& side = tri_tets[tri];
  // An interior triangle has two tetrahedra; the first slot is preferred, so the normal then
  // points into that one.
  const std::uint64_t t = side[0] != NONE ? side[0] : side[1];
  if (t == NONE) return std::nullopt;
  if (t >= tets.size()) internal_error(fmt::format("index out of range: tetrahedron {} of {}", t, tets.size()));
  const double inv = 1.0 / area;
  std::array<double, 3> n{h[0] * inv, h[1] * inv, h[2] * inv};
  std::array<double, 3> c{0.0, 0.0, 0.0};
  for (std::uint64_t v4 : tets[t]) {
    const auto& p = node(v4);
    for (int i = 0; i < 3; ++i) c[i] += p[i];
  }
  for (double& x : c) x *= 0.25;
  // The sign of d tells on which side of the triangle the tetrahedron's centroid lies. With the
  // triangle above and a fourth corner at (0,0,-1), the centroid has z = -0.25, so d is negative
  // and the normal is flipped to (0, 0, -1).
  const double d = n[0] * (c[0] - p0[0]) + n[1] * (c[1] - p0[1]) + n[2] * (c[2] - p0[2]);
  if (d < 0.0) return std::array<double, 3>{-n[0], -n[1], -n[2]};
  return n;
}

std::vector<std::uint8_t> TetMesh::node_mask_of_tags(std::span<const std::int32_t> tags) const {
  std::vector<std::uint8_t> mask(nodes.size(), 0);
  for (std::int32_t tag : tags) {
    const auto it = face_tags.find(tag);
    // A tag without triangles in the map is skipped and is no error. Repeated tags and shared
    // nodes merely set the same entry to 1 again.
    if (it == face_tags.end()) continue;
    for (std::uint64_t tri : it->second) {
      if (tri >= tris.size())
        internal_error(fmt::format("index out of range: triangle {} of {}", tri, tris.size()));
      for (std::uint64_t v : tris[tri]) {
        if (v >= nodes.size()) internal_error(fmt::format("index out of range: node {} of {}", v, nodes.size()));
        mask[v] = 1;
      }
    }
  }
  return mask;
}

double TetMesh::largest_extent_m() const {
  // The early return is needed because front() below requires at least one node.
  if (nodes.empty()) return 0.0;
  std::array<double, 3> lo = nodes.front(), hi = nodes.front();
  for (const auto& p : nodes)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  // The scale is applied once, to the largest side: a box of 2 x 5 x 3 with length_scale 0.001
  // gives 0.005.
  return std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}) * length_scale;
}

}  // namespace quellon
