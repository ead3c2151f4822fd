/*
 * Turns the material assignment and the physics records of a store into numbered mesh groups with
 * names. Materials take the first tags, one for each material that has targets, and the physics
 * records follow in store order. Each record's targets are sorted by dimension into face, sheet
 * and volume groups under its tag. Tags and name suffixes come from counters shared by the whole
 * pass, so reordering the steps renumbers the result.
 */
#include "geom/setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>

#include "common/index.hpp"
#include "common/internal_error.hpp"

namespace quellon::setup {
namespace {

// Tags are handed out one by one from 1; running past the signed range is a
// broken invariant (it would take billions of records).
Tag take_tags(Tag& next, Tag count) {
  // Tests before adding, since signed overflow would be undefined. The tags form a block: with
  // `next` 5 and `count` 2 the caller owns 5 and 6, and `next` becomes 7.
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
  // Maps a material slot to its index in `groups`; indices stay valid when the vector grows,
  // pointers would not. Targets with materials 2, 0, 2 give a group for 2 holding the first and
  // third, then one for 0.
  std::vector<std::size_t> group_of(n_materials, NONE);
  std::vector<MaterialGroup> groups;
  for (const auto& [target, material] : store.material_of) {
    if (material >= n_materials) {
      internal_error(
          fmt::format("material slot {} out of range ({} materials)", material, n_materials));
    }
    if (group_of[material] == NONE) {
      group_of[material] = groups.size();
      groups.push_back({material, {}});
    }
    groups[group_of[material]].targets.push_back(target);
  }
  return groups;
}

// The name before the counter suffix of a record of this kind. One overload per
// kind and no catch-all, so a new kind cannot compile without its name.
struct BaseName {
  std::string_view operator()(const FaceSpec::Rectangular&) const { return "port"; }
  std::string_view operator()(const FaceSpec::Floquet&) const { return "port"; }
  std::string_view operator()(const FaceSpec::UserDefined&) const { return "port"; }
  std::string_view operator()(const FaceSpec::Coax&) const { return "port"; }
  std::string_view operator()(const FaceSpec::Lumped&) const { return "port"; }
  std::string_view operator()(const FaceSpec::Abc&) const { return "abc"; }
  std::string_view operator()(const FaceSpec::Pmc&) const { return "pmc"; }
  std::string_view operator()(const FaceSpec::LumpedElement&) const { return "lumpedelement"; }
  std::string_view operator()(const FaceSpec::WaveNumerical&) const { return "port"; }
  std::string_view operator()(const FaceSpec::SurfaceImpedance&) const {
    return "surfaceimpedance";
  }
  std::string_view operator()(const PhysicsKind::Face& face) const {
    // A face record holds a variant of its own, so the same visitor is applied once more to the
    // inner kind.
    return std::visit(*this, face.spec.value);
  }
  std::string_view operator()(const PhysicsKind::Pec&) const { return "pec"; }
  std::string_view operator()(const PhysicsKind::FarField&) const { return "farfieldsurface"; }
  std::string_view operator()(const PhysicsKind::Pml&) const { return "pml"; }
  std::string_view operator()(const PhysicsKind::Periodic&) const { return "periodicboundary"; }
};

std::string_view base_name(const PhysicsKind& kind) { return std::visit(BaseName{}, kind.value); }

}  // namespace

std::vector<Target> collect_targets_of_dim(const std::vector<Target>& targets, std::uint8_t dim) {
  std::vector<Target> out;
  for (const auto& t : targets) {
    if (dimension(t) == dim) out.push_back(t);
  }
  return out;
}

std::string unique_name(NameCounter& counter, std::string_view base) {
  // A base not seen before starts at 0, so its first name ends in "_1". The reference lets the
  // increment reach the caller's counter.
  std::uint64_t& count = counter[std::string(base)];
  ++count;
  return fmt::format("{}_{}", base, count);
}

PhysicsTags collect_physics(const PhysicsStore& store) {
  PhysicsTags out;
  // Slots without any target keep nullopt, as group_by_material opens no group for them.
  out.material_tags.assign(store.material_names.size(), std::nullopt);
  NameCounter counter;
  Tag next = 1;

  for (auto& group : group_by_material(store)) {
    const Tag tag = take_tags(next, 1);
    out.material_tags[group.material] = tag;
    // Materials and physics draw on one counter: a material called "port" becomes "port_1", and
    // the first port record is then "port_2".
    out.tag_names.emplace(tag, unique_name(counter, store.material_names[group.material]));
    out.volume_groups.push_back({tag, std::move(group.targets)});
  }

  for (const auto& record : store.physics) {
    if (std::holds_alternative<PhysicsKind::Periodic>(record.kind.value)) {
      // The two sides need separate tags, but physics_tags gets just the first, which keeps one
      // entry per record at the record's index; the second side is always that tag plus 1. Both
      // groups are added even when empty.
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
    // The objects of a record on faces are sheets, each its one face.
    std::vector<Target> sheets;
    if (sits_on_faces(record.kind)) {
      const auto object = [](const Target& t) { return std::holds_alternative<Target::Object>(t.value); };
      // The sheets must be copied out before erase_if removes them. Targets of dimension 3 that
      // are not objects stay behind as volumes.
      std::copy_if(volumes.begin(), volumes.end(), std::back_inserter(sheets), object);
      std::erase_if(volumes, object);
    }
    // One tag may appear in several of these lists, and empty ones are left out. A record without
    // fitting targets still uses up its tag and name.
    if (!sheets.empty()) out.sheet_groups.push_back({tag, std::move(sheets)});
    if (!volumes.empty()) out.volume_groups.push_back({tag, std::move(volumes)});
    if (!faces.empty()) out.face_groups.push_back({tag, std::move(faces)});
    out.tag_names.emplace(tag, unique_name(counter, base_name(record.kind)));
    // Only Face records, whatever their inner kind, and Pec records claim their faces; the other
    // kinds get groups without a claim.
    if (std::holds_alternative<PhysicsKind::Face>(record.kind.value) ||
        std::holds_alternative<PhysicsKind::Pec>(record.kind.value))
      out.face_claims.insert(tag);
  }
  return out;
}

}  // namespace quellon::setup
