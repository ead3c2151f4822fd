// Keys, their targets, physics records and material placements, and the model that
// the tags of a set-up make of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/internal_error.hpp"
#include "geom/geom.hpp"

using namespace quellon;

namespace {

// The four values stay in tuple order, and the last three are signed so that a test can pass the
// negative markers: a negative role or solid is absent, and a far side of -1 means any while -2
// means nothing across.
Key placement_face_key(std::uint64_t owner, std::int64_t role, std::int64_t solid, std::int64_t other) {
  return {Key::Face{owner, role, solid, other}};
}
Key placement_object_key(std::uint64_t id) { return {Key::Object{id}}; }
// The key kind that cannot become a target. Tests use it to provoke a refusal in resolve_target
// and the calls that report its error, and to show which calls pass over it instead.
Key edge_key(std::uint64_t id, std::uint32_t a, std::uint32_t b) { return {Key::Edge{id, a, b}}; }
Key placement_group_key(std::string name) { return {Key::Group{std::move(name)}}; }

// A loaded mesh with only its group list filled in.
LoadedMesh groups(std::vector<LoadedGroup> list) {
  LoadedMesh m;
  m.groups = std::move(list);
  return m;
}

PhysicsKind placement_pec() { return {PhysicsKind::Pec{}}; }
// Two wrappers are needed: the variant goes into a FaceSpec, and that into the Face alternative of
// PhysicsKind. Any face condition can thus be passed to add_physics or stored as a record.
PhysicsKind placement_face_kind(FaceSpec::Variant v) { return {PhysicsKind::Face{FaceSpec{std::move(v)}}}; }

}  // namespace

// Checks two conversions against each other: tuple to selection and back, and selection to the
// model's FaceKey and back. The later blocks pin the values that do not survive unchanged and the
// ones that are easily confused.
TEST(FaceSelection, KeysRoundTripThroughTheTupleAndTheModelsFaceKey) {
  // The tuples sit at the edges of the encoding: object 0 and role 0 are real values, not absent
  // ones, and 4294967295 is the largest 32-bit role, which must not come back as the -1 of an
  // absent role.
  const std::vector<std::array<std::int64_t, 4>> tuples = {
      {3, -1, -1, -1}, {3, 2, 3, -2}, {0, 0, 4, 7}, {9, 4294967295, -1, -2}, {5, -1, 5, -1}};
  for (const auto& t : tuples) {
    // Only the owner is cast, since it is unsigned. The other three are passed signed, because
    // their negative values carry meaning.
    const Target::Face f = face_selection({static_cast<std::uint64_t>(t[0]), t[1], t[2], t[3]});
    EXPECT_EQ(face_tuple(f), t);
    EXPECT_EQ(from_face_key(to_face_key(f)), f);
  }
  // Any negative role or solid is absent; a role keeps its low 32 bits.
  EXPECT_EQ(face_tuple(face_selection({1, -7, -9, -1})), (std::array<std::int64_t, 4>{1, -1, -1, -1}));
  // 2^32 + 6 does not fit 32 bits; dropping the high bits leaves 6, so the oversized role is
  // neither refused nor treated as absent.
  EXPECT_EQ(face_tuple(face_selection({1, (std::int64_t{1} << 32) + 6, 0, -1}))[1], 6);
  // An absent role is not role 0.
  EXPECT_NE(face_selection({1, -1, 2, -1}), face_selection({1, 0, 2, -1}));
  // A value below -2 as far side names no object but comes back as given.
  EXPECT_EQ(face_tuple(face_selection({1, 0, 2, -5}))[3], -5);

  // The model's names: a whole sheet, and a solid face with nothing across.
  const FaceKey sheet = to_face_key(face_selection({5, -1, -1, -1}));
  // The missing role is what makes this a sheet key. The absent solid becomes an empty owner, and
  // the far side of -1 becomes AnyOther.
  EXPECT_EQ(sheet.kind, FaceKey::kSheet);
  EXPECT_EQ(sheet.body, 5u);
  EXPECT_FALSE(sheet.owner);
  EXPECT_TRUE(std::holds_alternative<FaceKey::AnyOther>(sheet.other));
  // With a role present the key names a solid's face: the role 2 becomes the index, the third
  // value 3 becomes the owner, and the far side of -2 becomes NoOther, which is distinct from
  // AnyOther.
  const FaceKey wall = to_face_key(face_selection({3, 2, 3, -2}));
  EXPECT_EQ(wall.kind, FaceKey::kSolidFace);
  EXPECT_EQ(wall.index, 2u);
  EXPECT_EQ(wall.owner, ObjectId{3});
  EXPECT_TRUE(std::holds_alternative<FaceKey::NoOther>(wall.other));
}

