/*
 * Checks how setup::collect_physics turns a PhysicsStore into numbered, named tags for volumes and
 * faces. Small helpers build targets and records, the tests fill a store by hand, and the returned
 * PhysicsTags are compared with literal values. Tags count up from 1: materials in use come first,
 * ordered by their first target, then the physics records in list order, so a material that comes
 * into use shifts the tags of the records. The last tests cover the parts this rests on: name
 * counting, the split by dimension, the ordering of Target, the text of PhysicsKind, and
 * push_index.
 */
#include "geom/setup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/internal_error.hpp"
#include "geom/physics_store.hpp"

using namespace quellon;

namespace {

Target solid(std::size_t id) { return {Target::Object{id}}; }

// A face of `owner` with role `role`, between anything.
Target face(std::size_t owner, std::uint32_t role) {
  // The third field stays unset and the far side is AnyOther, so two faces built here differ only
  // by owner and role.
  return {Target::Face{owner, role, std::nullopt, Target::AnyOther{}}};
}

// Takes index before dim, while Target sorts groups by name, then dim, then index: group("b", 1,
// 2) comes before group("b", 0, 3).
Target group(std::string name, std::size_t index, std::uint8_t dim) {
  return {Target::Group{std::move(name), index, dim}};
}

// In these tests only periodic records fill targets_b, the second side of the pair; the last field
// of the record keeps its default.
PhysicsRecord record(PhysicsKind kind, std::vector<Target> targets,
                     std::vector<Target> targets_b = {}) {
  return {std::move(kind), std::move(targets), std::move(targets_b), {}};
}

PhysicsKind pec() { return {PhysicsKind::Pec{}}; }
PhysicsKind face_kind(FaceSpec spec) { return {PhysicsKind::Face{std::move(spec)}}; }
PhysicsKind lumped_port() { return face_kind({FaceSpec::Lumped{}}); }
PhysicsKind periodic() { return {PhysicsKind::Periodic{}}; }
PhysicsKind pml() { return {PhysicsKind::Pml{PmlSpec{}}}; }

// Reduces groups to their tags in list order, so one comparison checks both which groups exist and
// how they are ordered.
std::vector<Tag> tags_of(const std::vector<TagGroup>& groups) {
  std::vector<Tag> tags;
  for (const auto& g : groups) tags.push_back(g.tag);
  return tags;
}

}  // namespace

TEST(CollectPhysics, MaterialsThenRecordsWithPeriodicPair) {
  PhysicsStore store;
  store.material_names = {"copper", "dielectric"};
  // Solid 1 sorts first and uses slot 1, so dielectric gets tag 1 although copper is slot 0. Solid
  // 4 then gives copper tag 2, and the records start at 3.
  store.material_of = {{solid(4), 0}, {solid(2), 1}, {solid(1), 1}};
  store.physics.push_back(record(pec(), {face(1, 0), face(1, 1)}));
  store.physics.push_back(record(lumped_port(), {face(2, 5)}));
  store.physics.push_back(record(periodic(), {face(1, 2)}, {face(1, 3)}));
  store.physics.push_back(record(pec(), {face(4, 0)}));

  const PhysicsTags tags = setup::collect_physics(store);

  const std::map<Tag, std::string> want_names = {
      {1, "dielectric_1"}, {2, "copper_1"},
      {3, "pec_1"},        {4, "port_1"},
      {5, "periodicboundary_1_a"}, {6, "periodicboundary_1_b"},
      {7, "pec_2"},
  };
  EXPECT_EQ(tags.tag_names, want_names);
  // Indexed by material slot, not by tag: slot 0 (copper) holds 2, slot 1 (dielectric) holds 1.
  EXPECT_EQ(tags.material_tags, (std::vector<std::optional<Tag>>{2, 1}));
  // One entry per record: the periodic pair uses tags 5 and 6 but reports only its first, so the
  // next pec has 7.
  EXPECT_EQ(tags.physics_tags, (std::vector<Tag>{3, 4, 5, 7}));

  ASSERT_EQ(tags.volume_groups.size(), 2u);
  EXPECT_EQ(tags.volume_groups[0].tag, 1);
  EXPECT_EQ(tags.volume_groups[0].targets, (std::vector<Target>{solid(1), solid(2)}));
  EXPECT_EQ(tags.volume_groups[1].tag, 2);
  EXPECT_EQ(tags.volume_groups[1].targets, (std::vector<Target>{solid(4)}));

  EXPECT_EQ(tags_of(tags.face_groups), (std::vector<Tag>{3, 4, 5, 6, 7}));
  EXPECT_EQ(tags.face_groups[0].targets, (std::vector<Target>{face(1, 0), face(1, 1)}));
  EXPECT_EQ(tags.face_groups[2].targets, (std::vector<Target>{face(1, 2)}));
  EXPECT_EQ(tags.face_groups[3].targets, (std::vector<Target>{face(1, 3)}));

  // A pure function of the store.
  const PhysicsTags again = setup::collect_physics(store);
  // The second call must start its tag and name counts afresh; counts carried over would give
  // names such as pec_3.
  EXPECT_EQ(again.tag_names, tags.tag_names);
  EXPECT_EQ(again.physics_tags, tags.physics_tags);
}

