// The whole atlas of curved faces: the boundary runs each piece gets, the piece charts
// and meshing inputs, the refinement of crossing chords, and the fixed-text failures.
// Whole atlases are checked against what any atlas must satisfy, by tests that share
// nothing with the atlas's own code: chart triangles free of overlaps and mapped back
// onto their corners, no crossing chords by brute force, every boundary edge in exactly
// one piece, and the same atlas again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "atlas_meshes.hpp"
#include "atlas_support.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/prim/icosphere.hpp"
#include "geometry-kernel/model/torus.hpp"
#include "geometry-kernel/tet/surface/atlas/build.hpp"
#include "geometry-kernel/tet/surface/atlas/outlines.hpp"

namespace tessark {
namespace {

using atlas::SamplePair;

TEST(AtlasBuild, CollectionHelpers) {
  const std::vector<std::uint32_t> path{4, 5, 5, 6, 7};
  EXPECT_EQ(atlas::path_edges(path, 0, 4), (std::vector<SamplePair>{{4, 5}, {5, 6}, {6, 7}}));
  EXPECT_EQ(atlas::path_edges(path, 1, 3), (std::vector<SamplePair>{{5, 6}}));
  EXPECT_TRUE(atlas::path_edges(path, 2, 2).empty());
  const std::vector<std::uint32_t> loop{1, 2, 3, 3, 9};
  EXPECT_EQ(atlas::loop_edges(loop, 2, 3), (std::vector<SamplePair>{{3, 9}, {9, 1}}));
  EXPECT_EQ(atlas::loop_edges(loop, 0, 5).size(), 4u);

  const atlas::CutEnds ends{{3, {0}}, {9, {1, 2}}};
  EXPECT_EQ(atlas::keep_mapped(loop, 1, 4, ends), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(atlas::keep_mapped_b(loop, ends), (std::vector<std::size_t>{2, 3, 4}));

  struct RunCase {
    std::vector<std::size_t> cuts;
    std::size_t length;
    std::vector<atlas::LoopRun> runs;
  } run_cases[] = {
      {{2}, 6, {{2, 6}}},
      {{1, 4}, 6, {{1, 3}, {4, 3}}},
      {{0, 2, 5}, 6, {{0, 2}, {2, 3}, {5, 1}}},
  };
  for (const RunCase& c : run_cases) EXPECT_EQ(atlas::runs_of_loop(c.cuts, c.length), c.runs);

  EXPECT_EQ(atlas::keep_listed(std::vector<std::size_t>{3, 1, 3, 2}, std::vector<std::size_t>{2, 3}),
            (std::vector<std::size_t>{3, 3, 2}));
  EXPECT_EQ(atlas::gather_by_index(std::vector<std::size_t>{10, 11, 12}, std::vector<std::size_t>{2, 0, 2}),
            (std::vector<std::size_t>{12, 10, 12}));
  // Later indices win ties; the start stands when nothing reaches it.
  EXPECT_EQ(atlas::last_max_index(std::vector<std::size_t>{0, 1, 2}, std::vector<std::size_t>{2, 5, 5}, 0, 0), 2u);
  EXPECT_EQ(atlas::last_max_index(std::vector<std::size_t>{4, 7}, std::vector<std::size_t>{1, 2}, 3, 9), 9u);

  const std::vector<Vec3> positions{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  const std::vector<atlas::VertexPair> pairs{{0, 1}, {2, 3}, {1, 3}, {0, 1}};
  EXPECT_EQ(atlas::nearest_edge({0.5, -0.2, 0}, pairs, positions), (atlas::VertexPair{0, 1}));
  EXPECT_EQ(atlas::nearest_edge({1.5, 0.5, 0}, pairs, positions), (atlas::VertexPair{1, 3}));
  // Beyond an end the projection clamps: nearest is the edge whose end is nearest.
  EXPECT_EQ(atlas::nearest_edge({-0.1, 1.3, 0}, pairs, positions), (atlas::VertexPair{2, 3}));
  EXPECT_FALSE(atlas::nearest_edge({0, 0, 0}, {}, positions).has_value());

  absl::flat_hash_map<atlas::PiecePair, std::size_t> counts{{{2, 3}, 4}, {{1, 5}, 4}, {{1, 4}, 4}, {{0, 0}, 1}};
  EXPECT_EQ(atlas::max_count_entry(counts), (atlas::PiecePair{1, 4}));
  EXPECT_FALSE(atlas::max_count_entry({}).has_value());

  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t d = 1;
  for (int i = 0; i < 70; ++i) d = atlas::doubled(d);
  EXPECT_EQ(d, MAX);
  EXPECT_EQ(atlas::doubled(3), 6u);
}

// The unit square as two facets, lower-right (0) and upper-left (1), seen along +z.
testing::HandFace build_test_square() {
  return testing::HandFace({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}});
}

TEST(AtlasBuild, AssignmentAndPieceInputs) {
  const testing::HandFace f = build_test_square();
  const auto facets = atlas::read_facets(f.plc, f.model, 0);
  atlas::Pieces pieces{{0, 1}, {{0, 0, 1}, {0, 0, 1}}, {}};
  // Samples: the four corners, then a point inside the upper-left facet.
  const std::vector<Vec3> samples{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.2, 0.7, 0}};
  const std::vector<std::uint32_t> pinned{1, 4};
  const std::vector<Vec3> extra{{0.9, 0.2, 0}, {0.1, 0.8, 0}, {0.15, 0.9, 0}};
  const SizeField field = testing::constant_size(1.0);
  const atlas::AtlasInput input{f.plc, f.model, 0, samples, {}, {}, {}, {}, pinned, extra, {&field}};
  // A chain along the diagonal between the two pieces, and one with both sides in piece 1.
  const std::vector<atlas::CutChain> chains{{1, 1, {{0, 3, samples[3]}, {0, 4, samples[4]}}},
                                            {0, 1, {{0, 0, samples[0]}, {0, 2, samples[2]}}}};
  const atlas::PieceAssignment a = atlas::assign_to_pieces(facets, pieces, input, chains);
  EXPECT_EQ(a.members, (std::vector<std::vector<std::uint32_t>>{{0}, {1}}));
  EXPECT_EQ(a.pinned, (std::vector<std::vector<std::uint32_t>>{{1}, {4}}));
  EXPECT_EQ(a.extra_points[0].size(), 1u);
  EXPECT_EQ(a.extra_points[1].size(), 2u);
  EXPECT_EQ(a.chains, (std::vector<std::vector<std::size_t>>{{1}, {0, 1}}));

  atlas::PieceOutlines outlines(2);
  outlines.boundary_edges[0] = {{0, 1}, {1, 2}};
  outlines.boundary_edges[1] = {{2, 3}, {3, 0}};
  const std::vector<Vec3> atlas_points{{5, 5, 5}};
  auto built = atlas::build_pieces(facets, pieces, input, a, outlines, chains, atlas_points);
  ASSERT_TRUE(built.ok());
  const auto& p0 = built.value()[0].input;
  const auto& p1 = built.value()[1].input;
  // Piece 0: its two boundary edges closed by the diagonal chain; the pinned corner
  // reuses its boundary vertex.
  EXPECT_EQ(p0.uv.size(), 3u);
  ASSERT_EQ(p0.loops.size(), 1u);
  EXPECT_EQ(p0.loops[0].size(), 3u);
  // Piece 1 also holds the dangling chain to sample 4 and the pinned sample there.
  EXPECT_EQ(p1.uv.size(), 4u);
  ASSERT_EQ(p1.loops.size(), 1u);
  EXPECT_EQ(p1.segments.size(), 4u);
  EXPECT_EQ(p1.points3, atlas_points);
  EXPECT_EQ(built.value()[1].points.size(), 2u);
}

TEST(AtlasBuild, FixedTextFailures) {
  const SizeField field = testing::constant_size(1.0);
  auto message_of = [](const quellon::Result<atlas::FaceAtlas, atlas::AtlasError>& r) {
    return r.ok() ? std::string("ok") : r.error().is_refine() ? std::string("refine") : r.error().message();
  };
  {
    const testing::HandFace empty({{0, 0, 0}}, {});
    const atlas::AtlasInput input{empty.plc, empty.model, 0, {}, {}, {}, {}, {}, {}, {}, {&field}};
    EXPECT_EQ(message_of(atlas::build(input)), "no facets");
  }
  {
    // One flat piece and no boundary: nothing closes a loop.
    const testing::HandFace square = build_test_square();
    const atlas::AtlasInput input{square.plc, square.model, 0, {}, {}, {}, {}, {}, {}, {}, {&field}};
    EXPECT_EQ(message_of(atlas::build(input)), "a piece whose outline closes no loop");
  }
  {
    // A closed sphere has no open facet edges to vote a loop's runs to its pieces.
    const testing::Recovered sphere = testing::recovered(prim::icosphere({0, 0, 0}, 2, 1.0));
    ASSERT_EQ(sphere.model.faces.size(), 1u);
    const std::vector<Vec3> samples(sphere.plc.vertices.begin(), sphere.plc.vertices.begin() + 3);
    const std::vector<std::vector<std::uint32_t>> loops{{0, 1, 2}};
    const SizeField small = testing::constant_size(0.3);
    const atlas::AtlasInput input{sphere.plc, sphere.model, 0, samples, loops, {}, {}, {}, {}, {}, {&small}};
    EXPECT_EQ(message_of(atlas::build(input)), "an outline without facets");
  }
  {
    const testing::HandFace square = build_test_square();
    const auto facets = atlas::read_facets(square.plc, square.model, 0);
    const atlas::Pieces pieces{{0, 0}, {{0, 0, 0}}, {}};
    const atlas::AtlasInput input{square.plc, square.model, 0, {}, {}, {}, {}, {}, {}, {}, {&field}};
    const auto a = atlas::assign_to_pieces(facets, pieces, input, {});
    const auto built = atlas::build_pieces(facets, pieces, input, a, atlas::PieceOutlines(1), {}, {});
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message(), "a piece without a chart");
  }
}

// One chain of four points (keys (tag, i)) laid out so that its first and last chords
// cross, on a cut of `path_points` vertices starting at facet-mesh vertex 0.
struct CrossingFixture {
  testing::HandFace face;
  std::vector<Vec3> samples{{0, 0, 0}};
  atlas::AtlasCuts cuts;
  std::vector<atlas::AtlasPiece> pieces;

