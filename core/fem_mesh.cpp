/*
 * Converts a volume mesh into the solver's TetMesh and carries the model's groups over to it. The
 * kept tetrahedra are chosen first, then oriented and renumbered, and the resulting point table
 * `renumber` is what later translates boundary triangles into solver triangles. Loops over
 * tetrahedra and points run in parallel where the result cannot depend on scheduling; numbering
 * and group lists are built sequentially to keep their order fixed. The quality figures use the
 * same exclusion rule, so they describe the same tetrahedra.
 */
#include "core/fem_mesh.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <limits>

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
  // The region list is a separate array from the tetrahedra, so its length is checked before it is
  // indexed.
  if (t >= volume.tet_regions.size())
    internal_error(fmt::format("index out of range: region of tetrahedron {} of {}", t,
                               volume.tet_regions.size()));
  return !contains(excluded_regions, volume.tet_regions[t]);
}

KeptQuality kept_quality(const tessark::VolumeMesh& volume, const tessark::MeshQuality& quality,
                         std::span<const std::uint32_t> excluded_regions) {
  // Starting from the largest double lets the first kept region set the minimum: kept regions with
  // 12 and 9 degrees give 9, whatever an excluded region reports.
  KeptQuality out{std::numeric_limits<double>::max(), 0};
  for (const tessark::RegionQuality& r : quality.regions)
    if (!contains(excluded_regions, r.region))
      out.min_dihedral_deg = std::min(out.min_dihedral_deg, r.min_dihedral_deg);
  // Slivers are listed by tetrahedron number, not by region, so each one is looked up through
  // keeps_tet.
  for (const std::uint64_t t : quality.slivers)
    if (keeps_tet(excluded_regions, volume, t)) ++out.slivers;
  return out;
}

}  // namespace fem_mesh

