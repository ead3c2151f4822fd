// The size field's construction. Oracles: every leaf holds the size rule at its centre
// computed by brute force over all size points, triangles, feature segments and caps,
// and every inner cell is one that had to split; identical trees on 1 and 8 threads;
// chords of the curvature size on a sphere, a cylinder and a torus sag by the
// deviation. Tables: the build's scales, a triangle listed by two faces, the size
// points of an edge, the depth limit and an empty model.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/prim/icosphere.hpp"
#include "geometry-kernel/geom/tube.hpp"
#include "geometry-kernel/model/torus.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tests/size_tree_support.hpp"
#include "geometry-kernel/tet/sizing/facet_size.hpp"
#include "geometry-kernel/tet/sizing/features.hpp"
#include "geometry-kernel/tet/sizing/region_at.hpp"
#include "geometry-kernel/tet/sizing/tree.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

// Half-width to half-diagonal of a cube: a cell of half-width s fits in a ball of radius s sqrt(3)
// about its centre.
constexpr double kSqrt3 = 1.7320508075688772;

// Projects p on the line through a and b and clamps the parameter to the segment, so beyond an end
// the distance is to that end. A zero-length segment would divide by zero, so t is 0 and the
// distance is to a.
double segment_distance(const Vec3& p, const Vec3& a, const Vec3& b) {
  const Vec3 d = vec3::sub(b, a);
  const double len2 = vec3::dot(d, d);
  const double t = len2 > 0 ? std::clamp(vec3::dot(vec3::sub(p, a), d) / len2, 0.0, 1.0) : 0.0;
  return vec3::norm(vec3::sub(p, vec3::add(a, vec3::scale(d, t))));
}

// The size rule evaluated by brute force from the per-triangle values, the size points
// and the feature segments.
struct BruteField {
  // Both references point into the caller's objects, so the fixture and the sizing must outlive
  // this struct.
  const Plc& plc;
  const MeshSizing& sizing;
  tree::BuildScales sc;
  std::vector<SizePoint> points;
  // Two values per triangle, by triangle index. a is a size that grows with distance from the
  // triangle; b is a hard cap that does not grow and counts only for leaves near the triangle.
  std::vector<double> a, b;
  std::vector<tree::FeatureSegment> segments;
  std::shared_ptr<const BrepIndex> index;
  // Cells whose half-width is at or below this are not split, whatever size is asked for at their
  // centre.
  double s_min = 0;

  // Takes the per-triangle and per-edge inputs from the library's own helpers and replaces only
  // the search over them by plain loops. The order matters: face sizes feed the triangle rules,
  // and these feed both the facet sizes and the feature segments.
  BruteField(const SizingFixture& f, const MeshSizing& s) : plc(f.plc), sizing(s), sc(tree::build_scales(f.plc, s)) {
    const SizeSources sources = sizing::face_sizes(f.plc, f.brep, s);
    const sizing::TriangleRules rules = sizing::triangle_rules(f.plc, f.brep, s, sources);
    points = sizing::edge_size_points(f.brep, s);
    const FirstValues sheets(s.sheet_sizes), keyed(s.keyed_sizes), regions(s.solid_sizes);
    const tree::FacetSizeInput in{f.plc, s, sheets, keyed, regions, sc.hmax, rules.caps, rules.rules, sc.hmax};
    // Collects the smallest size asked for anywhere, over facets, size points and the two global
    // limits, to derive the split floor s_min.
    double hmin = std::numeric_limits<double>::max();
    for (std::uint32_t t = 0; t < f.plc.triangles.size(); ++t) {
      const tree::FacetSize fs = tree::facet_size(in, t);
      a.push_back(fs.size);
      b.push_back(fs.hard_cap);
      hmin = std::min(hmin, fs.size);
    }
    for (const SizePoint& p : points) hmin = std::min(hmin, p.h);
    hmin = std::min({hmin, s.maxh, s.limit_3});
    // Written as a negated test so that NaN fails it as well as zero, negative and infinite
    // values. All of them fall back to an eighth of the extent.
    if (!(hmin > 0 && hmin < kInf)) hmin = sc.extent / 8;
    // Half the smallest size, but at least 1e-9 of the extent, with the extent taken as 1 or more.
    // A size of 1e-12 in a unit box thus gives 1e-9 and not 5e-13.
    s_min = std::max(hmin / 2, 1e-9 * std::max(sc.extent, 1.0));
    segments = tree::feature_segments(f.plc, tree::feature_lines(f.plc), s, rules.rules, sc.hmax);
    index = BrepIndex::from_plc(f.plc);
  }

