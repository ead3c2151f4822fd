#include "geometry-kernel/tet/volume/cdt_apex.hpp"

#include <algorithm>
#include <cmath>
#include <queue>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/tet/predicates.hpp"

namespace tessark::cdt {

namespace {

constexpr std::size_t CAVITY_LIMIT = 256;
constexpr std::size_t NEAREST = 16;
constexpr int STEINER_TRIES = 24;

bool visible(std::uint32_t q, const Triple& face, std::span<const Vec3> points) {
  if (q == face[0] || q == face[1] || q == face[2]) return false;
  return predicates::orient3d_sign(points[face[0]], points[face[1]], points[face[2]], points[q]) > 0;
}

// Merges the sorted runs [lo, mid) and [mid, hi) of `from` into `to`, the left run
// first on ties.
template <class Before>
void merge_runs(const std::vector<std::uint32_t>& from, std::vector<std::uint32_t>& to, std::size_t lo, std::size_t mid,
                std::size_t hi, Before&& before) {
  std::size_t i = lo, j = mid, k = lo;
  while (i < mid && j < hi) to[k++] = before(from[j], from[i]) ? from[j++] : from[i++];
  while (i < mid) to[k++] = from[i++];
  while (j < hi) to[k++] = from[j++];
}

// Insertion sort of [lo, hi): an element moves only past those it comes before.
template <class Before>
void insertion_sort(std::vector<std::uint32_t>& v, std::size_t lo, std::size_t hi, Before&& before) {
  for (std::size_t i = lo + 1; i < hi; ++i)
    for (std::size_t j = i; j > lo && before(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
}

// Squared distance from g to the box (0 inside).
double box_distance2(const PointTreeNode& node, const Vec3& g) {
  double d = 0;
  for (int k = 0; k < 3; ++k) {
    const double t = std::fmax(std::fmax(node.box_min[k] - g[k], 0.0), g[k] - node.box_max[k]);
    d += t * t;
  }
  return d;
}

double distance2(const Vec3& p, const Vec3& g) {
  const Vec3 d = vec3::sub(p, g);
  return vec3::dot(d, d);
}

// The first candidate, in sphere order, that the front accepts.
std::optional<std::uint32_t> first_accepted(CdtFront& front, const Triple& face, std::vector<std::uint32_t>& candidates) {
  sort_by_sphere(candidates, face, front.points);
  for (std::uint32_t q : candidates)
    if (front.tet_is_free(face, q)) return q;
  return std::nullopt;
}

// Phase 1: the vertices of the cavities at the face's corners, when none of them is
// larger than CAVITY_LIMIT vertices.
std::optional<std::uint32_t> cavity_apex(CdtFront& front, const Triple& face) {
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t v : face) {
    if (v >= front.n) continue;
    for (std::uint32_t k : front.vertex_cavities[v])
      if (front.cavity_vertices[k].size() > CAVITY_LIMIT) return std::nullopt;
  }
  for (std::uint32_t v : face) {
    if (v >= front.n) continue;
    for (std::uint32_t k : front.vertex_cavities[v])
      candidates.insert(candidates.end(), front.cavity_vertices[k].begin(), front.cavity_vertices[k].end());
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::erase_if(candidates, [&](std::uint32_t q) { return !visible(q, face, front.points); });
  return first_accepted(front, face, candidates);
}

// Phase 2's candidates: the visible new points, then region vertices nearest to g,
// best first, until there are NEAREST.
std::vector<std::uint32_t> nearest_candidates(CdtFront& front, const Triple& face, const Vec3& g) {
  std::vector<std::uint32_t> candidates;
  for (std::optional<std::size_t> k = first_visible(front.new_point_ids, 0, face, front.points); k;
       k = first_visible(front.new_point_ids, *k + 1, face, front.points))
    candidates.push_back(front.new_point_ids[*k]);
  // (squared distance, 2 node or 2 point + 1), smallest first.
  using Entry = std::pair<double, std::uint64_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  const PointTree& tree = front.tree;
  if (!tree.nodes.empty()) heap.push({box_distance2(tree.nodes[0], g), 0});
  while (candidates.size() < NEAREST && !heap.empty()) {
    const auto [d, written] = heap.top();
    heap.pop();
    if (written % 2 == 1) {
      const auto i = static_cast<std::uint32_t>(written / 2);
      ++front.examined;
      if (visible(i, face, front.points)) candidates.push_back(i);
      continue;
    }
    const PointTreeNode& node = tree.nodes[written / 2];
    if (node.kind == PointTreeNode::INNER) {
      heap.push({box_distance2(tree.nodes[node.first], g), std::uint64_t{node.first} * 2});
      heap.push({box_distance2(tree.nodes[node.second], g), std::uint64_t{node.second} * 2});
    } else {
      for (std::uint32_t k = node.first; k < node.second; ++k) {
        const std::uint32_t i = tree.order[k];
        heap.push({distance2(front.points[i], g), std::uint64_t{i} * 2 + 1});
      }
    }
  }
  return candidates;
}

// Every region vertex in the closed box, depth first through the tree.
void vertices_in_box(const PointTree& tree, const Vec3& lo, const Vec3& hi, std::span<const Vec3> points,
                     std::vector<std::uint32_t>& out) {
  if (tree.nodes.empty()) return;
  auto meets = [&](const PointTreeNode& nd) {
    for (int k = 0; k < 3; ++k)
      if (nd.box_max[k] < lo[k] || nd.box_min[k] > hi[k]) return false;
    return true;
  };
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const PointTreeNode& nd = tree.nodes[stack.back()];
    stack.pop_back();
    if (!meets(nd)) continue;
    if (nd.kind == PointTreeNode::INNER) {
      stack.push_back(nd.second);
      stack.push_back(nd.first);
      continue;
    }
    for (std::uint32_t k = nd.first; k < nd.second; ++k) {
      const Vec3& p = points[tree.order[k]];
      bool in = true;
      for (int a = 0; a < 3; ++a) in = in && p[a] >= lo[a] && p[a] <= hi[a];
      if (in) out.push_back(tree.order[k]);
    }
  }
}

// Refines the apex q0 found among the nearest: every region vertex and new point inside
// its circumsphere competes with it.
std::uint32_t refine_apex(CdtFront& front, const Triple& face, std::uint32_t q0) {
  const Vec3& A = front.points[face[0]];
  const Vec3 u = vec3::sub(front.points[face[1]], A);
  const Vec3 v = vec3::sub(front.points[face[2]], A);
  const Vec3 w = vec3::sub(front.points[q0], A);
  const Vec3 vw = vec3::cross(v, w), wu = vec3::cross(w, u), uv = vec3::cross(u, v);
  const double D = 2 * vec3::dot(u, vw);
  const double uu = vec3::dot(u, u), vv = vec3::dot(v, v), ww = vec3::dot(w, w);
  constexpr double INF = std::numeric_limits<double>::infinity();
  Vec3 lo{-INF, -INF, -INF}, hi{INF, INF, INF};
  if (D != 0) {
    Vec3 centre;
    for (int k = 0; k < 3; ++k) centre[k] = A[k] + (uu * vw[k] + vv * wu[k] + ww * uv[k]) / D;
    const double r = vec3::norm(vec3::sub(centre, A));
    if (std::isfinite(r)) {
      const double t = 1e-12 * std::sqrt(uu + vv + ww) + 1e-6 * r;
      for (int k = 0; k < 3; ++k) lo[k] = centre[k] - (r + t), hi[k] = centre[k] + (r + t);
    }
  }
  std::vector<std::uint32_t> candidates;
  vertices_in_box(front.tree, lo, hi, front.points, candidates);
  candidates.insert(candidates.end(), front.new_point_ids.begin(), front.new_point_ids.end());
  std::erase_if(candidates, [&](std::uint32_t q) { return !in_circumsphere(q, q0, face, front.points); });
  candidates.push_back(q0);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // q0 is among them and the front has not changed, so it is accepted again at worst.
  const std::optional<std::uint32_t> apex = first_accepted(front, face, candidates);
  QUELLON_ASSERT(apex.has_value(), "the front no longer accepts the apex it found");
  return *apex;
}

}  // namespace

std::string bracketed(const Triple& t) {
  return "[" + std::to_string(t[0]) + ", " + std::to_string(t[1]) + ", " + std::to_string(t[2]) + "]";
}

std::string bracketed(const Vec3& p) {
  return "[" + quellon::text::record(p[0]) + ", " + quellon::text::record(p[1]) + ", " + quellon::text::record(p[2]) + "]";
}

std::optional<std::size_t> first_visible(std::span<const std::uint32_t> candidates, std::size_t from,
                                         const Triple& face, std::span<const Vec3> points) {
  for (std::size_t i = from; i < candidates.size(); ++i)
    if (visible(candidates[i], face, points)) return i;
  return std::nullopt;
}

bool in_circumsphere(std::uint32_t candidate, std::uint32_t q0, const Triple& face, std::span<const Vec3> points) {
  if (candidate == q0 || !visible(candidate, face, points)) return false;
  return predicates::insphere(points[face[0]], points[face[1]], points[face[2]], points[q0], points[candidate]);
}

void sort_by_sphere(std::vector<std::uint32_t>& candidates, const Triple& face, std::span<const Vec3> points) {
  const Vec3 &A = points[face[0]], &B = points[face[1]], &C = points[face[2]];
  auto before = [&](std::uint32_t x, std::uint32_t y) {
    return x != y && predicates::insphere(A, B, C, points[y], points[x]);
  };
  const std::size_t n = candidates.size();
  constexpr std::size_t RUN = 20;
  if (n <= RUN) {
    insertion_sort(candidates, 0, n, before);
    return;
  }
  // Sorted runs of RUN, then bottom-up merges.
  for (std::size_t lo = 0; lo < n; lo += RUN) insertion_sort(candidates, lo, std::min(lo + RUN, n), before);
  std::vector<std::uint32_t> other(n);
  for (std::size_t width = RUN; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width)
      merge_runs(candidates, other, lo, std::min(lo + width, n), std::min(lo + 2 * width, n), before);
    candidates.swap(other);
  }
}

std::optional<std::uint32_t> search_apex(CdtFront& front, const Triple& face) {
  if (std::optional<std::uint32_t> q = cavity_apex(front, face)) return q;
  const auto fp = face_points(face, front.points);
  Vec3 g;
  for (int k = 0; k < 3; ++k) g[k] = (fp[0][k] + fp[1][k] + fp[2][k]) / 3.0;
  std::vector<std::uint32_t> candidates = nearest_candidates(front, face, g);
  // The corners across F's edges on the front: where F and a neighbour meet at a thin
  // wedge, the neighbour's corner is the only apex that fits, and it need not be near.
  for (const Triple& u : front.edge_neighbours(face)) {
    const std::uint32_t q = third_corner(u, face);
    if (visible(q, face, front.points) && std::find(candidates.begin(), candidates.end(), q) == candidates.end())
      candidates.push_back(q);
  }
  if (candidates.empty() || front.examined > front.budget) return std::nullopt;
  const std::optional<std::uint32_t> q0 = first_accepted(front, face, candidates);
  if (!q0) return std::nullopt;
  return refine_apex(front, face, *q0);
}

std::optional<std::uint32_t> steiner_point(CdtFront& front, const Triple& face, std::vector<std::string>& records) {
  if (front.points.size() == front.n) {
    const auto fp = face_points(face, front.points);
    records.push_back("no apex for open face " + bracketed(to_global(face, front.n, front.used)) + " at " +
                      bracketed(fp[0]));
  }
  if (front.new_point_ids.size() >= std::max<std::size_t>(front.n / 16, 64)) return std::nullopt;
  const auto [A, B, C] = face_points(face, front.points);
  const Vec3 normal = vec3::cross(vec3::sub(B, A), vec3::sub(C, A));
  const double nn = vec3::dot(normal, normal);
  if (!(nn > 0)) return std::nullopt;
  const double len = std::sqrt(nn);
  double h2 = distance2(A, B);
  for (const double d2 : {distance2(B, C), distance2(C, A)})
    if (d2 < h2 || std::isnan(h2)) h2 = d2;
  const double h = std::sqrt(h2);
  Vec3 g;
  for (int k = 0; k < 3; ++k) g[k] = (A[k] + B[k] + C[k]) / 3.0;
  const auto p = static_cast<std::uint32_t>(front.points.size());
  auto try_point = [&](const Vec3& P) {
    if (predicates::orient3d_sign(A, B, C, P) <= 0) return false;
    front.points.push_back(P);
    if (front.tet_is_free(face, p)) {
      front.new_point_ids.push_back(p);
      return true;
    }
    front.points.pop_back();
    return false;
  };
  // First the centre of F's corners and the corners across its edges on the front.
  // Where the front folds around F, that point sees F and its neighbours, so the faces
  // the new tetrahedron opens close on those corners; a point just in front of F would
  // leave them the same fold, smaller, again and again.
  const std::vector<Triple> across = front.edge_neighbours(face);
  if (!across.empty()) {
    Vec3 centre = vec3::add(vec3::add(A, B), C);
    for (const Triple& u : across) centre = vec3::add(centre, front.points[third_corner(u, face)]);
    centre = vec3::scale(centre, 1.0 / static_cast<double>(3 + across.size()));
    bool sees_all = true;
    for (const Triple& u : across)
      sees_all = sees_all && predicates::orient3d_sign(front.points[u[0]], front.points[u[1]], front.points[u[2]], centre) > 0;
    if (sees_all && try_point(centre)) return p;
  }
  double d = h * 0.5;
  for (int k = 0; k < STEINER_TRIES; ++k, d *= 0.5) {
    Vec3 P;
    for (int a = 0; a < 3; ++a) P[a] = g[a] - normal[a] / len * d;
    if (try_point(P)) return p;
  }
  return std::nullopt;
}

}  // namespace tessark::cdt
