/*
 * Turns one block's B-rep into a finished tetrahedral mesh, with mesh_block calling the stages in
 * order and returning at the first one that fails. Point indices tie the stages together: surface
 * points keep their numbers, the tetrahedralisation's new points follow them, and the refinement's
 * come last. Regions run in parallel on shared read-only points, write to their own slots, and are
 * joined serially in region order. When a cut model is meshed, its sizes are re-keyed before
 * meshing and the result is renumbered into the model's terms before the finish stage, because
 * everything after that reads the uncut model.
 */
#include "geometry-kernel/tet/mesher/pipeline.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tet/curve/discretise.hpp"
#include "geometry-kernel/tet/finish/finish.hpp"
#include "geometry-kernel/tet/sizing/layers.hpp"
#include "geometry-kernel/tet/sizing/tree.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"
#include "geometry-kernel/tet/surface/regions_closed.hpp"
#include "geometry-kernel/tet/surface/surface_mesher.hpp"

namespace tessark {
namespace {

// Seconds from `start` to now, 0 should the clock run backwards.
double pipeline_seconds_since(log::Instant start) {
  const double s = std::chrono::duration<double>(log::Clock::now() - start).count();
  return s > 0.0 ? s : 0.0;
}

// Flag on the corner indices of points that the refinement adds. Joined point counts are asserted
// to stay below it, so one bit test tells new corners from existing ones.
constexpr std::uint32_t kRefineMark = refine::NEW_POINT_BASE;

// Whether the corner order is a cyclic shift of the ascending order.
bool pipeline_ascending_cycle(const std::array<std::uint32_t, 3>& t) {
  // Exactly the even permutations pass, so two triangles over one vertex set are oriented alike
  // when their answers agree. For example {5, 7, 2} passes through the third clause, while {2, 7,
  // 5} fails all three.
  return (t[0] < t[1] && t[1] < t[2]) || (t[1] < t[2] && t[2] < t[0]) || (t[2] < t[0] && t[0] < t[1]);
}

// An interior point gets id 0 whatever its tag held, so interior points share one class.
PointClass pipeline_class_of(const PointTag& tag) {
  return PointClass{static_cast<std::uint32_t>(tag.kind), tag.kind == PointTagKind::Interior ? 0u : tag.id};
}

PointTag pipeline_tag_of(const PointClass& c) {
  // Kinds 0, 1 and 2 are vertex, edge and face; anything from 3 up falls back to the default tag
  // and its id is dropped.
  if (c.kind >= 3) return PointTag{};
  return PointTag{static_cast<PointTagKind>(c.kind), c.id};
}

// Entry i of one of the cut model's origin lists; past its end a broken invariant.
template <class T>
const T& cut_origin_at(const std::vector<T>& list, std::size_t i, const char* what) {
  QUELLON_ASSERT(i < list.size(), what);
  return list[i];
}

}  // namespace

namespace mesher {

// The ascending order fixed here is the region order of all later stages: slot i of their
// per-region vectors belongs to the i-th id.
std::vector<std::uint32_t> region_ids(const BrepModel& brep) {
  std::vector<std::uint32_t> ids;
  ids.reserve(2 * brep.faces.size());
  for (const BrepFace& f : brep.faces)
    for (std::uint32_t r : {f.regions.front, f.regions.back})
      if (r != 0) ids.push_back(r);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Works in two passes: it first collects the oriented triangles of all faces touching the region,
// then removes the pairs that cancel. Winding and the region across are decided together, so the
// two output lists stay parallel.
RegionBoundary region_boundary(std::span<const BrepFace> faces, std::span<const FaceTriangles> face_triangles,
                               std::uint32_t region) {
  RegionBoundary added;
  std::vector<std::uint32_t> face_of;
  // Faces without a triangle list, or lists without a face, are ignored.
  const std::size_t count = std::min(faces.size(), face_triangles.size());
  const auto add = [&](const std::array<std::uint32_t, 3>& t, std::uint32_t other, std::uint32_t face) {
    added.triangles.push_back(t);
    added.other_side.push_back(other);
    face_of.push_back(face);
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t front = faces[i].regions.front, back = faces[i].regions.back;
    if (back != region && front != region) continue;
    const auto face = static_cast<std::uint32_t>(i);
    for (const auto& [a, b, c] : face_triangles[i]) {
      // The stored winding has the back region on its positive side, so it is kept for the back
      // and swapped for the front. With front 2 and back 1, triangle {a, b, c} enters region 1 as
      // stored with 2 across, and region 2 as {a, c, b} with 1 across.
      if (back == region) {
        if (front == region) add({a, c, b}, region, face);
        add({a, b, c}, front, face);
      } else {
        add({a, c, b}, back, face);
      }
    }
  }

  // Two faces over one vertex set with opposite orientations bound nothing between them.
  absl::flat_hash_map<std::array<std::uint32_t, 3>, absl::InlinedVector<std::uint32_t, 2>> groups;
  groups.reserve(added.triangles.size());
  for (std::size_t k = 0; k < added.triangles.size(); ++k) {
    // The sorted corners are the key, so {7, 2, 5} and {2, 5, 7} land in one group whatever their
    // winding.
    std::array<std::uint32_t, 3> key = added.triangles[k];
    std::sort(key.begin(), key.end());
    groups[key].push_back(static_cast<std::uint32_t>(k));
  }
  std::vector<std::uint8_t> dropped(added.triangles.size(), 0);
  for (const auto& [key, members] : groups) {
    // Only exact pairs can cancel; a vertex set used once, or three times and more, is kept whole.
    if (members.size() != 2) continue;
    const std::uint32_t p = members[0], q = members[1];
    // A sheet with the region on both sides adds two opposite triangles from one face. They must
    // survive, or the sheet would vanish from the region's boundary.
    if (face_of[p] == face_of[q]) continue;
    if (pipeline_ascending_cycle(added.triangles[p]) != pipeline_ascending_cycle(added.triangles[q]))
      dropped[p] = dropped[q] = 1;
  }
  RegionBoundary out;
  // Copying in collection order keeps the output independent of the hash map's iteration order,
  // which has only set flags.
  for (std::size_t k = 0; k < added.triangles.size(); ++k) {
    if (dropped[k]) continue;
    out.triangles.push_back(added.triangles[k]);
    out.other_side.push_back(added.other_side[k]);
  }
  return out;
}

// Passes the whole surface point array instead of a region's share, so corner indices mean the
// same point in all regions and need no mapping when joined.
RegionCdt cdt_job(std::span<const Vec3> points, const RegionBoundary& boundary, std::optional<RegionSeed> seed) {
  return cdt::tetrahedralize(points, boundary.triangles, std::move(seed));
}

// Runs in three steps: seeds are taken out serially, the regions are filled in parallel, and the
// results are joined serially. Only the join assigns final point numbers, since a region's offset
// depends on how many points the regions before it added.
quellon::Result<JoinedRegions, MeshError> tetrahedralize_regions(SurfaceMesh& surface, const BrepModel& brep,
                                                                 std::span<const std::uint32_t> regions) {
  const log::Instant start = log::Clock::now();
  const std::size_t n = regions.size();
  std::vector<std::optional<RegionSeed>> seeds(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Extracting changes the shared map, so it happens before the parallel loop. A region without
    // an entry goes on with an empty seed.
    auto node = surface.region_checks.extract(regions[i]);
    if (!node.empty()) seeds[i] = std::move(node.mapped());
  }
  std::vector<RegionBoundary> boundaries(n);
  std::vector<std::optional<RegionCdt>> results(n);
  // Grain size 1 lets regions be scheduled one by one. Each task writes only to slot i of the
  // presized vectors, so no lock is needed.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      boundaries[i] = region_boundary(brep.faces, surface.face_triangles, regions[i]);
      results[i] = cdt_job(surface.points, boundaries[i], std::move(seeds[i]));
    }
  });
  quellon::cancel::check_loop();
  // Logs are replayed here in region order, not in the order the tasks finished, and before the
  // failure check, so a failed region's log is written too.
  for (const auto& r : results) r->log.replay();
  log::timing("volume.cdt", pipeline_seconds_since(start));

