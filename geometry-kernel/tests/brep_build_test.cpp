// The steps B-rep recovery delegates, on hand-made complexes, faces and surfaces.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/brep/build.hpp"
#include "geometry-kernel/exact/log.hpp"

namespace tessark {
namespace {

using build::AbsorbContext;
using build::Neighbour;

// Tests that expect infinity compare it with plain equality, but NaN is unequal even to itself, so
// an expected NaN has to be checked with std::isnan.
constexpr double kBuildInf = std::numeric_limits<double>::infinity();
constexpr double kBuildNaN = std::numeric_limits<double>::quiet_NaN();

// The plane z = h with an axis-aligned frame: feet of integer points are exact.
Surface plane_at(double h) { return Surface{Surface::Plane{{0, 0, h}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }

// Deviations are measured against Fixture::surfaces, not against these carriers. The kind of
// carrier only decides how much deviation build::accepts allows, so a test can swap one without
// moving any surface.
Carrier plane_carrier() { return Carrier{Carrier::Plane{{0, 0, 0}, {0, 0, 1}}}; }
Carrier cylinder_carrier() { return Carrier::cylinder({0, 0, 0}, {0, 0, 1}, 1.0); }

// A complex whose face 0 is two triangles of the unit square at z = 0, with vertex 4 at
// (0, 0, 0.3) and vertex 5 at (2, 0, 0) for shared-vertex lists; complex face i has
// carrier i.
struct Fixture {
  Plc plc;
  std::vector<BrepFace> faces;
  std::vector<std::optional<Surface>> surfaces;
  std::vector<std::vector<Neighbour>> neighbours;
  std::vector<build::SharedVertices> shared;
  // The limit 0.25 and the offsets compared with it, such as 0.375 and 0.625, are exact in binary,
  // so a deviation equal to the limit can be tested without rounding noise.
  double t0 = 0.25;

  // Every face starts as an acceptable absorber: regions (1, 0) and a surface at z = 0. Tests then
  // spoil single faces. face_count must be at least 1, because face 0 receives its facets
  // unconditionally.
  explicit Fixture(std::size_t face_count) {
    plc.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0.3}, {2, 0, 0}};
    plc.triangles = {{0, 1, 2}, {0, 2, 3}};
    for (std::uint32_t i = 0; i < face_count; ++i) {
      BrepFace f;
      f.regions = {1, 0};
      f.plc_face = i;
      f.surface = i;
      faces.push_back(f);
      plc.carriers.push_back(plane_carrier());
      surfaces.push_back(plane_at(0.0));
    }
    // Only face 0 has facets, since it is the one offered for absorption; the other faces serve as
    // candidates and need just regions, a carrier and a surface.
    faces[0].facets = {0, 1};
    neighbours.resize(face_count);
    shared.resize(face_count);
  }
  // Tests call this again after changing the fixture, so their results do not depend on whether an
  // earlier context would see the change.
  AbsorbContext ctx() const { return {plc, faces, surfaces, neighbours, shared, t0}; }
};

// Returns only the log records, so callers store the result of the call under test through a
// capture. A run that throws would skip log::end.
std::vector<log::LogRecord> records_of(auto&& run) {
  log::begin();
  run();
  return log::end(log::Clock::now()).records;
}

TEST(BrepBuild, AbsorptionOffersThinFacesFirstInTotalOrder) {
  // Widths: 1, 0.5, +inf (positive area, zero boundary), 0.5, +0, −0, +inf (no area, no boundary).
  const std::vector<double> widths = {build::width(1.0, 2.0), build::width(1.0, 4.0), build::width(1.0, 0.0),
                                      build::width(2.0, 8.0), 0.0,
                                      -0.0,                   build::width(0.0, 0.0)};
  EXPECT_EQ(widths[2], kBuildInf);
  EXPECT_EQ(widths[6], kBuildInf);
  // Face 5 comes before face 4 because a total order puts -0 below +0, where operator< would call
  // them equal. Faces 1 and 3 tie at 0.5 and faces 2 and 6 at infinity, and each tie goes to the
  // lower index.
  EXPECT_EQ(build::order_for_absorption(widths), (std::vector<std::uint32_t>{5, 4, 1, 3, 0, 2, 6}));
  EXPECT_TRUE(build::order_for_absorption({}).empty());
}

TEST(BrepBuild, NeighboursByWeightDescendingThenLowerFace) {
  std::vector<Neighbour> n = {{9, 1.0}, {4, 2.0}, {3, 1.0}, {7, 0.0}, {2, -0.0}, {8, 2.0}};
  build::order_neighbours(n);
  // Faces 4 and 8 tie at 2.0, and 3 and 9 at 1.0, so the lower face leads. Face 7 still precedes
  // face 2, because +0 ranks above -0 and the two weights are therefore no tie.
  EXPECT_EQ(n, (std::vector<Neighbour>{{4, 2.0}, {8, 2.0}, {3, 1.0}, {9, 1.0}, {7, 0.0}, {2, -0.0}}));
}

TEST(BrepBuild, SurfaceDeviation) {
  Fixture fx(1);
  const Surface off = plane_at(0.5);
  const Surface undefined = plane_at(kBuildNaN);
  // With no facets there is nothing to measure, so the result is 0 even for a null surface. Only a
  // face that has facets gets infinity from a missing surface, which no finite limit admits.
  EXPECT_EQ(build::surface_deviation(fx.plc, {}, &off), 0.0);
  EXPECT_EQ(build::surface_deviation(fx.plc, {}, nullptr), 0.0);
  EXPECT_EQ(build::surface_deviation(fx.plc, fx.faces[0].facets, &off), 0.5);
  EXPECT_EQ(build::surface_deviation(fx.plc, fx.faces[0].facets, nullptr), kBuildInf);
  // A surface the corners cannot be measured against is no fit, not a perfect one.
  EXPECT_TRUE(std::isnan(build::surface_deviation(fx.plc, fx.faces[0].facets, &undefined)));
}

// The acceptance test of neighbour 1 for face 0 (t0 = 0.25; face 0 lies in z = 0).
TEST(BrepBuild, AcceptanceTable) {
  // Each row changes neighbour 1 only; face 0 stays in z = 0, so the deviation equals the offset.
  struct Case {
    const char* name;
    RegionPair regions;  // of the neighbour; face 0 has (1, 0)
    bool has_surface;
    bool curved;
    double offset;  // the neighbour's surface is z = offset
    double error;   // face 0's faceting error
    bool accepted;
    std::string record;  // the "kept from" record, empty for none
  };
  // A flat carrier allows t0 alone, while a curved one allows the larger of t0 and the faceting
  // error, both limits inclusive. Offset 0.375 with error 0.5 therefore fails when flat (0.375 >
  // 0.25) and passes when curved (0.375 <= 0.5). A NaN error must not win that maximum, or the
  // limit itself would be NaN.
  const std::vector<Case> cases = {
      {"same regions, on the plane", {1, 0}, true, false, 0.0, 0.0, true, ""},
      {"reversed region pair", {0, 1}, true, false, 0.0, 0.0, true, ""},
      {"other regions, silently", {1, 2}, true, false, 0.0, 0.0, false, ""},
      {"no surface, silently", {1, 0}, false, false, 0.0, 0.0, false, ""},
      {"deviation equal to t0", {1, 0}, true, false, 0.25, 0.0, true, ""},
      {"flat: only t0", {1, 0}, true, false, 0.375, 0.5, false,
       "face 0 kept from face 1: 0.375 off its carrier, 0.250 explained"},
      {"curved: up to the faceting error", {1, 0}, true, true, 0.375, 0.5, true, ""},
      {"curved: equal to the faceting error", {1, 0}, true, true, 0.5, 0.5, true, ""},
      {"curved: beyond it", {1, 0}, true, true, 0.625, 0.5, false,
       "face 0 kept from face 1: 0.625 off its carrier, 0.500 explained"},
      {"curved: a NaN error leaves t0", {1, 0}, true, true, 0.375, kBuildNaN, false,
       "face 0 kept from face 1: 0.375 off its carrier, 0.250 explained"},
      {"unmeasurable deviation rejects silently", {1, 0}, true, true, kBuildNaN, 0.5, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(2);
    fx.faces[1].regions = c.regions;
    // The curved rows change the carrier but keep a plane as the surface, so the deviation stays
    // an exact known number while the allowance changes.
    fx.plc.carriers[1] = c.curved ? cylinder_carrier() : plane_carrier();
    fx.surfaces[1] = c.has_surface ? std::optional(plane_at(c.offset)) : std::nullopt;
    bool accepted = false;
    const auto records = records_of([&] { accepted = build::accepts(0, 1, c.error, fx.ctx()); });
    EXPECT_EQ(accepted, c.accepted);
    // An empty record covers both acceptance and the silent rejections: unlike regions, no
    // surface, or a deviation that is NaN.
    if (c.record.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].stage, "brep.absorb");
      EXPECT_EQ(records[0].level, log::Level::Debug);
      EXPECT_EQ(records[0].message, c.record);
    }
  }
}

TEST(BrepBuild, FirstAbsorberWalksTheListInOrder) {
  Fixture fx(4);
  fx.faces[3].regions = {5, 6};  // skipped
  fx.surfaces[2] = plane_at(1.0);  // rejected with a record
  // Face 3 is passed over for its regions, face 2 is rejected at 1.0 against 0.25, and face 1 is
  // accepted. The single record expected below shows that face 3 left none.
  const std::vector<Neighbour> list = {{3, 3.0}, {2, 2.0}, {1, 1.0}};
  std::optional<build::Absorber> found;
  const auto records = records_of([&] { found = build::first_absorber(0, list, 0.0, fx.ctx()); });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->face, 1u);
  // The position is an index into the list, not a face number; a caller uses it to continue the
  // search after the first absorber.
  EXPECT_EQ(found->position, 2u);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "face 0 kept from face 2: 1.000 off its carrier, 0.250 explained");

  // Face 1 was the last candidate left, so without its surface the walk ends with no absorber,
  // just as it does for an empty list.
  fx.surfaces[1] = std::nullopt;
  EXPECT_FALSE(build::first_absorber(0, list, 0.0, fx.ctx()));
  EXPECT_FALSE(build::first_absorber(0, {}, 0.0, fx.ctx()));
}

