/*
 * Appends nodes and elements to the columns of an MshFile, folding neighbours on one entity into a
 * single run. Runs store counts but no offsets, so an entry's run is found by summing the counts
 * before it, and calls must follow file order.
 */
#include "geom/msh_file.hpp"

#include "common/internal_error.hpp"

namespace quellon::msh {

void MshFile::add_node(std::uint64_t tag, const std::array<double, 3>& position,
                       std::uint8_t entity_dim, std::uint32_t entity_tag) {
  // Only the last run is compared: nodes on entities 1, 1, 2, 1 give runs of 2, 1 and 1, which
  // keeps their order.
  if (node_runs.empty() || node_runs.back().entity_dim != entity_dim ||
      node_runs.back().entity_tag != entity_tag)
    node_runs.push_back({entity_dim, entity_tag, 0});
  ++node_runs.back().count;
  node_tags.push_back(tag);
  node_positions.push_back(position);
}

void MshFile::add_element_run(std::uint8_t entity_dim, std::uint32_t entity_tag, std::uint32_t type,
                              std::uint64_t count) {
  if (!element_runs.empty()) {
    MshElementRun& last = element_runs.back();
    // Blocks of 5 and then 3 tetrahedra on one entity become one run of 8.
    if (last.entity_dim == entity_dim && last.entity_tag == entity_tag && last.element_type == type) {
      last.count += count;
      return;
    }
  }
  element_runs.push_back({entity_dim, entity_tag, type, count});
}

void MshFile::add_element(std::uint8_t entity_dim, std::uint32_t entity_tag, std::uint32_t type,
                          std::span<const std::uint64_t> tags) {
  // Checked before the run grows: a tetrahedron needs exactly 4 tags, since its case reads tags[0]
  // to tags[3].
  if (tags.size() != element_node_count(type))
    internal_error("MshFile::add_element: node count does not match the element type");
  add_element_run(entity_dim, entity_tag, type, 1);
  switch (type) {
    case kElementTet: tet_nodes.push_back({tags[0], tags[1], tags[2], tags[3]}); break;
    case kElementTriangle: triangle_nodes.push_back({tags[0], tags[1], tags[2]}); break;
    case kElementLine: line_nodes.push_back({tags[0], tags[1]}); break;
    // Of the kept types, only the point (15) is left here.
    default: point_nodes.push_back({tags[0]}); break;
  }
}

}  // namespace quellon::msh