TEST(ResolveTarget, KeysBecomeTargetsOrAreRefused) {
  // Two groups share the name "top" but differ in dimension, 2 and 3, so the resolved target shows
  // which of them was picked.
  const LoadedMesh m = groups({{"air", {1}, 3}, {"top", {4}, 2}, {"top", {5}, 3}});
  auto obj = geometry::resolve_target(placement_object_key(5), nullptr);  // ids are not checked
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(*obj, Target{Target::Object{5}});
  auto top = geometry::resolve_target(placement_group_key("top"), &m);  // the first of that name
  ASSERT_TRUE(top.ok());
  // The target carries the position in the group list, 1, and the dimension, 2. The second "top"
  // would have given 2 and 3.
  EXPECT_EQ(*top, (Target{Target::Group{"top", 1, 2}}));

  struct Refusal {
    Key key;
    const LoadedMesh* loaded;
    ErrorKind kind;
    std::string message;
  };
  // An edge is a Value error even with a mesh loaded, because no mesh could make it a valid
  // target. A group that cannot be found is a Key error, and the second text differs from the
  // third so that a missing mesh is told from a missing name. "Top" against "top" shows that case
  // matters.
  const std::vector<Refusal> refusals = {
      {edge_key(0, 1, 2), &m, ErrorKind::Value, "the edge (1, 2) of object 0 takes no material or physics"},
      {placement_group_key("top"), nullptr, ErrorKind::Key, "no loaded mesh for group 'top'"},
      {placement_group_key("Top"), &m, ErrorKind::Key, "no group 'Top' in the loaded mesh"},
  };
  for (const auto& r : refusals) {
    auto t = geometry::resolve_target(r.key, r.loaded);
    ASSERT_FALSE(t.ok()) << r.message;
    EXPECT_EQ(t.error().kind, r.kind);
    EXPECT_EQ(t.error().message, r.message);
  }
}

// The returned index is the record's position in the store, and the version counts successful
// appends. The test interleaves refused calls with accepted ones to show that a refusal moves
// neither.
TEST(AddPhysics, IndicesAndVersionsRiseOnlyForAppendedRecords) {
  PhysicsStore store;
  const Geometry g{};
  // An empty key list is accepted and still appends a record, one without targets.
  auto first = geometry::add_physics(store, g, nullptr, placement_pec(), {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 0u);
  EXPECT_TRUE(store.physics[0].targets.empty());
  EXPECT_EQ(store.physics_version, 1u);

  // The first bad key is the error: the edge, not the group after it.
  auto refused = geometry::add_physics(store, g, nullptr, placement_pec(),
                                       std::vector<Key>{placement_object_key(1), edge_key(0, 3, 4), placement_group_key("x")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Value);
  EXPECT_EQ(store.physics.size(), 1u);
  EXPECT_EQ(store.physics_version, 1u);

  auto second = geometry::add_physics(store, g, nullptr, placement_face_kind(FaceSpec::Abc{}),
                                      std::vector<Key>{placement_face_key(3, -1, -1, -2), placement_face_key(3, 1, -1, -1)});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(store.physics_version, 2u);
  ASSERT_EQ(store.physics[1].targets.size(), 2u);
  // The far side of -2 with no role and no solid reaches the stored target unchanged, so a
  // selection is not normalised on its way into the store.
  EXPECT_EQ(face_tuple(std::get<Target::Face>(store.physics[1].targets[0].value)),
            (std::array<std::int64_t, 4>{3, -1, -1, -2}));

  // Side a is resolved before side b: its error wins.
  auto pair = geometry::add_periodic(store, nullptr, std::vector<Key>{placement_group_key("a")},
                                     std::vector<Key>{edge_key(1, 1, 1)});
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().kind, ErrorKind::Key);
  auto good = geometry::add_periodic(store, nullptr, std::vector<Key>{placement_face_key(0, 1, -1, -1)},
                                     std::vector<Key>{placement_face_key(0, 2, -1, -1)});
  ASSERT_TRUE(good.ok());
  // A periodic pair is one record, not two: side a goes to targets and side b to targets_b, and
  // the version rises by one for both.
  EXPECT_EQ(store.physics[2].targets_b.size(), 1u);
  EXPECT_EQ(store.physics_version, 3u);
}

TEST(AddPhysics, WavePortKindsAndConductorList) {
  struct Case {
    const char* text;
    bool f0;
    WaveModeKind kind;
  };
  // Only "auto" depends on the flag, becoming Te without it and Vector with it. The explicit names
  // ignore it, as "te" with the flag set shows.
  for (const Case& c : {Case{"auto", false, WaveModeKind::Te}, Case{"auto", true, WaveModeKind::Vector},
                        Case{"te", true, WaveModeKind::Te}, Case{"tm", false, WaveModeKind::Tm}}) {
    auto k = geometry::wave_mode_kind(c.text, c.f0);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(*k, c.kind) << c.text;
  }
  auto upper = geometry::wave_mode_kind("TE", false);
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().message, "WavePort mode_kind must be one of ('auto', 'te', 'tm'), got 'TE'");

  PhysicsStore store;
  FaceSpec::WaveNumerical spec;
  spec.pec_tags = {9};  // never kept: the model fills them
  // The conductors are given as record indices, not tags. Indices 3 and 5 are accepted although
  // the store is still empty; build_model turns them into tags later.
  auto i = geometry::add_wave_port(store, Geometry{}, nullptr, spec, {}, {3, 5});
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(store.physics[0].pec, (std::vector<std::size_t>{3, 5}));
  const auto& face = std::get<PhysicsKind::Face>(store.physics[0].kind.value);
  EXPECT_TRUE(std::get<FaceSpec::WaveNumerical>(face.spec.value).pec_tags.empty());
}

