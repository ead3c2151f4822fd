// CGAL's Delaunay_triangulation_3 as independent truth for the region check: on random
// points (general position, so the Delaunay tetrahedralisation of the kept points and
// the four enclosing vertices is unique) the missing segments and inside edges must be
// exactly the chain pairs and face edges that are no CGAL edge, in the first round, after
// an update on a renumbered surface with points gone and new, and after a rebuild.
#include <gtest/gtest.h>

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "geometry-kernel/tests/tet_region_check_support.hpp"
#include "geometry-kernel/tet/volume/region.hpp"

// A namespace of its own: CI compiles the CGAL oracle files as one translation unit.
namespace tet_region_check_oracle_test {

using namespace tessark;
namespace tt = tessark::testing;

namespace {

using Epick = CGAL::Exact_predicates_inexact_constructions_kernel;
using Vb = CGAL::Triangulation_vertex_base_with_info_3<std::uint32_t, Epick>;
using Tds = CGAL::Triangulation_data_structure_3<Vb>;
using Dt = CGAL::Delaunay_triangulation_3<Epick, Tds>;
using Pair = std::pair<std::uint32_t, std::uint32_t>;

constexpr std::uint32_t REGION = 5;

// Random surface records over the points: overlapping triangles spread over four faces
// of the region and one face of other regions, and six edge chains.
tt::CheckRecords random_records(const std::vector<Vec3>& points, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  tt::CheckRecords r;
  r.points = points;
  std::vector<std::uint32_t> ids(points.size());
  std::iota(ids.begin(), ids.end(), 0u);
  std::shuffle(ids.begin(), ids.end(), rng);
  r.faces.resize(5);
  for (std::uint32_t f = 0; f < 5; ++f) {
    r.face_regions.push_back(f < 4 ? std::array<std::uint32_t, 2>{f % 2 ? REGION : 2u, f % 2 ? 1u : REGION}
                                   : std::array<std::uint32_t, 2>{2, 1});
    r.face_surfaces.push_back(f);
    r.surface_kinds.push_back(f == 0 ? 0 : 1);  // a plane whose points are not on one
  }
  for (std::size_t k = 0; k + 2 < ids.size(); ++k) r.faces[k % 4].push_back({ids[k], ids[k + 1], ids[k + 2]});
  std::uniform_int_distribution<std::uint32_t> any(0, static_cast<std::uint32_t>(points.size() - 1));
  for (int k = 0; k < 4; ++k) r.faces[4].push_back({any(rng), any(rng), any(rng)});
  for (std::uint32_t e = 0; e < 6; ++e) {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t k = 0, len = 2 + e % 4; k < len; ++k) chain.push_back(ids[(7 * e + 3 * k) % ids.size()]);
    r.chains.push_back(chain);
    r.edge_faces.push_back({e, e % 5});
  }
  return r;
}

// CGAL's edges of the kept points with the enclosing vertices, as surface numbers.
std::set<Pair> cgal_edges(const CheckTets& kept, const std::vector<Vec3>& points) {
  std::map<CoordBits, std::uint32_t> id;
  for (std::uint32_t v = 0; v < points.size(); ++v) id[coord_bits(points[v])] = v;
  const auto& all = kept.delaunay.points;
  EXPECT_EQ(all.size(), kept.points.size() + 4);
  std::vector<std::pair<Epick::Point_3, std::uint32_t>> in;
  for (std::uint32_t k = 0; k < all.size(); ++k) in.push_back({{all[k][0], all[k][1], all[k][2]}, k});
  const Dt dt(in.begin(), in.end());
  std::set<Pair> out;
  for (auto e = dt.finite_edges_begin(); e != dt.finite_edges_end(); ++e) {
    const std::uint32_t a = e->first->vertex(e->second)->info(), b = e->first->vertex(e->third)->info();
    if (a < 4 || b < 4) continue;
    out.insert(std::minmax(id.at(coord_bits(all[a])), id.at(coord_bits(all[b]))));
  }
  return out;
}

// The missing lists by brute force from an edge set.
void expect_missing(const tt::CheckRecords& r, const RegionCheck& c) {
  const std::set<Pair> edges = cgal_edges(c.kept, r.points);
  std::set<std::uint32_t> region_edges;
  for (const auto& [e, f] : r.edge_faces)
    if (r.face_regions[f][0] == REGION || r.face_regions[f][1] == REGION) region_edges.insert(e);
  std::set<Pair> seen;
  std::vector<Pair> segments;
  for (std::uint32_t e : region_edges)
    for (std::size_t k = 0; k + 1 < r.chains[e].size(); ++k) {
      const Pair s = std::minmax(r.chains[e][k], r.chains[e][k + 1]);
      if (seen.insert(s).second && !edges.contains(s)) segments.emplace_back(r.chains[e][k], r.chains[e][k + 1]);
    }
  std::sort(segments.begin(), segments.end());
  std::vector<MissingEdge> inside;
  for (std::uint32_t f = 0; f < r.faces.size(); ++f) {
    if (r.face_regions[f][0] != REGION && r.face_regions[f][1] != REGION) continue;
    std::map<Pair, std::vector<std::uint32_t>> opposite;
    for (const auto& t : r.faces[f])
      for (int k = 0; k < 3; ++k) opposite[std::minmax(t[k], t[(k + 1) % 3])].push_back(t[(k + 2) % 3]);
    for (const auto& [e, o] : opposite) {
      if (edges.contains(e) || seen.contains(e)) continue;
      const bool flip = o.size() == 2 && edges.contains(std::minmax(o[0], o[1]));
      inside.push_back({e.first, e.second, f, static_cast<std::uint8_t>(flip)});
    }
  }
  EXPECT_EQ(c.missing_segments, segments);
  EXPECT_EQ(c.missing_edges, inside);
  EXPECT_FALSE(segments.empty() && inside.empty()) << "the case checks nothing";
}

std::vector<Vec3> random_points(std::size_t n, std::uint64_t seed, double half) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-half, half);
  std::vector<Vec3> p(n);
  for (Vec3& x : p) x = {u(rng), u(rng), u(rng)};
  return p;
}

}  // namespace