  double triangle_distance(const Vec3& c, std::size_t t) const {
    const auto& tri = plc.triangles[t];
    const Vec3 q = geom::closest_point_on_triangle(c, plc.vertices[tri[0]], plc.vertices[tri[1]], plc.vertices[tri[2]]);
    return vec3::norm(vec3::sub(c, q));
  }

  // The size at a cell's centre before the leaf's cap.
  double size(const Vec3& c) const {
    // The region holding the centre decides which solid size applies to the cell.
    const std::uint32_t r = tree::region_at({plc, *index, sc.box_min, sc.box_max}, c);
    double own = sc.hmax;
    for (const auto& [id, h] : sizing.solid_sizes)
      if (id == r && r != 0) {
        // The first entry for a region wins and later duplicates are ignored. Region 0 takes no
        // solid size even if the list names it, so it keeps hmax.
        own = h;
        break;
      }
    const double g = sc.grading;
    // These bounds are flat: they hold at the centre as they are, while the sources below are
    // relaxed by their distance from it.
    double h = std::min({own, sc.hmax, sizing.maxh, sizing.limit_3});
    // A source's size grows linearly with distance at slope g. With g 0.3 a point of size 0.05
    // allows 0.05 + 0.3 * 0.5 = 0.2 half a unit away. The smallest result over points, triangles
    // and segments is kept.
    for (const SizePoint& p : points) h = std::min(h, p.h + g * vec3::norm(vec3::sub(c, p.at)));
    for (std::size_t t = 0; t < a.size(); ++t) h = std::min(h, a[t] + g * triangle_distance(c, t));
    for (const auto& seg : segments) h = std::min(h, seg.size + g * segment_distance(c, seg.a, seg.b));
    return h;
  }

  // Adds the hard caps to the graded size. s is the cell's half-width, and a triangle counts when
  // it meets the ball around the cell, which can reach a little outside the cube itself.
  double leaf_size(const Vec3& c, double s) const {
    double h = size(c);
    for (std::size_t t = 0; t < b.size(); ++t)
      if (triangle_distance(c, t) <= s * kSqrt3) h = std::min(h, b[t]);
    return h;
  }
};

// Every cell of the tree with its node, in any order.
std::vector<SizeCell> all_cells(const SizeField& f) {
  std::vector<SizeCell> out, open{root_cell(f)};
  while (!open.empty()) {
    // Copied, since pop_back destroys the element and the pushes below may move the vector's
    // storage.
    const SizeCell c = open.back();
    open.pop_back();
    out.push_back(c);
    const SizeNode n = f.node(c.node);
    if (!n.is_leaf())
      for (const SizeCell& k : child_cells(c, n.children)) open.push_back(k);
  }
  return out;
}

// Checks both directions of the split rule, so a tree that is too coarse fails at a leaf and one
// that is too fine fails at an inner cell. It builds the field and the brute-force oracle from the
// same inputs and walks all cells once.
void expect_brute_force_tree(const SizingFixture& f, const MeshSizing& s) {
  const SizeField field = sizing::build(f.model(), s);
  const BruteField brute(f, s);
  std::size_t leaves = 0;
  for (const SizeCell& cell : all_cells(field)) {
    const SizeNode n = field.node(cell.node);
    // The size without the hard caps, because caps lower what a leaf stores but do not make a cell
    // split. Comparing the width with leaf_size instead would ask for splits the tree does not
    // make.
    const double h = brute.size(cell.centre);
    const double w = 2 * cell.half_width;
    if (n.is_leaf()) {
      ++leaves;
      const double expected = brute.leaf_size(cell.centre, cell.half_width);
      // The tolerance is absolute below size 1 and relative above it. Distances may be summed or
      // reached in a different way in the tree, so exact equality is not asked for.
      ASSERT_NEAR(n.size, expected, 1e-12 * std::max(1.0, expected)) << "leaf " << cell.node;
      // A leaf has one of three excuses: it is no wider than the size at its centre, it is at the
      // depth limit, or it has reached the split floor.
      EXPECT_TRUE(w <= h || cell.depth == 18 || cell.half_width <= brute.s_min) << "leaf " << cell.node;
    } else {
      // The exact negation of the leaf condition, with depth at most 17 because its children lie
      // one level deeper.
      EXPECT_TRUE(w > h && cell.depth <= 17 && cell.half_width > brute.s_min) << "inner " << cell.node;
    }
  }
  // Guards against a tree so small that the checks above would prove little.
  EXPECT_GT(leaves, 500u);
}

