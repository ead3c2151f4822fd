/*
 * Divides a face's facets into pieces that project flat along one direction without overlap.
 * grow_pieces floods from seed facets, merge_small_pieces and merge_short_loops then join pieces,
 * and renumber closes the gaps they leave. Until then a merged piece stays as an empty slot, so
 * piece_of, members and directions keep matching by number. renumber drops the member lists, so it
 * has to follow the merges, which read them. edge_sets works on the facets and the model alone and
 * needs no pieces.
 */
#include "geometry-kernel/tet/surface/atlas/pieces.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <deque>
#include <limits>
#include <numeric>
#include <optional>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/surface/atlas/projection.hpp"

namespace tessark::atlas {

namespace {

// cos 50 degrees: the cone of growth.
constexpr double kGrowCone = 0.6427876096865394;
// Just above cos 60 degrees: the cone of merges.
constexpr double kMergeCone = 0.5000000000000001;

double facet_area(const Triangle3& t) {
  return 0.5 * vec3::norm(vec3::cross(vec3::sub(t[1], t[0]), vec3::sub(t[2], t[0])));
}

// Whether every facet of `list` lies within the merge cone of d; an unordered
// comparison passes.
bool within_merge_cone(const FaceFacets& facets, std::span<const std::uint32_t> list, const Vec3& d) {
  for (std::uint32_t f : list)
    if (vec3::dot(d, facets.normals[f]) < kMergeCone) return false;
  return true;
}

// The target keeps its own direction, so callers check the moved facets against it first. `from`
// and `to` must differ, because the source list is cleared at the end.
void move_members(Pieces& pieces, std::uint32_t from, std::uint32_t to) {
  auto& source = pieces.members[from];
  auto& target = pieces.members[to];
  for (std::uint32_t f : source) pieces.piece_of[f] = to;
  target.insert(target.end(), source.begin(), source.end());
  source.clear();
}

}  // namespace

FaceFacets read_facets(const Plc& plc, const BrepModel& model, std::size_t face) {
  QUELLON_ASSERT(face < model.faces.size(), "atlas: face index beyond the face list");
  const BrepFace& bf = model.faces[face];
  (void)model.face_surface(face);
  FaceFacets out;
  const std::size_t n = bf.facets.size();
  out.vertices.reserve(n);
  out.corners.reserve(n);
  out.normals.reserve(n);
  double first_edges = 0.0;
  for (std::uint32_t t : bf.facets) {
    QUELLON_ASSERT(t < plc.triangles.size() && t < plc.triangle_regions.size(),
                   "atlas: facet beyond the complex's triangles");
    const PlcTriangle& tri = plc.triangles[t];
    Triangle3 c;
    for (int k = 0; k < 3; ++k) {
      QUELLON_ASSERT(tri[k] < plc.vertices.size(), "atlas: vertex beyond the complex's vertices");
      c[k] = plc.vertices[tri[k]];
    }
    Vec3 normal = vec3::cross(vec3::sub(c[1], c[0]), vec3::sub(c[2], c[0]));
    // A triangle whose regions differ from the face's has its normal turned round, so that normals
    // agree across the face; its corners keep their order.
    if (!(plc.triangle_regions[t] == bf.regions)) normal = vec3::scale(normal, -1.0);
    const double length2 = vec3::dot(normal, normal);
    const double length = std::sqrt(length2);
    // Growth and merging compare dot products with cosines, so each normal must have unit length.
    // A zero, overflowing or NaN length gets (0, 0, 1) instead. Very small facets land here too:
    // edges of 1e-100 give a cross product near 1e-200, whose square underflows to 0.
    out.normals.push_back(length2 > 0.0 && std::isfinite(length) ? vec3::div(normal, length) : Vec3{0, 0, 1});
    out.vertices.push_back(tri);
    out.corners.push_back(c);
    first_edges += vec3::norm(vec3::sub(c[1], c[0]));
  }
  // Averages only the first edge of each facet. A face without facets gives 0 / 1, which the floor
  // raises to a positive length.
  out.mean_edge = std::fmax(first_edges / static_cast<double>(std::max<std::size_t>(n, 1)), 1e-300);
  return out;
}

EdgeFacets edge_facets_of(const FaceFacets& facets) { return EdgeFacets(facets.vertices); }

Pieces grow_pieces(const FaceFacets& facets, const EdgeFacets& edge_facets) {
  const std::uint32_t n = static_cast<std::uint32_t>(facets.vertices.size());
  Pieces pieces;
  pieces.piece_of.assign(n, kUnassigned);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t seed = 0; seed < n; ++seed) {
    if (pieces.piece_of[seed] != kUnassigned) continue;
    const auto p = static_cast<std::uint32_t>(pieces.directions.size());
    // Facets are compared with the seed's normal, not with their neighbour's, so small turns
    // cannot add up. On a strip turning 20 degrees per facet, the facets at 20 and 40 degrees join
    // and the one at 60 does not, since 0.5 is below kGrowCone.
    const Vec3 d = facets.normals[seed];
    pieces.directions.push_back(d);
    PieceProjection projection(d, facets.mean_edge);
    projection.insert_triangle(facets.corners[seed]);
    pieces.piece_of[seed] = p;
    queue.push_back(seed);
    while (!queue.empty()) {
      const std::uint32_t f = queue.front();
      queue.pop_front();
      for (int k = 0; k < 3; ++k)
        for (std::uint32_t g : edge_facets.facets_at(f, k)) {
          // A facet refused by the two tests below stays unassigned: it may still join across
          // another edge, or later seed a piece itself.
          if (pieces.piece_of[g] != kUnassigned) continue;
          if (!(vec3::dot(d, facets.normals[g]) >= kGrowCone)) continue;
          // Tested last because success also adds the triangle to the projection, which must hold
          // just the facets of this piece.
          if (!projection.insert_triangle(facets.corners[g])) continue;
          pieces.piece_of[g] = p;
          queue.push_back(g);
        }
    }
  }
  pieces.members.assign(pieces.directions.size(), {});
  for (std::uint32_t f = 0; f < n; ++f) pieces.members[pieces.piece_of[f]].push_back(f);
  return pieces;
}