  // Scans in region order, so if regions 3 and 8 both fail, 3 is reported even when 8 failed
  // first. Past this loop every outcome holds tetrahedra, which the std::get below relies on.
  for (std::size_t i = 0; i < n; ++i)
    if (const auto* stuck = std::get_if<CdtStuck>(&results[i]->outcome))
      return quellon::fail(MeshError{MeshError::RegionNotFilled{regions[i], *stuck}});

  JoinedRegions joined;
  joined.points = surface.points;
  joined.tets.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& filled = std::get<CdtTets>(results[i]->outcome);
    // Taken before this region's points are appended. With 100 surface points and 5 new points
    // from the first region, the second region's base is 105 and its corner STEINER_MARK + 2
    // becomes 107. Corners below the mark are surface points and stay as they are.
    const auto base = static_cast<std::uint32_t>(joined.points.size());
    joined.points.insert(joined.points.end(), filled.new_points.begin(), filled.new_points.end());
    for (TetCorners& t : filled.tets)
      for (std::uint32_t& v : t)
        if (v >= STEINER_MARK) v = v - STEINER_MARK + base;
    joined.tets[i] = std::move(filled.tets);
    // Releases the region's result as soon as it is joined, so the separate and joined copies do
    // not all pile up.
    results[i].reset();
  }
  // The refinement marks its own new points with this value, so an existing index reaching it
  // would be taken for a new one.
  QUELLON_ASSERT(joined.points.size() < kRefineMark, "volume mesh: too many points");
  // The refinement needs the same boundaries, so they travel with the tetrahedra instead of being
  // built again.
  joined.boundaries = std::move(boundaries);
  log::metric("volume.steiner_points", static_cast<double>(joined.points.size() - surface.points.size()));
  return joined;
}

