// The STEP reader end to end on boxes written by hand: the triangles close, face out
// and enclose the box's volume; the three error forms; the orientation vote of the
// solid assembly; placements.
#include <gtest/gtest.h>

#include <absl/container/flat_hash_map.h>

#include <bit>
#include <string>
#include <vector>

#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/prim/signed_volume.hpp"
#include "geometry-kernel/step/reader.hpp"
#include "geometry-kernel/step/tessellate/assemble.hpp"
#include "geometry-kernel/step/tessellate/face_triangles.hpp"
#include "geometry-kernel/tests/step_box_text.hpp"
#include "geometry-kernel/tests/step_tessellate_support.hpp"

using namespace tessark;

namespace {

using step_test::boxes_step_text;

// How often each directed triangle edge occurs, by its corners' bits.
absl::flat_hash_map<std::array<std::uint64_t, 6>, int> reader_directed_edges(const FacetedSolid& solid) {
  absl::flat_hash_map<std::array<std::uint64_t, 6>, int> count;
  for (const tessark::Tri& t : solid.triangles)
    for (int k = 0; k < 3; ++k) {
      const Vec3& a = t.v[k];
      const Vec3& b = t.v[(k + 1) % 3];
      ++count[{std::bit_cast<std::uint64_t>(a[0]), std::bit_cast<std::uint64_t>(a[1]),
               std::bit_cast<std::uint64_t>(a[2]), std::bit_cast<std::uint64_t>(b[0]),
               std::bit_cast<std::uint64_t>(b[1]), std::bit_cast<std::uint64_t>(b[2])}];
    }
  return count;
}

// Closed and consistently oriented: every directed edge once, its reverse once.
void expect_paired_once(const FacetedSolid& solid) {
  const auto count = reader_directed_edges(solid);
  for (const auto& [key, n] : count) {
    EXPECT_EQ(n, 1);
    const std::array<std::uint64_t, 6> reverse{key[3], key[4], key[5], key[0], key[1], key[2]};
    const auto it = count.find(reverse);
    EXPECT_TRUE(it != count.end() && it->second == 1);
  }
}

TEST(StepReader, HandWrittenCube) {
  const auto file = step::read_step(boxes_step_text({{}}));
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->unit_m, 0.001);
  ASSERT_EQ(file->solids.size(), 1u);
  const StepSolid& cube = file->solids[0];
  EXPECT_EQ(cube.name, "box0");
  const FacetedSolid& s = cube.solid;
  EXPECT_EQ(s.triangles.size(), 12u);
  EXPECT_EQ(s.points.size(), 8u);
  EXPECT_EQ(s.carriers.size(), 6u);
  ASSERT_EQ(s.edge_curves.size(), 12u);
  for (const EdgeCurve& c : s.edge_curves) {
    EXPECT_EQ(c.kind(), EdgeCurveKind::Line);
    EXPECT_EQ(c.samples.size(), 2u);
  }
  for (const Carrier& c : s.carriers) EXPECT_EQ(c.kind(), CarrierKind::Plane);
  EXPECT_DOUBLE_EQ(prim::signed_volume(s.triangles), 1.0);
  expect_paired_once(s);
  // Two triangles per face, in the face order of the shell.
  EXPECT_EQ(s.triangle_faces, (std::vector<std::uint32_t>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
  EXPECT_EQ(s.points.front(), (Vec3{0, 0, 0}));
  EXPECT_EQ(s.points.back(), (Vec3{1, 1, 1}));
}

TEST(StepReader, UnitsAndSolidsInOrder) {
  const std::string metre = "(LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT($,.METRE.))";
  const auto file = step::read_step(boxes_step_text({{{0, 0, 0}, 1}, {{5, 0, 0}, 2}, {{0, 9, 0}, 0.5}}, metre));
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->unit_m, 1.0);
  ASSERT_EQ(file->solids.size(), 3u);
  const double volumes[] = {1.0, 8.0, 0.125};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(file->solids[k].name, "box" + std::to_string(k));
    EXPECT_NEAR(prim::signed_volume(file->solids[k].solid.triangles), volumes[k], 1e-12);
    expect_paired_once(file->solids[k].solid);
  }
}

const char* kOneFaceHead = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('X'));\nENDSEC;\nDATA;\n";

