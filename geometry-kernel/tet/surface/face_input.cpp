#include "geometry-kernel/tet/surface/face_input.hpp"

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"

namespace tessark::surface {

namespace {

// Removes the first occurrence of x, moving the last entry into its place.
void swap_remove_first(std::vector<std::size_t>& list, std::size_t x) {
  auto it = std::find(list.begin(), list.end(), x);
  if (it == list.end()) return;
  *it = list.back();
  list.pop_back();
}

// A vertex per sample, then a segment between each two consecutive distinct vertices;
// `closed` adds the one from the last back to the first.
void add_samples(FaceInput& input, std::span<const BoundarySample> samples, bool closed) {
  std::vector<std::size_t> vertex(samples.size());
  for (std::size_t j = 0; j < samples.size(); ++j) vertex[j] = vertex_for_key(input, samples[j].key, samples[j].uv);
  const std::size_t n = vertex.size();
  const std::size_t count = closed ? n : (n == 0 ? 0 : n - 1);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t a = vertex[j], b = vertex[j + 1 == n ? 0 : j + 1];
    if (a != b) input.segments.insert({std::min(a, b), std::max(a, b)});
  }
}

const Point2& vertex_uv(const FaceInput& input, std::size_t v) {
  QUELLON_ASSERT(v < input.uv.size(), "face input: vertex index beyond the vertex list");
  return input.uv[v];
}

}  // namespace

std::size_t vertex_for_key(FaceInput& input, const LocalKey& key, const Point2& uv) {
  if (const std::vector<std::size_t>* listed = input.key_map.find(key)) {
    const Point2& first = input.uv.front();
    for (std::size_t i : *listed) {
      const Point2& w = vertex_uv(input, i);
      // fmax ignores a NaN operand.
      double m = 0.0;
      for (double c : {w[0], w[1], uv[0], uv[1], first[0], first[1]}) m = std::fmax(m, std::fabs(c));
      const double tol = std::fmax(m, 1e-300) * 1e-9;
      if (std::fabs(w[0] - uv[0]) <= tol && std::fabs(w[1] - uv[1]) <= tol) return i;
    }
  }
  const std::size_t v = input.uv.size();
  input.uv.push_back(uv);
  input.keys.push_back(key);
  input.key_map[key].push_back(v);
  return v;
}

void add_boundary_loop(FaceInput& input, std::span<const BoundarySample> samples) {
  add_samples(input, samples, true);
  std::vector<Point2>& loop = input.loops.emplace_back();
  loop.reserve(samples.size());
  for (const BoundarySample& s : samples) loop.push_back(s.uv);
}

void add_boundary_path(FaceInput& input, std::span<const BoundarySample> samples) {
  add_samples(input, samples, false);
}

std::uint32_t push_point(FaceInput& input, const Vec3& p) {
  input.points3.push_back(p);
  return static_cast<std::uint32_t>(input.points3.size() - 1);
}

void group_linked(FaceInput& input) {
  using Neighbours = std::vector<std::size_t>;
  StableHashMap<std::size_t, Neighbours> adjacent;
  input.segments.for_each([&](const Edge2& s) {
    adjacent[s.first].push_back(s.second);
    adjacent[s.second].push_back(s.first);
  });

  // Prune dangling chains: what stays has at least two neighbours at every vertex.
  std::vector<std::size_t> stack;
  adjacent.for_each([&](std::size_t v, const Neighbours& nb) {
    if (nb.size() == 1) stack.push_back(v);
  });
  while (!stack.empty()) {
    const std::size_t o = stack.back();
    stack.pop_back();
    const Neighbours* on = adjacent.find(o);
    if (on == nullptr || on->size() != 1) continue;
    const std::size_t v = on->front();
    adjacent.erase(o);
    if (Neighbours* vn = adjacent.find(v)) {
      swap_remove_first(*vn, o);
      if (vn->size() == 1)
        stack.push_back(v);
      else if (vn->empty())
        adjacent.erase(v);
    }
  }

  std::vector<std::size_t> starts;
  starts.reserve(adjacent.size());
  adjacent.for_each([&](std::size_t v, const Neighbours&) { starts.push_back(v); });
  std::sort(starts.begin(), starts.end());

  // A walk uses each segment once, so it is never longer than the segment count. (A
  // bound of the vertex count would drop a closed walk that passes a vertex twice,
  // such as two triangles sharing a corner traced as one loop.)
  const std::size_t longest = input.segments.size();
  std::vector<std::size_t> path;
  for (std::size_t t : starts) {
    for (;;) {
      const Neighbours* tn = adjacent.find(t);
      if (tn == nullptr || tn->empty()) break;
      // Walk from t, always along the last neighbour, using each segment once.
      path.assign(1, t);
      bool closed = false;
      for (std::size_t j = t; path.size() <= longest;) {
        Neighbours* jn = adjacent.find(j);
        if (jn == nullptr || jn->empty()) break;
        const std::size_t o = jn->back();
        jn->pop_back();
        if (Neighbours* back = adjacent.find(o)) swap_remove_first(*back, j);
        if (o == t) {
          closed = true;
          break;
        }
        path.push_back(o);
        j = o;
      }
      if (!closed || path.size() < 3) continue;
      std::vector<Point2>& loop = input.loops.emplace_back();
      loop.reserve(path.size());
      for (std::size_t v : path) loop.push_back(vertex_uv(input, v));
    }
  }
}

}  // namespace tessark::surface