void merge_small_pieces(Pieces& pieces, const FaceFacets& facets, const EdgeFacets& edge_facets,
                        const FaceSize& face_size) {
  const std::size_t count = pieces.members.size();
  std::vector<double> area(count, 0.0);
  for (std::size_t p = 0; p < count; ++p)
    for (std::uint32_t f : pieces.members[p]) area[p] += facet_area(facets.corners[f]);
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  // Smallest piece first, by the areas before any merge; they are not updated as pieces grow. The
  // stable sort leaves equal areas in piece order, and the strong order keeps the sort valid even
  // for NaN.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return std::strong_order(area[x], area[y]) < 0; });

  // Per target piece, the projection of its facets across its direction (none when
  // its own facets overlap there, so that nothing can join it).
  absl::flat_hash_map<std::uint32_t, std::optional<PieceProjection>> targets;
  auto target_projection = [&](std::uint32_t q) -> PieceProjection* {
    // A fresh entry starts empty and stays so when the piece's own facets overlap, so that failure
    // is remembered as well. The returned pointer leads into the map and holds only until a later
    // call inserts another entry.
    auto [it, fresh] = targets.try_emplace(q);
    if (fresh) {
      PieceProjection projection(pieces.directions[q], facets.mean_edge);
      bool fits = true;
      for (std::uint32_t f : pieces.members[q]) fits = fits && projection.insert_triangle(facets.corners[f]);
      if (fits) it->second.emplace(std::move(projection));
    }
    return it->second ? &*it->second : nullptr;
  };

  for (std::uint32_t p : order) {
    const auto& own = pieces.members[p];
    if (own.empty()) continue;
    double outline = 0.0, piece_area = 0.0;
    Vec3 centre{0, 0, 0};
    absl::flat_hash_map<std::uint32_t, double> shared;
    for (std::uint32_t f : own) {
      const Triangle3& c = facets.corners[f];
      piece_area += facet_area(c);
      for (int k = 0; k < 3; ++k) centre = vec3::add(centre, c[k]);
      for (int k = 0; k < 3; ++k) {
        const double length = vec3::norm(vec3::sub(c[(k + 1) % 3], c[k]));
        const auto list = edge_facets.facets_at(f, k);
        // Takes the first other facet on the edge. An edge with none is on the face's rim and adds
        // to the outline only; an edge inside the piece adds nothing.
        const auto g = std::find_if(list.begin(), list.end(), [&](std::uint32_t x) { return x != f; });
        if (g == list.end()) {
          outline += length;
          continue;
        }
        const std::uint32_t q = pieces.piece_of[*g];
        if (q != p) {
          outline += length;
          shared[q] += length;
        }
      }
    }
    outline = std::fmax(outline, 1e-300);
    centre = vec3::div(centre, 3.0 * static_cast<double>(own.size()));
    // Twice the area over the outline is about the width of a long strip: 10 by 0.2 gives 4 /
    // 20.4, roughly 0.196, which is small for a face size of 1. A unit square gives exactly 0.5
    // and stays. A NaN also leaves the piece alone.
    if (!(2.0 * piece_area / outline < 0.5 * face_size(centre))) continue;

    std::vector<std::pair<std::uint32_t, double>> neighbours(shared.begin(), shared.end());
    // Longest shared border first, then the lower piece number. Without the sort, the hash map's
    // order would choose the target.
    std::sort(neighbours.begin(), neighbours.end(), [](const auto& x, const auto& y) {
      const auto by_length = std::strong_order(y.second, x.second);
      return by_length != 0 ? by_length < 0 : x.first < y.first;
    });
    for (const auto& [q, length] : neighbours) {
      if (!within_merge_cone(facets, own, pieces.directions[q])) continue;
      PieceProjection* target = target_projection(q);
      if (target == nullptr) continue;
      // The target's triangles are already in place: p's must miss them and each other.
      PieceProjection joining(pieces.directions[q], facets.mean_edge);
      bool fits = true;
      for (std::size_t i = 0; fits && i < own.size(); ++i) {
        const Triangle2 t = target->project(facets.corners[own[i]]);
        fits = !target->overlaps(t) && !joining.overlaps(t);
        if (fits) joining.add(t);
      }
      if (!fits) continue;
      for (const Triangle2& t : joining.triangles) target->add(t);
      // No facet carries the number p after the move, so its cached projection is dropped. The
      // move also empties `own`, which is why the search ends right after it.
      targets.erase(p);
      move_members(pieces, p, q);
      break;
    }
  }
}

