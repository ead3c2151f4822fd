/*
 * Turns each refused face record into a value error with a readable text, and returns an empty
 * Status when the record passes. The scan and absorbing-boundary checks judge data handed in for
 * one record, while the triangle check walks the whole model and stops at the first tag it
 * refuses, taking its wording from label and without_triangles. Mesh and model are only read.
 */
#include "core/face_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <optional>
#include <variant>

#include "common/text_format.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::face_rules {

Status check_floquet_scan(const FaceSpec::Floquet& spec, std::string_view solver) {
  // Written as the accepting case, so that a NaN angle, for which the comparison is false, reaches
  // the error.
  if (std::abs(spec.scan_theta_deg) < 1e-9) return {};
  return fail(Error::value(fmt::format(
      "FloquetPort: oblique scan (θ={}°) is not supported in the {} solver: it needs a phase shift between the "
      "periodic sides (the scan's phase progression across the cell), which the solver does not apply; only normal "
      "incidence (θ=0) is valid",
      text::fixed(spec.scan_theta_deg, 3), solver)));
}

Status check_abc_outer(const TetMesh& mesh, std::span<const Index> faces, Tag tag) {
  namespace v3 = tessark::vec3;
  std::size_t inside = 0;
  std::optional<Index> first;
  // A triangle with NONE in its second slot has a tetrahedron on one side only and counts as
  // outer; an empty list passes.
  for (const Index f : faces)
    if (mesh.tri_tets.at(f)[1] != NONE) {
      ++inside;
      if (!first) first = f;
    }
  if (!first) return {};
  auto region = [&](Index tet) -> std::string {
    for (const auto& [t, tets] : mesh.volume_tags)
      if (std::find(tets.begin(), tets.end(), tet) != tets.end()) return fmt::format("volume tag {}", t);
    return "an untagged volume";
  };
  const auto& pair = mesh.tri_tets.at(*first);
  // Centroid in metres: corners at x = 0, 0 and 3 with a length_scale of 0.001 give x = 0.001.
  std::array<double, 3> c{};
  for (const Index v : mesh.tris.at(*first)) c = v3::add(c, v3::scale(mesh.nodes.at(v), mesh.length_scale / 3.0));
  return fail(Error::value(fmt::format(
      "absorbing boundary on tag {}: {} of its {} triangles lie inside the model, between {} and {} (the first "
      "near ({}, {}, {}) m), where it would be a lossy sheet; an absorbing boundary belongs on the model's outer "
      "faces: select only those",
      tag, inside, faces.size(), region(pair[0]), region(pair[1]), text::plain(c[0]), text::plain(c[1]),
      text::plain(c[2]))));
}

std::string_view label(const FaceSpec& spec) {
  // Indexed by the variant's alternative number, so the order must follow FaceSpec::Variant. The
  // assertion catches a missing entry, not two swapped ones.
  static constexpr std::string_view labels[] = {"rectangular port", "floquet port", "user port",
                                                "coax port",        "lumped port",  "ABC",
                                                "PMC",              "lumped element", "wave port",
                                                "surface impedance"};
  static_assert(std::size(labels) == std::variant_size_v<FaceSpec::Variant>);
  return labels[spec.value.index()];
}

Error without_triangles(std::string_view label, Tag tag) {
  return Error::value(fmt::format(
      "{} face tag {} has no triangles: its key names no face of the mesh (a solid's id or a volume group where "
      "face keys are wanted?)",
      label, tag));
}

Status check_every_face_has_triangles(const TetMesh& mesh, const Model& model) {
  // A tag absent from the map and one with an empty list count alike; from_volume_mesh leaves the
  // latter for a group that matched no triangle.
  const auto empty = [&](Tag tag) {
    const auto group = mesh.face_tags.find(tag);
    return group == mesh.face_tags.end() || group->second.empty();
  };
  for (const FaceSpec& spec : model.faces)
    if (empty(spec.tag())) return fail(without_triangles(label(spec), spec.tag()));
  for (const Tag tag : model.pec_tags)
    if (empty(tag)) return fail(without_triangles("PEC", tag));
  return {};
}

}  // namespace quellon::face_rules
