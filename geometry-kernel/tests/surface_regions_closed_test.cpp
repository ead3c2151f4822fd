// Closedness of the regions of a surface: two unit cubes side by side (regions 1 and 2,
// sharing the face x = 1) with a sheet inside the first. Removing triangles opens
// exactly the edges a hand count gives; the smallest open region is reported whatever
// the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tet/surface/regions_closed.hpp"

using namespace tessark;

namespace {

struct TwoCubes {
  SurfaceMesh mesh;
  BrepModel brep;
  // Faces by name, to take triangles out of.
  std::size_t cube1_x0 = 0, cube1_z0 = 0, cube1_z1 = 0, cube2_z1 = 0, sheet = 0;
};

std::uint32_t cube_point_id(int i, int j, int k) { return static_cast<std::uint32_t>(i + 3 * (j + 2 * k)); }

// Two triangles of the quad a-b-c-d (cyclic), turned to face along `outward`.
void add_closed_quad(TwoCubes& m, RegionPair regions, std::array<std::uint32_t, 4> q, const Vec3& outward) {
  const auto& p = m.mesh.points;
  const Vec3 n = vec3::cross(vec3::sub(p[q[1]], p[q[0]]), vec3::sub(p[q[2]], p[q[0]]));
  if (vec3::dot(n, outward) < 0) std::swap(q[1], q[3]);
  m.mesh.face_triangles.push_back({{q[0], q[1], q[2]}, {q[0], q[2], q[3]}});
  BrepFace face;
  face.regions = regions;
  m.brep.faces.push_back(face);
}

TwoCubes two_cubes() {
  TwoCubes m;
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 3; ++i) m.mesh.points.push_back({double(i), double(j), double(k)});
  const auto id = cube_point_id;
  for (int c = 0; c < 2; ++c) {
    const std::uint32_t r = c + 1;
    const int a = c, b = c + 1;  // the cube's x range
    if (c == 0) {
      m.cube1_x0 = m.brep.faces.size();
      add_closed_quad(m, {0, r}, {id(a, 0, 0), id(a, 1, 0), id(a, 1, 1), id(a, 0, 1)}, {-1, 0, 0});
      // The shared face, stored facing region 2, regions (2, 1).
      add_closed_quad(m, {2, 1}, {id(b, 0, 0), id(b, 1, 0), id(b, 1, 1), id(b, 0, 1)}, {1, 0, 0});
    } else {
      add_closed_quad(m, {0, r}, {id(b, 0, 0), id(b, 1, 0), id(b, 1, 1), id(b, 0, 1)}, {1, 0, 0});
    }
    add_closed_quad(m, {0, r}, {id(a, 0, 0), id(b, 0, 0), id(b, 0, 1), id(a, 0, 1)}, {0, -1, 0});
    add_closed_quad(m, {0, r}, {id(a, 1, 0), id(b, 1, 0), id(b, 1, 1), id(a, 1, 1)}, {0, 1, 0});
    (c == 0 ? m.cube1_z0 : m.cube2_z1) = m.brep.faces.size();
    if (c == 1) m.cube2_z1 += 1;
    add_closed_quad(m, {0, r}, {id(a, 0, 0), id(b, 0, 0), id(b, 1, 0), id(a, 1, 0)}, {0, 0, -1});
    if (c == 0) m.cube1_z1 = m.brep.faces.size();
    add_closed_quad(m, {0, r}, {id(a, 0, 1), id(b, 0, 1), id(b, 1, 1), id(a, 1, 1)}, {0, 0, 1});
  }
  // A sheet inside region 1: a lone triangle with the region on both sides.
  m.mesh.points.push_back({0.25, 0.25, 0.5});
  m.mesh.points.push_back({0.75, 0.25, 0.5});
  m.mesh.points.push_back({0.5, 0.75, 0.5});
  m.sheet = m.brep.faces.size();
  m.mesh.face_triangles.push_back({{12, 13, 14}});
  BrepFace sheet;
  sheet.regions = {1, 1};
  m.brep.faces.push_back(sheet);
  return m;
}

const std::vector<std::uint32_t> kBothRegions{1, 2};

struct ClosedRun {
  std::optional<OpenRegion> report;
  std::vector<std::string> open_records;
};

ClosedRun run_closed_check(const TwoCubes& m, std::span<const std::uint32_t> regions = kBothRegions) {
  log::begin();
  ClosedRun run;
  run.report = surface::check_regions_closed(regions, m.mesh, m.brep);
  for (const log::LogRecord& r : log::end(log::Clock::now()).records)
    if (r.stage == "surface.open") run.open_records.push_back(r.message);
  return run;
}

}  // namespace

