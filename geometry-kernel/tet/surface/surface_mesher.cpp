/*
 * Drives the surface stage from B-rep edges to a closed triangle surface. Edges are sampled first,
 * faces are meshed between those samples, and the results are numbered into one point list and
 * checked; the loop repeats while faces ask for more samples or the checks split something.
 * CheckState carries the samples, face meshes and pending faces across passes, while point ids are
 * made afresh in each. Periodic copies take the mesh of their original, and composite faces are
 * meshed in their root's slot and handed back to their members only after the last check.
 */
#include "geometry-kernel/tet/surface/surface_mesher.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tet/curve/discretise.hpp"
#include "geometry-kernel/tet/sizing/face_rules.hpp"
#include "geometry-kernel/tet/sizing/layers.hpp"
#include "geometry-kernel/tet/surface/face_charting.hpp"
#include "geometry-kernel/tet/surface/face_task.hpp"
#include "geometry-kernel/tet/surface/grid_nearest.hpp"
#include "geometry-kernel/tet/surface/surface_checks.hpp"
#include "geometry-kernel/tet/surface/topology.hpp"

namespace tessark::surface {
namespace {

// Starting bound for the box in copy_periodic_faces, so that the first point replaces it on every
// axis.
constexpr double kDoubleMax = std::numeric_limits<double>::max();
// Sample requests served per call before the call gives up.
constexpr std::uint64_t kMaxSampleRetries = 8;

bool related(const PeriodicEdge& e) { return e.mode != PeriodicMode::None; }

bool any_related(const PeriodicMatch& periodic) {
  return std::any_of(periodic.edges.begin(), periodic.edges.end(), related);
}

// Adapts the argument order to what periodic::copy_partner calls and captures the tolerance by
// value, so the returned function may outlive this call.
SampleNormaliser sample_normaliser(double t_tol) {
  return [t_tol](double end, std::vector<double>& s) { normalize_edge_samples(t_tol, s, end); };
}

// The per-call tables of the B-rep: per face its uses, their edges and its vertices; per
// edge the faces of its uses.
struct BrepTables {
  // The lists follow coedge order and are not made unique: a face that uses an edge twice, as at a
  // seam, lists it twice, and the edge lists that face twice.
  std::vector<std::vector<std::uint32_t>> face_uses;
  std::vector<std::vector<std::uint32_t>> face_edges;
  std::vector<std::vector<std::uint32_t>> face_vertices;
  std::vector<std::vector<std::uint32_t>> edge_faces;
  // Per edge, how many edges join the same two vertices, itself included and in either direction.
  std::vector<std::uint32_t> pair_counts;
};

BrepTables brep_tables(const BrepModel& brep) {
  BrepTables t;
  t.face_uses.resize(brep.faces.size());
  t.face_edges.resize(brep.faces.size());
  t.face_vertices.resize(brep.faces.size());
  t.edge_faces.resize(brep.edges.size());
  for (std::uint32_t u = 0; u < brep.coedges.size(); ++u) {
    const BrepCoedge& use = brep.coedges[u];
    QUELLON_ASSERT(use.face < brep.faces.size() && use.edge < brep.edges.size(), "edge use out of range");
    t.face_uses[use.face].push_back(u);
    t.face_edges[use.face].push_back(use.edge);
    t.edge_faces[use.edge].push_back(use.face);
  }
  for (std::uint32_t v = 0; v < brep.vertices.size(); ++v)
    for (std::uint32_t f : brep.vertices[v].faces) {
      QUELLON_ASSERT(f < brep.faces.size(), "vertex face out of range");
      t.face_vertices[f].push_back(v);
    }
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> pairs;
  // std::minmax returns references into the edge passed in, so the edge must be taken by
  // reference; a by-value parameter would leave them dangling.
  const auto pair_of = [](const BrepEdge& e) { return std::minmax(e.start, e.end); };
  // All pairs are counted before any count is read. Edges 3–5, 5–3 and 3–4 give 2, 2 and 1.
  for (const BrepEdge& e : brep.edges) ++pairs[pair_of(e)];
  for (const BrepEdge& e : brep.edges) t.pair_counts.push_back(pairs[pair_of(e)]);
  return t;
}

// The faces to mesh: with the originals of periodic copies, mapped to their group
// roots, ascending without repeats.
void close_face_list(std::vector<std::uint64_t>& list, const PeriodicMatch& periodic,
                     std::span<const std::uint64_t> groups) {
  // The length is fixed before originals are appended, so only the faces given are looked up as
  // copies. Indexing rather than iterators is needed because push_back may reallocate the list.
  const std::size_t n = list.size();
  for (std::size_t i = 0; i < n; ++i)
    if (list[i] < periodic.faces.size() && periodic.faces[list[i]].is_copy)
      list.push_back(periodic.faces[list[i]].source);
  for (std::uint64_t& f : list) {
    QUELLON_ASSERT(f < groups.size(), "face id beyond the groups");
    // Originals are added before this mapping, so they too are replaced by their group root;
    // several members of one group collapse to a single entry in the sort below.
    f = groups[f];
  }
  sort_unique(list);
}

// The pass's faces numbered into one point list after the samples: each face's own
// points appended, its triangles in point ids, its driver containers rebuilt.
SurfacePass number_faces(const PassSamples& samples, std::vector<std::optional<FaceMesh>>& slots) {
  SurfacePass pass;
  pass.points = samples.points;
  pass.edge_samples = samples.edge_samples;
  pass.face_triangles.resize(slots.size());
  for (std::size_t f = 0; f < slots.size(); ++f) {
    // Holds for merged faces as well, because mesh_surface gives them an empty mesh at the start.
    QUELLON_ASSERT(slots[f].has_value(), "every face meshed");
    FaceMesh& mesh = *slots[f];
    // Own points follow everything numbered so far: after 100 samples, a face 0 with three points
    // takes ids 100 to 102 and face 1 starts at 103. The order of the faces therefore fixes the
    // ids.
    const std::size_t base = pass.points.size();
    pass.points.insert(pass.points.end(), mesh.points.begin(), mesh.points.end());
    mesh.point_ids.assign(mesh.vertices.size(), 0);
    for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
      const VertexKey& key = mesh.vertices[v];
      if (const auto* p = std::get_if<VertexKey::FacePoint>(&key.value)) {
        QUELLON_ASSERT(p->index < mesh.points.size(), "face point out of range");
        mesh.point_ids[v] = static_cast<std::uint32_t>(base + p->index);
      } else if (const auto* k = std::get_if<VertexKey::Vertex>(&key.value)) {
        QUELLON_ASSERT(k->vertex < samples.points.size(), "vertex id out of range");
        mesh.point_ids[v] = k->vertex;
      } else {
        const auto& s = std::get<VertexKey::EdgeSample>(key.value);
        // The lookup goes by the bits of the parameter, so the face mesh must hold exactly the
        // double that was numbered; a recomputed, nearly equal value ends in the assertion.
        const auto it = samples.key_map.find(std::pair{s.edge, std::bit_cast<std::uint64_t>(s.parameter)});
        QUELLON_ASSERT(it != samples.key_map.end(), "no entry found for key");
        mesh.point_ids[v] = it->second;
      }
    }
    auto& tris = pass.face_triangles[f];
    tris.reserve(mesh.triangles.size());
    // Rebuilt from nothing, since a face kept from an earlier pass still has the containers of its
    // previous numbering.
    mesh.vertex_triangles.assign(mesh.vertices.size(), {});
    for (std::uint64_t t = 0; t < mesh.triangles.size(); ++t) {
      std::array<std::uint32_t, 3> ids;
      for (int c = 0; c < 3; ++c) {
        const std::uint64_t v = mesh.triangles[t][c];
        QUELLON_ASSERT(v < mesh.vertices.size(), "triangle corner out of range");
        ids[c] = mesh.point_ids[v];
        mesh.vertex_triangles[v].push_back(t);
      }
      tris.push_back(ids);
    }
    mesh.vertex_of_point.clear();
    for (std::uint64_t v = 0; v < mesh.vertices.size(); ++v) mesh.vertex_of_point[mesh.point_ids[v]] = v;
    // Every vertex has a point id now, so positions stored for unnumbered ones would only shadow
    // the current points in vertex_position.
    mesh.moved.clear();
  }
  return pass;
}

// Hands each triangle of a composite face back to the member whose facet centroid lies
// nearest its own centroid.
void hand_back_composites(const AssembledModel& model, std::span<const std::uint64_t> groups, SurfaceMesh& out) {
  const Plc& plc = model.plc;
  const BrepModel& brep = model.brep;
  const auto centroid = [](const Vec3& a, const Vec3& b, const Vec3& c) {
    return vec3::div(vec3::add(vec3::add(a, b), c), 3.0);
  };
  // Each composite's root followed by its members, ascending; roots ascending.
  std::map<std::uint64_t, std::vector<std::uint64_t>> composites;
  for (std::uint64_t f = 0; f < groups.size(); ++f)
    if (groups[f] != f) composites[groups[f]].push_back(f);
  for (auto& [r, members] : composites) {
    std::vector<std::uint64_t> group{r};
    group.insert(group.end(), members.begin(), members.end());
    std::vector<std::pair<Vec3, std::uint64_t>> centroids;
    // Sums one side per facet as a cheap measure of facet size. The cell below is twice the mean:
    // sides 1, 1, 2 and 2 give 2 · 6 / 4 = 3. The lower bounds avoid a division by zero without
    // facets and a zero cell size.
    double s = 0.0;
    for (std::uint64_t f : group)
      for (std::uint32_t t : brep.faces[f].facets) {
        QUELLON_ASSERT(t < plc.triangles.size(), "facet out of range");
        const Triangle3 p = triangle_points(plc.triangles[t], plc.vertices);
        centroids.emplace_back(centroid(p[0], p[1], p[2]), f);
        s += vec3::norm(vec3::sub(p[1], p[0]));
      }
    const double n = static_cast<double>(centroids.size());
    PointGrid3<std::uint32_t> grid(Vec3{0, 0, 0}, std::max(2 * s / std::max(n, 1.0), 1e-300));
    for (std::uint32_t i = 0; i < centroids.size(); ++i) grid.insert(centroids[i].first, i);
    // The list is taken out before it is cleared, because triangles nearest to the root's own
    // facets are pushed back into the same slot during the loop.
    std::vector<std::array<std::uint32_t, 3>> tris = std::move(out.face_triangles[r]);
    out.face_triangles[r].clear();
    for (const auto& t : tris) {
      const Vec3 c = centroid(out.points[t[0]], out.points[t[1]], out.points[t[2]]);
      const std::optional<std::uint32_t> near = nearest_in_shells(grid, c, 0, [&](std::uint32_t i) {
        const Vec3 d = vec3::sub(centroids[i].first, c);
        return vec3::dot(d, d);
      });
      // Without any facet centroid there is no nearest one, and the triangle stays with the root.
      out.face_triangles[near ? centroids[*near].second : r].push_back(t);
    }
  }
}

double pass_seconds(std::chrono::steady_clock::time_point start) {
  return std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.0);
}

}  // namespace

