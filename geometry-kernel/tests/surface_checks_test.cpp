// The surface checks after a meshing pass: sample thinning, the broken-face test, the
// split point of a missing segment, the trouble spots and the rule that stops the
// rounds. Cases are small hand-made surfaces whose answer can be counted by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tet/surface/surface_checks.hpp"

using namespace tessark;

namespace {

constexpr double kChecksInf = std::numeric_limits<double>::infinity();

// A block of `faces` faces (planes unless given) and `edges` straight edges of the given
// lengths along x, with a constant size field.
struct ChecksFixture {
  BrepModel brep;
  SizeField field{std::vector<SizeNode>{SizeNode{0.25, NONE}}, Vec3{0, 0, 0}, Vec3{1, 1, 1}, 0.0};
  PeriodicMatch periodic;
  std::vector<std::optional<CurvePolyline>> curves;
  std::vector<std::vector<std::uint32_t>> edge_faces;
  std::vector<std::vector<std::uint32_t>> face_edges;
  std::vector<std::uint64_t> groups;

  ChecksFixture(std::size_t faces, std::vector<double> lengths) {
    for (std::size_t f = 0; f < faces; ++f) {
      BrepFace face;
      face.surface = static_cast<std::uint32_t>(f);
      brep.faces.push_back(face);
      brep.surfaces.push_back(Surface{Surface::Plane{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
      groups.push_back(f);
    }
    face_edges.resize(faces);
    for (double len : lengths) {
      if (len > 0)
        curves.push_back(CurvePolyline{{{0, 0, 0}, {len, 0, 0}}, {0.0, len}});
      else
        curves.push_back(std::nullopt);
      brep.edges.push_back(BrepEdge{});
    }
    edge_faces.resize(lengths.size());
    periodic.edges.resize(lengths.size());
    periodic.faces.resize(faces);
  }

  // Edge e used by face f.
  void use(std::uint32_t e, std::uint32_t f) {
    brep.coedges.push_back(BrepCoedge{e, f, 1});
    brep.edges[e].coedges.push_back(static_cast<std::uint32_t>(brep.coedges.size() - 1));
    edge_faces[e].push_back(f);
    face_edges[f].push_back(e);
  }

  CheckInputs inputs() const {
    return CheckInputs{brep, field, groups, periodic, curves, edge_faces, face_edges, 1.0, 1e-9, {}};
  }
};

}  // namespace

TEST(SurfaceChecks, NormalizeEdgeSamples) {
  const double tol = 1e-3;
  const struct {
    std::vector<double> in;
    double end;
    std::vector<double> out;
  } cases[] = {
      {{0.7, 0.2, 0.5}, 1.0, {0.2, 0.5, 0.7}},        // sorted
      {{0.0, 1.0, 0.5}, 1.0, {0.5}},                  // the ends go
      {{0.0005, 0.9995, 0.5}, 1.0, {0.5}},            // within tol of an end
      {{0.5, 0.5004, 0.5008, 0.6}, 1.0, {0.5, 0.6}},  // measured from the last kept one
      {{0.5, 0.5004, 0.5011}, 1.0, {0.5, 0.5011}},
      {{0.001, 0.0011}, 1.0, {0.0011}},  // 0.001 is not more than tol above 0
      {{}, 1.0, {}},
  };
  for (const auto& c : cases) {
    std::vector<double> s = c.in;
    surface::normalize_edge_samples(tol, s, c.end);
    EXPECT_EQ(s, c.out);
  }
  // Edges without a curve keep their lists; only the listed edges change.
  ChecksFixture fx(1, {1.0, 0.0, 1.0});
  std::vector<std::vector<double>> samples{{0.6, 0.3}, {0.6, 0.3}, {0.6, 0.3}};
  const std::vector<std::uint32_t> edges{0, 1};
  surface::normalize_samples(samples, fx.curves, tol, edges);
  EXPECT_EQ(samples[0], (std::vector<double>{0.3, 0.6}));
  EXPECT_EQ(samples[1], (std::vector<double>{0.6, 0.3}));
  EXPECT_EQ(samples[2], (std::vector<double>{0.6, 0.3}));
}

TEST(SurfaceChecks, DecideRound) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> totals;
    // The decision after the last total (every earlier one is Split).
    RoundDecision last;
  };
  const Case cases[] = {
      {"10 12 13: worse 2 but 15 is not below 13", {10, 12, 13}, RoundDecision::Split},
      {"10 12 13 14: worse 3", {10, 12, 13, 14}, RoundDecision::Fail},
      {"10 16 17: worse 2 and 15 < 17", {10, 16, 17}, RoundDecision::Fail},
      {"an equal total resets worse", {10, 12, 12, 13, 14}, RoundDecision::Split},
      {"a drop resets worse", {10, 12, 11, 12, 13}, RoundDecision::Split},
      {"the best total counts, not the first", {10, 4, 5, 7}, RoundDecision::Fail},
      {"nothing missing", {0}, RoundDecision::Done},
  };
  for (const Case& c : cases) {
    SplitRounds rounds;
    for (std::size_t i = 0; i < c.totals.size(); ++i) {
      const RoundDecision d = surface::decide_round(rounds, c.totals[i], c.totals[i] == 0);
      if (i + 1 < c.totals.size()) {
        ASSERT_EQ(d, RoundDecision::Split) << c.name << " at " << i;
        rounds.previous_total = c.totals[i];
        ++rounds.round;
      } else {
        EXPECT_EQ(d, c.last) << c.name;
      }
    }
  }
  // At round 40 the rounds end with items still missing; growth still fails first.
  SplitRounds at_last;
  at_last.round = 40;
  at_last.previous_total = 7;
  EXPECT_EQ(surface::decide_round(at_last, 7, false), RoundDecision::Done);
  at_last.worse = 2;
  EXPECT_EQ(surface::decide_round(at_last, 8, false), RoundDecision::Fail);
}

TEST(SurfaceChecks, SplitsRunAway) {
  // Counts of samples and extra points per check; the first is what the sizes asked for.
  const struct {
    const char* name;
    std::vector<std::uint64_t> points;
    bool last;
  } cases[] = {
      {"a few splits a round", {500, 503, 510, 530}, false},
      {"up to twice the first plus the slack", {500, 1500, 2024}, false},
      {"past it", {500, 1500, 2025}, true},
      {"a small model gets the slack", {0, 1024}, false},
      {"a sliver adding thousands a round", {10506, 17938, 25506}, true},
      {"the first check itself never runs away", {5000}, false},
  };
  for (const auto& c : cases) {
    SplitRounds rounds;
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      const bool away = surface::splits_run_away(rounds, c.points[i]);
      if (i + 1 < c.points.size()) {
        ASSERT_FALSE(away) << c.name << " at " << i;
        ++rounds.round;
      } else {
        EXPECT_EQ(away, c.last) << c.name;
      }
    }
  }
}