// Covers the rule that surface impedances may not enclose a solid that is still meshed when meshed
// solids lie across its faces. Each block starts with a fresh store, because faces from earlier
// calls count towards a shell.
TEST(AddPhysics, SurfaceImpedanceRefusals) {
  Geometry g;
  g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt);  // object 0, inside object 1
  g.push_box({3, 3, 3}, {-1, -1, -1}, std::nullopt);  // object 1: its walls are the model's outer faces
  g.push_box({1, 1, 1}, {5, 0, 0}, std::nullopt);     // object 2, made a void below
  // Selections as the geometry model lists them: the far side is the solid there, or
  // the outside (-2).
  const std::vector<Target::Face> shell0 = {face_selection({0, 0, 0, 1}), face_selection({0, 1, 0, 1})};
  const std::vector<Target::Face> shell1 = {face_selection({1, 0, 1, -2}), face_selection({1, 1, 1, -2}),
                                            face_selection({1, 2, 1, 0})};
  // Takes the place of a built model, so the test decides which faces each object has. It captures
  // the shells by reference and must not outlive them.
  geometry::FacesOf faces_of = [&](ObjectId id) -> Result<std::vector<Target::Face>> {
    if (id == 0) return shell0;
    if (id == 1) return shell1;
    return std::vector<Target::Face>{face_selection({2, 0, 2, 1})};
  };
  FaceSpec::SurfaceImpedance copper;
  copper.conductivity = 5.8e7;
  copper.mur = copper.er = 1.0;
  FaceSpec::SurfaceImpedance both = copper;
  both.two_sided = both.sheet = true;
  {
    PhysicsStore store;
    // Refused before the keys are looked at, bad as they are.
    auto r = geometry::add_surface_impedance(store, g, nullptr, both, std::vector<Key>{edge_key(0, 1, 2)}, faces_of);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "SurfaceImpedance: sheet and two_sided exclude each other");
  }
  // The same two faces as shell0 in the opposite order, so the refusal below cannot depend on the
  // order of the keys.
  const std::vector<Key> whole = {placement_face_key(0, 1, 0, 1), placement_face_key(0, 0, 0, 1)};
  {
    PhysicsStore store;
    auto r = geometry::add_surface_impedance(store, g, nullptr, copper, whole, faces_of);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("SurfaceImpedance: the targets cover the complete shell of a solid that is "
                                      "still meshed (object 0), with meshed solids on the far side of its faces.",
                                      0),
              0u)
        << r.error().message;
    EXPECT_EQ(store.physics_version, 0u);
    // One face left out, or written with any far side, does not cover the shell.
    r = geometry::add_surface_impedance(store, g, nullptr, copper,
                                        std::vector<Key>{placement_face_key(0, 1, 0, -1), placement_face_key(0, 0, 0, -1)},
                                        faces_of);
    // Accepted, and so recorded in the store, but with a far side of -1 these selections are not
    // equal to the listed faces, whose far side is 1. They add nothing to the coverage counted in
    // the next calls.
    EXPECT_TRUE(r.ok());
    r = geometry::add_surface_impedance(store, g, nullptr, copper, std::vector<Key>{whole[0]}, faces_of);
    EXPECT_TRUE(r.ok());
    // The rest of the shell in a later call covers it with the earlier faces.
    r = geometry::add_surface_impedance(store, g, nullptr, copper, std::vector<Key>{whole[1]}, faces_of);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("(object 0, with the faces of earlier surface impedances)"), std::string::npos)
        << r.error().message;
    // Two accepted calls, the one with any far side and the one with whole[0]; both refused calls
    // left the version alone.
    EXPECT_EQ(store.physics_version, 2u);
  }
  {
    PhysicsStore store;
    // The walls of a solid on the model's outer boundary (an air cavity's) are walls,
    // but one face against a meshed solid makes its shell a core.
    const std::vector<Key> walls = {placement_face_key(1, 0, 1, -2), placement_face_key(1, 1, 1, -2)};
    auto r = geometry::add_surface_impedance(store, g, nullptr, copper, walls, faces_of);
    EXPECT_TRUE(r.ok());
    // The two outer walls are already in the store, so this third face completes shell1. Its far
    // side is object 0, which is meshed, and that turns an accepted set of walls into a refused
    // one.
    r = geometry::add_surface_impedance(store, g, nullptr, copper, std::vector<Key>{placement_face_key(1, 2, 1, 0)},
                                        faces_of);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("(object 1, with the faces"), std::string::npos) << r.error().message;
  }
  {
    PhysicsStore store;
    // A void's shell, and a solid whose faces cannot be had, are passed over.
    g.make_void({2});
    // This one key is the complete list faces_of gives for object 2, with a solid across it. It
    // would be refused like the shell of object 0 if the object were not a void.
    auto r = geometry::add_surface_impedance(store, g, nullptr, copper, std::vector<Key>{placement_face_key(2, 0, 2, 1)},
                                             faces_of);
    EXPECT_TRUE(r.ok());
    geometry::FacesOf failing = [](ObjectId) -> Result<std::vector<Target::Face>> {
      return fail(Error::runtime("no model"));
    };
    // The same keys were refused above when faces_of could list the shell. An error from it skips
    // the check and is not handed to the caller.
    r = geometry::add_surface_impedance(store, g, nullptr, copper, whole, failing);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(store.physics_version, 2u);
  }
}