// Face 0 between neighbours 2 (listed first) and 1, both accepting; the merit of
// absorbing into one is how far the shared vertices lie from the other's surface.
TEST(BrepBuild, BestAbsorberByMeritThenLowerIndex) {
  struct Case {
    const char* name;
    // Vertex 4 lies 0.3 above the planes and vertices 0 and 1 lie on them. Both surfaces are z =
    // 0, so these lists alone set the merits.
    std::vector<std::uint32_t> shared_with_2, shared_with_1;
    bool one_accepts;
    std::uint32_t winner;
  };
  // In the second row, absorbing into 2 has merit 0.3 against 0 for face 1, so 2 wins despite its
  // higher index. The last row gives face 1 the larger merit, yet 2 wins because acceptance is
  // tested before merit counts.
  const std::vector<Case> cases = {
      {"equal merits: the lower index, listed second", {0}, {1}, true, 1},
      {"the larger merit, listed first", {4}, {1}, true, 2},
      {"the larger merit, listed second", {1}, {4}, true, 1},
      {"a later neighbour that rejects is not taken", {1}, {4}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(3);
    fx.neighbours[0] = {{2, 2.0}, {1, 1.0}};
    fx.shared[0] = {{2, c.shared_with_2}, {1, c.shared_with_1}};
    // Regions (7, 8) match (1, 0) in neither order, so face 1 is refused.
    if (!c.one_accepts) fx.faces[1].regions = {7, 8};
    const auto first = build::first_absorber(0, fx.neighbours[0], 0.0, fx.ctx());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->face, 2u);
    // The rest begins one past the first absorber, here leaving only face 1, so an accepted face
    // is not compared with itself. The span views the fixture's list, which must not change while
    // it is in use.
    const std::span<const Neighbour> rest = std::span(fx.neighbours[0]).subspan(first->position + 1);
    EXPECT_EQ(build::best_absorber(0, rest, first->face, 0.0, fx.ctx()), c.winner);
  }
}