TEST(RegionsClosed, ClosedCubesWithASheetInside) {
  const TwoCubes m = two_cubes();
  const ClosedRun run = run_closed_check(m);
  EXPECT_FALSE(run.report.has_value());
  EXPECT_TRUE(run.open_records.empty());
  // A region bounded only by the sheet (both sides) closes too.
  const std::vector<std::uint32_t> none{3};
  EXPECT_FALSE(run_closed_check(m, none).report.has_value());
}

TEST(RegionsClosed, OneMissingTriangleOpensItsThreeEdges) {
  TwoCubes m = two_cubes();
  // Face z = 1 of cube 2: (7, 8, 11) and (7, 11, 10); drop the second.
  auto& tris = m.mesh.face_triangles[m.cube2_z1];
  const std::array<std::uint32_t, 3> gone = tris[1];
  tris.pop_back();
  const ClosedRun run = run_closed_check(m);
  ASSERT_TRUE(run.report.has_value());
  EXPECT_EQ(run.report->region, 2u);
  EXPECT_EQ(run.report->open_edges, 3u);
  const std::uint32_t smallest = std::min({gone[0], gone[1], gone[2]});
  EXPECT_EQ(run.report->at, m.mesh.points[smallest]);
  ASSERT_EQ(run.open_records.size(), 1u);
  // Edges ascending: (7, 10) on the shared face and cube 1's top, (7, 11) on the top's
  // other triangle, (10, 11) on cube 2's y = 1 face.
  EXPECT_EQ(run.open_records[0],
            "region 2: open edges [([1.0, 0.0, 1.0], [1.0, 1.0, 1.0], [(1, [2, 1], 1), (5, [0, 1], 1)]), "
            "([1.0, 0.0, 1.0], [2.0, 1.0, 1.0], [(10, [0, 2], 1)]), "
            "([1.0, 1.0, 1.0], [2.0, 1.0, 1.0], [(8, [0, 2], 1)])]");
}

TEST(RegionsClosed, MoreThanSixOpenEdgesLogSix) {
  TwoCubes m = two_cubes();
  m.mesh.face_triangles[m.cube1_z0].clear();
  m.mesh.face_triangles[m.cube1_z1].clear();
  const ClosedRun run = run_closed_check(m);
  ASSERT_TRUE(run.report.has_value());
  EXPECT_EQ(run.report->region, 1u);
  EXPECT_EQ(run.report->open_edges, 8u);
  EXPECT_EQ(run.report->at, m.mesh.points[0]);
  ASSERT_EQ(run.open_records.size(), 1u);
  const std::string& text = run.open_records[0];
  std::size_t entries = 0;
  for (std::size_t at = text.find("(["); at != std::string::npos; at = text.find("([", at + 1)) ++entries;
  EXPECT_EQ(entries, 6u);
}

TEST(RegionsClosed, SmallestOpenRegionWhateverTheThreads) {
  TwoCubes m = two_cubes();
  m.mesh.face_triangles[m.cube2_z1].pop_back();
  m.mesh.face_triangles[m.cube1_x0].pop_back();
  // Many regions, so that the workers meet open ones in different orders: regions 3 to
  // 400 have no face and close; 1 and 2 are open.
  std::vector<std::uint32_t> regions;
  for (std::uint32_t r = 1; r <= 400; ++r) regions.push_back(r);
  for (std::size_t threads : {1, 8})
    for (int repeat = 0; repeat < 10; ++repeat) {
      std::optional<OpenRegion> report;
      quellon::pool::run_with_threads(threads, [&] { report = surface::check_regions_closed(regions, m.mesh, m.brep); });
      ASSERT_TRUE(report.has_value());
      EXPECT_EQ(report->region, 1u) << threads;
      EXPECT_EQ(report->open_edges, 3u);
    }
  // Only region 2 asked: region 2.
  const std::vector<std::uint32_t> second{2};
  EXPECT_EQ(run_closed_check(m, second).report->region, 2u);
}

TEST(RegionsClosed, FacesBeyondTheShorterListAreIgnored) {
  // A dangling triangle list with no B-rep face: ignored.
  TwoCubes lists = two_cubes();
  lists.mesh.face_triangles.push_back({{0, 1, 3}});
  EXPECT_FALSE(run_closed_check(lists).report.has_value());
  // A B-rep face of region 1 with no list: nothing to walk.
  TwoCubes faces = two_cubes();
  BrepFace extra;
  extra.regions = {0, 1};
  faces.brep.faces.push_back(extra);
  EXPECT_FALSE(run_closed_check(faces).report.has_value());
  // Given a face, the same list opens region 1.
  lists.brep.faces.push_back(extra);
  EXPECT_EQ(run_closed_check(lists).report->open_edges, 3u);
}
