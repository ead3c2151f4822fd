// The pieces of an atlas on small hand-made faces: growth within the cone and without
// projected overlaps, the merging of small pieces and of the pieces around short
// boundary loops, and the renumbering.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "atlas_support.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces_and_cuts.hpp"
#include "geometry-kernel/tet/surface/atlas/projection.hpp"

namespace tessark {
namespace {

using atlas::Pieces;
using testing::HandFace;

// Growth alone on a hand-made face.
Pieces grown(const HandFace& f) {
  const auto facets = atlas::read_facets(f.plc, f.model, 0);
  return atlas::grow_pieces(facets, atlas::edge_facets_of(facets));
}

// Every stage up to the renumbering at the constant size h, with these boundary loops.
Pieces merged(const HandFace& f, double h, const std::vector<Vec3>& samples = {},
              const std::vector<std::vector<std::uint32_t>>& loops = {}) {
  const SizeField field = testing::constant_size(h);
  const atlas::FaceSize size{&field};
  const auto facets = atlas::read_facets(f.plc, f.model, 0);
  const auto edges = atlas::edge_facets_of(facets);
  Pieces pieces = atlas::grow_pieces(facets, edges);
  atlas::merge_small_pieces(pieces, facets, edges, size);
  atlas::merge_short_loops(pieces, facets, edges, samples, loops, size);
  atlas::renumber(pieces);
  return pieces;
}

// An n x n grid of unit squares in the plane z = c, each split into two triangles.
HandFace flat_grid(int n, double c) {
  std::vector<Vec3> points;
  std::vector<PlcTriangle> triangles;
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) points.push_back({double(i), double(j), c});
  auto at = [&](int i, int j) { return static_cast<std::uint32_t>(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      triangles.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      triangles.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  return HandFace(points, triangles);
}

TEST(AtlasPieces, FlatConnectedFacetsMakeOnePieceAndLooseOnesTheirOwn) {
  const Pieces flat = grown(flat_grid(4, 0.3));
  EXPECT_EQ(flat.directions, (std::vector<Vec3>{{0, 0, 1}}));
  EXPECT_EQ(flat.piece_of, std::vector<std::uint32_t>(32, 0));

  // Coplanar facets that share a corner or nothing are separate pieces, in seed order.
  const HandFace loose({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}, {5, 5, 0}, {6, 5, 0}, {5, 6, 0}},
                       {{0, 1, 2}, {1, 3, 4}, {5, 6, 7}});
  EXPECT_EQ(grown(loose).piece_of, (std::vector<std::uint32_t>{0, 1, 2}));
}

// A band round the z axis: 64 columns, 8 rows, radius 1, facing outwards.
HandFace cylinder_band() {
  std::vector<Vec3> points;
  std::vector<PlcTriangle> triangles;
  constexpr int columns = 64, rows = 8;
  for (int j = 0; j <= rows; ++j)
    for (int i = 0; i < columns; ++i) {
      const double a = 2 * std::numbers::pi * i / columns;
      points.push_back({std::cos(a), std::sin(a), 0.125 * j});
    }
  auto at = [&](int i, int j) { return static_cast<std::uint32_t>(j * columns + i % columns); };
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < columns; ++i) {
      triangles.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      triangles.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  return HandFace(points, triangles);
}

// Every facet of every piece lies within the cone (cosine) of its piece's direction,
// and no two of a piece's facets overlap in the piece's projection.
void expect_flat_pieces(const HandFace& f, const Pieces& pieces, double cone) {
  const auto facets = atlas::read_facets(f.plc, f.model, 0);
  ASSERT_EQ(pieces.piece_of.size(), facets.corners.size());
  std::vector<std::vector<std::uint32_t>> members(pieces.directions.size());
  for (std::uint32_t i = 0; i < pieces.piece_of.size(); ++i) {
    ASSERT_LT(pieces.piece_of[i], members.size());
    members[pieces.piece_of[i]].push_back(i);
  }
  for (std::size_t p = 0; p < members.size(); ++p) {
    EXPECT_FALSE(members[p].empty()) << p;
    const atlas::PieceProjection frame(pieces.directions[p], 1.0);
    for (std::size_t i = 0; i < members[p].size(); ++i) {
      const std::uint32_t a = members[p][i];
      EXPECT_GE(vec3::dot(pieces.directions[p], facets.normals[a]), cone) << "facet " << a;
      for (std::size_t j = 0; j < i; ++j)
        EXPECT_FALSE(testing::interiors_overlap(frame.project(facets.corners[a]),
                                                frame.project(facets.corners[members[p][j]])))
            << "piece " << p << ": facets " << a << " and " << members[p][j];
    }
  }
}

TEST(AtlasPieces, CylinderBandSplitsWithinFiftyDegrees) {
  const HandFace band = cylinder_band();
  const Pieces pieces = grown(band);
  // A piece spans at most 100 degrees of the 360: at least four pieces.
  EXPECT_GE(pieces.directions.size(), 4u);
  EXPECT_LE(pieces.directions.size(), 8u);
  expect_flat_pieces(band, pieces, 0.6427876096865394);
  // Every column (its 16 facets share their normal up to the row) is one piece's.
  for (int i = 0; i < 64; ++i)
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 2; ++k) EXPECT_EQ(pieces.piece_of[128 * j + 2 * i + k], pieces.piece_of[2 * i]) << i;
  // Small pieces, all of them at a huge size, merge only within 60 degrees.
  expect_flat_pieces(band, merged(band, 1e6), 0.5000000000000001);
}

TEST(AtlasPieces, SpiralRampSplitsWhereItsProjectionWouldOverlapItself) {
  // One and a half turns of a shallow ramp (radii 0.5 to 1, rising 0.2 a turn): every
  // normal within 3 degrees of +z, so only the overlap test can stop a piece.
  std::vector<Vec3> points;
  std::vector<PlcTriangle> triangles;
  constexpr int steps = 144;
  for (int i = 0; i <= steps; ++i) {
    const double a = 3 * std::numbers::pi * i / steps;
    for (const double r : {0.5, 1.0}) points.push_back({r * std::cos(a), r * std::sin(a), 0.1 * a / std::numbers::pi});
  }
  for (std::uint32_t i = 0; i < steps; ++i) {
    const std::uint32_t in = 2 * i, out = 2 * i + 1;
    triangles.push_back({in, out, out + 2});
    triangles.push_back({in, out + 2, in + 2});
  }
  const HandFace ramp(points, triangles);
  const Pieces pieces = grown(ramp);
  EXPECT_GE(pieces.directions.size(), 2u);
  expect_flat_pieces(ramp, pieces, 0.6427876096865394);
  // The first piece takes most of the first turn (300 degrees at least), the rest is
  // over it.
  EXPECT_EQ(pieces.piece_of[2 * (steps * 5 / 9) - 1], 0u);
  EXPECT_NE(pieces.piece_of.back(), 0u);
  // Merging small pieces (all are small at a huge size) keeps them free of overlaps.
  const Pieces after = merged(ramp, 1e6);
  EXPECT_GE(after.directions.size(), 2u);
  expect_flat_pieces(ramp, after, 0.5000000000000001);
}

TEST(AtlasPieces, DegenerateFacetFacesUpAndJoinsOnlyWithinTheCone) {
  // A zero-area facet (collinear corners) on an edge of a flat square.
  const std::vector<Vec3> points{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 1, 0}};
  for (const bool up : {true, false}) {
    const std::vector<PlcTriangle> square =
        up ? std::vector<PlcTriangle>{{0, 1, 2}, {0, 2, 3}} : std::vector<PlcTriangle>{{0, 2, 1}, {0, 3, 2}};
    std::vector<PlcTriangle> triangles = square;
    triangles.push_back({2, 4, 3});  // 3, 2 and 4 lie on y = 1
    const HandFace f(points, triangles);
    const auto facets = atlas::read_facets(f.plc, f.model, 0);
    EXPECT_EQ(facets.normals[2], (Vec3{0, 0, 1}));
    EXPECT_EQ(grown(f).piece_of, (std::vector<std::uint32_t>{0, 0, up ? 0u : 1u})) << up;
  }
}

