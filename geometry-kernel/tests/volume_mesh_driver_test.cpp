// The volume-mesh driver on a stand-in mesher that hands back a scripted number of
// tetrahedra per call (some of them in a hole, when asked) and records the sizings it
// was given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "geometry-kernel/tests/surface_mesher_support.hpp"
#include "geometry-kernel/volume_mesh_driver.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

// A scripted mesher: call k yields counts[k] tetrahedra, or a MeshError when the count
// is negative; the last entry repeats. With `hole_share` above 0, that share of them
// (rounded down) lies in region 9, the rest in region 1.
struct ScriptedMesher {
  std::vector<long> counts;
  std::vector<MeshSizing> seen;
  double hole_share = 0.0;

  VolumeMesher fn() {
    return [this](const AssembledModel&, const MeshSizing& sizing) -> quellon::Result<VolumeMesh, MeshError> {
      seen.push_back(sizing);
      const long n = counts[std::min(seen.size() - 1, counts.size() - 1)];
      if (n < 0) return quellon::fail(MeshError{MeshError::RegionNotClosed{7, 2, Vec3{}}});
      VolumeMesh mesh;
      mesh.tets.resize(static_cast<std::size_t>(n), {0, 1, 2, 3});
      if (hole_share > 0) {
        mesh.tet_regions.assign(mesh.tets.size(), 1);
        const auto holes = static_cast<std::size_t>(hole_share * static_cast<double>(n));
        std::fill(mesh.tet_regions.begin(), mesh.tet_regions.begin() + static_cast<std::ptrdiff_t>(holes), 9u);
      }
      return mesh;
    };
  }
};

// A 2 x 1 x 1 box at size 0.5: thickness 2V/A = 4/10.
SurfaceBlock driver_box_block() {
  SurfaceBlock block = surface_block({primitive_solid(box_spec({0, 0, 0}, {2, 1, 1}), 0.5)}, 0.5);
  block.sizing.cells_across = 4.0;
  return block;
}