TEST(PlaceMaterial, ObjectsAndVolumeGroupsTakeMaterialsFacesDoNot) {
  Geometry g;
  // The ids are 0 to 2, which makes 3 the first id past the end in the cases further down.
  for (int i = 0; i < 3; ++i) g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt);
  const LoadedMesh m = groups({{"air", {1}, 3}, {"port", {2}, 2}});
  PhysicsStore store;
  store.material_names = {"air", "dielectric"};

  // The edge and the face are passed over without an error, unlike in add_physics, where an edge
  // is refused. Only object 2 gets an entry, so the map ends up with one.
  ASSERT_TRUE(geometry::place_material(g, store, nullptr,
                                       std::vector<Key>{placement_object_key(2), edge_key(0, 1, 2), placement_face_key(0, 1, 0, -2)},
                                       0, 0.25)
                  .ok());
  EXPECT_EQ(store.material_of.size(), 1u);
  EXPECT_EQ(store.physics_version, 1u);
  // The mesh size is kept on the object in the geometry, not in the store, so one call changes
  // both.
  EXPECT_EQ(g.object(2).material_maxh, 0.25);
  // A later placement replaces the earlier one; removing an absent entry still counts.
  ASSERT_TRUE(geometry::place_material(g, store, nullptr, std::vector<Key>{placement_object_key(2)}, 1, std::nullopt).ok());
  EXPECT_EQ(store.material_of.at(Target{Target::Object{2}}), 1u);
  EXPECT_FALSE(g.object(2).material_maxh);
  // No slot means removal, and the size given with it is ignored: object 1 stays without one. The
  // version still rises although there was no entry to remove.
  ASSERT_TRUE(geometry::place_material(g, store, nullptr, std::vector<Key>{placement_object_key(1)}, std::nullopt, 0.5).ok());
  EXPECT_EQ(store.physics_version, 3u);
  EXPECT_FALSE(g.object(1).material_maxh);

  // A refused key stops the call before anything changes.
  auto r = geometry::place_material(g, store, &m,
                                    std::vector<Key>{placement_group_key("air"), placement_group_key("port"), placement_group_key("none")}, 0,
                                    std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Key);
  EXPECT_EQ(store.physics_version, 3u);
  // The star opens the Result, and the test is on the optional slot inside: the lookup succeeds
  // but finds no material.
  EXPECT_FALSE(*geometry::material_slot(store, &m, placement_group_key("air")));
  // A volume group takes it, a face group does not.
  ASSERT_TRUE(
      geometry::place_material(g, store, &m, std::vector<Key>{placement_group_key("air"), placement_group_key("port")}, 0, std::nullopt)
          .ok());
  // The version rises once per call, not once per key, even though one of the two groups took
  // nothing.
  EXPECT_EQ(store.physics_version, 4u);
  auto slot = geometry::material_slot(store, &m, placement_group_key("air"));
  ASSERT_TRUE(slot.ok());
  EXPECT_EQ(*slot, 0u);
  EXPECT_FALSE(*geometry::material_slot(store, &m, placement_group_key("port")));
  // A key that can never hold a material gives an empty slot rather than an error.
  EXPECT_FALSE(*geometry::material_slot(store, &m, edge_key(7, 1, 1)));

  // An object id past the list is a missing key, told apart with and without a loaded
  // mesh (which has no objects at all); nothing changes.
  struct Case {
    const LoadedMesh* loaded;
    std::string message;
  };
  for (const Case& c : {Case{nullptr, "object 3 does not exist (the geometry has 3 objects)"},
                        Case{&m, "object 3 does not exist: a loaded mesh has no objects; name its groups (air, port)"}}) {
    // Object 1 is valid and comes first, so an unchanged version shows that the ids are checked
    // before any placement.
    auto refused = geometry::place_material(g, store, c.loaded, std::vector<Key>{placement_object_key(1), placement_object_key(3)}, 0,
                                            std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Key);
    EXPECT_EQ(refused.error().message, c.message);
  }
  EXPECT_EQ(store.physics_version, 4u);
}

