#include "geometry-kernel/brep/absorb_faces.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/exact/log.hpp"

namespace tessark::build {

namespace {

// What face f shares with neighbour g.
struct Border {
  std::vector<std::array<std::uint32_t, 2>> sides;
  double length = 0.0;
  // The largest facet deviation of g's triangles along it.
  double deviation = 0.0;
};

double triangle_area(const Plc& plc, std::size_t t) {
  const auto p = facet_corners(plc, t);
  return 0.5 * vec3::norm(vec3::cross(vec3::sub(p[1], p[0]), vec3::sub(p[2], p[0])));
}

std::string three(double x) { return quellon::text::fixed(x, 3); }

// Whether face f is drawn, not left by faceting: carried by a surface of its own (a plane
// or a curved carrier, not facets), its facets on it, and every border with a neighbour
// on that neighbour's surface too, so that the exact model has the face with the width
// it has here (a tube's end ring between its two circles). A sliver between a chord of a
// faceted curved face and a plane has a border off the curved surface.
bool drawn_face(std::uint32_t f, const Plc& plc, std::span<const BrepFace> faces,
                std::span<const std::optional<Surface>> surfaces, const std::map<std::uint32_t, Border>& borders,
                double own_error, double tol) {
  const CarrierKind kind = at(plc.carriers, faces[f].plc_face, "complex face").kind();
  if (kind == CarrierKind::Facets || kind == CarrierKind::Discrete || !surfaces[f] || !(own_error <= tol))
    return false;
  for (const auto& [g, border] : borders) {
    const std::optional<Surface>& other = surfaces[g];
    if (!other) return false;
    for (const auto& side : border.sides)
      for (const std::uint32_t v : side) {
        const Vec3& p = at(plc.vertices, v, "vertex");
        if (!(vec3::norm(vec3::sub(p, other->closest_point(p).point)) <= tol) ||
            !(vec3::norm(vec3::sub(p, surfaces[f]->closest_point(p).point)) <= tol))
          return false;
      }
  }
  return true;
}

}  // namespace

std::vector<double> facet_deviations(const Plc& plc, std::span<const std::uint32_t> triangle_face,
                                     std::span<const std::optional<Surface>> surfaces) {
  std::vector<double> deviation(plc.triangles.size(), 0.0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, deviation.size(), 1024),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t t = range.begin(); t != range.end(); ++t) {
                        const auto& surface = at(surfaces, at(triangle_face, t, "triangle"), "face");
                        if (!surface) continue;
                        const auto p = facet_corners(plc, t);
                        const Vec3 c = vec3::scale(vec3::add(vec3::add(p[0], p[1]), p[2]), 0.3333333333333333);
                        deviation[t] = vec3::norm(vec3::sub(c, surface->closest_point(c).point));
                      }
                    });
  quellon::cancel::check_loop();
  return deviation;
}

