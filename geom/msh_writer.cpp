/*
 * Turns a volume mesh and its named groups into the records that the library's MSH 4.1 export
 * takes, then hands them over in one call. Names are checked first; then tetrahedra in holes are
 * dropped, volume groups claim their regions and face groups get their numbers. Only after that
 * are the remaining face tags and the ungrouped regions numbered. The order matters because those
 * last steps look up the numbers already taken, held in one set for faces and another for volumes.
 */
#include "geom/msh_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "geometry-kernel/tessark.hpp"

namespace quellon::msh {

Result<std::vector<std::string>> write_msh(const tessark::VolumeMesh& mesh,
                                           const std::vector<VolumeGroup>& volume_groups,
                                           const std::vector<FaceGroup>& face_groups,
                                           const std::vector<std::int32_t>& holes, FileWriter& out) {
  namespace ex = tessark::msh_export;
  auto is_hole = [&](std::uint32_t region) {
    return std::find(holes.begin(), holes.end(), static_cast<std::int32_t>(region)) != holes.end();
  };
  // The filter below reads tet_regions at each tetrahedron's index, so a shorter list would be
  // read past its end; surplus tags are ignored.
  if (mesh.tet_regions.size() < mesh.tets.size())
    internal_error("MSH export: more tetrahedra than region tags");
  // A name is written between double quotes on a line of its own: a quote or a line
  // break in it would make readers see another name.
  auto check_name = [](const std::string& name) -> Status {
    if (name.find_first_of("\"\n\r") == std::string::npos) return {};
    return fail(Error::value(fmt::format(
        "group name {:?} holds a double quote or a line break, which an MSH file cannot carry", name)));
  };
  for (const VolumeGroup& g : volume_groups) QUELLON_TRY_STATUS(check_name(g.name));
  for (const FaceGroup& g : face_groups) QUELLON_TRY_STATUS(check_name(g.name));

  std::vector<ex::KeptTet> tets;
  for (std::size_t t = 0; t < mesh.tets.size(); ++t)
    if (!is_hole(mesh.tet_regions[t])) tets.push_back({mesh.tets[t], mesh.tet_regions[t]});

  std::vector<std::string> unclaimed;
  ex::RegionMap regions;
  std::set<std::uint32_t> volume_numbers;
  for (const VolumeGroup& g : volume_groups) {
    std::vector<std::uint32_t> fresh;
    // The first group to list a region keeps it. With region 2 already claimed, a group of {2, 3}
    // is left with 3 and, having no number of its own, is numbered 3.
    for (std::int32_t r : g.regions)
      if (!regions.count(static_cast<std::uint32_t>(r))) fresh.push_back(static_cast<std::uint32_t>(r));
    if (fresh.empty()) {
      unclaimed.push_back(g.name);
      continue;
    }
    const std::uint32_t number = g.number != 0 ? g.number : *std::min_element(fresh.begin(), fresh.end());
    volume_numbers.insert(number);
    for (std::uint32_t r : fresh) regions.emplace(r, ex::RegionGroup{number, g.name});
  }

  // Face groups without a number of their own are numbered after the largest face tag.
  std::uint32_t first = 1;
  for (const auto& b : mesh.boundary) first = std::max(first, b.face_tag + 1);
  std::vector<ex::FaceGroupRecord> records;
  std::set<std::uint32_t> face_numbers;
  std::set<std::uint32_t> grouped;
  for (std::size_t i = 0; i < face_groups.size(); ++i) {
    const FaceGroup& g = face_groups[i];
    // The offset is the group's index among all face groups: with a largest face tag of 7, first
    // is 8 and the group at index 2 gets 10, even if those before it bring their own numbers.
    records.push_back({g.name, g.number != 0 ? g.number : first + static_cast<std::uint32_t>(i), 2, g.surfaces});
    face_numbers.insert(records.back().number);
    grouped.insert(g.surfaces.begin(), g.surfaces.end());
  }

  // A number above every one taken so far, for what would otherwise meet a group's.
  auto next_free = [](const std::set<std::uint32_t>& taken) {
    return taken.empty() ? std::uint32_t{1} : *taken.rbegin() + 1;
  };
  std::map<std::uint32_t, std::uint32_t> face_tag_number;  // a face tag of ungrouped surfaces -> its number
  std::vector<tessark::BoundaryTri> tris;
  for (tessark::BoundaryTri b : mesh.boundary) {
    if (is_hole(b.front)) b.front = 0;
    if (is_hole(b.back)) b.back = 0;
    // Once hole sides are set to 0, a triangle with 0 on both sides borders no region that is
    // written.
    if (b.front == 0 && b.back == 0) continue;
    if (b.face_tag != 0) {
      if (b.surface != tessark::NONE && grouped.count(b.surface)) {
        b.face_tag = 0;
      } else {
        // A tag is numbered at its first triangle and reused afterwards. If a group holds 5, tag 5
        // becomes 6; a tag 6 met later finds 6 taken and becomes 7.
        auto [it, fresh] = face_tag_number.try_emplace(b.face_tag, b.face_tag);
        if (fresh && face_numbers.count(b.face_tag)) it->second = next_free(face_numbers);
        if (fresh) face_numbers.insert(it->second);
        b.face_tag = it->second;
      }
    }
    tris.push_back(b);
  }
  // Regions outside every volume group are groups of their own, "region_{}".
  for (std::size_t t = 0; t < tets.size(); ++t) {
    const std::uint32_t r = tets[t].region;
    if (regions.count(r)) continue;
    const std::uint32_t number = volume_numbers.count(r) ? next_free(volume_numbers) : r;
    volume_numbers.insert(number);
    regions.emplace(r, ex::RegionGroup{number, fmt::format("region_{}", r)});
  }

  QUELLON_TRY_STATUS(ex::write_msh41(mesh.points, mesh.point_tags, tets, tris, mesh.features,
                                     records, regions, out));
  return unclaimed;
}

}  // namespace quellon::msh