// The sum of the cross products is twice the area vector: a triangle (0,0,0), (1,0,0), (0,1,0)
// gives (0,0,1) for an area of 0.5. copy_periodic_faces uses only the sign of a dot product, which
// the factor leaves alone. Opposed facets cancel, so a closed face sums to about zero.
Vec3 face_area_vector(const AssembledModel& model, std::uint64_t face) {
  const std::uint64_t faces[] = {face};
  Vec3 sum{0, 0, 0};
  for (const Triangle3& t : face_facets(faces, model.plc, model.brep))
    sum = vec3::add(sum, vec3::cross(vec3::sub(t[1], t[0]), vec3::sub(t[2], t[0])));
  return sum;
}

double face_size_at(const SizeField& field, double h, const Vec3& p) { return std::fmin(field.size_at(p), h); }

// Puts the requested parameters into the sample lists and returns the edges whose samples may have
// changed, so the caller can mesh their faces again. `retries` belongs to the caller and grows
// with each served call; after eight, the next one fails with the outstanding requests. The result
// holds the changed edges in ascending order followed by their periodic partners, so it is not
// sorted as a whole.
quellon::Result<std::vector<std::uint32_t>, SurfaceError> add_requested_samples(
    std::span<const SampleRequest> requests, std::uint64_t& retries, std::vector<std::vector<double>>& samples,
    const PeriodicMatch& periodic, std::span<const std::optional<CurvePolyline>> curves, double t_tol) {
  if (retries >= kMaxSampleRetries)
    return quellon::fail(SurfaceError{SurfaceError::EdgeSamplesNeeded{{requests.begin(), requests.end()}}});
  ++retries;
  std::vector<std::uint32_t> touched;
  for (const SampleRequest& r : requests) {
    QUELLON_ASSERT(r.edge < samples.size(), "requested edge out of range");
    // An edge without a curve has no length to place a parameter on, so its request is passed
    // over.
    if (!curve_length(curves, r.edge)) continue;
    auto [edge, t] = std::pair{r.edge, r.parameter};
    // On a periodic edge the sample goes to the class root, from which copy_partner carries it to
    // the partners; put on the partner alone it would not reach the root.
    if (r.edge < periodic.edges.size() && related(periodic.edges[r.edge]))
      std::tie(edge, t) = root_parameter(periodic.edges, curves, r.edge, r.parameter);
    samples[edge].push_back(t);
    touched.push_back(edge);
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  // The roots are put in order before copying, so that partners receive lists already sorted and
  // spaced.
  normalize_samples(samples, curves, t_tol, touched);
  if (any_related(periodic)) periodic::copy_partner(periodic.edges, samples, curves, sample_normaliser(t_tol));
  // Marks the sorted part of `touched`. The loop appends partners behind it, and the binary search
  // must not look into that unsorted tail. Its iterators are taken anew at each step because
  // push_back may move the list.
  const std::size_t roots = touched.size();
  for (std::uint32_t e = 0; e < periodic.edges.size(); ++e)
    if (related(periodic.edges[e]) && periodic.edges[e].partner != e &&
        std::binary_search(touched.begin(), touched.begin() + static_cast<std::ptrdiff_t>(roots),
                           periodic.edges[e].partner))
      touched.push_back(e);
  return touched;
}

// Rebuilds every periodic copy from its original on each call, not just those meshed in this pass.
// Boundary vertices are matched by position to samples of this pass, while the face's own points
// are shifted. On a mismatch it returns at once, with copies made earlier already stored in their
// slots.
std::optional<SurfaceError> copy_periodic_faces(const AssembledModel& model, const PeriodicMatch& periodic,
                                                const PassSamples& pass, std::vector<std::optional<FaceMesh>>& slots) {
  Vec3 lo{kDoubleMax, kDoubleMax, kDoubleMax}, hi{-kDoubleMax, -kDoubleMax, -kDoubleMax};
  for (const Vec3& p : pass.points)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::fmin(lo[k], p[k]);
      hi[k] = std::fmax(hi[k], p[k]);
    }
  double extent = 0.0;
  for (int k = 0; k < 3; ++k) extent = std::fmax(extent, hi[k] - lo[k]);
  // The matching tolerance is relative to the box of the samples: an extent of 2 gives 2e-7 and
  // grid cells of 8e-7. The floor keeps it positive when all points coincide or there are none.
  const double tol = 1e-7 * std::fmax(extent, 1e-12);
  PointGrid3<std::uint32_t> grid(Vec3{0, 0, 0}, 4 * tol);
  for (std::uint32_t id = 0; id < pass.points.size(); ++id) grid.insert(pass.points[id], id);
  const auto point_of = [&](std::uint32_t id) -> const Vec3& { return pass.points[id]; };
  for (std::size_t c = 0; c < periodic.faces.size(); ++c) {
    const PeriodicFace& rec = periodic.faces[c];
    if (!rec.is_copy) continue;
    QUELLON_ASSERT(rec.source < slots.size() && c < slots.size(), "periodic face out of range");
    if (!slots[rec.source]) continue;
    const FaceMesh& original = *slots[rec.source];
    FaceMesh copy;
    for (const VertexKey& key : original.vertices) {
      if (std::holds_alternative<VertexKey::FacePoint>(key.value)) {
        // The key is kept as it is because it is an index into the face's own point list, and that
        // list is copied below in the same order.
        copy.vertices.push_back(key);
        continue;
      }
      // A vertex or edge sample of the original names B-rep items of the original's boundary. It
      // is resolved to a point, shifted by the offset, and replaced by the key of the sample found
      // there, so the copy joins its own neighbours.
      std::uint32_t id = 0;
      if (const auto* v = std::get_if<VertexKey::Vertex>(&key.value)) {
        id = v->vertex;
      } else {
        const auto& s = std::get<VertexKey::EdgeSample>(key.value);
        const auto it = pass.key_map.find(std::pair{s.edge, std::bit_cast<std::uint64_t>(s.parameter)});
        QUELLON_ASSERT(it != pass.key_map.end(), "no entry found for key");
        id = it->second;
      }
      QUELLON_ASSERT(id < pass.points.size(), "sample id out of range");
      const std::optional<std::uint32_t> found =
          grid.find_near(vec3::add(pass.points[id], rec.offset), tol, point_of);
      if (!found) return SurfaceError{SurfaceError::PeriodicMismatch{static_cast<std::uint32_t>(c)}};
      copy.vertices.push_back(pass.keys[*found]);
    }
    for (const Vec3& p : original.points) copy.points.push_back(vec3::add(p, rec.offset));
    copy.triangles = original.triangles;
    // A copy may face the other way than its original. Swapping two corners then turns each
    // triangle so that its winding follows the copy's facets.
    if (vec3::dot(face_area_vector(model, rec.source), face_area_vector(model, c)) < 0)
      for (auto& t : copy.triangles) std::swap(t[1], t[2]);
    slots[c] = std::move(copy);
  }
  return std::nullopt;
}