TEST(CollectPhysics, EmptyStore) {
  const PhysicsTags tags = setup::collect_physics(PhysicsStore{});
  EXPECT_TRUE(tags.material_tags.empty());
  EXPECT_TRUE(tags.physics_tags.empty());
  EXPECT_TRUE(tags.face_groups.empty());
  EXPECT_TRUE(tags.volume_groups.empty());
  EXPECT_TRUE(tags.tag_names.empty());
}

TEST(CollectPhysics, SharedCounterAndUnusedMaterial) {
  PhysicsStore store;
  // Slot 0 fills nothing; two materials share a name; one is named like a base name.
  store.material_names = {"air", "metal", "metal", "port"};
  // Names are counted by their base text, whether a material or a record asks. The material "port"
  // takes port_1, so the two port records get port_2 and port_3. The two "metal" slots stay
  // separate materials with tags 1 and 2.
  store.material_of = {{solid(3), 1}, {solid(5), 2}, {solid(7), 3}};
  store.physics.push_back(record(lumped_port(), {face(0, 0)}));
  store.physics.push_back(record(face_kind({FaceSpec::Coax{}}), {face(0, 1)}));

  const PhysicsTags tags = setup::collect_physics(store);
  // Slot 0 has no target, so it gets nullopt and uses up no tag.
  EXPECT_EQ(tags.material_tags, (std::vector<std::optional<Tag>>{std::nullopt, 1, 2, 3}));
  const std::map<Tag, std::string> want_names = {
      {1, "metal_1"}, {2, "metal_2"}, {3, "port_1"}, {4, "port_2"}, {5, "port_3"}};
  EXPECT_EQ(tags.tag_names, want_names);
  EXPECT_EQ(tags.physics_tags, (std::vector<Tag>{4, 5}));
}

