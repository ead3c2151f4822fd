// The least element counts of a sizing against the counts of uniform meshes worked by
// hand (volume / h^3, area / h^2 per region and face; thin regions and parts one element
// across, their size graded into their neighbours), and the refusal of a mesh whose
// least counts cannot fit in memory, or whose flat layers pass their bound, made before
// anything is meshed: with the size at which a thin region's mesh fits, no flatter than
// 50 thicknesses, checked by meshing it there, or with none when only flatter would.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "common/memory_budget.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/mesh_call.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/scene_test_support.hpp"
#include "geometry-kernel/tests/surface_mesher_support.hpp"
#include "geometry-kernel/tests/thin_scenes.hpp"
#include "geometry-kernel/tet/mesher/mesh_estimate.hpp"

using namespace tessark;
using tessark::testing::assembled;
using tessark::testing::box_solid;

namespace {

// A 2 x 1 x 1 box (region 1) and, apart from it, a 1 x 1 x 0.5 box (region 2).
Plc two_boxes() {
  tessark::testing::OwnedScene scene;
  scene.solid(box_solid({0, 0, 0}, {2, 1, 1}), 1);
  scene.solid(box_solid({3, 0, 0}, {4, 1, 0.5}), 2);
  return assembled(scene);
}

struct EstimateCase {
  const char* name;
  double maxh;
  SizeList solid_sizes;
  double limit_3;
  double tetrahedra;  // expected least counts
  double triangles;
};

}  // namespace

TEST(MesherEstimate, LeastCountsOfBoxesAtTheirLargestSizes) {
  const Plc plc = two_boxes();
  const double inf = std::numeric_limits<double>::infinity();
  // Volumes 2 and 0.5, surfaces 10 and 4: a face takes the larger size of its sides
  // (outside: the global size).
  const double fb = sizing::fallback_maxh(plc);  // an eighth of the scene's 4 m length
  ASSERT_DOUBLE_EQ(fb, 0.5);
  const EstimateCase cases[] = {
      {"maxh alone", 0.1, {}, inf, 6 * (2 / 1e-3 + 0.5 / 1e-3), 2 * (10 + 4) / 1e-2},
      {"a finer region", 0.1, {{2, 0.05}}, inf, 6 * (2 / 1e-3 + 0.5 / 1.25e-4), 2 * (10 + 4) / 1e-2},
      {"a coarser region keeps maxh", 0.1, {{1, 0.4}}, inf, 6 * (2 / 1e-3 + 0.5 / 1e-3), 2 * (10 + 4) / 1e-2},
      {"the refinement cap", 0.1, {}, 0.05, 6 * 2.5 / 1.25e-4, 2 * 14 / 2.5e-3},
      {"no maxh: the fallback size", inf, {}, inf, 6 * 2.5 / (fb * fb * fb), 2 * 14 / (fb * fb)},
  };
  for (const EstimateCase& c : cases) {
    SCOPED_TRACE(c.name);
    MeshSizing sizing;
    sizing.maxh = c.maxh;
    sizing.solid_sizes = c.solid_sizes;
    sizing.limit_3 = c.limit_3;
    const mesher::LeastCounts least = mesher::least_counts(plc, sizing);
    EXPECT_NEAR(least.tetrahedra, c.tetrahedra, 1e-9 * c.tetrahedra);
    EXPECT_NEAR(least.triangles, c.triangles, 1e-9 * c.triangles);
  }
}

TEST(MesherEstimate, TheLeastCountsBoundTheMeshesTheyEstimateClosely) {
  // Meshed at their largest sizes, shapes hold at least the least count of tetrahedra
  // and not much more (6.3 a cube of the size on boxes, up to 7.5 on spheres): a count
  // far below its meshes let a box under a 1 GB limit run 46 s into a failed allocation.
  struct Case {
    const char* name;
    PrimitiveSpec spec;
    double maxh;
  };
  const Case cases[] = {
      {"box", tessark::testing::box_spec({0, 0, 0}, {1, 1, 1}), 0.06},
      {"slab", tessark::testing::box_spec({0, 0, 0}, {1, 1, 0.2}), 0.04},
      {"cylinder", tessark::testing::cylinder_spec({0, 0, 0}, {0, 0, 1}, 0.5, 1.0), 0.06},
      {"sphere", tessark::testing::sphere_spec({0, 0, 0}, 0.5), 0.06},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelModel model(c.maxh);
    model.add_object(tessark::testing::primitive_solid(c.spec, c.maxh), {}, std::nullopt);
    auto built = model.brep();
    ASSERT_TRUE(built.ok()) << built.error().message;
    MeshSizing s;
    s.maxh = c.maxh;
    const double least = mesher::least_counts((*built)->plc, s).tetrahedra;
    MeshOptions options;
    options.maxh = c.maxh;
    auto out = model.mesh(1.0, options);
    ASSERT_TRUE(out.ok()) << out.error().message;
    const double tets = static_cast<double>(out->mesh.tets.size());
    EXPECT_GE(tets, least);
    EXPECT_LE(tets, 1.3 * least);
  }
}

