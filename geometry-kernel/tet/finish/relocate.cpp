/*
 * Looks for better positions for single mesh points, one at a time. plan_move tries steps in
 * several directions, holds each candidate to the point's face or curve, and accepts a result only
 * if the worst tetrahedron around the point gains enough. plan_smooth instead draws a surface
 * point towards the middle of its surroundings to widen the triangle angles, while limiting what
 * the tetrahedra may lose. Both only read the state; apply_smooth writes a smoothed position
 * together with the qualities, hint and stamps that depend on it.
 */
#include "geometry-kernel/tet/finish/relocate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/finish/quality_bound.hpp"
#include "geometry-kernel/tet/predicates.hpp"
#include "geometry-kernel/tet/quality.hpp"

namespace tessark::improve {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// plan_move asks for this gain in the worst dihedral angle, plan_smooth in the smallest angle of
// the surface triangles.
constexpr double MOVE_GAIN_DEG = 0.001;
// Where the worst tetrahedron around a point has every corner on the boundary (a layer
// one element thick, flat by its thickness), a move must raise its angle by this share
// of it: moves of a thousandth of a degree each there kept the repair passes busy for
// seconds without making one tetrahedron shaped.
constexpr double LAYER_MOVE_GAIN_SHARE = 0.02;

using Corners3 = std::array<std::uint32_t, 3>;
using TetQualities = absl::InlinedVector<double, 32>;

// The points of the corners, with v's point replaced by x.
template <std::size_t N>
std::array<Vec3, N> points_with(std::span<const Vec3> points, const std::array<std::uint32_t, N>& corners,
                                std::uint32_t v, const Vec3& x) {
  std::array<Vec3, N> out;
  for (std::size_t k = 0; k < N; ++k) {
    QUELLON_ASSERT(corners[k] < points.size(), "finish: point id out of range");
    out[k] = corners[k] == v ? x : points[corners[k]];
  }
  return out;
}

// Strictly positive, so a flat tetrahedron is refused along with an inverted one.
bool positive(const std::array<Vec3, 4>& p) { return predicates::orient3d_sign(p[0], p[1], p[2], p[3]) > 0; }
double quality_of(const std::array<Vec3, 4>& p) { return quality::tet_min_dihedral_deg(p[0], p[1], p[2], p[3]); }

// Doubles in their total order (negative NaN lowest, positive NaN highest) as integers.
std::int64_t total_order_key(double d) {
  // For a negative number the shifted sign gives a mask of all bits but the sign, so its magnitude
  // bits flip and larger magnitudes sort lower: -2.0 comes before -1.0, and -0.0 becomes -1, just
  // below the 0 of +0.0. Positive numbers stay as they are.
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

const PointClass& class_of(const FinishState& state, std::uint32_t v) {
  QUELLON_ASSERT(v < state.mesh->point_classes.size(), "finish: point id out of range");
  return state.mesh->point_classes[v];
}

// The alive boundary triangles of v's list, their corners and faces.
void alive_triangles(const FinishState& state, std::uint32_t v, Triples& triples) {
  for (std::uint32_t i : state.point_triangles[v])
    if (state.triangle_alive[i]) triples.push_back(state.mesh->boundary_triangles[i].corners);
}

// No alive boundary triangle of v turns over when v moves to x.
bool keeps_triangles(const FinishState& state, std::uint32_t v, const Vec3& x) {
  const BlockMesh& mesh = *state.mesh;
  for (std::uint32_t i : state.point_triangles[v]) {
    if (!state.triangle_alive[i]) continue;
    const Corners3& c = mesh.boundary_triangles[i].corners;
    const Vec3 n_old = triangle_normal(mesh, c[0], c[1], c[2]);
    const auto p = points_with(mesh.points, c, v, x);
    const Vec3 n_new = vec3::cross(vec3::sub(p[1], p[0]), vec3::sub(p[2], p[0]));
    // A positive product means the normal turned by less than 90 degrees. A triangle that is or
    // becomes degenerate gives zero and refuses the move.
    if (!(vec3::dot(n_old, n_new) > 0)) return false;
  }
  return true;
}

// evaluate_position for the search of plan_move, with the same answer: a refused
// candidate is told from cosines (no arc cosine), and an accepted one leaves the
// qualities of its tetrahedra, in list order, in `qualities`.
class CandidateCheck {
 public:
  // The state is held by reference and the list as a span, so both must outlive the check. The
  // list must also keep its order, because qualities are handed back by position.
  CandidateCheck(const FinishState& state, std::uint32_t v, std::span<const std::uint32_t> tets)
      : state_(state), v_(v), tets_(tets) {}

  // Unlike evaluate_position, a refusal returns INF, so the number means something only with true.
  // `qualities` is cleared only after every test has passed, so a refused candidate leaves the
  // caller's values alone.
  std::pair<bool, double> operator()(const Vec3& x, double threshold, TetQualities& qualities) {
    const BlockMesh& mesh = *state_.mesh;
    // The threshold changes only when a candidate is accepted.
    if (!bound_ || !(threshold_ == threshold)) bound_.emplace(threshold), threshold_ = threshold;
    const QualityBound& bound = *bound_;
    cosines_.clear();
    for (std::uint32_t s : tets_) {
      QUELLON_ASSERT(s < mesh.tets.size(), "improve::plan_move: slot out of range");
      const auto p = points_with(mesh.points, mesh.tets[s], v_, x);
      if (!positive(p)) return {false, INF};
      const double cosine = quality::tet_min_dihedral_cos(p[0], p[1], p[2], p[3]);
      if (bound.at_most(cosine)) return {false, INF};
      cosines_.push_back(cosine);
    }
    if (!keeps_triangles(state_, v_, x)) return {false, INF};
    qualities.clear();
    double smallest = INF;
    for (double cosine : cosines_) {
      qualities.push_back(quality::dihedral_deg(cosine));
      smallest = std::fmin(smallest, qualities.back());
    }
    return {true, smallest};
  }

 private:
  const FinishState& state_;
  std::uint32_t v_;
  std::span<const std::uint32_t> tets_;
  // Scratch space kept between calls so that the candidates share one buffer.
  TetQualities cosines_;
  std::optional<QualityBound> bound_;
  double threshold_ = 0.0;
};

}  // namespace

std::optional<Vec3> project_to_constraint(const FinishState& state, std::uint32_t v, const Vec3& x) {
  const PointClass& cls = class_of(state, v);
  switch (state.mobility[v]) {
    case MOBILITY_FIXED: return std::nullopt;
    case MOBILITY_FREE: return x;
    case MOBILITY_FACE: return project_hinted(state, cls.kind, cls.id, x, v);
    default: return state.snap ? state.snap->project(cls.kind, cls.id, x) : std::nullopt;
  }
}

// The position must leave every listed tetrahedron positive and strictly above the threshold. On a
// refusal the second value covers just the tetrahedra passed so far. With an empty list only the
// triangle test remains and the value is INF.
std::pair<bool, double> evaluate_position(const FinishState& state, std::uint32_t v,
                                          std::span<const std::uint32_t> tets, const Vec3& x, double threshold) {
  const BlockMesh& mesh = *state.mesh;
  double smallest = INF;
  for (std::uint32_t s : tets) {
    QUELLON_ASSERT(s < mesh.tets.size(), "improve::evaluate_position: slot out of range");
    const auto p = points_with(mesh.points, mesh.tets[s], v, x);
    if (!positive(p)) return {false, smallest};
    const double q = quality_of(p);
    if (q <= threshold) return {false, smallest};
    smallest = std::fmin(smallest, q);
  }
  return {keeps_triangles(state, v, x), smallest};
}

double min_face_angle(std::span<const Vec3> points, std::span<const std::array<std::uint32_t, 3>> triples,
                      std::uint32_t v, const Vec3& x) {
  double smallest = INF;
  for (const Corners3& c : triples) {
    const auto p = points_with(points, c, v, x);
    smallest = std::fmin(smallest, quality::triangle_min_angle_deg(p[0], p[1], p[2]));
  }
  return smallest;
}

double max_face_deviation(const FinishState& state, std::span<const std::array<std::uint32_t, 3>> triples,
                          std::span<const std::uint32_t> faces, std::uint32_t v, const Vec3& x) {
  // faces[k] is the face against which triples[k] is measured, so the two lists must run in
  // parallel.
  QUELLON_ASSERT(triples.size() == faces.size(), "improve::max_face_deviation: one face per triangle");
  double largest = 0.0;
  for (std::size_t k = 0; k < triples.size(); ++k) {
    const auto p = points_with(state.mesh->points, triples[k], v, x);
    const Vec3 g = vec3::div(vec3::add(vec3::add(p[0], p[1]), p[2]), 3.0);
    largest = std::fmax(largest, centroid_distance(state, triples[k], faces[k], g));
  }
  return largest;
}

ImprovePlan plan_move(const FinishState& state, std::uint32_t v) {
  const BlockMesh& mesh = *state.mesh;
  const PointClass& cls = class_of(state, v);
  const std::uint8_t mobility = state.mobility[v];
  if (mobility == MOBILITY_FIXED) return {};
  // Zero means the point never failed. Otherwise it is skipped until something around it changes,
  // since the same search on the same surroundings would fail again; equal stamps count as
  // unchanged.
  if (state.failure_stamp[v] != 0 && state.change_stamp[v] <= state.failure_stamp[v]) return {};
  const TetList& around = state.point_tets[v];
  // Counted before the list is built, so a crowded point is given up early; dead slots still
  // listed do not count.
  std::size_t alive_count = 0;
  for (std::uint32_t s : around)
    if (state.tet_alive[s] && ++alive_count > MOVE_MAX_TETS) return {};
  TetList tets = collect_alive_inline(state, around);
  if (tets.empty()) return {};
  // Stable insertion sort: the lists are short, and it allocates nothing.
  for (std::size_t i = 1; i < tets.size(); ++i) {
    // Puts the worst tetrahedron first, where q0 is read and where CandidateCheck is likely to
    // refuse soonest. Equal keys keep their order because only strictly greater ones shift: 12, 5,
    // 12 becomes 5 and then the two 12s as they stood.
    const std::uint32_t s = tets[i];
    const std::int64_t key = total_order_key(state.tet_quality[s]);
    std::size_t j = i;
    for (; j > 0 && total_order_key(state.tet_quality[tets[j - 1]]) > key; --j) tets[j] = tets[j - 1];
    tets[j] = s;
  }
  const double q0 = state.tet_quality[tets[0]];
  bool on_boundary = true;
  for (const std::uint32_t c : mesh.tets[tets[0]]) on_boundary = on_boundary && state.mobility[c] != MOBILITY_FREE;
  // With q0 = 10 the target is 10.2 in a layer and 10.001 elsewhere. Below q0 = 0.05 the share
  // falls under 0.001 and the fixed gain applies in both cases.
  const double target = q0 + (on_boundary ? std::fmax(MOVE_GAIN_DEG, LAYER_MOVE_GAIN_SHARE * q0) : MOVE_GAIN_DEG);
  const Vec3 p = point_at(mesh, v);

  // The shortest edge: one square root, of the smallest square (the root is monotone).
  double h2 = INF;
  for (std::uint32_t s : tets)
    for (std::uint32_t c : mesh.tets[s])
      if (c != v) {
        const Vec3 d = vec3::sub(point_at(mesh, c), p);
        h2 = std::fmin(h2, vec3::dot(d, d));
      }
  // Measures only edges that end at v; every step length below is a multiple of it.
  const double h = std::sqrt(h2);

  absl::InlinedVector<Vec3, 12> directions;
  if (mobility == MOBILITY_CURVE) {
    if (const auto it = state.curve_neighbours.find(v); it != state.curve_neighbours.end())
      for (std::uint32_t w : it->second) {
        const Vec3 d = vec3::sub(point_at(mesh, w), p);
        // The lower limit on the divisor turns a neighbour at the same place into a zero direction
        // instead of a division by zero.
        directions.push_back(vec3::div(d, std::fmax(vec3::norm(d), std::numeric_limits<double>::min())));
      }
  } else {
    directions.assign(ICOSAHEDRON.begin(), ICOSAHEDRON.end());
  }

  const FaceHint& hint = state.hints[v];
  CandidateCheck check(state, v, tets);
  TetQualities tried, best_qualities;
  // Starts at q0, not at the target, so small gains raise the bar step by step. With q0 = 10 and
  // target 10.2, a candidate at 10.1 becomes the best and the next must beat 10.1, but the search
  // fails unless something passes 10.2.
  double best = q0;
  std::optional<Vec3> best_position;
  for (double factor : MOVE_STEPS) {
    for (const Vec3& d : directions) {
      const Vec3 candidate = vec3::add(p, vec3::scale(d, factor * h));
      std::optional<Vec3> y;
      if (mobility == MOBILITY_FACE) {
        if (!hint.valid) y = project_to_constraint(state, v, candidate);
        else if (state.snap) y = state.snap->project_face_hinted(cls.kind, cls.id, candidate, {hint.u, hint.v});
      } else if (mobility == MOBILITY_CURVE) {
        // The search stays on the polyline; the winner is projected to the curve itself
        // afterwards.
        if (state.snap) y = state.snap->project_to_polyline(cls.kind, cls.id, candidate);
      } else {
        y = candidate;
      }
      if (!y) continue;
      const auto [ok, m] = check(*y, best, tried);
      if (ok) best = m, best_position = y, best_qualities.swap(tried);
    }
    // All directions of one step length are tried before the search may stop.
    if (best > target) break;
  }
  if (!(best > target) || !best_position) return {};

  if (mobility == MOBILITY_CURVE) {
    // The projection shifts the point, so it is checked again, against the target instead of the
    // best: it may lose some of the gain but not the required part. The check also refills
    // best_qualities for the final position.
    const auto y = project_to_constraint(state, v, *best_position);
    if (!y || !check(*y, target, best_qualities).first) return {};
    best_position = y;
  }
  if ((mobility == MOBILITY_FACE || mobility == MOBILITY_CURVE) && state.snap)
    for (std::uint32_t i : state.point_triangles[v]) {
      if (!state.triangle_alive[i]) continue;
      const BoundaryTriangle& t = mesh.boundary_triangles[i];
      const auto moved = points_with(mesh.points, t.corners, v, *best_position);
      const auto now = points_with(mesh.points, t.corners, v, p);
      const double d_new = triangle_deviation(state, t.corners, t.face, moved[0], moved[1], moved[2]);
      const double d_old = triangle_deviation(state, t.corners, t.face, now[0], now[1], now[2]);
      // A triangle already past the limit does not block the move unless the move makes it worse.
      if (d_new > MOVE_MAX_DEVIATION && d_old < d_new) return {};
      // A face beyond the end of the list, or with a tolerance that is not finite, gets no
      // distance test.
      if (t.face < state.face_tolerances.size() && std::isfinite(state.face_tolerances[t.face])) {
        const auto centroid = [](const std::array<Vec3, 3>& x) {
          return vec3::div(vec3::add(vec3::add(x[0], x[1]), x[2]), 3.0);
        };
        const double far_new = centroid_distance(state, t.corners, t.face, centroid(moved));
        if (far_new > state.face_tolerances[t.face] &&
            far_new > centroid_distance(state, t.corners, t.face, centroid(now)))
          return {};
      }
    }

  ImprovePlan::Move move;
  move.point = v;
  move.position = *best_position;
  move.tets.reserve(tets.size());
  // best_qualities[k] belongs to tets[k] because the check walked the same sorted list; apply_move
  // stores these values without computing them again.
  for (std::size_t k = 0; k < tets.size(); ++k) move.tets.emplace_back(tets[k], best_qualities[k]);
  return {std::move(move)};
}

std::optional<Vec3> plan_smooth(const FinishState& state, std::uint32_t v, double floor) {
  if (!state.snap) return std::nullopt;
  const BlockMesh& mesh = *state.mesh;
  const PointClass& cls = class_of(state, v);
  Triples faces;
  alive_triangles(state, v, faces);
  for (std::uint32_t i : state.point_triangles[v])
    if (std::binary_search(state.fixed_faces.begin(), state.fixed_faces.end(), mesh.boundary_triangles[i].face))
      return std::nullopt;
  if (!(faces.size() > 2 && state.snap->movable(cls.kind, cls.id))) return std::nullopt;

  const Vec3 p = point_at(mesh, v);
  Vec3 target;
  if (state.mobility[v] == MOBILITY_FACE) {
    Vec3 weighted{0, 0, 0};
    double total = 0.0;
    for (const Corners3& c : faces) {
      const Vec3 &a = point_at(mesh, c[0]), &b = point_at(mesh, c[1]), &d = point_at(mesh, c[2]);
      // The weight is twice the triangle's area, and the factor two cancels in the division.
      // Centroids at 0 and 3 with weights 2 and 4 give 12 / 6 = 2.
      const double w = vec3::norm(vec3::cross(vec3::sub(b, a), vec3::sub(d, a)));
      weighted = vec3::add(weighted, vec3::scale(vec3::div(vec3::add(vec3::add(a, b), d), 3.0), w));
      total += w;
    }
    if (!(total > 0)) return std::nullopt;
    target = vec3::div(weighted, total);
  } else {
    const auto it = state.curve_neighbours.find(v);
    // The midpoint needs exactly two curve neighbours, so a curve end or junction stays put.
    if (cls.kind != 1 || it == state.curve_neighbours.end() || it->second.size() != 2) return std::nullopt;
    target = vec3::scale(vec3::add(point_at(mesh, it->second[0]), point_at(mesh, it->second[1])), 0.5);
  }

  const double angle_old = min_face_angle(mesh.points, faces, v, p);
  const TetList tets = collect_alive_inline(state, state.point_tets[v]);
  const TriangleList face_ids = faces_around(state, state.point_triangles[v]);
  // Filled once, when the first candidate passes the angle test, since the old position is the
  // same for every damping.
  std::optional<double> deviation_old;
  for (double e : SMOOTH_DAMPING) {
    const Vec3 candidate = vec3::add(p, vec3::scale(vec3::sub(target, p), e));
    const std::optional<Vec3> y = project_hinted(state, cls.kind, cls.id, candidate, v);
    // A failed projection gives up the point altogether, without trying the remaining dampings.
    if (!y) return std::nullopt;
    if (!(min_face_angle(mesh.points, faces, v, *y) > angle_old + MOVE_GAIN_DEG)) continue;
    if (!deviation_old) deviation_old = max_face_deviation(state, faces, face_ids, v, p);
    if (max_face_deviation(state, faces, face_ids, v, *y) > *deviation_old) continue;
    bool fits = true;
    double sum_new = 0.0, sum_old = 0.0;
    for (std::uint32_t s : tets) {
      const auto moved = points_with(mesh.points, mesh.tets[s], v, *y);
      if (!positive(moved)) {
        fits = false;
        break;
      }
      const double q = quality_of(moved);
      // Each tetrahedron is held to the lower of its own quality and the floor. With a floor of
      // 25, one at 12 may not drop at all, while one at 40 may drop to 25.
      if (q < std::fmin(state.tet_quality[s], floor)) {
        fits = false;
        break;
      }
      sum_new += q;
      sum_old += state.tet_quality[s];
    }
    // The sum keeps such losses in balance: a drop from 40 to 25 needs gains of at least 15 among
    // the others.
    if (!fits || sum_new < sum_old) continue;
    // With no tetrahedra passed in, this only tests that no surface triangle turns over.
    if (evaluate_position(state, v, {}, *y, 0.0).first) return y;
  }
  return std::nullopt;
}

void apply_smooth(FinishState& state, std::uint32_t v, std::span<const std::uint32_t> tets, const Vec3& x) {
  BlockMesh& mesh = *state.mesh;
  const PointClass cls = class_of(state, v);
  FaceHint& hint = state.hints[v];
  if (state.snap && hint.valid) {
    // Moves the stored parameters along with the point. If the projection fails, the old ones are
    // kept but marked invalid, and plan_move then projects through project_to_constraint.
    const auto r = state.snap->project_hinted(cls.kind, cls.id, x, {hint.u, hint.v});
    hint = r ? FaceHint{1, r->second[0], r->second[1]} : FaceHint{0, hint.u, hint.v};
  }
  // Must come before the loop below, which computes qualities from the stored points.
  mesh.points[v] = x;
  touch(state, v);
  for (std::uint32_t s : tets) {
    QUELLON_ASSERT(s < mesh.tets.size(), "improve::apply_smooth: slot out of range");
    state.tet_quality[s] = finish::tet_quality(mesh.points, mesh.tets[s]);
    for (std::uint32_t c : mesh.tets[s]) {
      // Marks every corner of the changed tetrahedra, not just v, as their surroundings changed
      // too. A corner shared by several is stamped repeatedly, and the last stamp counts.
      state.batch_mark[c] = state.batch_number;
      state.change_stamp[c] = ++state.change_counter;
    }
  }
}

}  // namespace tessark::improve