// NaN is tested explicitly because std::min would give a result that depends on argument order. If
// both are NaN, the result is NaN.
double refine_cap(const MeshSizing& sizing) {
  const double a = sizing.maxh, b = sizing.limit_3;
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

std::uint64_t refine_limit(const MeshSizing& sizing) { return std::max<std::uint64_t>(sizing.volume_limit, 1); }

RefinedRegion refine_job(std::span<const Vec3> points, std::span<const TetCorners> tets,
                         const RegionBoundary& boundary, const RefineSize& size, std::uint64_t limit) {
  return refine::refine_region(points, tets, boundary.triangles, boundary.other_side, size, limit);
}

// Takes `joined` by value because its point array becomes the start of the mesh's. Fills points,
// tetrahedra and their tags; classes, boundary triangles and segments are left to the caller.
void refine_regions(JoinedRegions joined, std::span<const std::uint32_t> regions, std::size_t surface_points,
                    const SizeField& field, const MeshSizing& sizing, BlockMesh& mesh) {
  const log::Instant start = log::Clock::now();
  const std::size_t n = regions.size();
  QUELLON_ASSERT(joined.tets.size() == n && joined.boundaries.size() == n, "refinement: one record per region");
  const RefineSize size{&field, refine_cap(sizing)};
  const std::uint64_t limit = refine_limit(sizing);
  std::vector<RefinedRegion> refined(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i)
      refined[i] = refine_job(joined.points, joined.tets[i], joined.boundaries[i], size, limit);
  });
  quellon::cancel::check_loop();
  log::timing("volume.refine", pipeline_seconds_since(start));

  // Moved only now, since the parallel jobs read these points until the loop above has ended.
  mesh.points = std::move(joined.points);
  mesh.tets.clear();
  mesh.tet_tags.clear();
  for (std::size_t i = 0; i < n; ++i) {
    RefinedRegion& r = refined[i];
    const std::size_t base = mesh.points.size();
    // Checked before the corners are rewritten, so the 32-bit sum below cannot overflow or carry
    // the mark itself.
    QUELLON_ASSERT(base + r.new_points.size() < kRefineMark, "volume mesh: too many points");
    mesh.points.insert(mesh.points.end(), r.new_points.begin(), r.new_points.end());
    // One tag per tetrahedron, added in the same region order as the tetrahedra, keeps the two
    // lists parallel.
    mesh.tet_tags.insert(mesh.tet_tags.end(), r.tets.size(), regions[i]);
    for (TetCorners& t : r.tets) {
      // Clearing the mark leaves the point's place among this region's new points: with base 200,
      // a marked 4 becomes 204. Unmarked corners already index the joined points.
      for (std::uint32_t& v : t)
        if (v & kRefineMark) v = (v & ~kRefineMark) + static_cast<std::uint32_t>(base);
      mesh.tets.push_back(t);
    }
    r = RefinedRegion{};
  }
  // Counts from the surface points, so the points added by the tetrahedralisation are included
  // along with the refinement's.
  log::metric("volume.interior_points", static_cast<double>(mesh.points.size() - surface_points));
}