TEST(VolumeMeshDriver, ScriptedCountsDecideTheReruns) {
  const SurfaceBlock block = driver_box_block();
  const MeshSizing s0 = sizing::apply_cells_across(block.sizing, block.model->plc);
  ASSERT_EQ(s0.solid_sizes.size(), 1u);
  EXPECT_NEAR(s0.solid_sizes[0].second, 0.1, 1e-12);
  const double h0 = s0.maxh;

  struct Case {
    const char* what;
    std::optional<std::uint64_t> target;
    std::vector<long> counts;
    std::size_t calls;
    std::size_t returned_tets;
    double returned_factor;  // of the returned sizing against S0
  };
  // The first rerun scales by the cube root of the ratio; the next ones by the power
  // the counts answered with (2000 -> 500 over 2^(1/3): the sixth power), each at most
  // 2; a count that does not answer stops the reruns; the mesh nearest the target is
  // returned.
  const std::vector<Case> cases = {
      {"no target", std::nullopt, {123}, 1, 123, 1.0},
      {"target 0", 0, {123}, 1, 123, 1.0},
      {"within 6 %", 1000, {1050}, 1, 1050, 1.0},
      {"just outside 6 %", 1000, {1060, 1000}, 2, 1000, std::cbrt(1.06)},
      {"no tetrahedra count as one", 8, {0, 8}, 2, 8, 0.5},
      {"ratios 2 then 0.5", 1000, {2000, 500, 1000}, 3, 1000, std::pow(2.0, 1.0 / 6.0)},
      {"a count that does not answer stops", 1000, {2000, 2100, 900}, 2, 2000, 1.0},
      {"later steps of at most 2", 1000, {8000, 4000, 1000}, 3, 1000, 4.0},
      {"six meshings at most", 1000, {1000000, 125000, 15625, 1953, 244, 61}, 6, 1953, 40.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedMesher stub{c.counts, {}};
    auto out = mesh_volume(*block.model, block.sizing, c.target, stub.fn());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(stub.seen.size(), c.calls);
    EXPECT_EQ(out->mesh.tets.size(), c.returned_tets);
    // Every call sees S0 or S0 scaled, never a sizing scaled twice.
    EXPECT_EQ(stub.seen.front(), s0);
    EXPECT_NEAR(out->sizing.maxh / h0, c.returned_factor, 1e-12);
    EXPECT_NEAR(out->sizing.solid_sizes[0].second / 0.1, c.returned_factor, 1e-12);
    if (c.returned_factor == 1.0 && c.calls == 1) {
      EXPECT_EQ(out->sizing, s0);
    }
  }
}

TEST(VolumeMeshDriver, FactorsOfReruns) {
  // 2000 then 500 for 1000: the first rerun at 2^(1/3) S0, the second at 2^(1/6) S0 (the
  // count answered the scale with its sixth power).
  const SurfaceBlock block = driver_box_block();
  ScriptedMesher stub{{2000, 500, 1000}, {}};
  auto out = mesh_volume(*block.model, block.sizing, 1000, stub.fn());
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(stub.seen.size(), 3u);
  EXPECT_NEAR(stub.seen[1].maxh / stub.seen[0].maxh, std::cbrt(2.0), 1e-12);
  EXPECT_NEAR(stub.seen[2].maxh / stub.seen[0].maxh, std::pow(2.0, 1.0 / 6.0), 1e-12);
  EXPECT_EQ(stub.seen[2].cells_across, stub.seen[0].cells_across);
}

TEST(VolumeMeshDriver, AFixedShareOfTheCountIsFittedAndLeftAside) {
  // 100000 tetrahedra a thin layer keeps whatever the factor, 10000 f^-3 in the rest: the
  // power the counts answer with is weak (-0.5), and once stopped the reruns at 55 % of a
  // 200000 target, which a factor of 0.1^(1/3) meets.
  const SurfaceBlock block = driver_box_block();
  std::vector<long> counts{110000};
  const double f1 = std::cbrt(110000.0 / 200000.0);
  counts.push_back(std::lround(100000.0 + 10000.0 / (f1 * f1 * f1)));
  counts.push_back(200000);
  ScriptedMesher stub{counts, {}};
  auto out = mesh_volume(*block.model, block.sizing, 200000, stub.fn());
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(stub.seen.size(), 3u);
  EXPECT_EQ(out->mesh.tets.size(), 200000u);
  EXPECT_NEAR(stub.seen[2].maxh / stub.seen[0].maxh, std::cbrt(0.1), 1e-4);
  // A count that a fixed part alone already passes is out of reach: no rerun after two.
  ScriptedMesher over{{300000, 299000}, {}};
  ASSERT_TRUE(mesh_volume(*block.model, block.sizing, 200000, over.fn()).ok());
  EXPECT_EQ(over.seen.size(), 2u);
}

TEST(VolumeMeshDriver, TetrahedraOfHolesAreNotCounted) {
  // A third of every mesh lies in the hole (region 9): 1500 tetrahedra are 1000 counted,
  // on target; counted with the hole's they would have been 50 % over.
  const SurfaceBlock block = driver_box_block();
  const std::vector<std::uint32_t> holes{9};
  ScriptedMesher stub{{1500, 3000}, {}, 1.0 / 3.0};
  auto out = mesh_volume(*block.model, block.sizing, 1000, stub.fn(), holes);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(stub.seen.size(), 1u);
  EXPECT_EQ(out->counted, 1000u);
  EXPECT_EQ(out->mesh.tets.size(), 1500u);
}

TEST(VolumeMeshDriver, WithoutAGlobalSizeATargetStartsFromTheFallback) {
  // The 2 x 1 x 1 box without maxh: the stages would take 2 / 8; a target starts S0 there
  // so the factor reaches them, and a call without one leaves maxh unset.
  SurfaceBlock block = driver_box_block();
  block.sizing.maxh = INFINITY;
  const MeshSizing s0 = sizing::apply_cells_across(block.sizing, block.model->plc);
  EXPECT_EQ(sizing::fallback_maxh(block.model->plc), 0.25);

  ScriptedMesher untargeted{{123}, {}};
  auto plain = mesh_volume(*block.model, block.sizing, std::nullopt, untargeted.fn());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->sizing, s0);
  EXPECT_TRUE(std::isinf(untargeted.seen.at(0).maxh));

  ScriptedMesher targeted{{2000, 1000}, {}};
  auto out = mesh_volume(*block.model, block.sizing, 1000, targeted.fn());
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(targeted.seen.size(), 2u);
  EXPECT_EQ(targeted.seen[0].maxh, 0.25);
  EXPECT_NEAR(targeted.seen[1].maxh, 0.25 * std::cbrt(2.0), 1e-12);
  // Everything else of S0 is kept; the region size from cells_across scales with maxh.
  MeshSizing first = targeted.seen[0];
  first.maxh = INFINITY;
  EXPECT_EQ(first, s0);
  EXPECT_NEAR(targeted.seen[1].solid_sizes.at(0).second, 0.1 * std::cbrt(2.0), 1e-12);
  // A model given its own maxh keeps it.
  block.sizing.maxh = 0.3;
  ScriptedMesher sized{{1000}, {}};
  ASSERT_TRUE(mesh_volume(*block.model, block.sizing, 1000, sized.fn()).ok());
  EXPECT_EQ(sized.seen.at(0).maxh, 0.3);
}

TEST(VolumeMeshDriver, ErrorsOfAnyMeshingReturn) {
  const SurfaceBlock block = driver_box_block();
  for (const std::vector<long>& counts : {std::vector<long>{-1}, std::vector<long>{2000, -1}, std::vector<long>{2000, 1500, -1}}) {
    ScriptedMesher stub{counts, {}};
    auto out = mesh_volume(*block.model, block.sizing, 1000, stub.fn());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(stub.seen.size(), counts.size());
    EXPECT_EQ(out.error().fmt().rfind("region 7 is not closed", 0), 0u) << out.error().fmt();
  }
}

}  // namespace
