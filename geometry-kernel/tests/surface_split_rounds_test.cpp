// The split rounds after each meshing pass, driven by a scripted region check: when the
// rounds go on, stop or fail, the seed each region's check gets back, and what a round
// does to a unit square face (flips, splits, new edge samples) and to a curved face
// next to a new sample (patched in place, unless thinning drops the sample).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tet/surface/face_edit.hpp"
#include "geometry-kernel/tet/surface/surface_checks.hpp"

using namespace tessark;

namespace {

// What the scripted check reports for one call.
struct ScriptedCheck {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> segments;
  std::vector<MissingEdge> edges;
};

// The unit square z = 0 (vertices 0..3 counter-clockwise from the origin) as face 0
// between regions 0 and 1, its four sides edges 0..3; face 1, a cylinder between the
// same regions, shares edge 0 (its mesh: one fan below the edge).
struct RoundsFixture {
  BrepModel brep;
  SizeField field;
  PeriodicMatch periodic;
  std::vector<std::optional<CurvePolyline>> curves;
  std::vector<std::vector<std::uint32_t>> edge_faces;
  std::vector<std::vector<std::uint32_t>> face_edges;
  std::vector<std::uint64_t> groups{0, 1};
  SurfacePass pass;
  CheckState state;
  // Per region, one entry per check call; per call of region 1, the seed marker (its
  // first kept point's x, -1 for none) it was handed. Checks of regions run in parallel.
  std::map<std::uint32_t, std::deque<ScriptedCheck>> script;
  std::vector<double> calls;
  std::mutex script_mutex;

