/*
 * Condenses a finished mesh into a MeshStats and into a flat array of one tag per element. Both
 * walk the tags in ascending signed order, sorted here rather than left to the map's own order, so
 * equal meshes report alike. The smallest angle and the sliver count come from the caller and are
 * only passed through to the text.
 */
#include "core/mesh_report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"

namespace quellon {

std::string to_text(const MeshStats& s) {
  // No tetrahedron, no smallest angle: the minimum's starting value is no figure.
  const std::string dihedral = s.n_tets == 0 ? "none" : text::fixed(s.quality_min, 1) + " deg";
  return fmt::format("MeshStats({} nodes, {} tets, {} edges, dofs {}..{}, min dihedral {}, {} slivers)", s.n_nodes,
                     s.n_tets, s.n_edges, s.dofs_min, s.dofs_max, dihedral, s.n_slivers);
}

}  // namespace quellon

namespace quellon::fem_mesh {
namespace {

// (tag, list length) of every entry, ascending by tag as signed integers.
std::vector<std::pair<Tag, std::size_t>> sorted_counts(const TagMap& tags) {
  std::vector<std::pair<Tag, std::size_t>> counts;
  counts.reserve(tags.size());
  for (const auto& [tag, elements] : tags) counts.emplace_back(tag, elements.size());
  std::sort(counts.begin(), counts.end());
  return counts;
}

}  // namespace

MeshStats group_counts(const TetMesh& mesh, const std::map<Tag, std::string>& names,
                       double quality_min, std::size_t n_slivers) {
  MeshStats stats;
  auto add = [&](Tag tag, std::size_t count) {
    auto it = names.find(tag);
    std::string name = it != names.end() ? it->second : fmt::format("group_{}", tag);
    // The scan merges by name, not by tag: volume tag 3 and face tag 7, both named "wall" with 10
    // and 4 elements, become one entry of 14 at the first one's place.
    for (auto& [existing, total] : stats.groups) {
      if (existing == name) {
        total += count;
        return;
      }
    }
    stats.groups.emplace_back(std::move(name), count);
  };
  for (const auto& [tag, count] : sorted_counts(mesh.volume_tags)) add(tag, count);
  for (const auto& [tag, count] : sorted_counts(mesh.face_tags)) add(tag, count);

  stats.n_nodes = mesh.nodes.size();
  stats.n_tets = mesh.tets.size();
  stats.n_tris = mesh.tris.size();
  stats.n_edges = mesh.edges.size();
  // With 30 edges and 22 triangles the bounds are 30 and 2 * (30 + 22) = 104.
  stats.dofs_min = stats.n_edges;
  stats.dofs_max = 2 * (stats.n_edges + stats.n_tris);
  stats.quality_min = quality_min;
  stats.n_slivers = n_slivers;
  return stats;
}

std::vector<std::uint32_t> viewer_arrays(const TagMap& tags, std::size_t n_elements) {
  std::vector<Tag> order;
  order.reserve(tags.size());
  for (const auto& entry : tags) order.push_back(entry.first);
  std::sort(order.begin(), order.end());

  std::vector<std::uint32_t> result(n_elements, 0);
  // Ascending order and the zero test below let the first tag win: an element under 2 and 5 keeps
  // 2. Zero means unset, so tag 0 leaves its elements open to a later tag.
  for (const Tag tag : order) {
    for (const std::uint64_t e : tags.at(tag)) {
      if (e >= n_elements) {
        internal_error(fmt::format("viewer arrays: element {} of {} out of range", e, n_elements));
      }
      // The tag's bits as the viewer's unsigned value.
      if (result[e] == 0) result[e] = static_cast<std::uint32_t>(tag);
    }
  }
  return result;
}

}  // namespace quellon::fem_mesh