TEST(AtlasPieces, ProjectionTakesSharedEdgesAndRefusesOverlaps) {
  atlas::PieceProjection p({0, 0, 1}, 0.5);
  EXPECT_TRUE(p.insert_triangle({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}));
  EXPECT_TRUE(p.insert_triangle({{{1, 0, 0}, {1, 1, 0}, {0, 1, 0}}}));  // shares an edge
  EXPECT_TRUE(p.insert_triangle({{{1, 1, 5}, {2, 1, 0}, {1, 2, 0}}}));  // shares a corner only
  EXPECT_FALSE(p.insert_triangle({{{0.2, 0.2, 1}, {0.6, 0.2, 1}, {0.2, 0.6, 1}}}));  // above the first
  EXPECT_TRUE(p.insert_triangle({{{0, 0, 0}, {1, 0, 0}, {0.5, -0.1, 3}}}));   // below the first
  EXPECT_FALSE(p.insert_triangle({{{0, 0, 0}, {1, 0, 0}, {0.5, 0.1, 3}}}));  // folded back over it
  EXPECT_EQ(p.triangles.size(), 4u);
  // A refusal changes nothing: the overlapping triangle is still refused, a free one fits.
  EXPECT_FALSE(p.insert_triangle({{{0.2, 0.2, 1}, {0.6, 0.2, 1}, {0.2, 0.6, 1}}}));
  EXPECT_TRUE(p.insert_triangle({{{5, 5, 0}, {6, 5, 0}, {5, 6, 0}}}));
}

