#include "geometry-kernel/brep/boundary_chains.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "common/internal_error.hpp"

namespace tessark::build {

namespace {

void sort_unique_ids(std::vector<std::uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

VertexPair side_key(std::uint32_t a, std::uint32_t b) { return {std::min(a, b), std::max(a, b)}; }

const std::vector<std::uint32_t>& neighbours_of(const BoundaryNetwork& network, std::uint32_t v) {
  const auto it = network.adjacency.find(v);
  if (it == network.adjacency.end()) quellon::internal_error(fmt::format("brep: vertex {} is not on a boundary", v));
  return it->second;
}

const std::vector<std::uint32_t>& faces_of_side(const BoundaryNetwork& network, std::uint32_t a, std::uint32_t b) {
  const auto* faces = network.boundary.find(side_key(a, b));
  if (!faces) quellon::internal_error(fmt::format("brep: side {}-{} is not a boundary side", a, b));
  return *faces;
}

Vec3 unit_if_positive(const Vec3& d) {
  const double d2 = vec3::dot(d, d);
  return d2 > 0.0 ? vec3::scale(d, 1.0 / std::sqrt(d2)) : d;
}

}  // namespace

bool is_corner(std::uint32_t v, const BoundaryNetwork& network, const Plc& plc) {
  const auto& around = neighbours_of(network, v);
  if (around.size() != 2) return true;
  const auto& faces = faces_of_side(network, v, around[0]);
  if (faces != faces_of_side(network, v, around[1])) return true;
  if (std::binary_search(plc.corners.begin(), plc.corners.end(), v)) return true;
  if (std::all_of(faces.begin(), faces.end(), [&](std::uint32_t f) { return at(network.surfaces, f, "face").has_value(); }))
    return false;
  const Vec3 p = at(plc.vertices, v, "vertex");
  const Vec3 d1 = unit_if_positive(vec3::sub(p, at(plc.vertices, around[0], "vertex")));
  const Vec3 d2 = unit_if_positive(vec3::sub(at(plc.vertices, around[1], "vertex"), p));
  // A NaN product compares false: not a corner.
  return vec3::dot(d1, d2) < 0.707;
}

std::vector<std::uint32_t> walk_chain(std::uint32_t s, std::uint32_t n, const BoundaryNetwork& network,
                                      VertexPairSet& visited, const Plc& plc) {
  std::vector<std::uint32_t> chain{s};
  std::uint32_t previous = s, current = n;
  const std::size_t limit = network.adjacency.size() + 2;
  for (std::size_t step = 0;; ++step) {
    chain.push_back(current);
    visited.insert(side_key(previous, current));
    if (current == s || is_corner(current, network, plc) || step + 1 >= limit) break;
    const auto& around = neighbours_of(network, current);
    QUELLON_ASSERT(around.size() >= 2, "a boundary vertex that is not a corner has fewer than two neighbours");
    const std::uint32_t next = around[0] == previous ? around[1] : around[0];
    previous = std::exchange(current, next);
  }
  return chain;
}

BoundaryNetwork boundary_chains(const Plc& plc, const VertexPairMap& sides, const FaceGroups& groups, double tol) {
  BoundaryNetwork network;
  // Side counts per face: each face's sides sorted, runs counted.
  std::vector<VertexPair> face_sides;
  for (std::size_t f = 0; f < groups.faces.size(); ++f) {
    face_sides.clear();
    for (std::uint32_t t : groups.faces[f].facets) {
      const PlcTriangle& tri = at(plc.triangles, t, "triangle");
      for (int k = 0; k < 3; ++k) face_sides.push_back(side_key(tri[k], tri[(k + 1) % 3]));
    }
    std::sort(face_sides.begin(), face_sides.end());
    for (std::size_t i = 0; i < face_sides.size();) {
      std::size_t j = i;
      while (j < face_sides.size() && face_sides[j] == face_sides[i]) ++j;
      (j - i == 1 ? network.boundary : network.interior)[face_sides[i]].push_back(static_cast<std::uint32_t>(f));
      i = j;
    }
  }
  std::vector<VertexPair> keys;
  network.boundary.for_each([&](const VertexPair& k, const std::vector<std::uint32_t>&) { keys.push_back(k); });
  for (const VertexPair& k : keys) sort_unique_ids(*network.boundary.find(k));
  // A side that bounds one face and runs inside another (a sheet standing on a face)
  // names both faces: its edge ends where the contact ends, and the face it lies in
  // keeps it as a constraint.
  network.interior.for_each([&](const VertexPair& k, const std::vector<std::uint32_t>& faces) {
    if (auto* bounded = network.boundary.find(k)) {
      bounded->insert(bounded->end(), faces.begin(), faces.end());
      sort_unique_ids(*bounded);
    }
  });
  network.interior.for_each([&](const VertexPair& k, const std::vector<std::uint32_t>& faces) {
    if (faces.size() < 2 || network.boundary.contains(k)) return;
    auto list = faces;
    sort_unique_ids(list);
    network.boundary[k] = std::move(list);
    network.internal.insert(k);
  });
  for (const PlcEdge& e : plc.feature_edges) {
    const VertexPair k = side_key(e[0], e[1]);
    const auto* on_side = sides.find(k);
    if (network.boundary.contains(k) || !on_side) continue;
    std::vector<std::uint32_t> list;
    for (std::uint32_t t : *on_side) list.push_back(at(groups.triangle_face, t, "triangle"));
    sort_unique_ids(list);
    network.boundary[k] = std::move(list);
    network.internal.insert(k);
  }

  keys.clear();
  network.boundary.for_each([&](const VertexPair& k, const std::vector<std::uint32_t>&) { keys.push_back(k); });
  std::sort(keys.begin(), keys.end());
  for (const VertexPair& k : keys) {
    const auto a = static_cast<std::uint32_t>(k[0]), b = static_cast<std::uint32_t>(k[1]);
    network.adjacency[a].push_back(b);
    network.adjacency[b].push_back(a);
  }
  network.surfaces = face_surfaces(groups.faces, plc, tol);

  VertexPairSet visited;
  auto walk_from = [&](std::uint32_t v, const std::vector<std::uint32_t>& around) {
    for (std::uint32_t m : around)
      if (!visited.contains(side_key(v, m))) network.chains.push_back(walk_chain(v, m, network, visited, plc));
  };
  for (const auto& [v, around] : network.adjacency)
    if (is_corner(v, network, plc)) walk_from(v, around);
  for (const auto& [v, around] : network.adjacency) walk_from(v, around);
  return network;
}

}  // namespace tessark::build
