#pragma once
// What an MSH file holds, as read: nodes and elements in file order, physical
// names and the physical tags of every model entity. The volume-mesh build turns
// this into the mesher's volume mesh.
//
// Nodes and elements are stored column-wise in runs that share an entity (one run
// per block of an MSH 4.1 file), so that a file of millions of elements costs only
// its node tags and coordinates, and the tetrahedra's node tags can be turned into
// point indices in place.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quellon::msh {

enum : std::uint32_t {
  kElementLine = 1,
  kElementTriangle = 2,
  kElementTet = 4,
  kElementPoint = 15,
};

// A run of consecutive nodes on one model entity.
struct MshNodeRun {
  std::uint8_t entity_dim = 0;
  std::uint32_t entity_tag = 0;  // 0: none
  std::uint64_t count = 0;
};

// A run of consecutive elements of one type on one entity. Its elements are the next
// `count` entries of the list of their type.
struct MshElementRun {
  std::uint8_t entity_dim = 0;
  std::uint32_t entity_tag = 0;  // 0: none
  std::uint32_t element_type = 0;
  std::uint64_t count = 0;
};

// Key of an entity or a physical group: (dimension, tag).
using DimTag = std::pair<std::uint8_t, std::uint32_t>;

struct MshFile {
  // Nodes in file order.
  std::vector<std::uint64_t> node_tags;
  std::vector<std::array<double, 3>> node_positions;
  std::vector<MshNodeRun> node_runs;
  // Elements in file order; node tags per type, each list in file order.
  std::vector<MshElementRun> element_runs;
  std::vector<std::array<std::uint64_t, 4>> tet_nodes;
  std::vector<std::array<std::uint64_t, 3>> triangle_nodes;
  std::vector<std::array<std::uint64_t, 2>> line_nodes;
  std::vector<std::array<std::uint64_t, 1>> point_nodes;
  std::map<DimTag, std::string> physical_names;
  std::map<DimTag, std::vector<std::uint32_t>> entities;
  // The file has a $Periodic section, which is not read: its faces are taken as they are.
  bool periodic = false;

  // Appends one node, extending the last run when it lies on the same entity.
  void add_node(std::uint64_t tag, const std::array<double, 3>& position, std::uint8_t entity_dim,
                std::uint32_t entity_tag);
  // Opens a run for `count` elements that the caller then appends to the type's list.
  void add_element_run(std::uint8_t entity_dim, std::uint32_t entity_tag, std::uint32_t type,
                       std::uint64_t count);
  // Appends one element of a kept type (1, 2, 4 or 15) with its node tags.
  void add_element(std::uint8_t entity_dim, std::uint32_t entity_tag, std::uint32_t type,
                   std::span<const std::uint64_t> node_tags);

  std::size_t node_count() const { return node_tags.size(); }
  std::size_t element_count() const {
    return tet_nodes.size() + triangle_nodes.size() + line_nodes.size() + point_nodes.size();
  }
};

// Node tags of one element of a kept type; none for other types.
inline std::uint64_t element_node_count(std::uint32_t type) {
  switch (type) {
    case kElementLine: return 2;
    case kElementTriangle: return 3;
    case kElementTet: return 4;
    case kElementPoint: return 1;
    default: return 0;
  }
}

// The dimension of an element of a kept type (a point 0, a line 1, ...); 255 for others.
inline std::uint8_t element_dim(std::uint32_t type) {
  switch (type) {
    case kElementLine: return 1;
    case kElementTriangle: return 2;
    case kElementTet: return 3;
    case kElementPoint: return 0;
    default: return 255;
  }
}

}  // namespace quellon::msh