// The grid search of a projection finds every overlap a test of all pairs finds: random
// triangles from a tenth of a cell to hundreds of cells wide, on both sides of the
// origin and far from it, each tried against all accepted before and accepted when it
// overlaps none (so that the grid fills with many tiles and long cell lists).
TEST(AtlasPieces, ProjectionFindsTheOverlapsThatAllPairsFind) {
  struct Case {
    const char* what;
    double centre, spread, smallest, largest;
    int count;
  } cases[] = {
      {"small triangles about the origin", 0.0, 40.0, 0.05, 1.5, 3000},
      {"mixed sizes far from the origin", -1e5, 60.0, 0.1, 200.0, 1500},
      {"large triangles over few cells", 3.0, 5.0, 5.0, 50.0, 300},
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> place(c.centre - c.spread, c.centre + c.spread), unit(0, 1);
    atlas::PieceProjection projection({0, 0, 1}, 0.5);
    std::vector<Triangle2> accepted;
    int refused = 0;
    for (int i = 0; i < c.count; ++i) {
      const double x = place(rng), y = place(rng);
      const double size = c.smallest * std::pow(c.largest / c.smallest, unit(rng));
      Triangle3 t;
      for (Vec3& p : t) p = {x + size * (unit(rng) - 0.5), y + size * (unit(rng) - 0.5), unit(rng)};
      const Triangle2 flat = projection.project(t);
      bool expected = true;
      for (std::uint32_t j = 0; j < accepted.size() && expected; ++j)
        expected = !chart::triangles_overlap(accepted, j, flat);
      ASSERT_EQ(projection.insert_triangle(t), expected) << c.what << " triangle " << i;
      if (expected)
        accepted.push_back(flat);
      else
        ++refused;
    }
    EXPECT_EQ(projection.triangles.size(), accepted.size()) << c.what;
    EXPECT_GT(refused, 0) << c.what;
    EXPECT_GT(accepted.size(), 10u) << c.what;
  }
}

