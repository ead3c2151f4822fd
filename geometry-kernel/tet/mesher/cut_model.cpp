/*
 * Builds the model cut along a block plan and traces its faces, edges and vertices back to the
 * source model. CutModel::build adds one sheet per cut, reassembles the scene, gives each region a
 * separate number per block, drops cut triangles outside the solids and rebuilds the B-rep. The
 * traces then run from faces to edges to vertices, each using the one before. If assembly fails or
 * the result no longer covers the source's corners and faces, build returns an error instead of a
 * partial model.
 */
#include "geometry-kernel/tet/mesher/cut_model.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/internal_error.hpp"
#include "geometry-kernel/brep/build_brep.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/scene/assemble.hpp"

namespace tessark {
namespace {

// Marks a source triangle that belongs to no B-rep face.
constexpr std::uint32_t kNoSourceFace = 0xFFFFFFFFu;

// The leaf block reached from the root; `upper(split)` chooses the side at each split.
template <class Upper>
std::uint32_t cut_descend(const BlockPlan& plan, Upper&& upper) {
  std::uint32_t node = 0;
  for (std::size_t steps = 0;; ++steps) {
    QUELLON_ASSERT(node < plan.nodes.size(), "block plan: a node beyond the nodes");
    // A path without repeats takes fewer steps than there are nodes, so this stops the loop if
    // child indices form a cycle.
    QUELLON_ASSERT(steps < plan.nodes.size(), "block plan: a path that does not end in a leaf");
    const BlockNode& n = plan.nodes[node];
    if (const auto* leaf = std::get_if<BlockNode::Leaf>(&n.value)) return leaf->block;
    const auto& split = std::get<BlockNode::Split>(n.value);
    QUELLON_ASSERT(split.axis < 3, "block plan: a split axis beyond z");
    node = upper(split) ? split.upper : split.lower;
  }
}

// The triangle's centroid; on an axis where the corners agree, their common value (a
// triangle in a cut plane stays in it whatever the rounding of the mean).
Vec3 cut_centroid(const Plc& plc, const PlcTriangle& t) {
  const Vec3 &a = plc.vertices[t[0]], &b = plc.vertices[t[1]], &c = plc.vertices[t[2]];
  Vec3 out{};
  for (int k = 0; k < 3; ++k) out[k] = (a[k] == b[k] && b[k] == c[k]) ? a[k] : (a[k] + b[k] + c[k]) / 3.0;
  return out;
}

// The distance from m to the polyline, +inf for fewer than two points.
double cut_polyline_distance(const Vec3& m, std::span<const Vec3> line) {
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const Vec3 ab = vec3::sub(line[i + 1], line[i]);
    // Parameter of the closest point on the segment, clamped to its ends. The floor of 1e-300
    // turns a zero-length segment into t = 0, so the distance to its start point is measured.
    const double t = std::clamp(vec3::dot(vec3::sub(m, line[i]), ab) / std::max(vec3::dot(ab, ab), 1e-300), 0.0, 1.0);
    best = std::min(best, vec3::norm(vec3::sub(m, vec3::add(line[i], vec3::scale(ab, t)))));
  }
  return best;
}

// A lower bound of the distance from m to anything inside the box lo..hi.
double cut_box_distance(const Vec3& m, const Vec3& lo, const Vec3& hi) {
  // Axes on which m lies within the box add nothing. For the box 0..1 on every axis and m = (3,
  // 0.5, -1) the offsets are 2, 0 and 1, giving the square root of 5.
  double s = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double d = std::max({lo[k] - m[k], 0.0, m[k] - hi[k]});
    s += d * d;
  }
  return std::sqrt(s);
}

using CutBits = std::array<std::uint64_t, 3>;

// Keys compare by bit pattern, so only identical coordinates match: a difference in the last bit,
// or 0.0 against -0.0, makes two different points.
CutBits cut_bits(const Vec3& p) {
  return {std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1]), std::bit_cast<std::uint64_t>(p[2])};
}