TEST(SurfaceChecks, SplitFraction) {
  // The segment from (0, 0, 0) to (1, 0, 0), its diametral ball of radius 0.5 at x = 0.5.
  const struct {
    const char* name;
    std::vector<Vec3> others;
    double u;
  } cases[] = {
      {"nothing inside: the middle", {{0.5, 0.6, 0}, {2, 0, 0}}, 0.5},
      {"a point on the sphere is not inside", {{0.5, 0.5, 0}}, 0.5},
      {"the foot of the one inside", {{0.3, 0.1, 0}}, 0.3},
      {"the deepest of several", {{0.3, 0.3, 0}, {0.65, 0.05, 0.05}, {0.4, 0.35, 0}}, 0.65},
      {"right next to the start: 0.2", {{0.01, 0.05, 0}}, 0.2},
      {"right next to the end: 0.8", {{0.999, 0, 0.01}}, 0.8},
      {"equal depth: the first in grid order", {{0.6, 0, -0.2}, {0.4, 0, 0.2}}, 0.6},
  };
  for (const auto& c : cases) {
    std::vector<Vec3> points{{0, 0, 0}, {1, 0, 0}};
    points.insert(points.end(), c.others.begin(), c.others.end());
    const auto grid = PointGrid3<std::uint32_t>::from_points(points);
    EXPECT_DOUBLE_EQ(surface::split_fraction(points, grid, 0, 1), c.u) << c.name;
    // The other way round the fraction is measured from the other end.
    EXPECT_DOUBLE_EQ(surface::split_fraction(points, grid, 1, 0), 1.0 - c.u) << c.name;
  }
}

