// The region check on hand-built surface and model records: the kept tetrahedralisation
// is updated, rebuilt or left alone by its rules (with the log lines that say so), an
// update gives the same tetrahedra and the same missing lists as a fresh check of the
// same surface, segments shared by two chains are reported once, exactly flat planar
// faces are skipped, and flippable edges are told apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/tests/tet_region_check_support.hpp"
#include "geometry-kernel/tet/volume/region.hpp"

using namespace tessark;
namespace tt = tessark::testing;

namespace {

std::vector<std::string> lines(const RegionCheck& c) {
  std::vector<std::string> out;
  for (const auto& [stage, message] : c.log.records) {
    EXPECT_EQ(stage, "volume.check");
    out.push_back(message);
  }
  return out;
}

// The kept tetrahedra as sets of corner coordinates: comparable across numberings.
std::set<std::array<CoordBits, 4>> tets_by_coordinates(const CheckTets& kept) {
  std::set<std::array<CoordBits, 4>> out;
  for (const TetCorners& t : kept.delaunay.live_tets()) {
    std::array<CoordBits, 4> c;
    for (int k = 0; k < 4; ++k) c[k] = coord_bits(kept.points.at(t[k]));
    std::sort(c.begin(), c.end());
    out.insert(c);
  }
  return out;
}

// The edges of the kept tetrahedra, as pairs of surface vertex numbers.
std::set<std::pair<std::uint32_t, std::uint32_t>> tet_edges(const CheckTets& kept, const std::vector<Vec3>& points) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> out;
  auto id = [&](std::uint32_t k) {
    const auto it = std::find(points.begin(), points.end(), kept.points.at(k));
    return static_cast<std::uint32_t>(it - points.begin());
  };
  for (const TetCorners& t : kept.delaunay.live_tets())
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) out.insert(std::minmax(id(t[i]), id(t[j])));
  return out;
}

}  // namespace

TEST(RegionCheck, KeptTetrahedralisationUpdatesOrIsMadeAfresh) {
  const tt::CheckRecords first = tt::sampled_box(tt::two_samples_each(), 7);
  const RegionCheck round1 = region::check_region(first.surface(), first.model(), 7, std::nullopt);
  EXPECT_TRUE(round1.log.records.empty());
  ASSERT_EQ(round1.kept.points.size(), 16u);
  EXPECT_TRUE(round1.missing_edges.empty());  // every face is an exactly flat plane

  const double below_zero = std::nextafter(0.0, -1.0);
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> drop;  // (edge, sample) taken out
    std::vector<std::pair<int, Vec3>> add;  // (edge, sample) put in
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"two gone", {{0, 0}, {1, 0}}, {}, {"region 7: 2 points gone, 0 new, kept"}},
      {"three gone", {{0, 0}, {1, 0}, {2, 0}}, {}, {"region 7: 3 of 16 points gone, made afresh"}},
      {"nothing changed", {}, {}, {"region 7: 0 points gone, 0 new, kept"}},
      {"new on the box", {}, {{0, {1.5, 0, 0}}}, {"region 7: 0 points gone, 1 new, kept"}},
      {"new one ulp out",
       {},
       {{0, {1.5, below_zero, 0}}},
       {"region 7: 0 points gone, 1 new, kept", "region 7: the kept tetrahedralization does not update, made afresh"}},
      {"one gone, one new", {{3, 1}}, {{3, {2.5, 0, 1}}}, {"region 7: 1 points gone, 1 new, kept"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = tt::two_samples_each();
    for (auto it = c.drop.rbegin(); it != c.drop.rend(); ++it) samples[it->first].erase(samples[it->first].begin() + it->second);
    for (const auto& [edge, p] : c.add) {
      samples[edge].push_back(p);
      std::sort(samples[edge].begin(), samples[edge].end());
    }
    const tt::CheckRecords next = tt::sampled_box(samples, 7);
    const RegionCheck kept = region::check_region(next.surface(), next.model(), 7, round1.kept);
    const RegionCheck fresh = region::check_region(next.surface(), next.model(), 7, std::nullopt);
    EXPECT_EQ(lines(kept), c.expected);
    EXPECT_EQ(kept.kept.points.size(), fresh.kept.points.size());
    if (c.drop.empty() && c.add.empty()) {
      EXPECT_EQ(tets_by_coordinates(kept.kept), tets_by_coordinates(round1.kept));
    }
    // An update keeps the old enclosing vertices; with the same ones, the Delaunay
    // tetrahedralisation of the same points is the same.
    if (kept.kept.delaunay.points[0] == fresh.kept.delaunay.points[0]) {
      EXPECT_EQ(tets_by_coordinates(kept.kept), tets_by_coordinates(fresh.kept));
    }
    EXPECT_EQ(kept.missing_segments, fresh.missing_segments);
    EXPECT_EQ(kept.missing_edges, fresh.missing_edges);
  }
}