TetMesh FemMesh::from_volume_mesh(const tessark::VolumeMesh& volume,
                                  std::span<const GroupIds> face_group_ids,
                                  std::span<const GroupIds> volume_group_ids,
                                  std::span<const std::uint32_t> excluded_regions) {
  pool::ensure_started();
  // Ascending volume-mesh numbers of the kept tetrahedra. Position s in this list is the solver's
  // tetrahedron number, which the volume groups at the end rely on.
  std::vector<std::uint64_t> kept;
  kept.reserve(volume.tets.size());
  for (std::size_t t = 0; t < volume.tets.size(); ++t)
    if (fem_mesh::keeps_tet(excluded_regions, volume, t)) kept.push_back(t);

  // A negatively oriented tetrahedron is visited with its second and third points
  // exchanged, so every solver tetrahedron is positive.
  const std::size_t n_points = volume.points.size();
  std::vector<std::array<std::uint64_t, 4>> tets(kept.size());
  // The parallel loop only records that a bad point index was seen. The sequential scan after it
  // raises the error, so the tetrahedron named is the first bad one and not whichever a thread met
  // first.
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
      // The triple product a · (b × c), six times the signed volume. Points (0,0,0), (1,0,0),
      // (0,1,0), (0,0,1) give 1 and keep their order; with the middle two exchanged it is -1 and
      // they are swapped back. A zero volume keeps its order.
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
  // Tetrahedra {7,2,9,4} and {2,7,4,5} become {0,1,2,3} and {1,0,3,4}. Points that no kept
  // tetrahedron uses stay NONE in `renumber`.
  for (auto& t : tets)
    for (std::uint64_t& v : t) {
      std::uint64_t& id = renumber[v];
      if (id == NONE) id = n_nodes++;
      v = id;
    }
  std::vector<std::array<double, 3>> nodes(n_nodes);
  // Each used point has its own new number, so no two threads write the same node.
  tbb::parallel_for(Range(0, n_points, 16384), [&](const Range& r) {
    for (std::size_t p = r.begin(); p != r.end(); ++p)
      if (renumber[p] != NONE) nodes[renumber[p]] = volume.points[p];
  });

  TetMesh mesh = TetMesh::build(std::move(nodes), std::move(tets));

  // Solver triangles of every surface, in the volume mesh's face order: faces are
  // numbered by their first occurrence (tetrahedron, then local face) over all its
  // tetrahedra, so that occurrence orders the surface triangles without building the
  // volume mesh's whole topology.
  using Key = std::array<std::uint64_t, 3>;
  // Three compare-and-swap steps sort the corners, so a face has one key whatever its winding:
  // (9,4,7) becomes (4,9,7), then (4,7,9).
  const auto sorted_key = [](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    Key k{a, b, c};
    if (k[0] > k[1]) std::swap(k[0], k[1]);
    if (k[1] > k[2]) std::swap(k[1], k[2]);
    if (k[0] > k[1]) std::swap(k[0], k[1]);
    return k;
  };
  absl::flat_hash_map<Key, std::uint32_t> face_of_key;
  face_of_key.reserve(volume.boundary.size());
  std::vector<std::uint32_t> face_surface;
  face_surface.reserve(volume.boundary.size());
  for (const tessark::BoundaryTri& b : volume.boundary) {
    const Key k = sorted_key(static_cast<std::uint32_t>(b.corners[0]), static_cast<std::uint32_t>(b.corners[1]),
                             static_cast<std::uint32_t>(b.corners[2]));
    // The map gives each distinct face a dense number, which indexes both face_surface and
    // face_first.
    const auto [it, added] = face_of_key.try_emplace(k, static_cast<std::uint32_t>(face_surface.size()));
    if (added) face_surface.push_back(b.surface);
    else face_surface[it->second] = b.surface;  // a later triangle on the same face wins
  }
  // Smallest occurrence number of each face, or NONE while no tetrahedron has been found that
  // carries it.
  std::vector<std::uint64_t> face_first(face_surface.size(), NONE);
  if (!face_of_key.empty()) {
    tbb::parallel_for(Range(0, volume.tets.size(), 8192), [&](const Range& r) {
      for (std::size_t t = r.begin(); t != r.end(); ++t) {
        const auto& q = volume.tets[t];
        for (std::size_t j = 0; j < 4; ++j) {
          const auto& f = tessark::TET_FACES[j];
          const auto hit = face_of_key.find(sorted_key(q[f[0]], q[f[1]], q[f[2]]));
          if (hit == face_of_key.end()) continue;
          std::atomic_ref<std::uint64_t> first(face_first[hit->second]);
          // Local face 2 of tetrahedron 5 is occurrence 22; if tetrahedron 3 shares it as local
          // face 1, occurrence 13 wins.
          const std::uint64_t occurrence = t * 4 + j;
          std::uint64_t seen = first.load(std::memory_order_relaxed);
          // An atomic minimum: a failed exchange reloads `seen`, and the loop ends once the stored
          // value is no larger. The result is therefore the same for any thread schedule.
          while (occurrence < seen && !first.compare_exchange_weak(seen, occurrence, std::memory_order_relaxed)) {
          }
        }
      }
    });
  }
  std::vector<std::pair<std::uint64_t, Key>> ordered;
  ordered.reserve(face_of_key.size());
  for (const auto& [key, i] : face_of_key) {
    if (face_first[i] != NONE && face_surface[i] != NONE) ordered.emplace_back(face_first[i], key);
  }
  // The hash map's iteration order is arbitrary, so this sort is what makes the triangle lists
  // reproducible. Occurrence numbers are unique to a face, so there are no ties.
  std::sort(ordered.begin(), ordered.end());
  absl::flat_hash_map<std::uint32_t, std::vector<std::uint64_t>> by_surface;
  for (const auto& [first, key] : ordered) {
    const std::uint32_t surface = face_surface[face_of_key.at(key)];
    std::array<std::uint64_t, 3> s;
    bool mapped = true;
    for (int k = 0; k < 3; ++k) {
      // A face of a tetrahedron (one left out, not checked above) beyond the points.
      if (key[k] >= n_points)
        internal_error(fmt::format("index out of range: point {} of a surface triangle ({} points)", key[k], n_points));
      s[k] = renumber[key[k]];
      mapped = mapped && s[k] != NONE;
    }
    // A corner without a new number means that no kept tetrahedron touches this triangle.
    if (!mapped) continue;
    // Renumbering does not preserve order, so the corners are sorted again for the lookup: with
    // the numbers above, (2,7,9) becomes (1,0,2). The lookup may still miss when all three corners
    // are kept but no kept tetrahedron has the face.
    std::sort(s.begin(), s.end());
    if (auto tri = mesh.tri_index.find(s)) by_surface[surface].push_back(*tri);
  }

  for (const GroupIds& group : face_group_ids) {
    // Creates the entry even if no surface matches, and lets groups that share a tag add to one
    // list.
    auto& list = mesh.face_tags[group.tag];
    for (std::uint32_t surface : group.ids) {
      const auto it = by_surface.find(surface);
      if (it != by_surface.end()) list.insert(list.end(), it->second.begin(), it->second.end());
    }
  }
  // One pass over the tetrahedra for all volume groups: the groups of every region. A
  // region number is a file's entity tag (up to 2^31 - 1 in gmsh's files), so the
  // regions are looked up, not indexed; tetrahedra come in runs of one region.
  absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>> groups_of_region;
  // The contains test keeps a region repeated within one group from adding its tetrahedra twice.
  for (std::uint32_t g = 0; g < volume_group_ids.size(); ++g)
    for (std::uint32_t id : volume_group_ids[g].ids)
      if (auto& groups = groups_of_region[id]; !contains(groups, g)) groups.push_back(g);
  std::vector<std::vector<std::uint64_t>> group_tets(volume_group_ids.size());
  const std::vector<std::uint32_t>* groups = nullptr;
  for (std::size_t s = 0; s < kept.size(); ++s) {
    const std::uint32_t region = volume.tet_regions[kept[s]];
    // The lookup is repeated only where the region changes. The pointer stays valid because the
    // map is no longer modified.
    if (s == 0 || region != volume.tet_regions[kept[s - 1]]) {
      const auto it = groups_of_region.find(region);
      groups = it == groups_of_region.end() ? nullptr : &it->second;
    }
    if (groups)
      for (std::uint32_t g : *groups) group_tets[g].push_back(s);
  }
  for (std::size_t g = 0; g < volume_group_ids.size(); ++g) {
    auto& list = mesh.volume_tags[volume_group_ids[g].tag];
    list.insert(list.end(), group_tets[g].begin(), group_tets[g].end());
  }
  return mesh;
}

}  // namespace quellon