TEST(StepReader, ErrorFormsAsTable) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // a prefix for syntax errors, else the whole text
    bool prefix_only;
  };
  const std::string plane = "#1=CARTESIAN_POINT('',(0.,0.,0.));\n#2=AXIS2_PLACEMENT_3D('',#1,$,$);\n#3=PLANE('',#2);\n";
  const std::vector<Case> cases = {
      {"a face without bounds",
       kOneFaceHead + plane + "#57=ADVANCED_FACE('',(),#3,.T.);\n#80=CLOSED_SHELL('',(#57));\n"
                              "#90=MANIFOLD_SOLID_BREP('s',#80);\nENDSEC;\n",
       "#57: no bounds", false},
      {"sheets only",
       kOneFaceHead + plane + "#57=ADVANCED_FACE('',(),#3,.T.);\n#80=OPEN_SHELL('',(#57));\n"
                              "#90=SHELL_BASED_SURFACE_MODEL('',(#80));\nENDSEC;\n",
       "no solid (MANIFOLD_SOLID_BREP) in the file", false},
      {"a shell that is not there", kOneFaceHead + plane + "#90=MANIFOLD_SOLID_BREP('s',#80);\nENDSEC;\n", "#80: ",
       true},
      {"a syntax error", kOneFaceHead + std::string("#1=CARTESIAN_POINT('',(0.,0.,0.)\nENDSEC;\n"), "at byte ", true},
      {"no data section", "ISO-10303-21;\nHEADER;\nENDSEC;\n", "at byte ", true},
      {"empty", "", "at byte ", true},
  };
  for (const Case& c : cases) {
    const auto file = step::read_step(c.text);
    ASSERT_FALSE(file.ok()) << c.what;
    if (c.prefix_only) EXPECT_EQ(file.error().rfind(c.error, 0), 0u) << c.what << ": " << file.error();
    else EXPECT_EQ(file.error(), c.error) << c.what;
  }
}

// The decoded cube with its edges sampled and its faces tessellated, for the assembly.
struct TessellatedCube {
  Part21File file;
  StepBrep brep;
  TessContext context;
  tessellate::FaceTable table;
};

TessellatedCube tessellated_cube() {
  auto file = part21::parse(boxes_step_text({{}}));
  EXPECT_TRUE(file.ok());
  TessellatedCube out{std::move(file).value(), {}, {}, {}};
  StepDecoder decoder(out.file);
  EXPECT_TRUE(step::decode_entities(decoder).ok());
  out.brep = std::move(decoder.brep);
  out.context = step_test::sampled(tessellate::make_context(out.brep));
  out.context.model = &out.brep;
  out.table.resize(out.brep.faces.size());
  for (std::size_t f = 0; f < out.brep.faces.size(); ++f)
    out.table[f] = std::get<FaceResult::Faceted>(tessellate::tessellate_face(out.context, out.brep.faces[f], true).value);
  return out;
}

std::vector<log::LogRecord> assembled_with_log(const StepBrepSolid& solid, const TessellatedCube& cube,
                                               StepSolid& out) {
  log::begin();
  out = tessellate::assemble_solid(solid, cube.table, cube.brep, cube.context.samples);
  return log::end(log::Clock::now()).records;
}

// A face against its neighbours turns back; a shell facing inward (every face against
// the solid, as an ORIENTED_CLOSED_SHELL of .F. around outward faces gives it) has no
// face against its neighbours but encloses a negative volume, and turns whole.
TEST(StepSolidAssembly, FacesAgainstTheSolidTurnBack) {
  const TessellatedCube built = tessellated_cube();
  const StepBrepSolid solid = built.brep.solids[0];
  StepSolid as_built;
  EXPECT_TRUE(assembled_with_log(solid, built, as_built).empty());
  // The faces at `positions` given the other way.
  auto reverse = [&](TessellatedCube& cube, const std::vector<std::size_t>& positions) {
    for (const std::size_t position : positions)
      for (auto& t : cube.table[solid.faces[position]]->triangles) std::swap(t[0], t[1]);
  };
  struct Case {
    std::vector<std::size_t> reversed;  // positions of the faces given the other way
    std::string message;
  };
  const Case cases[] = {
      {{3}, "face 3 of a solid turned to face as its neighbours"},
      {{0, 1, 2, 3, 4, 5}, "the faces of a solid turned outward (its shell encloses a negative volume)"},
  };
  for (const Case& c : cases) {
    TessellatedCube cube = tessellated_cube();
    reverse(cube, c.reversed);
    StepSolid turned;
    const auto records = assembled_with_log(solid, cube, turned);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].stage, "step.facets");
    EXPECT_EQ(records[0].message, c.message);
    // Turned back: the same triangles, corners rotated within each.
    EXPECT_DOUBLE_EQ(prim::signed_volume(turned.solid.triangles), 1.0);
    expect_paired_once(turned.solid);
  }

  // Listed alone by a second solid, the face has no neighbours and stays as the table
  // has it; open, it encloses no volume to turn it by.
  TessellatedCube cube = tessellated_cube();
  reverse(cube, {3});
  StepBrepSolid alone = solid;
  alone.faces = {solid.faces[3]};
  StepSolid single;
  EXPECT_TRUE(assembled_with_log(alone, cube, single).empty());
  ASSERT_EQ(single.solid.triangles.size(), 2u);
  EXPECT_EQ(single.solid.triangles[0].v, cube.table[solid.faces[3]]->triangles[0]);
}

