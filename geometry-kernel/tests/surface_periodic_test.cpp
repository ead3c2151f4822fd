// Periodic face matching and sample copying on hand-made edges: squares with edges
// running either way, polygonal circles whose seams differ, chains of pairs. The maps
// are checked by brute force along the edges, the copied samples by pairing the points
// of every related edge with its root's translated points; gmsh's periodic mesh of a
// box with a hole is the independent reference.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "geometry-kernel/tests/python_reference.hpp"
#include "geometry-kernel/tet/surface/periodic.hpp"

namespace {

using namespace tessark;
using namespace tessark::vec3;

constexpr double PER_PI = std::numbers::pi;
constexpr double PER_TOL = 1e-7;     // matching tolerance
constexpr double PER_T_TOL = 1e-9;   // sample tolerance

// The driver's normaliser: ascending, each kept sample more than PER_T_TOL above the
// last kept one (from 0) and more than PER_T_TOL below the end.
void per_normalise(double end, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  std::vector<double> kept;
  double last = 0.0;
  for (const double t : samples)
    if (t - last > PER_T_TOL && t < end - PER_T_TOL) kept.push_back(t), last = t;
  samples = std::move(kept);
}

// A block of edges (points, start and end vertex each; no points: no curve) and faces.
struct PerBlock {
  BrepModel model;
  std::vector<std::optional<CurvePolyline>> curves;
  std::vector<std::vector<std::uint32_t>> face_edges;

  std::uint32_t add_edge(const std::vector<Vec3>& points, std::uint32_t start, std::uint32_t end) {
    BrepEdge e;
    e.points = points;
    e.start = start;
    e.end = end;
    model.edges.push_back(e);
    curves.push_back(points.empty() ? std::nullopt : curve::dedup_points(points));
    return static_cast<std::uint32_t>(model.edges.size() - 1);
  }
  void add_face(std::vector<std::uint32_t> edges) {
    model.faces.emplace_back();
    face_edges.push_back(std::move(edges));
  }
  PeriodicMatch match(const std::vector<PeriodicPair>& pairs) const {
    return periodic::match_faces(model, curves, face_edges, pairs, PER_TOL);
  }
  double end(std::uint32_t e) const { return curves[e]->param_end(); }
  Vec3 at(std::uint32_t e, double t) const { return curve::polyline_point_at(*curves[e], t); }
};

std::vector<Vec3> per_moved(std::vector<Vec3> points, const Vec3& offset) {
  for (Vec3& p : points) p = add(p, offset);
  return points;
}

// A closed polygon of `sides` vertices on a circle of radius r about c in the plane z
// = c.z, at the angles 2πj/sides; its seam lies at fraction `seam` along side
// `seam_side` (0: the side's first vertex); it runs backwards when `backwards`.
std::vector<Vec3> per_polygon(const Vec3& c, double r, int sides, int seam_side, double seam, bool backwards) {
  const auto vertex = [&](int j) {
    const double a = 2 * PER_PI * ((j % sides + sides) % sides) / sides;
    return add(c, Vec3{r * std::cos(a), r * std::sin(a), 0.0});
  };
  const auto seam_point = [&] { return add(vertex(seam_side), scale(sub(vertex(seam_side + 1), vertex(seam_side)), seam)); };
  // With the seam on a vertex the last vertex closes the loop; else the seam point does.
  std::vector<Vec3> out{seam_point()};
  const bool on_vertex = seam == 0.0;
  if (!backwards)
    for (int j = 1; j <= sides; ++j) out.push_back(vertex(seam_side + j));
  else
    for (int j = on_vertex ? 1 : 0; j < sides + (on_vertex ? 1 : 0); ++j) out.push_back(vertex(seam_side - j));
  if (!on_vertex) out.push_back(out.front());
  return out;
}

// The points an edge carries: its start and its samples.
std::vector<Vec3> per_edge_points(const PerBlock& b, std::uint32_t e, const std::vector<double>& samples) {
  std::vector<Vec3> out{b.at(e, 0.0)};
  for (const double t : samples) out.push_back(b.at(e, t));
  return out;
}

// Whether `member` and `root` moved by `offset` pair off point for point within tol.
::testing::AssertionResult per_same_points(std::vector<Vec3> root, const std::vector<Vec3>& member, const Vec3& offset) {
  if (root.size() != member.size())
    return ::testing::AssertionFailure() << root.size() << " root points, " << member.size() << " member points";
  for (const Vec3& p : member) {
    auto best = root.end();
    double best_d = PER_TOL;
    for (auto it = root.begin(); it != root.end(); ++it)
      if (const double d = norm(sub(add(*it, offset), p)); d <= best_d) best = it, best_d = d;
    if (best == root.end())
      return ::testing::AssertionFailure() << "member point " << p[0] << " " << p[1] << " " << p[2] << " unmatched";
    root.erase(best);
  }
  return ::testing::AssertionSuccess();
}

// Brute force along the edge: a root parameter t and the member's α t + β give points
// `offset` apart, at 200 parameters of the root.
::testing::AssertionResult per_map_holds(const PerBlock& b, std::uint32_t member, const PeriodicEdge& r,
                                         const Vec3& offset) {
  const double root_end = b.end(r.partner), end = b.end(member);
  for (int k = 0; k <= 200; ++k) {
    const double t = root_end * k / 200.0;
    double tm = r.shift + r.scale * t;
    if (r.mode == PeriodicMode::Closed) tm = std::fmod(std::fmod(tm, end) + end, end);
    const double d = norm(sub(b.at(member, tm), add(b.at(r.partner, t), offset)));
    if (!(d <= 2 * PER_TOL)) return ::testing::AssertionFailure() << "edge " << member << " off by " << d << " at " << t;
  }
  return ::testing::AssertionSuccess();
}

// Samples at scattered parameters of each edge (none on edges without a curve).
std::vector<std::vector<double>> per_scattered_samples(const PerBlock& b, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.02, 0.98);
  std::vector<std::vector<double>> out(b.curves.size());
  for (std::uint32_t e = 0; e < b.curves.size(); ++e)
    if (b.curves[e])
      for (int k = 0; k < 7; ++k) out[e].push_back(unit(rng) * b.end(e));
  for (std::uint32_t e = 0; e < b.curves.size(); ++e)
    if (b.curves[e]) per_normalise(b.end(e), out[e]);
  return out;
}

