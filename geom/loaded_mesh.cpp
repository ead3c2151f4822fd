/*
 * Turns the tags of a volume mesh into named groups, and those names back into ids. groups_of
 * builds the list from the mesh; find_mesh_group scans it by name, and resolve_group_tags gathers
 * ids through that lookup. An id is a region tag in a group of dimension 3 and a surface id in one
 * of dimension 2, so it says nothing without its group's dimension. group_bbox follows the same
 * split to pick the tetrahedra or boundary triangles it measures.
 */
#include "geom/loaded_mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

#include "common/text_format.hpp"

namespace quellon {

namespace loaded_mesh {

std::vector<LoadedGroup> groups_of(const tessark::VolumeMesh& volume) {
  std::vector<LoadedGroup> groups;
  for (const tessark::VolumeRegion& region : volume.volume_regions) {
    if (region.tag == 0) continue;
    std::string name = region.name ? *region.name : fmt::format("region_{}", region.tag);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const LoadedGroup& g) { return g.name == name; });
    if (it == groups.end()) {
      // Regions 4 and 7 that share one name end as a single group with ids {4, 7}, in the order
      // the regions come.
      groups.push_back({std::move(name), {region.tag}, 3});
    } else if (std::find(it->ids.begin(), it->ids.end(), region.tag) == it->ids.end()) {
      it->ids.push_back(region.tag);
    }
  }

  // The ordered map and sets give the groups by ascending tag and their ids ascending without
  // repeats, whatever the order of the triangles.
  std::map<std::uint32_t, std::set<std::uint32_t>> faces_by_tag;
  for (const tessark::BoundaryTri& tri : volume.boundary) {
    if (tri.face_tag == 0 || tri.surface == std::numeric_limits<std::uint32_t>::max()) continue;
    faces_by_tag[tri.face_tag].insert(tri.surface);
  }
  // Face groups of one name are one physical group (the reader refuses two of one
  // name): the surfaces that have it as their first physical tag and those that list it
  // after another.
  const std::size_t first_face_group = groups.size();
  // The search begins behind the volume groups, so a face group never joins a volume group of the
  // same name. The start is kept as an index because push_back may reallocate the vector and
  // invalidate an iterator.
  const auto add_faces = [&](std::string name, const auto& ids) {
    const auto same = std::find_if(groups.begin() + static_cast<std::ptrdiff_t>(first_face_group), groups.end(),
                                   [&](const LoadedGroup& g) { return g.name == name; });
    if (same == groups.end()) {
      groups.push_back({std::move(name), {ids.begin(), ids.end()}, 2});
      return;
    }
    for (const std::uint32_t id : ids)
      if (std::find(same->ids.begin(), same->ids.end(), id) == same->ids.end()) same->ids.push_back(id);
  };
  for (const auto& [tag, faces] : faces_by_tag) {
    auto name = volume.face_names.find(tag);
    add_faces(name != volume.face_names.end() ? name->second : fmt::format("group_2_{}", tag), faces);
  }
  for (const tessark::MeshGroup& g : volume.face_groups) add_faces(g.name, g.members);
  return groups;
}

namespace {

constexpr double kBoxInf = std::numeric_limits<double>::infinity();

void widen_box(Box6& box, const std::array<double, 3>& p) {
  for (int k = 0; k < 3; ++k) {
    // A NaN fails both comparisons and is passed over.
    if (p[k] < box[k]) box[k] = p[k];
    // Not an else branch: on a box still at its infinities the first point must set both ends, so
    // (1, 2, 3) gives {1, 2, 3, 1, 2, 3}.
    if (p[k] > box[k + 3]) box[k + 3] = p[k];
  }
}

}  // namespace

Box6 node_bbox(const tessark::VolumeMesh& volume) {
  Box6 box{kBoxInf, kBoxInf, kBoxInf, -kBoxInf, -kBoxInf, -kBoxInf};
  for (const auto& p : volume.points) widen_box(box, p);
  return box;
}

Box6 group_bbox(const tessark::VolumeMesh& volume, const LoadedGroup& group) {
  Box6 box{kBoxInf, kBoxInf, kBoxInf, -kBoxInf, -kBoxInf, -kBoxInf};
  auto named = [&](std::uint32_t id) { return std::find(group.ids.begin(), group.ids.end(), id) != group.ids.end(); };
  auto widen_by = [&](const auto& corners) {
    for (std::uint64_t c : corners) {
      if (c < volume.points.size()) widen_box(box, volume.points[c]);
    }
  };
  if (group.dim == 3) {
    // Regions are matched to tetrahedra by position; where the two arrays differ in length, the
    // surplus is not visited.
    for (std::size_t t = 0; t < volume.tets.size() && t < volume.tet_regions.size(); ++t) {
      if (named(volume.tet_regions[t])) widen_by(volume.tets[t]);
    }
  } else {
    for (const tessark::BoundaryTri& tri : volume.boundary) {
      if (named(tri.surface)) widen_by(tri.corners);
    }
  }
  return box;
}

}  // namespace loaded_mesh

Result<const LoadedGroup*> find_mesh_group(std::span<const LoadedGroup> groups, std::string_view name) {
  for (const LoadedGroup& g : groups) {
    // The pointer leads into the caller's groups and is valid only as long as they are.
    if (g.name == name) return &g;
  }
  std::string available;
  for (const LoadedGroup& g : groups) {
    if (!available.empty()) available += ", ";
    available += g.name;
  }
  return fail(Error::value(
      fmt::format("no physical group {} in the mesh; available: {}", text::quoted(name), available)));
}

Result<std::vector<GroupIds>> resolve_group_tags(std::span<const GroupNames> items,
                                                 std::span<const LoadedGroup> groups,
                                                 std::uint8_t dim) {
  std::vector<GroupIds> out;
  out.reserve(items.size());
  for (const GroupNames& item : items) {
    GroupIds resolved{item.tag, {}};
    // Begun afresh for each item, so an id may stand in several items but once in each: groups {3,
    // 5} and {5, 8} resolve to {3, 5, 8}.
    std::set<std::uint32_t> seen;
    for (const std::string& name : item.names) {
      QUELLON_TRY(group, find_mesh_group(groups, name));
      if (group->dim != dim) {
        return fail(Error::value(fmt::format("group {} is {}-D, expected {}-D", text::quoted(name),
                                             group->dim, dim)));
      }
      // An id named twice (one group listed twice, or two groups sharing a face)
      // would put its elements twice under the tag.
      for (std::uint32_t id : group->ids) {
        if (seen.insert(id).second) resolved.ids.push_back(id);
      }
    }
    out.push_back(std::move(resolved));
  }
  return out;
}

}  // namespace quellon