// A 2 x 2 x 1 box as region 1 around a cylinder of radius 0.3 as region 2, so the scene has flat
// and curved faces and two solids with sizes of their own.
SizingFixture cylinder_in_a_box() {
  OwnedScene scene;
  scene.solid(box_solid({0, 0, 0}, {2, 2, 1}), 1);
  scene.solid(prim::cylinder({1, 1, 0.2}, {0, 0, 0.6}, 16, 2, 0.3), 2);
  SizingFixture f = fixture_of(scene);
  // Changes both the facets' model and the B-rep. The sizing below names edges 0 and 5, which need
  // edges to refer to.
  add_outline_edges(f.plc, f.brep);
  return f;
}

// Turns on many kinds of size source at once, so that in different cells a different one is the
// smallest.
MeshSizing busy_sizing() {
  MeshSizing s;
  s.thickness_coefficient = 0.05;
  s.grading = 0.3;
  s.solid_sizes = {{1, 0.15}, {2, 0.08}};
  s.size_points = {{{0.2, 0.2, 0.2}, 0.05}, {{1.8, 1.7, 0.9}, 0.08}};
  // A fixed seed gives the same points on each call within one build of the test.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Points spread over the box with sizes from 0.1 to 0.4. The braces fix the order of the draws:
  // x, y, z, then size.
  for (int i = 0; i < 60; ++i) s.size_points.push_back({{2 * u(rng), 2 * u(rng), u(rng)}, 0.1 + 0.3 * u(rng)});
  s.edge_sizes = {{0, 0.07}, {5, 0.12}};
  s.limit_3 = 0.3;
  return s;
}

}  // namespace

TEST(SizingTree, LeavesHoldTheSizeRuleByBruteForce) {
  const SizingFixture f = cylinder_in_a_box();
  expect_brute_force_tree(f, busy_sizing());
  // Relative rules, no size points: sizes from the surface and feature lines alone.
  MeshSizing plain;
  // Relative rules depend only on the radius of the bend, so this run has no absolute deviation to
  // derive from a thickness.
  plain.face_curvature_default = 0.01;
  plain.edge_curvature_default = 0.005;
  expect_brute_force_tree(f, plain);
}

TEST(SizingTree, SameTreeOnOneAndEightThreads) {
  const SizingFixture f = cylinder_in_a_box();
  const MeshSizing s = busy_sizing();
  std::vector<SizeField> fields;
  // The one-thread tree comes first and is the reference; the trees of 8 and 3 threads are
  // compared with it.
  for (const std::size_t threads : {1u, 8u, 3u})
    quellon::pool::run_with_threads(threads, [&] { fields.push_back(sizing::build(f.model(), s)); });
  for (std::size_t k = 1; k < fields.size(); ++k) {
    // Stops here on a mismatch, since the loop below reads both fields by the same index.
    ASSERT_EQ(fields[k].node_count(), fields[0].node_count());
    for (Index i = 0; i < fields[0].node_count(); ++i) {
      const SizeNode a = fields[0].node(i), b = fields[k].node(i);
      // Equal child indices at equal node indices mean that the numbering of the nodes matches
      // too, not only the shape of the tree.
      ASSERT_EQ(a.children, b.children) << i;
      // Compares bits, so a difference in the last place, which a changed order of summing could
      // cause, is a failure.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a.size), std::bit_cast<std::uint64_t>(b.size)) << i;
    }
  }
}