TEST(BrepBuild, AbsorbMerit) {
  Fixture fx(4);
  fx.neighbours[0] = {{2, 2.0}, {1, 1.0}};
  // The vertices listed under a candidate are those face 0 shares with it; they are measured
  // against the surfaces of the other neighbours, never the candidate's own.
  fx.shared[0] = {{2, {4, 0}}, {1, {}}, {3, {4}}};
  const auto ctx = fx.ctx();
  EXPECT_DOUBLE_EQ(build::absorb_merit(0, 2, ctx), 0.3);  // vertex 4 from neighbour 1's plane
  EXPECT_EQ(build::absorb_merit(0, 1, ctx), 0.0);         // no shared vertices
  fx.surfaces[1] = std::nullopt;
  // Face 1 is the other neighbour and now has no surface, so the merit is infinite and candidate 2
  // would outrank any finite merit.
  EXPECT_EQ(build::absorb_merit(0, 2, fx.ctx()), kBuildInf);
  fx.neighbours[0] = {{2, 2.0}};
  EXPECT_EQ(build::absorb_merit(0, 2, fx.ctx()), 0.0);  // no other neighbour
  // The other neighbour of 3 is 2; its surface is z = 0.
  fx.neighbours[0] = {{3, 2.0}, {2, 1.0}};
  EXPECT_DOUBLE_EQ(build::absorb_merit(0, 3, fx.ctx()), 0.3);
  // A shared-vertex map without the candidate is the builder's fault.
  fx.shared[0].erase(3);
  EXPECT_THROW(build::absorb_merit(0, 3, fx.ctx()), quellon::InternalError);
}