TEST(SurfaceChecks, BrokenFace) {
  // Three triangles on the edge 0-1 with apexes 2, 3, 4; edges 0-2-1, 0-3-1, 0-4-1
  // bound face 0.
  ChecksFixture fx(2, {1.0, 1.0, 1.0});
  for (std::uint32_t e = 0; e < 3; ++e) fx.use(e, 0);
  SurfacePass pass;
  pass.points = {{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, -1, 0}, {0.5, 0, 1}};
  pass.edge_samples = {{0, 2, 1}, {0, 3, 1}, {0, 4, 1}};
  pass.face_triangles = {{{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}, {}};
  const std::vector<std::uint64_t> face0{0};
  const auto text = [](const std::optional<SurfaceError>& e) { return e ? to_text(*e) : std::string("none"); };
  log::begin();
  EXPECT_EQ(text(surface::broken_face(pass, face0, fx.inputs())),
            "face 0 (plane) meshed with 0 open edges, 1 edges on more than two triangles and 0 segments left out");
  const log::Session session = log::end(log::Clock::now());
  ASSERT_EQ(session.records.size(), 1u);
  EXPECT_EQ(session.records[0].stage, "surface.broken");
  EXPECT_EQ(session.records[0].message,
            "face 0 (plane): 3 triangles, edges (use count, ends) [(3, [0.0, 0.0, 0.0], [1.0, 0.0, 0.0])]");

  // Two of the triangles: a manifold patch, nothing left out, but the third edge's
  // segments are missing from the triangles.
  SurfacePass two = pass;
  two.face_triangles[0].pop_back();
  EXPECT_EQ(text(surface::broken_face(two, face0, fx.inputs())),
            "face 0 (plane) meshed with 0 open edges, 0 edges on more than two triangles and 2 segments left out");
  // Without that edge's use the patch is whole.
  ChecksFixture two_uses(2, {1.0, 1.0, 1.0});
  two_uses.use(0, 0);
  two_uses.use(1, 0);
  EXPECT_EQ(text(surface::broken_face(two, face0, two_uses.inputs())), "none");
  // A triangle edge that is no boundary segment and on one triangle is open.
  SurfacePass open = two;
  open.edge_samples[0] = {0, 1};
  EXPECT_EQ(text(surface::broken_face(open, face0, two_uses.inputs())),
            "face 0 (plane) meshed with 2 open edges, 0 edges on more than two triangles and 0 segments left out");
  // Face 1 joins face 0's group: its edge uses count for the composite.
  ChecksFixture grouped(2, {1.0, 1.0, 1.0});
  grouped.use(0, 0);
  grouped.use(1, 0);
  grouped.use(2, 1);
  grouped.groups[1] = 0;
  EXPECT_EQ(text(surface::broken_face(two, face0, grouped.inputs())),
            "face 0 (plane) meshed with 0 open edges, 0 edges on more than two triangles and 2 segments left out");
  // The first broken root of the list is reported, later ones are not looked at.
  SurfacePass both = pass;
  both.face_triangles[1] = {{0, 1, 2}, {0, 1, 3}, {0, 1, 4}, {1, 0, 2}};
  const std::vector<std::uint64_t> roots{0, 1};
  EXPECT_EQ(std::get<SurfaceError::BrokenFace>(surface::broken_face(both, roots, fx.inputs())->value).face, 0u);
}

TEST(SurfaceChecks, MissingSpots) {
  // Faces 1 to 9, with missing-edge counts 9: 3, 3: 2, 5: 2, 7: 2, 1: 1 in report order
  // 7, 3, 9, 5, 1, 9, 7, 9, 3, 5.
  ChecksFixture fx(10, {0.5, 0.2, 0.0, 0.75});
  fx.use(0, 9);
  fx.use(1, 9);
  fx.use(2, 9);  // no curve: skipped
  fx.use(3, 3);
  fx.brep.surfaces[9] = Surface{Surface::Cylinder{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 1.0}};
  SurfacePass pass;
  for (int i = 0; i < 20; ++i) pass.points.push_back({0.05 * i, 0, 0});
  const std::uint32_t order[] = {7, 3, 9, 5, 1, 9, 7, 9, 3, 5};
  std::vector<MissingEdge> missing;
  for (std::uint32_t i = 0; i < std::size(order); ++i) missing.push_back({i, i + 1, order[i], 0});
  const std::vector<Near> spots = surface::missing_spots(missing, pass, fx.inputs());
  ASSERT_EQ(spots.size(), 4u);
  const std::uint32_t faces[] = {9, 3, 5, 7};
  const std::uint64_t counts[] = {3, 2, 2, 2};
  const std::uint32_t first_a[] = {2, 1, 3, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(spots[i].face, faces[i]);
    EXPECT_EQ(spots[i].missing, counts[i]);
    EXPECT_EQ(spots[i].at, pass.points[first_a[i]]);
    EXPECT_EQ(spots[i].size, 0.25);
  }
  EXPECT_EQ(spots[0].kind, "cylinder");
  EXPECT_EQ(spots[1].kind, "plane");
  EXPECT_EQ(spots[0].shortest, 0.2);
  EXPECT_EQ(spots[1].shortest, 0.75);
  EXPECT_EQ(spots[2].shortest, kChecksInf);
  EXPECT_TRUE(surface::missing_spots({}, pass, fx.inputs()).empty());
}