// Each pass overwrites the one before, so faces, edges and vertices must run in this order for the
// lowest-dimensional entity to win. Within a pass the last writer wins: a point shared by faces 2
// and 5 that is on no edge ends up tagged 5.
SurfaceTags point_tags(std::uint32_t vertex_count, const SurfaceMesh& surface) {
  const std::size_t n = surface.points.size();
  SurfaceTags out;
  out.tags.assign(n, PointTag{});
  const auto set = [&](std::uint32_t p, PointTagKind kind, std::uint32_t id) {
    QUELLON_ASSERT(p < n, "point tags: a point index beyond the surface points");
    out.tags[p] = PointTag{kind, id};
  };
  for (std::size_t f = 0; f < surface.face_triangles.size(); ++f)
    for (const auto& t : surface.face_triangles[f])
      for (std::uint32_t p : t) set(p, PointTagKind::Surface, static_cast<std::uint32_t>(f));
  for (std::size_t e = 0; e < surface.edge_samples.size(); ++e) {
    const auto& line = surface.edge_samples[e];
    const auto edge = static_cast<std::uint32_t>(e);
    for (std::uint32_t p : line) set(p, PointTagKind::Curve, edge);
    // Writing the bound as j + 1 keeps an empty polyline from wrapping the unsigned size. Four
    // samples give three segments, and a single sample gives none.
    for (std::size_t j = 0; j + 1 < line.size(); ++j) out.segments.push_back(BoundaryEdge{{line[j], line[j + 1]}, edge});
  }
  // Relies on the surface points starting with the B-rep vertices in their own order, so vertex v
  // is point v.
  for (std::uint32_t v = 0; v < vertex_count; ++v) set(v, PointTagKind::Vertex, v);
  return out;
}

