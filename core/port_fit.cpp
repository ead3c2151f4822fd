#include "core/port_fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "common/text_format.hpp"
#include "core/model_faces.hpp"
#include "core/port_face.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::port_fit {
namespace {

namespace v3 = tessark::vec3;
using Vec3 = std::array<double, 3>;
using model_faces::group_of;

// The extent of the nodes along a unit axis, in mesh units.
double extent_along(const TetMesh& mesh, const FaceNodes& fn, const Vec3& axis) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const Index v : fn.nodes) {
    const double s = v3::dot(mesh.nodes.at(v), axis);
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  return hi - lo;
}

// A given size against the measured one (both in metres); `of` says what was measured.
Status fits(const std::string& port, const char* name, double given, double measured, double tol,
            std::string_view of) {
  if (std::abs(given - measured) <= tol) return {};
  std::string hint;
  if (given > 0.0 && measured > 0.0) {
    const double decades = std::log10(given / measured);
    const double whole = std::round(decades);
    if (whole != 0.0 && std::abs(decades - whole) < 1e-3)
      hint = fmt::format(" (they differ by a factor of {}: are the model and the port given in the same unit, "
                         "metres?)",
                         text::plain(std::pow(10.0, std::abs(whole))));
  }
  return fail(Error::value(fmt::format("{}: {} {} m does not match its face, whose {} is {} m{}; give the face's "
                                       "size, or 0 to take it from the face",
                                       port, name, text::plain(given), of, text::significant(measured, 6), hint)));
}

Status check_rect(const TetMesh& mesh, std::span<const Index> faces, const FaceSpec::Rectangular& s,
                  const std::string& port, double tol) {
  const PortFaceFrame frame = port_face::port_face_frame(mesh, faces);
  const FaceNodes fn(mesh, faces);
  const double scale = mesh.length_scale;
  // The guide's walls are taken along the model's axes in the face's plane: a rectangle
  // turned in its plane (or any other outline) fills only part of the box they span,
  // and its mode would be that of the box.
  const double along_u = extent_along(mesh, fn, frame.u), along_v = extent_along(mesh, fn, frame.v);
  const double spanned = along_u * along_v, area = port_face::face_area(mesh, faces);
  if (spanned > 0.0 && area < 0.98 * spanned)
    return fail(Error::value(fmt::format(
        "{}: its face fills {:.1f} % of the {} by {} m rectangle along the model's axes that the port's guide "
        "would take; a rectangular port needs a rectangular face with its sides along the axes. For a guide "
        "turned in its plane, or another outline, use add_wave_port, which solves the face's own modes",
        port, 100.0 * area / spanned, text::significant(along_u * scale, 6), text::significant(along_v * scale, 6))));
  if (!(s.width > 0.0) && !(s.height > 0.0)) return {};
  if (s.width > 0.0)
    QUELLON_TRY_STATUS(fits(port, "width", s.width, along_u * scale, tol,
                            "extent across its wider side"));
  if (s.height > 0.0)
    QUELLON_TRY_STATUS(fits(port, "height", s.height, along_v * scale, tol,
                            "extent across its narrower side"));
  return {};
}

// The centre of the circle through 2-D points (least squares on x^2 + y^2 + D x + E y
// + F = 0, exact when the points lie on one circle); none for fewer than three points
// or points on a line.
std::optional<std::array<double, 2>> circle_centre(std::span<const std::array<double, 2>> pts) {
  if (pts.size() < 3) return std::nullopt;
  double a[3][4] = {};
  for (const auto& p : pts) {
    const double row[3] = {p[0], p[1], 1.0};
    const double rhs = -(p[0] * p[0] + p[1] * p[1]);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) a[i][j] += row[i] * row[j];
      a[i][3] += row[i] * rhs;
    }
  }
  for (int k = 0; k < 3; ++k) {
    int piv = k;
    for (int i = k + 1; i < 3; ++i)
      if (std::abs(a[i][k]) > std::abs(a[piv][k])) piv = i;
    if (!(std::abs(a[piv][k]) > 1e-300)) return std::nullopt;
    for (int j = 0; j < 4; ++j) std::swap(a[k][j], a[piv][j]);
    for (int i = 0; i < 3; ++i) {
      if (i == k) continue;
      const double m = a[i][k] / a[k][k];
      for (int j = k; j < 4; ++j) a[i][j] -= m * a[k][j];
    }
  }
  return std::array<double, 2>{-0.5 * a[0][3] / a[0][0], -0.5 * a[1][3] / a[1][1]};
}

