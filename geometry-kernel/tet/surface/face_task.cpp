/*
 * Meshes the faces of a B-rep in parallel, one job per face or per group of faces merged into a
 * composite. mesh_face_jobs chooses the jobs and runs mesh_face_task on each, which sends a lone
 * face to charting and a group to mesh_composite, where chain_loops rebuilds the outline from the
 * edge uses that remain. Both routes end in translate_keys, which replaces face-local vertex keys
 * by the block's keys. The jobs share the inputs read-only, and each writes only its own result
 * slot.
 */
#include "geometry-kernel/tet/surface/face_task.hpp"

#include <absl/container/flat_hash_map.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/tet/surface/chart.hpp"
#include "geometry-kernel/tet/surface/face_charting.hpp"
#include "geometry-kernel/tet/surface/remesh/remesh.hpp"

namespace tessark {

namespace {

constexpr std::string_view COMPOSITE_KIND = "composite";

const BrepCoedge& job_use(const BrepModel& model, std::uint32_t use) {
  QUELLON_ASSERT(use < model.coedges.size(), "edge use beyond the B-rep's co-edges");
  return model.coedges[use];
}

// The list is never empty, which lets mesh_composite step back one from its end without a test.
const std::vector<std::uint32_t>& samples_of_edge(const FaceJobInputs& in, std::uint32_t edge) {
  QUELLON_ASSERT(edge < in.edge_samples.size() && !in.edge_samples[edge].empty(), "edge without samples");
  return in.edge_samples[edge];
}

// Returns a reference into `list`, which must outlive it.
template <class List>
const auto& per_face(const List& list, std::uint64_t face, const char* what) {
  QUELLON_ASSERT(face < list.size(), what);
  return list[face];
}

// Start and end vertex of a use, along its loop.
std::pair<std::uint32_t, std::uint32_t> use_ends(const BrepModel& model, std::uint32_t use) {
  // Bit 0 of `forward` gives the direction: an edge from vertex 3 to vertex 7 yields (3, 7) when
  // it is set and (7, 3) when it is clear.
  const BrepCoedge& c = job_use(model, use);
  QUELLON_ASSERT(c.edge < model.edges.size(), "edge use of an edge beyond the B-rep's edges");
  const BrepEdge& e = model.edges[c.edge];
  return (c.forward & 1u) ? std::pair{e.start, e.end} : std::pair{e.end, e.start};
}

// The composite face rooted at `root` (members ascending after it), remeshed on the
// members' facets.
quellon::Result<LocalFaceMesh, SurfaceError> mesh_composite(const FaceJobInputs& in, std::uint64_t root,
                                                            std::span<const std::uint64_t> members) {
  const BrepModel& model = in.model;
  std::vector<std::uint32_t> member_uses;
  for (std::uint64_t m : members)
    for (const auto& loop : per_face(model.faces, m, "face beyond the B-rep's faces").loops)
      member_uses.insert(member_uses.end(), loop.begin(), loop.end());
  std::vector<std::uint32_t> sorted_member_uses = member_uses;
  // A sorted copy serves the binary search below; member_uses itself keeps loop order, which
  // boundary_uses inherits and chain_loops starts from.
  std::sort(sorted_member_uses.begin(), sorted_member_uses.end());
  const auto interior = [&](std::uint32_t use) {
    const std::uint32_t edge = job_use(model, use).edge;
    QUELLON_ASSERT(edge < in.interior.size(), "edge beyond the interior flags");
    return in.interior[edge] != 0;
  };

  // Open edges inside the composite face: the members' other uses, ascending.
  std::vector<std::uint32_t> path_uses;
  for (std::uint64_t m : members)
    for (std::uint32_t use : per_face(in.face_uses, m, "face beyond the face uses"))
      if (!std::binary_search(sorted_member_uses.begin(), sorted_member_uses.end(), use) && !interior(use))
        path_uses.push_back(use);
  std::sort(path_uses.begin(), path_uses.end());
  path_uses.erase(std::unique(path_uses.begin(), path_uses.end()), path_uses.end());

  std::vector<std::uint32_t> boundary_uses;
  for (std::uint32_t use : member_uses)
    if (!interior(use)) boundary_uses.push_back(use);
  std::vector<std::vector<std::uint32_t>> loops;
  for (const std::vector<std::uint32_t>& chain : surface::chain_loops(model, std::move(boundary_uses))) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t use : chain) {
      const BrepCoedge& c = job_use(model, use);
      const std::vector<std::uint32_t>& s = samples_of_edge(in, c.edge);
      // Each use leaves out its last sample, because the next use in the chain begins with it and
      // the loop would otherwise hold it twice. Samples 4, 9, 12 give 4, 9 forward and 12, 9
      // backward.
      if (c.forward & 1u)
        ids.insert(ids.end(), s.begin(), s.end() - 1);
      else
        ids.insert(ids.end(), s.rbegin(), s.rend() - 1);
    }
    loops.push_back(std::move(ids));
  }