// First builds the complete old-to-new numbering, then moves points and classes, then rewrites all
// that refers to points, regions, faces or edges. Expects classes, boundary triangles and segments
// to be filled in already, still in the cut model's ids.
void to_model_terms(BlockMesh& mesh, const CutModel& cut, std::uint32_t model_vertex_count) {
  const std::size_t n = mesh.points.size();
  QUELLON_ASSERT(mesh.point_classes.size() == n, "cut renumbering: one tag per point");
  const std::size_t cut_vertices = std::min(cut.model.brep.vertices.size(), cut.vertex_origins.size());
  std::vector<std::uint32_t> renumber(n);
  std::vector<std::uint8_t> taken(n, 0);
  std::uint64_t next = model_vertex_count;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t k = 0;
    // With 8 model vertices, a cut vertex tracing to model vertex 6 takes number 6, while the
    // first point without a model vertex takes 8 and the next 9. Slots 0 to 7 are thus reserved
    // for model vertices.
    if (i < cut_vertices && cut.vertex_origins[i].kind == PointTagKind::Vertex) k = cut.vertex_origins[i].id;
    else k = next++;
    // Two cut vertices tracing to one model vertex would overwrite a point and leave a
    // slot unset.
    QUELLON_ASSERT(k < n, "cut renumbering: a new number beyond the points");
    // Together with the range check this proves a permutation: n distinct numbers below n fill all
    // the slots. A model vertex that no cut vertex traces to leaves a gap, which pushes some other
    // number up to n and trips the range check.
    QUELLON_ASSERT(!taken[k], "cut renumbering: two points take number " + std::to_string(k));
    taken[k] = 1;
    renumber[i] = static_cast<std::uint32_t>(k);
  }

  // An origin may be of another kind than the cut entity. A cut vertex lying on a model edge, for
  // instance, takes that edge's class.
  const auto translate = [&](const PointClass& c) -> PointClass {
    switch (c.kind) {
      case 0:
        return pipeline_class_of(cut_origin_at(cut.vertex_origins, c.id, "cut renumbering: a vertex beyond the vertex map"));
      case 1:
        return pipeline_class_of(cut_origin_at(cut.edge_origins, c.id, "cut renumbering: an edge beyond the edge map"));
      case 2: {
        const FaceOrigin& face = cut_origin_at(cut.face_origins, c.id, "cut renumbering: a face beyond the face map");
        // Only flag 1 names a model face. Points on other cut faces become interior, matching the
        // boundary triangles dropped below.
        if (face.flag == 1) return PointClass{2, face.face};
        return PointClass{3, 0};
      }
      default:
        return PointClass{3, 0};
    }
  };
  // Fresh arrays are needed because moving in place would overwrite entries not yet read.
  std::vector<Vec3> points(n);
  std::vector<PointClass> classes(n);
  for (std::size_t i = 0; i < n; ++i) {
    points[renumber[i]] = mesh.points[i];
    classes[renumber[i]] = translate(mesh.point_classes[i]);
  }
  mesh.points = std::move(points);
  mesh.point_classes = std::move(classes);

  const auto point = [&](std::uint32_t i) {
    QUELLON_ASSERT(i < n, "cut renumbering: a corner beyond the points");
    return renumber[i];
  };
  // Sides of boundary triangles pass through this as well, so a side with region 0 needs an entry
  // in the map too.
  const auto region = [&](std::uint32_t r) {
    return cut_origin_at(cut.region_origins, r, "cut renumbering: a region beyond the region map");
  };
  for (TetCorners& t : mesh.tets)
    for (std::uint32_t& v : t) v = point(v);
  for (std::uint32_t& r : mesh.tet_tags) r = region(r);

  std::vector<BoundaryTriangle> triangles;
  for (const BoundaryTriangle& t : mesh.boundary_triangles) {
    const FaceOrigin& face = cut_origin_at(cut.face_origins, t.face, "cut renumbering: a face beyond the face map");
    // A triangle on a face that the cut introduced lies inside the model, so it is no boundary
    // there.
    if (face.flag != 1) continue;
    triangles.push_back(BoundaryTriangle{region(t.side0), region(t.side1),
                                         {point(t.corners[0]), point(t.corners[1]), point(t.corners[2])},
                                         face.face});
  }
  mesh.boundary_triangles = std::move(triangles);

  std::vector<BoundaryEdge> segments;
  for (const BoundaryEdge& s : mesh.boundary_edges) {
    const PointTag& origin = cut_origin_at(cut.edge_origins, s.curve, "cut renumbering: an edge beyond the edge map");
    // Segments along cut edges that trace to no model edge are dropped in the same way.
    if (origin.kind != PointTagKind::Curve) continue;
    segments.push_back(BoundaryEdge{{point(s.points[0]), point(s.points[1])}, origin.id});
  }
  mesh.boundary_edges = std::move(segments);
}