// The square's corners at height z, and a side from corner i to corner j bulging
// outward (a polyline with a bend at 30 % of the way).
Vec3 per_corner(int i, double z) {
  const Vec3 corners[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  return add(corners[i % 4], Vec3{0, 0, z});
}
std::vector<Vec3> per_side(int i, int j, double z) {
  const Vec3 a = per_corner(i, z), b = per_corner(j, z);
  const Vec3 mid = add(a, scale(sub(b, a), 0.3));
  const Vec3 out = sub(mid, Vec3{0.5, 0.5, z});  // from the square's centre
  return {a, add(mid, scale(out, 0.2)), b};
}

}  // namespace

TEST(SurfacePeriodic, NoPairsRelateNothing) {
  PerBlock b;
  b.add_edge(per_side(0, 1, 0), 0, 1);
  b.add_edge(per_side(0, 1, 1), 4, 5);
  b.add_face({0});
  b.add_face({1});
  const PeriodicMatch m = b.match({});
  ASSERT_EQ(m.edges.size(), 2u);
  ASSERT_EQ(m.faces.size(), 2u);
  for (const PeriodicEdge& e : m.edges) EXPECT_EQ(e.mode, PeriodicMode::None);
  for (const PeriodicFace& f : m.faces) EXPECT_FALSE(f.is_copy);
  std::vector<std::vector<double>> samples = {{0.3, 0.1, 0.1}, {0.5}};
  const auto before = samples;
  periodic::copy_partner(m.edges, samples, b.curves, per_normalise);
  EXPECT_EQ(samples, before);
}