  std::vector<std::vector<std::uint32_t>> paths;
  std::vector<std::vector<Vec3>> curves;
  for (std::uint32_t use : path_uses) {
    const std::uint32_t edge = job_use(model, use).edge;
    // Paths keep the edge's own direction and both end samples, unlike the loops. `paths` and
    // `curves` stay parallel: entry i of each belongs to the same edge.
    paths.push_back(samples_of_edge(in, edge));
    curves.push_back(model.edges[edge].points);
  }

  const std::vector<Triangle3> facets = surface::face_facets(members, in.plc, model);
  std::vector<std::uint32_t> vertices;
  double h = std::numeric_limits<double>::infinity();
  for (std::uint64_t m : members) {
    const auto& own = per_face(in.face_vertices, m, "face beyond the face vertices");
    vertices.insert(vertices.end(), own.begin(), own.end());
    // The smallest cap among the members governs the whole composite: caps of 2 and 0.5 give 0.5.
    h = std::fmin(h, surface::face_size_cap(in.sizing, m));
  }
  // Neighbouring members can list the same vertex, so duplicates are removed after sorting brings
  // them together.
  std::sort(vertices.begin(), vertices.end());
  vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());

  const remesh::RemeshInput input{facets,   loops,    paths, curves,
                                  vertices, per_face(in.extra_points, root, "face beyond the extra points"),
                                  in.samples};
  auto remeshed = remesh::remesh_face(input, atlas::FaceSize{&in.field, h}, std::nullopt);
  if (!remeshed) {
    const remesh::RemeshFailure& f = remeshed.error();
    return quellon::fail(SurfaceError{
        SurfaceError::CurvedBeyondChart{static_cast<std::uint32_t>(root), COMPOSITE_KIND, f.detail, f.at, f.size}});
  }
  return std::move(*remeshed);
}

}  // namespace

namespace surface {

quellon::Result<FaceMesh, SurfaceError> mesh_face_task(const FaceJobInputs& in, std::uint64_t face) {
  QUELLON_ASSERT(face < in.model.faces.size() && in.groups.size() == in.model.faces.size(),
                 "face beyond the B-rep's faces or the group table");
  const std::vector<std::size_t> group =
      chart::index_list_from(std::span<const std::size_t>(in.groups.data(), in.groups.size()), face);
  // A list of one is an ordinary face. With more, `face` acts as the root: extra points are looked
  // up under it and a failure is reported under its number.
  if (group.size() > 1) {
    auto composite = mesh_composite(in, face, group);
    if (!composite) return quellon::fail(std::move(composite).error());
    return translate_keys(std::move(*composite), in.sample_keys);
  }
  const FaceMeshing job{in.plc,
                        in.model,
                        face,
                        in.samples,
                        in.edge_samples,
                        in.segments,
                        per_face(in.face_uses, face, "face beyond the face uses"),
                        per_face(in.face_vertices, face, "face beyond the face vertices"),
                        per_face(in.extra_points, face, "face beyond the extra points"),
                        in.field,
                        in.sizing};
  auto local = mesh_face(job);
  if (!local) return quellon::fail(std::move(local).error());
  return translate_keys(std::move(*local), in.sample_keys);
}

std::vector<FaceJob> mesh_face_jobs(const FaceJobInputs& in, std::span<const std::uint64_t> faces) {
  QUELLON_ASSERT(in.periodic_copies.empty() || in.periodic_copies.size() == in.model.faces.size(),
                 "periodic records not one per face");
  std::vector<std::uint64_t> selected;
  for (std::uint64_t f : faces) {
    QUELLON_ASSERT(f < in.groups.size(), "face beyond the group table");
    const bool copy = !in.periodic_copies.empty() && in.periodic_copies[f] != 0;
    // Only a group's root becomes a job, so its members are not meshed twice. With groups {0, 1,
    // 1, 3} and no periodic copies, faces 0, 1 and 3 are selected and face 2 is left to the job of
    // face 1.
    if (!copy && in.groups[f] == f) selected.push_back(f);
  }
  // The slots exist before the loop starts and each job fills a different one, so the threads need
  // no lock. The optional spares the result type a default constructor.
  std::vector<std::optional<quellon::Result<FaceMesh, SurfaceError>>> meshes(selected.size());
  if (selected.size() > 1) quellon::pool::ensure_started();
  using Range = tbb::blocked_range<std::size_t>;
  tbb::parallel_for(Range(0, selected.size(), 1), [&](const Range& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      quellon::cancel::check();
      meshes[i].emplace(mesh_face_task(in, selected[i]));
    }
  });
  // The slots are dereferenced below without a test, so each must be filled once this check has
  // passed.
  quellon::cancel::check_loop();
  std::vector<FaceJob> out;
  out.reserve(selected.size());
  // Results follow the order of `faces`, whichever job finished first; a failed face is returned
  // with its error and does not stop the others.
  for (std::size_t i = 0; i < selected.size(); ++i) out.push_back({selected[i], std::move(*meshes[i])});
  return out;
}