// Puts the slave face's corners into a grid, shifts each master corner by the pair's translation
// and looks for a slave corner near the result. A master corner without a match adds no entry, so
// the output can be shorter than the face's corner list.
std::vector<std::array<std::uint64_t, 2>> periodic_point_pairs(std::span<const Vec3> points,
                                                               std::span<const BoundaryTriangle> boundary,
                                                               std::span<const PeriodicPair> pairs) {
  std::vector<std::array<std::uint64_t, 2>> out;
  if (pairs.empty()) return out;
  Vec3 lo{}, hi{};
  lo.fill(std::numeric_limits<double>::max());
  hi.fill(-std::numeric_limits<double>::max());
  for (const Vec3& p : points)
    for (int k = 0; k < 3; ++k) {
      // Skips NaN coordinates so that they cannot disturb the box.
      if (std::isnan(p[k])) continue;
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  const double d = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                             (hi[2] - lo[2]) * (hi[2] - lo[2]));
  // A box diagonal of 2 gives a tolerance of 2e-6 and grid cells of 8e-6. The floor keeps both
  // above zero when all points coincide.
  const double tol = std::max(d, 1e-300) * 1e-6;
  const auto point_of = [&](std::uint32_t i) -> const Vec3& {
    QUELLON_ASSERT(i < points.size(), "periodic pairing: a corner beyond the points");
    return points[i];
  };
  // A corner shared by several triangles is listed once, so it yields at most one match per pair.
  // Sorting makes the output follow ascending master numbers.
  const auto corners = [&](std::uint32_t face) {
    std::vector<std::uint32_t> list = blocks::collect_face_corners(boundary, face);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
  };
  for (const PeriodicPair& pair : pairs) {
    // A new grid per pair keeps the slave corners of other pairs out of the search.
    PointGrid<std::uint32_t, 3> grid({0.0, 0.0, 0.0}, 4.0 * tol);
    for (std::uint32_t s : corners(pair.slave)) grid.insert(point_of(s), s);
    for (std::uint32_t m : corners(pair.master)) {
      const Vec3& p = point_of(m);
      const Vec3 q{p[0] + pair.translation[0], p[1] + pair.translation[1], p[2] + pair.translation[2]};
      if (const auto s = grid.find_near(q, tol, point_of)) out.push_back({m, *s});
    }
  }
  return out;
}

// Expects face, edge and region ids in the terms of `model`, so a mesh made from a cut model must
// have been through to_model_terms.
VolumeMesh volume_mesh(BlockMesh mesh, const AssembledModel& model, std::span<const PeriodicPair> pairs) {
  const log::Instant start = log::Clock::now();
  const BrepModel& brep = model.brep;
  VolumeMesh out;
  out.boundary.reserve(mesh.boundary_triangles.size());
  for (const BoundaryTriangle& t : mesh.boundary_triangles) {
    BoundaryTri b;
    b.corners = {t.corners[0], t.corners[1], t.corners[2]};
    b.front = t.side0;
    b.back = t.side1;
    b.surface = t.face;
    // For a face index beyond the model's faces, the sheet and PLC fields keep their defaults.
    if (t.face < brep.faces.size()) {
      b.face_tag = brep.faces[t.face].sheet;
      b.reserved = brep.faces[t.face].plc_face;
    }
    out.boundary.push_back(b);
  }
  // Copied, not moved, because the periodic pairing below reads the points again.
  out.points = mesh.points;
  out.tets.reserve(mesh.tets.size());
  for (const TetCorners& t : mesh.tets) out.tets.push_back({t[0], t[1], t[2], t[3]});
  out.tet_regions = mesh.tet_tags;
  out.carriers = model.plc.carriers;
  out.face_list = model.plc.face_solids;
  out.point_tags.reserve(mesh.point_classes.size());
  for (const PointClass& c : mesh.point_classes) out.point_tags.push_back(pipeline_tag_of(c));
  out.features.reserve(mesh.boundary_edges.size());
  for (const BoundaryEdge& s : mesh.boundary_edges) out.features.push_back(FeatureSeg{{s.points[0], s.points[1]}, s.curve});
  out.periodic_pairs = periodic_point_pairs(mesh.points, mesh.boundary_triangles, pairs);
  out.vertex_count = brep.vertices.size();
  log::timing("finish.output", pipeline_seconds_since(start));
  return out;
}

