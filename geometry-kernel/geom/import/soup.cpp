/*
 * Builds a solid from loose triangles by grouping them into smooth faces. Corners are welded to
 * vertex ids, each edge shared by exactly two triangles is tested by the angle between their
 * normals, and a union-find collects triangles across the smooth ones. Short open crease chains
 * are merged away next, and only then are faces numbered, since a later join would change the
 * groups. Finally each face gets a plane or a mesh carrier. Corners, normals and face numbers
 * share the index of the kept triangles.
 */
#include "geometry-kernel/geom/import/soup.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/import/flat_faces.hpp"
#include "geometry-kernel/geom/import/weld.hpp"
#include "geometry-kernel/geom/mesh_edges.hpp"

namespace tessark::import {
namespace {

// Marks an unset id. Real ids stay below it, because sorted_edge_uses asserts that three times the
// triangle count fits 32 bits.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Union-find with path halving; a class is represented by its smallest member.
struct Partition {
  std::vector<std::uint32_t> parent;
  explicit Partition(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
  std::uint32_t find(std::uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    // The larger root goes under the smaller, which keeps the smallest member as root. After
    // join(5, 2), join(5, 1) finds root 2 and hangs it under 1.
    if (a < b) std::swap(a, b);
    parent[a] = b;
  }
};

// An edge between two triangles that meet too sharply: welded vertex ids with va < vb, and t0 the
// earlier triangle.
struct Crease {
  std::uint32_t va, vb, t0, t1;
  auto key() const { return std::tie(va, vb, t0, t1); }
};

Vec3 unit_normal(const Vec3& a, const Vec3& b, const Vec3& c) {
  const Vec3 e1 = vec3::sub(b, a), e2 = vec3::sub(c, a);
  const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  const double q = n[2] * n[2] + (n[0] * n[0] + n[1] * n[1]);
  // A zero or undefined square is returned undivided. Such a normal never passes as smooth at
  // ordinary crease angles, since its dot product is near 0 or NaN.
  if (!(q > 0.0)) return n;
  const double len = std::sqrt(q);
  return {n[0] / len, n[1] / len, n[2] / len};
}

double normal_dot(const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

}  // namespace

FacetedSolid faceted_from_triangles(std::vector<Tri> triangles, double crease_deg) {
  std::vector<Tri> kept;
  kept.reserve(triangles.size());
  for (Tri& t : triangles)
    if (!t.is_degenerate()) kept.push_back(std::move(t));
  // Swapping with an empty temporary releases the input's storage, which clear() would keep.
  std::vector<Tri>().swap(triangles);
  const auto count = static_cast<std::uint32_t>(kept.size());

  // Weld by exact bit pattern.
  const WeldedSoup welded = weld_corners(kept, SignedZeros::Distinct);
  const std::vector<std::array<std::uint32_t, 3>>& corners = welded.corners;

  std::vector<Vec3> normals(count);
  for (std::uint32_t t = 0; t < count; ++t)
    normals[t] = unit_normal(welded.vertices[corners[t][0]], welded.vertices[corners[t][1]], welded.vertices[corners[t][2]]);

  // Smooth edges (those of exactly two triangles) join patches; the others are creases.
  const double c = std::cos(crease_deg * 0.017453292519943295);
  Partition patches_of(count);
  std::vector<Crease> creases;
  {
    const std::vector<EdgeUse> uses = sorted_edge_uses(corners);
    // Each pass takes one run [s, e) of equal keys, which is one edge.
    for (std::size_t s = 0; s < uses.size();) {
      std::size_t e = s + 1;
      while (e < uses.size() && uses[e].key == uses[s].key) ++e;
      // Edges used once, or three or more times, neither join triangles nor become creases.
      if (e - s == 2) {
        // Place 7 is edge 1 of triangle 2, so dividing by 3 gives the triangle.
        const std::uint32_t t0 = uses[s].place / 3, t1 = uses[s + 1].place / 3;
        // Cosine falls as the angle grows: at 30 degrees c is about 0.866, so normals 20 degrees
        // apart (0.94) join and 40 degrees apart (0.77) make a crease.
        if (normal_dot(normals[t0], normals[t1]) >= c)
          patches_of.join(t0, t1);
        else
          creases.push_back({static_cast<std::uint32_t>(uses[s].key >> 32), static_cast<std::uint32_t>(uses[s].key), t0, t1});
      }
      s = e;
    }
  }
  std::sort(creases.begin(), creases.end(), [](const Crease& a, const Crease& b) { return a.key() < b.key(); });

  // Crease chains through shared vertices.
  const auto crease_count = static_cast<std::uint32_t>(creases.size());
  Partition chains(crease_count);
  absl::flat_hash_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> at_vertex;  // (degree, first crease)
  for (std::uint32_t k = 0; k < crease_count; ++k)
    for (std::uint32_t v : {creases[k].va, creases[k].vb}) {
      // An existing entry is left alone, so every later crease at v joins the first one there,
      // which is enough to connect them all.
      auto [it, fresh] = at_vertex.try_emplace(v, 0u, k);
      ++it->second.first;
      if (!fresh) chains.join(k, it->second.second);
    }
  std::vector<std::uint32_t> chain_size(crease_count, 0);
  std::vector<char> chain_open(crease_count, 0), chain_separates(crease_count, 0);
  for (std::uint32_t k = 0; k < crease_count; ++k) {
    const std::uint32_t chain = chains.find(k);
    ++chain_size[chain];
    // A vertex with a single crease is a loose end. Creases 1-2, 2-3, 3-4 have ends at 1 and 4;
    // adding 4-1 closes the loop.
    if (at_vertex.at(creases[k].va).first == 1 || at_vertex.at(creases[k].vb).first == 1) chain_open[chain] = 1;
  }
  // Short open chains are folds inside a smooth region, not boundaries.
  std::vector<char> dissolved(crease_count, 0);
  for (std::uint32_t k = 0; k < crease_count; ++k) {
    const std::uint32_t chain = chains.find(k);
    // A chain of 7 creases is dissolved, one of 8 is kept.
    if (chain_open[chain] && chain_size[chain] < 8) {
      dissolved[k] = 1;
      patches_of.join(creases[k].t0, creases[k].t1);
    }
  }

  // Patches in order of their first triangle; a class's representative is its smallest
  // triangle, so numbering representatives as they first appear gives that order.
  std::vector<std::uint32_t> face_of(count);
  std::vector<std::vector<std::uint32_t>> patches;
  {
    std::vector<std::uint32_t> face_of_root(count, kNone);
    for (std::uint32_t t = 0; t < count; ++t) {
      const std::uint32_t root = patches_of.find(t);
      if (face_of_root[root] == kNone) {
        face_of_root[root] = static_cast<std::uint32_t>(patches.size());
        patches.emplace_back();
      }
      face_of[t] = face_of_root[root];
      patches[face_of[t]].push_back(t);
    }
  }

  // Both sides of a crease can be the same face when smooth edges lead around it. One crease
  // between different faces marks its whole chain, so this pass must finish before the marks are
  // read.
  for (const Crease& k : creases)
    if (face_of[k.t0] != face_of[k.t1]) chain_separates[chains.find(static_cast<std::uint32_t>(&k - creases.data()))] = 1;

  Vec3 lo{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  // The box starts inside out, so the first vertex sets both corners.
  Vec3 hi = vec3::scale(lo, -1.0);
  for (const Vec3& p : welded.vertices)
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], p[i]);
      hi[i] = std::max(hi[i], p[i]);
    }
  const double diagonal = vec3::norm(vec3::sub(hi, lo));
  // A diagonal of 0.1 gives 1e-9, one of 500 gives 5e-7.
  const double tol = 1e-9 * std::max(diagonal, 1.0);
  // Flat patches get planes; corners of patches flat only to the file's round-off move
  // onto them.
  const FlatFaces flat = flat_faces(welded.vertices, corners, patches, normals, tol);
  const std::vector<Vec3>& vertices = flat.vertices;

