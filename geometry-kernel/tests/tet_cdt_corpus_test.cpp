// The constrained tetrahedralisation on closed surfaces that gmsh writes (a cube, a
// cylinder, a sphere, a torus, a three-layer stack, a sheet inside a box, a slab with
// 100 vias, non-convex OCC solids, 27 cells around a sphere): every region is filled
// and passes the tiling check, and the regions run on 1 and 8 threads give identical
// results. TetGen (-pY, boundary kept) runs on the same surfaces in the script; its
// outcome is printed beside ours.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/tests/support/source_dir.hpp"
#include "geometry-kernel/tests/tet_cdt_check.hpp"
#include "geometry-kernel/tests/tet_cdt_support.hpp"
#include "geometry-kernel/tet/volume/cdt.hpp"

using namespace tessark;
namespace tt = tessark::testing;

namespace {

std::vector<RegionCdt> fill_all(const tt::RegionSurfaces& s, int threads) {
  std::vector<RegionCdt> out(s.regions.size());
  tbb::task_arena arena(threads);
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, s.regions.size(), [&](std::size_t k) {
      out[k] = cdt::tetrahedralize(s.points, s.regions[k], std::nullopt);
    });
  });
  return out;
}

bool same(const RegionCdt& a, const RegionCdt& b) {
  const auto* x = std::get_if<CdtTets>(&a.outcome);
  const auto* y = std::get_if<CdtTets>(&b.outcome);
  if (!x || !y) return false;
  if (x->tets != y->tets || x->new_points.size() != y->new_points.size()) return false;
  for (std::size_t k = 0; k < x->new_points.size(); ++k)
    if (coord_bits(x->new_points[k]) != coord_bits(y->new_points[k])) return false;
  return a.log.records == b.log.records;
}

}  // namespace

TEST(HeavyCdtCorpus, GmshSurfacesFillAndTile) {
  char dir_tmpl[] = "/tmp/quellon_cdt_XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  const std::string cmd = std::string(QUELLON_PYTHON) + " " + quellon::test_support::source_dir() +
                          "/geometry-kernel/tests/cdt_surfaces.py " + dir + " --tetgen";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const nlohmann::json cases = nlohmann::json::parse(std::ifstream(dir + "/cases.json"))["cases"];
  ASSERT_GE(cases.size(), 11u);
  for (const auto& c : cases) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const tt::RegionSurfaces s = tt::read_surfaces(c["file"]);
    ASSERT_FALSE(s.regions.empty());
    const std::vector<RegionCdt> one = fill_all(s, 1), eight = fill_all(s, 8);
    std::size_t tets = 0, steiner = 0, searched = 0, failed = 0;
    for (std::size_t k = 0; k < s.regions.size(); ++k) {
      SCOPED_TRACE("region " + std::to_string(k));
      const auto* t = std::get_if<CdtTets>(&one[k].outcome);
      if (!t) {
        ++failed;
        ADD_FAILURE() << "not filled";
        continue;
      }
      EXPECT_EQ(tt::tiling_fault(s.points, s.regions[k], *t), "");
      EXPECT_TRUE(same(one[k], eight[k])) << "1 and 8 threads differ";
      tets += t->tets.size();
      steiner += t->new_points.size();
      searched += static_cast<std::size_t>(one[k].log.metrics.at(0).value);
    }
    std::string theirs = "TetGen -pY: ";
    const auto& tg = c["tetgen"];
    if (tg["ok"].get<bool>())
      theirs += std::to_string(tg["tets"].get<long>()) + " tets, " + std::to_string(tg["steiner"].get<long>()) +
                " Steiner points";
    else
      theirs += "failed (" + tg["message"].dump() + ")";
    std::printf("%-13s %6zu triangles %4zu regions | ours: %zu failed, %zu tets, %zu Steiner points, %zu searched | %s\n",
                name.c_str(), c["triangles"].get<std::size_t>(), s.regions.size(), failed, tets, steiner, searched,
                theirs.c_str());
  }
  std::system(("rm -rf " + dir).c_str());
}