quellon::Result<CutModel> cut_failure(std::string text) {
  // Logged here because mesh_blocks discards the error and goes on with the whole model.
  log::record(log::Level::Warn, "mesher.blocks", text);
  return quellon::fail(quellon::Error::runtime(std::move(text)));
}

}  // namespace

namespace cutting {

std::uint32_t block_at(const BlockPlan& plan, const Vec3& point) {
  // A point exactly on a split plane goes to the lower child.
  return cut_descend(plan, [&](const BlockNode::Split& s) { return point[s.axis] > s.position; });
}

std::uint32_t block_beside_cut(const BlockPlan& plan, const Vec3& centroid, const Vec3& normal, bool front) {
  // Picks the axis on which the normal is largest, the one the cut plane is square to. On a tie y
  // is preferred to x, and z to both.
  std::size_t k = std::abs(normal[0]) <= std::abs(normal[1]) ? 1 : 0;
  if (!(std::abs(normal[k]) > std::abs(normal[2]))) k = 2;
  // The front is the side the normal points to. For a normal (0, 0, -2), k is 2, so the front
  // block is the lower one and the back block the upper one.
  const bool upper_in_plane = front ? normal[k] > 0 : normal[k] <= 0;
  return cut_descend(plan, [&](const BlockNode::Split& s) {
    // The centroid lies in this plane, so its coordinate cannot tell the sides apart and the
    // requested side decides. The tolerance absorbs rounding; splits on other axes or at other
    // positions go by the centroid as usual.
    if (s.axis == k && std::abs(centroid[k] - s.position) <= plan.tolerance) return upper_in_plane;
    return centroid[s.axis] > s.position;
  });
}

FacetedSolid cut_sheet(const BlockCut& cut) {
  QUELLON_ASSERT(cut.axis < 3, "block plan: a cut axis beyond z");
  // Taking b and c cyclically makes u x v point along the positive cut axis. For a cut on y, a is
  // 1, b is 2 and c is 0, so u runs along z and v along x.
  const std::size_t a = cut.axis, b = (a + 1) % 3, c = (a + 2) % 3;
  Vec3 origin{0.0, 0.0, 0.0}, u{0.0, 0.0, 0.0}, v{0.0, 0.0, 0.0};
  origin[a] = cut.position;
  u[b] = 1.0;
  v[c] = 1.0;
  const std::array<Point2, 4> outer{
      Point2{cut.lo[b], cut.lo[c]}, Point2{cut.hi[b], cut.lo[c]}, Point2{cut.hi[b], cut.hi[c]}, Point2{cut.lo[b], cut.hi[c]}};
  return FacetedSolid::planar_sheet(outer, {}, origin, u, v);
}

RegionSplit split_regions(Plc& plc, const BlockPlan& plan) {
  const std::size_t n = plc.triangles.size();
  QUELLON_ASSERT(plc.triangle_sheets.size() == n && plc.triangle_regions.size() == n,
                 "cut model: one sheet and one region pair per triangle");
  RegionSplit out;
  // Entry 0 stands for the outside, so new region numbers start at 1 and index directly into
  // region_origins.
  out.region_origins.push_back(0);
  out.dropped.assign(n, 0);
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> renumber;
  // Numbers are given out on first use. If region 3 is met in block 0 and then in block 2, it
  // becomes regions 1 and 2, and region_origins reads 0, 3, 3. Region 0 stays 0 in whatever block
  // it is met.
  const auto region_in_block = [&](std::uint32_t region, std::uint32_t block) -> std::uint32_t {
    if (region == 0) return 0;
    const auto [it, added] = renumber.try_emplace({region, block}, static_cast<std::uint32_t>(out.region_origins.size()));
    if (added) out.region_origins.push_back(region);
    return it->second;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const PlcTriangle& t = plc.triangles[i];
    for (std::uint32_t v : t) QUELLON_ASSERT(v < plc.vertices.size(), "cut model: a corner beyond the points");
    // A reference: the pair is overwritten in place at the end of the loop, so the old numbers
    // must be read before that.
    RegionPair& regions = plc.triangle_regions[i];
    const Vec3 centroid = cut_centroid(plc, t);
    std::uint32_t front_block = 0, back_block = 0;
    if (plc.triangle_sheets[i] != kCutSheet) {
      // A triangle of the model itself has both sides in one block, the one holding its centroid.
      front_block = back_block = block_at(plan, centroid);
    } else if (regions.front == 0 && regions.back == 0) {
      // A piece of a cutting plane with the outside on both sides bounds nothing. It is only
      // marked here, so that indices stay valid until drop_triangles runs.
      out.dropped[i] = 1;
      continue;
    } else {
      const Vec3 &p0 = plc.vertices[t[0]], &p1 = plc.vertices[t[1]], &p2 = plc.vertices[t[2]];
      // Left unnormalised, since block_beside_cut only compares its components and reads their
      // signs.
      const Vec3 normal = vec3::cross(vec3::sub(p1, p0), vec3::sub(p2, p0));
      front_block = block_beside_cut(plan, centroid, normal, true);
      back_block = block_beside_cut(plan, centroid, normal, false);
    }
    // A cut triangle inside one region had the same number on both sides; with a different block
    // on each side it now separates two regions.
    regions.front = region_in_block(regions.front, front_block);
    regions.back = region_in_block(regions.back, back_block);
  }
  return out;
}

void drop_triangles(Plc& plc, std::span<const std::uint8_t> dropped) {
  const std::size_t n = plc.triangles.size();
  QUELLON_ASSERT(dropped.size() == n && plc.triangle_sheets.size() == n && plc.triangle_faces.size() == n &&
                     plc.triangle_regions.size() == n,
                 "cut model: one entry per triangle");
  // Compacts the four parallel arrays in place. The write index never passes the read index, so no
  // entry is overwritten before it has been moved.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (dropped[i]) continue;
    plc.triangles[kept] = plc.triangles[i];
    plc.triangle_sheets[kept] = plc.triangle_sheets[i];
    plc.triangle_faces[kept] = plc.triangle_faces[i];
    plc.triangle_regions[kept] = plc.triangle_regions[i];
    ++kept;
  }
  plc.triangles.resize(kept);
  plc.triangle_sheets.resize(kept);
  plc.triangle_faces.resize(kept);
  plc.triangle_regions.resize(kept);

