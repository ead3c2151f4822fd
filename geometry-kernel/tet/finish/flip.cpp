/*
 * Looks for a local reconnection of the mesh that improves one tetrahedron and returns it as a
 * plan, without changing the state. Three searches run in turn: over faces, over edges with three
 * tetrahedra around them, and over edges with four. Each rejects candidates first by topology and
 * region, then by the geometric crossing test, and last through evaluate_flip, which measures the
 * new tetrahedra and builds the plan. The edge searches share one cache of the tetrahedra gathered
 * around each edge, valid because nothing is modified meanwhile.
 */
#include "geometry-kernel/tet/finish/flip.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/finish/quality_bound.hpp"
#include "geometry-kernel/tet/predicates.hpp"
#include "geometry-kernel/tet/quality.hpp"

namespace tessark::improve {
namespace {

using Triple = std::array<std::uint32_t, 3>;

bool is_boundary_triangle(const FinishState& state, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  if (state.triangle_map.empty()) return false;
  SortedTriple key{a, b, c};
  std::sort(key.begin(), key.end());
  return state.triangle_map.contains(key);
}

bool is_constrained_edge(const FinishState& state, std::uint32_t a, std::uint32_t b) {
  return !state.edge_set.empty() && state.edge_set.contains(SortedPair{std::min(a, b), std::max(a, b)});
}

bool has_corner(const TetCorners& t, std::uint32_t p) { return std::find(t.begin(), t.end(), p) != t.end(); }

const TetList& tets_of(const FinishState& state, std::uint32_t p) {
  QUELLON_ASSERT(p < state.point_tets.size(), "improve::plan_flip: point out of range");
  return state.point_tets[p];
}

// The alive tetrahedra around edge (a, b), in list order. Only rings of three or four
// are flipped, so the scan stops at a fifth member and reports the ring as too long.
struct Ring {
  std::array<std::uint32_t, 4> slots{};
  std::uint32_t size = 0;
  bool too_long = false;
};

// A tetrahedron on the edge is listed at both ends, so one end's list is enough; when a's list is
// long, the shorter of the two is scanned.
Ring edge_ring(const FinishState& state, std::uint32_t a, std::uint32_t b) {
  std::uint32_t scanned = a, other = b;
  if (b != a && tets_of(state, a).size() > LONG_TET_LIST && tets_of(state, b).size() < tets_of(state, a).size())
    std::swap(scanned, other);
  Ring ring;
  for (std::uint32_t s : tets_of(state, scanned)) {
    if (!state.tet_alive[s] || !has_corner(state.mesh->tets[s], other)) continue;
    if (ring.size == 4) {
      ring.too_long = true;
      break;
    }
    ring.slots[ring.size++] = s;
  }
  return ring;
}

// The ring has `size` members, t among them, all in t's region.
bool ring_fits(const FinishState& state, const Ring& ring, std::uint32_t size, std::uint32_t t) {
  if (ring.too_long || ring.size != size) return false;
  const std::uint32_t tag = state.mesh->tet_tags[t];
  bool has_t = false;
  for (std::uint32_t i = 0; i < ring.size; ++i) {
    has_t |= ring.slots[i] == t;
    if (state.mesh->tet_tags[ring.slots[i]] != tag) return false;
  }
  return has_t;
}

// Replaces t and its neighbour across a face by three tetrahedra around the new edge between the
// two apexes. The faces are tried in corner order, and one that fails only passes the search on to
// the next.
ImprovePlan flip_2_3(const FinishState& state, std::uint32_t t) {
  const BlockMesh& mesh = *state.mesh;
  const TetCorners& c = mesh.tets[t];
  for (unsigned i = 0; i < 4; ++i) {
    // For i in 0..3, i ^ 2 equals (i + 2) % 4, so f is the face opposite corner i: i = 1 gives
    // corners 2, 3, 0.
    const Triple f{c[(i + 1) % 4], c[i ^ 2], c[(i + 3) % 4]};
    const std::uint32_t apex = c[i];
    if (is_boundary_triangle(state, f[0], f[1], f[2])) continue;
    std::uint32_t n = NONE;
    for (std::uint32_t s : tets_of(state, pick_vertex(state, f[0], f[1], f[2]))) {
      if (s == t || !state.tet_alive[s]) continue;
      const TetCorners& sc = mesh.tets[s];
      if (has_corner(sc, f[0]) && has_corner(sc, f[1]) && has_corner(sc, f[2])) {
        n = s;
        break;
      }
    }
    if (n == NONE || mesh.tet_tags[n] != mesh.tet_tags[t]) continue;
    const TetCorners& nc = mesh.tets[n];
    const auto apex_n = std::find_if(nc.begin(), nc.end(), [&](std::uint32_t p) {
      return p != f[0] && p != f[1] && p != f[2];
    });
    if (apex_n == nc.end()) continue;
    const std::uint32_t e = *apex_n;
    // No zero is allowed: if the new edge met an edge of the face, the created tetrahedron on that
    // edge would be flat.
    if (!segment_crosses_triangle(mesh.points, apex, e, f, 0)) continue;
    const std::array<std::uint32_t, 2> removed{t, n};
    const std::array<TetCorners, 3> created{
        {{f[0], f[1], apex, e}, {f[1], f[2], apex, e}, {f[2], f[0], apex, e}}};
    ImprovePlan plan = evaluate_flip(state, removed, created, FlipKind::TwoThree);
    if (std::holds_alternative<ImprovePlan::Flip>(plan.value)) return plan;
  }
  return {};
}

constexpr std::array<std::array<unsigned, 2>, 6> TET_EDGES{{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};

// The rings of t's six edges, each gathered once for both edge phases.
class EdgeRings {
 public:
  EdgeRings(const FinishState& state, const TetCorners& c) : state_(state), corners_(c) {}
  const Ring& operator()(unsigned edge) {
    if (!(gathered_ >> edge & 1u)) {
      rings_[edge] = edge_ring(state_, corners_[TET_EDGES[edge][0]], corners_[TET_EDGES[edge][1]]);
      gathered_ |= 1u << edge;
    }
    return rings_[edge];
  }

 private:
  const FinishState& state_;
  TetCorners corners_;
  std::array<Ring, 6> rings_{};
  // Bit e tells that rings_[e] is filled; after edges 0 and 2 the value is 5.
  unsigned gathered_ = 0;
};

// Removes edge (a, b) with its three tetrahedra and puts one new tetrahedron on each side of the
// triangle w formed by their other corners.
ImprovePlan flip_3_2(const FinishState& state, std::uint32_t t, std::uint32_t a, std::uint32_t b,
                     EdgeRings& rings, unsigned edge) {
  const BlockMesh& mesh = *state.mesh;
  if (is_constrained_edge(state, a, b)) return {};
  const Ring& ring = rings(edge);
  if (!ring_fits(state, ring, 3, t)) return {};
  std::array<std::uint32_t, 3> w{};
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < 3; ++i)
    for (std::uint32_t p : mesh.tets[ring.slots[i]]) {
      if (p == a || p == b || std::find(w.begin(), w.begin() + count, p) != w.begin() + count) continue;
      // A fourth outer point means the three form an open fan, such as w0 w1, w1 w2, w2 w3, rather
      // than a closed ring.
      if (count == 3) return {};
      w[count++] = p;
    }
  if (count != 3) return {};
  // The three faces that hold edge (a, b) vanish with it, so none may be a boundary triangle.
  for (std::uint32_t p : w)
    if (is_boundary_triangle(state, a, b, p)) return {};
  // One zero is allowed because the new tetrahedra stand on w, and a and b lie strictly off its
  // plane; they are not flat even when the segment meets an edge of w.
  if (!segment_crosses_triangle(mesh.points, a, b, w, 1)) return {};
  const std::array<TetCorners, 2> created{{{w[0], w[1], w[2], a}, {w[0], w[1], w[2], b}}};
  return evaluate_flip(state, std::span(ring.slots.data(), 3), created, FlipKind::ThreeTwo);
}

// Swaps edge (a, b) for a diagonal of the four-cycle around it, keeping four tetrahedra. Both
// diagonals are open to trial, and the first whose flip is accepted wins.
ImprovePlan flip_4_4(const FinishState& state, std::uint32_t t, std::uint32_t a, std::uint32_t b,
                     EdgeRings& rings, unsigned edge) {
  const BlockMesh& mesh = *state.mesh;
  if (is_constrained_edge(state, a, b)) return {};
  const Ring& ring = rings(edge);
  if (!ring_fits(state, ring, 4, t)) return {};
  // The edge opposite (a, b) in each ring member, chained into the cycle w0 w1 w2 w3.
  std::array<std::array<std::uint32_t, 2>, 4> opposite{};
  for (std::uint32_t i = 0; i < 4; ++i) {
    std::uint32_t k = 0;
    for (std::uint32_t p : mesh.tets[ring.slots[i]])
      if (p != a && p != b) {
        QUELLON_ASSERT(k < 2, "improve::plan_flip: ring member without edge (a, b)");
        opposite[i][k++] = p;
      }
  }
  // Opposite edges (5, 6), (7, 8), (6, 7), (8, 5) chain to w = 5, 6, 7, 8: each step takes the
  // unused edge that holds the last point and appends its other end.
  std::array<bool, 4> taken{true, false, false, false};
  std::array<std::uint32_t, 4> w{opposite[0][0], opposite[0][1], 0, 0};
  for (std::uint32_t k = 2; k < 4; ++k) {
    bool found = false;
    for (std::uint32_t i = 1; i < 4 && !found; ++i) {
      if (taken[i]) continue;
      if (opposite[i][0] == w[k - 1]) w[k] = opposite[i][1], found = true;
      else if (opposite[i][1] == w[k - 1]) w[k] = opposite[i][0], found = true;
      if (found) taken[i] = true;
    }
    if (!found) return {};
  }
  // Three edges are used by now; the fourth must join w3 back to w0, or the tetrahedra do not
  // close around (a, b).
  const auto last = std::find(taken.begin(), taken.end(), false);
  const auto& closing = opposite[static_cast<std::size_t>(last - taken.begin())];
  if (!((closing[0] == w[3] && closing[1] == w[0]) || (closing[0] == w[0] && closing[1] == w[3]))) return {};
  for (std::uint32_t p : w)
    if (is_boundary_triangle(state, a, b, p)) return {};

  // Diagonal (w[d], w[d + 2]) splits the ring's equator into (d+1) and (d+3) halves.
  for (unsigned d = 0; d < 2; ++d) {
    const std::uint32_t p = w[d], q = w[d + 2], s1 = w[d + 1], s2 = w[(d + 3) % 4];
    if (is_boundary_triangle(state, p, q, s1) || is_boundary_triangle(state, p, q, s2)) {
      if (d == 1) return {};
      continue;
    }
    // The new edge must pass (a, b) on the s1 side, and (a, b) must pass the new edge on the s2
    // side; the one allowed zero admits the two edges meeting in a point.
    if (!segment_crosses_triangle(mesh.points, p, q, {a, b, s1}, 1) ||
        !segment_crosses_triangle(mesh.points, a, b, {p, q, s2}, 1))
      continue;
    const std::array<TetCorners, 4> created{{{p, q, s1, a}, {p, q, s1, b}, {p, q, s2, a}, {p, q, s2, b}}};
    ImprovePlan plan = evaluate_flip(state, ring.slots, created, FlipKind::FourFour);
    if (std::holds_alternative<ImprovePlan::Flip>(plan.value)) return plan;
  }
  return {};
}

}  // namespace

std::uint32_t pick_vertex(const FinishState& state, std::uint32_t p0, std::uint32_t p1) {
  const std::size_t n0 = tets_of(state, p0).size();
  if (n0 <= LONG_TET_LIST) return p0;
  return tets_of(state, p1).size() < n0 ? p1 : p0;
}

std::uint32_t pick_vertex(const FinishState& state, std::uint32_t p0, std::uint32_t p1, std::uint32_t p2) {
  // Up to the limit p0 is taken without comparing; beyond it the shortest of the three wins: lists
  // of 300, 280 and 290 give p1.
  if (tets_of(state, p0).size() <= LONG_TET_LIST) return p0;
  const std::uint32_t best = pick_vertex(state, p0, p1);
  return tets_of(state, p2).size() < tets_of(state, best).size() ? p2 : best;
}

bool segment_crosses_triangle(std::span<const Vec3> points, std::uint32_t p, std::uint32_t q,
                              const std::array<std::uint32_t, 3>& abc, std::uint32_t allowed) {
  const auto at = [&](std::uint32_t i) -> const Vec3& {
    QUELLON_ASSERT(i < points.size(), "improve::segment_crosses_triangle: point out of range");
    return points[i];
  };
  const Vec3 &a = at(abc[0]), &b = at(abc[1]), &c = at(abc[2]), &pp = at(p), &qq = at(q);
  const int o1 = predicates::orient3d_sign(a, b, c, pp), o2 = predicates::orient3d_sign(a, b, c, qq);
  if (!((o1 > 0 && o2 < 0) || (o1 < 0 && o2 > 0))) return false;
  // The signs tell on which side of line pq each triangle edge runs; equal signs mean the line
  // passes inside. A zero means it meets that edge's line, so (+, 0, +) passes with `allowed` 1
  // and fails with 0.
  const std::array<int, 3> s{predicates::orient3d_sign(a, b, pp, qq), predicates::orient3d_sign(b, c, pp, qq),
                             predicates::orient3d_sign(c, a, pp, qq)};
  if (static_cast<std::uint32_t>(std::count(s.begin(), s.end(), 0)) > allowed) return false;
  return (s[0] >= 0 && s[1] >= 0 && s[2] >= 0) || (s[0] <= 0 && s[1] <= 0 && s[2] <= 0);
}

ImprovePlan evaluate_flip(const FinishState& state, std::span<const std::uint32_t> removed,
                          std::span<const TetCorners> created, FlipKind kind) {
  const BlockMesh& mesh = *state.mesh;
  double old_min = std::numeric_limits<double>::infinity();
  for (std::uint32_t s : removed) {
    QUELLON_ASSERT(s < state.tet_quality.size(), "improve::evaluate_flip: slot out of range");
    // fmin drops a NaN quality when the other value is a number; if every removed quality is NaN,
    // old_min stays infinite and no flip is accepted.
    old_min = std::fmin(old_min, state.tet_quality[s]);
  }
  // With a worst removed quality of 4 degrees, every created tetrahedron must exceed 4.001.
  const double threshold = old_min + FLIP_GAIN_DEG;
  const QualityBound bound(threshold);
  ImprovePlan::Flip flip;
  flip.kind = kind;
  double new_min = std::numeric_limits<double>::infinity();
  for (TetCorners q : created) {
    for (std::uint32_t i : q) QUELLON_ASSERT(i < mesh.points.size(), "improve::evaluate_flip: point out of range");
    const Vec3 &p0 = mesh.points[q[0]], &p1 = mesh.points[q[1]], &p2 = mesh.points[q[2]], &p3 = mesh.points[q[3]];
    const int o = predicates::orient3d_sign(p0, p1, p2, p3);
    if (o == 0) return {};
    // The cosine is taken with the corners in positive order, the same order in which the swap
    // below stores them.
    const double cosine = o > 0 ? quality::tet_min_dihedral_cos(p0, p1, p2, p3)
                                : quality::tet_min_dihedral_cos(p0, p1, p3, p2);
    // One new tetrahedron at or below the threshold refuses the flip, whatever follows.
    if (bound.at_most(cosine)) return {};
    if (o < 0) std::swap(q[2], q[3]);
    const double quality = quality::dihedral_deg(cosine);
    flip.created_tets.push_back({q, quality});
    new_min = std::fmin(new_min, quality);
  }
  if (new_min <= threshold) return {};
  flip.removed_tets.assign(removed.begin(), removed.end());
  return {std::move(flip)};
}

ImprovePlan plan_flip(const FinishState& state, std::uint32_t t) {
  QUELLON_ASSERT(t < state.mesh->tets.size() && t < state.tet_alive.size(), "improve::plan_flip: slot out of range");
  if (ImprovePlan plan = flip_2_3(state, t); std::holds_alternative<ImprovePlan::Flip>(plan.value)) return plan;
  const TetCorners c = state.mesh->tets[t];
  EdgeRings rings(state, c);
  for (unsigned e = 0; e < 6; ++e)
    if (ImprovePlan plan = flip_3_2(state, t, c[TET_EDGES[e][0]], c[TET_EDGES[e][1]], rings, e);
        std::holds_alternative<ImprovePlan::Flip>(plan.value))
      return plan;
  // Starts only after all six edges failed as three-to-two flips; rings gathered there are reused,
  // so no edge is gathered twice.
  for (unsigned e = 0; e < 6; ++e)
    if (ImprovePlan plan = flip_4_4(state, t, c[TET_EDGES[e][0]], c[TET_EDGES[e][1]], rings, e);
        std::holds_alternative<ImprovePlan::Flip>(plan.value))
      return plan;
  return {};
}

}  // namespace tessark::improve
