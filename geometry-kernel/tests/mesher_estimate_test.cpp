// The least element counts of a sizing against the counts of uniform meshes worked by
// hand (volume / h^3, area / h^2 per region and face), and the refusal of a mesh whose
// least counts cannot fit in memory, made before anything is meshed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/memory_budget.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/scene_test_support.hpp"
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
      {"maxh alone", 0.1, {}, inf, 4 * (2 / 1e-3 + 0.5 / 1e-3), 2 * (10 + 4) / 1e-2},
      {"a finer region", 0.1, {{2, 0.05}}, inf, 4 * (2 / 1e-3 + 0.5 / 1.25e-4), 2 * (10 + 4) / 1e-2},
      {"a coarser region keeps maxh", 0.1, {{1, 0.4}}, inf, 4 * (2 / 1e-3 + 0.5 / 1e-3), 2 * (10 + 4) / 1e-2},
      {"the refinement cap", 0.1, {}, 0.05, 4 * 2.5 / 1.25e-4, 2 * 14 / 2.5e-3},
      {"no maxh: the fallback size", inf, {}, inf, 4 * 2.5 / (fb * fb * fb), 2 * 14 / (fb * fb)},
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

TEST(MesherEstimate, AMeshBeyondAnyMemoryIsRefusedWithItsCounts) {
  tessark::testing::OwnedScene scene;
  scene.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
  const Plc plc = assembled(scene);
  MeshSizing sizing;
  sizing.maxh = 1e-4;  // 4e12 tetrahedra at the least: petabytes
  try {
    mesher::refuse_beyond_memory(plc, sizing);
    FAIL() << "not refused";
  } catch (const quellon::memory::OutOfMemory& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("mesh (at least 4e+12 tetrahedra and 1.2e+09 surface triangles): estimated peak ", 0), 0u)
        << what;
    EXPECT_NE(what.find("this process can reach"), std::string::npos) << what;
    EXPECT_NE(what.find("use a larger maxh"), std::string::npos) << what;
  }
  // The same box at a size that fits anywhere.
  sizing.maxh = 0.1;
  EXPECT_NO_THROW(mesher::refuse_beyond_memory(plc, sizing));
}