  // Points are not removed, so the indices held by triangles, edges and corners stay valid. Only
  // feature edges and corners that refer to a point no remaining triangle uses are erased.
  std::vector<std::uint8_t> used(plc.vertices.size(), 0);
  for (const PlcTriangle& t : plc.triangles)
    for (std::uint32_t v : t) used[v] = 1;
  const auto is_used = [&](std::uint32_t v) {
    QUELLON_ASSERT(v < used.size(), "cut model: a feature point beyond the points");
    return used[v] != 0;
  };
  std::erase_if(plc.feature_edges, [&](const PlcEdge& e) { return !is_used(e[0]) || !is_used(e[1]); });
  std::erase_if(plc.corners, [&](std::uint32_t v) { return !is_used(v); });
}

void keep_source_vertices(Plc& plc, const BrepModel& source) {
  // Finds the source vertices by exact coordinates, so this relies on the new assembly reproducing
  // them bit for bit.
  absl::flat_hash_set<CutBits> wanted;
  wanted.reserve(source.vertices.size());
  for (const BrepVertex& v : source.vertices) wanted.insert(cut_bits(v.point));
  if (wanted.empty()) return;
  const std::size_t listed = plc.corners.size();
  for (std::size_t v = 0; v < plc.vertices.size(); ++v)
    if (wanted.contains(cut_bits(plc.vertices[v]))) plc.corners.push_back(static_cast<std::uint32_t>(v));
  // If nothing was added, the corner list keeps its order and content.
  if (plc.corners.size() == listed) return;
  // A point that was already a corner has now been listed twice. Corners 7, 2 with 2 and 5
  // appended become 2, 5, 7.
  std::sort(plc.corners.begin(), plc.corners.end());
  plc.corners.erase(std::unique(plc.corners.begin(), plc.corners.end()), plc.corners.end());
}