// Prepares samples, periodic relations and groups once, then loops over meshing and checking. With
// volume_follows false, the layer caps and exact curves are left empty and samples stay on the
// polylines.
quellon::Result<SurfaceMesh, SurfaceError> mesh_surface(const AssembledModel& model, const SizeField& field,
                                                        const MeshSizing& sizing, bool volume_follows) {
  const Plc& plc = model.plc;
  const BrepModel& brep = model.brep;
  const std::size_t face_count = brep.faces.size(), edge_count = brep.edges.size();
  // Scales; the edges' curvature rules.
  const SurfaceScales scales = surface_scales(plc, sizing);
  const SizeSources sources = sizing::face_sizes(plc, brep, sizing);
  // Edge samples.
  const BrepTables tables = brep_tables(brep);
  std::vector<std::optional<CurvePolyline>> curves;
  curves.reserve(edge_count);
  // One entry per edge, so an edge id indexes curves, samples and the B-rep edges alike.
  for (const BrepEdge& e : brep.edges) curves.push_back(curve::dedup_points(e.points));
  std::vector<std::vector<double>> samples(edge_count);
  {
    const std::vector<double> caps =
        volume_follows ? sizing::layer_edge_caps(plc, brep, sizing::layer_spots(plc, model.side_thickness()),
                                                 model.side_thickness(), tables.edge_faces)
                       : std::vector<double>{};
    const EdgeSamplingContext context{brep,  field, sizing, scales, curves, sources.edge_rules, tables.pair_counts,
                                      caps};
    // Each task writes just the list of its own edge, in a vector sized beforehand, so no locking
    // is needed.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, edge_count), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t e = r.begin(); e != r.end(); ++e)
        samples[e] = sample_edges_task(context, static_cast<std::uint32_t>(e));
    });
    quellon::cancel::check_loop();
  }
  std::vector<std::uint32_t> all_edges(edge_count);
  for (std::uint32_t e = 0; e < edge_count; ++e) all_edges[e] = e;
  normalize_samples(samples, curves, scales.t_tol, all_edges);
  // A volume mesh takes its edge samples on the exact curves; a surface for display keeps
  // them on the polylines, where two edges a hair apart (a thin tube's end ring) stay
  // apart at any sampling, and moves them onto the curves once meshed.
  const BrepSnap shape = curve::discretise_edges(brep);
  std::vector<const SnapCurve*> exact =
      volume_follows ? exact_edge_curves(shape, curves) : std::vector<const SnapCurve*>{};
  // A NURBS or discrete face that no chart holds is meshed on its facets, whose outline
  // its bounds' samples must lie on: the exact curve strays from it by the chords' sag
  // (a STEP loft's ellipse was refused as "an edge sample off the facets").
  for (std::size_t e = 0; e < exact.size(); ++e)
    for (std::uint32_t f : tables.edge_faces[e])
      if (const SurfaceKind kind = brep.face_surface(f).kind(); kind == SurfaceKind::Nurbs || kind == SurfaceKind::Discrete)
        exact[e] = nullptr;
  // Periodic partners share their roots' samples.
  const PeriodicMatch periodic =
      periodic::match_faces(brep, curves, tables.face_edges, sizing.periodic_pairs, 1e-7 * scales.extent);
  // Runs after the normalisation above, so partners take over the roots' cleaned lists, and before
  // grouping and meshing, so both sides of a periodic pair are sampled alike.
  periodic::copy_partner(periodic.edges, samples, curves, sample_normaliser(scales.t_tol));
  // Small faces grouped (never with periodic pairs); interior edges lose their samples.
  FaceGroups groups;
  if (sizing.periodic_pairs.empty()) {
    groups = group_faces(plc, brep, field, sizing);
  } else {
    // With periodic pairs each face is its own root and no edge is interior, which keeps copies
    // and originals matched one to one.
    groups.group.resize(face_count);
    for (std::uint64_t f = 0; f < face_count; ++f) groups.group[f] = f;
    groups.interior.assign(edge_count, 0);
  }
  // An interior edge bounds nothing once its faces are meshed as one, so samples on it would
  // constrain the composite for no gain.
  for (std::size_t e = 0; e < edge_count; ++e)
    if (groups.interior[e]) samples[e].clear();
  // Left empty when no face is a copy; the loop below takes that as the sign to skip
  // copy_periodic_faces.
  std::vector<std::uint8_t> copies;
  if (std::any_of(periodic.faces.begin(), periodic.faces.end(), [](const PeriodicFace& f) { return f.is_copy; }))
    for (const PeriodicFace& f : periodic.faces) copies.push_back(f.is_copy ? 1 : 0);

  CheckState state;
  // From here on state.samples is the one current list; the local vector has been moved from.
  state.samples = std::move(samples);
  state.slots.resize(face_count);
  // Merged faces are never meshed themselves, as close_face_list sends them to their root. The
  // empty mesh fills the slot that number_faces requires.
  for (std::size_t f = 0; f < face_count; ++f)
    if (groups.group[f] != f) state.slots[f].emplace();
  state.extra_points.resize(face_count);
  state.pending.resize(face_count);
  for (std::uint64_t f = 0; f < face_count; ++f) state.pending[f] = f;

  // What the region checks read of the B-rep.
  std::vector<std::array<std::uint32_t, 2>> face_regions;
  std::vector<std::uint32_t> face_surfaces, surface_kinds;
  std::vector<std::array<std::uint32_t, 2>> edge_face_records;
  for (const BrepFace& f : brep.faces) {
    face_regions.push_back({f.regions.front, f.regions.back});
    face_surfaces.push_back(f.surface);
  }
  for (const Surface& s : brep.surfaces) surface_kinds.push_back(static_cast<std::uint32_t>(s.kind()));
  for (const BrepCoedge& use : brep.coedges) edge_face_records.push_back({use.edge, use.face});
  const CheckModel region_model{face_regions, face_surfaces, surface_kinds, edge_face_records};
  // Holds references and spans into the locals above, so those must stay alive and keep their size
  // until the loop ends.
  const CheckInputs check_inputs{brep,
                                 field,
                                 groups.group,
                                 periodic,
                                 curves,
                                 tables.edge_faces,
                                 tables.face_edges,
                                 scales.extent,
                                 scales.t_tol,
                                 [&](const SurfacePass& pass, std::uint32_t region, std::optional<CheckTets> previous) {
                                   const CheckSurface surface{pass.points, pass.edge_samples, pass.face_triangles};
                                   return region::check_region(surface, region_model, region, std::move(previous));
                                 },
                                 volume_follows};

  // Meshing passes, each followed by the checks.
  std::uint64_t retries = 0;
  // Declared outside the loop because the last checked pass is what the result is built from.
  SurfacePass pass;
  auto timer = std::chrono::steady_clock::now();
  // Every face meshed since the last check. A pass that serves sample requests meshes
  // in several rounds and keeps only the askers pending; the checks must still see
  // every face it meshed, or their regions would go unchecked.
  std::vector<std::uint64_t> since_check;
  for (;;) {
    quellon::cancel::check();
    // Repeated in every turn, since the requests and checks below may add faces that are copies or
    // group members. Only roots reach the face jobs.
    close_face_list(state.pending, periodic, groups.group);
    since_check.insert(since_check.end(), state.pending.begin(), state.pending.end());
    // Numbered anew each turn: added samples shift the ids of later ones, and keys in the face
    // meshes are resolved against this numbering.
    PassSamples numbered = number_samples(brep, curves, state.samples, tables.edge_faces, exact);
    const FaceJobInputs job_inputs{plc,
                                   brep,
                                   numbered.points,
                                   numbered.keys,
                                   numbered.edge_samples,
                                   numbered.segments,
                                   tables.face_uses,
                                   tables.face_vertices,
                                   state.extra_points,
                                   copies,
                                   groups.group,
                                   groups.interior,
                                   field,
                                   sizing};
    std::vector<FaceJob> jobs = mesh_face_jobs(job_inputs, state.pending);
    std::vector<SampleRequest> requests;
    bool asks = false;
    for (const FaceJob& job : jobs)
      if (!job.mesh.ok())
        if (const auto* need = std::get_if<SurfaceError::EdgeSamplesNeeded>(&job.mesh.error().value)) {
          asks = true;
          requests.insert(requests.end(), need->samples.begin(), need->samples.end());
        }
    if (asks) {
      // Finished faces are stored and leave the pending list. Faces that asked stay, and so does a
      // face with another error: it is meshed again, and its error is reported only in a turn
      // without requests.
      for (FaceJob& job : jobs)
        if (job.mesh.ok()) {
          state.slots[job.face] = std::move(job.mesh).value();
          std::erase(state.pending, job.face);
        }
      auto touched = add_requested_samples(requests, retries, state.samples, periodic, curves, scales.t_tol);
      if (!touched.ok()) return quellon::fail(std::move(touched).error());
      // A new sample changes the boundary of every face on its edge, so neighbours that were just
      // finished are meshed again too. Otherwise their stored meshes would miss a segment end that
      // the other side uses.
      for (std::uint32_t e : *touched)
        for (std::uint32_t f : tables.edge_faces[e]) state.pending.push_back(f);
      continue;
    }
    for (FaceJob& job : jobs)
      if (!job.mesh.ok()) return quellon::fail(std::move(job.mesh).error());
    for (FaceJob& job : jobs) state.slots[job.face] = std::move(job.mesh).value();
    // Must follow the storing of the jobs' meshes, so that copies are made from the current
    // originals, and precede number_faces, which reads all slots.
    if (!copies.empty())
      if (std::optional<SurfaceError> mismatch = copy_periodic_faces(model, periodic, numbered, state.slots))
        return quellon::fail(std::move(*mismatch));
    pass = number_faces(numbered, state.slots);
    // Cleared before the check, as broken_face would otherwise count the polylines of interior
    // edges as segments left out of the composite.
    for (std::size_t e = 0; e < edge_count; ++e)
      if (groups.interior[e]) pass.edge_samples[e].clear();
    // The timer restarts only after a check, so this covers all the turns that served sample
    // requests as well.
    log::timing("surface.faces", pass_seconds(timer));
    sort_unique(since_check);
    // check_pass reads the pending list as the faces to check and leaves in it the faces to mesh
    // next. The moved-from vector is then cleared to a known empty state for the coming turns.
    state.pending = std::move(since_check);
    since_check.clear();
    quellon::Result<bool, SurfaceError> again = check_pass(pass, check_inputs, state);
    if (!again.ok()) return quellon::fail(std::move(again).error());
    if (!*again) break;
    timer = std::chrono::steady_clock::now();
  }
  // Composite faces hand their triangles back to their members.
  SurfaceMesh out{std::move(pass.points), std::move(pass.edge_samples), std::move(pass.face_triangles),
                  std::move(state.region_checks)};
  // Done after the loop, because the checks look for a composite's triangles in its root's list.
  // The split changes which face lists a triangle, not its corners or the points.
  hand_back_composites(model, groups.group, out);
  return out;
}

}  // namespace tessark::surface
