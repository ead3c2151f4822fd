/*
 * Turns loose triangles into faceted solids that face outward. Indexed meshes take their
 * orientation from a volume sum gathered while the indices are checked. Files go through
 * read_surface, then closedness_error, then the volume sign, in that order, because the sign tells
 * inside from outside only on a closed surface. The turn to z-up comes last, and build_import is
 * the same path with the error reduced to its text.
 */
#include "geometry-kernel/model/mesh_solid.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "geometry-kernel/geom/import/reader.hpp"
#include "geometry-kernel/geom/import/soup.hpp"
#include "geometry-kernel/geom/import/weld.hpp"
#include "geometry-kernel/geom/mesh_edges.hpp"
#include "geometry-kernel/geom/prim/signed_volume.hpp"

namespace tessark {
namespace {

using quellon::fail;

constexpr double kMeshSolidCrease = 40.0;

// The hash depends on the order of the three ids, so triples that should meet must be sorted
// first. The final shift mixes high bits into the low ones.
struct TripleHash {
  std::size_t operator()(const std::array<std::uint32_t, 3>& v) const {
    const std::uint64_t h = ((static_cast<std::uint64_t>(v[0]) << 32 | v[1]) ^ (static_cast<std::uint64_t>(v[2]) << 17)) *
                            0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
  }
};

// Swapping the last two corners reverses the winding and leaves the first corner in place.
std::vector<Tri> mesh_solid_reversed(std::span<const Tri> triangles) {
  std::vector<Tri> out;
  out.reserve(triangles.size());
  for (const Tri& t : triangles) out.push_back(Tri{{t.v[0], t.v[2], t.v[1]}});
  return out;
}

}  // namespace

quellon::Result<FacetedSolid, std::string> build_mesh_solid(const PrimitiveSpec::MeshSolid& mesh) {
  if (mesh.triangles.empty()) return fail(std::string("mesh_solid needs at least one triangle"));
  // Each term is six times the signed volume of the tetrahedron from the origin to one triangle.
  // Only the sign of the sum and whether it is zero are used, so the division by 6 is left out.
  double sum = -0.0;
  for (const auto& t : mesh.triangles) {
    // All three indices are checked before the sum below reads the points through them.
    for (std::uint32_t i : t)
      if (i >= mesh.points.size())
        return fail(fmt::format("mesh_solid triangle index {} is out of range for {} points", i, mesh.points.size()));
    sum += vec3::dot(mesh.points[t[0]], vec3::cross(mesh.points[t[1]], mesh.points[t[2]]));
  }
  // An undefined sum has to stop here, since it would fail the `sum > 0.0` test below and pass for
  // an inverted mesh.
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
  // Welding replaces coordinates with corner ids, and both passes below compare only those ids.
  // The facet pass goes first, so a collapsed triangle is reported as such and not as a bad edge.
  const import::WeldedSoup welded = import::weld_corners(triangles, import::SignedZeros::Equal);
  const auto& corners = welded.corners;
  // Facets in order: the first collapsed or repeated one is the answer.
  absl::flat_hash_map<std::array<std::uint32_t, 3>, std::uint32_t, TripleHash> facets;
  facets.reserve(triangles.size());
  for (std::size_t t = 0; t < corners.size(); ++t) {
    const std::array<std::uint32_t, 3>& v = corners[t];
    if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) return fmt::format("facet {} has repeated vertices after welding", t);
    // Sorting a copy gives (4, 7, 9) and (9, 7, 4) the same key, so a facet repeated with the
    // opposite winding is a duplicate too. The unsorted corners are still needed for the winding
    // below.
    std::array<std::uint32_t, 3> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    auto [it, fresh] = facets.try_emplace(sorted, static_cast<std::uint32_t>(t));
    if (!fresh) return fmt::format("facet {} duplicates facet {}", t, it->second);
  }
  // Edges by ascending key: the first one not used exactly twice in opposite directions.
  const std::vector<EdgeUse> uses = sorted_edge_uses(corners);
  // Each round takes one run [s, e) of equal keys, which relies on the uses being sorted by key.
  for (std::size_t s = 0; s < uses.size();) {
    std::int64_t winding = 0;
    std::size_t e = s;
    for (; e < uses.size() && uses[e].key == uses[s].key; ++e) {
      // A place numbers the sides of all facets in a row: place 7 is side 1 of facet 2, running
      // from v[1] to v[2].
      const std::array<std::uint32_t, 3>& v = corners[uses[e].place / 3];
      const std::uint32_t k = uses[e].place % 3;
      // A side counts +1 from the lower id to the higher and -1 the other way. Two facets that
      // agree give 0, two that run the same way give 2 or -2.
      winding += v[k] < v[(k + 1) % 3] ? 1 : -1;
    }
    // The count is tested as well as the winding, because four facets on one edge can also sum to
    // 0.
    if (e - s != 2 || winding != 0)
      return fmt::format("edge ({}, {}) has {} incident facets (net winding {}), expected 2 with opposite orientation",
                         uses[s].key >> 32, uses[s].key & 0xFFFFFFFFu, e - s, winding);
    s = e;
  }
  return std::nullopt;
}

quellon::Result<FacetedSolid, std::string> build_import(const PrimitiveSpec::Import& spec) {
  auto solid = import_solid(spec);
  if (!solid) return fail(std::move(solid).error().message);
  return std::move(solid).value();
}

quellon::Result<FacetedSolid, quellon::Error> import_solid(const PrimitiveSpec::Import& spec) {
  auto refused = [&](const import::ImportError& e) {
    std::string text = spec.path + ": " + e.text();
    return e.os_errno != 0 ? quellon::Error::os(e.os_errno, std::move(text)) : quellon::Error::value(std::move(text));
  };
  auto read = import::read_surface(spec.path, spec.crease_deg);
  if (!read) return fail(refused(read.error()));
  FacetedSolid solid = std::move(read).value();
  // Checked in the file's axes: the quarter turn to z-up only negates and swaps
  // coordinates, which changes neither the welding (zeros of either sign weld) nor the
  // signed volume.
  if (auto e = closedness_error(solid.triangles)) return fail(refused(import::ImportError::not_closed(std::move(*e))));
  // A closed surface wound inside out would make the outside the solid.
  if (prim::signed_volume(solid.triangles) < 0.0)
    solid = import::faceted_from_triangles(mesh_solid_reversed(solid.triangles), spec.crease_deg);
  // Sends (x, y, z) to (x, -z, y), so the file's up vector (0, 1, 0) becomes (0, 0, 1). This is a
  // rotation, so the outward winding settled above survives it.
  if (!spec.z_up) solid = solid.map_affine({1, 0, 0, 0, 0, -1, 0, 1, 0}, Vec3{});
  return solid;
}

}  // namespace tessark