// A chord of length h on a circle of radius R lies R - sqrt(R^2 - h^2/4) below the arc. An order 1
// step h = sqrt(8 R d) gives a sag of about d + d^2/(2R). For R 1 and d 0.001, h^2 is 0.008 and
// the sag is 1 - sqrt(0.998) = 0.0010005.
TEST(SizingTree, ChordsOfTheCurvatureSizeSagByTheDeviation) {
  struct Case {
    const char* what;
    FacetedSolid solid;
    CarrierKind curved;
    double radius;  // of the tightest normal section
  };
  // Ring radius 1.0 and tube radius 0.3. The circle around the tube is the tightest section, so
  // 0.3 is the radius the table uses.
  PrimitiveSpec::Torus torus{1.0, 0.3, {0, 0, 0}, {0, 0, 1}, 48, 24};
  // Not const, because the loop moves each solid out into its fixture.
  Case cases[] = {
      {"sphere", prim::icosphere({0, 0, 0}, 4, 1.0), CarrierKind::Sphere, 1.0},
      {"cylinder", prim::cylinder({0, 0, 0}, {0, 0, 1}, 64, 8, 0.5), CarrierKind::Cylinder, 0.5},
      {"torus", build_torus(torus).value(), CarrierKind::Torus, 0.3},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SizingFixture f = fixture_of_solid(std::move(c.solid));
    MeshSizing s;
    s.thickness_coefficient = 0.02;
    // A limit far above the curvature sizes, here and in the facet input below, so that the bend
    // alone sets the size being measured.
    s.maxh = 100.0;
    const SizeSources sources = sizing::face_sizes(f.plc, f.brep, s);
    const sizing::TriangleRules rules = sizing::triangle_rules(f.plc, f.brep, s, sources);
    const FirstValues none({});
    const tree::FacetSizeInput in{f.plc, s, none, none, none, 100.0, rules.caps, rules.rules, 100.0};
    std::size_t curved = 0;
    for (std::uint32_t t = 0; t < f.plc.triangles.size(); ++t) {
      // Leaves out facets on other carriers, such as the flat ends of the cylinder, which have no
      // bend to sag.
      if (f.plc.carriers[f.plc.triangle_faces[t]].kind() != c.curved) continue;
      ++curved;
      const double delta = rules.rules[t].tol;
      // The tolerance is a length only for an absolute rule. For a relative one it is a fraction
      // of the radius and could not be compared with the sag.
      ASSERT_EQ(rules.rules[t].absolute, CurvatureRule::ABSOLUTE);
      const double h = tree::facet_size(in, t).size;
      const double sag = c.radius - std::sqrt(c.radius * c.radius - h * h / 4);
      ASSERT_NEAR(sag, delta, 0.01 * delta) << t;
    }
    // Fails if the filter by carrier kind let too few triangles through for the loop to mean
    // anything.
    EXPECT_GT(curved, 100u);
  }
}