quellon::Result<VolumeMesh, MeshError> mesh_block(const AssembledModel& model, const CutModel* cut,
                                                  const SizeField& field, const MeshSizing& sizing,
                                                  std::optional<BlockMesh>* unfinished) {
  // `meshed` and `used` serve the stages up to the renumbering; the output is built from `model`
  // and `sizing`.
  const AssembledModel& meshed = cut ? cut->model : model;
  const BrepModel& brep = meshed.brep;
  std::optional<MeshSizing> cut_sizing;
  if (cut) cut_sizing = blocks::cut_sizing(sizing, *cut);
  const MeshSizing& used = cut ? *cut_sizing : sizing;

  auto surface_result = surface::mesh_surface(meshed, field, used);
  if (!surface_result.ok()) return quellon::fail(MeshError{MeshError::Surface{std::move(surface_result).error()}});
  SurfaceMesh surface = std::move(surface_result).value();

  const std::vector<std::uint32_t> regions = region_ids(brep);
  // Runs before the volume work, so a leaking region is reported with its open edges and does not
  // reach the tetrahedralisation.
  if (const auto open = surface::check_regions_closed(regions, surface, brep))
    return quellon::fail(MeshError{MeshError::RegionNotClosed{open->region, open->open_edges, open->at}});

  auto joined = tetrahedralize_regions(surface, brep, regions);
  if (!joined.ok()) return quellon::fail(std::move(joined).error());
  BlockMesh mesh;
  refine_regions(std::move(joined).value(), regions, surface.points.size(), field, used, mesh);

  SurfaceTags tags = point_tags(static_cast<std::uint32_t>(brep.vertices.size()), surface);
  mesh.point_classes.reserve(mesh.points.size());
  for (const PointTag& t : tags.tags) mesh.point_classes.push_back(pipeline_class_of(t));
  // Surface points come first in the mesh, so growing the list gives all points added by the
  // volume stages the interior class. The renumbering requires one class per point.
  mesh.point_classes.resize(mesh.points.size(), PointClass{3, 0});
  const std::size_t faces = std::min(brep.faces.size(), surface.face_triangles.size());
  // Triangles are taken as stored, front region as side0 and back as side1, one record per
  // triangle even when two regions share it. The cancellation in region_boundary does not apply
  // here.
  for (std::size_t f = 0; f < faces; ++f)
    for (const auto& t : surface.face_triangles[f])
      mesh.boundary_triangles.push_back(
          BoundaryTriangle{brep.faces[f].regions.front, brep.faces[f].regions.back, t, static_cast<std::uint32_t>(f)});
  mesh.boundary_edges = std::move(tags.segments);
  // Must follow the filling of classes, triangles and segments, since it translates all of them at
  // once.
  if (cut) to_model_terms(mesh, *cut, static_cast<std::uint32_t>(model.brep.vertices.size()));
  // The surface mesh is no longer needed, so its memory is released before the finish stage.
  surface = SurfaceMesh{};
  // With a cut, `used` refers into this optional and must not be read from here on; the code below
  // reads `sizing`.
  cut_sizing.reset();
  // Copied before the finish stage changes the mesh, but after the renumbering, so the copy is in
  // the model's terms.
  if (unfinished) *unfinished = mesh;

  const log::Instant t0 = log::Clock::now();
  // Built from the uncut model, whose edge and face ids the mesh carries by now.
  const BrepSnap snap = curve::discretise_edges(model.brep);
  log::timing("finish.shape", pipeline_seconds_since(t0));
  std::vector<std::uint32_t> kept_faces;
  // Read from `sizing`, whose face ids are the model's. A face may occur in several pairs, hence
  // the sort and unique below.
  for (const PeriodicPair& p : sizing.periodic_pairs) {
    kept_faces.push_back(p.master);
    kept_faces.push_back(p.slave);
  }
  std::sort(kept_faces.begin(), kept_faces.end());
  kept_faces.erase(std::unique(kept_faces.begin(), kept_faces.end()), kept_faces.end());
  // Per face of the model meshed here (a block's faces are its own).
  const std::vector<double> tolerances =
      sizing::layer_tolerances(brep, sizing::layer_spots(meshed.plc, meshed.side_thickness()));
  const FinishStats stats = finish::run(mesh, &snap, std::move(kept_faces), tolerances);
  log::timing("finish.improve", pipeline_seconds_since(t0));
  log::metric("finish.snap_left", static_cast<double>(stats.snap_left));
  log::metric("finish.improve_flips", static_cast<double>(stats.flips[0] + stats.flips[1] + stats.flips[2]));
  log::metric("finish.improve_moves", static_cast<double>(stats.moves));
  log::metric("finish.improve_bad_before", static_cast<double>(stats.bad_before));
  log::metric("finish.improve_bad_after", static_cast<double>(stats.bad_after));

  // The periodic pairing runs on the finished points, so it compares positions as they are after
  // the finish stage.
  return volume_mesh(std::move(mesh), model, sizing.periodic_pairs);
}

}  // namespace mesher