std::vector<FaceOrigin> trace_faces(const AssembledModel& source, const Plc& cut_plc, const BrepModel& cut_brep) {
  const Plc& src = source.plc;
  std::vector<std::uint32_t> source_face_of(src.triangles.size(), kNoSourceFace);
  for (std::size_t k = 0; k < source.brep.faces.size(); ++k)
    for (std::uint32_t t : source.brep.faces[k].facets) {
      QUELLON_ASSERT(t < source_face_of.size(), "cut model: a source facet beyond the triangles");
      source_face_of[t] = static_cast<std::uint32_t>(k);
    }
  // Fetched on the first face that needs it, so a model with only cut faces does not ask for the
  // index.
  std::shared_ptr<const BrepIndex> index;
  std::vector<FaceOrigin> out;
  out.reserve(cut_brep.faces.size());
  for (const BrepFace& face : cut_brep.faces) {
    // Faces made by a cut have no source, and a face without facets has nothing to trace; both get
    // the default origin. One entry is pushed per face, so the result can be indexed by face
    // number.
    if (face.sheet == kCutSheet || face.facets.empty()) {
      out.push_back(FaceOrigin{});
      continue;
    }
    // One facet stands for the whole face.
    const std::uint32_t t = face.facets.front();
    QUELLON_ASSERT(t < cut_plc.triangles.size() && t < cut_plc.triangle_faces.size(),
                   "cut model: a facet beyond the triangles");
    const Vec3 centroid = cut_centroid(cut_plc, cut_plc.triangles[t]);
    const std::uint32_t tag = cut_plc.triangle_faces[t];
    if (!index) index = source.facet_index.get_or_build(src);
    FacetHit hit;
    // The search is limited to source facets with the same face tag, so a centroid close to an
    // edge cannot land on a neighbouring face with another tag.
    index->nearest_facet(centroid, [&](std::uint32_t f) { return src.triangle_faces[f] == tag; }, hit);
    if (hit.found && source_face_of[hit.facet] != kNoSourceFace)
      out.push_back(FaceOrigin{1, source_face_of[hit.facet]});
    else
      out.push_back(FaceOrigin{});
  }
  return out;
}

Vec3 polyline_midpoint(std::span<const Vec3> line) {
  if (line.empty()) return {0.0, 0.0, 0.0};
  if (line.size() < 2) return line.front();
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) total += vec3::norm(vec3::sub(line[i + 1], line[i]));
  // For segments of length 1 and 3, half is 2: the first is walked in full, and the result lies (2
  // - 1) / 3 of the way along the second.
  const double half = 0.5 * total;
  double walked = 0.0;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const double length = vec3::norm(vec3::sub(line[i + 1], line[i]));
    // Skipping zero-length segments keeps the division below defined. If every segment is like
    // that, the first point is returned after the loop.
    if (!(length > 0.0)) continue;
    if (walked + length >= half)
      return vec3::add(line[i], vec3::scale(vec3::sub(line[i + 1], line[i]), (half - walked) / length));
    walked += length;
  }
  return line.front();
}