// The radii of an annulus about the port's axis: the largest distance of the nodes
// of its outer boundary and of its inner one (the nodes of a meshed circle lie on it,
// those of its chords inside). The axis passes through the given origin, else through
// the centre of the outer boundary.
Status check_coax(const TetMesh& mesh, std::span<const Index> faces, const FaceSpec::Coax& s,
                  const std::string& port, double tol) {
  const PortFaceFrame frame = port_face::port_face_frame(mesh, faces);
  const double scale = mesh.length_scale;
  Vec3 z = s.z_axis.value_or(frame.normal);
  const double zl = v3::norm(z);
  if (!(zl > 0.0) || !std::isfinite(zl)) return {};  // the port refuses it
  z = v3::scale(z, 1.0 / zl);
  Vec3 u = v3::sub(frame.u, v3::scale(z, v3::dot(frame.u, z)));
  if (v3::norm(u) < 1e-6) u = v3::sub(frame.v, v3::scale(z, v3::dot(frame.v, z)));
  u = v3::scale(u, 1.0 / v3::norm(u));
  const Vec3 v = v3::cross(z, u);
  const Vec3 c0 = s.origin ? v3::scale(*s.origin, 1.0 / scale) : frame.origin;

  FaceNodes fn(mesh, faces);
  // A face off the plane across the axis (a cylindrical wall, say) has no radii to
  // compare: its rings would be measured wrong.
  double off = 0.0;
  for (const Index n : fn.nodes) off = std::max(off, std::abs(v3::dot(v3::sub(mesh.nodes.at(n), c0), z)));
  if (off * scale > tol)
    return fail(Error::value(fmt::format(
        "{}: its face is not a flat cross-section of the line: its nodes lie up to {} m off the plane through its "
        "centre across the port's axis ({}, {}, {}), as on a wall along the line; a coaxial port sits on the flat "
        "ring between the two conductors, across the line",
        port, text::exponent(off * scale, 3), text::fixed(z[0], 3), text::fixed(z[1], 3), text::fixed(z[2], 3))));
  std::vector<std::array<double, 2>> xy(fn.nodes.size());
  for (std::size_t i = 0; i < fn.nodes.size(); ++i) {
    const Vec3 d = v3::sub(mesh.nodes.at(fn.nodes[i]), c0);
    xy[i] = {v3::dot(d, u), v3::dot(d, v)};
  }
  // Boundary edges (used by one triangle of the face) joined into loops.
  std::unordered_map<Index, int> uses;
  for (const Index f : faces)
    for (const Index e : mesh.tri_edges.at(f)) ++uses[e];
  std::vector<std::uint8_t> on_boundary(fn.nodes.size(), 0);
  for (const auto& [e, n] : uses) {
    if (n != 1) continue;
    const auto& ends = mesh.edges.at(e);
    fn.join(ends[0], ends[1]);
    on_boundary[fn.local.at(ends[0])] = on_boundary[fn.local.at(ends[1])] = 1;
  }
  std::size_t far = 0;
  for (std::size_t i = 0; i < xy.size(); ++i)
    if (std::hypot(xy[i][0], xy[i][1]) > std::hypot(xy[far][0], xy[far][1])) far = i;
  const std::size_t outer = fn.root(far);
  std::array<double, 2> centre{0.0, 0.0};
  if (!s.origin) {
    std::vector<std::array<double, 2>> ring;
    for (std::size_t i = 0; i < xy.size(); ++i)
      if (on_boundary[i] && fn.root(i) == outer) ring.push_back(xy[i]);
    if (const auto c = circle_centre(ring)) centre = *c;
  }
  // Per loop: the largest distance from the axis, and the mean.
  std::unordered_map<std::size_t, std::array<double, 3>> loops;  // root -> (max, sum, count)
  for (std::size_t i = 0; i < xy.size(); ++i) {
    if (!on_boundary[i]) continue;
    const double r = std::hypot(xy[i][0] - centre[0], xy[i][1] - centre[1]);
    auto& l = loops[fn.root(i)];
    l[0] = std::max(l[0], r);
    l[1] += r;
    l[2] += 1.0;
  }
  QUELLON_TRY_STATUS(fits(port, "ro", s.ro, loops[outer][0] * scale, tol, "outer radius about the port's axis"));
  std::optional<std::array<double, 3>> inner;
  for (const auto& [root, l] : loops)
    if (root != outer && (!inner || l[1] / l[2] < (*inner)[1] / (*inner)[2])) inner = l;
  if (inner) QUELLON_TRY_STATUS(fits(port, "ri", s.ri, (*inner)[0] * scale, tol, "inner radius about the port's axis"));
  return {};
}