void merge_short_loops(Pieces& pieces, const FaceFacets& facets, const EdgeFacets& edge_facets,
                       std::span<const Vec3> samples, std::span<const std::vector<std::uint32_t>> loops,
                       const FaceSize& face_size) {
  const std::size_t n = facets.vertices.size();
  // Whether a facet has an edge of no other facet.
  std::vector<bool> on_rim(n, false);
  for (std::uint32_t f = 0; f < n; ++f)
    for (int k = 0; k < 3; ++k) on_rim[f] = on_rim[f] || edge_facets.facets_at(f, k).size() == 1;

  for (const auto& loop : loops) {
    if (loop.size() < 2) continue;
    double length = 0.0;
    Vec3 centre{0, 0, 0};
    for (std::size_t i = 0; i < loop.size(); ++i) {
      const Vec3& s = samples[loop[i]];
      length += vec3::norm(vec3::sub(samples[loop[(i + 1) % loop.size()]], s));
      centre = vec3::add(centre, s);
    }
    centre = vec3::div(centre, static_cast<double>(loop.size()));
    const double h = face_size(centre);
    // With a face size of 1, a square loop of side 0.9 has length 3.6 and qualifies. Its reach is
    // about 0.64, so rim facets with a corner within about 1.14 of the centre count as near.
    if (!(length < 4.0 * h)) continue;
    double reach = 0.0;
    for (std::uint32_t s : loop) reach = std::fmax(reach, vec3::norm(vec3::sub(samples[s], centre)));
    const double r = reach + 0.5 * h;

    std::vector<std::uint32_t> near;
    for (std::uint32_t f = 0; f < n; ++f) {
      if (!on_rim[f]) continue;
      const Triangle3& c = facets.corners[f];
      for (const Vec3& corner : c) {
        const Vec3 e = vec3::sub(corner, centre);
        if (vec3::dot(e, e) <= r * r) {
          near.push_back(pieces.piece_of[f]);
          break;
        }
      }
    }
    std::sort(near.begin(), near.end());
    near.erase(std::unique(near.begin(), near.end()), near.end());
    if (near.size() < 2) continue;

    std::uint32_t target = near.front();
    // The piece with the most facets becomes the target. `near` is ascending, so >= gives ties to
    // the highest number: sizes 5, 9, 9 pick the third.
    for (std::uint32_t p : near)
      if (pieces.members[p].size() >= pieces.members[target].size()) target = p;
    const Vec3& d = pieces.directions[target];
    // The merge is all or nothing. Cone and overlap are tested for every near piece before any
    // facet moves, so a loop that fails leaves the pieces as they were.
    bool fits = true;
    for (std::uint32_t p : near) fits = fits && (p == target || within_merge_cone(facets, pieces.members[p], d));
    if (!fits) continue;
    PieceProjection projection(d, facets.mean_edge);
    for (std::uint32_t f : pieces.members[target]) fits = fits && projection.insert_triangle(facets.corners[f]);
    for (std::uint32_t p : near)
      if (p != target)
        for (std::uint32_t f : pieces.members[p]) fits = fits && projection.insert_triangle(facets.corners[f]);
    if (!fits) continue;
    for (std::uint32_t p : near)
      if (p != target) move_members(pieces, p, target);
  }
}