  FacetedSolid solid;
  for (std::uint32_t k = 0; k < crease_count; ++k) {
    // Kept as a feature only if it lies within one face and its chain separates two faces
    // elsewhere.
    const Crease& e = creases[k];
    if (face_of[e.t0] == face_of[e.t1] && !dissolved[k] && chain_separates[chains.find(k)])
      solid.feature_segments.push_back({vertices[e.va], vertices[e.vb]});
  }

  // A curved patch's own vertex numbering, by first appearance; entries are reset after
  // each patch.
  std::vector<std::uint32_t> local(vertices.size(), kNone);
  solid.triangles.reserve(count);
  solid.triangle_faces.reserve(count);
  for (std::size_t f = 0; f < patches.size(); ++f) {
    const std::vector<std::uint32_t>& patch = patches[f];
    if (flat.planes[f]) {
      // One carrier is pushed per patch, in order, so face number f is also the carrier's index.
      solid.carriers.push_back(Carrier{*flat.planes[f]});
    } else {
      std::vector<std::uint32_t> local_to_global;
      std::vector<std::array<std::uint32_t, 3>> local_triangles;
      local_triangles.reserve(patch.size());
      for (std::uint32_t t : patch) {
        std::array<std::uint32_t, 3> tri{};
        for (int i = 0; i < 3; ++i) {
          // A reference, so the new id is stored for later corners. Triangles {7,3,9} and {3,7,4}
          // become {0,1,2} and {1,0,3}.
          std::uint32_t& id = local[corners[t][i]];
          if (id == kNone) {
            id = static_cast<std::uint32_t>(local_to_global.size());
            local_to_global.push_back(corners[t][i]);
          }
          tri[i] = id;
        }
        local_triangles.push_back(tri);
      }
      std::vector<Vec3> local_vertices;
      local_vertices.reserve(local_to_global.size());
      for (std::uint32_t v : local_to_global) {
        local_vertices.push_back(vertices[v]);
        // Resetting just the entries used keeps the cost to the patch's size.
        local[v] = kNone;
      }
      solid.carriers.push_back(Carrier{Carrier::Discrete{
          std::make_shared<const DiscreteSurface>(std::move(local_vertices), std::move(local_triangles))}});
    }
    // Triangles come out grouped by face, not in input order.
    for (std::uint32_t t : patch) {
      solid.triangles.push_back(flat.moved ? Tri{{vertices[corners[t][0]], vertices[corners[t][1]], vertices[corners[t][2]]}}
                                           : kept[t]);
      solid.triangle_faces.push_back(static_cast<std::uint32_t>(f));
    }
  }
  return solid;
}

}  // namespace tessark::import