TEST(BrepBuild, NeighbourVerdictsAndTheirText) {
  Fixture fx(13);
  fx.faces[12].regions = {0, 1};
  fx.surfaces[12] = std::nullopt;
  fx.faces[7].regions = {1, 3};
  const std::vector<Neighbour> list = {{12, 2.0}, {7, 1.0}};
  const auto verdicts = build::neighbour_verdicts(0, list, fx.ctx());
  // Each triple holds the face, whether its regions match in either order, and whether it has a
  // surface. Face 12 has the reversed pair but no surface, and face 7 the opposite. The triples
  // follow the list, not the face index.
  EXPECT_EQ(build::to_text(verdicts), "[(12, true, false), (7, false, true)]");
  EXPECT_EQ(build::to_text(build::neighbour_verdicts(0, {}, fx.ctx())), "[]");
}

TEST(BrepBuild, EdgePlanesAndCarriers) {
  Fixture fx(5);
  fx.plc.carriers[0] = Carrier{Carrier::Plane{{0, 0, 1}, {0, 0, 0}}};  // zero normal
  fx.plc.carriers[1] = Carrier{Carrier::Plane{{1, 2, 3}, {0, 0, 2}}};
  fx.plc.carriers[2] = cylinder_carrier();
  fx.plc.carriers[3] = Carrier{Carrier::Plane{{0, 0, 0}, {3, 0, 4}}};
  fx.plc.carriers[4] = Carrier{Carrier::Facets{}};
  const std::vector<std::uint32_t> around = {0, 1, 2, 3, 4};
  const auto planes = build::edge_planes(fx.plc, fx.faces, around);
  // Only faces 1 and 3 yield planes: the zero normal has no direction, and the cylinder and facet
  // carriers are not planes. Normals come back with unit length, so (3, 0, 4), of length 5,
  // becomes (0.6, 0, 0.8).
  ASSERT_EQ(planes.size(), 2u);
  EXPECT_EQ(planes[0], (std::pair<Vec3, Vec3>{{1, 2, 3}, {0, 0, 1}}));
  EXPECT_EQ(planes[1].first, (Vec3{0, 0, 0}));
  EXPECT_DOUBLE_EQ(planes[1].second[0], 0.6);
  EXPECT_DOUBLE_EQ(planes[1].second[2], 0.8);
  EXPECT_TRUE(build::edge_planes(fx.plc, fx.faces, std::vector<std::uint32_t>{2, 4}).empty());

  // [plane, cylinder, plane]: the cylinder first, then the planes by complex face.
  fx.faces[4].plc_face = 1;
  const auto records = build::edge_carriers(fx.plc, fx.faces, std::vector<std::uint32_t>{3, 2, 1});
  // The faces go in as 3, 2, 1, but the output does not keep that order: the middle number, 0 for
  // the cylinder and 1 for a plane, sorts first.
  EXPECT_EQ(records, (std::vector<build::CarrierRecord>{{2, 0, 2}, {1, 1, 1}, {3, 1, 3}}));
  EXPECT_THROW(build::edge_carriers(fx.plc, fx.faces, std::vector<std::uint32_t>{5}), quellon::InternalError);
}