// A sheet's extent across and along the current.
Status check_sheet(const TetMesh& mesh, std::span<const Index> faces, double width, double height,
                   const Vec3& direction, const std::string& port, double tol) {
  if (!(width > 0.0) && !(height > 0.0)) return {};
  const Vec3 d = unit(direction);
  if (d == Vec3{}) return {};  // the sheet refuses it
  const FaceNodes fn(mesh, faces);
  const double scale = mesh.length_scale;
  if (height > 0.0)
    QUELLON_TRY_STATUS(fits(port, "height", height, extent_along(mesh, fn, d) * scale, tol,
                            "length along the current"));
  if (width > 0.0) {
    const auto& t = mesh.tris.at(faces.front());
    const Vec3 n = v3::cross(v3::sub(mesh.nodes.at(t[1]), mesh.nodes.at(t[0])),
                             v3::sub(mesh.nodes.at(t[2]), mesh.nodes.at(t[0])));
    const Vec3 across = unit(v3::cross(unit(n), d));
    if (v3::norm(v3::cross(unit(n), d)) > 1e-6)
      QUELLON_TRY_STATUS(fits(port, "width", width, extent_along(mesh, fn, across) * scale, tol,
                              "width across the current"));
  }
  return {};
}

}  // namespace

Vec3 unit(const Vec3& d) {
  const double n = v3::norm(d);
  return n > 0.0 && std::isfinite(n) ? v3::scale(d, 1.0 / n) : Vec3{};
}

Status check_sizes(const TetMesh& mesh, const Model& model) {
  const double tol = 1e-6 * mesh.largest_extent_m();
  std::uint64_t number = 0;
  for (const FaceSpec& spec : model.faces) {
    const std::span<const Index> faces = group_of(mesh.face_tags, spec.tag());
    if (model_faces::is_driven_port(spec)) ++number;
    if (faces.empty()) continue;
    const Tag tag = spec.tag();
    if (const auto* s = std::get_if<FaceSpec::Rectangular>(&spec.value)) {
      QUELLON_TRY_STATUS(check_rect(mesh, faces, *s, fmt::format("rectangular port on tag {} (port {})", tag, number),
                                    tol));
    } else if (const auto* s = std::get_if<FaceSpec::Coax>(&spec.value)) {
      QUELLON_TRY_STATUS(check_coax(mesh, faces, *s, fmt::format("coaxial port on tag {} (port {})", tag, number),
                                    tol));
    } else if (const auto* s = std::get_if<FaceSpec::Lumped>(&spec.value)) {
      QUELLON_TRY_STATUS(check_sheet(mesh, faces, s->width, s->height, s->direction,
                                     fmt::format("lumped port on tag {} (port {})", tag, number), tol));
    } else if (const auto* s = std::get_if<FaceSpec::LumpedElement>(&spec.value)) {
      QUELLON_TRY_STATUS(check_sheet(mesh, faces, s->width, s->height, s->direction,
                                     fmt::format("lumped element on tag {}", tag), tol));
    }
  }
  return {};
}

Status check_fillings(const TetMesh& mesh, const Model& model) {
  using namespace model_faces;
  const std::vector<const MaterialSpec*> mat = tet_materials(mesh, model);
  const std::vector<std::string> names = record_names(model);
  for (std::size_t i = 0; i < model.faces.size(); ++i) {
    const FaceSpec& spec = model.faces[i];
    double er = 0.0;
    if (const auto* s = std::get_if<FaceSpec::Rectangular>(&spec.value)) er = s->er;
    else if (const auto* c = std::get_if<FaceSpec::Coax>(&spec.value)) er = c->er;
    else if (std::holds_alternative<FaceSpec::Floquet>(spec.value)) er = 1.0;
    else continue;
    if (!(er > 0.0) || !std::isfinite(er)) continue;  // the port refuses it
    const bool floquet = std::holds_alternative<FaceSpec::Floquet>(spec.value);
    for (const Index f : group_of(mesh.face_tags, spec.tag())) {
      for (const Index t : mesh.tri_tets.at(f)) {
        if (t == NONE || t >= mat.size() || dispersive(mat[t])) continue;
        if (same_value(er_of(mat[t]), er) && same_value(ur_of(mat[t]), 1.0)) continue;
        if (floquet)
          return fail(Error::value(fmt::format(
              "{}: its plane wave is that of free space (er 1, ur 1), but the material at its face has {}: a Floquet "
              "port needs free space at its face",
              names[i], material_text(mat[t]))));
        return fail(Error::value(fmt::format(
            "{}: its mode is that of a guide filled with er {} (ur 1), but the material at its face has {}, near {}; "
            "give the port the er of its filling, or use a wave port for a magnetic filling or a face of several "
            "materials",
            names[i], text::plain(er), material_text(mat[t]), point_text(centroid(mesh, f)))));
      }
    }
  }
  return {};
}

Status check(const TetMesh& mesh, const Model& model) {
  QUELLON_TRY_STATUS(check_sizes(mesh, model));
  return check_fillings(mesh, model);
}

}  // namespace quellon::port_fit