// Needles up to a billion cells long (an imported surface with a vertex thrown far
// out): spread over their cells they took minutes and gigabytes; the grid keeps them
// apart and still finds every overlap that a test of all pairs finds.
TEST(AtlasPieces, ProjectionOfNeedlesFindsTheOverlapsThatAllPairsFind) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> place(-40.0, 40.0), unit(0, 1);
  atlas::PieceProjection projection({0, 0, 1}, 0.5);
  std::vector<Triangle2> accepted;
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    const double x = place(rng), y = place(rng), angle = 2 * std::numbers::pi * unit(rng);
    const bool needle = i % 4 == 0;
    const double length = needle ? std::pow(10.0, 9 * unit(rng)) : 0.1 + 2 * unit(rng);
    const double width = needle ? 0.05 + unit(rng) : length;
    const Vec3 d{std::cos(angle), std::sin(angle), 0}, n{-d[1], d[0], 0};
    const Vec3 p{x, y, unit(rng)};
    const Vec3 tip = vec3::add(p, vec3::scale(d, length));
    const Triangle3 t{p, vec3::add(tip, vec3::scale(n, width / 2)), vec3::sub(tip, vec3::scale(n, width / 2))};
    const Triangle2 flat = projection.project(t);
    bool expected = true;
    for (std::uint32_t j = 0; j < accepted.size() && expected; ++j) expected = !chart::triangles_overlap(accepted, j, flat);
    ASSERT_EQ(projection.insert_triangle(t), expected) << "triangle " << i;
    if (expected)
      accepted.push_back(flat);
    else
      ++refused;
  }
  EXPECT_EQ(projection.triangles.size(), accepted.size());
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted.size(), 10u);
}

// The corner reached from the midpoint of edge a-b by `length` across the edge, away
// from `inside` in the plane z = 0 and tilted down out of it by `angle` degrees.
Vec3 fold(const Vec3& a, const Vec3& b, const Vec3& inside, double length, double angle) {
  const Vec3 m = vec3::scale(vec3::add(a, b), 0.5);
  const Vec3 e = vec3::sub(b, a);
  Vec3 out{-e[1], e[0], 0};
  if (vec3::dot(out, vec3::sub(inside, m)) > 0) out = vec3::scale(out, -1);
  out = vec3::div(out, vec3::norm(out));
  const double t = angle * std::numbers::pi / 180;
  return vec3::add(m, vec3::scale(vec3::add(vec3::scale(out, std::cos(t)), Vec3{0, 0, -std::sin(t)}), length));
}

TEST(AtlasPieces, PieceIsSmallOnlyBelowHalfTheSize) {
  // A 3-4-5 triangle (2A/P = 12/12 = 1 exactly) and a larger one folded 55 degrees down
  // across its hypotenuse: two pieces, the first small once h exceeds 2.
  const Vec3 a{0, 0, 0}, b{3, 0, 0}, c{0, 4, 0};
  const HandFace f({a, b, c, fold(b, c, a, 4, 55)}, {{0, 1, 2}, {2, 1, 3}});
  EXPECT_EQ(grown(f).directions.size(), 2u);
  EXPECT_EQ(merged(f, 2.0).directions.size(), 2u);
  EXPECT_EQ(merged(f, std::nextafter(2.0, 3.0)).piece_of, (std::vector<std::uint32_t>{0, 0}));
  // Beyond 60 degrees nothing merges, small or not.
  const HandFace steep({a, b, c, fold(b, c, a, 4, 65)}, {{0, 1, 2}, {2, 1, 3}});
  EXPECT_EQ(merged(steep, 1e6).directions.size(), 2u);
}