TEST(RegionCheckOracle, MissingListsMatchCgalFirstUpdatedAndRebuilt) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::vector<Vec3> points = random_points(60, seed, 1.0);
    const tt::CheckRecords first = random_records(points, seed);
    const RegionCheck round1 = region::check_region(first.surface(), first.model(), REGION, std::nullopt);
    ASSERT_EQ(round1.kept.points.size(), 60u);
    expect_missing(first, round1);

    // Next round: 5 points gone, 4 new inside the box, the rest renumbered.
    std::vector<Vec3> next(points.begin() + 5, points.end());
    for (const Vec3& p : random_points(4, seed + 100, 0.5)) next.push_back(p);
    std::shuffle(next.begin(), next.end(), std::mt19937_64(seed));
    const tt::CheckRecords second = random_records(next, seed + 7);
    const RegionCheck updated = region::check_region(second.surface(), second.model(), REGION, round1.kept);
    ASSERT_EQ(updated.log.records.size(), 1u);
    EXPECT_EQ(updated.log.records[0].second, "region 5: 5 points gone, 4 new, kept");
    expect_missing(second, updated);

    // Half the points gone: rebuilt.
    std::vector<Vec3> half(next.begin(), next.begin() + 30);
    const tt::CheckRecords third = random_records(half, seed + 9);
    const RegionCheck rebuilt = region::check_region(third.surface(), third.model(), REGION, updated.kept);
    EXPECT_EQ(rebuilt.log.records.at(0).second, "region 5: 29 of 59 points gone, made afresh");
    expect_missing(third, rebuilt);
  }
}

}  // namespace tet_region_check_oracle_test
