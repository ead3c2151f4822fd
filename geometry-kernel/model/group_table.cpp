#include "geometry-kernel/model/group_table.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "geometry-kernel/brep/topology.hpp"

namespace tessark {

namespace {

// Appends to the group `name` (created at the end when absent) each id it does not
// hold yet, in order.
void add_to_group(std::vector<NamedIds>& groups, const std::string& name, const std::vector<std::uint32_t>& ids) {
  auto group = std::find_if(groups.begin(), groups.end(), [&](const NamedIds& g) { return g.name == name; });
  if (group == groups.end()) group = groups.insert(groups.end(), NamedIds{name, {}});
  absl::flat_hash_set<std::uint32_t> held(group->ids.begin(), group->ids.end());
  for (const std::uint32_t id : ids)
    if (held.insert(id).second) group->ids.push_back(id);
}

}  // namespace

quellon::Result<GroupTable> KernelModel::group_table() const {
  GroupTable table{face_names, face_groups, volume_groups, named_ids};
  for (const NamedSelection& group : group_selections) {
    const std::uint8_t kind = group.selection.kind;
    // Edge ids would be taken for solid ids.
    if (kind > 1)
      return quellon::fail(quellon::Error::value(fmt::format("group {}: edge selections cannot form a group", group.name)));
    auto ids = Topology::select(*this, group.selection);
    if (!ids.ok()) return quellon::fail(std::move(ids).error());
    add_to_group(kind == 1 ? table.face_groups : table.volume_groups, group.name, *ids);
  }
  return table;
}

}  // namespace tessark