  explicit RoundsFixture(double size = 0.05, bool cylinder_on_edge0 = true)
      : field(std::vector<SizeNode>{SizeNode{size, NONE}}, Vec3{0, 0, 0}, Vec3{1, 1, 1}, 0.0) {
    const Vec3 corners[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    for (const Vec3& p : corners) brep.vertices.push_back(BrepVertex{{0}, p});
    for (std::uint32_t e = 0; e < 4; ++e) {
      BrepEdge edge;
      edge.points = {corners[e], corners[(e + 1) % 4]};
      edge.start = e;
      edge.end = (e + 1) % 4;
      brep.edges.push_back(edge);
      curves.push_back(curve::dedup_points(edge.points));
    }
    brep.surfaces = {Surface{Surface::Plane{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
                     Surface{Surface::Cylinder{{0, 0, -1}, {1, 0, 0}, {0, 0, 1}, 1.0}}};
    for (std::uint32_t f = 0; f < 2; ++f) {
      BrepFace face;
      face.surface = f;
      face.regions = {0, 1};
      brep.faces.push_back(face);
    }
    edge_faces.resize(4);
    face_edges.resize(2);
    for (std::uint32_t e = 0; e < 4; ++e) use(e, 0);
    if (cylinder_on_edge0) use(0, 1);
    periodic.edges.resize(4);
    periodic.faces.resize(2);
    pass.points.assign(std::begin(corners), std::end(corners));
    state.samples.resize(4);
    state.slots.resize(2);
    state.extra_points.resize(2);
    renumber_edges();
    pass.face_triangles = {{{0, 1, 2}, {0, 2, 3}}, {}};
    state.slots[0] = numbered_face(pass.face_triangles[0]);
  }

  RoundsFixture(const RoundsFixture&) = delete;

  void use(std::uint32_t e, std::uint32_t f) {
    brep.coedges.push_back(BrepCoedge{e, f, 1});
    brep.edges[e].coedges.push_back(static_cast<std::uint32_t>(brep.coedges.size() - 1));
    edge_faces[e].push_back(f);
    face_edges[f].push_back(e);
  }

  // Edge 0's samples as pass points 4, 5, …; the pass's edge lists from them, and face
  // 0 meshed as a fan on corner 3.
  void sample_edge0(std::vector<double> samples) {
    pass.points.resize(4);
    state.samples[0] = samples;
    for (double t : samples) pass.points.push_back({t, 0, 0});
    renumber_edges();
    const std::vector<std::uint32_t>& ids = pass.edge_samples[0];
    pass.face_triangles[0].clear();
    for (std::size_t j = 0; j + 1 < ids.size(); ++j) pass.face_triangles[0].push_back({ids[j], ids[j + 1], 3});
    pass.face_triangles[0].push_back({1, 2, 3});
    state.slots[0] = numbered_face(pass.face_triangles[0]);
  }

  void renumber_edges() {
    pass.edge_samples.clear();
    std::uint32_t next = 4;
    for (std::uint32_t e = 0; e < 4; ++e) {
      std::vector<std::uint32_t> ids{e};
      for (std::size_t k = 0; k < state.samples[e].size(); ++k) ids.push_back(next++);
      ids.push_back((e + 1) % 4);
      pass.edge_samples.push_back(ids);
    }
  }

  // A face mesh over the pass's point ids, as the driver's numbering leaves it.
  static FaceMesh numbered_face(const std::vector<std::array<std::uint32_t, 3>>& tris) {
    FaceMesh mesh;
    absl::flat_hash_map<std::uint32_t, std::uint64_t> local;
    for (const auto& t : tris) {
      std::array<std::uint64_t, 3> corners;
      for (int c = 0; c < 3; ++c) {
        const auto [it, fresh] = local.try_emplace(t[c], mesh.vertices.size());
        if (fresh) {
          mesh.vertices.push_back(VertexKey{VertexKey::Vertex{t[c]}});
          mesh.point_ids.push_back(t[c]);
          mesh.vertex_triangles.emplace_back();
          mesh.vertex_of_point[t[c]] = it->second;
        }
        corners[c] = it->second;
        mesh.vertex_triangles[it->second].push_back(mesh.triangles.size());
      }
      mesh.triangles.push_back(corners);
    }
    return mesh;
  }

  CheckInputs inputs() {
    return CheckInputs{brep, field, groups, periodic, curves, edge_faces, face_edges, 1.0, 1e-9,
                       [this](const SurfacePass&, std::uint32_t region, std::optional<CheckTets> previous) {
                         const std::lock_guard lock(script_mutex);
                         RegionCheck check;
                         if (region == 1) {
                           calls.push_back(previous && !previous->points.empty() ? previous->points[0][0] : -1.0);
                           check.kept.points = {{static_cast<double>(calls.size()), 0, 0}};
                         }
                         std::deque<ScriptedCheck>& mine = script[region];
                         if (!mine.empty()) {
                           check.missing_segments = mine.front().segments;
                           check.missing_edges = mine.front().edges;
                           mine.pop_front();
                         }
                         return check;
                       }};
  }

  // `total` missing items that map to no segment of the pass.
  void script_total(std::uint64_t total, std::uint32_t region = 1) {
    ScriptedCheck s;
    for (std::uint32_t i = 0; i < total; ++i) s.segments.emplace_back(1000 + i, 2000 + i);
    script[region].push_back(s);
  }

  // One pass's checks after face 0 was meshed again.
  quellon::Result<bool, SurfaceError> check_after_meshing_face0() {
    state.pending = {0};
    return surface::check_pass(pass, inputs(), state);
  }
};

std::vector<std::string> records_of(const log::Session& session, std::string_view stage) {
  std::vector<std::string> out;
  for (const log::LogRecord& r : session.records)
    if (r.stage == stage) out.push_back(r.message);
  return out;
}

double metric_of(const log::Session& session, std::string_view name) {
  for (const log::Metric& m : session.metrics)
    if (m.name == name) return m.value;
  return -1.0;
}

}  // namespace

TEST(SplitRounds, WhenTheRoundsStop) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> totals;
    // The call that ends the rounds (1-based), and whether it fails.
    std::size_t last = 0;
    bool fails = false;
  };
  const Case cases[] = {
      {"10 12 13 14 fails with 14", {10, 12, 13, 14}, 4, true},
      {"10 16 17 fails at 17", {10, 16, 17}, 3, true},
      {"an equal total resets worse", {10, 12, 12, 13, 14, 0}, 6, false},
      {"nothing missing at once", {0}, 1, false},
  };
  for (const Case& c : cases) {
    RoundsFixture fx;
    for (std::uint64_t t : c.totals) fx.script_total(t);
    log::begin();
    std::size_t call = 0;
    quellon::Result<bool, SurfaceError> r = true;
    while (r.ok() && *r && call < c.totals.size()) {
      r = fx.check_after_meshing_face0();
      ++call;
    }
    const log::Session session = log::end(log::Clock::now());
    EXPECT_EQ(call, c.last) << c.name;
    ASSERT_EQ(!r.ok(), c.fails) << c.name;
    if (c.fails) {
      EXPECT_EQ(to_text(r.error()), std::to_string(c.totals[c.last - 1]) + " edges the regions miss, more each round")
          << c.name;
    } else {
      EXPECT_FALSE(*r) << c.name;
      EXPECT_EQ(metric_of(session, "surface.split_rounds"), static_cast<double>(c.last - 1)) << c.name;
      EXPECT_EQ(metric_of(session, "surface.segments_missing"), 0.0) << c.name;
    }
    // One "surface.round" record per check.
    EXPECT_EQ(records_of(session, "surface.round").size(), c.last) << c.name;
  }
}

TEST(SplitRounds, RoundFortyReturnsWithItemsMissing) {
  RoundsFixture fx;
  for (int i = 0; i < 50; ++i) fx.script_total(5);
  log::begin();
  for (int call = 1; call <= 40; ++call) ASSERT_TRUE(*fx.check_after_meshing_face0()) << call;
  const quellon::Result<bool, SurfaceError> last = fx.check_after_meshing_face0();
  const log::Session session = log::end(log::Clock::now());
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(*last);
  EXPECT_EQ(metric_of(session, "surface.split_rounds"), 40.0);
  EXPECT_EQ(metric_of(session, "surface.segments_missing"), 5.0);
  // Every check of region 1 got back the seed the previous one left.
  ASSERT_EQ(fx.calls.size(), 41u);
  EXPECT_EQ(fx.calls[0], -1.0);
  for (std::size_t i = 1; i < fx.calls.size(); ++i) EXPECT_EQ(fx.calls[i], static_cast<double>(i));
  ASSERT_TRUE(fx.state.region_checks.contains(1));
  EXPECT_EQ(fx.state.region_checks.at(1).points[0][0], 41.0);
}

TEST(SplitRounds, UncheckedRegionsKeepTheirCounts) {
  // Face 1 lies between regions 0 and 2: its count (7) stays in every total while only
  // face 0 (region 1) is checked again.
  RoundsFixture fx(0.05, false);
  fx.brep.faces[1].regions = {2, 0};
  fx.state.slots[1] = RoundsFixture::numbered_face({});
  fx.script_total(3, 1);
  fx.script_total(7, 2);
  fx.state.pending = {0, 1};
  ASSERT_TRUE(*surface::check_pass(fx.pass, fx.inputs(), fx.state));
  for (std::uint64_t t : {4, 5}) fx.script_total(t);
  ASSERT_TRUE(*fx.check_after_meshing_face0());
  const quellon::Result<bool, SurfaceError> r = fx.check_after_meshing_face0();
  // Totals 10, 11, 12: growing twice, 12 not above 15: on.
  ASSERT_TRUE(r.ok());
  fx.script_total(6);
  const quellon::Result<bool, SurfaceError> fail = fx.check_after_meshing_face0();
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(to_text(fail.error()), "13 edges the regions miss, more each round");
}

TEST(SplitRounds, MissingSegmentGetsASampleAtTheEncroachingPoint) {
  RoundsFixture fx;
  fx.pass.points.push_back({0.3, 0.1, 0});  // inside the ball of segment 0-1
  fx.script[1].push_back({{{0, 1}}, {}});
  ASSERT_TRUE(*fx.check_after_meshing_face0());
  EXPECT_EQ(fx.state.samples[0], std::vector<double>{0.3});
  // Face 0 is flat: meshed again, not patched; face 1 has no mesh.
  EXPECT_EQ(fx.state.pending, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(fx.state.rounds.extra.empty());
}

TEST(SplitRounds, ASegmentOfAtMostTwoTolerancesGetsNoSample) {
  RoundsFixture fx;
  fx.sample_edge0({0.5, 0.5 + 1.5e-9});
  fx.script[1].push_back({{{4, 5}}, {}});
  ASSERT_TRUE(*fx.check_after_meshing_face0());
  EXPECT_EQ(fx.state.samples[0], (std::vector<double>{0.5, 0.5 + 1.5e-9}));
  EXPECT_TRUE(fx.state.pending.empty());
}

TEST(SplitRounds, FlipThenSplitWhereAFlipWasMade) {
  RoundsFixture fx;
  // The diagonal 0-2 is missing and flippable: flipped to 1-3.
  fx.script[1].push_back({{}, {MissingEdge{0, 2, 0, 1}}});
  ASSERT_TRUE(*fx.check_after_meshing_face0());
  const auto& mesh = *fx.state.slots[0];
  ASSERT_EQ(mesh.triangles.size(), 2u);
  EXPECT_TRUE(surface::edge_triangles(mesh, 1, 3).has_value());
  EXPECT_TRUE(surface::edge_triangles(mesh, 0, 2)->triangles.empty());
  EXPECT_TRUE(fx.state.rounds.flipped_edges.contains(position_pair(fx.pass.points[3], fx.pass.points[1])));
  EXPECT_EQ(fx.state.rounds.extra, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(fx.state.pending.empty());
  // Now 1-3 is reported missing and flippable: an edge an earlier flip made is split
  // at the surface point below its middle instead.
  fx.script[1].push_back({{}, {MissingEdge{1, 3, 0, 1}}});
  fx.state.pending.clear();
  ASSERT_TRUE(*surface::check_pass(fx.pass, fx.inputs(), fx.state));
  EXPECT_EQ(fx.state.slots[0]->triangles.size(), 4u);
  EXPECT_EQ(fx.state.extra_points[0], (std::vector<Vec3>{{0.5, 0.5, 0}}));
  EXPECT_EQ(fx.state.slots[0]->points, (std::vector<Vec3>{{0.5, 0.5, 0}}));
}

TEST(SplitRounds, AShortMissingEdgeIsLeftAlone) {
  // Size 10: the diagonal (1.414) is below 0.2 × 10; not flippable, so not flipped either.
  RoundsFixture fx(10.0);
  fx.script[1].push_back({{}, {MissingEdge{0, 2, 0, 0}}});
  log::begin();
  ASSERT_TRUE(*fx.check_after_meshing_face0());
  const log::Session session = log::end(log::Clock::now());
  EXPECT_EQ(fx.state.slots[0]->triangles.size(), 2u);
  EXPECT_TRUE(fx.state.extra_points[0].empty());
  EXPECT_TRUE(records_of(session, "surface.split").empty());
  EXPECT_TRUE(fx.state.rounds.extra.empty());
  // At size 5 it is split.
  RoundsFixture split(5.0);
  split.script[1].push_back({{}, {MissingEdge{0, 2, 0, 0}}});
  ASSERT_TRUE(*split.check_after_meshing_face0());
  EXPECT_EQ(split.state.slots[0]->triangles.size(), 4u);
}

TEST(SplitRounds, CurvedFacesArePatchedUnlessTheSampleIsDropped) {
  // Edge 0 carries samples at 0.5 and 0.5 + d; face 1 (a cylinder) meshes the strip
  // below it as a fan on point 6, holding the segment 4-5 on one triangle.
  const auto fixture = [](double d, bool encroached) {
    auto fx = std::make_unique<RoundsFixture>();
    fx->sample_edge0({0.5, 0.5 + d});
    fx->pass.points.push_back({0.5, -1, 0});  // 6
    if (encroached) fx->pass.points.push_back({0.5 + d / 15, 1e-12, 0});  // near 4: u = 0.2
    fx->pass.face_triangles[1] = {{0, 6, 4}, {4, 6, 5}, {5, 6, 1}};
    fx->state.slots[1] = RoundsFixture::numbered_face(fx->pass.face_triangles[1]);
    fx->script[1].push_back({{{4, 5}}, {}});
    return fx;
  };
  // A sample that survives: face 1 takes it in place and is only checked again; the
  // flat face 0 is meshed again.
  auto kept = fixture(1e-3, false);
  ASSERT_TRUE(*kept->check_after_meshing_face0());
  const double t = 0.5 + 0.5 * ((0.5 + 1e-3) - 0.5);
  EXPECT_EQ(kept->state.samples[0], (std::vector<double>{0.5, t, 0.5 + 1e-3}));
  EXPECT_EQ(kept->state.pending, std::vector<std::uint64_t>{0});
  EXPECT_EQ(kept->state.rounds.extra, std::vector<std::uint64_t>{1});
  const FaceMesh& patched = *kept->state.slots[1];
  EXPECT_EQ(patched.triangles.size(), 4u);
  EXPECT_TRUE((patched.vertices.back() == VertexKey{VertexKey::EdgeSample{0, t}}));
  EXPECT_EQ(patched.point_ids.back(), kUnnumbered);
  // A sample 0.6 tolerances above its neighbour is thinned away: face 1 must not carry
  // it (no later numbering could find it) and is meshed again instead.
  auto dropped = fixture(3e-9, true);
  ASSERT_TRUE(*dropped->check_after_meshing_face0());
  EXPECT_EQ(dropped->state.samples[0], (std::vector<double>{0.5, 0.5 + 3e-9}));
  EXPECT_EQ(dropped->state.pending, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(dropped->state.rounds.extra.empty());
  EXPECT_EQ(dropped->state.slots[1]->triangles.size(), 3u);
}