FaceGroups absorb_thin_faces(const Plc& plc, const VertexPairMap& sides, FaceGroups groups, double tol) {
  const std::size_t face_count = groups.faces.size();
  const auto& faces = groups.faces;
  const auto& face_of = groups.triangle_face;
  const auto surfaces = face_surfaces(faces, plc, tol);
  const auto deviation = facet_deviations(plc, face_of, surfaces);

  std::vector<double> own_error(face_count, 0.0), area(face_count, 0.0), boundary(face_count, 0.0);
  for (std::size_t t = 0; t < plc.triangles.size(); ++t) {
    own_error[face_of[t]] = std::fmax(own_error[face_of[t]], deviation[t]);
    area[face_of[t]] += triangle_area(plc, t);
  }

  std::vector<std::map<std::uint32_t, Border>> borders(face_count);
  std::vector<std::uint32_t> across;
  for (std::size_t t = 0; t < plc.triangles.size(); ++t) {
    const std::uint32_t f = face_of[t];
    const PlcTriangle& tri = plc.triangles[t];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = tri[k], b = tri[(k + 1) % 3];
      const auto* list = sides.find({std::min(a, b), std::max(a, b)});
      QUELLON_ASSERT(list != nullptr, "triangle side missing from the side map");
      across.clear();
      for (std::uint32_t s : *list)
        if (face_of[s] != f) across.push_back(s);
      if (across.empty()) continue;
      const double length = vec3::norm(vec3::sub(at(plc.vertices, a, "vertex"), at(plc.vertices, b, "vertex")));
      boundary[f] += length;
      for (std::uint32_t s : across) {
        Border& border = borders[f][face_of[s]];
        border.length += length;
        border.sides.push_back({a, b});
        border.deviation = std::fmax(border.deviation, deviation[s]);
      }
    }
  }

  // Kept neighbours (the two longest borders) and the vertices of each border.
  std::vector<std::vector<Neighbour>> kept(face_count);
  std::vector<SharedVertices> shared(face_count);
  for (std::size_t f = 0; f < face_count; ++f) {
    for (const auto& [g, border] : borders[f]) {
      kept[f].push_back({g, border.length});
      auto& vertices = shared[f][g];
      for (const auto& side : border.sides) vertices.insert(vertices.end(), side.begin(), side.end());
    }
    order_neighbours(kept[f]);
    if (kept[f].size() > 2) kept[f].resize(2);
  }

  std::vector<double> widths(face_count);
  for (std::size_t f = 0; f < face_count; ++f) widths[f] = width(area[f], boundary[f]);
  const AbsorbContext ctx{plc, faces, surfaces, kept, shared, tol};
  std::vector<std::size_t> parent(face_count);
  for (std::size_t f = 0; f < face_count; ++f) parent[f] = f;
  for (std::uint32_t f : order_for_absorption(widths)) {
    if (!(boundary[f] > 0.0)) continue;
    const auto& neighbours = kept[f];
    double err = own_error[f];
    for (const Neighbour& n : neighbours) err += borders[f].at(n.face).deviation;
    const double w = widths[f];
    if (std::isnan(w) || std::isnan(err) || w > 2.0 * err) continue;
    if (drawn_face(f, plc, faces, surfaces, borders[f], own_error[f], tol)) {
      log::record_debug("brep.absorb", fmt::format("face {} (width {}, faceting errors {}) kept: drawn, its borders "
                                                   "on its neighbours' surfaces",
                                                   f, three(w), three(err)));
      continue;
    }
    const auto first = first_absorber(f, neighbours, err, ctx);
    if (!first) {
      log::record_debug("brep.absorb", fmt::format("face {} (width {}, faceting errors {}) taken by no neighbour of {}",
                                                   f, three(w), three(err),
                                                   to_text(neighbour_verdicts(f, neighbours, ctx))));
      continue;
    }
    const std::uint32_t target = best_absorber(
        f, std::span<const Neighbour>(neighbours).subspan(first->position + 1), first->face, err, ctx);
    log::record_debug("brep.absorb", fmt::format("face {} ({} facets, width {}, faceting errors {}) into face {}", f,
                                                 faces[f].facets.size(), three(w), three(err), target));
    const std::size_t rf = find_root(parent, f), rt = find_root(parent, target);
    if (rf != rt) parent[rf] = rt;
  }

  for (std::size_t x = 0; x < face_count; ++x)
    for (const auto& [y, border] : borders[x]) {
      const std::size_t rx = find_root(parent, x), ry = find_root(parent, y);
      const BrepFace &a = faces[rx], &b = faces[ry];
      if (rx != ry && same_region_pair(a.regions, b.regions) && a.plc_face == b.plc_face && a.sheet == b.sheet)
        parent[rx] = ry;
    }

  bool merged = false;
  for (std::size_t f = 0; f < face_count && !merged; ++f) merged = parent[f] != f;
  if (!merged) return groups;

  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> renumbered(face_count, kNone);
  FaceGroups out;
  for (std::size_t f = 0; f < face_count; ++f) {
    const std::size_t r = find_root(parent, f);
    if (renumbered[r] != kNone) continue;
    renumbered[r] = static_cast<std::uint32_t>(out.faces.size());
    BrepFace face = faces[r];
    face.loops.clear();
    face.facets.clear();
    out.faces.push_back(std::move(face));
  }
  out.triangle_face.resize(face_of.size());
  for (std::size_t t = 0; t < face_of.size(); ++t) {
    const std::uint32_t g = renumbered[find_root(parent, face_of[t])];
    out.triangle_face[t] = g;
    out.faces[g].facets.push_back(static_cast<std::uint32_t>(t));
  }
  return out;
}

}  // namespace tessark::build