// Face 0: a square at z = 0, sides 0..3 running round it, plus edge 4 without a curve.
// Face 1: the square at z = 1, its sides listed in a scrambled order, two of them
// running backwards, with a curve-less edge first; edge 10 duplicates side 5.
TEST(SurfacePeriodic, SquareSidesEitherWayAndTheFirstPassingEdgeWins) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> slave_edges;
    std::vector<std::uint32_t> partner;  // expected per edge (edge count = 11)
    std::vector<PeriodicMode> mode;
  };
  using enum PeriodicMode;
  const Case cases[] = {
      {"scrambled, the duplicate last", {9, 8, 6, 5, 7, 10},
       {0, 1, 2, 3, 4, 0, 1, 2, 3, 9, 10}, {Open, Open, Open, Open, None, Open, Open, Open, Open, None, None}},
      {"the duplicate first", {10, 9, 8, 6, 5, 7},
       {0, 1, 2, 3, 4, 5, 1, 2, 3, 9, 0}, {Open, Open, Open, Open, None, None, Open, Open, Open, None, Open}},
  };
  for (const Case& c : cases) {
    PerBlock b;
    b.add_edge(per_side(0, 1, 0), 0, 1);
    b.add_edge(per_side(1, 2, 0), 1, 2);
    b.add_edge(per_side(2, 3, 0), 2, 3);
    b.add_edge(per_side(3, 0, 0), 3, 0);
    b.add_edge({}, 0, 2);
    b.add_edge(per_side(0, 1, 1), 4, 5);  // 5: as side 0
    std::vector<Vec3> back = per_side(1, 2, 1);
    std::reverse(back.begin(), back.end());
    b.add_edge(back, 6, 5);  // 6: side 1 backwards
    b.add_edge(per_side(2, 3, 1), 6, 7);  // 7
    back = per_side(3, 0, 1);
    std::reverse(back.begin(), back.end());
    b.add_edge(back, 4, 7);  // 8: side 3 backwards
    b.add_edge({}, 4, 6);    // 9
    b.add_edge(per_side(0, 1, 1), 4, 5);  // 10: side 0 again
    b.add_face({0, 1, 2, 3, 4});
    b.add_face(c.slave_edges);
    const Vec3 up{0, 0, 1};
    const PeriodicMatch m = b.match({{up, 0, 1}});
    EXPECT_FALSE(m.faces[0].is_copy) << c.what;
    EXPECT_EQ(m.faces[1], (PeriodicFace{true, 0, up})) << c.what;
    std::vector<std::vector<double>> samples = per_scattered_samples(b, 7);
    const auto root_samples = samples;
    periodic::copy_partner(m.edges, samples, b.curves, per_normalise);
    for (std::uint32_t e = 0; e < 11; ++e) {
      const PeriodicEdge& r = m.edges[e];
      EXPECT_EQ(r.mode, c.mode[e]) << c.what << " edge " << e;
      if (r.mode == None) {
        EXPECT_EQ(samples[e], root_samples[e]) << c.what << " edge " << e;
        continue;
      }
      EXPECT_EQ(r.partner, c.partner[e]) << c.what << " edge " << e;
      if (r.partner == e) {
        EXPECT_EQ(r, (PeriodicEdge{e, 1.0, 0.0, Open})) << c.what;
        continue;
      }
      // A side running backwards reads its root from the far end: (−1, T_b).
      const bool backwards = e == 6 || e == 8;
      EXPECT_EQ(r.scale, backwards ? -1.0 : 1.0) << c.what << " edge " << e;
      EXPECT_EQ(r.shift, backwards ? b.end(e) : 0.0) << c.what << " edge " << e;
      EXPECT_TRUE(per_map_holds(b, e, r, up)) << c.what;
      std::vector<Vec3> root_points = per_edge_points(b, r.partner, samples[r.partner]);
      root_points.push_back(b.at(r.partner, b.end(r.partner)));
      std::vector<Vec3> member_points = per_edge_points(b, e, samples[e]);
      member_points.push_back(b.at(e, b.end(e)));
      EXPECT_TRUE(per_same_points(root_points, member_points, up)) << c.what << " edge " << e;
    }
  }
}

TEST(SurfacePeriodic, ForwardIsTriedBeforeReverse) {
  // Open edges that run out and back along one line pass the probes both ways; the
  // forward map wins, for the open pair and for the closed one.
  for (const bool closed : {false, true}) {
    PerBlock b;
    const std::vector<Vec3> there_and_back = {{0, 0, 0}, {0.7, 0.2, 0}, {0, 0, 0}};
    b.add_edge(there_and_back, 0, closed ? 0 : 1);
    b.add_edge(per_moved(there_and_back, {0, 0, 1}), 2, closed ? 2 : 3);
    b.add_face({0});
    b.add_face({1});
    const PeriodicMatch m = b.match({{{0, 0, 1}, 0, 1}});
    EXPECT_EQ(m.edges[1].scale, 1.0) << closed;
    EXPECT_NEAR(m.edges[1].shift, 0.0, 1e-15) << closed;
  }
}