TEST(SizingTree, BuildScales) {
  Plc plc;
  // The spans are 4, 2 and 2, so an extent of 4 shows that it is the longest side of the box and
  // not its diagonal, which would be 4.9.
  plc.vertices = {{0, 0, 0}, {4, 1, 2}, {1, -1, 0.5}};
  struct Case {
    const char* what;
    double maxh, grading;
    double hmax, g;
  };
  // A maxh that is infinite, negative or NaN becomes 4 / 8 = 0.5. A grading that is zero, negative
  // or NaN becomes 0.5, while 1e9 is kept: at that slope a source's size rises by 1 within 1e-9 of
  // distance, so it has no reach.
  const Case cases[] = {
      {"maxh unset: an eighth of the extent", kInf, 0.3, 0.5, 0.3},
      {"maxh negative", -1.0, 0.3, 0.5, 0.3},
      {"maxh NaN", std::nan(""), 0.3, 0.5, 0.3},
      {"maxh given", 0.2, 0.3, 0.2, 0.3},
      {"grading 0 means 0.5", 0.2, 0.0, 0.2, 0.5},
      {"grading negative means 0.5", 0.2, -2.0, 0.2, 0.5},
      {"grading NaN means 0.5", 0.2, std::nan(""), 0.2, 0.5},
      {"grading off", 0.2, 1e9, 0.2, 1e9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MeshSizing s;
    s.maxh = c.maxh;
    s.grading = c.grading;
    const tree::BuildScales sc = tree::build_scales(plc, s);
    EXPECT_EQ(sc.extent, 4.0);
    EXPECT_EQ(sc.hmax, c.hmax);
    EXPECT_EQ(sc.grading, c.g);
    EXPECT_EQ(sc.box_min, (Vec3{0, -1, 0}));
    EXPECT_EQ(sc.box_max, (Vec3{4, 1, 2}));
  }
}

TEST(SizingTree, TriangleOfTwoFacesKeepsTheStricterRuleAndSmallerCap) {
  // Two separate triangles on planar carriers. Triangle 0 will be listed by both faces and
  // triangle 1 by neither.
  const Plc plc = loose_triangles({{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}}},
                                  {Carrier{Carrier::Plane{}}, Carrier{Carrier::Plane{}}}, {{1, 0}, {1, 0}});
  struct Case {
    const char* what;
    CurvatureRule first, second;
    double first_size, second_size;
    std::size_t kept;  // 0 or 1
  };
  // The keys are sqrt(8 * 0.05) = 0.632 for the loose rule and sqrt(8 * 1e-4) = 0.0283 for the
  // strict one.
  const CurvatureRule loose{CurvatureRule::RELATIVE, 1, 0.05}, strict{CurvatureRule::ABSOLUTE, 1, 1e-4};
  // Solves (182 tol)^(1/4) = sqrt(8e-4) for tol: 182 tol must be (8e-4)^2 = 6.4e-7. This gives an
  // order 2 rule with the same key as the strict one, so a tie can be told apart by the order
  // field.
  const CurvatureRule strict_twin{CurvatureRule::ABSOLUTE, 2, 1e-4 * 8.0 * 8.0 * 1e-4 / 182.0};
  const Case cases[] = {
      {"the second is stricter", loose, strict, 0.3, 0.2, 1},
      {"the first is stricter", strict, loose, 0.1, 0.2, 0},
      {"equal keys: the earlier face", strict, strict_twin, 0.2, 0.2, 0},
  };
  // Must hold to the last bit. Otherwise the third case would test a stricter rule and not a tie.
  ASSERT_EQ(strict.key(), strict_twin.key());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BrepModel brep;
    brep.faces.resize(2);
    brep.faces[0].facets = {0};
    brep.faces[1].facets = {0};
    MeshSizing s;
    s.face_sizes = {{0, c.first_size}, {1, c.second_size}};
    s.face_curvature_default = 0.07;
    // Passes the two faces' rules in directly and does not derive them with face_sizes, so the
    // test controls the keys.
    const sizing::TriangleRules r = sizing::triangle_rules(plc, brep, s, {{c.first, c.second}, {}});
    const CurvatureRule& kept = c.kept == 0 ? c.first : c.second;
    EXPECT_EQ(r.rules[0].absolute, kept.absolute);
    EXPECT_EQ(r.rules[0].order, kept.order);
    EXPECT_EQ(r.rules[0].tol, kept.tol);
    // The cap is the smaller of the two face sizes whichever rule is kept.
    EXPECT_EQ(r.caps[0], std::min(c.first_size, c.second_size));
    // No face lists triangle 1: no cap and the relative face default.
    EXPECT_EQ(r.caps[1], kInf);
    EXPECT_EQ(r.rules[1].absolute, CurvatureRule::RELATIVE);
    EXPECT_EQ(r.rules[1].tol, 0.07);
  }
}

TEST(SizingTree, EdgeSizesBecomeSizePoints) {
  struct Case {
    const char* what;
    std::vector<Vec3> polyline;
    double h;
    std::vector<Vec3> points;
  };
  // A segment is cut into the fewest equal pieces no longer than h: 0.25 at h 0.1 makes 3 pieces
  // and 0.15 makes 2. The start of the polyline comes first, then the end of each piece, so a
  // shared corner appears once. A zero-length segment still adds its end.
  const Case cases[] = {
      {"a 2.5 h segment: 0, 1/3, 2/3 and the end", {{0, 0, 0}, {0.25, 0, 0}}, 0.1,
       {{0, 0, 0}, {0.25 / 3, 0, 0}, {0.5 / 3, 0, 0}, {0.25, 0, 0}}},
      {"a zero-length segment gives one point", {{1, 1, 1}, {1, 1, 1}}, 0.1, {{1, 1, 1}, {1, 1, 1}}},
      {"two segments", {{0, 0, 0}, {0, 0.1, 0}, {0, 0.1, 0.15}}, 0.1,
       {{0, 0, 0}, {0, 0.1, 0}, {0, 0.1, 0.075}, {0, 0.1, 0.15}}},
      {"one point", {{2, 0, 0}}, 0.1, {{2, 0, 0}}},
      {"no point", {}, 0.1, {}},
      {"zero size: nothing", {{0, 0, 0}, {1, 0, 0}}, 0.0, {}},
      {"negative size: nothing", {{0, 0, 0}, {1, 0, 0}}, -0.1, {}},
      {"infinite size: nothing", {{0, 0, 0}, {1, 0, 0}}, kInf, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BrepModel brep;
    brep.edges.resize(3);
    // Only edge 1 has a polyline; edges 0 and 2 stay empty.
    brep.edges[1].points = c.polyline;
    MeshSizing s;
    // A size point given by the user must come out unchanged and ahead of the points made from
    // edges.
    s.size_points = {{{9, 9, 9}, 0.5}};
    // Edge 1 is listed twice and the first size counts. This holds for an unusable first size too:
    // with 0, -0.1 or infinity the later 0.01 does not take its place.
    s.edge_sizes = {{1, c.h}, {1, 0.01}, {2, 0.2}};  // edge 2 has no points
    const std::vector<SizePoint> got = sizing::edge_size_points(brep, s);
    // One for the user's point. Asserted, because the loop below indexes with this offset.
    ASSERT_EQ(got.size(), 1 + c.points.size());
    EXPECT_EQ(got[0].at, (Vec3{9, 9, 9}));
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_NEAR(vec3::norm(vec3::sub(got[1 + i].at, c.points[i])), 0.0, 1e-15) << i;
      EXPECT_EQ(got[1 + i].h, c.h);
    }
  }
}