TEST(RegionCheck, SegmentOfTwoChainsIsReportedOnceInTheFirstChainsOrientation) {
  tt::CheckRecords r = tt::sampled_box(tt::two_samples_each(), 7);
  // Both diagonals of the end face x = 0 as edges (at most one can be a tetrahedron
  // edge), the first diagonal again, reversed, as a later edge.
  r.add_edge({0, 6}, 4);
  r.add_edge({2, 4}, 4);
  r.add_edge({6, 0}, 4);
  const RegionCheck c = region::check_region(r.surface(), r.model(), 7, std::nullopt);
  const auto edges = tet_edges(c.kept, r.points);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
  if (!edges.contains({0, 6})) expected.emplace_back(0, 6);
  if (!edges.contains({2, 4})) expected.emplace_back(2, 4);
  EXPECT_GE(expected.size(), 1u);
  EXPECT_EQ(c.missing_segments, expected);
}

TEST(RegionCheck, FlatPlanarFacesAreSkippedAndFlippableEdgesFound) {
  // A quad (not cocircular) in z = 0 between an apex above and one below, each face a
  // face of region 3. The quad's diagonal that is no tetrahedron edge goes into its
  // face, which is an exact plane, a plane with one corner an ulp off, or curved.
  auto records = [](std::uint32_t kind, double lift, bool diagonal_ac) {
    tt::CheckRecords r;
    const std::uint32_t a = r.add_point({0, 0, 0}), b = r.add_point({1, 0, 0}), c = r.add_point({1.2, 1, 0}),
                        d = r.add_point({0, 1, lift}), up = r.add_point({0.5, 0.4, 1}), down = r.add_point({0.6, 0.5, -1});
    if (diagonal_ac)
      r.add_face({{a, b, c}, {a, c, d}}, 3, kind);
    else
      r.add_face({{a, b, d}, {b, c, d}}, 3, kind);
    r.add_face({{a, b, up}, {b, c, up}, {c, d, up}, {d, a, up}}, 3, 1);
    r.add_face({{b, a, down}, {c, b, down}, {d, c, down}, {a, d, down}}, 3, 1);
    return r;
  };
  const tt::CheckRecords probe = records(1, 0.0, true);
  const auto edges = tet_edges(region::check_region(probe.surface(), probe.model(), 3, std::nullopt).kept, probe.points);
  const bool ac = edges.contains({0, 2}), bd = edges.contains({1, 3});
  ASSERT_NE(ac, bd) << "exactly one diagonal of the quad is a tetrahedron edge";
  const MissingEdge missing = bd ? MissingEdge{0, 2, 0, 1} : MissingEdge{1, 3, 0, 1};

  struct Case {
    const char* name;
    std::uint32_t kind;
    double lift;
    std::vector<MissingEdge> expected;
  };
  for (const Case& c : {Case{"exact plane", 0, 0.0, {}}, Case{"plane, a corner one ulp off", 0,
                                                               std::numeric_limits<double>::denorm_min(), {missing}},
                        Case{"curved", 1, 0.0, {missing}}}) {
    SCOPED_TRACE(c.name);
    const tt::CheckRecords r = records(c.kind, c.lift, bd);
    const RegionCheck check = region::check_region(r.surface(), r.model(), 3, std::nullopt);
    std::vector<MissingEdge> on_quad;
    for (const MissingEdge& e : check.missing_edges)
      if (e.face == 0) on_quad.push_back(e);
    EXPECT_EQ(on_quad, c.expected);
  }

  // A face of one triangle whose edge (a, c) is no tetrahedron edge: not flippable.
  if (bd) {
    tt::CheckRecords r = records(1, 0.0, false);
    r.add_face({{0, 2, 4}}, 3, 1);
    const RegionCheck check = region::check_region(r.surface(), r.model(), 3, std::nullopt);
    const std::vector<MissingEdge> expected{{0, 2, 3, 0}};
    std::vector<MissingEdge> on_last;
    for (const MissingEdge& e : check.missing_edges)
      if (e.face == 3) on_last.push_back(e);
    EXPECT_EQ(on_last, expected);
  }
}