  CrossingFixture(std::size_t path_points, std::uint32_t first_tag, const Vec3& first_vertex_at)
      : face({first_vertex_at, {9, 9, 0}}, {}) {
    atlas::CutPath cut;
    cut.points.assign(path_points, Vec3{});
    cut.lengths.assign(path_points, 0.0);
    cut.first_vertex = 0;
    cut.last_vertex = 1;
    cuts.cuts.push_back(cut);
    cuts.divisions = {1};
    atlas::CutChain chain{0, 1, {}};
    for (std::uint32_t i = 0; i < 4; ++i) chain.points.push_back({i == 0 ? first_tag : 1u, i, Vec3{}});
    cuts.chains.push_back(chain);
    cuts.vertex_on_edge[0] = atlas::BoundaryRefinement{7, 0.25};
    atlas::AtlasPiece piece;
    const Point2 uv[4] = {{0, 0}, {2, 2}, {2, 0}, {0, 2}};
    for (std::uint32_t i = 0; i < 4; ++i)
      surface::vertex_for_key(piece.input, {chain.points[i].tag, chain.points[i].index}, uv[i]);
    for (std::size_t i = 0; i < 3; ++i) piece.input.segments.insert({i, i + 1});
    pieces.push_back(std::move(piece));
  }

  atlas::PassFindings pass(const SizeField& field) {
    const atlas::AtlasInput input{face.plc, face.model, 0, samples, {}, {}, {}, {}, {}, {}, {&field}};
    return atlas::examine_crossings(input, cuts, pieces);
  }
};

TEST(AtlasBuild, CrossingsDoubleChainsOrAskForSamples) {
  const SizeField field = testing::constant_size(1.0);
  struct Case {
    const char* what;
    std::size_t path_points;
    std::uint32_t first_tag;
    Vec3 first_vertex_at;
    std::uint64_t divisions;
    bool resample;
    std::size_t off_samples;
  } cases[] = {
      {"two crossing chords of one chain: times 4", 10, 1, {0, 0, 0}, 4, true, 0},
      {"a chain using all its path's vertices", 4, 1, {0, 0, 0}, 1, false, 0},
      {"cut end 1e-3 from its sample: a sample is asked for", 10, 0, {1e-3, 0, 0}, 2, true, 1},
      {"cut end within 1e-6 of the size: doubled", 10, 0, {1e-7, 0, 0}, 4, true, 0},
  };
  for (const Case& c : cases) {
    CrossingFixture fixture(c.path_points, c.first_tag, c.first_vertex_at);
    const atlas::PassFindings found = fixture.pass(field);
    EXPECT_EQ(found.crossings, 2u) << c.what;
    EXPECT_EQ(fixture.cuts.divisions[0], c.divisions) << c.what;
    EXPECT_EQ(found.resample, c.resample) << c.what;
    ASSERT_EQ(found.off_samples.size(), c.off_samples) << c.what;
    if (c.off_samples > 0) {
      EXPECT_EQ(found.off_samples[0], (atlas::BoundaryRefinement{7, 0.25})) << c.what;
    }
  }
  // Crossings on one chain in pass after pass never wrap its counter.
  CrossingFixture fixture(1000, 1, {0, 0, 0});
  for (int pass = 0; pass < 40; ++pass) fixture.pass(field);
  EXPECT_EQ(fixture.cuts.divisions[0], std::numeric_limits<std::uint64_t>::max());
}

// Whether segments pq and rs cross or touch anywhere but at a shared end, by exact
// orientations.
bool chords_meet(const Point2& p, const Point2& q, const Point2& r, const Point2& s) {
  auto orient = [](const Point2& a, const Point2& b, const Point2& c) {
    const double o = adaptive::orient2d(a.data(), b.data(), c.data());
    return (o > 0) - (o < 0);
  };
  const int o1 = orient(p, q, r), o2 = orient(p, q, s), o3 = orient(r, s, p), o4 = orient(r, s, q);
  if (o1 * o2 < 0 && o3 * o4 < 0) return true;
  auto strictly_within = [&](const Point2& a, const Point2& b, const Point2& c) {
    return c != a && c != b && std::min(a[0], b[0]) <= c[0] && c[0] <= std::max(a[0], b[0]) &&
           std::min(a[1], b[1]) <= c[1] && c[1] <= std::max(a[1], b[1]);
  };
  return (o1 == 0 && strictly_within(p, q, r)) || (o2 == 0 && strictly_within(p, q, s)) ||
         (o3 == 0 && strictly_within(r, s, p)) || (o4 == 0 && strictly_within(r, s, q));
}

// A face whose crossing chords no refinement removes: the unit square's boundary loop
// walked corner to opposite corner, so that two boundary chords (not cut chains, which
// alone can be sampled more finely) cross. The atlas is returned with the chords in
// place and a WARN naming the face and the number of crossing chords; walked in order,
// the same loop gives no record.
TEST(AtlasBuild, FaceWithCrossingsLeftWarnsAndReturnsItsAtlas) {
  const testing::HandFace square = build_test_square();
  const std::vector<Vec3> samples{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const SizeField field = testing::constant_size(0.3);
  struct Case {
    const char* what;
    std::vector<std::uint32_t> loop;
    bool crossing;
  } cases[] = {
      {"walked in order", {0, 1, 2, 3}, false},
      {"walked across the diagonals", {0, 2, 1, 3}, true},
  };
  for (const Case& c : cases) {
    const std::vector<std::vector<std::uint32_t>> loops{c.loop};
    const atlas::AtlasInput input{square.plc, square.model, 0, samples, loops, {}, {}, {}, {}, {}, {&field}};
    log::begin();
    const auto result = atlas::build(input);
    const log::Session session = log::end(log::Clock::now());
    ASSERT_TRUE(result.ok()) << c.what;
    ASSERT_EQ(result.value().pieces.size(), 1u) << c.what;
    // The chords that meet another, by exact orientations.
    const FaceInput& in = result.value().pieces[0].input;
    std::vector<Edge2> segments;
    in.segments.for_each([&](const Edge2& e) { segments.push_back(e); });
    std::size_t meeting = 0;
    for (const Edge2& s : segments) {
      bool meets = false;
      for (const Edge2& t : segments)
        if (s.first != t.first && s.first != t.second && s.second != t.first && s.second != t.second)
          meets = meets || chords_meet(in.uv[s.first], in.uv[s.second], in.uv[t.first], in.uv[t.second]);
      meeting += meets;
    }
    EXPECT_EQ(meeting > 0, c.crossing) << c.what;
    std::vector<std::string> warnings;
    for (const log::LogRecord& r : session.records)
      if (r.level == log::Level::Warn) warnings.push_back(r.stage + ": " + r.message);
    if (c.crossing)
      EXPECT_EQ(warnings, (std::vector<std::string>{
                              fmt::format("surface.refine: face 0: {} crossing chords left after refining the cuts",
                                          meeting)}))
          << c.what;
    else
      EXPECT_TRUE(session.records.empty()) << c.what;
  }
}

std::string atlas_text(const atlas::FaceAtlas& a) {
  std::string s;
  for (const Vec3& p : a.points) s += fmt::format("{} {} {};", p[0], p[1], p[2]);
  for (const atlas::AtlasPiece& piece : a.pieces) {
    s += "\n";
    for (std::size_t v = 0; v < piece.input.uv.size(); ++v)
      s += fmt::format(" {}:{}@{},{}", piece.input.keys[v][0], piece.input.keys[v][1], piece.input.uv[v][0],
                       piece.input.uv[v][1]);
    piece.input.segments.for_each([&](const Edge2& e) { s += fmt::format(" {}-{}", e.first, e.second); });
    s += fmt::format(" loops {}", piece.input.loops.size());
  }
  return s;
}

// Builds the atlas of every curved face of `r` and checks it.
void expect_sound_face_atlases(const testing::Recovered& r, double h, const std::string& name) {
  const SizeField field = testing::constant_size(h);
  std::size_t curved = 0;
  for (std::size_t face = 0; face < r.model.faces.size(); ++face) {
    if (r.model.face_surface(face).kind() == SurfaceKind::Plane) continue;
    ++curved;
    const std::string where = name + " face " + std::to_string(face);
    const testing::FaceSamples samples(r.model, face);
    const auto input = testing::atlas_input(r.plc, r.model, face, samples, field);
    auto result = atlas::build(input);
    ASSERT_TRUE(result.ok()) << where << ": "
                             << (result.error().is_refine() ? "refine" : result.error().message());
    const atlas::FaceAtlas& a = result.value();
    std::size_t triangles = 0;
    // Each boundary edge of the face's loops, by its samples, and the pieces holding it.
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> held;
    for (std::size_t p = 0; p < a.pieces.size(); ++p) {
      const atlas::AtlasPiece& piece = a.pieces[p];
      const auto& chart_triangles = *piece.chart.triangles;
      triangles += chart_triangles.size();
      for (std::size_t i = 0; i < chart_triangles.size(); ++i) {
        const ChartTriangle& t = chart_triangles[i];
        for (const auto& [uv, corner] : {std::pair{t.a, t.A}, {t.b, t.B}, {t.c, t.C}})
          ASSERT_LE(vec3::norm(vec3::sub(chart::map_to_surface(piece.chart, uv), corner)),
                    1e-12 * std::fmax(vec3::norm(corner), 1.0))
              << where;
        for (std::size_t j = 0; j < i; ++j) {
          const ChartTriangle& u = chart_triangles[j];
          ASSERT_FALSE(testing::interiors_overlap({t.a, t.b, t.c}, {u.a, u.b, u.c})) << where << " piece " << p;
        }
      }
      EXPECT_FALSE(piece.input.loops.empty()) << where;
      std::vector<Edge2> segments;
      piece.input.segments.for_each([&](const Edge2& e) { segments.push_back(e); });
      const auto& uv = piece.input.uv;
      for (std::size_t i = 0; i < segments.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
          const auto [a0, a1] = segments[i];
          const auto [b0, b1] = segments[j];
          if (a0 == b0 || a0 == b1 || a1 == b0 || a1 == b1) continue;
          EXPECT_FALSE(chords_meet(uv[a0], uv[a1], uv[b0], uv[b1])) << where << " piece " << p;
        }
      for (const Edge2& e : segments) {
        const LocalKey &ka = piece.input.keys[e.first], &kb = piece.input.keys[e.second];
        if (ka[0] == 0 && kb[0] == 0) ++held[std::pair{std::min(ka[1], kb[1]), std::max(ka[1], kb[1])}];
      }
      // Sample vertices sit at their samples' chart coordinates.
      for (std::size_t v = 0; v < uv.size(); ++v)
        if (piece.input.keys[v][0] == 0) {
          const Point2 expected = piece.chart.chart_point(samples.samples.at(piece.input.keys[v][1]));
          EXPECT_NEAR(uv[v][0], expected[0], 1e-12 * (1 + std::abs(expected[0]))) << where;
          EXPECT_NEAR(uv[v][1], expected[1], 1e-12 * (1 + std::abs(expected[1]))) << where;
        }
    }
    EXPECT_EQ(triangles, r.model.faces[face].facets.size()) << where;
    for (const auto& loop : samples.loops)
      for (std::size_t i = 0; i < loop.size(); ++i) {
        const std::uint32_t s = loop[i], t = loop[(i + 1) % loop.size()];
        if (s == t) continue;
        const int holders = held[std::pair{std::min(s, t), std::max(s, t)}];
        EXPECT_EQ(holders, 1) << where << " boundary edge " << s << "-" << t;
      }
    auto again = atlas::build(input);
    ASSERT_TRUE(again.ok()) << where;
    EXPECT_EQ(atlas_text(again.value()), atlas_text(a)) << where;
  }
  EXPECT_GT(curved, 0u) << name;
}

TEST(AtlasBuild, KernelPrimitivesGiveSoundAtlases) {
  using testing::recovered;
  expect_sound_face_atlases(recovered(prim::cylinder({0.1, -0.2, 0}, {0.3, 0.2, 2}, 48, 6, 0.7)), 0.3, "cylinder");
  expect_sound_face_atlases(recovered(prim::icosphere({0.2, 0.1, -0.3}, 3, 1.2)), 0.4, "sphere");
  auto torus = build_torus({1.5, 0.4, {0, 0, 0.5}, {0.2, 0.1, 1}, 48, 16});
  ASSERT_TRUE(torus.ok());
  expect_sound_face_atlases(recovered(torus.value()), 0.3, "torus");
}

TEST(AtlasBuild, GmshMeshesGiveSoundAtlases) {
  for (const char* solid : {"torus", "sphere", "loft"})
    expect_sound_face_atlases(testing::gmsh_solid(solid, 0.15), 0.2, solid);
}

}  // namespace
}  // namespace tessark