TEST(MesherEstimate, AMeshBeyondAnyMemoryIsRefusedWithItsCounts) {
  tessark::testing::OwnedScene scene;
  scene.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
  const Plc plc = assembled(scene);
  MeshSizing sizing;
  sizing.maxh = 1e-4;  // 6e12 tetrahedra at the least: petabytes
  try {
    mesher::refuse_beyond_memory(plc, sizing);
    FAIL() << "not refused";
  } catch (const quellon::memory::OutOfMemory& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("mesh (at least 6e+12 tetrahedra and 1.2e+09 surface triangles; the model spans 1.0 × 1.0 × "
                         "1.0 m): estimated peak ",
                         0),
              0u)
        << what;
    EXPECT_NE(what.find("this process can reach"), std::string::npos) << what;
    EXPECT_NE(what.find("use a larger maxh"), std::string::npos) << what;
  }
  // The same box at a size that fits anywhere.
  sizing.maxh = 0.1;
  EXPECT_NO_THROW(mesher::refuse_beyond_memory(plc, sizing));
}

namespace {

// 2 V / A of a 1 x 1 x t slab.
double slab_thickness(double t) { return 2 * t / (2 + 4 * t); }

}  // namespace

TEST(MesherEstimate, ThinRegionsCountAtTheirThinSizesAndGradeIntoTheirNeighbours) {
  // A film t thick between two 0.3 blocks, all 1 x 1 across, at maxh 0.2: the film is
  // meshed at 30 thicknesses h0, one element across (three tetrahedra to a prism of two
  // of its faces' triangles); each block holds the layer graded from h0 up to 0.2 at the
  // rate 0.5 within its thickness D = 2 V / A: 10 / (2 g) (1 / h0^2 - 1 / h1^2) with
  // h1 = min(0.2, h0 + g D); the blocks' other faces count at 0.2.
  const double t = 1e-3, g = 0.5;
  const Plc plc = tessark::testing::film_between_blocks(t);
  MeshSizing s;
  s.maxh = 0.2;
  const std::vector<sizing::ThinRegion> thin = sizing::thin_regions(s, plc);
  ASSERT_EQ(thin.size(), 1u);
  const MeshSizing completed = sizing::apply_cells_across(s, plc);
  const double h0 = sizing::THIN_SIZE_PER_THICKNESS * slab_thickness(t);
  const double film_triangles = 2 * (2 + 4 * t) / (h0 * h0);
  const double block_triangles = 2 * (1 + 4 * 0.3) / (0.2 * 0.2);
  const double depth = 2 * 0.3 / (2 + 4 * 0.3), h1 = std::min(0.2, h0 + g * depth);
  const double graded = 10 / (2 * g) * (1 / (h0 * h0) - 1 / (h1 * h1));
  const double block_tets = 6 * 0.3 / (0.2 * 0.2 * 0.2) + graded;
  const mesher::LeastCounts least = mesher::least_counts(plc, completed, {thin, {}});
  EXPECT_NEAR(least.triangles, film_triangles + 2 * block_triangles, 1e-9 * least.triangles);
  EXPECT_NEAR(least.tetrahedra, 1.5 * film_triangles + 2 * block_tets, 1e-9 * least.tetrahedra);
  // Only the film's prisms are flat: the graded layers beside it keep their shape.
  EXPECT_NEAR(least.layers, 1.5 * film_triangles, 1e-9 * least.layers);
  // Without its thin region the sizing counts the film at the blocks' size.
  EXPECT_LT(mesher::least_counts(plc, completed).tetrahedra, least.tetrahedra / 10);
}

