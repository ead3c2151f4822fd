#pragma once
// What an MSH file holds, as read: nodes and elements in file order, physical
// names and the physical tags of every model entity. The volume-mesh build turns
// this into the mesher's volume mesh.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

namespace quellon::msh {

struct MshNode {
  std::uint64_t tag = 0;
  std::array<double, 3> position{};
  std::uint8_t entity_dim = 0;
  std::uint32_t entity_tag = 0;  // 0: none
};

enum : std::uint32_t {
  kElementLine = 1,
  kElementTriangle = 2,
  kElementTet = 4,
  kElementPoint = 15,
};

struct MshElement {
  std::uint8_t entity_dim = 0;
  std::uint32_t entity_tag = 0;  // 0: none
  std::uint32_t element_type = 0;
  absl::InlinedVector<std::uint64_t, 4> node_tags;  // 1 to 4 of them
};

// Key of an entity or a physical group: (dimension, tag).
using DimTag = std::pair<std::uint8_t, std::uint32_t>;

struct MshFile {
  std::vector<MshNode> nodes;
  std::vector<MshElement> elements;
  std::map<DimTag, std::string> physical_names;
  std::map<DimTag, std::vector<std::uint32_t>> entities;
};

}  // namespace quellon::msh
