#include "geometry-kernel/model/mesh_solid.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "geometry-kernel/geom/import/reader.hpp"
#include "geometry-kernel/geom/import/soup.hpp"
#include "geometry-kernel/geom/prim/signed_volume.hpp"

namespace tessark {
namespace {

using quellon::fail;

constexpr double kMeshSolidCrease = 40.0;

std::uint64_t welded_bits(double x) { return std::bit_cast<std::uint64_t>(x == 0.0 ? 0.0 : x); }

std::vector<Tri> reversed(std::span<const Tri> triangles) {
  std::vector<Tri> out;
  out.reserve(triangles.size());
  for (const Tri& t : triangles) out.push_back(Tri{{t.v[0], t.v[2], t.v[1]}});
  return out;
}

}  // namespace

quellon::Result<FacetedSolid, std::string> build_mesh_solid(const PrimitiveSpec::MeshSolid& mesh) {
  if (mesh.triangles.empty()) return fail(std::string("mesh_solid needs at least one triangle"));
  double sum = -0.0;
  for (const auto& t : mesh.triangles) {
    for (std::uint32_t i : t)
      if (i >= mesh.points.size())
        return fail(fmt::format("mesh_solid triangle index {} is out of range for {} points", i, mesh.points.size()));
    sum += vec3::dot(mesh.points[t[0]], vec3::cross(mesh.points[t[1]], mesh.points[t[2]]));
  }
  if (sum == 0.0 || std::isnan(sum)) return fail(std::string("degenerate mesh_solid (zero volume)"));
  std::vector<Tri> triangles;
  triangles.reserve(mesh.triangles.size());
  for (const auto& t : mesh.triangles) {
    const Vec3 &p = mesh.points[t[0]], &q = mesh.points[t[1]], &s = mesh.points[t[2]];
    triangles.push_back(sum > 0.0 ? Tri{{p, q, s}} : Tri{{p, s, q}});
  }
  return import::faceted_from_triangles(std::move(triangles), kMeshSolidCrease);
}

std::optional<std::string> closedness_error(std::span<const Tri> triangles) {
  using Key3 = std::array<std::uint64_t, 3>;
  absl::flat_hash_map<Key3, std::uint32_t> ids;
  absl::flat_hash_map<std::array<std::uint32_t, 3>, std::uint32_t> facets;
  struct EdgeUse {
    std::int64_t winding = 0;
    std::uint64_t count = 0;
  };
  absl::flat_hash_map<std::uint64_t, EdgeUse> edges;
  ids.reserve(triangles.size() / 2 + 4);
  facets.reserve(triangles.size());
  edges.reserve(triangles.size() * 3 / 2 + 4);
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    std::array<std::uint32_t, 3> v{};
    for (int i = 0; i < 3; ++i) {
      const Vec3& p = triangles[t].v[i];
      const Key3 key{welded_bits(p[0]), welded_bits(p[1]), welded_bits(p[2])};
      v[i] = ids.try_emplace(key, static_cast<std::uint32_t>(ids.size())).first->second;
    }
    if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) return fmt::format("facet {} has repeated vertices after welding", t);
    std::array<std::uint32_t, 3> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    auto [it, fresh] = facets.try_emplace(sorted, static_cast<std::uint32_t>(t));
    if (!fresh) return fmt::format("facet {} duplicates facet {}", t, it->second);
    for (int i = 0; i < 3; ++i) {
      const std::uint32_t a = v[i], b = v[(i + 1) % 3];
      EdgeUse& use = edges[(static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b)];
      ++use.count;
      use.winding += a < b ? 1 : -1;
    }
  }
  // The smallest failing edge, so that the message does not depend on hash order.
  std::optional<std::uint64_t> worst;
  for (const auto& [key, use] : edges)
    if ((use.count != 2 || use.winding != 0) && (!worst || key < *worst)) worst = key;
  if (!worst) return std::nullopt;
  const EdgeUse& use = edges.at(*worst);
  return fmt::format("edge ({}, {}) has {} incident facets (net winding {}), expected 2 with opposite orientation",
                     *worst >> 32, *worst & 0xFFFFFFFFu, use.count, use.winding);
}

quellon::Result<FacetedSolid, std::string> build_import(const PrimitiveSpec::Import& spec) {
  auto refused = [&](const import::ImportError& e) { return spec.path + ": " + e.text(); };
  auto read = import::read_surface(spec.path, spec.crease_deg);
  if (!read) return fail(refused(read.error()));
  FacetedSolid solid = std::move(read).value();
  // Checked in the file's axes: the quarter turn to z-up only negates and swaps
  // coordinates, which changes neither the welding (zeros of either sign weld) nor the
  // signed volume.
  if (auto e = closedness_error(solid.triangles)) return fail(refused(import::ImportError::not_closed(std::move(*e))));
  // A closed surface wound inside out would make the outside the solid.
  if (prim::signed_volume(solid.triangles) < 0.0)
    solid = import::faceted_from_triangles(reversed(solid.triangles), spec.crease_deg);
  if (!spec.z_up) solid = solid.map_affine({1, 0, 0, 0, 0, -1, 0, 1, 0}, Vec3{});
  return solid;
}

}  // namespace tessark
