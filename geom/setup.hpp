#pragma once
// The mesh tags of a geometry's materials and physics records: which targets form
// which face or volume group, the tag of every material and record, and the name of
// every tag. Materials take the lowest tags, then the records in their order.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core.hpp"
#include "geom/physics_store.hpp"
#include "geom/target.hpp"

namespace quellon {

// One face or volume group: its tag and the targets placed under it.
struct TagGroup {
  Tag tag = 0;
  std::vector<Target> targets;
};

struct PhysicsTags {
  std::vector<std::optional<Tag>> material_tags;  // per material slot; none if it fills nothing
  std::vector<Tag> physics_tags;                  // per record; side b of a pair has tag + 1
  std::vector<TagGroup> face_groups;              // in the order they were formed
  std::vector<TagGroup> volume_groups;
  // The object targets of records that sit on faces (ports, boundaries, conductors, the
  // far-field surface): sheets, each its one face, that join the tag's face group (a
  // loaded mesh's volume group named by a conductor stays a volume group).
  std::vector<TagGroup> sheet_groups;
  std::map<Tag, std::string> tag_names;  // every tag handed out
  // The tags of the face models and conductors: an outer face under none of them is
  // a perfect conductor in the solve.
  std::set<Tag> face_claims;
};

namespace setup {

// Running count per base name; shared by material and physics names in one set-up.
using NameCounter = std::unordered_map<std::string, std::uint64_t>;

PhysicsTags collect_physics(const PhysicsStore& store);

// Copies of the targets whose dimension is `dim`, in list order.
std::vector<Target> collect_targets_of_dim(const std::vector<Target>& targets, std::uint8_t dim);

// "{base}_{n}" with n the next count of `base`, starting at 1.
std::string unique_name(NameCounter& counter, std::string_view base);

}  // namespace setup
}  // namespace quellon
