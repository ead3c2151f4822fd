// The cuts of an atlas on small hand-made faces: closed cuts, cuts joining the same
// ends, the pinning of cut ends to samples or atlas points, the request for samples
// when ends snap together, and the segment counts of the sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "atlas_support.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces_and_cuts.hpp"
#include "geometry-kernel/tet/surface/grid_nearest.hpp"

namespace tessark {
namespace {

using atlas::AtlasCuts;
using testing::HandFace;

// A closed lens: two flat cones of n facets each (apexes at z = +-0.1) on one rim of n
// points round the unit circle in z = 0.
HandFace lens(int n) {
  std::vector<Vec3> points;
  std::vector<PlcTriangle> triangles;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * std::numbers::pi * k / n;
    points.push_back({std::cos(a), std::sin(a), 0});
  }
  points.push_back({0, 0, 0.1});
  points.push_back({0, 0, -0.1});
  const auto top = static_cast<std::uint32_t>(n), bottom = top + 1;
  for (std::uint32_t k = 0; k < top; ++k) triangles.push_back({top, k, (k + 1) % top});
  for (std::uint32_t k = 0; k < top; ++k) triangles.push_back({bottom, (k + 1) % top, k});
  return HandFace(points, triangles);
}

AtlasCuts cuts_of(const HandFace& f, double h, const testing::FaceSamples* samples = nullptr) {
  const SizeField field = testing::constant_size(h);
  const testing::FaceSamples none(f.model, 0);
  auto result = atlas::pieces_and_cuts(testing::atlas_input(f.plc, f.model, 0, samples ? *samples : none, field));
  EXPECT_TRUE(result.ok());
  return result.ok() ? std::move(result).value() : AtlasCuts{};
}

TEST(AtlasCuts, PiecesMeetingAlongAClosedLoopGiveAClosedCutOfThreeOrMoreSegments) {
  const HandFace f = lens(12);
  const double rim = 12 * 2 * std::sin(std::numbers::pi / 12);
  for (const auto& [h, segments] : {std::pair{100.0, 3u}, std::pair{1.0, 7u}}) {
    const AtlasCuts a = cuts_of(f, h);
    EXPECT_EQ(a.pieces.directions.size(), 2u);
    ASSERT_EQ(a.cuts.size(), 1u);
    const atlas::CutPath& cut = a.cuts[0];
    EXPECT_EQ(cut.points.size(), 13u);
    EXPECT_EQ(cut.first_vertex, cut.last_vertex);
    EXPECT_NEAR(cut.lengths.back(), rim, 1e-12);
    EXPECT_EQ(cut.start, cut.end);
    EXPECT_EQ(cut.start.tag, 1u);
    EXPECT_EQ(a.n0, 1u);
    ASSERT_EQ(a.chains.size(), 1u);
    EXPECT_EQ(a.chains[0].points.size(), segments + 1) << h;
    EXPECT_EQ(a.points.size(), 1 + segments - 1);
    for (const Vec3& p : a.points) EXPECT_NEAR(std::hypot(p[0], p[1]), 1.0, 0.05);
  }
}

// Three long flat sides round the z axis, each of two facets joined at a middle
// triangle, closed at apexes A (vertex 0) and B (vertex 1): three cuts from A to B.
HandFace bipyramid() {
  std::vector<Vec3> points{{0, 0, -5}, {0, 0, 5}};
  for (int k = 0; k < 3; ++k) {
    const double a = 2 * std::numbers::pi * k / 3;
    points.push_back({0.2 * std::cos(a), 0.2 * std::sin(a), 0});
  }
  std::vector<PlcTriangle> triangles;
  for (std::uint32_t k = 0; k < 3; ++k) {
    const std::uint32_t p = 2 + k, q = 2 + (k + 1) % 3;
    triangles.push_back({0, q, p});
    triangles.push_back({1, p, q});
  }
  return HandFace(points, triangles);
}

TEST(AtlasCuts, CutsJoiningTheSameEndsGetTwoSegmentsAndShareTheirEndPoints) {
  const AtlasCuts a = cuts_of(bipyramid(), 1e3);
  EXPECT_EQ(a.pieces.directions.size(), 3u);
  ASSERT_EQ(a.cuts.size(), 3u);
  EXPECT_EQ(a.n0, 2u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(a.cuts[k].first_vertex, 0u);
    EXPECT_EQ(a.cuts[k].last_vertex, 1u);
    EXPECT_EQ(a.cuts[k].points.size(), 3u);
    EXPECT_EQ(a.cuts[k].start, a.cuts[0].start);
    EXPECT_EQ(a.cuts[k].end, a.cuts[0].end);
    EXPECT_EQ(a.chains[k].points.size(), 3u);
    EXPECT_NE(a.cuts[k].piece_a, a.cuts[k].piece_b);
  }
  EXPECT_EQ(a.cuts[0].start.point, (Vec3{0, 0, 0}));  // A's nearest point of the plane z = 0
}

TEST(AtlasCuts, InnerEdgeIsNoCutAndPinsTheCutEndsOnIt) {
  // A B-rep edge inside the face along A - P0 - B (vertices 0, 2, 1), with samples at
  // those three points: its facet edges are no cuts, and A and B, on it, are pinned
  // to its samples by their chord length along it.
  HandFace f = bipyramid();
  const auto& v = f.plc.vertices;
  f.model.edges.push_back({{v[0], v[2], v[1]}, {0}, {}, 0, 0});
  f.model.coedges.push_back({0, 0, 1});
  testing::FaceSamples samples(f.model, 0);
  ASSERT_EQ(samples.inner_paths, (std::vector<std::vector<std::uint32_t>>{{0, 1, 2}}));
  const AtlasCuts a = cuts_of(f, 1e3, &samples);

  EXPECT_EQ(a.sets.facet_edges_by_edge.at(0), (std::vector<atlas::VertexPair>{{0, 2}, {1, 2}}));
  EXPECT_EQ(a.sets.inner_facet_edges.size(), 2u);
  const double up = vec3::norm(vec3::sub(v[2], v[0]));
  EXPECT_EQ(a.vertex_on_edge.at(0), (atlas::BoundaryRefinement{0, 0.0}));
  EXPECT_EQ(a.vertex_on_edge.at(2), (atlas::BoundaryRefinement{0, up}));
  EXPECT_EQ(a.vertex_on_edge.at(1), (atlas::BoundaryRefinement{0, up + vec3::norm(vec3::sub(v[1], v[2]))}));

  ASSERT_EQ(a.cuts.size(), 2u);
  for (const atlas::CutPath& cut : a.cuts) {
    EXPECT_EQ(cut.points.size(), 3u);
    EXPECT_NE(cut.points[1], v[2]);  // not through P0
    EXPECT_EQ(cut.start, (atlas::SnapPoint{0, 0, v[0]}));
    EXPECT_EQ(cut.end, (atlas::SnapPoint{0, 2, v[1]}));
  }
  EXPECT_EQ(a.n0, 0u);
}

// An open pyramid: apex A (vertex 3) over the unit circle's three points P0, P1, P2
// (vertices 0 to 2), three sides 101 degrees apart; its rim P0 P1 P2 is open.
HandFace pyramid() {
  std::vector<Vec3> points;
  for (int k = 0; k < 3; ++k) {
    const double a = std::numbers::pi / 2 + 2 * std::numbers::pi * k / 3;
    points.push_back({std::cos(a), std::sin(a), 0});
  }
  points.push_back({0, 0, 1});
  return HandFace(points, {{3, 0, 1}, {3, 1, 2}, {3, 2, 0}});
}

// The pyramid's rim as samples 0 to 2 at P0, P1, P2 and one loop through them, and, when
// `edge_samples` is given, one B-rep edge P0-P1 in that loop with those samples.
struct PyramidRim {
  HandFace face = pyramid();
  testing::FaceSamples samples{face.model, 0};
  PyramidRim(bool loop, const std::vector<std::uint32_t>* edge_samples) {
    samples.samples = {face.plc.vertices[0], face.plc.vertices[1], face.plc.vertices[2]};
    if (loop) samples.loops = {{0, 1, 2}};
    if (edge_samples != nullptr) {
      face.model.edges.push_back({{face.plc.vertices[0], face.plc.vertices[1]}, {0}, {}, 0, 0});
      face.model.coedges.push_back({0, 0, 1});
      face.model.faces[0].loops = {{0}};
      samples.edge_sample_lists = {*edge_samples};
    }
  }
};

TEST(AtlasCuts, CutEndsPinToSamplesOrBecomeAtlasPoints) {
  const std::vector<std::uint32_t> no_samples;
  struct Case {
    const char* name;
    bool loop;
    const std::vector<std::uint32_t>* edge_samples;
    std::vector<std::uint32_t> start_tags;  // of the cuts from P0, P1, P2 to A
  };
  for (const Case& k : {Case{"grid", true, nullptr, {0, 0, 0}}, Case{"empty grid", false, nullptr, {1, 1, 1}},
                        Case{"edge without samples", true, &no_samples, {1, 1, 0}}}) {
    PyramidRim rim(k.loop, k.edge_samples);
    const AtlasCuts a = cuts_of(rim.face, 10.0, &rim.samples);
    ASSERT_EQ(a.cuts.size(), 3u) << k.name;
    std::uint32_t atlas_points = 1;  // A
    for (std::uint32_t i = 0; i < 3; ++i) {
      const atlas::CutPath& cut = a.cuts[i];
      EXPECT_EQ(cut.first_vertex, i) << k.name;
      EXPECT_EQ(cut.last_vertex, 3u) << k.name;
      EXPECT_EQ(cut.start.tag, k.start_tags[i]) << k.name << " " << i;
      if (cut.start.tag == 0) {
        EXPECT_EQ(cut.start.index, i) << k.name;
      }
      atlas_points += cut.start.tag;
      EXPECT_EQ(cut.end, a.cuts[0].end) << k.name;  // one atlas point for A
      EXPECT_EQ(cut.end.tag, 1u);
      // An atlas point and a sample, joined once: a single chord at this size.
      EXPECT_EQ(a.chains[i].points.size(), 2u) << k.name;
    }
    EXPECT_EQ(a.n0, atlas_points) << k.name;
  }
}

TEST(AtlasCuts, SegmentCountFollowsTheSizeAtTheCutsMiddle) {
  PyramidRim rim(true, nullptr);
  for (const auto& [h, points] : {std::pair{10.0, 2u}, std::pair{1.5, 2u}, std::pair{0.5, 4u}, std::pair{0.1, 16u}}) {
    const AtlasCuts a = cuts_of(rim.face, h, &rim.samples);
    ASSERT_EQ(a.chains.size(), 3u);
    for (const atlas::CutChain& chain : a.chains) {
      EXPECT_EQ(chain.points.size(), points) << h;  // ceil(sqrt(2) / h) segments
      // Interior points on the plane below the cut, evenly spaced along it.
      for (std::size_t i = 1; i + 1 < chain.points.size(); ++i) {
        const atlas::SnapPoint& s = chain.points[i];
        EXPECT_EQ(s.tag, 1u);
        EXPECT_EQ(a.points.at(s.index), s.point);
        EXPECT_EQ(s.point[2], 0.0);
        const double t = double(i) / double(chain.points.size() - 1);
        const Vec3 from = chain.points.front().point;
        EXPECT_NEAR(s.point[0], from[0] * (1 - t), 1e-12);
        EXPECT_NEAR(s.point[1], from[1] * (1 - t), 1e-12);
      }
    }
  }
}

TEST(AtlasCuts, EndsSnappedToOneSampleFarApartAskForSamples) {
  // P0 and P1 both lie on the edge whose only sample is at P0.
  const std::vector<std::uint32_t> only_p0{0};
  PyramidRim rim(true, &only_p0);
  const double chord = vec3::norm(vec3::sub(rim.face.plc.vertices[1], rim.face.plc.vertices[0]));
  for (const double h : {1.0, 1e7}) {
    const SizeField field = testing::constant_size(h);
    log::begin();
    const auto result = atlas::pieces_and_cuts(testing::atlas_input(rim.face.plc, rim.face.model, 0, rim.samples, field));
    const log::Session session = log::end(log::Clock::now());
    if (h > 1e6) {
      // Within 1e-6 h of the sample: accepted, both cuts start at it.
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value().cuts[0].start, result.value().cuts[1].start);
      EXPECT_EQ(result.value().cuts[0].start.tag, 0u);
      EXPECT_TRUE(session.records.empty());
      continue;
    }
    ASSERT_FALSE(result.ok());
    ASSERT_TRUE(result.error().is_refine());
    EXPECT_EQ(result.error().refine(), (std::vector<atlas::BoundaryRefinement>{{0, chord}}));
    ASSERT_EQ(session.records.size(), 1u);
    EXPECT_EQ(session.records[0].stage, "surface.refine");
    EXPECT_EQ(session.records[0].level, log::Level::Debug);
    EXPECT_EQ(session.records[0].message, "face 0: 1 cut ends snapped together");
  }
}