namespace {

// The tests recognise a spec in the finished model by its er, so each one gets a different value.
MaterialSpec material(double er) {
  MaterialSpec m;
  m.er = er;
  m.ur = 1.0;
  return m;
}

}  // namespace

// Builds a model from six records and three material slots, then checks each part against the tags
// collect_physics assigned. The records are found by index, so the order of the pushes matters to
// every check.
TEST(BuildModel, MaterialsAndRecordsUnderTheirTags) {
  PhysicsStore store;
  // Slots 0 and 2 share a name, so a material has to be told apart by its slot and not by its
  // name.
  store.material_names = {"dielectric", "air", "dielectric"};
  store.material_of = {{Target{Target::Object{0}}, 1}, {Target{Target::Object{1}}, 0},
                       {Target{Target::Object{2}}, 1}, {Target{Target::Object{3}}, 2}};
  // Appends straight to the store without resolving keys. The trailing numbers on the calls are
  // the resulting record indices, which physics_tags and the conductor list below refer to.
  auto push = [&](PhysicsKind kind, std::vector<Target> t = {}, std::vector<std::size_t> pec = {}) {
    return geometry::push_physics(store, {std::move(kind), std::move(t), {}, std::move(pec)});
  };
  PmlSpec layer;
  layer.thickness = 0.1;
  push({PhysicsKind::Pml{layer}}, {Target{Target::Object{3}}});                   // 0
  push({PhysicsKind::Periodic{}});                                                  // 1
  push(placement_pec());                                                            // 2
  push({PhysicsKind::FarField{}});                                                  // 3
  FaceSpec::Rectangular rect;
  rect.width = 0.02;
  push(placement_face_kind(rect));                                                  // 4
  push(placement_face_kind(FaceSpec::WaveNumerical{}), {}, {2, 1, 99, 4});           // 5
  // Tags are collected only after the last push, because physics_tags is read by record index and
  // needs an entry for each record.
  const PhysicsTags tags = setup::collect_physics(store);
  // Indexed by slot like material_names: 4.0 belongs to slot 0, 1.0 to slot 1 and 9.0 to slot 2.
  // The 9.0 must not show up among the model's materials.
  const std::vector<MaterialSpec> specs = {material(4.0), material(1.0), material(9.0)};

  auto model = geometry::build_model(store, tags, specs);
  ASSERT_TRUE(model.ok()) << model.error().message;
  // Slot 1 first (it holds object 0), then slot 0; slot 2 sits only on the layer.
  ASSERT_EQ(model->materials.size(), 2u);
  EXPECT_EQ(model->materials[0].er, 1.0);
  EXPECT_EQ(model->materials[0].volume_tag, *tags.material_tags[1]);
  EXPECT_EQ(model->materials[1].er, 4.0);
  EXPECT_EQ(model->materials[1].volume_tag, *tags.material_tags[0]);
  ASSERT_EQ(model->pml.size(), 1u);
  EXPECT_EQ(model->pml[0].volume_tag, tags.physics_tags[0]);
  EXPECT_EQ(model->pml[0].thickness, 0.1);
  ASSERT_EQ(model->periodic.size(), 1u);
  // A periodic record takes two consecutive tags. physics_tags holds that of side a, and side b is
  // the next number.
  EXPECT_EQ(model->periodic[0], std::make_pair(tags.physics_tags[1], tags.physics_tags[1] + 1));
  // Only the PEC record itself appears here; the rectangular port counts as a conductor for the
  // wave port but not in this list.
  EXPECT_EQ(model->pec_tags, std::vector<Tag>{tags.physics_tags[2]});
  EXPECT_EQ(model->far_field_tag, tags.physics_tags[3]);
  ASSERT_EQ(model->faces.size(), 2u);
  EXPECT_EQ(model->faces[0].tag(), tags.physics_tags[4]);
  EXPECT_EQ(std::get<FaceSpec::Rectangular>(model->faces[0].value).width, 0.02);
  // The wave port's conductors: the PEC and the port, not the pair nor an index past the end.
  const auto& wave = std::get<FaceSpec::WaveNumerical>(model->faces[1].value);
  EXPECT_EQ(wave.tag, tags.physics_tags[5]);
  EXPECT_EQ(wave.pec_tags, (std::vector<Tag>{tags.physics_tags[2], tags.physics_tags[4]}));

  push({PhysicsKind::FarField{}});
  // The tags are collected again because the store has grown by a record since the first set was
  // made.
  auto twice = geometry::build_model(store, setup::collect_physics(store), specs);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().kind, ErrorKind::Value);
  EXPECT_EQ(twice.error().message.rfind("multiple FarFieldSurface objects", 0), 0u);
}

