#pragma once
// The surface the far-field transform integrates over: the one the model names
// (Geometry.add_far_field), else its absorbing outer faces. Either must be one closed
// surface around the driven port, or one that opens onto a flat outer wall that does
// not absorb, which then stands for the rest as an infinite ground plane. A named
// surface that takes in other faces (a void's walls, a sheet, faces beyond the rest or
// inside what it encloses) would transform currents that are no part of the field
// leaving it, and is refused naming them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "core/core.hpp"
#include "fd/port.hpp"

namespace quellon::fd {

enum class PlaneKind { Pec, Pmc };

// An infinite ground plane through p0 (the mesh's units) with the unit normal n
// pointing into the mesh.
struct GroundPlane {
  Vec3 p0{};
  Vec3 n{};
  PlaneKind kind = PlaneKind::Pec;
};

namespace farfield {

// The faces the radiation integral runs over, and the ground plane that stands for the
// rest of a closed surface.
struct IntegrationSurface {
  std::vector<Index> faces;
  std::optional<GroundPlane> plane;
};

// Faces under the face tags of the model's records of one kind, as a mask.
template <class Kind>
std::vector<std::uint8_t> faces_of_kind(const TetMesh& mesh, const Model& model) {
  std::vector<std::uint8_t> mask(mesh.tris.size(), 0);
  for (const FaceSpec& spec : model.faces) {
    if (!std::holds_alternative<Kind>(spec.value)) continue;
    const auto group = mesh.face_tags.find(spec.tag());
    if (group == mesh.face_tags.end()) continue;
    for (const Index f : group->second) mask.at(f) = 1;
  }
  return mask;
}

// The model's named surface around the driven port whose faces are `driven` (`port` is
// its number, for the texts): its faces that part the region of the port (flooded from
// it without crossing the surface) from the rest, and its absorbing outer faces of that
// region; its flat outer walls that do not absorb, and those beside its opening, become
// the ground plane. Refused (a value error naming them) when it takes in faces with that
// region on both sides, faces away from it, walls off the plane, or when it is open,
// leaves absorbing faces of the region out, or encloses a matched layer. Without a
// driven port the faces are taken as named, flat walls as the plane. An empty face list
// when the tag has no faces.
Result<IntegrationSurface> named_surface(const TetMesh& mesh, const Model& model, std::span<const Index> driven,
                                         std::uint64_t port);

// The absorbing outer faces, closed where they are open by a flat wall that does not
// absorb (the ground plane); none without absorbing faces; refused (naming
// Geometry.add_far_field) when no such wall closes them.
Result<std::optional<IntegrationSurface>> absorbing_surface(const TetMesh& mesh, const Model& model);

// The check of the set-up: the named surface, if any, around the first driven port.
Status check_named_surface(const TetMesh& mesh, const Model& model);

}  // namespace farfield
}  // namespace quellon::fd
