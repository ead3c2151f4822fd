/*
 * Finds which edges of one region's surface mesh are absent from a Delaunay tetrahedralisation of
 * that region's points. check_region gathers the region's vertices, brings the tetrahedralisation
 * handed in up to date through update_kept or builds a new one, and turns the tetrahedra into a
 * set of edge keys. Kept points carry no surface numbers, so a coordinate lookup translates them
 * before any edge is compared. The model's edge chains are tested first, because the later pass
 * over the face triangles leaves out edges already met as segments.
 */
#include "geometry-kernel/tet/volume/region.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/predicates.hpp"

namespace tessark {
namespace {

constexpr std::uint32_t ENCLOSING = 4;

// A vertex pair as one key, smaller number first.
std::uint64_t region_edge_key(std::uint32_t a, std::uint32_t b) {
  // Pairs (5, 2) and (2, 5) both become 2 in the high half and 5 in the low half. Sorting keys
  // therefore orders edges by smaller, then larger vertex, which gives missing_edges its order
  // within a face.
  if (a > b) std::swap(a, b);
  return (std::uint64_t{a} << 32) | b;
}

const Vec3& point_of_vertex(std::span<const Vec3> points, std::uint32_t v) {
  QUELLON_ASSERT(v < points.size(), "index out of range: surface vertex");
  return points[v];
}

bool bounds_region(const CheckModel& model, std::size_t face, std::uint32_t region) {
  QUELLON_ASSERT(face < model.face_regions.size(), "index out of range: face");
  const auto& sides = model.face_regions[face];
  return sides[0] == region || sides[1] == region;
}

bool inside_box(const Vec3& p, const Vec3& lo, const Vec3& hi) {
  for (int a = 0; a < 3; ++a)
    if (!(p[a] >= lo[a] && p[a] <= hi[a])) return false;  // a NaN is outside
  return true;
}

// Takes the gone points out of the kept tetrahedralisation, renumbers the survivors
// and inserts the new points. False when a removal fails (the record is then spoilt).
bool update_kept(CheckTets& kept, std::span<const std::uint32_t> gone, std::span<const Vec3> fresh) {
  // Removal comes first, while vertex numbers still match the old point list. The gone indices
  // must be ascending, since a single cursor runs along them below. With five points and gone =
  // {1, 3}, renumber becomes {0, NONE, 1, NONE, 2}, so a corner 8 (point 4) turns into 6.
  RegionTets& dt = kept.delaunay;
  for (const std::uint32_t g : gone)
    if (!dt.remove_vertex(g + ENCLOSING)) return false;
  std::vector<std::uint32_t> renumber(kept.points.size(), NONE);
  std::vector<Vec3> survivors;
  survivors.reserve(kept.points.size() - gone.size() + fresh.size());
  for (std::size_t i = 0, next_gone = 0; i < kept.points.size(); ++i) {
    if (next_gone < gone.size() && gone[next_gone] == i) {
      ++next_gone;
      continue;
    }
    renumber[i] = static_cast<std::uint32_t>(survivors.size());
    survivors.push_back(kept.points[i]);
  }
  // The four enclosing vertices stay in front, so survivor k lands at vertex k + 4, as the
  // renumbered corners expect.
  dt.points.resize(ENCLOSING);
  dt.points.insert(dt.points.end(), survivors.begin(), survivors.end());
  for (std::size_t s = 0; s < dt.tets.slot_count(); ++s) {
    // Freed slots keep stale corners that may name a gone point; its NONE plus 4 would wrap round
    // to 3, an enclosing vertex.
    if (!dt.tets.live[s]) continue;
    for (std::uint32_t& c : dt.tets.corners[s])
      if (c >= ENCLOSING) c = renumber[c - ENCLOSING] + ENCLOSING;
  }
  kept.points = std::move(survivors);
  dt.insert_points(fresh);
  // Appended in the order given to insert_points, and only after the renumbering, which covers old
  // points alone.
  kept.points.insert(kept.points.end(), fresh.begin(), fresh.end());
  return true;
}

// Whether every corner of the face's triangles lies exactly in the plane of its first
// triangle.
bool exactly_flat(std::span<const Vec3> points, const std::vector<std::array<std::uint32_t, 3>>& triangles) {
  // The list must not be empty, as its first triangle is read at once; check_region passes over
  // faces without triangles before calling this.
  const Vec3 &a = point_of_vertex(points, triangles[0][0]), &b = point_of_vertex(points, triangles[0][1]),
             &c = point_of_vertex(points, triangles[0][2]);
  for (const auto& t : triangles)
    for (const std::uint32_t v : t)
      if (predicates::orient3d(a, b, c, point_of_vertex(points, v)) != 0.0) return false;  // NaN too
  return true;
}

}  // namespace

namespace region {

bool point_unseen(const CoordMap& map, std::span<const Vec3> points, std::size_t index) {
  QUELLON_ASSERT(index < points.size(), "index out of range: point");
  return map.empty() || !map.contains(coord_bits(points[index]));
}

std::optional<std::uint32_t> next_unseen_vertex(std::span<const std::uint32_t> vertices, std::size_t& pos,
                                                std::span<const Vec3> points, const CoordSet& seen) {
  while (pos < vertices.size()) {
    const std::uint32_t v = vertices[pos++];
    if (!seen.contains(coord_bits(point_of_vertex(points, v)))) return v;
  }
  return std::nullopt;
}

RegionCheck check_region(const CheckSurface& surface, const CheckModel& model, std::uint32_t region,
                         std::optional<CheckTets> previous) {
  RegionCheck out;
  const std::span<const Vec3> points = surface.points;
  const std::size_t face_count = std::min(model.face_regions.size(), surface.face_triangles.size());

  std::vector<std::uint32_t> vertices;
  for (std::size_t f = 0; f < face_count; ++f)
    if (bounds_region(model, f, region))
      for (const auto& t : surface.face_triangles[f]) vertices.insert(vertices.end(), t.begin(), t.end());
  // A vertex shared by several triangles is kept once, and the ascending order decides the order
  // of points in a fresh build.
  std::sort(vertices.begin(), vertices.end());
  vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
  CoordMap coord_map;
  coord_map.reserve(vertices.size());
  // Should two vertices have identical coordinate bits, the larger number stays in the map,
  // because the vertices come in ascending order.
  for (const std::uint32_t v : vertices) coord_map.insert_or_assign(coord_bits(point_of_vertex(points, v)), v);

  const std::string name = "region " + std::to_string(region) + ": ";
  if (previous) {
    CheckTets& kept = *previous;
    const std::size_t n = kept.points.size();
    std::vector<std::uint32_t> gone;
    for (std::size_t i = 0; i < n; ++i)
      if (point_unseen(coord_map, kept.points, i)) gone.push_back(static_cast<std::uint32_t>(i));
    // With 80 kept points, 10 gone still allows an update (80 > 80 is false), while 11 gone leads
    // to a fresh build.
    if (8 * gone.size() > n) {
      out.log.debug("volume.check", name + std::to_string(gone.size()) + " of " + std::to_string(n) +
                                        " points gone, made afresh");
      previous.reset();
    } else {
      // Gone points may stay in this set: no current vertex has their coordinates, or they would
      // not count as gone.
      CoordSet before;
      before.reserve(n);
      for (const Vec3& p : kept.points) before.insert(coord_bits(p));
      std::vector<Vec3> fresh;
      std::size_t pos = 0;
      while (const auto v = next_unseen_vertex(vertices, pos, points, before)) fresh.push_back(points[*v]);
      out.log.debug("volume.check", name + std::to_string(gone.size()) + " points gone, " +
                                        std::to_string(fresh.size()) + " new, kept");
      const bool in_box = std::all_of(fresh.begin(), fresh.end(), [&](const Vec3& p) {
        return inside_box(p, kept.delaunay.box_min, kept.delaunay.box_max);
      });
      // The box test comes first, so a point outside it stops the update before anything is
      // changed. If update_kept itself fails, the half-changed record must not be used again, and
      // the reset below sends control to the fresh build.
      if (in_box && update_kept(kept, gone, fresh)) {
        out.kept = std::move(kept);
      } else {
        out.log.debug("volume.check", name + "the kept tetrahedralization does not update, made afresh");
        previous.reset();
      }
    }
  }
  // After a successful update `previous` still holds a value, though a moved-from one, so this
  // branch runs only when none was given or it was reset. Indexing points[v] needs no check here,
  // as filling coord_map has already checked each vertex.
  if (!previous) {
    out.kept.points.reserve(vertices.size());
    for (const std::uint32_t v : vertices) out.kept.points.push_back(points[v]);
    out.kept.delaunay = RegionTets::build(out.kept.points);
  }

  // ids[i] is the surface vertex of kept point i. After an update the order is survivors, then
  // fresh points, not ascending vertices, hence the lookup by coordinates. Survivors were tested
  // against coord_map and the other points come from its vertices, so a failed lookup means broken
  // bookkeeping.
  std::vector<std::uint32_t> ids;
  ids.reserve(out.kept.points.size());
  for (const Vec3& p : out.kept.points) {
    const auto it = coord_map.find(coord_bits(p));
    QUELLON_ASSERT(it != coord_map.end(), "no entry found for key");
    ids.push_back(it->second);
  }
  absl::flat_hash_set<std::uint64_t> tet_edges;
  for (const TetCorners& t : out.kept.delaunay.live_tets())
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) tet_edges.insert(region_edge_key(ids[t[i]], ids[t[j]]));