std::vector<PointTag> trace_edges(const BrepModel& source, const BrepModel& cut, std::span<const FaceOrigin> faces) {
  // The source edges of every source face, as often as the face uses them.
  std::vector<std::vector<std::uint32_t>> face_edges(source.faces.size());
  for (std::size_t e = 0; e < source.edges.size(); ++e)
    for (std::uint32_t c : source.edges[e].coedges) {
      QUELLON_ASSERT(c < source.coedges.size(), "cut model: a source co-edge beyond the co-edges");
      const std::uint32_t f = source.coedges[c].face;
      QUELLON_ASSERT(f < face_edges.size(), "cut model: a source co-edge's face beyond the faces");
      face_edges[f].push_back(static_cast<std::uint32_t>(e));
    }
  // Boxes of the source edges, so that far edges are passed over unmeasured.
  std::vector<std::pair<Vec3, Vec3>> boxes(source.edges.size());
  for (std::size_t e = 0; e < source.edges.size(); ++e) {
    Vec3 lo{}, hi{};
    // An edge without points keeps this inverted box, whose distance from any finite point is
    // infinite.
    lo.fill(std::numeric_limits<double>::infinity());
    hi.fill(-std::numeric_limits<double>::infinity());
    for (const Vec3& p : source.edges[e].points)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::fmin(lo[k], p[k]);
        hi[k] = std::fmax(hi[k], p[k]);
      }
    boxes[e] = {lo, hi};
  }

  std::vector<PointTag> out;
  out.reserve(cut.edges.size());
  for (const BrepEdge& edge : cut.edges) {
    // The counts sort the edge into three cases. No use on a traced face gives the default tag;
    // some uses but not all mean that a cut crosses the face, so the edge lies on that surface;
    // all of them mean a piece of a source edge.
    std::size_t with_face = 0, uses = 0;
    std::uint32_t first_face = 0;
    for (std::uint32_t c : edge.coedges) {
      QUELLON_ASSERT(c < cut.coedges.size(), "cut model: a co-edge beyond the co-edges");
      const std::uint32_t f = cut.coedges[c].face;
      QUELLON_ASSERT(f < faces.size(), "cut model: a co-edge's face beyond the face origins");
      ++uses;
      if (faces[f].flag != 1) continue;
      if (with_face == 0) first_face = faces[f].face;
      ++with_face;
    }
    if (with_face == 0) {
      out.push_back(PointTag{});
      continue;
    }
    if (with_face < uses) {
      out.push_back(PointTag{PointTagKind::Surface, first_face});
      continue;
    }
    QUELLON_ASSERT(first_face < face_edges.size(), "cut model: a source face beyond the faces");
    const std::vector<std::uint32_t>& candidates = face_edges[first_face];
    if (candidates.empty()) {
      // A source face without edges offers no curve to match, so the edge is tied to the face
      // instead.
      out.push_back(PointTag{PointTagKind::Surface, first_face});
      continue;
    }
    // The midpoint is compared rather than an end, because an end may be shared with neighbouring
    // edges and be equally near to several of them.
    const Vec3 m = polyline_midpoint(edge.points);
    // The first of equally near edges wins; an edge of fewer than two points is
    // infinitely far.
    double best = std::numeric_limits<double>::infinity();
    // Stays the answer when no candidate has a finite distance.
    std::uint32_t nearest = candidates.front();
    for (std::uint32_t e : candidates) {
      // The box bound holds up to rounding; a little slack keeps a near tie measured.
      if (cut_box_distance(m, boxes[e].first, boxes[e].second) > best * (1.0 + 1e-9)) continue;
      const double d = cut_polyline_distance(m, source.edges[e].points);
      if (d < best) {
        best = d;
        nearest = e;
      }
    }
    out.push_back(PointTag{PointTagKind::Curve, nearest});
  }
  return out;
}

std::vector<PointTag> trace_vertices(const BrepModel& source, const BrepModel& cut, std::span<const PointTag> edges) {
  // When several source vertices share a position, try_emplace keeps the first.
  absl::flat_hash_map<CutBits, std::uint32_t> at;
  at.reserve(source.vertices.size());
  for (std::size_t v = 0; v < source.vertices.size(); ++v)
    at.try_emplace(cut_bits(source.vertices[v].point), static_cast<std::uint32_t>(v));
  std::vector<PointTag> out;
  out.reserve(cut.vertices.size());
  for (const BrepVertex& v : cut.vertices) {
    const auto hit = at.find(cut_bits(v.point));
    out.push_back(hit != at.end() ? PointTag{PointTagKind::Vertex, hit->second} : PointTag{});
  }
  QUELLON_ASSERT(edges.size() == cut.edges.size(), "cut model: one origin per edge");
  for (std::size_t e = 0; e < cut.edges.size(); ++e)
    for (std::uint32_t v : {cut.edges[e].start, cut.edges[e].end}) {
      QUELLON_ASSERT(v < out.size(), "cut model: an edge end beyond the vertices");
      // The smaller kind wins, so the declaration order of PointTagKind decides between a vertex's
      // own match and the tags of its edges. Between equal kinds the tag set first stays.
      if (edges[e].kind < out[v].kind) out[v] = edges[e];
    }
  return out;
}