TEST(BrepBuild, LoopsLongestFirstKeepingOrderOnTies) {
  struct Case {
    std::vector<double> lengths;
    std::vector<std::uint32_t> order;
  };
  // Each order lists input indices. In the NaN row, 2.0 moves ahead of 1.0, but 4.0 and 3.0 stay
  // behind the NaN because no comparison with it is true. A plain sort by > would break the
  // ordering std::sort requires.
  const std::vector<Case> cases = {
      {{}, {}},
      {{1.0, 3.0, 3.0, 2.0}, {1, 2, 3, 0}},
      {{2.0, 2.0, 2.0}, {0, 1, 2}},
      // No loop passes a NaN length.
      {{1.0, 2.0, kBuildNaN, 4.0, 3.0}, {1, 0, 2, 3, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(build::order_loops(c.lengths), c.order);
}

TEST(BrepBuild, BoxesAndGatherers) {
  const double big = std::numeric_limits<double>::max();
  // The empty box is inverted, with its low corner at the largest double, so the first point added
  // replaces both corners.
  EXPECT_EQ(build::point_box({}), (build::Box{{big, big, big}, {-big, -big, -big}}));
  const std::vector<Vec3> pts = {{1, kBuildNaN, 3}, {-1, 2, kBuildNaN}, {0, -2, 5}};
  // NaN is skipped per coordinate, not per point: the first point still gives x = 1 and z = 3
  // although its y is NaN.
  EXPECT_EQ(build::point_box(pts), (build::Box{{-1, -2, 3}, {1, 2, 5}}));

  std::vector<EdgeCurve> curves(2);
  curves[1].samples = {{0, 0, 0}, {1, 2, 3}};
  const auto boxes = build::curve_boxes(curves);
  ASSERT_EQ(boxes.size(), 2u);
  // Each box points at its curve in the caller's vector, so that vector must outlive the boxes and
  // not reallocate. A curve without samples still gets a box, which keeps the indices aligned.
  EXPECT_EQ(boxes[0].curve, &curves[0]);
  EXPECT_EQ(boxes[0].box, build::point_box({}));
  EXPECT_EQ(boxes[1].box, (build::Box{{0, 0, 0}, {1, 2, 3}}));

  // The points are base plus and minus 0.5 times the direction: (1, 2) + (1, -2) = (2, 0) and (1,
  // 2) - (1, -2) = (0, 4).
  const auto [p, m] = build::points_either_side({1, 2}, 0.5, {2, -4});
  EXPECT_EQ(p, (Point2{2, 0}));
  EXPECT_EQ(m, (Point2{0, 4}));

  Fixture fx(1);
  // Order and repeats are kept, so the results line up with the index list. The fixture has six
  // vertices, which makes 6 the first index that throws.
  EXPECT_EQ(build::gather_points(fx.plc, std::vector<std::uint32_t>{5, 0, 5}),
            (std::vector<Vec3>{{2, 0, 0}, {0, 0, 0}, {2, 0, 0}}));
  EXPECT_THROW(build::gather_points(fx.plc, std::vector<std::uint32_t>{6}), quellon::InternalError);
  EXPECT_EQ(build::facet_corners(fx.plc, 1), (std::array<Vec3, 3>{{{0, 0, 0}, {1, 1, 0}, {0, 1, 0}}}));
  EXPECT_THROW(build::facet_corners(fx.plc, 2), quellon::InternalError);
  // The facet index is now valid but one of its corners is not, so the range check has to cover
  // both levels.
  fx.plc.triangles[1][2] = 6;
  EXPECT_THROW(build::facet_corners(fx.plc, 1), quellon::InternalError);

  // Conversion keeps the low 32 bits without an error: 2^32 + 5 becomes 5. Callers must make sure
  // that their indices fit.
  EXPECT_EQ(build::to_u32_indices(std::vector<std::size_t>{7, (std::size_t{1} << 32) + 5, 0xFFFFFFFFu}),
            (std::vector<std::uint32_t>{7, 5, 0xFFFFFFFFu}));
  const std::vector<std::vector<std::uint32_t>> lists = {{1, 2}, {}, {3}};
  EXPECT_EQ(build::clone_index_lists(lists), lists);
}

TEST(BrepBuild, VertexPairSetsAndMaps) {
  build::VertexPairSet set;
  set.insert({3, 9});
  EXPECT_TRUE(build::has_vertex_pair(set, 3, 9));
  EXPECT_FALSE(build::has_vertex_pair(set, 9, 3));  // ordered pairs; callers pass (min, max)

  build::VertexPairMap map;
  // Inserting returns the value it displaced, or nothing for a new key. The key 2^40 shows that
  // ids are not cut to 32 bits, and the swapped pair further down counts as a new key.
  EXPECT_FALSE(build::insert_vertex_pair(map, 1ull << 40, 2, {4, 5}));
  EXPECT_EQ(build::insert_vertex_pair(map, 1ull << 40, 2, {6}), (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(*map.find({1ull << 40, 2}), (std::vector<std::uint32_t>{6}));
  EXPECT_FALSE(build::insert_vertex_pair(map, 2, 1ull << 40, {}));

  // The slot order depends only on the insertions: two maps filled alike list alike.
  build::VertexPairMap a, b;
  // The second member i makes every key distinct, so no insertion replaces another, while the
  // first member arrives out of order.
  for (std::uint64_t i = 0; i < 200; ++i) {
    build::insert_vertex_pair(a, i * 7919 % 1000, i, {static_cast<std::uint32_t>(i)});
    build::insert_vertex_pair(b, i * 7919 % 1000, i, {static_cast<std::uint32_t>(i)});
  }
  std::vector<build::VertexPair> ka, kb;
  a.for_each([&](const build::VertexPair& k, const auto&) { ka.push_back(k); });
  b.for_each([&](const build::VertexPair& k, const auto&) { kb.push_back(k); });
  // The keys are compared in visiting order; sorting them first would hide a difference in slot
  // order.
  EXPECT_EQ(ka, kb);
}

TEST(BrepBuild, ModelSurfaceOfAFace) {
  BrepModel m;
  m.surfaces = {plane_at(1.0), plane_at(2.0)};
  m.faces.resize(2);
  m.faces[0].surface = 1;
  m.faces[1].surface = 2;
  // The lookup goes through the face's surface index: face 0 names surface 1, whose plane is z =
  // 2. Face 1 exists but names a surface past the end, and face 2 does not exist; both must throw.
  EXPECT_EQ(std::get<Surface::Plane>(m.face_surface(0).value).origin[2], 2.0);
  EXPECT_THROW(m.face_surface(1), quellon::InternalError);
  EXPECT_THROW(m.face_surface(2), quellon::InternalError);
}

TEST(BrepBuild, ToleranceOfTheComplex) {
  EXPECT_EQ(brep::tol({}), 1e-9);
  const std::vector<Vec3> small = {{0, 0, 0}, {0.5, 0.2, 0.1}};
  EXPECT_EQ(brep::tol(small), 1e-9);
  const std::vector<Vec3> large = {{1e4, 0, 0}, {1e4 + 20, 3, kBuildNaN}};
  // The tolerance is 1e-9 times the largest axis extent, and at least 1e-9. Here x spans 20 and y
  // spans 3, giving 20e-9; neither the distance of 1e4 from the origin nor the NaN counts.
  EXPECT_DOUBLE_EQ(brep::tol(large), 20e-9);
}

}  // namespace
}  // namespace tessark