TEST(RegionCheck, RegionWithoutFaces) {
  const tt::CheckRecords r = tt::sampled_box(tt::two_samples_each(), 7);
  const RegionCheck c = region::check_region(r.surface(), r.model(), 9, std::nullopt);
  EXPECT_TRUE(c.missing_segments.empty());
  EXPECT_TRUE(c.missing_edges.empty());
  EXPECT_TRUE(c.kept.points.empty());
  EXPECT_TRUE(c.kept.delaunay.live_tets().empty());
  // With a previous tetrahedralisation every point is gone.
  const RegionCheck again =
      region::check_region(r.surface(), r.model(), 9, region::check_region(r.surface(), r.model(), 7, std::nullopt).kept);
  EXPECT_EQ(lines(again), std::vector<std::string>{"region 9: 16 of 16 points gone, made afresh"});
}

TEST(RegionCheck, HelpersAndIndexErrors) {
  const std::vector<Vec3> points{{0, 0, 0}, {1, 0, 0}, {0, -0.0, 1}};
  CoordMap map;
  EXPECT_TRUE(region::point_unseen(map, points, 0));
  map[coord_bits(points[0])] = 5;
  EXPECT_FALSE(region::point_unseen(map, points, 0));
  EXPECT_TRUE(region::point_unseen(map, points, 1));
  // -0.0 and 0.0 are different points.
  const CoordSet seen{coord_bits(points[0]), coord_bits(Vec3{0, 0, 1})};
  const std::vector<std::uint32_t> vertices{0, 2, 1, 0};
  std::size_t pos = 0;
  EXPECT_EQ(region::next_unseen_vertex(vertices, pos, points, seen), 2u);
  EXPECT_EQ(region::next_unseen_vertex(vertices, pos, points, seen), 1u);
  EXPECT_EQ(region::next_unseen_vertex(vertices, pos, points, seen), std::nullopt);

  const auto corners = mesher::triangle_corner_points({2, 0, 1}, points);
  EXPECT_EQ(corners[0].first, 2u);
  EXPECT_EQ(coord_bits(corners[0].second), coord_bits(points[2]));
  EXPECT_EQ(mesher::remap_triangle({2, 0, 1}, std::vector<std::uint32_t>{7, 8, 9}), (std::array<std::uint32_t, 3>{9, 7, 8}));
  EXPECT_THROW(mesher::triangle_corner_points({0, 3, 1}, points), quellon::InternalError);
  EXPECT_THROW(mesher::remap_triangle({0, 3, 1}, std::vector<std::uint32_t>{7, 8, 9}), quellon::InternalError);

  // An edge number beyond the chains, a vertex beyond the points.
  tt::CheckRecords r = tt::sampled_box(tt::two_samples_each(), 7);
  r.edge_faces.push_back({99, 0});
  EXPECT_THROW(region::check_region(r.surface(), r.model(), 7, std::nullopt), quellon::InternalError);
  r.edge_faces.pop_back();
  r.faces[4].push_back({0, 2, 99});
  EXPECT_THROW(region::check_region(r.surface(), r.model(), 7, std::nullopt), quellon::InternalError);
}
