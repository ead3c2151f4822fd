#include "geom/setup.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/internal_error.hpp"

namespace quellon::setup {
namespace {

// Tags are handed out one by one from 1; running past the signed range is a
// broken invariant (it would take billions of records).
Tag take_tags(Tag& next, Tag count) {
  if (next > std::numeric_limits<Tag>::max() - count) internal_error("mesh tag overflow");
  Tag tag = next;
  next += count;
  return tag;
}

struct MaterialGroup {
  std::size_t material = 0;
  std::vector<Target> targets;
};

// The material assignment grouped by material, groups in the order their first
// (smallest) target opens them.
std::vector<MaterialGroup> group_by_material(const PhysicsStore& store) {
  const std::size_t n_materials = store.material_names.size();
  std::vector<std::size_t> group_of(n_materials, SIZE_MAX);
  std::vector<MaterialGroup> groups;
  for (const auto& [target, material] : store.material_of) {
    if (material >= n_materials) {
      internal_error(
          fmt::format("material slot {} out of range ({} materials)", material, n_materials));
    }
    if (group_of[material] == SIZE_MAX) {
      group_of[material] = groups.size();
      groups.push_back({material, {}});
    }
    groups[group_of[material]].targets.push_back(target);
  }
  return groups;
}

// The name before the counter suffix of a record of this kind.
std::string_view base_name(const PhysicsKind& kind) {
  if (const auto* face = std::get_if<PhysicsKind::Face>(&kind.value)) {
    return std::visit(
        [](const auto& f) -> std::string_view {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, FaceSpec::Abc>) return "abc";
          if constexpr (std::is_same_v<F, FaceSpec::Pmc>) return "pmc";
          if constexpr (std::is_same_v<F, FaceSpec::LumpedElement>) return "lumpedelement";
          if constexpr (std::is_same_v<F, FaceSpec::SurfaceImpedance>) return "surfaceimpedance";
          return "port";  // every wave, Floquet, user-defined, coaxial and lumped port
        },
        face->spec.value);
  }
  if (std::holds_alternative<PhysicsKind::Pec>(kind.value)) return "pec";
  if (std::holds_alternative<PhysicsKind::FarField>(kind.value)) return "farfieldsurface";
  if (std::holds_alternative<PhysicsKind::Pml>(kind.value)) return "pml";
  return "periodicboundary";
}

}  // namespace

std::vector<Target> collect_targets_of_dim(const std::vector<Target>& targets, std::uint8_t dim) {
  std::vector<Target> out;
  for (const auto& t : targets) {
    if (dimension(t) == dim) out.push_back(t);
  }
  return out;
}

std::string unique_name(NameCounter& counter, std::string_view base) {
  std::uint64_t& count = counter[std::string(base)];
  ++count;
  return fmt::format("{}_{}", base, count);
}

PhysicsTags collect_physics(const PhysicsStore& store) {
  PhysicsTags out;
  out.material_tags.assign(store.material_names.size(), std::nullopt);
  NameCounter counter;
  Tag next = 1;

  for (auto& group : group_by_material(store)) {
    const Tag tag = take_tags(next, 1);
    out.material_tags[group.material] = tag;
    out.tag_names.emplace(tag, unique_name(counter, store.material_names[group.material]));
    out.volume_groups.push_back({tag, std::move(group.targets)});
  }

  for (const auto& record : store.physics) {
    if (std::holds_alternative<PhysicsKind::Periodic>(record.kind.value)) {
      const Tag tag = take_tags(next, 2);
      out.physics_tags.push_back(tag);
      const std::string base = unique_name(counter, "periodicboundary");
      out.face_groups.push_back({tag, collect_targets_of_dim(record.targets, 2)});
      out.face_groups.push_back({tag + 1, collect_targets_of_dim(record.targets_b, 2)});
      out.tag_names.emplace(tag, fmt::format("{}_a", base));
      out.tag_names.emplace(tag + 1, fmt::format("{}_b", base));
      continue;
    }
    const Tag tag = take_tags(next, 1);
    out.physics_tags.push_back(tag);
    auto faces = collect_targets_of_dim(record.targets, 2);
    auto volumes = collect_targets_of_dim(record.targets, 3);
    if (!volumes.empty()) out.volume_groups.push_back({tag, std::move(volumes)});
    if (!faces.empty()) out.face_groups.push_back({tag, std::move(faces)});
    out.tag_names.emplace(tag, unique_name(counter, base_name(record.kind)));
  }
  return out;
}

}  // namespace quellon::setup