std::vector<std::vector<std::uint32_t>> chain_loops(const BrepModel& model, std::vector<std::uint32_t> uses) {
  // The remaining uses by (start vertex, position), so that the first remaining use
  // starting at a vertex is found in log time; a use moved into a taken use's place is
  // filed again under its new position.
  std::set<std::pair<std::uint32_t, std::size_t>> by_start;
  for (std::size_t i = 0; i < uses.size(); ++i) by_start.insert({use_ends(model, uses[i]).first, i});
  // Removes a use in log time by moving the last one into its place. The last use's entry must be
  // erased before the move, while its old position still identifies it.
  const auto take = [&](std::size_t i) {
    const std::size_t last = uses.size() - 1;
    by_start.erase({use_ends(model, uses[i]).first, i});
    if (i != last) {
      by_start.erase({use_ends(model, uses[last]).first, last});
      uses[i] = uses[last];
      by_start.insert({use_ends(model, uses[i]).first, i});
    }
    uses.pop_back();
  };

  std::vector<std::vector<std::uint32_t>> loops;
  while (!uses.empty()) {
    // The walk starts from the last remaining use. For uses 1-2, 2-3, 3-1 it takes 3-1, then finds
    // 1-2 at position 0; taking that moves 2-3 to position 0, where it is found next and closes
    // the loop at vertex 3.
    std::vector<std::uint32_t> loop{uses.back()};
    const auto [s, first_end] = use_ends(model, uses.back());
    take(uses.size() - 1);
    std::uint32_t e = first_end;
    while (e != s) {
      const auto next = by_start.lower_bound({e, 0});
      // With no use left that starts at e, the open chain is still returned as a loop.
      if (next == by_start.end() || next->first != e) break;
      const std::size_t i = next->second;
      // Read before take, which puts another use at position i or shortens the list.
      const std::uint32_t use = uses[i];
      take(i);
      loop.push_back(use);
      e = use_ends(model, use).second;
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

FaceMesh translate_keys(LocalFaceMesh local, std::span<const VertexKey> sample_keys) {
  FaceMesh out;
  // Local vertices with equal translated keys merge into one, as when a sample has two places in
  // the chart. Local keys (0, 4), (0, 7), (0, 4) with distinct sample keys give two vertices and
  // renumber {0, 1, 0}.
  absl::flat_hash_map<VertexKey, std::uint64_t> position;
  std::vector<std::uint64_t> renumber(local.keys.size());
  for (std::size_t i = 0; i < local.keys.size(); ++i) {
    const LocalKey& k = local.keys[i];
    // An own point keeps its index, because the point list is moved over unchanged.
    VertexKey key{VertexKey::FacePoint{k[1]}};
    if (k[0] == 0) {
      QUELLON_ASSERT(k[1] < sample_keys.size(), "local key beyond the sample keys");
      key = sample_keys[k[1]];
    }
    const auto [it, fresh] = position.try_emplace(key, out.vertices.size());
    if (fresh) out.vertices.push_back(key);
    renumber[i] = it->second;
  }
  out.points = std::move(local.points);
  out.triangles = std::move(local.triangles);
  for (auto& t : out.triangles)
    for (std::uint64_t& c : t) {
      QUELLON_ASSERT(c < renumber.size(), "triangle corner beyond the local keys");
      c = renumber[c];
    }
  return out;
}

}  // namespace surface
}  // namespace tessark