TEST(SizingTree, DepthEighteenIsALeaf) {
  SizingFixture f = fixture_of_solid(box_solid({0, 0, 0}, {1, 1, 1}));
  MeshSizing s;
  const Vec3 p{0.3, 0.3, 0.3};
  // So small that the split floor becomes 1e-9. Cells in a unit box are still far wider than that
  // at depth 18, so the depth limit is what ends the splitting.
  s.size_points = {{p, 1e-12}};
  const SizeField field = sizing::build(f.model(), s);
  EXPECT_EQ(field.depth(), 18);
  const SizeCell cell = leaf_cell_at(field, p);
  EXPECT_EQ(cell.depth, 18);
  // A leaf stores the size at its centre and size_at returns that value for the whole cell, so the
  // result at p includes the slope 0.5 times the distance from p to the centre.
  EXPECT_NEAR(field.size_at(p), 1e-12 + 0.5 * vec3::norm(vec3::sub(cell.centre, p)), 1e-18);
}

// Without geometry there is no box to divide. The build must still return a usable field whose
// only leaf answers with the size set here.
TEST(SizingTree, EmptyModelIsOneLeaf) {
  const SizingFixture f;
  MeshSizing s;
  s.setting_1 = 0.01;
  const SizeField field = sizing::build(f.model(), s);
  EXPECT_EQ(field.node_count(), 1u);
  EXPECT_EQ(field.size_at({0, 0, 0}), 0.01);
}

TEST(SizingTree, UndefinedBendWarnsOncePerFace) {
  // A pointed cone whose flat base is given a cone carrier opening away from it: every
  // base triangle's centroid lies behind that cone's apex, where it has no bend.
  FacetedSolid cone = prim::cone({0, 0, 0}, {0, 0, 1}, 16, 2, 0.5, 0.0);
  // The carriers are swapped before the fixture is made, so the facets stay flat while the sizing
  // reads a cone with apex (0,0,1) opening upwards, away from the base at z 0.
  for (Carrier& c : cone.carriers)
    if (c.kind() == CarrierKind::Plane) c = {Carrier::Cone{{0, 0, 1}, {0, 0, 1}, {1, 0, 0}, 0.5}};
  SizingFixture f = fixture_of_solid(std::move(cone));
  MeshSizing s;
  // Records are collected between begin and end, so the build has to run between the two calls.
  log::begin();
  const SizeField field = sizing::build(f.model(), s);
  const log::Session session = log::end(log::Clock::now());
  std::size_t warnings = 0;
  for (const log::LogRecord& r : session.records)
    if (r.level == log::Level::Warn && r.stage == "mesher.sizing") {
      ++warnings;
      EXPECT_NE(r.message.find("(cone)"), std::string::npos) << r.message;
    }
  // The base has more than one triangle with the same problem, but the warning is given once for
  // the face.
  EXPECT_EQ(warnings, 1u);
  // Nothing tiny: the field stays near the default size.
  EXPECT_GT(field.size_at({0, 0, 0}), 1e-3);
}