TEST(SurfacePeriodic, LengthsApartByMoreThanTheToleranceNeverMatch) {
  // The slave side is the master's moved up, with a thin spike of height h beyond the
  // last probe: the probes still meet, the lengths differ by 2h.
  struct Case {
    double spike;
    bool matched;
  };
  const Case cases[] = {{0.2 * PER_TOL, true}, {0.45 * PER_TOL, true}, {0.55 * PER_TOL, false}, {3 * PER_TOL, false}};
  for (const Case& c : cases) {
    PerBlock b;
    b.add_edge({{0, 0, 0}, {1, 0, 0}}, 0, 1);
    b.add_edge({{0, 0, 1}, {0.9, 0, 1}, {0.9, c.spike, 1}, {0.9, 0, 1}, {1, 0, 1}}, 2, 3);
    b.add_face({0});
    b.add_face({1});
    const PeriodicMatch m = b.match({{{0, 0, 1}, 0, 1}});
    EXPECT_EQ(m.edges[1].mode, c.matched ? PeriodicMode::Open : PeriodicMode::None) << c.spike;
    EXPECT_TRUE(m.faces[1].is_copy);
  }
}

// One polygonal circle per face; the slave circle's seam sits elsewhere and it may run
// the other way; either edge may have the smaller id.
TEST(SurfacePeriodic, CirclesWithDifferentSeamsCarryTheSamePoints) {
  struct Case {
    const char* what;
    int seam_side;
    double seam;
    bool backwards;
    bool slave_first;  // the slave's edge has id 0 and is the root
  };
  const Case cases[] = {
      {"seam at another vertex", 7, 0.0, false, false},
      {"seam inside a side", 30, 0.37, false, false},
      {"backwards, seam inside a side", 11, 0.61, true, false},
      {"backwards, seam at another vertex", 40, 0.0, true, true},
      {"seam inside a side, slave root", 3, 0.25, false, true},
      {"same seam, backwards", 0, 0.0, true, false},
  };
  const Vec3 offset{0.3, -0.2, 2.0};
  for (const Case& c : cases) {
    PerBlock b;
    const std::vector<Vec3> master = per_polygon({0, 0, 0}, 1.0, 48, 0, 0.0, false);
    const std::vector<Vec3> slave = per_moved(per_polygon({0, 0, 0}, 1.0, 48, c.seam_side, c.seam, c.backwards), offset);
    const std::uint32_t ma = c.slave_first ? 1 : 0, sb = 1 - ma;
    if (c.slave_first) b.add_edge(slave, 1, 1), b.add_edge(master, 0, 0);
    else b.add_edge(master, 0, 0), b.add_edge(slave, 1, 1);
    b.add_face({ma});
    b.add_face({sb});
    const PeriodicMatch m = b.match({{offset, 0, 1}});
    const PeriodicEdge& r = m.edges[1];
    ASSERT_EQ(r.mode, PeriodicMode::Closed) << c.what;
    ASSERT_EQ(r.partner, 0u) << c.what;
    EXPECT_EQ(r.scale, c.backwards ? -1.0 : 1.0) << c.what;
    EXPECT_EQ(m.edges[0], (PeriodicEdge{0, 1.0, 0.0, PeriodicMode::Closed})) << c.what;
    const Vec3 root_to_member = c.slave_first ? scale(offset, -1.0) : offset;
    EXPECT_TRUE(per_map_holds(b, 1, r, root_to_member)) << c.what;
    std::vector<std::vector<double>> samples = per_scattered_samples(b, 11);
    periodic::copy_partner(m.edges, samples, b.curves, per_normalise);
    EXPECT_TRUE(per_same_points(per_edge_points(b, 0, samples[0]), per_edge_points(b, 1, samples[1]), root_to_member))
        << c.what;
  }
}

// A member circle a little longer than its root (within the tolerance) whose seam lies
// just past the root's: its seam, in root parameters, falls just short of the root's
// end and must be wrapped by the root's length, not its own, to stay a sample.
TEST(SurfacePeriodic, SeamJustPastTheRootsStaysASampleOfTheRoot) {
  const double stretch = 5e-10 / (2 * PER_PI);  // the member is longer by 5e-10
  for (const double seam_gap : {1.2e-9, 1.4e-9}) {
    PerBlock b;
    const std::vector<Vec3> root = per_polygon({0, 0, 0}, 1.0, 64, 0, 0.0, false);
    // The member: the root's circle scaled by 1 + stretch about its centre and moved,
    // starting seam_gap before the root's seam on the closing side.
    std::vector<Vec3> member = per_polygon({0, 0, 0}, 1.0, 64, 63, 1.0 - seam_gap / norm(sub(root[1], root[0])), false);
    const Vec3 offset{0, 0, 1};
    for (Vec3& p : member) p = add(scale(p, 1.0 + stretch), offset);
    b.add_edge(root, 0, 0);
    b.add_edge(member, 1, 1);
    b.add_face({0});
    b.add_face({1});
    const PeriodicMatch m = b.match({{offset, 0, 1}});
    ASSERT_EQ(m.edges[1].mode, PeriodicMode::Closed);
    EXPECT_GT(b.end(1), b.end(0));
    EXPECT_NEAR(m.edges[1].shift, seam_gap, 1e-11);
    std::vector<std::vector<double>> samples = {{1.0, 2.0, 3.0, 4.0, 5.0}, {}};
    periodic::copy_partner(m.edges, samples, b.curves, per_normalise);
    // The root gained a sample just before its end, at the member's seam.
    ASSERT_EQ(samples[0].size(), 6u) << seam_gap;
    EXPECT_NEAR(samples[0].back(), b.end(0) - seam_gap, 1e-11);
    EXPECT_TRUE(per_same_points(per_edge_points(b, 0, samples[0]), per_edge_points(b, 1, samples[1]), offset))
        << seam_gap;
  }
}