TEST(StepSolidAssembly, VoteCasesAsTable) {
  using Faceted = FaceResult::Faceted;
  const Vec3 p0{0, 0, 0}, p1{1, 0, 0}, p2{0, 1, 0}, p3{0, -1, 0}, p4{1, 1, 0}, p5{5, 5, 5};
  auto face = [](std::vector<std::array<Vec3, 3>> t) { return Faceted{Carrier{}, std::move(t)}; };
  struct Case {
    const char* what;
    std::vector<Faceted> faces;
    std::vector<std::size_t> turned;
  };
  const std::vector<Case> cases = {
      // Face 0 meets face 1 agreeing on p0p1 and face 2 running p1→p2 as it does: a tie.
      {"a tie stays, the lone disagreeing face turns",
       {face({{p0, p1, p2}}), face({{p1, p0, p3}}), face({{p1, p2, p4}})},
       {2}},
      {"no triangles, no shared edge", {face({}), face({{p0, p1, p2}}), face({{p3, p4, p5}})}, {}},
      // Judged before any turn: both disagree with each other and both turn.
      {"two faces against each other both turn", {face({{p0, p1, p2}}), face({{p0, p1, p3}})}, {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(tessellate::turned_faces(c.faces), c.turned) << c.what;
}

TEST(StepSolidAssembly, PlacementAsTable) {
  const TessellatedCube cube = tessellated_cube();
  StepBrepSolid solid = cube.brep.solids[0];
  StepSolid unplaced;
  assembled_with_log(solid, cube, unplaced);
  // The identity leaves every coordinate as the faces produced it, bit for bit.
  for (std::size_t i = 0; i < unplaced.solid.triangles.size(); ++i)
    EXPECT_EQ(unplaced.solid.triangles[i].v, cube.table[solid.faces[i / 2]]->triangles[i % 2]);
  EXPECT_EQ(unplaced.solid.placement, Transform{});

  solid.transform.translation = {10, 0, 0};
  StepSolid moved;
  assembled_with_log(solid, cube, moved);
  const Vec3 shift{10, 0, 0};
  ASSERT_EQ(moved.solid.points.size(), unplaced.solid.points.size());
  for (std::size_t i = 0; i < moved.solid.points.size(); ++i)
    EXPECT_EQ(moved.solid.points[i], vec3::add(unplaced.solid.points[i], shift));
  for (std::size_t i = 0; i < moved.solid.triangles.size(); ++i)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(moved.solid.triangles[i].v[k], vec3::add(unplaced.solid.triangles[i].v[k], shift));
  for (std::size_t i = 0; i < moved.solid.edge_curves.size(); ++i) {
    const auto& a = std::get<EdgeCurve::Line>(moved.solid.edge_curves[i].curve);
    const auto& b = std::get<EdgeCurve::Line>(unplaced.solid.edge_curves[i].curve);
    EXPECT_EQ(a.origin, vec3::add(b.origin, shift));
    EXPECT_EQ(a.direction, b.direction);
    EXPECT_EQ(moved.solid.edge_curves[i].samples[0], vec3::add(unplaced.solid.edge_curves[i].samples[0], shift));
  }
  for (std::size_t f = 0; f < 6; ++f) {
    const auto* a = std::get_if<Carrier::Plane>(&moved.solid.carriers[f].value);
    const auto* b = std::get_if<Carrier::Plane>(&unplaced.solid.carriers[f].value);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->origin, vec3::add(b->origin, shift));
  }
  EXPECT_EQ(moved.solid.placement.translation, shift);
}

}  // namespace
