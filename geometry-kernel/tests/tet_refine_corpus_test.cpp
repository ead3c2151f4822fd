// Refinement of constrained tetrahedralisations of gmsh-written surfaces (a cube, a
// cylinder, a torus, a three-layer stack, a sheet inside a box) under a constant and a
// graded size: every region stays a tetrahedralisation of its surface (the independent
// tiling check, exact volume), the faces between regions stay one face per side, and
// 1 and 8 threads give identical results.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <absl/container/flat_hash_map.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/tests/support/source_dir.hpp"
#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tests/tet_cdt_check.hpp"
#include "geometry-kernel/tests/tet_cdt_support.hpp"
#include "geometry-kernel/tests/tet_refine_support.hpp"
#include "geometry-kernel/tet/quality.hpp"
#include "geometry-kernel/tet/volume/cdt.hpp"
#include "geometry-kernel/tet/volume/refine.hpp"

using namespace tessark;
namespace tt = tessark::testing;

namespace {

// Per region, per triangle: the region across it (the one listing it reversed), else
// NONE.
std::vector<std::vector<std::uint32_t>> neighbour_tags(const tt::RegionSurfaces& s) {
  // Keyed by a form of the triangle that keeps its orientation but not its starting corner, so the
  // two regions sharing a face meet here even if they list it from different corners.
  absl::flat_hash_map<cdt::Triple, std::uint32_t> owner;
  for (std::uint32_t k = 0; k < s.regions.size(); ++k)
    for (const cdt::Triple& t : s.regions[k]) owner[tets::rotated_key(t)] = k;
  std::vector<std::vector<std::uint32_t>> tags(s.regions.size());
  // Tags are pushed in triangle order: tags[k][i] belongs to regions[k][i], and refine_region
  // takes the two lists side by side.
  for (std::uint32_t k = 0; k < s.regions.size(); ++k)
    for (const cdt::Triple& t : s.regions[k]) {
      // Swapping the last two corners reverses the triangle: (4, 7, 9) is looked up as (4, 9, 7),
      // which is how the region on the other side lists it.
      const auto it = owner.find(tets::rotated_key({t[0], t[2], t[1]}));
      tags[k].push_back(it == owner.end() ? NONE : it->second);
    }
  return tags;
}

// Refines each region on its own and returns the results in region order. A task reads shared
// input and writes only out[k], so no lock is needed and the thread count can affect only the
// schedule.
std::vector<RefinedRegion> refine_all(const tt::RegionSurfaces& s, const std::vector<CdtTets>& filled,
                                      const RefineSize& size, int threads) {
  const auto tags = neighbour_tags(s);
  std::vector<RefinedRegion> out(filled.size());
  // The arena limits the parallel_for run inside execute to this many threads.
  tbb::task_arena arena(threads);
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, filled.size(), [&](std::size_t k) {
      // The region's points: the surface's, then its Steiner points at 2^30 + k.
      std::vector<Vec3> points = s.points;
      std::vector<TetCorners> tets = filled[k].tets;
      // With 100 surface points, Steiner corner 2^30 + 2 becomes 102, its index once the Steiner
      // points are appended to the surface's.
      for (TetCorners& t : tets)
        for (std::uint32_t& v : t)
          if (v >= cdt::NEW_POINT_BASE) v = v - cdt::NEW_POINT_BASE + static_cast<std::uint32_t>(s.points.size());
      points.insert(points.end(), filled[k].new_points.begin(), filled[k].new_points.end());
      out[k] = refine::refine_region(points, tets, s.regions[k], tags[k], size, 1u << 22);
      // Back to the numbering of the tiling check: the region's own new points follow
      // its Steiner points.
      const auto steiner = static_cast<std::uint32_t>(filled[k].new_points.size());
      for (TetCorners& t : out[k].tets)
        for (std::uint32_t& v : t) {
          // The refinement's own points are tested first, since their numbers also exceed
          // s.points.size(). With 100 surface and 3 Steiner points, 102 goes back to 2^30 + 2 and
          // the first refined point becomes 2^30 + 3.
          if (v >= refine::NEW_POINT_BASE)
            v = cdt::NEW_POINT_BASE + steiner + (v - refine::NEW_POINT_BASE);
          else if (v >= s.points.size())
            v = cdt::NEW_POINT_BASE + (v - static_cast<std::uint32_t>(s.points.size()));
        }
      // Steiner points go in front to match the numbers just given; the caller subtracts their
      // count to get the points added by refinement.
      out[k].new_points.insert(out[k].new_points.begin(), filled[k].new_points.begin(), filled[k].new_points.end());
    });
  });
  return out;
}


}  // namespace

