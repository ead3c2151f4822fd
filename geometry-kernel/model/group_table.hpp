#pragma once
// The group table a mesh is tagged by: the model's face names, its named face and
// volume groups with every group selection resolved into them, and its named ids.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "geometry-kernel/model/kernel_model.hpp"

namespace tessark {

// Built by KernelModel::group_table.
struct GroupTable {
  std::vector<FaceNames> face_names;
  std::vector<NamedIds> face_groups;    // face ids
  std::vector<NamedIds> volume_groups;  // solid ids
  std::map<std::string, std::uint32_t> named_ids;
};

}  // namespace tessark
