#include "fd/farfield_surface.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "fd/face_checks.hpp"
#include "fd/model_checks.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace quellon::fd::farfield {
namespace {

namespace v3 = tessark::vec3;

constexpr std::uint32_t kNoRegion = std::numeric_limits<std::uint32_t>::max();

const Vec3& node_at(const TetMesh& mesh, Index i) { return mesh.nodes.at(i); }

bool on_one_tet(const TetMesh& mesh, Index f) { return mesh.tri_tets.at(f)[1] == NONE; }

// "(x, y, z) m" of a face's centroid, three significant digits (the mesh may be
// normalised: its length scale takes it back to metres).
std::string where(const TetMesh& mesh, Index f) {
  Vec3 c{};
  for (const Index v : mesh.tris.at(f)) c = v3::add(c, v3::scale(node_at(mesh, v), mesh.length_scale / 3.0));
  // A coordinate that rounding moved off zero reads 0.
  const double size = std::max({std::abs(c[0]), std::abs(c[1]), std::abs(c[2])});
  for (double& x : c)
    if (std::abs(x) < 1e-9 * size) x = 0.0;
  return fmt::format("({}, {}, {}) m", text::significant(c[0], 3), text::significant(c[1], 3),
                     text::significant(c[2], 3));
}

// 1e-9 of the mesh's bounding-box diagonal (at least 1e-9): what counts as in a plane.
double plane_tolerance(const TetMesh& mesh) {
  Vec3 lo = mesh.nodes.front(), hi = lo;
  for (const Vec3& p : mesh.nodes)
    for (std::size_t k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  return 1e-9 * std::max(1.0, v3::norm(v3::sub(hi, lo)));
}

// The regions of the tetrahedra that faces in `cut` do not separate: the mesh cut along
// the surface, each piece numbered in the order of its lowest tetrahedron.
std::vector<std::uint32_t> regions_cut_by(const TetMesh& mesh, const std::vector<std::uint8_t>& cut) {
  std::vector<std::uint32_t> region(mesh.tets.size(), kNoRegion);
  std::vector<Index> stack;
  std::uint32_t next = 0;
  for (Index start = 0; start < mesh.tets.size(); ++start) {
    if (region[start] != kNoRegion) continue;
    region[start] = next;
    stack.push_back(start);
    while (!stack.empty()) {
      const Index t = stack.back();
      stack.pop_back();
      for (const Index f : mesh.tet_tris.at(t)) {
        if (cut.at(f)) continue;
        const auto [a, b] = mesh.tri_tets.at(f);
        const Index o = a == t ? b : a;
        if (o == NONE || region.at(o) != kNoRegion) continue;
        region[o] = next;
        stack.push_back(o);
      }
    }
    ++next;
  }
  return region;
}

// The records (model_faces::record_names) whose tags hold any of `faces`, and, for
// outer faces under none, the conductors they are in the solve; empty for none.
std::string records_on(const TetMesh& mesh, const Model& model, std::span<const Index> faces) {
  std::vector<std::uint8_t> in(mesh.tris.size(), 0);
  for (const Index f : faces) in.at(f) = 1;
  const std::vector<std::string> names = model_faces::record_names(model);
  std::vector<std::uint8_t> named(mesh.tris.size(), 0);
  std::vector<std::string> out;
  const auto look = [&](Tag tag, const std::string& name) {
    const auto group = mesh.face_tags.find(tag);
    if (group == mesh.face_tags.end()) return;
    bool hit = false;
    for (const Index f : group->second) {
      named.at(f) = 1;
      hit = hit || in.at(f);
    }
    if (hit && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (std::size_t i = 0; i < model.faces.size(); ++i) look(model.faces[i].tag(), names[i]);
  for (std::size_t i = 0; i < model.pec_tags.size(); ++i) look(model.pec_tags[i], names[model.faces.size() + i]);
  for (const Index f : faces)
    if (!named[f] && on_one_tet(mesh, f)) {
      out.push_back("outer faces no record claims, conductors in the solve: a void's or a solid's walls");
      break;
    }
  return out.empty() ? std::string() : fmt::format(" ({})", fmt::join(out, "; "));
}

// Where a list of faces is open: the edges an odd number of them use.
std::vector<std::uint8_t> rim_of(const TetMesh& mesh, std::span<const Index> surface) {
  std::vector<std::uint8_t> open(mesh.edges.size(), 0);
  for (const Index f : surface)
    for (const Index e : mesh.tri_edges.at(f)) open.at(e) ^= 1;
  return open;
}

// How a surface is closed: by itself (no plane, no fault), or where it is open by the
// flat outer wall that does not absorb beside its opening, with the opening in that
// wall's plane and the surface on one side of it (the plane); else the fault.
struct Closure {
  std::optional<GroundPlane> plane;
  bool open = false;
  Index rim_face = NONE;  // a face of the surface at its opening
};

Closure close_by_wall(const TetMesh& mesh, std::span<const Index> surface, const std::vector<std::uint8_t>& abc,
                      const std::vector<std::uint8_t>& pmc) {
  Closure out;
  const std::vector<std::uint8_t> open = rim_of(mesh, surface);
  for (const Index f : surface)
    for (const Index e : mesh.tri_edges.at(f))
      if (open[e] && out.rim_face == NONE) out.rim_face = f;
  if (out.rim_face == NONE) return out;
  out.open = true;
  std::vector<Index> beside;  // outer faces that do not absorb, on the rim
  std::vector<Index> walls;   // every outer face that does not absorb
  for (Index f = 0; f < mesh.tris.size(); ++f) {
    if (abc[f] || !on_one_tet(mesh, f)) continue;
    walls.push_back(f);
    const auto& e = mesh.tri_edges[f];
    if (open.at(e[0]) || open.at(e[1]) || open.at(e[2])) beside.push_back(f);
  }
  const std::optional<Vec3> n = beside.empty() ? std::nullopt : mesh.boundary_normal(beside[0]);
  if (!n) return out;
  const double tol = plane_tolerance(mesh);
  const Vec3 p0 = node_at(mesh, mesh.tris.at(beside[0])[0]);
  const auto height = [&](Index v) { return v3::dot(*n, v3::sub(node_at(mesh, v), p0)); };
  const auto flat = [&](Index f) {
    for (const Index v : mesh.tris.at(f))
      if (!(std::abs(height(v)) < tol)) return false;
    return true;
  };
  for (Index e = 0; e < open.size(); ++e)
    if (open[e] && !(std::abs(height(mesh.edges[e][0])) < tol && std::abs(height(mesh.edges[e][1])) < tol))
      return out;
  for (const Index f : beside)
    if (!flat(f)) return out;
  for (const Index f : surface)
    for (const Index v : mesh.tris[f])
      if (!(height(v) > -tol)) return out;
  bool all_pmc = true;
  for (const Index f : walls)
    if (flat(f)) all_pmc = all_pmc && pmc.at(f) != 0;
  out.plane = GroundPlane{p0, *n, all_pmc ? PlaneKind::Pmc : PlaneKind::Pec};
  out.open = false;
  return out;
}

bool in_plane(const TetMesh& mesh, const GroundPlane& plane, Index f, double tol) {
  for (const Index v : mesh.tris.at(f))
    if (!(std::abs(v3::dot(plane.n, v3::sub(node_at(mesh, v), plane.p0))) < tol)) return false;
  return true;
}

// A named surface as named, for a model without a driven port: its faces, its flat
// outer walls that do not absorb the ground plane.
IntegrationSurface as_named(const TetMesh& mesh, std::span<const Index> faces, const std::vector<std::uint8_t>& abc,
                            const std::vector<std::uint8_t>& pmc) {
  std::vector<Index> wall, rest;
  for (const Index f : faces) (on_one_tet(mesh, f) && !abc.at(f) ? wall : rest).push_back(f);
  IntegrationSurface out{{faces.begin(), faces.end()}, std::nullopt};
  if (wall.empty()) return out;
  const auto n = mesh.boundary_normal(wall[0]);
  if (!n) return out;
  GroundPlane plane{node_at(mesh, mesh.tris.at(wall[0])[0]), *n, PlaneKind::Pec};
  const double tol = plane_tolerance(mesh);
  if (!std::all_of(wall.begin(), wall.end(), [&](Index f) { return in_plane(mesh, plane, f, tol); })) return out;
  if (std::all_of(wall.begin(), wall.end(), [&](Index f) { return pmc.at(f) != 0; })) plane.kind = PlaneKind::Pmc;
  return {std::move(rest), plane};
}

}  // namespace

Result<IntegrationSurface> named_surface(const TetMesh& mesh, const Model& model, std::span<const Index> driven,
                                         std::uint64_t port) {
  if (!model.far_field_tag) internal_error("a named far-field surface without a far-field tag");
  const Tag tag = *model.far_field_tag;
  const auto group = mesh.face_tags.find(tag);
  if (group == mesh.face_tags.end() || group->second.empty()) return IntegrationSurface{};
  const std::vector<Index>& faces = group->second;
  const std::vector<std::uint8_t> abc = faces_of_kind<FaceSpec::Abc>(mesh, model);
  const std::vector<std::uint8_t> pmc = faces_of_kind<FaceSpec::Pmc>(mesh, model);
  if (driven.empty()) return as_named(mesh, faces, abc, pmc);

  std::vector<std::uint8_t> cut(mesh.tris.size(), 0);
  for (const Index f : faces) cut.at(f) = 1;
  const std::vector<std::uint32_t> region = regions_cut_by(mesh, cut);
  const auto [d0, d1] = mesh.tri_tets.at(driven.front());
  const std::uint32_t inside = region.at(d0 != NONE ? d0 : d1);

  // Each named face: part of the surface, a wall that may lie in the ground plane, or a
  // fault.
  std::vector<Index> surface, walls, both_sides, beyond;
  for (const Index f : faces) {
    const auto [a, b] = mesh.tri_tets.at(f);
    if (b != NONE) {
      const bool ia = region.at(a) == inside, ib = region.at(b) == inside;
      (ia != ib ? surface : ia ? both_sides : beyond).push_back(f);
    } else if (region.at(a) != inside) {
      beyond.push_back(f);
    } else {
      (abc.at(f) ? surface : walls).push_back(f);
    }
  }
  const std::string head = fmt::format(
      "the far-field surface on tag {} (Geometry.add_far_field) is not one closed surface around port {}", tag, port);
  const std::string tail =
      ". Name the faces of one closed surface around the radiator alone; it may open onto a flat outer wall that "
      "does not absorb (the floor under it), which is taken as an infinite ground plane";
  if (surface.empty() && !both_sides.empty())
    return fail(Error::value(fmt::format(
        "{}: it is open, so the field goes around it: none of its {} faces inside the model has the port's region on "
        "one side only (the first near {}){}",
        head, both_sides.size(), where(mesh, both_sides.front()), tail)));

  const Closure closure = close_by_wall(mesh, surface, abc, pmc);
  const double tol = plane_tolerance(mesh);
  std::vector<Index> off_plane;
  for (const Index f : walls)
    if (!closure.plane || !in_plane(mesh, *closure.plane, f, tol)) off_plane.push_back(f);
  std::vector<std::string> faults;
  if (!both_sides.empty())
    faults.push_back(fmt::format("{} of its faces have the region it encloses on both sides{}, sheets or faces that "
                                 "close nothing, the first near {}",
                                 both_sides.size(), records_on(mesh, model, both_sides),
                                 where(mesh, both_sides.front())));
  if (!beyond.empty())
    faults.push_back(fmt::format(
        "{} lie beyond its other faces, away from the port{}, the first near {}: {}", beyond.size(),
        records_on(mesh, model, beyond), where(mesh, beyond.front()),
        surface.empty() ? std::string("none of its faces bounds the port's region")
                        : fmt::format("{} of its faces close the port's region already, the first near {}",
                                      surface.size(), where(mesh, surface.front()))));
  if (!off_plane.empty())
    faults.push_back(fmt::format("{} are outer walls that do not absorb and are no part of a ground plane that closes "
                                 "it{}, the first near {}",
                                 off_plane.size(), records_on(mesh, model, off_plane),
                                 where(mesh, off_plane.front())));
  if (!faults.empty()) return fail(Error::value(fmt::format("{}: {}{}", head, fmt::join(faults, "; "), tail)));
  if (closure.open)
    return fail(Error::value(fmt::format(
        "{}: it is open near {}, and its opening does not lie in the plane of one flat outer wall that does not "
        "absorb, with the surface on one side of it{}",
        head, where(mesh, closure.rim_face), tail)));

  // What bounds the port's region must be the surface or a wall: an absorbing face left
  // out lets radiation by, and a matched layer inside absorbs what should cross it.
  std::vector<Index> left_out;
  for (Index f = 0; f < mesh.tris.size(); ++f)
    if (abc[f] && on_one_tet(mesh, f) && !cut[f] && region.at(mesh.tri_tets[f][0]) == inside) left_out.push_back(f);
  if (!left_out.empty())
    return fail(Error::value(fmt::format(
        "{}: {} absorbing faces{} bound the region it encloses but are no part of it, the first near {}, so radiation "
        "leaves by them{}",
        head, left_out.size(), records_on(mesh, model, left_out), where(mesh, left_out.front()), tail)));
  for (const PmlSpec& layer : model.pml) {
    const auto tets = mesh.volume_tags.find(layer.volume_tag);
    if (tets == mesh.volume_tags.end()) continue;
    for (const Index t : tets->second)
      if (region.at(t) == inside)
        return fail(Error::value(fmt::format(
            "{}: it encloses the perfectly matched layer on volume tag {}, whose field is no field of free space{}",
            head, layer.volume_tag, tail)));
  }
  return IntegrationSurface{std::move(surface), closure.plane};
}

Result<std::optional<IntegrationSurface>> absorbing_surface(const TetMesh& mesh, const Model& model) {
  const std::vector<std::uint8_t> abc = faces_of_kind<FaceSpec::Abc>(mesh, model);
  const std::vector<std::uint8_t> pmc = faces_of_kind<FaceSpec::Pmc>(mesh, model);
  IntegrationSurface out;
  for (Index f = 0; f < mesh.tris.size(); ++f)
    if (abc.at(f) && on_one_tet(mesh, f)) out.faces.push_back(f);
  if (out.faces.empty()) return std::optional<IntegrationSurface>{};
  const Closure closure = close_by_wall(mesh, out.faces, abc, pmc);
  if (closure.open)
    return fail(Error::value(
        "compute_farfield: the absorbing faces are not closed, and no flat wall closes them (the edges of their "
        "opening do not lie in the plane of one conducting or magnetic wall, with the absorbing faces on one side of "
        "it): name the closed surface to integrate over with Geometry.add_far_field"));
  out.plane = closure.plane;
  return std::optional<IntegrationSurface>(std::move(out));
}

Status check_named_surface(const TetMesh& mesh, const Model& model) {
  if (!model.far_field_tag) return {};
  std::uint64_t number = 0;
  for (const FaceSpec& spec : model.faces) {
    if (!model_faces::is_driven_port(spec)) continue;
    ++number;
    const auto group = mesh.face_tags.find(spec.tag());
    if (group == mesh.face_tags.end() || group->second.empty()) continue;
    QUELLON_TRY_STATUS(named_surface(mesh, model, group->second, number));
    return {};
  }
  return {};
}

}  // namespace quellon::fd::farfield