TEST(AtlasPieces, SmallPieceJoinsTheLongerSharedOutlineThenTheLowerIndex) {
  // A small triangle with two large neighbours folded 55 degrees across its two slanted
  // edges, which are mirror images: equal shared lengths. A third neighbour across the
  // base, folded as well, shares a longer edge when `base` is long.
  // Only the small triangle is small at size h (2A/P about 0.36 at base 1 and 0.54 at
  // base 2; the large ones 0.47 and more at base 1, 0.82 and more at base 2).
  struct Case {
    double base;
    double h;
    std::vector<int> order;  // facet order: 0 the small one, 1 left, 2 right, 3 below
    int partner;             // the facet the small one joins
  };
  for (const Case& k : {Case{1.0, 0.8, {0, 1, 2, 3}, 1}, Case{1.0, 0.8, {0, 2, 1, 3}, 2},
                        Case{1.0, 0.8, {3, 2, 1, 0}, 2}, Case{2.0, 1.2, {0, 1, 2, 3}, 3}}) {
    const Vec3 l{-k.base / 2, 0, 0}, r{k.base / 2, 0, 0}, top{0, 1.5, 0};
    const std::vector<Vec3> points{l, r, top, fold(top, l, r, 10, 55), fold(r, top, l, 10, 55), fold(l, r, top, 10, 55)};
    const std::vector<PlcTriangle> by_facet{{0, 1, 2}, {0, 2, 3}, {2, 1, 4}, {1, 0, 5}};
    std::vector<PlcTriangle> triangles;
    for (int i : k.order) triangles.push_back(by_facet[i]);
    const HandFace f(points, triangles);
    ASSERT_EQ(grown(f).directions.size(), 4u);
    const Pieces pieces = merged(f, k.h);
    auto at = [&](int facet) { return pieces.piece_of[std::find(k.order.begin(), k.order.end(), facet) - k.order.begin()]; };
    EXPECT_EQ(pieces.directions.size(), 3u) << k.base;
    EXPECT_EQ(at(0), at(k.partner)) << k.base << " " << k.order[0];
  }
}

TEST(AtlasPieces, ShortLoopMergesItsPiecesIntoTheLargest) {
  // Two pieces folded 55 degrees along the edge 0-1, piece 0 of one or two facets; a
  // square loop of samples round corner 0 of side s, with size 1: short below s = 1.
  const Vec3 a{0, 0, 0}, b{10, 0, 0}, c{0, 10, 0};
  const Vec3 d = fold(a, b, c, 10, 55);
  struct Case {
    double side;
    bool extra_facet;  // piece 0 with two facets
    std::size_t loop_samples;
    std::size_t pieces;
    int direction_of;  // the facet whose normal the merged piece keeps
  };
  for (const Case& k : {Case{0.99, false, 4, 1, 1}, Case{1.0, false, 4, 2, 0}, Case{0.99, true, 4, 1, 0},
                        Case{0.99, false, 1, 2, 0}}) {
    std::vector<Vec3> points{a, b, c, d, {-10, 10, 0}};
    std::vector<PlcTriangle> triangles{{0, 1, 2}, {1, 0, 3}};
    if (k.extra_facet) triangles.push_back({0, 2, 4});
    const HandFace f(points, triangles);
    const double s = k.side / 2;
    std::vector<Vec3> samples{{-s, -s, 0}, {s, -s, 0}, {s, s, 0}, {-s, s, 0}};
    std::vector<std::uint32_t> loop{0, 1, 2, 3};
    loop.resize(k.loop_samples);
    const Pieces pieces = merged(f, 1.0, samples, {loop});
    EXPECT_EQ(pieces.directions.size(), k.pieces) << k.side << " " << k.extra_facet;
    if (k.pieces == 1) {
      const auto facets = atlas::read_facets(f.plc, f.model, 0);
      EXPECT_EQ(pieces.directions[0], facets.normals[k.direction_of]) << k.side << " " << k.extra_facet;
    }
  }
}

TEST(AtlasPieces, RenumberingKeepsTheOrderOfTheSurvivors) {
  Pieces pieces{{0, 2, 2, 0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 3}, {}, {1, 2}}};
  atlas::renumber(pieces);
  EXPECT_EQ(pieces.piece_of, (std::vector<std::uint32_t>{0, 1, 1, 0}));
  EXPECT_EQ(pieces.directions, (std::vector<Vec3>{{1, 0, 0}, {0, 0, 1}}));
  EXPECT_TRUE(pieces.members.empty());
}

TEST(AtlasPieces, FaceWithoutFacetsFails) {
  const HandFace none({}, {});
  const SizeField field = testing::constant_size(1);
  const auto result = atlas::pieces_and_cuts({none.plc, none.model, 0, {}, {}, {}, {}, {}, {}, {}, {&field}});
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().is_refine());
  EXPECT_EQ(result.error().message(), "no facets");
}

}  // namespace
}  // namespace tessark