bool keeps_every_corner(std::size_t source_vertices, std::span<const PointTag> vertices, const BrepModel& cut,
                        std::span<const FaceOrigin> faces) {
  std::vector<std::uint8_t> found(source_vertices, 0);
  // The bound on the id keeps a tag outside the source's range from writing past the array.
  for (const PointTag& t : vertices)
    if (t.kind == PointTagKind::Vertex && t.id < found.size()) found[t.id] = 1;
  // Every source vertex must be the origin of at least one cut vertex; a source without vertices
  // passes this test.
  if (std::find(found.begin(), found.end(), 0) != found.end()) return false;
  // Each face that is not part of a cut must also have a source face.
  for (std::size_t f = 0; f < cut.faces.size(); ++f)
    if (cut.faces[f].sheet != kCutSheet && faces[f].flag != 1) return false;
  return true;
}

}  // namespace cutting

quellon::Result<CutModel> CutModel::build(const Scene& scene, const AssembledModel& source, const BlockPlan& plan) {
  // The solids are only read by the assembly; the sheets get one cutting plane per cut.
  std::vector<SheetEntry> sheets(scene.sheets.begin(), scene.sheets.end());
  sheets.reserve(sheets.size() + plan.cuts.size());
  for (const BlockCut& cut : plan.cuts) sheets.push_back(SheetEntry{cutting::cut_sheet(cut), kCutSheet});
  auto assembled = scene::assemble(Scene{scene.objects, scene.ids, sheets});
  sheets.clear();
  if (!assembled.ok()) return cut_failure("no cut model: " + to_text(assembled.error()));

  CutModel out;
  out.model.plc = std::move(assembled).value();
  // Steps from here on depend on their order: the marks in split.dropped match the triangles only
  // until they are dropped, and corners are completed before the B-rep is built from them.
  cutting::RegionSplit split = cutting::split_regions(out.model.plc, plan);
  cutting::drop_triangles(out.model.plc, split.dropped);
  out.region_origins = std::move(split.region_origins);
  cutting::keep_source_vertices(out.model.plc, source.brep);
  out.model.brep = build_brep(out.model.plc);
  out.face_origins = cutting::trace_faces(source, out.model.plc, out.model.brep);
  out.edge_origins = cutting::trace_edges(source.brep, out.model.brep, out.face_origins);
  out.vertex_origins = cutting::trace_vertices(source.brep, out.model.brep, out.edge_origins);
  // Checked last because it needs both the vertex and the face origins. On failure the finished
  // model is discarded.
  if (!cutting::keeps_every_corner(source.brep.vertices.size(), out.vertex_origins, out.model.brep, out.face_origins))
    return cut_failure("the cut model lost a corner");
  return out;
}

std::optional<std::uint32_t> CutModel::source_edge(std::uint32_t edge) const {
  QUELLON_ASSERT(edge < edge_origins.size(), "cut model: an edge beyond the edge origins");
  const PointTag& origin = edge_origins[edge];
  // Edges that a cut made, on a face or inside a solid, have no source edge.
  if (origin.kind != PointTagKind::Curve) return std::nullopt;
  return origin.id;
}

FaceOrigin CutModel::face_origin(std::uint32_t face) const {
  QUELLON_ASSERT(face < face_origins.size(), "cut model: a face beyond the face origins");
  return face_origins[face];
}

}  // namespace tessark