TEST(AtlasCuts, SampleGridFindsTheNearestSample) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coordinate(-3, 5);
  std::vector<Vec3> points(300);
  for (Vec3& p : points) p = {coordinate(rng), coordinate(rng), 0.01 * coordinate(rng)};
  const auto grid = PointGrid3<std::uint32_t>::from_points(points);
  EXPECT_EQ(grid.origin[0], std::min_element(points.begin(), points.end())->at(0));
  for (int q = 0; q < 500; ++q) {
    const Vec3 p{1.5 * coordinate(rng), 1.5 * coordinate(rng), coordinate(rng)};
    auto d2 = [&](std::uint32_t i) {
      const Vec3 e = vec3::sub(points[i], p);
      return vec3::dot(e, e);
    };
    std::uint32_t best = 0;
    for (std::uint32_t i = 1; i < points.size(); ++i)
      if (d2(i) < d2(best)) best = i;
    EXPECT_EQ(nearest_in_shells(grid, p, 1, d2), best) << q;
  }
  EXPECT_EQ(nearest_in_shells(PointGrid3<std::uint32_t>::from_points({}), {0, 0, 0}, 1, [](std::uint32_t) { return 0.0; }),
            std::nullopt);
}

TEST(AtlasCuts, GridOverPointsTakesTheirBoxAndCount) {
  struct Case {
    std::vector<Vec3> points;
    Vec3 origin;
    double cell;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& k : {Case{{{1, 2, 3}, {3, 2, 3}, {1, 4, 3}, {1, 2, 5}, {2, 3, 4}, {3, 4, 5}, {1, 4, 5}, {3, 2, 5}},
                             {1, 2, 3}, 1.0},
                        Case{{{1, 2, 3}}, {1, 2, 3}, 1e-300},
                        Case{{{0, 0, 0}, {nan, 8, 0}}, {0, 0, 0}, 8 / std::cbrt(2.0)}}) {
    const auto g = PointGrid3<std::uint32_t>::from_points(k.points);
    EXPECT_EQ(g.origin, k.origin);
    EXPECT_DOUBLE_EQ(g.cell_size, k.cell);
    std::size_t stored = 0;
    for (const auto& [cell, values] : g.cells) stored += values.size();
    EXPECT_EQ(stored, k.points.size());
  }
}

}  // namespace
}  // namespace tessark