  // Segments, edges in ascending number: a segment shared by two chains keeps the
  // orientation of the first.
  std::vector<std::uint32_t> edges;
  // An edge between two faces of the region is collected once for each record, so duplicates are
  // dropped after sorting.
  for (const auto& [edge, face] : model.edge_faces)
    if (bounds_region(model, face, region)) edges.push_back(edge);
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  // Holds the present segments as well as the missing ones, because the face pass below uses it to
  // keep segments out of missing_edges.
  absl::flat_hash_set<std::uint64_t> segments_seen;
  for (const std::uint32_t e : edges) {
    QUELLON_ASSERT(e < surface.edge_chains.size(), "index out of range: edge");
    const std::vector<std::uint32_t>& chain = surface.edge_chains[e];
    // Written as k + 1 < size so that an empty chain does not underflow; chains of zero or one
    // sample give no segment.
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
      const std::uint64_t key = region_edge_key(chain[k], chain[k + 1]);
      if (!segments_seen.insert(key).second) continue;
      if (!tet_edges.contains(key)) out.missing_segments.emplace_back(chain[k], chain[k + 1]);
    }
  }
  std::sort(out.missing_segments.begin(), out.missing_segments.end());

  // Edges inside faces that are not exactly flat planes.
  struct Side {
    std::uint64_t edge;
    std::uint32_t opposite;
  };
  std::vector<Side> sides;
  for (std::size_t f = 0; f < face_count; ++f) {
    if (!bounds_region(model, f, region)) continue;
    const auto& triangles = surface.face_triangles[f];
    if (triangles.empty()) continue;
    QUELLON_ASSERT(f < model.face_surfaces.size() && model.face_surfaces[f] < model.surface_kinds.size(),
                   "index out of range: face surface");
    // Being of plane kind is not enough to skip a face: if one corner is off the plane of the
    // first triangle by the exact test, its inner edges are checked like those of a curved face.
    if (model.surface_kinds[model.face_surfaces[f]] == 0 && exactly_flat(points, triangles)) continue;
    sides.clear();
    for (const auto& [p0, p1, p2] : triangles) {
      sides.push_back({region_edge_key(p0, p1), p2});
      sides.push_back({region_edge_key(p1, p2), p0});
      sides.push_back({region_edge_key(p2, p0), p1});
    }
    // Sorted by edge, each edge's opposite vertices in triangle order.
    std::stable_sort(sides.begin(), sides.end(), [](const Side& x, const Side& y) { return x.edge < y.edge; });
    // Each run i..j holds the triangles around one edge. Triangles (1, 2, 3) and (2, 1, 4) give
    // edge (1, 2) a run of two with opposites 3 and 4, so it is flippable when (3, 4) is a
    // tetrahedron edge. A run of one or of three and more is never flippable.
    for (std::size_t i = 0; i < sides.size();) {
      std::size_t j = i;
      while (j < sides.size() && sides[j].edge == sides[i].edge) ++j;
      const std::uint64_t key = sides[i].edge;
      if (!tet_edges.contains(key) && !segments_seen.contains(key)) {
        const bool flippable =
            j - i == 2 && tet_edges.contains(region_edge_key(sides[i].opposite, sides[i + 1].opposite));
        out.missing_edges.push_back({static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key),
                                     static_cast<std::uint32_t>(f), static_cast<std::uint8_t>(flippable)});
      }
      i = j;
    }
  }
  return out;
}

}  // namespace region

namespace mesher {

std::array<std::pair<std::uint32_t, Vec3>, 3> triangle_corner_points(const std::array<std::uint32_t, 3>& triangle,
                                                                     std::span<const Vec3> points) {
  return {{{triangle[0], point_of_vertex(points, triangle[0])},
           {triangle[1], point_of_vertex(points, triangle[1])},
           {triangle[2], point_of_vertex(points, triangle[2])}}};
}

std::array<std::uint32_t, 3> remap_triangle(const std::array<std::uint32_t, 3>& triangle,
                                            std::span<const std::uint32_t> renumber) {
  std::array<std::uint32_t, 3> out{};
  for (int k = 0; k < 3; ++k) {
    // Only the corner is checked; the entry found is copied as it stands, even if it is NONE.
    QUELLON_ASSERT(triangle[k] < renumber.size(), "index out of range: triangle corner");
    out[k] = renumber[triangle[k]];
  }
  return out;
}

}  // namespace mesher
}  // namespace tessark