namespace blocks {

// Several cut items may trace to one model id, and each gets the value. With model ids {7, none,
// 7} and values (7, 0.5), (7, 0.9), the result is (0, 0.5), (2, 0.5).
SizeList matching_pairs(std::span<const std::optional<std::uint32_t>> model_of, const SizeList& values) {
  absl::flat_hash_map<std::uint32_t, double> first;
  first.reserve(values.size());
  // try_emplace leaves an existing key alone, so the first of repeated entries wins.
  for (const auto& [id, value] : values) first.try_emplace(id, value);
  SizeList out;
  for (std::size_t i = 0; i < model_of.size(); ++i) {
    if (!model_of[i]) continue;
    if (const auto hit = first.find(*model_of[i]); hit != first.end())
      out.emplace_back(static_cast<std::uint32_t>(i), hit->second);
  }
  return out;
}

// Repeats are kept: two triangles sharing an edge give six entries, and the periodic pairing
// removes the duplicates itself.
std::vector<std::uint32_t> collect_face_corners(std::span<const BoundaryTriangle> boundary, std::uint32_t face) {
  std::vector<std::uint32_t> out;
  for (const BoundaryTriangle& t : boundary)
    if (t.face == face) out.insert(out.end(), t.corners.begin(), t.corners.end());
  return out;
}

// Inverts the lookup: the origin lists give each cut edge or face its model id, and matching_pairs
// spreads the model's values over them. Cut items without a model edge or face get no entry of
// their own.
MeshSizing cut_sizing(const MeshSizing& sizing, const CutModel& cut) {
  std::vector<std::optional<std::uint32_t>> edge_of(cut.edge_origins.size());
  for (std::size_t i = 0; i < edge_of.size(); ++i)
    if (cut.edge_origins[i].kind == PointTagKind::Curve) edge_of[i] = cut.edge_origins[i].id;
  std::vector<std::optional<std::uint32_t>> face_of(cut.face_origins.size());
  for (std::size_t i = 0; i < face_of.size(); ++i)
    if (cut.face_origins[i].flag == 1) face_of[i] = cut.face_origins[i].face;
  // Starting from a full copy leaves all other settings, including the periodic pairs, as they
  // were; only the four lists below change.
  MeshSizing out = sizing;
  out.face_sizes = matching_pairs(face_of, sizing.face_sizes);
  out.face_curvature = matching_pairs(face_of, sizing.face_curvature);
  out.edge_sizes = matching_pairs(edge_of, sizing.edge_sizes);
  out.edge_curvature = matching_pairs(edge_of, sizing.edge_curvature);
  return out;
}

}  // namespace blocks
}  // namespace tessark