TEST(MesherEstimate, ThinPartsCountOneElementAcrossAtTheirSizes) {
  // The fin's broad sides, 0.5 x 0.2 each, at 30 thicknesses: three tetrahedra to a
  // prism of a triangle on either side.
  const double w = 1e-3;
  const Plc plc = tessark::testing::fin_on_block(w);
  MeshSizing s;
  s.maxh = 0.1;
  const std::vector<sizing::ThinPart> parts =
      sizing::thin_parts(s, plc, brep::side_thickness(plc, *BrepIndex::from_plc(plc)));
  ASSERT_EQ(parts.size(), 4u);
  const mesher::LeastCounts plain = mesher::least_counts(plc, s);
  const mesher::LeastCounts thin = mesher::least_counts(plc, s, {{}, parts});
  const double h = sizing::THIN_SIZE_PER_THICKNESS * w;
  const double sides = 2 * (2 * 0.5 * 0.2) / (h * h), sides_before = 2 * (2 * 0.5 * 0.2) / (0.1 * 0.1);
  EXPECT_NEAR(thin.triangles - plain.triangles, sides - sides_before, 1e-9 * thin.triangles);
  EXPECT_NEAR(thin.tetrahedra - plain.tetrahedra, 1.5 * sides, 1e-9 * thin.tetrahedra);
  EXPECT_NEAR(thin.layers, 1.5 * sides, 1e-9 * thin.layers);
  EXPECT_EQ(plain.layers, 0.0);
}

TEST(MesherEstimate, ThinPartsThatDoNotFitKeepTheirRegionsSize) {
  const double w = 1e-4;
  const Plc plc = tessark::testing::fin_on_block(w);
  MeshSizing s;
  s.maxh = 0.1;
  std::vector<sizing::ThinPart> parts =
      sizing::thin_parts(s, plc, brep::side_thickness(plc, *BrepIndex::from_plc(plc)));
  ASSERT_FALSE(parts.empty());
  const auto bytes = [](const mesher::LeastCounts& c) {
    return c.tetrahedra * mesher::BYTES_PER_TET + c.triangles * mesher::BYTES_PER_TRIANGLE;
  };
  const double with = bytes(mesher::least_counts(plc, s, {{}, parts})), without = bytes(mesher::least_counts(plc, s));
  ASSERT_GT(with, 4 * without);
  const auto room = [](double b) {
    quellon::memory::Headroom h;
    h.kind = quellon::memory::LimitKind::Available;
    h.bytes = h.limit = static_cast<std::uint64_t>(b);
    return h;
  };
  EXPECT_EQ(mesher::fit_in_memory(plc, s, {}, parts, {}, room(2 * with)).size(), parts.size());
  EXPECT_TRUE(mesher::fit_in_memory(plc, s, {}, parts, {}, room(2 * without)).empty());
  EXPECT_THROW(mesher::fit_in_memory(plc, s, {}, parts, {}, room(without / 2)), quellon::memory::OutOfMemory);
}