TEST(CollectPhysics, BaseNamesOfEveryKind) {
  // The cases share one store, so their order matters: the first six kinds have the base name port
  // and number port_1 to port_6. The loop at the end steps one tag per case, which a periodic
  // record would upset by taking two.
  const struct {
    PhysicsKind kind;
    const char* name;
  } cases[] = {
      {face_kind({FaceSpec::Rectangular{}}), "port_1"},
      {face_kind({FaceSpec::Floquet{}}), "port_2"},
      {face_kind({FaceSpec::UserDefined{}}), "port_3"},
      {face_kind({FaceSpec::Coax{}}), "port_4"},
      {face_kind({FaceSpec::Lumped{}}), "port_5"},
      {face_kind({FaceSpec::WaveNumerical{}}), "port_6"},
      {face_kind({FaceSpec::Abc{}}), "abc_1"},
      {face_kind({FaceSpec::Pmc{}}), "pmc_1"},
      {face_kind({FaceSpec::LumpedElement{}}), "lumpedelement_1"},
      {face_kind({FaceSpec::SurfaceImpedance{}}), "surfaceimpedance_1"},
      {pec(), "pec_1"},
      {{PhysicsKind::FarField{}}, "farfieldsurface_1"},
      {pml(), "pml_1"},
  };
  PhysicsStore store;
  for (const auto& c : cases) store.physics.push_back(record(c.kind, {face(0, 0)}));
  const PhysicsTags tags = setup::collect_physics(store);
  Tag tag = 1;
  for (const auto& c : cases) EXPECT_EQ(tags.tag_names.at(tag++), c.name);
}

// Records split their targets by dimension; other dimensions still take a tag.
TEST(CollectPhysics, TargetsByDimension) {
  PhysicsStore store;
  store.physics.push_back(record(pec(), {group("edges", 0, 1)}));  // neither list
  store.physics.push_back(record(pml(), {solid(2)}));               // volume only
  store.physics.push_back(record(pml(), {face(2, 0)}));             // face only
  store.physics.push_back(
      record(pml(), {face(3, 1), solid(3), group("shell", 1, 3), group("skin", 2, 2)}));
  // A periodic record keeps both of its face groups even when they are empty, and the solid on its
  // second side does not become a volume group. Tags 5 and 6 therefore appear among the faces
  // only.
  store.physics.push_back(record(periodic(), {}, {solid(1)}));  // no face on either side

  const PhysicsTags tags = setup::collect_physics(store);
  EXPECT_EQ(tags.tag_names.at(1), "pec_1");
  EXPECT_EQ(tags.physics_tags, (std::vector<Tag>{1, 2, 3, 4, 5}));
  // Tag 4 stands in both lists because its record mixes dimensions 2 and 3.
  EXPECT_EQ(tags_of(tags.volume_groups), (std::vector<Tag>{2, 4}));
  EXPECT_EQ(tags_of(tags.face_groups), (std::vector<Tag>{3, 4, 5, 6}));
  EXPECT_EQ(tags.volume_groups[1].targets, (std::vector<Target>{solid(3), group("shell", 1, 3)}));
  EXPECT_EQ(tags.face_groups[1].targets, (std::vector<Target>{face(3, 1), group("skin", 2, 2)}));
  EXPECT_TRUE(tags.face_groups[2].targets.empty());
  EXPECT_TRUE(tags.face_groups[3].targets.empty());
  EXPECT_EQ(tags.tag_names.at(6), "periodicboundary_1_b");
}

// The map's order, not the order of placement, decides the tags; a smaller solid id
// moves its material ahead; solids come before loaded-mesh groups.
TEST(CollectPhysics, MaterialOrderFollowsTargetOrder) {
  PhysicsStore a;
  a.material_names = {"gold", "glass"};
  a.material_of.emplace(group("bulk", 0, 3), 0);
  a.material_of.emplace(solid(8), 1);
  // solid(8) sorts before the group although it was placed second, so glass gets tag 1 and gold
  // tag 2.
  PhysicsTags tags = setup::collect_physics(a);
  EXPECT_EQ(tags.material_tags, (std::vector<std::optional<Tag>>{2, 1}));

  // Gold now owns solid(0), which sorts ahead of solid(8), so the two tags swap.
  a.material_of.emplace(solid(0), 0);
  tags = setup::collect_physics(a);
  EXPECT_EQ(tags.material_tags, (std::vector<std::optional<Tag>>{1, 2}));
  EXPECT_EQ(tags.volume_groups[0].targets, (std::vector<Target>{solid(0), group("bulk", 0, 3)}));
}