void renumber(Pieces& pieces) {
  std::vector<std::uint32_t> number(pieces.members.size(), kUnassigned);
  std::vector<Vec3> directions;
  for (std::size_t p = 0; p < pieces.members.size(); ++p) {
    if (pieces.members[p].empty()) continue;
    // Member counts 3, 0, 2 give the numbers 0, none, 1. move_members has already redirected the
    // facets of an emptied piece, so no facet looks up the missing number.
    number[p] = static_cast<std::uint32_t>(directions.size());
    directions.push_back(pieces.directions[p]);
  }
  for (std::uint32_t& p : pieces.piece_of) p = number[p];
  pieces.directions = std::move(directions);
  pieces.members = {};
}

// Equality is exact: there is no tolerance, and 0.0 and -0.0 are different positions.
PositionBits position_bits(const Vec3& p) {
  return {std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1]), std::bit_cast<std::uint64_t>(p[2])};
}

namespace {

// Corner position -> the vertex of the last corner with those bits. Taken backwards, a
// corner goes in only when no later one has its bits, and a vertex met before (going
// backwards) is passed over without hashing its position: a bit per vertex id when the
// face's ids lie close together, as a face's own mesh numbers them.
void fill_vertex_at(const FaceFacets& facets, absl::flat_hash_map<PositionBits, std::uint32_t>& vertex_at) {
  const std::size_t n = facets.vertices.size();
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  for (const auto& v : facets.vertices)
    for (std::uint32_t x : v) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  const std::uint64_t span = n == 0 ? 0 : std::uint64_t{hi} - lo + 1;
  // Ids 100 to 199 need 100 bits. Above 24 ids per facet `met` stays empty, and every corner goes
  // on to be hashed.
  std::vector<bool> met(span <= 24 * std::uint64_t{n} ? span : 0);
  // The corners to hash (3 f + k), latest first; the map is sized for them at once.
  std::vector<std::uint32_t> firsts;
  for (std::size_t f = n; f-- > 0;)
    for (int k = 3; k-- > 0;) {
      const std::uint32_t v = facets.vertices[f][k];
      if (!met.empty()) {
        // Corners with the same vertex id share one position, so skipping a repeated id loses
        // nothing.
        if (met[v - lo]) continue;
        met[v - lo] = true;
      }
      firsts.push_back(static_cast<std::uint32_t>(3 * f + static_cast<std::size_t>(k)));
    }
  vertex_at.reserve(firsts.size());
  // try_emplace keeps the first entry, and `firsts` runs backwards, so of two vertices at one
  // position the one with the latest corner stays.
  for (std::uint32_t at : firsts) vertex_at.try_emplace(position_bits(facets.corners[at / 3][at % 3]), facets.vertices[at / 3][at % 3]);
}

}  // namespace

EdgeSets edge_sets(const FaceFacets& facets, const EdgeFacets& edge_facets, const BrepModel& model,
                   std::size_t face) {
  EdgeSets sets;
  edge_facets.for_each([&](const VertexPair& e, std::span<const std::uint32_t> list) {
    // A facet that has the edge twice makes a list of two, so such an edge does not count as open.
    if (list.size() == 1) sets.open_facet_edges.push_back({e, list[0]});
  });
  fill_vertex_at(facets, sets.vertex_at);

  absl::flat_hash_set<std::uint32_t> in_loops;
  for (const auto& loop : model.faces[face].loops) in_loops.insert(loop.begin(), loop.end());
  for (std::uint32_t c = 0; c < model.coedges.size(); ++c) {
    const BrepCoedge& use = model.coedges[c];
    // Co-edges of this face that belong to none of its loops are its inner edges.
    if (use.face != face || in_loops.contains(c)) continue;
    QUELLON_ASSERT(use.edge < model.edges.size(), "atlas: co-edge of an edge beyond the edge list");
    const auto& polyline = model.edges[use.edge].points;
    for (std::size_t i = 0; i + 1 < polyline.size(); ++i) {
      const auto a = sets.vertex_at.find(position_bits(polyline[i]));
      const auto b = sets.vertex_at.find(position_bits(polyline[i + 1]));
      // A polyline segment counts only when both ends lie exactly on facet corners; others are
      // passed over. Whether the two vertices form a facet edge is not tested here, but
      // inner_edge_runs asserts it.
      if (a == sets.vertex_at.end() || b == sets.vertex_at.end()) continue;
      const VertexPair pair = vertex_pair(a->second, b->second);
      sets.inner_facet_edges.insert(pair);
      // An edge with two such co-edges lists its pairs twice. nearest_edge still gives the same
      // segment, since a repeat lies no nearer.
      sets.facet_edges_by_edge[use.edge].push_back(pair);
    }
  }
  return sets;
}

}  // namespace tessark::atlas