namespace {

// A 1 x 1 x t plate, one region, in a model of the global size `maxh`.
KernelModel plate(double t, double maxh) {
  KernelModel model(maxh);
  model.add_object(tessark::testing::primitive_solid(tessark::testing::box_spec({0, 0, 0}, {1, 1, t}), maxh), {},
                   std::nullopt);
  return model;
}

quellon::memory::Headroom room_of(double bytes) {
  quellon::memory::Headroom room;
  room.kind = quellon::memory::LimitKind::Available;
  room.bytes = room.limit = static_cast<std::uint64_t>(bytes);
  return room;
}

struct Refused {
  quellon::ErrorKind kind;
  std::string text;
};

// The refusal of the plate's mesh at maxh 0.2 with `room` (none: no known limit).
Refused refuse_plate(const KernelModel& model, std::optional<double> room) {
  auto built = model.brep();
  EXPECT_TRUE(built.ok()) << built.error().message;
  const Plc& plc = (*built)->plc;
  MeshSizing s;
  s.maxh = 0.2;
  const std::vector<sizing::ThinRegion> thin = sizing::thin_regions(s, plc);
  EXPECT_EQ(thin.size(), 1u);
  const std::vector<std::string> labels = {"", "object 0 'plate'"};
  quellon::memory::Headroom h;  // no known limit
  if (room) h = room_of(*room);
  auto fitted = mesher::fit_mesh(plc, sizing::apply_cells_across(s, plc), thin, {}, labels, h);
  if (fitted.ok()) return {quellon::ErrorKind::Runtime, "not refused"};
  return {fitted.error().kind, fitted.error().message};
}

// The cells_across and thicknesses a refusal names, or none.
std::optional<std::pair<double, double>> named_size(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(Give cells_across=([0-9.e-]+) \(sizes of at most ([0-9.]+) )")))
    return std::nullopt;
  return std::pair{std::stod(m[1].str()), std::stod(m[2].str())};
}

}  // namespace

TEST(MesherEstimate, ARefusedThinRegionMeshesWithinTheRoomAtTheSizeItNames) {
  // A 1 x 1 x 1e-3 plate at maxh 0.2 is meshed at 30 thicknesses, some 2200 triangles a
  // side: 3.6 MB. With 2 MB of room it is refused, naming the plate and a coarser size
  // no flatter than 50 thicknesses; meshed there (through the cells_across it names),
  // it fits that room.
  const KernelModel model = plate(1e-3, 0.2);
  const Refused refused = refuse_plate(model, 2.0e6);
  EXPECT_EQ(refused.kind, quellon::ErrorKind::Memory);
  const std::string& text = refused.text;
  EXPECT_NE(text.find("; region 1 (object 0 'plate') is 0.000998 m thick and meshed at 0.0299 m (30 times its thickness): "
                      "at "),
            std::string::npos)
      << text;
  const auto named = named_size(text);
  ASSERT_TRUE(named) << text;
  const auto [across, times] = *named;
  // cells_across is 1 / times rounded down to two digits (0.020 for 49): within 2.5 %.
  EXPECT_NEAR(across * times, 1.0, 0.025);
  EXPECT_GT(times, 30.0);
  EXPECT_LE(times, mesher::FLATTEST_THICKNESSES);
  EXPECT_NE(text.find("raise the limit"), std::string::npos) << text;

  MeshOptions options;
  options.maxh = 0.2;
  options.cells_across = across;
  auto out = model.mesh(1.0, options);
  ASSERT_TRUE(out.ok()) << out.error().message;
  const double bytes = static_cast<double>(out->mesh.tets.size()) * mesher::BYTES_PER_TET +
                       static_cast<double>(out->mesh.boundary.size()) * mesher::BYTES_PER_TRIANGLE;
  EXPECT_LE(bytes, 2.0e6) << out->mesh.tets.size() << " tetrahedra; " << text;
  // The plate was meshed coarser than at 30 thicknesses (some 4500 boundary triangles),
  // and its elements are no flatter than a degree.
  EXPECT_LT(out->mesh.boundary.size(), 4500u);
  EXPECT_GT(out->quality.min_dihedral_deg, 1.0);
}

TEST(MesherEstimate, AThinRegionThatFitsOnlyAsFlatElementsIsRefusedWithoutASize) {
  // Each case fits, if at all, only coarser than 50 thicknesses, where the elements
  // would be flatter than a degree: refused up front, with no size to try.
  struct Case {
    const char* name;
    double t;
    std::optional<double> room;
    quellon::ErrorKind kind;
    const char* says;
  };
  const Case cases[] = {
      // 3.6 MB at 30 thicknesses, 1.3 MB at 50: 1 MB does not hold it.
      {"memory", 1e-3, 1.0e6, quellon::ErrorKind::Memory,
       ": up to 50 times its thickness, past which its elements go flatter than a degree, it would not fit. Draw it "
       "as a sheet, make it thicker, or raise the limit"},
      // 6.7e6 flat tetrahedra at 30 thicknesses, 2.4e6 at 50: past 1e5 however much
      // memory there is.
      {"layers", 3e-5, std::nullopt, quellon::ErrorKind::Runtime,
       ": up to 50 times its thickness, past which its elements go flatter than a degree, it would not fit. Draw it "
       "as a sheet, make it thicker, or give cells_across to mesh it all the same."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Refused refused = refuse_plate(plate(c.t, 0.2), c.room);
    EXPECT_EQ(refused.kind, c.kind);
    EXPECT_FALSE(named_size(refused.text)) << refused.text;
    EXPECT_TRUE(refused.text.ends_with(c.says)) << refused.text;
  }
}

TEST(MesherEstimate, FlatLayersPastTheirBoundAreRefusedWithASizeThatKeepsThemWithin) {
  // A 1 x 1 x 2e-4 plate at 30 thicknesses is 1.7e5 flat tetrahedra, past the 1e5 the
  // mesher gives thin layers on its own, in any memory: refused up front (its finish
  // would take most of a minute), naming a size within both bounds.
  const KernelModel model = plate(2e-4, 0.2);
  const Refused refused = refuse_plate(model, std::nullopt);
  EXPECT_EQ(refused.kind, quellon::ErrorKind::Runtime);
  EXPECT_TRUE(refused.text.starts_with("cannot mesh: region 1 (object 0 'plate') is 0.0002 m thick and meshed at 0.006 m "
                                       "(30 times its thickness), one element across, it takes about 1.7e+05 "
                                       "tetrahedra"))
      << refused.text;
  const auto named = named_size(refused.text);
  ASSERT_TRUE(named) << refused.text;
  const auto [across, times] = *named;
  EXPECT_GT(times, 30.0);
  EXPECT_LE(times, mesher::FLATTEST_THICKNESSES);
  // One layer of prisms over both faces at that size, three tetrahedra to two triangles.
  const double h = times * 2e-4;
  EXPECT_LE(1.5 * 2 * 2 / (h * h), mesher::THIN_LAYER_TETS);
  EXPECT_TRUE(refused.text.ends_with(", or draw it as a sheet.")) << refused.text;
}