TEST(BuildModel, AMaterialRegisteredAfterTheSetUpHasNoTagThere) {
  PhysicsStore store;
  store.material_names = {"air"};
  store.material_of = {{Target{Target::Object{0}}, 0}};
  // Taken while slot 0 is the only one, so these tags know nothing of the slot added next. The
  // build below gets two specs with them and must leave out the second.
  const PhysicsTags old = setup::collect_physics(store);
  store.material_names.push_back("dielectric");  // registered, not placed
  auto model = geometry::build_model(store, old, {material(1.0), material(2.0)});
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(model->materials.size(), 1u);
}

TEST(GroupNamesAndTags, NamedTagsWithTheirDimensionAndRecordTags) {
  PhysicsStore store;
  store.material_names = {"air"};
  store.material_of = {{Target{Target::Object{0}}, 0}};
  geometry::push_physics(store, {placement_pec(), {Target{face_selection({0, 1, 0, -2})}}, {}, {}});
  // The pair has no targets on either side, yet it still gets its names and tags.
  geometry::push_physics(store, {{PhysicsKind::Periodic{}}, {}, {}, {}});
  const PhysicsTags tags = setup::collect_physics(store);
  const auto names = geometry::group_names(tags);
  // One material and two records make four names, since the periodic pair contributes one for each
  // side.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0].name, "air_1");
  EXPECT_EQ(names[0].dim, 3);
  EXPECT_EQ(names[1].name, "pec_1");
  EXPECT_EQ(names[1].dim, 2);
  EXPECT_EQ(names[2].name, "periodicboundary_1_a");
  EXPECT_EQ(names[3].tag, names[2].tag + 1);

  // For a pair the lookup returns the tag of side a; the tag of side b follows from it by adding
  // one.
  EXPECT_EQ(*geometry::physics_tag(tags, 1), names[2].tag);
  // The records have indices 0 and 1, so 2 is the first one past the end. It is reported as an
  // Index error, not as the Key error used for missing objects and groups.
  auto past = geometry::physics_tag(tags, 2);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind, ErrorKind::Index);
  EXPECT_EQ(past.error().message, "no physics object 2");
}