// Faces at z = 0, 1 and 2, each with a circle and a straight side; the middle face is
// the slave of the first pair and the master of the second. The top face's edges have
// the smallest ids, so they root both classes.
TEST(SurfacePeriodic, ChainedPairsFormOneClassRootedAtTheSmallestEdge) {
  PerBlock b;
  const double heights[] = {2, 0, 1};  // of the faces of edges (0, 1), (2, 3), (4, 5)
  const int seams[] = {5, 0, 20};
  const bool backwards[] = {true, false, false};
  for (int k = 0; k < 3; ++k) {
    const Vec3 up{0, 0, heights[k]};
    const std::uint32_t v = 2 * static_cast<std::uint32_t>(k);
    b.add_edge(per_moved(per_polygon({0, 0, 0}, 0.4, 32, seams[k], 0.25 * k, backwards[k]), up), 10 + v, 10 + v);
    std::vector<Vec3> side = {{-1, -1, heights[k]}, {1, -1, heights[k]}};
    if (k == 2) std::reverse(side.begin(), side.end());
    b.add_edge(side, v, v + 1);
  }
  b.add_face({2, 3});  // z = 0
  b.add_face({4, 5});  // z = 1
  b.add_face({0, 1});  // z = 2
  const Vec3 up{0, 0, 1};
  const PeriodicMatch m = b.match({{up, 0, 1}, {up, 1, 2}});
  EXPECT_EQ(m.faces[1], (PeriodicFace{true, 0, up}));
  EXPECT_EQ(m.faces[2], (PeriodicFace{true, 1, up}));
  std::vector<std::vector<double>> samples = per_scattered_samples(b, 3);
  periodic::copy_partner(m.edges, samples, b.curves, per_normalise);
  for (std::uint32_t e = 0; e < 6; ++e) {
    const PeriodicEdge& r = m.edges[e];
    const std::uint32_t root = e % 2;
    EXPECT_EQ(r.partner, root) << e;
    EXPECT_EQ(r.mode, root == 0 ? PeriodicMode::Closed : PeriodicMode::Open) << e;
    const Vec3 offset{0, 0, heights[e / 2] - heights[0]};
    EXPECT_TRUE(per_map_holds(b, e, r, offset)) << e;
    std::vector<Vec3> root_points = per_edge_points(b, root, samples[root]);
    std::vector<Vec3> member_points = per_edge_points(b, e, samples[e]);
    if (root == 1) root_points.push_back(b.at(1, b.end(1))), member_points.push_back(b.at(e, b.end(e)));
    EXPECT_TRUE(per_same_points(root_points, member_points, offset)) << e;
  }
}

TEST(SurfacePeriodic, IdsOutOfRangeAreInternalErrors) {
  PerBlock b;
  b.add_edge(per_side(0, 1, 0), 0, 1);
  b.add_face({0});
  b.add_face({3});
  EXPECT_THROW(b.match({{{0, 0, 1}, 0, 2}}), quellon::InternalError);
  EXPECT_THROW(b.match({{{0, 0, 1}, 0, 1}}), quellon::InternalError);
}

