/*
 * Implements the edits that keep the kernel model's parallel lists in step, plus the cost used to
 * match periodic faces. Adding an object or fusing ids empties the cached B-rep, because it is
 * assembled from those lists; naming a face leaves it in place.
 */
#include "geometry-kernel/model/kernel_model.hpp"

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"

namespace tessark {

std::vector<std::string> role_names(RoleList list) {
  switch (list) {
    case RoleList::Box:
      return {"-z", "+z", "-y", "+y", "-x", "+x"};
    case RoleList::CylinderOrCone:
      return {"side", "top", "bottom"};
    case RoleList::PolygonExtrusion:
      return {"bottom", "top"};
  }
  quellon::internal_error("role list");
}

std::pair<std::uint32_t, std::size_t> KernelModel::add_object(FacetedSolid solid, std::vector<std::string> face_roles,
                                                              std::optional<double> object_maxh) {
  reset_brep();
  // Guards the increment below: wrapping would give id 0 and then repeat ids already handed out.
  QUELLON_ASSERT(last_id < std::numeric_limits<std::uint32_t>::max(), "solid ids fit in 32 bits");
  const std::uint32_t id = ++last_id;
  objects.push_back(std::move(solid));
  ids.push_back(id);
  if (object_maxh) object_sizes.push_back({id, *object_maxh});
  // set_name uses one record number for both face_names and objects, so the two must grow
  // together.
  face_names.push_back({std::move(face_roles), std::nullopt, id});
  return {id, face_names.size() - 1};
}

quellon::Result<std::uint32_t> KernelModel::fuse(std::span<const std::uint32_t> solid_ids) {
  if (solid_ids.empty()) return quellon::fail(quellon::Error::value("union needs at least one solid"));
  const std::uint32_t into = solid_ids.front();
  // Only ids are rewritten; the solids stay separate entries. Fusing 1 and 3 turns ids 1, 2, 3
  // into 1, 2, 1. With a single id the loop does not run and the B-rep is kept.
  for (std::uint32_t other : solid_ids.subspan(1)) {
    reset_brep();
    std::replace(ids.begin(), ids.end(), other, into);
    for (ObjectSize& s : object_sizes)
      if (s.solid_id == other) s.solid_id = into;
    for (FaceNames& n : face_names)
      if (n.solid_id == other) n.solid_id = into;
  }
  return into;
}

quellon::Result<void> KernelModel::set_name(std::size_t record, std::uint32_t face, std::string name) {
  if (record >= face_names.size() || record >= objects.size())
    return quellon::fail(quellon::Error::index("set_name: no object has face-name record " + std::to_string(record)));
  const std::size_t faces = objects[record].carriers.size();
  if (face >= faces)
    return quellon::fail(quellon::Error::index("set_name: face " + std::to_string(face) + " is out of range: the object has " +
                                               std::to_string(faces) + " faces"));
  std::vector<std::string>& names = face_names[record].roles;
  // The role list may be shorter than the face count: naming face 5 in a list of 3 grows it to 6,
  // with 3 and 4 empty.
  if (names.size() <= face) names.resize(std::size_t{face} + 1);
  names[face] = std::move(name);
  return {};
}

double KernelModel::periodic_distance(std::span<const TopoFace> faces, const Vec3& offset, double scale,
                                      std::uint32_t a, std::uint32_t b) {
  QUELLON_ASSERT(a < faces.size() && b < faces.size(), "periodic_distance: face ids in range");
  const Vec3 gap = vec3::sub(vec3::add(faces[a].centroid, offset), faces[b].centroid);
  // Dividing by the scale turns the area difference into a length: a gap of 0.1 with areas 4 and 3
  // at scale 2 costs 0.6.
  return vec3::norm(gap) + std::abs(faces[a].area - faces[b].area) / scale;
}

}  // namespace tessark