TEST(CollectPhysics, MaterialSlotOutOfRangeIsInternalError) {
  PhysicsStore store;
  store.material_names = {"copper"};
  // With one name, slot 0 is the only valid slot, and slot 1 is the first value past the end.
  store.material_of = {{solid(1), 1}};
  EXPECT_THROW(setup::collect_physics(store), InternalError);
}

TEST(TagHelpers, UniqueNameAndTargetsOfDim) {
  setup::NameCounter counter;
  EXPECT_EQ(setup::unique_name(counter, "pec"), "pec_1");
  EXPECT_EQ(setup::unique_name(counter, "port"), "port_1");
  EXPECT_EQ(setup::unique_name(counter, "pec"), "pec_2");

  // Objects count as dimension 3 and faces as 2, while a group brings its own. The filtered lists
  // keep the input order.
  const std::vector<Target> targets = {solid(1), face(1, 0), group("g", 0, 2), group("v", 1, 3)};
  EXPECT_EQ(setup::collect_targets_of_dim(targets, 2),
            (std::vector<Target>{face(1, 0), group("g", 0, 2)}));
  EXPECT_EQ(setup::collect_targets_of_dim(targets, 3),
            (std::vector<Target>{solid(1), group("v", 1, 3)}));
  EXPECT_TRUE(setup::collect_targets_of_dim(targets, 1).empty());
}

TEST(Target, OrderByVariantThenFields) {
  const Target face_any{Target::Face{0, std::nullopt, std::nullopt, Target::AnyOther{}}};
  const Target face_role{Target::Face{0, 0u, std::nullopt, Target::AnyOther{}}};
  const Target face_outside{Target::Face{0, 0u, std::nullopt, Target::Outside{}}};
  const Target face_obj{Target::Face{0, 0u, std::nullopt, std::size_t{0}}};
  // Variants sort as Object, Face, Group. Within a face an unset role comes before role 0, and
  // AnyOther before Outside before an object id. Groups compare by name first, so "a" with dim 3
  // precedes "ab" with dim 2.
  const std::vector<Target> ascending = {
      solid(0),          solid(9),           face_any,           face_role,
      face_outside,      face_obj,           group("a", 5, 3),   group("ab", 0, 2),
      group("b", 0, 2),  group("b", 1, 2),   group("b", 0, 3),  group("b", 1, 3),
  };
  EXPECT_TRUE(std::is_sorted(ascending.begin(), ascending.end()));
  // is_sorted also accepts equal neighbours, so this checks that each step is a real difference.
  for (std::size_t i = 1; i < ascending.size(); ++i) EXPECT_NE(ascending[i - 1], ascending[i]);
}

TEST(PhysicsKindText, Variants) {
  EXPECT_EQ(to_text(pec()), "Pec");
  EXPECT_EQ(to_text(PhysicsKind{PhysicsKind::FarField{}}), "FarField");
  EXPECT_EQ(to_text(periodic()), "Periodic");
  EXPECT_EQ(to_text(face_kind({FaceSpec::Abc{7}})), "Face(Abc { tag: 7 })");
  EXPECT_EQ(to_text(PhysicsKind{PhysicsKind::Pml{PmlSpec{0, {1.0, 0.0, 0.0}, 0.5, 0.1, 1.0, 1.0,
                                                         3.0, 2.0}}}),
            "Pml(PmlSpec { volume_tag: 0, direction: [1.0, 0.0, 0.0], inner_face: 0.5, "
            "thickness: 0.1, er_base: 1.0, ur_base: 1.0, exponent: 3.0, delta_max: 2.0 })");
}

TEST(PushIndex, ReturnsPositionBeforeAppend) {
  std::vector<std::string> names;
  EXPECT_EQ(geometry::push_index(names, "copper"), 0u);
  EXPECT_EQ(geometry::push_index(names, "fr4"), 1u);
  EXPECT_EQ(names, (std::vector<std::string>{"copper", "fr4"}));
}
