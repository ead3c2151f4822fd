#include "core/fem_mesh.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"

namespace quellon {
namespace {

using Range = tbb::blocked_range<std::size_t>;

bool contains(std::span<const std::uint32_t> ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

namespace fem_mesh {

bool keeps_tet(std::span<const std::uint32_t> excluded_regions, const tessark::VolumeMesh& volume,
               std::size_t t) {
  if (t >= volume.tet_regions.size())
    internal_error(fmt::format("index out of range: region of tetrahedron {} of {}", t,
                               volume.tet_regions.size()));
  return !contains(excluded_regions, volume.tet_regions[t]);
}

}  // namespace fem_mesh

TetMesh FemMesh::from_volume_mesh(const tessark::VolumeMesh& volume,
                                  std::span<const GroupIds> face_group_ids,
                                  std::span<const GroupIds> volume_group_ids,
                                  std::span<const std::uint32_t> excluded_regions) {
  pool::ensure_started();
  std::vector<std::uint64_t> kept;
  kept.reserve(volume.tets.size());
  for (std::size_t t = 0; t < volume.tets.size(); ++t)
    if (fem_mesh::keeps_tet(excluded_regions, volume, t)) kept.push_back(t);

  // A negatively oriented tetrahedron is visited with its second and third points
  // exchanged, so every solver tetrahedron is positive.
  const std::size_t n_points = volume.points.size();
  std::vector<std::array<std::uint64_t, 4>> tets(kept.size());
  std::atomic<bool> out_of_range{false};
  tbb::parallel_for(Range(0, kept.size(), 8192), [&](const Range& r) {
    for (std::size_t s = r.begin(); s != r.end(); ++s) {
      const auto& q = volume.tets[kept[s]];
      if (q[0] >= n_points || q[1] >= n_points || q[2] >= n_points || q[3] >= n_points) {
        out_of_range.store(true, std::memory_order_relaxed);
        continue;
      }
      const auto &x0 = volume.points[q[0]], &x1 = volume.points[q[1]], &x2 = volume.points[q[2]],
                 &x3 = volume.points[q[3]];
      const double a[3] = {x1[0] - x0[0], x1[1] - x0[1], x1[2] - x0[2]};
      const double b[3] = {x2[0] - x0[0], x2[1] - x0[1], x2[2] - x0[2]};
      const double c[3] = {x3[0] - x0[0], x3[1] - x0[1], x3[2] - x0[2]};
      const double d = a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
                       a[2] * (b[0] * c[1] - b[1] * c[0]);
      tets[s] = d < 0.0 ? std::array<std::uint64_t, 4>{q[0], q[2], q[1], q[3]} : q;
    }
  });
  if (out_of_range) {
    for (std::uint64_t t : kept)
      for (std::uint64_t p : volume.tets[t])
        if (p >= n_points)
          internal_error(fmt::format("index out of range: point {} of tetrahedron {} ({} points)", p, t, n_points));
  }

  // Nodes in order of first use over the visiting orders: numbering is one sequential
  // pass over a small table; the coordinates are gathered in parallel.
  std::vector<std::uint64_t> renumber(n_points, NONE);
  std::uint64_t n_nodes = 0;
  for (auto& t : tets)
    for (std::uint64_t& v : t) {
      std::uint64_t& id = renumber[v];
      if (id == NONE) id = n_nodes++;
      v = id;
    }
  std::vector<std::array<double, 3>> nodes(n_nodes);
  tbb::parallel_for(Range(0, n_points, 16384), [&](const Range& r) {
    for (std::size_t p = r.begin(); p != r.end(); ++p)
      if (renumber[p] != NONE) nodes[renumber[p]] = volume.points[p];
  });

  TetMesh mesh = TetMesh::build(std::move(nodes), std::move(tets));

  // Solver triangles of every surface, in the volume mesh's face order.
  const tessark::VolumeTopology& vt = volume.topology();
  absl::flat_hash_map<std::uint32_t, std::vector<std::uint64_t>> by_surface;
  for (std::size_t g = 0; g < vt.surface_ids.size(); ++g) {
    const std::uint32_t surface = vt.surface_ids[g];
    if (surface == NONE) continue;
    std::array<std::uint64_t, 3> s;
    bool mapped = true;
    for (int k = 0; k < 3; ++k) {
      s[k] = renumber[vt.topology.faces[g][k]];
      mapped = mapped && s[k] != NONE;
    }
    if (!mapped) continue;
    std::sort(s.begin(), s.end());
    if (auto tri = mesh.tri_index.find(s)) by_surface[surface].push_back(*tri);
  }

  for (const GroupIds& group : face_group_ids) {
    auto& list = mesh.face_tags[group.tag];
    for (std::uint32_t surface : group.ids) {
      const auto it = by_surface.find(surface);
      if (it != by_surface.end()) list.insert(list.end(), it->second.begin(), it->second.end());
    }
  }
  for (const GroupIds& group : volume_group_ids) {
    auto& list = mesh.volume_tags[group.tag];
    for (std::size_t s = 0; s < kept.size(); ++s)
      if (contains(group.ids, volume.tet_regions[kept[s]])) list.push_back(s);
  }
  return mesh;
}

}  // namespace quellon