// gmsh meshes a box with a round hole whose bottom and top faces and whose x faces are
// periodic, copying each master curve's nodes onto its slave curves. Matched from the
// curves alone, with every edge sampled at gmsh's own nodes, our classes are gmsh's and
// the samples copied onto each member are gmsh's nodes on that curve.
TEST(SurfacePeriodic, MatchesGmshPeriodicBox) {
  constexpr int kSteps = 4096;
  const nlohmann::json out = tessark::testing::python_reference("gmsh_periodic_box.py", {{"size", 0.1}, {"polyline", kSteps}});
  ASSERT_TRUE(out.is_object()) << "gmsh reference failed";
  PerBlock b;
  std::map<int, std::uint32_t> edge_of_tag, face_of_tag;
  std::vector<std::vector<Vec3>> gmsh_nodes;
  std::vector<std::vector<double>> samples;
  for (const auto& c : out["curves"]) {
    std::vector<Vec3> polyline;
    for (const auto& p : c["polyline"]) polyline.push_back({p[0], p[1], p[2]});
    const std::uint32_t e = b.add_edge(polyline, c["ends"][0], c["ends"][1]);
    edge_of_tag[c["tag"]] = e;
    // A node's own parameter u lies at a fractional step of the polyline: its arc
    // length interpolates the lengths there.
    const double u0 = c["range"][0], u1 = c["range"][1];
    const std::vector<double>& lens = b.curves[e]->lens;
    ASSERT_EQ(lens.size(), static_cast<std::size_t>(kSteps + 1));
    gmsh_nodes.emplace_back();
    samples.emplace_back();
    for (const auto& n : c["nodes"]) {
      gmsh_nodes.back().push_back({n[1], n[2], n[3]});
      const double step = (static_cast<double>(n[0]) - u0) / (u1 - u0) * kSteps;
      const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(step), kSteps - 1);
      samples.back().push_back(lens[k] + (step - static_cast<double>(k)) * (lens[k + 1] - lens[k]));
    }
  }
  for (const auto& s : out["surfaces"]) {
    std::vector<std::uint32_t> edges;
    for (const auto& c : s["curves"]) edges.push_back(edge_of_tag.at(c));
    face_of_tag[s["tag"]] = static_cast<std::uint32_t>(b.face_edges.size());
    b.add_face(edges);
  }
  std::vector<PeriodicPair> pairs;
  for (const auto& p : out["pairs"]) pairs.push_back({{p[2][0], p[2][1], p[2][2]}, face_of_tag.at(p[0]), face_of_tag.at(p[1])});
  const PeriodicMatch m = b.match(pairs);
  for (const PeriodicPair& p : pairs) EXPECT_EQ(m.faces[p.slave], (PeriodicFace{true, p.master, p.translation}));

  // gmsh's classes: follow each curve's master to the end of the chain.
  const std::size_t edge_count = b.curves.size();
  std::vector<std::uint32_t> gmsh_root(edge_count);
  std::vector<bool> gmsh_related(edge_count, false);
  for (const auto& c : out["curves"]) {
    const std::uint32_t e = edge_of_tag.at(c["tag"]), master = edge_of_tag.at(c["master"]);
    gmsh_root[e] = master;
    if (master != e) gmsh_related[e] = gmsh_related[master] = true;
  }
  for (int pass = 0; pass < 4; ++pass)
    for (std::uint32_t e = 0; e < edge_count; ++e) gmsh_root[e] = gmsh_root[gmsh_root[e]];
  for (std::uint32_t e = 0; e < edge_count; ++e) {
    EXPECT_EQ(m.edges[e].mode != PeriodicMode::None, gmsh_related[e]) << "edge " << e;
    for (std::uint32_t f = 0; f < edge_count; ++f) {
      if (gmsh_related[e] && gmsh_related[f]) {
        EXPECT_EQ(m.edges[e].partner == m.edges[f].partner, gmsh_root[e] == gmsh_root[f]) << e << " " << f;
      }
    }
  }

  periodic::copy_partner(m.edges, samples, b.curves, per_normalise);
  int members = 0;
  for (std::uint32_t e = 0; e < edge_count; ++e) {
    if (m.edges[e].mode == PeriodicMode::None || m.edges[e].partner == e) continue;
    ++members;
    std::vector<Vec3> ours;
    for (const double t : samples[e]) ours.push_back(b.at(e, t));
    ASSERT_EQ(ours.size(), gmsh_nodes[e].size()) << "edge " << e;
    // Our points lie on chords of 4096-step polylines; gmsh's on the true curves.
    for (std::size_t k = 0; k < ours.size(); ++k) {
      double nearest = 1.0;
      for (const Vec3& g : gmsh_nodes[e]) nearest = std::min(nearest, norm(sub(ours[k], g)));
      EXPECT_LT(nearest, 1e-6) << "edge " << e << " sample " << k;
    }
  }
  EXPECT_EQ(members, 8);
}