TEST(HeavyRefineCorpus, GmshRegionsRefineAndTile) {
  // mkdtemp writes the generated name over the X's, so this has to be a writable array.
  char dir_tmpl[] = "/tmp/quellon_refine_XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  const std::string cmd = std::string(QUELLON_PYTHON) + " " + quellon::test_support::source_dir() +
                          "/geometry-kernel/tests/cdt_surfaces.py " + dir +
                          " --cases cube,cylinder,torus,box_stack,sheet_in_box";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const nlohmann::json cases = nlohmann::json::parse(std::ifstream(dir + "/cases.json"))["cases"];
  ASSERT_EQ(cases.size(), 5u);
  for (const auto& c : cases) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const tt::RegionSurfaces s = tt::read_surfaces(c["file"]);
    ASSERT_FALSE(s.regions.empty());
    std::vector<CdtTets> filled;
    for (const auto& triangles : s.regions) {
      const RegionCdt r = cdt::tetrahedralize(s.points, triangles, std::nullopt);
      // std::get below throws on any other outcome, so the test stops here first.
      ASSERT_TRUE(std::holds_alternative<CdtTets>(r.outcome));
      filled.push_back(std::get<CdtTets>(r.outcome));
    }
    // The box starts inverted, so the first point sets both ends.
    Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    for (const Vec3& p : s.points)
      for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
    const double h = tt::mean_edge(s);
    const SizeField constant = tt::constant_size_field(lo, hi, h);
    const SizeField graded = tt::graded_size_field(lo, hi, lo, 0.5 * h, 0.3, 5);
    for (const auto& [field_name, field] : {std::pair{"constant", &constant}, std::pair{"graded", &graded}}) {
      SCOPED_TRACE(field_name);
      // A cap of 1e300 leaves the size to the field alone.
      const RefineSize size{field, 1e300};
      const auto one = refine_all(s, filled, size, 1), eight = refine_all(s, filled, size, 8);
      std::size_t tets = 0, points = 0, below15 = 0;
      double min_dihedral = 180;
      for (std::size_t k = 0; k < s.regions.size(); ++k) {
        SCOPED_TRACE("region " + std::to_string(k));
        const CdtTets refined{one[k].tets, one[k].new_points};
        mpq_class before, after;
        // The unrefined filling is checked first, so a fault in the input is not blamed on
        // refinement; it also gives the volume to compare with. Volumes are rationals, hence
        // equality without a tolerance.
        ASSERT_EQ(tt::tiling_fault(s.points, s.regions[k], filled[k], &before), "");
        EXPECT_EQ(tt::tiling_fault(s.points, s.regions[k], refined, &after), "");
        EXPECT_EQ(before, after);
        EXPECT_EQ(one[k].tets, eight[k].tets) << "1 and 8 threads differ";
        EXPECT_EQ(one[k].new_points, eight[k].new_points);
        tets += one[k].tets.size();
        points += one[k].new_points.size() - filled[k].new_points.size();
        auto at = [&](std::uint32_t v) {
          return v >= cdt::NEW_POINT_BASE ? one[k].new_points[v - cdt::NEW_POINT_BASE] : s.points[v];
        };
        for (const TetCorners& t : one[k].tets) {
          const double d = quality::tet_min_dihedral_deg(at(t[0]), at(t[1]), at(t[2]), at(t[3]));
          min_dihedral = std::min(min_dihedral, d);
          below15 += d < 15.0;
        }
      }
      // The quality figures are only printed: no assertion bounds the angles or the counts.
      std::printf("%-13s %-8s h %.4f | %zu tets, %zu new points, min dihedral %.2f, %.3f%% below 15 degrees\n",
                  name.c_str(), field_name, h, tets, points, min_dihedral,
                  100.0 * static_cast<double>(below15) / static_cast<double>(tets));
    }
  }
  // Reached only if no ASSERT has returned earlier; otherwise the surface files stay in the
  // directory.
  std::system(("rm -rf " + dir).c_str());
}
